/*
 * Carries an offered update from download to swap. download puts the package into a private folder
 * and checks its hash, stage_app unpacks it there and compares identity, version and signature
 * with the running bundle, and launch_installer starts the detached script that swaps the bundles
 * once the program has ended. cleanup_after_update later removes what these steps and the script
 * leave behind. The steps share the cache folder and its file names, and nearly all failures
 * surface as UpdateError with a text for the user. The platform's tool set decides between Apple's
 * tools and the built-in unpacking and checksum check.
 */
#include "administration/update/update_install.h"

#include "administration/update/bundle_sums.h"
#include "administration/update/update_check.h"
#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/net/http_client.h"
#include "core/paths.h"
#include "core/worker_keeper.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <QXmlStreamReader>

#include <openssl/evp.h>
#include <zip.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <cstring>

namespace quendal::update {
namespace {

// 256 KiB: download gathers this much before it writes, hashes and reports progress, so small
// network chunks don't each cost a system call.
constexpr qint64 kPiece = 262144;
constexpr int kConnectMs = 15000;
constexpr int kDataMs = 300000; // "update.DOWNLOAD_TIMEOUT"
// The cleanup pattern in cleanup_after_update spells this name out again; change both together.
constexpr const char* kScriptName = "kalvoria-update.sh";

// The result is a temporary, so its constData() is valid only until the end of the full
// expression. Pass it straight into the system call and don't store the pointer.
QByteArray native(const QString& p)
{
    return QFile::encodeName(p);
}

// Gives the end of the tool's error output, where the deciding message usually stands. With no
// output, a timeout or a failed start supplies the text instead, so the user doesn't see an empty
// reason.
QString tail(const ToolResult& r)
{
    QString t = r.err.trimmed();
    if (t.isEmpty() && r.timed_out)
        t = QStringLiteral("Zeitüberschreitung");
    if (t.isEmpty() && !r.started)
        t = QStringLiteral("Programm nicht gestartet");
    return t.right(300);
}

// Fills {0} in a translated text. The inserted value is not scanned again, so a path or system
// message that itself contains {0} stays as it is.
QString with(QString text, const QString& a)
{
    return text.replace(QStringLiteral("{0}"), a);
}

// Deletes a tree without following any link inside it.
int remove_entry(const char* path, const struct stat*, int type, struct FTW*)
{
    // With FTW_DEPTH a folder arrives as FTW_DP after its contents, so rmdir finds it empty. Links
    // and files go through unlink, and a nonzero result stops the walk.
    return type == FTW_DP ? ::rmdir(path) : ::unlink(path);
}

// A path that doesn't exist counts as removed. lstat looks at the entry itself, so a link given as
// the path is unlinked and its target stays untouched.
bool remove_tree(const QString& path)
{
    struct stat st {};
    if (::lstat(native(path).constData(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlink(native(path).constData()) == 0;
    // FTW_DEPTH delivers children before their folder, and FTW_PHYS keeps the walk from entering
    // linked folders; remove_entry needs both. At most 32 folders are held open at once.
    return ::nftw(native(path).constData(), remove_entry, 32, FTW_DEPTH | FTW_PHYS) == 0;
}

QString errno_text()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// ---- property lists (XML form)

QVariant read_plist_value(QXmlStreamReader& x);

// Reads the children of the current dict element as alternating key and value, recursing through
// read_plist_value. A duplicate key keeps its last value. Errors are raised on the reader rather
// than returned, so the map may be incomplete and the caller must check hasError() before using
// it.
QVariantMap read_plist_dict(QXmlStreamReader& x)
{
    QVariantMap out;
    QString key;
    bool have_key = false;
    while (x.readNextStartElement()) {
        if (x.name() == QLatin1String("key")) {
            // raiseError makes the next readNextStartElement return false, which ends this loop
            // and the loops of the enclosing levels.
            if (have_key)
                x.raiseError(QStringLiteral("Schlüssel ohne Wert"));
            key = x.readElementText();
            have_key = true;
        } else {
            if (!have_key)
                x.raiseError(QStringLiteral("Wert ohne Schlüssel"));
            out.insert(key, read_plist_value(x));
            have_key = false;
        }
    }
    // Catches a key that is the last child of its dict. An earlier error is kept, because it names
    // the real cause.
    if (have_key && !x.hasError())
        x.raiseError(QStringLiteral("Schlüssel ohne Wert"));
    return out;
}

// Expects the reader on a start element and consumes it up to its end tag. Each branch has to do
// that, or the loop in the caller would lose its place among the siblings.
QVariant read_plist_value(QXmlStreamReader& x)
{
    const QString n = x.name().toString();
    if (n == QLatin1String("dict"))
        return read_plist_dict(x);
    if (n == QLatin1String("array")) {
        QVariantList list;
        while (x.readNextStartElement())
            list.append(read_plist_value(x));
        return list;
    }
    if (n == QLatin1String("true") || n == QLatin1String("false")) {
        // These elements carry their value in their name, so the body is skipped only to reach the
        // end tag.
        x.skipCurrentElement();
        return n == QLatin1String("true");
    }
    if (n == QLatin1String("integer"))
        return x.readElementText().trimmed().toLongLong();
    if (n == QLatin1String("real"))
        return x.readElementText().trimmed().toDouble();
    // Dates and data stay plain text; data is not decoded from Base64.
    if (n == QLatin1String("string") || n == QLatin1String("date") || n == QLatin1String("data"))
        return x.readElementText();
    x.raiseError(QStringLiteral("unbekanntes Element ") + n);
    return {};
}

// ---- unpacking (Linux set)

// Unpacks every member under `dest`; empty on success, else the reason.
QString unzip_into(const QString& zip_path, const QString& dest)
{
    int err = 0;
    zip_t* z = zip_open(native(zip_path).constData(), ZIP_RDONLY, &err);
    if (!z) {
        // libzip's own texts are English: the usual causes in German.
        switch (err) {
        case ZIP_ER_NOZIP:
        case ZIP_ER_INCONS:
            return quendal::tr("Die Datei ist kein vollständiges ZIP-Archiv (Download abgebrochen oder beschädigt).");
        case ZIP_ER_OPEN:
        case ZIP_ER_NOENT:
        case ZIP_ER_READ:
            return quendal::tr("Die Datei ist nicht lesbar.");
        case ZIP_ER_MEMORY:
            return quendal::tr("Nicht genug Arbeitsspeicher.");
        default:
            return quendal::tr("ZIP-Fehler {0}").replace(QStringLiteral("{0}"), QString::number(err));
        }
    }
    QString why;
    const zip_int64_t n = zip_get_num_entries(z, 0);
    // A reason set anywhere in the body ends the loop. Entries already unpacked stay in `dest`, so
    // the caller must treat the whole folder as unusable after an error.
    for (zip_int64_t i = 0; i < n && why.isEmpty(); ++i) {
        zip_stat_t st;
        if (zip_stat_index(z, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
            why = QStringLiteral("Eintrag %1 nicht lesbar").arg(i);
            break;
        }
        const QString name = QString::fromUtf8(st.name);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(z, zip_uint64_t(i), 0, &opsys, &attributes);
        // Archives made on Unix keep the file mode in the upper 16 bits: 0x81ED0000 gives 0100755,
        // a regular executable file. For other systems the mode is 0, and the trailing "/" alone
        // marks a folder.
        const mode_t unix_mode = opsys == ZIP_OPSYS_UNIX ? mode_t(attributes >> 16) : 0;
        const bool is_dir = name.endsWith(QLatin1Char('/'));
        // The cleaned path is not enough for the check: "a/../b" cleans to the harmless "b".
        // That's why the raw name is also split and refused when any part is "..".
        const QString clean = QDir::cleanPath(name);
        if (name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || clean == QLatin1String("..")
            || clean.startsWith(QLatin1String("../")) || name.split(QLatin1Char('/')).contains(QStringLiteral(".."))
            || clean == QLatin1String(".") || clean.isEmpty()) {
            why = QStringLiteral("unzulässiger Pfad: ") + name;
            break;
        }
        // A link entry, such as mode 0120777, could make later entries land outside `dest`, so the
        // archive is refused as a whole.
        if (unix_mode != 0 && !S_ISREG(unix_mode) && !S_ISDIR(unix_mode)) {
            why = QStringLiteral("Verknüpfung oder Sonderdatei: ") + name;
            break;
        }
        const QString target = QDir(dest).filePath(clean);
        if (is_dir || S_ISDIR(unix_mode)) {
            if (!QDir().mkpath(target))
                why = QStringLiteral("Ordner nicht anlegbar: ") + name;
            ::chmod(native(target).constData(), 0755);
            continue;
        }
        // An archive need not list a folder before the files in it, so the parents are created
        // here too.
        QDir().mkpath(QFileInfo(target).absolutePath());
        // Only the question whether anyone may execute the file survives: 0700 becomes 0755 and
        // 0600 becomes 0644. Setuid and write bits for others are dropped. The later fchmod sets
        // the mode again because the umask may have reduced it at open.
        const mode_t mode = (unix_mode & 0111) ? 0755 : 0644;
        // O_EXCL makes a second entry of the same name fail instead of overwriting the first.
        const int fd = ::open(native(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            why = QStringLiteral("%1: %2").arg(name, errno_text());
            break;
        }
        zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
        if (!f) {
            ::close(fd);
            why = QStringLiteral("Eintrag nicht lesbar: ") + name;
            break;
        }
        char buf[65536];
        zip_int64_t got;
        while ((got = zip_fread(f, buf, sizeof buf)) > 0) {
            if (::write(fd, buf, size_t(got)) != got) {
                why = QStringLiteral("%1: %2").arg(name, errno_text());
                break;
            }
        }
        // A negative count is a read error from libzip, such as damaged compressed data; 0 is the
        // normal end.
        if (got < 0 && why.isEmpty())
            why = QStringLiteral("Eintrag beschädigt: ") + name;
        zip_fclose(f);
        ::fchmod(fd, mode);
        ::close(fd);
    }
    zip_close(z);
    return why;
}

// Keeps a missing key (nullopt) apart from an empty value, which stage_app needs when it compares
// bundle IDs.
std::optional<QString> plist_text(const QVariantMap& info, const char* key)
{
    const QVariant v = info.value(QLatin1String(key));
    if (!v.isValid())
        return std::nullopt;
    return v.toString();
}

} // namespace

// ---------------------------------------------------------------- files

QString cache_dir()
{
    // The override is taken exactly as given. XDG_CACHE_HOME, by contrast, counts only when it is
    // an absolute path; otherwise ~/.cache is used.
    if (qEnvironmentVariableIsSet("KALVORIA_UPDATE_CACHE"))
        return qEnvironmentVariable("KALVORIA_UPDATE_CACHE");
    QString base = qEnvironmentVariable("XDG_CACHE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir(home_dir()).filePath(QStringLiteral(".cache"));
    return QDir(base).filePath(QStringLiteral("Kalvoria/Updates"));
}

// Makes sure that `dir` is a real folder of this user with no rights for others, creating it if
// needed. It returns false with a reason in `why`, which may be null.
bool prepare_private_dir(const QString& dir, QString* why)
{
    struct stat st {};
    if (::lstat(native(dir).constData(), &st) != 0) {
        QDir().mkpath(QFileInfo(dir).absolutePath());
        // Another instance may create the folder between the two calls. EEXIST is therefore no
        // error here, and the second lstat examines whatever is there now.
        if (::mkdir(native(dir).constData(), 0700) != 0 && errno != EEXIST) {
            if (why)
                *why = errno_text();
            return false;
        }
        if (::lstat(native(dir).constData(), &st) != 0) {
            if (why)
                *why = errno_text();
            return false;
        }
    }
    // Because lstat was used, a link to a folder is not S_ISDIR and is refused, even when its
    // target belongs to the user.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        if (why)
            *why = QStringLiteral("kein eigener Ordner");
        return false;
    }
    // An existing folder with wider rights is tightened, not refused: 0755 & 077 is 055, so it
    // becomes 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(native(dir).constData(), 0700) != 0) {
        if (why)
            *why = errno_text();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- bundle

std::optional<QString> running_bundle()
{
    const QString exe = platform().executable;
    if (!exe.contains(QLatin1String(".app/Contents/MacOS/")))
        return std::nullopt; // not a built bundle (a build tree, a test)
    // Climbs from the executable's folder to the nearest .app: /opt/X.app/Contents/MacOS/X goes
    // through MacOS and Contents and yields /opt/X.app.
    QDir d = QFileInfo(exe).dir();
    while (!d.isRoot()) {
        if (d.dirName().endsWith(QLatin1String(".app")))
            return d.absolutePath();
        if (!d.cdUp())
            break;
    }
    return std::nullopt;
}

// Names who signed the bundle: on Linux the signer that sums_signer finds among the public keys,
// on macOS the team that codesign prints. nullopt covers unsigned bundles as well as a tool that
// didn't start or timed out.
std::optional<QString> team_id(const QString& app)
{
    const Platform p = platform();
    if (p.tools == ToolSet::Linux)
        return sums_signer(app, public_keys());
    const ToolResult r = p.runner->run(p.paths.codesign, {QStringLiteral("-dv"), QStringLiteral("--verbose=2"), app}, 60000);
    if (!r.started || r.timed_out)
        return std::nullopt;
    // codesign prints these details to stderr; stdout is searched as well, after it.
    for (const QString& line : (r.err + QLatin1Char('\n') + r.out).split(QLatin1Char('\n'))) {
        const QString l = line.trimmed();
        if (!l.startsWith(QLatin1String("TeamIdentifier=")))
            continue;
        // 15 is the length of "TeamIdentifier=". An ad hoc signature prints "not set" there, whose
        // first word "not" is taken as no team.
        const QString word = l.mid(15).section(QLatin1Char(' '), 0, 0).trimmed();
        if (word.isEmpty() || word.compare(QLatin1String("not"), Qt::CaseInsensitive) == 0)
            return std::nullopt;
        return word;
    }
    return std::nullopt;
}

// Reads only the XML form of Info.plist; a binary one fails as unreadable. All parse errors gather
// in the reader and are thrown once at the end.
QVariantMap bundle_info(const QString& app)
{
    QFile f(QDir(app).filePath(QStringLiteral("Contents/Info.plist")));
    if (!f.open(QIODevice::ReadOnly))
        throw UpdateError(with(quendal::tr("Info.plist nicht lesbar: {0}"), f.errorString()));
    QXmlStreamReader x(&f);
    QVariantMap out;
    bool found = false;
    if (x.readNextStartElement() && x.name() == QLatin1String("plist")) {
        if (x.readNextStartElement()) {
            if (x.name() == QLatin1String("dict")) {
                out = read_plist_dict(x);
                found = true;
            } else {
                x.raiseError(QStringLiteral("kein Wörterbuch"));
            }
        }
    } else if (!x.hasError()) {
        x.raiseError(QStringLiteral("keine Eigenschaftsliste"));
    }
    // Covers a plist element with nothing inside, which is well-formed XML and raises no error by
    // itself.
    if (!x.hasError() && !found)
        x.raiseError(QStringLiteral("leer"));
    if (x.hasError())
        throw UpdateError(with(quendal::tr("Info.plist nicht lesbar: {0}"), x.errorString()));
    return out;
}

// Returns whether the swap can be done here and, if not, the reason for the user. The cheap checks
// come first, because team_id may start codesign and wait up to 60 seconds for it.
std::pair<bool, QString> can_install_in_place(const std::optional<Release>& release)
{
    if (!release || !release->is_signed || !release->zip)
        return {false, quendal::tr("Kein signiertes Update-Paket")};
    const auto bundle = running_bundle();
    if (!bundle)
        return {false, quendal::tr("Läuft nicht als gebaute App")};
    // macOS starts quarantined apps from a random read-only path of this kind. Swapping there
    // would not reach the copy the user really keeps.
    if (bundle->contains(QLatin1String("/AppTranslocation/")))
        return {false, quendal::tr("{app} läuft nicht aus dem Programme-Ordner")};
    const Platform p = platform();
    if (p.tools == ToolSet::Linux) {
        // No administrator road here: the user must be able to swap it.
        const QString folder = QFileInfo(*bundle).absolutePath();
        // The folder must be writable too, since the script renames the bundle inside it. A
        // platform without the `writable` hook counts as not writable.
        if (!p.writable || !p.writable(*bundle) || !p.writable(folder))
            return {false, quendal::tr("Keine Schreibrechte für den Programmordner")};
    }
    if (!team_id(*bundle))
        return {false, quendal::tr("Die laufende App ist nicht mit einer Developer ID signiert")};
    return {true, QString()};
}

// ---------------------------------------------------------------- download

QString download(const Package& pkg, const QString& dest_dir, const Progress& progress, int retries)
{
    QString why;
    if (!prepare_private_dir(dest_dir, &why))
        throw UpdateError(with(quendal::tr("Der Update-Ordner ist nicht nutzbar: {0}"), why));
    // Only the last path segment is used, so the name can't lead out of dest_dir, and a query
    // string is left out: the path /rel/app.zip gives app.zip and app.zip.part.
    const QString name = QUrl(pkg.url).path().section(QLatin1Char('/'), -1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        throw UpdateError(quendal::tr("Das Update-Paket hat keinen gültigen Dateinamen."));
    const QString target = QDir(dest_dir).filePath(name);
    const QString part = target + QStringLiteral(".part");

    // Lower case, because the computed digest comes from toHex(), which writes lower case, and the
    // two are compared as bytes.
    QByteArray expected = pkg.sha256.toLower().toLatin1();
    // Only a package without a hash of its own needs the .sha256 file beside it. This request is
    // made once and is not repeated on failure.
    if (expected.isEmpty()) {
        http::Request r;
        r.url = pkg.url + QStringLiteral(".sha256");
        r.timeout = std::chrono::milliseconds(15000);
        r.max_body = 64 * 1024;
        r.anonymous = true;
        const http::Result res = http::perform(r);
        if (res.answered() && res.response.status == 404)
            throw UpdateError(quendal::tr("Auf dem Update-Server fehlt die Prüfsumme zu diesem Update."));
        if (!res.answered() || res.response.status != 200)
            throw UpdateError(with(quendal::tr("Die Prüfsumme ließ sich nicht vom Update-Server laden ({0})."),
                                   res.answered() ? QStringLiteral("HTTP %1").arg(res.response.status)
                                                   : http::failure_text(res)));
        // Accepts a bare hash as well as the sha256sum form "hash  name". The \b rejects a longer
        // run of digits instead of cutting it to 64.
        static const QRegularExpression rule(QStringLiteral("^\\s*([0-9A-Fa-f]{64})\\b"));
        const auto m = rule.match(QString::fromUtf8(res.response.content));
        if (!m.hasMatch())
            throw UpdateError(quendal::tr("Die Prüfsumme auf dem Update-Server ist nicht lesbar."));
        expected = m.captured(1).toLower().toLatin1();
    }

    QString last_failure;
    // `retries` counts all attempts, so 3 means at most two pauses. Only an unanswered request or
    // a status outside 2xx leads to another round; the other failures throw at once. Each round
    // starts again from byte 0 with a new file and a new digest.
    for (int attempt = 1; attempt <= retries; ++attempt) {
        if (attempt > 1)
            wait_ms(2000);
        // Checked after the pause, because wait_ms returns early on a stop request and no new
        // connection should begin then.
        if (stop_requested()) {
            QFile::remove(part);
            throw UpdateError(quendal::tr("Der Download wurde abgebrochen."));
        }
        ::unlink(native(part).constData());
        const int fd = ::open(native(part).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            throw UpdateError(with(quendal::tr("Die Datei ließ sich nicht anlegen: {0}"), errno_text()));

        // Used for the progress display only; when the manifest names no size, on_body_start fills
        // it from Content-Length. The checks below rely on pkg.size instead.
        qint64 total = pkg.size;
        qint64 count = 0;
        QByteArray buffer;
        buffer.reserve(kPiece);
        // OpenSSL's SHA-256 uses the CPU's hash instructions; Qt's does not.
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
        std::optional<QString> own_error; // an UpdateError from the sink
        bool write_failed = false;
        // Writes the buffer completely and then adds the same bytes to the digest, so the hash
        // covers the data in file order. It must also run once after the transfer for the
        // remainder below kPiece.
        auto flush = [&]() {
            if (buffer.isEmpty())
                return true;
            const char* p = buffer.constData();
            qsizetype left = buffer.size();
            while (left > 0) {
                // write may take only part of the data or be interrupted by a signal; the loop
                // goes on from where it stopped.
                const ssize_t w = ::write(fd, p, size_t(left));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    write_failed = true;
                    return false;
                }
                p += w;
                left -= w;
            }
            EVP_DigestUpdate(digest.get(), buffer.constData(), size_t(buffer.size()));
            buffer.clear();
            if (progress)
                progress(count, total);
            return true;
        };

        if (progress)
            progress(0, total);
        http::Request r;
        r.url = pkg.url;
        r.anonymous = true;
        r.connect_timeout = std::chrono::milliseconds(kConnectMs);
        r.timeout = std::chrono::milliseconds(interval_ms("update.DOWNLOAD_TIMEOUT", kDataMs));
        r.on_body_start = [&](int status, const HeaderList& headers) {
            // The length of an error page must not appear as the download size, and a size from
            // the manifest takes precedence over the header.
            if (status < 200 || status >= 300 || pkg.size > 0)
                return;
            for (const auto& h : headers)
                if (h.first.compare("Content-Length", Qt::CaseInsensitive) == 0)
                    total = std::max<qint64>(0, h.second.trimmed().toLongLong());
            if (progress)
                progress(0, total);
        };
        // Returning false stops the transfer. The reason is left in own_error or write_failed,
        // because the result of perform alone doesn't tell them apart from a network failure.
        r.sink = [&](const char* data, qsizetype size) {
            count += size;
            // Stops at the first chunk that passes the announced size, so an endless reply can't
            // fill the disk. With size 0 nothing was announced and this check is off.
            if (pkg.size > 0 && count > pkg.size) {
                own_error = quendal::tr("Die heruntergeladene Datei ist größer als angekündigt.");
                return false;
            }
            qsizetype off = 0;
            // Splits a chunk at the buffer limit: 600000 bytes into an empty buffer cause two
            // flushes of 262144 and leave 75712 waiting.
            while (off < size) {
                const qsizetype take = std::min<qsizetype>(size - off, kPiece - buffer.size());
                buffer.append(data + off, take);
                off += take;
                if (buffer.size() >= kPiece && !flush())
                    return false;
            }
            return true;
        };
        r.max_body = -1;
        const http::Result res = http::perform(r);
        // The remainder is written only for an answered request whose sink raised no error;
        // otherwise the file is dropped or started anew anyway.
        const bool flushed = own_error || !res.answered() ? true : flush();
        const bool synced = ::fsync(fd) == 0;
        ::close(fd);

        // Local errors are examined before answered(). A transfer stopped by the sink could
        // otherwise be taken for a network failure and be repeated without need.
        if (own_error) {
            QFile::remove(part);
            throw UpdateError(*own_error);
        }
        if (write_failed || !flushed || !synced) {
            QFile::remove(part);
            throw UpdateError(with(quendal::tr("Die Datei ließ sich nicht speichern: {0}"), errno_text()));
        }
        // A cancelled request also counts as a reason to end, not to try again, so it is handled
        // before the general retry.
        if (res.failure == http::Failure::Cancelled) {
            QFile::remove(part);
            throw UpdateError(quendal::tr("Der Download wurde abgebrochen."));
        }
        if (!res.answered()) {
            last_failure = http::failure_text(res);
            continue;
        }
        if (res.response.status < 200 || res.response.status >= 300) {
            last_failure = QStringLiteral("HTTP %1").arg(res.response.status);
            continue;
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int md_len = 0;
        EVP_DigestFinal_ex(digest.get(), md, &md_len);
        const QByteArray got = QByteArray(reinterpret_cast<const char*>(md), int(md_len)).toHex();
        // The hash is compared in every case, the size only when the manifest gave one.
        if ((pkg.size > 0 && count != pkg.size) || got != expected) {
            QFile::remove(part);
            throw UpdateError(quendal::tr("Die heruntergeladene Datei ist beschädigt (Prüfsumme stimmt nicht). Bitte erneut versuchen."));
        }
        // Both names are in the same folder, so the rename replaces an older file in one step. The
        // final name thus appears only after the checks have passed.
        if (::rename(native(part).constData(), native(target).constData()) != 0) {
            QFile::remove(part);
            throw UpdateError(with(quendal::tr("Die Datei ließ sich nicht speichern: {0}"), errno_text()));
        }
        log(QStringLiteral("Download fertig: ") + target);
        return target;
    }
    QFile::remove(part);
    throw UpdateError(quendal::tr("Download fehlgeschlagen nach {0} Versuchen ({1}).")
                          .replace(QStringLiteral("{0}"), QString::number(retries))
                          .replace(QStringLiteral("{1}"), last_failure));
}

// ---------------------------------------------------------------- staging

QString stage_app(const QString& zip_path, const Release& release, const QString& current_app)
{
    const Platform p = platform();
    const QString folder = QFileInfo(zip_path).absolutePath();
    // mkdtemp replaces the X's in this buffer, so it must be writable, and the real name is read
    // back from it afterwards.
    QByteArray templ = native(QDir(folder).filePath(QStringLiteral("neu-XXXXXX")));
    if (!::mkdtemp(templ.data()))
        throw UpdateError(with(quendal::tr("Das Update ließ sich nicht entpacken: {0}"), errno_text()));
    const QString staging = QFile::decodeName(templ);

    if (p.tools == ToolSet::MacOS) {
        const ToolResult r =
            p.runner->run(p.paths.ditto, {QStringLiteral("-x"), QStringLiteral("-k"), zip_path, staging}, 600000);
        if (!r.ok())
            throw UpdateError(with(quendal::tr("Das Update ließ sich nicht entpacken: {0}"), tail(r)));
    } else {
        const QString why = unzip_into(zip_path, staging);
        if (!why.isEmpty())
            throw UpdateError(with(quendal::tr("Das Update ließ sich nicht entpacken: {0}"), why.right(300)));
    }

    QStringList apps;
    // Hidden folders are listed too, so a second, hidden .app makes the count 2 and the package is
    // refused. Only the top level is searched.
    for (const QFileInfo& fi : QDir(staging).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
        if (!fi.isSymLink() && fi.fileName().endsWith(QLatin1String(".app")))
            apps.append(fi.absoluteFilePath());
    if (apps.size() != 1)
        throw UpdateError(quendal::tr("Im Update-Paket liegt keine (oder mehr als eine) App."));
    const QString new_app = apps.first();

    const QVariantMap new_info = bundle_info(new_app);
    const QVariantMap cur_info = bundle_info(current_app);
    const auto new_id = plist_text(new_info, "CFBundleIdentifier");
    // A missing ID on either side also fails: the first test covers the new bundle, and nullopt
    // never equals a present value.
    if (!new_id || new_id != plist_text(cur_info, "CFBundleIdentifier"))
        throw UpdateError(quendal::tr("Das Update-Paket gehört nicht zu {app} (andere Bundle-ID)."));
    // A valid signature alone would also admit an older release, so the version inside must equal
    // the announced one exactly.
    const QString found = plist_text(new_info, "CFBundleShortVersionString").value_or(QString());
    if (found != release.version)
        throw UpdateError(quendal::tr("Das Update-Paket enthält Version {0}, angekündigt war {1}.")
                              .replace(QStringLiteral("{0}"), found)
                              .replace(QStringLiteral("{1}"), release.version));

    std::optional<QString> new_team;
    if (p.tools == ToolSet::MacOS) {
        const ToolResult r = p.runner->run(
            p.paths.codesign, {QStringLiteral("--verify"), QStringLiteral("--deep"), QStringLiteral("--strict"), new_app},
            600000);
        if (!r.ok())
            throw UpdateError(with(quendal::tr("Die Signatur des Updates ist ungültig: {0}"), tail(r)));
        new_team = team_id(new_app);
    } else {
        QString signer;
        // An empty text means success; the signer reported here takes the role that the team has
        // on macOS.
        const QString why = verify_bundle(new_app, public_keys(), &signer);
        if (!why.isEmpty())
            throw UpdateError(with(quendal::tr("Die Signatur des Updates ist ungültig: {0}"), why.right(300)));
        new_team = signer;
    }
    const auto running_team = team_id(current_app);
    // On Linux any trusted key may sign (a new key comes before its use);
    // with codesign the teams must be the same.
    const bool same = p.tools == ToolSet::Linux ? (running_team && new_team) : (running_team && new_team == running_team);
    if (!same)
        throw UpdateError(quendal::tr("Das Update ist von einem anderen Entwickler signiert ({0}, erwartet {1}).")
                              .replace(QStringLiteral("{0}"), new_team.value_or(quendal::tr("ohne")))
                              .replace(QStringLiteral("{1}"), running_team.value_or(QStringLiteral("?"))));
    if (p.tools == ToolSet::MacOS) {
        // codesign above only shows that the bundle is intact; spctl asks whether Gatekeeper's
        // policy lets it run.
        const ToolResult r = p.runner->run(
            p.paths.spctl, {QStringLiteral("--assess"), QStringLiteral("--type"), QStringLiteral("execute"), new_app},
            300000);
        if (!r.ok())
            throw UpdateError(with(quendal::tr("macOS lehnt das Update ab (nicht notarisiert?): {0}"), tail(r)));
    }
    log(QStringLiteral("Update %1 geprüft: %2").arg(release.version, new_app));
    return new_app;
}

// ---------------------------------------------------------------- swap

QStringList osascript_arguments(const QString& command)
{
    auto apple = [](QString s) {
        // Backslashes must be doubled before quotes are escaped. For a"b this yields a\"b; in the
        // other order the new backslash would be doubled and the quote would end the string.
        s.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
        s.replace(QLatin1Char('"'), QStringLiteral("\\\""));
        return QLatin1Char('"') + s + QLatin1Char('"');
    };
    const QString prompt = quendal::tr("{app} möchte ein Update installieren.");
    return {QStringLiteral("-e"), QStringLiteral("do shell script ") + apple(command) + QStringLiteral(" with prompt ")
                                      + apple(prompt) + QStringLiteral(" with administrator privileges")};
}

// Writes the script and starts it detached; the return value names the way taken. The script waits
// for the process p.pid to end, so the swap starts only after the caller has quit the program.
QString launch_installer(const QString& new_app, const QString& current_app, const QString& old_version)
{
    const Platform p = platform();
    const QString cache = cache_dir();
    QString why;
    if (!prepare_private_dir(cache, &why))
        throw UpdateError(with(quendal::tr("Der Update-Ordner ist nicht nutzbar: {0}"), why));
    const QString script = QDir(cache).filePath(QLatin1String(kScriptName));
    ::unlink(native(script).constData());
    // The old script was unlinked just before, so O_EXCL guarantees a new file; without the
    // unlink, each later update would fail here.
    const int fd = ::open(native(script).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0)
        throw UpdateError(with(quendal::tr("Das Update-Programm ließ sich nicht schreiben: {0}"), errno_text()));
    const QByteArray text = helper_script(p, cache);
    const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::fchmod(fd, 0700);
    ::close(fd);
    if (!written)
        throw UpdateError(with(quendal::tr("Das Update-Programm ließ sich nicht schreiben: {0}"), errno_text()));

    // The script path comes first because bash takes it as the file to run; the seven values after
    // it become $1 to $7 in the template.
    const QStringList args{script,       QString::number(p.pid), new_app,       current_app, old_version,
                           QString::number(p.uid), p.user,       log_path()};
    const QString folder = QFileInfo(current_app).absolutePath();
    // The same two rights that can_install_in_place asks for on Linux. They are tested again, as
    // they may have changed during the download.
    const bool direct = p.writable && p.writable(current_app) && p.writable(folder);
    QString how;
    bool started = false;
    if (direct) {
        how = QStringLiteral("direkt");
        started = start_detached(p.paths.bash, args);
    } else if (p.tools == ToolSet::MacOS) {
        // The script then runs as root, which is why it gives the new bundle back to the old owner
        // and starts the app in the user's session.
        how = QStringLiteral("administrator");
        QStringList quoted{shell_quote(p.paths.bash)};
        // osascript takes one command text, so every argument is quoted separately; a path with
        // spaces would otherwise fall apart.
        for (const QString& a : args)
            quoted.append(shell_quote(a));
        started = start_detached(p.paths.osascript, osascript_arguments(quoted.join(QLatin1Char(' '))));
    } else {
        throw UpdateError(quendal::tr("Keine Schreibrechte für den Programmordner"));
    }
    if (!started)
        throw UpdateError(quendal::tr("Das Update-Programm ließ sich nicht starten."));
    log(QStringLiteral("Helfer gestartet (%1): %2 → %3").arg(how, new_app, current_app));
    return how;
}

// ---------------------------------------------------------------- cleanup

void cleanup_after_update(bool keep_cache)
{
    if (const auto bundle = running_bundle()) {
        const QFileInfo info(*bundle);
        // Drops only the last suffix, as basename does in the script: My.Tool.app gives My.Tool.
        // The name is escaped below so that its dots match only dots.
        const QString base = info.completeBaseName();
        const QRegularExpression kept(QStringLiteral("^\\.") + QRegularExpression::escape(base)
                                      + QStringLiteral("-vorher-[0-9A-Za-z.+-]+\\.app\\z"));
        const QDir folder = info.dir();
        for (const QString& name : folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            if (!kept.match(name).hasMatch())
                continue;
            const QString path = folder.filePath(name);
            if (remove_tree(path))
                log(QStringLiteral("Vorgängerversion entfernt: ") + path);
            else
                log(QStringLiteral("Vorgängerversion nicht entfernt (%1): %2").arg(errno_text(), path));
        }
    }
    if (keep_cache)
        return;
    const QString cache = cache_dir();
    struct stat st {};
    if (::lstat(native(cache).constData(), &st) != 0)
        return; // nothing was ever downloaded
    // Unlike prepare_private_dir, this doesn't tighten the rights but refuses, since files in a
    // folder open to others may not be ours to delete.
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        throw UpdateError(quendal::tr("Der Update-Ordner ist kein privater Ordner; er wird nicht aufgeräumt."));
    // Names made by download, stage_app and launch_installer, plus finished packages. Other files
    // stay, which matters when the cache path was set to a folder with other contents.
    static const QRegularExpression ours(
        QStringLiteral("^(.*\\.part|neu-.*|kalvoria-update\\.sh|.*\\.zip|.*\\.dmg)\\z"));
    const QDir dir(cache);
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (!ours.match(name).hasMatch())
            continue;
        const QString path = dir.filePath(name);
        struct stat e {};
        if (::lstat(native(path).constData(), &e) != 0 || S_ISLNK(e.st_mode))
            continue; // a link is not ours to follow or remove
        const bool folder_entry = name.startsWith(QLatin1String("neu-"));
        // The kind must fit the name: neu-x has to be a folder and the others must not be, so a
        // folder called old.zip is kept.
        if (folder_entry != S_ISDIR(e.st_mode))
            continue;
        // A failed removal is passed over, and the next cleanup tries the entry again.
        remove_tree(path);
    }
}

} // namespace quendal::update
