/*
 * Replaces files in one step, so that a reader finds either the old content or the whole new one,
 * and converts JSON values to and from text. A writer goes open, write, commit: the data goes to a
 * locked temporary beside the target, which commit syncs and renames over it; a failed step or the
 * destructor removes the temporary again. For targets outside the configuration and data folders a
 * journal note holds the temporary's path, and the sweep of leftovers follows these notes as well
 * as walking both own folders. The functions that save JSON end in the same write path.
 */
#include "core/fileutil.h"

#include "core/i18n/i18n.h"
#include "core/paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <charconv>
#include <cmath>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quendal {

namespace {

// An array rather than a pointer, so that sizeof gives its length: 6 with the closing zero, hence
// the - 1 where the 5 characters count.
constexpr char kTempMark[] = ".tmp-";
constexpr int kTempRandom = 6; // mkstemp's XXXXXX

// Whether a file name is one of our temporaries ("<name>.tmp-XXXXXX").
bool is_temporary_name(const QString& name)
{
    // "a.txt.tmp-Ab12Cd" has the mark at 5 and 16 characters, and 16 - 5 - 5 leaves the 6 random
    // ones. A mark at 0 is refused, since a temporary has its target's name in front.
    const qsizetype at = name.lastIndexOf(QLatin1String(kTempMark));
    return at > 0 && name.size() - at - qsizetype(sizeof kTempMark - 1) == kTempRandom;
}

// "<name>.tmp-XXXXXX" beside `native`; a name the file system just allows
// is shortened (whole UTF-8 characters) so that its temporary fits too.
QByteArray temporary_template(const QByteArray& native)
{
    const qsizetype slash = native.lastIndexOf('/');
    const QByteArray dir = native.left(slash + 1);
    QByteArray name = native.mid(slash + 1);
    // The limit belongs to the file system of that folder, so the folder must exist by now; open()
    // creates it first. An error or "no limit" comes back as -1 and falls back to NAME_MAX.
    long name_max = ::pathconf(dir.isEmpty() ? "." : dir.constData(), _PC_NAME_MAX);
    if (name_max <= 0)
        name_max = NAME_MAX;
    // With a limit of 255 bytes, 255 - 5 - 6 leaves 244 for the name.
    const qsizetype room = qsizetype(name_max) - qsizetype(sizeof kTempMark - 1) - kTempRandom;
    if (name.size() > room) {
        qsizetype cut = qMax<qsizetype>(1, room);
        // A byte of the form 10xxxxxx continues a character. While the first byte to be cut off is
        // one, the cut moves back: a two-byte character at 243 and 244 moves it from 244 to 243,
        // and the character goes as a whole.
        while (cut > 1 && (uchar(name.at(cut)) & 0xC0) == 0x80)
            --cut;
        name.truncate(cut);
    }
    return dir + name + kTempMark + QByteArray(kTempRandom, 'X');
}

// Where writes outside the client's own folders note their temporaries.
QString journal_dir()
{
    return config_dir() + QStringLiteral("/unfinished-writes");
}

// Compares text only, so the path must be absolute. The added slash keeps a neighbour such as
// "/x/conf2/f" from counting as inside "/x/conf".
bool inside_own_folders(const QString& absolute)
{
    for (const QString& dir : {config_dir(), data_dir()})
        if (absolute.startsWith(dir + QLatin1Char('/')))
            return true;
    return false;
}

// mkdir -p that keeps errno of the step that failed.
bool make_folders(const QString& absolute)
{
    // The usual case, an existing folder, ends here without a mkdir for each ancestor.
    struct stat there{};
    if (::stat(QFile::encodeName(absolute).constData(), &there) == 0 && S_ISDIR(there.st_mode))
        return true;
    QString done;
    // "/a/b" is made as "/a", then "/a/b". EEXIST may also mean a plain file; the next mkdir or
    // the last stat then fails on it.
    for (const QString& part : absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        done += QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(done);
        if (::mkdir(native.constData(), 0755) == 0 || errno == EEXIST)
            continue;
        // The stat below may overwrite errno, while the caller needs mkdir's reason. The stat
        // itself is needed because mkdir can report another error than EEXIST for a folder that is
        // there, for example on a read-only medium.
        const int saved = errno;
        struct stat st{};
        if (::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        errno = saved;
        return false;
    }
    struct stat st{};
    if (::stat(QFile::encodeName(absolute).constData(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        // stat succeeded and left no error of its own, so the reason for the caller is set by
        // hand.
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// Removes a temporary unless a living writer holds its lock.
bool remove_if_unheld(const QByteArray& native)
{
    // O_NOFOLLOW refuses a symbolic link in place of the file, and O_NONBLOCK keeps the open from
    // hanging on a named pipe.
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A file already gone counts as removed, so that the caller can drop its note too.
    if (fd < 0)
        return errno == ENOENT;
    struct stat st{};
    bool removed = false;
    // The lock belongs to the open file, not to the process, so a writer in this same process
    // holds it against the sweep as well. LOCK_NB makes a held lock fail at once instead of
    // waiting.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        removed = ::unlink(native.constData()) == 0 || errno == ENOENT;
    ::close(fd);
    return removed;
}

// write() may take only part of the data, so the loop goes on from where it stopped; a signal's
// interruption is retried. On false, errno still holds the reason for fail().
bool write_all(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

void dump_string(QByteArray& out, const QString& s)
{
    out += '"';
    const QByteArray utf8 = s.toUtf8();
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

// JSON knows neither infinity nor NaN, so both become null. Whole numbers below 2^53, where a
// double still holds every integer, are written without fraction or exponent: 3.0 gives 3. The
// rest gets the shortest text that reads back as the same double, so 0.1 stays 0.1.
void dump_number(QByteArray& out, double d)
{
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    if (d == std::floor(d) && std::fabs(d) < 9007199254740992.0) {
        out += QByteArray::number(qint64(d));
        return;
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, res.ptr - buf);
}

// Calls itself for nested values with level + 1; the closing bracket returns to its own level.
// Objects are walked in QJsonObject's key order, so equal values give equal bytes. An indent of 0
// keeps everything on one line.
void dump(QByteArray& out, const QJsonValue& v, int indent, int level)
{
    const auto newline = [&](int lvl) {
        if (indent > 0) {
            out += '\n';
            out += QByteArray(indent * lvl, ' ');
        }
    };
    // With indentation the line break follows the comma, and a space there would trail at the
    // line's end.
    const char* item_sep = indent > 0 ? "," : ", ";
    switch (v.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined: out += "null"; break;
    case QJsonValue::Bool: out += v.toBool() ? "true" : "false"; break;
    case QJsonValue::Double: dump_number(out, v.toDouble()); break;
    case QJsonValue::String: dump_string(out, v.toString()); break;
    case QJsonValue::Array: {
        const QJsonArray a = v.toArray();
        if (a.isEmpty()) {
            out += "[]";
            break;
        }
        out += '[';
        bool first = true;
        for (const QJsonValue& item : a) {
            if (!first)
                out += item_sep;
            first = false;
            newline(level + 1);
            dump(out, item, indent, level + 1);
        }
        newline(level);
        out += ']';
        break;
    }
    case QJsonValue::Object: {
        const QJsonObject o = v.toObject();
        if (o.isEmpty()) {
            out += "{}";
            break;
        }
        out += '{';
        bool first = true;
        for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
            if (!first)
                out += item_sep;
            first = false;
            newline(level + 1);
            dump_string(out, it.key());
            out += ": ";
            dump(out, it.value(), indent, level + 1);
        }
        newline(level);
        out += '}';
        break;
    }
    }
}

} // namespace

// Takes an errno value. The path is put in after the translation, so the text handed to
// quendal::tr is the same for every path.
QString write_failure_text(int error_number, const QString& path)
{
    const QString name = QDir::toNativeSeparators(path);
    switch (error_number) {
    case ENOSPC:
    case EDQUOT:
        return quendal::tr("Auf dem Datenträger ist kein Platz mehr.");
    case EACCES:
    case EPERM:
        return quendal::tr("Keine Berechtigung für {0}.").replace(QStringLiteral("{0}"), name);
    case EROFS:
        return quendal::tr("Der Datenträger von {0} ist schreibgeschützt.").replace(QStringLiteral("{0}"), name);
    case ENOENT:
    case ENOTDIR:
        return quendal::tr("Der Ordner für {0} ist nicht vorhanden.").replace(QStringLiteral("{0}"), name);
    case EISDIR:
        return quendal::tr("{0} ist ein Ordner.").replace(QStringLiteral("{0}"), name);
    case ENAMETOOLONG:
        return quendal::tr("Der Name {0} ist zu lang.").replace(QStringLiteral("{0}"), name);
    case EFBIG:
        return quendal::tr("Die Datei {0} ist für den Datenträger zu groß.").replace(QStringLiteral("{0}"), name);
    case EIO:
        return quendal::tr("Der Datenträger meldet einen Schreibfehler.");
    default:
        return quendal::tr("Die Datei {0} konnte nicht geschrieben werden (Systemfehler {1}).")
            .replace(QStringLiteral("{0}"), name)
            .replace(QStringLiteral("{1}"), QString::number(error_number));
    }
}

// The path is made absolute at once: a later change of the working directory then does not move
// the target, and both the own-folder test and the journal note need an absolute path.
AtomicFileWriter::AtomicFileWriter(const QString& path, bool owner_only)
    : path_(QFileInfo(path).absoluteFilePath()), owner_only_(owner_only)
{
}

// A writer dropped before commit() leaves the target as it was; after a successful commit()
// nothing is left to remove.
AtomicFileWriter::~AtomicFileWriter()
{
    discard();
}

// The first error is the one kept. A set error_ also makes open() refuse from then on. The number
// arrives by value, so the clean-up's own system calls cannot change it.
bool AtomicFileWriter::fail(int error_number)
{
    if (error_.isEmpty())
        error_ = write_failure_text(error_number, path_);
    drop_temporary();
    return false;
}

// Each part has its own "nothing there" value (-1 or empty), so this may run at any stage and more
// than once. The note goes last: if the process dies in between, it still leads the sweep to the
// temporary.
void AtomicFileWriter::drop_temporary()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.isEmpty()) {
        ::unlink(temp_.constData());
        temp_.clear();
    }
    if (!journal_.isEmpty()) {
        ::unlink(journal_.constData());
        journal_.clear();
    }
}

// Calling it again while open keeps the same temporary and returns true; after a failure it
// returns false.
bool AtomicFileWriter::open()
{
    if (fd_ >= 0 || !error_.isEmpty())
        return fd_ >= 0;
    if (!make_folders(QFileInfo(path_).absolutePath()))
        return fail(errno);
    // The temporary lies in the target's folder because rename() only works within one file
    // system.
    QByteArray tmpl = temporary_template(QFile::encodeName(path_));
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC); // created 0600
    if (fd_ < 0)
        return fail(errno);
    // Set only once the file exists, so that a failed creation leaves no path for drop_temporary()
    // to unlink.
    temp_ = tmpl;
    // Held until the writer ends; the start-up sweep leaves a held one alone.
    ::flock(fd_, LOCK_EX | LOCK_NB);
    // fchmod() sets the mode regardless of the umask, and the rename carries it to the target,
    // also where an older file there had another mode.
    if (::fchmod(fd_, owner_only_ ? 0600 : 0644) != 0)
        return fail(errno);
    if (!inside_own_folders(path_)) {
        // A temporary outside our folders is noted, so that the next start
        // finds it if this client is killed before the end. Best effort: a
        // note that cannot be written costs only the clean-up.
        const QString dir = journal_dir();
        if (make_folders(dir) && ::chmod(QFile::encodeName(dir).constData(), 0700) == 0) { // it names patients' files
            // The "w-" prefix is what remove_stale_temporaries() looks for.
            QByteArray note = QFile::encodeName(dir) + "/w-XXXXXX";
            if (const int n = ::mkostemp(note.data(), O_CLOEXEC); n >= 0) {
                // A note cut short would name a different path, so only a complete one is kept.
                const bool noted = write_all(n, temp_.constData(), temp_.size());
                ::close(n);
                if (noted)
                    journal_ = note;
                else
                    ::unlink(note.constData());
            }
        }
    }
    return true;
}

// After a failure fd_ is -1, so further writes and commit() return false as well and a caller may
// check the last step alone. written_ grows only by blocks written in full.
bool AtomicFileWriter::write(const char* data, qsizetype size)
{
    if (fd_ < 0)
        return false;
    if (!write_all(fd_, data, size))
        return fail(errno);
    written_ += size;
    return true;
}

bool AtomicFileWriter::commit()
{
    if (fd_ < 0)
        return false;
    // Synced before the rename, otherwise a power cut could leave the target's name on data that
    // never reached the disk.
    if (::fsync(fd_) != 0)
        return fail(errno);
    // fd_ is given up before close(): fail() would otherwise close the number a second time, when
    // it may already belong to another file.
    const int fd = std::exchange(fd_, -1);
    // Some file systems, network ones above all, report a write error only on closing.
    if (::close(fd) != 0)
        return fail(errno);
    if (::rename(temp_.constData(), QFile::encodeName(path_).constData()) != 0)
        return fail(errno);
    // The temporary now bears the target's name, so its old path is forgotten and drop_temporary()
    // has only the journal note left to remove.
    temp_.clear();
    drop_temporary();
    return true;
}

void AtomicFileWriter::discard()
{
    drop_temporary();
}

// The chain stops at the first step that fails, and the old file then stays in place. `error` is
// set only on failure.
bool write_file_atomic(const QString& path, const QByteArray& data, bool owner_only, QString* error)
{
    AtomicFileWriter out(path, owner_only);
    if (out.open() && out.write(data) && out.commit())
        return true;
    if (error)
        *error = out.error();
    return false;
}

// Returns the number of temporaries removed, without the notes. A temporary still locked by its
// writer stays, and so does its note for a later sweep.
int remove_stale_temporaries()
{
    int removed = 0;
    // Writes into folders of the user's choice, noted when they began.
    const QDir journal(journal_dir());
    for (const QString& name : journal.entryList({QStringLiteral("w-*")}, QDir::Files | QDir::Hidden)) {
        const QString note = journal.filePath(name);
        QFile f(note);
        QByteArray temp;
        if (f.open(QIODevice::ReadOnly))
            temp = f.read(8192);
        f.close();
        const QString temp_path = QFile::decodeName(temp);
        // Only a temporary of ours is ever removed, whatever the note says.
        const bool ours = QFileInfo(temp_path).isAbsolute() && is_temporary_name(QFileInfo(temp_path).fileName());
        // An empty note, a relative path or a name without our mark leads to nothing removable, so
        // only the note goes.
        if (!ours) {
            QFile::remove(note);
            continue;
        }
        // Asked beforehand, because remove_if_unheld() also returns true for a file that was
        // already gone, which must not be counted.
        const bool existed = QFileInfo::exists(temp_path);
        if (remove_if_unheld(temp)) {
            removed += existed ? 1 : 0;
            QFile::remove(note);
        }
    }
    // The client's own folders (caches, settings, device files).
    for (const QString& root : {config_dir(), data_dir()}) {
        // Here the name alone identifies a temporary, as writes into these folders leave no note.
        // Hidden files are included because a target's name may begin with a dot.
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            if (is_temporary_name(it.fileName()) && remove_if_unheld(QFile::encodeName(file)))
                ++removed;
        }
    }
    return removed;
}

QByteArray json_dump(const QJsonValue& value, int indent)
{
    QByteArray out;
    dump(out, value, indent, 0);
    return out;
}

// Zero, empty text, empty arrays and objects, null and a missing value are false. Text counts by
// length alone, so "0" and "false" are true.
bool json_truthy(const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::Bool:
        return v.toBool();
    case QJsonValue::Double:
        return v.toDouble() != 0.0;
    case QJsonValue::String:
        return !v.toString().isEmpty();
    case QJsonValue::Array:
        return !v.toArray().isEmpty();
    case QJsonValue::Object:
        return !v.toObject().isEmpty();
    default:
        return false;
    }
}

// Null and a missing value give empty text. Text comes without quotes, arrays and objects as
// compact JSON.
QString json_text(const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::String:
        return v.toString();
    case QJsonValue::Double: {
        const double d = v.toDouble();
        // Only a whole number within qint64 is converted (any other would be
        // undefined); the rest is written as a double.
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d))
            return QString::number(qint64(d));
        // 17 digits identify a double exactly but show its rounding: 0.1 becomes
        // 0.10000000000000001, unlike in json_dump().
        return QString::number(d, 'g', 17);
    }
    case QJsonValue::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    default:
        return {};
    }
}

QString json_text(const QJsonObject& record, const char* key)
{
    return json_text(record.value(QLatin1String(key)));
}

// A file holding null gives a null value, while nullopt means unreadable or not exactly one JSON
// value.
std::optional<QJsonValue> read_json_file(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    QJsonParseError err;
    // Wrap so that top-level scalars parse as well.
    const QByteArray body = f.readAll();
    QJsonDocument doc = QJsonDocument::fromJson("[" + body + "]", &err);
    // The brackets added above would let an empty file or "1, 2" parse as a list of none or two;
    // the size check refuses both.
    if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return std::nullopt;
    return doc.array().at(0);
}

// A missing file, broken JSON and a value that is no object all give an empty object; a caller
// that must tell them apart needs read_json_file().
QJsonObject read_json_object(const QString& path)
{
    const auto v = read_json_file(path);
    return v && v->isObject() ? v->toObject() : QJsonObject();
}

bool write_json_file(const QString& path, const QJsonValue& value, bool owner_only, QString* error)
{
    return write_file_atomic(path, json_dump(value, 2) + '\n', owner_only, error);
}

// Reads the whole object, sets one key and writes everything back, so the other keys stay. Where
// the file does not exist yet, it is created with this key alone.
bool update_json_file(const QString& path, const QString& key, const QJsonValue& value, bool owner_only)
{
    QJsonObject obj = read_json_object(path);
    obj.insert(key, value);
    return write_json_file(path, obj, owner_only);
}

// Backslashes are turned first so that Windows paths lose their folders too: "C:\docs\a.pdf" gives
// "a.pdf". A name ending in a slash, "." and ".." give an empty result, which the caller has to
// handle.
QString safe_base_name(const QString& name)
{
    QString n = name;
    n.replace(QLatin1Char('\\'), QLatin1Char('/'));
    n = n.section(QLatin1Char('/'), -1);
    n.remove(QChar(0));
    if (n == QLatin1String(".") || n == QLatin1String(".."))
        return {};
    return n;
}

QString disposition_file_name(const QByteArray& header)
{
    const QString h = QString::fromUtf8(header);
    const int at = h.lastIndexOf(QLatin1String("filename="), -1, Qt::CaseInsensitive);
    if (at < 0)
        return {};
    // 9 is the length of "filename=". From `attachment; filename="a/b.pdf"; size=3` this takes
    // "a/b.pdf" with its quotes; they are stripped next, and safe_base_name() leaves b.pdf.
    QString name = h.mid(at + 9).section(QLatin1Char(';'), 0, 0).trimmed();
    if (name.size() >= 2 && name.startsWith(QLatin1Char('"')) && name.endsWith(QLatin1Char('"')))
        name = name.mid(1, name.size() - 2);
    name = safe_base_name(name);
    QString clean;
    for (const QChar c : name)
        if (c.category() != QChar::Other_Control)
            clean += c;
    clean = clean.trimmed();
    // Tested again because dropping control characters can create such a name: two dots with a
    // control character between them pass safe_base_name() and become ".." only here.
    if (clean == QLatin1String(".") || clean == QLatin1String(".."))
        return {};
    return clean;
}

} // namespace quendal
