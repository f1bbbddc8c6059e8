/*
 * Turns a patient hand-over file into create or update requests to the server. The bytes are read
 * with checks on type, size and completeness, decoded line by line into numbered fields, filtered
 * by the labels the server supplies and mapped to a JSON record. patient() then fetches the
 * server's record, compares the two, and creates, patches or hands the differences back for
 * confirmation. File location and labels sit in one process-wide configuration behind a mutex,
 * loaded from the server on first use, so even a plain read of a file can trigger requests.
 */
#include "core/bdt/bdt_link.h"

#include "core/console.h"
#include "core/process/logging.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/patient_record.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"

#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QStringDecoder>

#include <QThread>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdio>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quendal::bdt {

namespace {

// Diagnostics that are not log lines go to standard output.

const Logger& bdt_link_log()
{
    static const Logger l("bdt");
    return l;
}

QMutex config_lock;
// Empty means not loaded yet. set_config() with nullopt brings back this state, and the next
// config() call then asks the server again.
std::optional<Config>& config_slot()
{
    static std::optional<Config> slot;
    return slot;
}

std::chrono::milliseconds request_timeout()
{
    return std::chrono::milliseconds(interval_ms("bdt.REQUEST_TIMEOUT", 10000));
}

QString type_name(const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("bool");
    case QJsonValue::Double: return QStringLiteral("number");
    case QJsonValue::String: return QStringLiteral("string");
    case QJsonValue::Array: return QStringLiteral("array");
    case QJsonValue::Object: return QStringLiteral("object");
    case QJsonValue::Undefined: break;
    }
    return QStringLiteral("undefined");
}

// Path and file name are taken over together or not at all. Without a station id the settings
// request is skipped, but the labels are still fetched.
Config load_config()
{
    Config c;
    const QString station = wsuuid::p();
    if (!station.isEmpty()) {
        const QJsonObject settings = servcon::get_jsondata(QStringLiteral("settings/system"), encode_segment(station)).toObject();
        const QString path = json_text(settings.value(QStringLiteral("bdtpath")));
        const QString file = json_text(settings.value(QStringLiteral("bdtfile")));
        if (!path.isEmpty() && !file.isEmpty()) {
            // hand_over_path() appends the name to the folder, so a name such as "../x" would lead
            // out of it.
            if (is_plain_file_name(file)) {
                c.path = path;
                c.file = file;
            } else {
                bdt_link_log().warning(QStringLiteral("bdtfile ist kein einfacher Dateiname und wird ignoriert: %1").arg(file));
            }
        }
    }
    c.labels = labels_from_answer(servcon::get_jsonpaged(QStringLiteral("bdtcodes/")));
    return c;
}

// ASCII digits only, unlike QChar::isDigit(), which accepts digits of other scripts too. The empty
// string is no number.
bool all_digits(const QString& s)
{
    if (s.isEmpty())
        return false;
    for (QChar ch : s) {
        if (ch < u'0' || ch > u'9')
            return false;
    }
    return true;
}

// Text form used by the comparison: trimmed, empty as null.
QJsonValue normalized(const QJsonValue& v)
{
    // A key the server's record lacks arrives here as undefined and so compares equal to an
    // explicit null.
    if (v.isNull() || v.isUndefined())
        return QJsonValue::Null;
    if (v.isString()) {
        const QString t = v.toString().trimmed();
        return t.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(t);
    }
    if (v.isDouble() || v.isBool())
        return json_text(v); // a number the server keeps for "12345" is the same value
    return v;
}

// Adds rules per key to the plain text form, so that two spellings of one value are not reported
// as a change.
QJsonValue normalized(const QString& key, const QJsonValue& v)
{
    QJsonValue n = normalized(v);
    if (!n.isString())
        return n;
    const QString t = n.toString();
    if (key == QLatin1String("gender")) {
        // A bare code and its word meet here: "1" becomes "männlich". Text that is no code is
        // lower-cased, so "Männlich" matches as well.
        if (const auto word = decode(QStringLiteral("3110"), t))
            return *word;
        return t.toLower();
    }
    // Keeps YYYY-MM-DD and drops a time part: "1980-05-01T00:00:00" equals "1980-05-01".
    if (key == QLatin1String("birthday"))
        return t.left(10);
    return n;
}

// Zero and false are values, not blanks. checkpat() skips blank file fields by this test, and
// patient() uses it to see whether the server's record has a number.
bool blank(const QJsonValue& v)
{
    return v.isNull() || v.isUndefined() || (v.isString() && v.toString().trimmed().isEmpty());
}

// The birth date DDMMYYYY as YYYY-MM-DD; nothing for short, all-zero or
// impossible dates (those would land on the server as broken data).
std::optional<QString> iso_birthday(const QString& content)
{
    if (content.size() < 8)
        return std::nullopt;
    // "01051980" gives year 1980, month 05, day 01 and so "1980-05-01". "31021980" passes the
    // digit test but is rejected by QDate. Anything after the eighth character is ignored.
    const QString d = content.left(8);
    if (!all_digits(d) || d == QLatin1String("00000000"))
        return std::nullopt;
    const QDate date(d.mid(4, 4).toInt(), d.mid(2, 2).toInt(), d.left(2).toInt());
    if (!date.isValid())
        return std::nullopt;
    return date.toString(QStringLiteral("yyyy-MM-dd"));
}

SyncResult status(const QString& text)
{
    SyncResult r;
    r.kind = SyncResult::Kind::Status;
    r.status = text;
    return r;
}

// Takes the record by value because the mail may be replaced in it; the caller's copy stays as
// read.
SyncResult create(const QString& number, QJsonObject record)
{
    // An address that fails the check is sent as null, so that it does not stand in the way of
    // creating the patient with the remaining fields.
    const auto mail = record.constFind(QStringLiteral("mail"));
    if (mail != record.constEnd() && servcon::check_mail(json_text(*mail)) != QLatin1String("True"))
        record.insert(QStringLiteral("mail"), QJsonValue::Null);
    if (servcon::create_jsondata(number, QStringLiteral("patient"), record).ok)
        return status(quendal::tr("Patient nicht im Archiv. Patient wurde erstellt."));
    return status(quendal::tr("Patient nicht im Archiv. Beim Erstellen trat ein Netzwerkfehler auf."));
}

} // namespace

const Config& config()
{
    // The lock is held during the server requests of the first load, so other callers wait until
    // it is done. The result is kept even if it came back empty; there is no retry until
    // set_config() replaces or clears it.
    QMutexLocker lock(&config_lock);
    std::optional<Config>& slot = config_slot();
    if (!slot) {
        // Loaded under the lock so that two first users never ask twice.
        slot = load_config();
    }
    return *slot;
}

void set_config(std::optional<Config> c)
{
    QMutexLocker lock(&config_lock);
    config_slot() = std::move(c);
}

QHash<QString, QString> labels_from_answer(const QJsonValue& answer)
{
    QJsonValue v = answer;
    // The answer may be the object itself or a string holding its JSON text. Parsed text that is
    // no object becomes an array here and is turned down by the type check below.
    if (v.isString()) {
        QJsonParseError err;
        const QJsonDocument doc = QJsonDocument::fromJson(v.toString().toUtf8(), &err);
        if (err.error != QJsonParseError::NoError) {
            console(QStringLiteral("Fehler beim Laden der BDT-Codes: %1").arg(err.errorString()));
            return {};
        }
        v = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    }
    if (!v.isObject()) {
        console(QStringLiteral("Warnung: bdtcodes ist kein Dictionary, verwende leeres Dict. Typ: %1").arg(type_name(v)));
        return {};
    }
    QHash<QString, QString> labels;
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it)
        labels.insert(it.key(), json_text(it.value()));
    return labels;
}

// A NUL is refused because the path later goes to open() as a C string and would end there. The
// backslash is refused along with the slash, though it separates nothing on this platform.
bool is_plain_file_name(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

// Empty when either part is missing; read_once() and hand_over_exists() both take the empty path
// as "no file".
QString hand_over_path()
{
    const Config& c = config();
    if (c.path.isEmpty() || c.file.isEmpty())
        return {};
    return c.path.endsWith(QLatin1Char('/')) ? c.path + c.file : c.path + QLatin1Char('/') + c.file;
}

bool hand_over_exists()
{
    const QString p = hand_over_path();
    return !p.isEmpty() && QFileInfo(p).isFile();
}

namespace {

// IBM code page 437, bytes 0x80 to 0xFF; the lower half is ASCII.
constexpr char16_t kCp437High[] =
    u"ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
    u"└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0";
// 128 characters and the terminating NUL. One character lost or added in the literal would shift
// the meaning of the bytes after it.
static_assert(std::size(kCp437High) == 128 + 1);

// The German reference version of the 7-bit code (DIN 66003): seven ASCII
// places hold the umlauts and sharp s. "@" stays "@" (there "§"), since a
// mail address needs it and no name or address field carries a "§".
QString din66003_text(const QByteArray& data)
{
    QString out = QString::fromLatin1(data);
    for (QChar& ch : out) {
        switch (ch.unicode()) {
        case u'[': ch = QChar(u'Ä'); break;
        case u'\\': ch = QChar(u'Ö'); break;
        case u']': ch = QChar(u'Ü'); break;
        case u'{': ch = QChar(u'ä'); break;
        case u'|': ch = QChar(u'ö'); break;
        case u'}': ch = QChar(u'ü'); break;
        case u'~': ch = QChar(u'ß'); break;
        default: break;
        }
    }
    return out;
}

QString cp437_text(const QByteArray& data)
{
    QString out(data.size(), Qt::Uninitialized);
    QChar* to = out.data();
    // The cast matters: where char is signed, a high byte would be negative and index before the
    // table. Byte 0x81 gives index 1, "ü".
    for (const char c : data) {
        const auto b = static_cast<unsigned char>(c);
        *to++ = b < 0x80 ? QChar(b) : QChar(kCp437High[b - 0x80]);
    }
    return out;
}

struct HandOverLine {
    QByteArray bytes;
    bool has_end = false;
};

// CR LF, LF and CR all end a line; none of them occurs inside a character
// of the sets a hand-over file comes in.
QList<HandOverLine> hand_over_lines(const QByteArray& data)
{
    QList<HandOverLine> lines;
    qsizetype start = 0;
    const qsizetype n = data.size();
    // "a\r\nb" yields {"a", true} and {"b", false}. Empty lines are kept, and only the last line
    // can lack its end.
    while (start < n) {
        qsizetype end = start;
        while (end < n && data[end] != '\n' && data[end] != '\r')
            ++end;
        HandOverLine line{data.mid(start, end - start), end < n};
        qsizetype next = end;
        if (line.has_end)
            next += (data[end] == '\r' && end + 1 < n && data[end + 1] == '\n') ? 2 : 1;
        start = next;
        lines.append(std::move(line));
    }
    return lines;
}

bool has_high_bytes(const QByteArray& bytes)
{
    return std::any_of(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) != 0; });
}

// Nothing for pure ASCII lines, although they are valid UTF-8: otherwise "M}ller" from a 7-bit
// file would be accepted as it stands and not reach din66003_text(), which makes "Müller" of it.
std::optional<QString> utf8_text(const QByteArray& bytes)
{
    if (!has_high_bytes(bytes))
        return std::nullopt;
    // Stateless makes a multi-byte character cut off at the end of the line an error, so the line
    // falls back to another set.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

bool misdecoded(const QString& text)
{
    // U+0080 to U+009F are control characters that no name or address contains. They show up when
    // bytes of another code page are read as Latin-1: the "ü" of code page 437 is 0x81 and turns
    // into U+0081.
    return std::any_of(text.begin(), text.end(), [](QChar ch) {
        return (ch.unicode() >= 0x80 && ch.unicode() <= 0x9f) || ch == QChar::ReplacementCharacter;
    });
}

// A line is three digits of length, four of field number, then the content: "0143101Meier" gives
// "Meier" under "3101". The first pass finds the character set, the second decodes and splits. The
// length prefix is not checked here; that is the task of lines_complete().
QMap<QString, QString> parse_lines(const QByteArray& data)
{
    const QList<HandOverLine> raw = hand_over_lines(data);
    // The character set may be declared after the lines it applies to; its
    // value is ASCII in every set.
    QByteArray charset;
    // Works on the raw bytes, since decoding depends on the answer. If the set is declared more
    // than once, the last declaration counts for the whole file.
    for (const HandOverLine& line : raw) {
        if (line.bytes.size() >= 7 && line.bytes.mid(3, 4) == "9206")
            charset = line.bytes.mid(7).trimmed();
    }
    const bool seven_bit = charset == "1";
    const bool cp437 = charset == "2";
    QMap<QString, QString> fields;
    for (const HandOverLine& r : raw) {
        // Line by line, so that a file that mixes UTF-8 into another set
        // still reads right.
        std::optional<QString> utf8 = utf8_text(r.bytes);
        QString line;
        if (utf8)
            line = *std::move(utf8);
        else if (cp437)
            line = cp437_text(r.bytes);
        else if (seven_bit && !has_high_bytes(r.bytes))
            line = din66003_text(r.bytes);
        else
            line = QString::fromLatin1(r.bytes); // a 7-bit file with 8-bit bytes was not written in that code
        // A line end counts as one character here, whether it was CR LF or a single byte. A
        // terminated line therefore needs at least six characters and an unterminated one seven.
        if (line.size() + (r.has_end ? 1 : 0) <= 6)
            continue;
        // Positions are in decoded characters; the seven ASCII places in front take one character
        // in each set, so they stay put. A repeated field number overwrites the earlier content.
        fields.insert(line.mid(3, 4), line.mid(7).trimmed());
    }
    return fields;
}

// The content must match a code exactly. Nothing for an unknown field or code, which leaves it to
// the caller to go on with the raw text, as data_dict() does with value_or().
std::optional<QString> decode(const QString& field, const QString& content)
{
    if (field == QLatin1String("3108")) {
        if (content == QLatin1String("1")) return QStringLiteral("Mitglied");
        if (content == QLatin1String("3")) return QStringLiteral("Familienversicherter");
        if (content == QLatin1String("5")) return QStringLiteral("Rentner");
        if (content == QLatin1String("6")) return QStringLiteral("Nicht GKV - Versichert");
    } else if (field == QLatin1String("3110")) {
        if (content == QLatin1String("0")) return QStringLiteral("unbekannt");
        if (content == QLatin1String("1")) return QStringLiteral("männlich");
        if (content == QLatin1String("2")) return QStringLiteral("weiblich");
    }
    return std::nullopt;
}

// The server's label list decides which fields survive; 3119 passes without a label under a fixed
// one. If no labels could be loaded, 3000 is dropped too and patient_number() finds nothing.
BdtPatient to_patient(const QMap<QString, QString>& lines, const QHash<QString, QString>& labels)
{
    BdtPatient bdt;
    for (auto it = lines.begin(); it != lines.end(); ++it) {
        const QString& id = it.key();
        const auto label = labels.constFind(id);
        if (label == labels.constEnd() && id != QLatin1String("3119"))
            continue;
        Field f;
        f.label = label != labels.constEnd() ? *label : QStringLiteral("Versicherten-ID");
        f.content = it.value();
        f.decoded = decode(id, f.content);
        bdt.insert(id, f);
    }
    return bdt;
}

// Judges the end of the file alone: a writer still at work shows in an unfinished last line.
// Earlier lines are not measured.
bool lines_complete(const QByteArray& data)
{
    if (data.isEmpty() || data.endsWith('\n') || data.endsWith('\r'))
        return true;
    // Without any line end both searches give -1, so the start is 0 and the whole file is the last
    // line.
    const qsizetype start = std::max(data.lastIndexOf('\n'), data.lastIndexOf('\r')) + 1;
    const QByteArray last = data.mid(start);
    // Cut off within the length prefix itself.
    if (last.size() < 3)
        return last.isEmpty();
    bool number = false;
    const int declared = last.left(3).toInt(&number);
    if (!number)
        return true; // no length to go by; the format does not demand one
    // The prefix counts the line end, CR LF or LF.
    return last.size() + 2 >= declared;
}

namespace {

// A non-empty reason is what makes read_file() and read_stable() log a warning. The text names the
// file without its folder.
Reading refused(Reading::Status status, const char* text, const QString& path)
{
    Reading r;
    r.status = status;
    r.reason = quendal::tr(text).replace(QLatin1String("{0}"), QFileInfo(path).fileName());
    return r;
}

// Closes the descriptor on every return of read_once(), the early refusals included.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

Reading read_once(const QString& path)
{
    if (path.isEmpty())
        return {};
    const QByteArray native = QFile::encodeName(path);
    Fd f;
    // Non-blocking, so that a FIFO in the file's place cannot hold the
    // reader; what it is decides fstat on the opened file, links followed.
    f.fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (f.fd < 0) {
        // A missing file is the normal state between two hand-overs, not an error, so no reason is
        // set and nothing is logged.
        if (errno == ENOENT || errno == ENOTDIR)
            return {};
        return refused(Reading::Status::Unreadable, tr_noop("Übergabedatei kann nicht gelesen werden: {0}"), path);
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0)
        return refused(Reading::Status::Unreadable, tr_noop("Übergabedatei kann nicht gelesen werden: {0}"), path);
    if (!S_ISREG(st.st_mode))
        return refused(Reading::Status::NotRegular, tr_noop("Übergabedatei ist keine normale Datei: {0}"), path);
    // Turns a huge file down before any of it is read; the check in the loop repeats the limit for
    // what is actually there.
    if (st.st_size > kMaxHandOverBytes)
        return refused(Reading::Status::TooLarge, tr_noop("Übergabedatei ist zu groß: {0}"), path);
    QByteArray data;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(f.fd, buffer, sizeof buffer);
        // A signal interrupted the call before any data came; the read is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refused(Reading::Status::Unreadable, tr_noop("Übergabedatei kann nicht gelesen werden: {0}"), path);
        if (n == 0)
            break;
        data.append(buffer, n);
        // It may grow after fstat.
        if (data.size() > kMaxHandOverBytes)
            return refused(Reading::Status::TooLarge, tr_noop("Übergabedatei ist zu groß: {0}"), path);
    }
    if (!lines_complete(data)) {
        Reading r = refused(Reading::Status::Incomplete, tr_noop("Übergabedatei ist unvollständig: {0}"), path);
        // The bytes are kept although the reading failed: read_stable() compares them to see
        // whether the file is still growing.
        r.data = data;
        return r;
    }
    Reading r;
    r.status = Reading::Status::Ok;
    r.data = data;
    // Parsed only once the file counts as complete. The first call of config() may wait for the
    // server here.
    r.patient = to_patient(parse_lines(data), config().labels);
    return r;
}

// Accepts a file once two successive readings agree. Contents A, B, B give the third reading; a
// file that differs every time is given up after six readings. The calling thread sleeps between
// them, five intervals at most, so 1 s in all at 200 ms.
Reading read_stable(const QString& path)
{
    const int interval = interval_ms("bdt.STABLE_INTERVAL", 200);
    // A cut file is read again too: the writer may be between its steps.
    auto worth_waiting = [](const Reading& r) {
        return r.status == Reading::Status::Ok || r.status == Reading::Status::Incomplete;
    };
    Reading previous = read_once(path);
    Reading result;
    bool settled = false;
    for (int attempt = 0; attempt < 5 && !settled; ++attempt) {
        // Missing, unreadable, too large or no regular file: waiting is not tried, the reading is
        // returned at once.
        if (!worth_waiting(previous)) {
            result = std::move(previous);
            settled = true;
            break;
        }
        QThread::msleep(ulong(interval));
        Reading next = read_once(path);
        // The same cut content twice also settles, and the result is then Incomplete: the writer
        // has stopped without finishing.
        if (next.status == previous.status && next.data == previous.data) {
            result = std::move(next);
            settled = true;
        } else {
            previous = std::move(next);
        }
    }
    // The last reading may have found the file gone or refused; that outcome is passed on, since
    // "still changing" would be untrue.
    if (!settled)
        result = worth_waiting(previous) ? refused(Reading::Status::Unstable, tr_noop("Übergabedatei ändert sich noch: {0}"), path)
                                         : std::move(previous);
    if (!result.reason.isEmpty())
        bdt_link_log().warning(QStringLiteral("BDT-Datei nicht übernommen: %1").arg(result.reason));
    return result;
}

// One reading without waiting for the writer. A refused file and a missing one both give an empty
// patient; the log alone tells them apart.
BdtPatient read_file(const QString& path)
{
    Reading r = read_once(path);
    if (!r.reason.isEmpty())
        bdt_link_log().warning(QStringLiteral("BDT-Datei nicht übernommen: %1").arg(r.reason));
    return r.ok() ? r.patient : BdtPatient();
}

BdtPatient get_value()
{
    return read_file(hand_over_path());
}

// Nothing means there is no file. An empty patient means a file was there but gave no fields, be
// it refused, without known fields or gone before it was read.
std::optional<BdtPatient> on_file_changed()
{
    if (!hand_over_exists())
        return std::nullopt;
    return get_value();
}

std::optional<QString> current_patient_number()
{
    return patient_number(get_value());
}

std::optional<QString> patient_number(const BdtPatient& bdt)
{
    const auto it = bdt.constFind(QStringLiteral("3000"));
    if (it == bdt.constEnd())
        return std::nullopt;
    QString n = it->content.trimmed();
    if (!all_digits(n))
        return std::nullopt;
    // The server keeps the number as an integer, so "02345" is patient 2345:
    // path and body must both name it so, or the record made under one
    // form is not found under the other.
    qsizetype zeros = 0;
    // Stops before the last digit, so that "000" becomes "0" and not an empty string.
    while (zeros < n.size() - 1 && n.at(zeros) == u'0')
        ++zeros;
    n.remove(0, zeros);
    // Whole numbers that survive JSON's doubles unchanged.
    if (n.size() > 15)
        return std::nullopt;
    return n;
}

// Returns the number without spaces and in upper case if it is a letter and nine digits with a
// correct check digit, otherwise nothing.
std::optional<QString> normalize_kvnr(const QString& value)
{
    QString s;
    s.reserve(value.size());
    for (QChar ch : value) {
        if (!ch.isSpace())
            s.append(ch.toUpper());
    }
    if (s.size() != 10 || s[0] < u'A' || s[0] > u'Z' || !all_digits(s.mid(1)))
        return std::nullopt;
    // The letter becomes its two-digit place in the alphabet, A = 01 to Z = 26, followed by the
    // eight digits before the check digit: "A123456780" gives "0112345678".
    const QString digits = QStringLiteral("%1").arg(s[0].unicode() - u'A' + 1, 2, 10, QLatin1Char('0')) + s.mid(1, 8);
    int sum = 0;
    // Weights 1 and 2 alternate and the digits of each product are added. "0112345678" gives
    // 0+2+1+4+3+8+5+3+7+7 = 40, and 40 % 10 = 0 matches the last digit of "A123456780".
    for (int i = 0; i < 10; ++i) {
        const int p = (digits[i].unicode() - u'0') * (i % 2 == 0 ? 1 : 2);
        sum += p / 10 + p % 10;
    }
    if (sum % 10 != s[9].unicode() - u'0')
        return std::nullopt;
    return s;
}

// Holds just the keys the file has something for. Plain fields are copied even when empty;
// checkpat() skips those later, while create() sends them.
QJsonObject data_dict(const BdtPatient& bdt)
{
    static const std::pair<const char*, const char*> plain[] = {
        {"3101", "name"},     {"3102", "prename"}, {"3104", "title"},       {"3106", "location"},
        {"3107", "street"},   {"3112", "plz"},     {"3618", "mobil"},       {"3619", "mail"},
        {"3626", "phone"},    {"3627", "nationality"}, {"2002", "insurance"}, {"8990", "doctor"},
    };
    QJsonObject out;
    auto content = [&](const char* id) -> std::optional<QString> {
        const auto it = bdt.constFind(QLatin1String(id));
        if (it == bdt.constEnd())
            return std::nullopt;
        return it->content;
    };
    // Sent as a number; patient_number() allows at most 15 digits, so the conversion cannot
    // overflow.
    if (const auto n = patient_number(bdt))
        out.insert(QStringLiteral("patnum"), n->toLongLong());
    for (const auto& [id, key] : plain) {
        if (const auto c = content(id))
            out.insert(QLatin1String(key), *c);
    }
    // An unusable date is left out altogether, so it neither counts as a change nor overwrites the
    // server's date.
    if (const auto c = content("3103")) {
        if (const auto iso = iso_birthday(*c))
            out.insert(QStringLiteral("birthday"), *iso);
    }
    if (const auto c = content("3110"))
        out.insert(QStringLiteral("gender"), decode(QStringLiteral("3110"), *c).value_or(*c));
    // 3119 wins if its check digit is right. If it is absent or wrong, 3105 is used, in normalized
    // form where possible and otherwise as written, since it may hold a number of another form.
    std::optional<QString> kvnr;
    if (const auto c = content("3119"))
        kvnr = normalize_kvnr(*c);
    if (kvnr)
        out.insert(QStringLiteral("insureanceno"), *kvnr);
    else if (const auto c = content("3105"))
        out.insert(QStringLiteral("insureanceno"), normalize_kvnr(*c).value_or(*c));
    return out;
}

// The result holds what the file would change on the server. Keys the file lacks are not looked
// at, and a blank in the file does not erase a value on the server.
QJsonObject checkpat(const QJsonObject& from_file, const QJsonObject& server)
{
    QJsonObject changes;
    for (auto it = from_file.begin(); it != from_file.end(); ++it) {
        if (blank(it.value()))
            continue;
        if (normalized(it.key(), it.value()) == normalized(it.key(), server.value(it.key())))
            continue;
        // The value goes in as the file has it; the normalized form serves the comparison alone.
        changes.insert(it.key(), it.value());
    }
    return changes;
}

QString field_label(const QString& key)
{
    // The table holds the untranslated texts and translation happens at each call, so the static
    // table does not pin the language of the first use. An unknown key is its own label.
    static const QHash<QString, const char*> labels = {
        {QStringLiteral("name"), tr_noop("Nachname")},
        {QStringLiteral("prename"), tr_noop("Vorname")},
        {QStringLiteral("gender"), tr_noop("Geschlecht")},
        {QStringLiteral("title"), tr_noop("Titel")},
        {QStringLiteral("birthday"), tr_noop("Geburtsdatum")},
        {QStringLiteral("street"), tr_noop("Straße")},
        {QStringLiteral("plz"), tr_noop("PLZ")},
        {QStringLiteral("location"), tr_noop("Ort")},
        {QStringLiteral("mail"), tr_noop("E-Mail")},
        {QStringLiteral("phone"), tr_noop("Telefon")},
        {QStringLiteral("fax"), tr_noop("Fax")},
        {QStringLiteral("mobil"), tr_noop("Mobil")},
        {QStringLiteral("insurance"), tr_noop("Versicherung")},
        {QStringLiteral("insureanceno"), tr_noop("Versicherungsnr.")},
        {QStringLiteral("nationality"), tr_noop("Nationalität")},
        {QStringLiteral("doctor"), tr_noop("Arzt")},
        {QStringLiteral("patnum"), tr_noop("Patientennummer")},
    };
    const auto it = labels.constFind(key);
    return it == labels.constEnd() ? key : quendal::tr(*it);
}

SyncResult patient(bool auto_update)
{
    return patient(get_value(), auto_update);
}

// Empty input gives a default result with no status text. Otherwise the outcome is a status line,
// or a Confirm result if changes were found and auto_update is off.
SyncResult patient(const BdtPatient& bdt, bool auto_update)
{
    if (bdt.isEmpty())
        return {};
    const std::optional<QString> number = patient_number(bdt);
    if (!number)
        return status(quendal::tr("Error - Keine Patientennummer übergeben."));
    const QJsonObject record = data_dict(bdt);
    QStringList unreadable;
    for (auto it = record.begin(); it != record.end(); ++it) {
        if (it.value().isString() && misdecoded(it.value().toString()))
            unreadable.append(field_label(it.key()));
    }
    if (!unreadable.isEmpty()) {
        // A wrong code page: writing it would spoil the server's correct
        // values, so the whole patient waits for a readable file.
        const QString fields = unreadable.join(QStringLiteral(", "));
        bdt_link_log().warning(QStringLiteral("BDT-Datei nicht übernommen: unlesbare Zeichen in %1").arg(fields));
        return status(quendal::tr("Fehler beim Abgleich von Patient {0}: unlesbare Zeichen in der Übergabedatei ({1})")
                          .replace(QLatin1String("{0}"), *number)
                          .replace(QLatin1String("{1}"), fields));
    }
    const QString path = QStringLiteral("patientnum/") + encode_segment(*number);

    // The PATCH applies only to the patient as read (If-Match, where the
    // server names versions): a colleague's save in between (a rating set
    // meanwhile) makes the server refuse it, and the patient is read again.
    QJsonObject changes;
    for (int round = 0;; ++round) {
        // Only a server that says it does not know the patient gets a new
        // record; an error, a refused session or a page that is not the
        // server's JSON (a proxy's HTML) must not create duplicates.
        const servcon::ApiReply answer = servcon::send_request("GET", path, std::nullopt, request_timeout());
        if (answer.http_status == 404)
            return create(*number, record);
        if (!answer.ok) {
            // No HTTP status at all: a console line and a default result, so the user gets no
            // status text for it. An HTTP error or an unusable answer is reported below.
            if (answer.http_status == 0) {
                console(QStringLiteral("Fehler in bdtwatch.patient(): %1").arg(answer.error()));
                return {};
            }
            const QString why = answer.http_status >= 400 ? QStringLiteral("HTTP %1").arg(answer.http_status) : answer.error();
            return status(quendal::tr("Fehler beim Abgleich von Patient {0}: {1}")
                              .replace(QLatin1String("{0}"), *number)
                              .replace(QLatin1String("{1}"), why));
        }
        const QJsonObject server = answer.value.toObject();
        // An answer without a patient number describes no patient, so it is treated like a 404.
        if (blank(server.value(QStringLiteral("patnum"))))
            return create(*number, record);

        // Worked out anew in each round. If the save in between already brought the same values,
        // nothing is left and the PATCH is dropped.
        changes = checkpat(record, server);
        if (changes.isEmpty())
            return status(quendal::tr("Keine Änderungen an diesem Patienten gefunden"));
        // Nothing has been written at this point. The caller gets the new values, the server's old
        // ones and the number to decide on.
        if (!auto_update) {
            SyncResult r;
            r.kind = SyncResult::Kind::Confirm;
            r.changes = changes;
            for (auto it = changes.begin(); it != changes.end(); ++it)
                r.old_values.insert(it.key(), server.value(it.key()));
            r.patnum = *number;
            return r;
        }

        // The server resets a rating that a PATCH leaves out.
        QJsonObject body = changes;
        // Goes into the body but not into changes, so the closing message counts only fields that
        // came from the file.
        body.insert(QStringLiteral("rating"), patient_record::rating_value(server.value(QStringLiteral("rating"))));
        servcon::ApiReply patched;
        {
            // Lives for this block alone, so that the version just read covers the PATCH and not
            // the GET of a following round.
            const servcon::IfMatch as_read(answer.etag);
            patched = servcon::send_request("PATCH", QStringLiteral("patient/") + encode_segment(*number), body,
                                            request_timeout());
        }
        // Rounds 0 to 2 may start over, which makes four attempts at most; a 412 in round 3 falls
        // through to the check below.
        if (patched.http_status == 412 && round < 3) {
            bdt_link_log().info(QStringLiteral("Patient %1 inzwischen geändert: neu gelesen").arg(*number));
            continue;
        }
        if (!patched.ok) {
            // The server's own words when it refused in plain text.
            const QString detail = patched.refusal.isString() ? patched.refusal.toString() : patched.error();
            return status(quendal::tr("Änderungen erkannt. Beim Update trat ein Fehler auf: ") + detail);
        }
        break;
    }
    QStringList labels;
    for (auto it = changes.begin(); it != changes.end(); ++it)
        labels.append(field_label(it.key()));
    // With name and plz changed for patient 2345 the German text reads "Patient 2345: 2 Feld(er)
    // aktualisiert (Nachname, PLZ)".
    return status(quendal::tr("Patient {0}: {1} Feld(er) aktualisiert ({2})")
                      .replace(QLatin1String("{0}"), *number)
                      .replace(QLatin1String("{1}"), QString::number(changes.size()))
                      .replace(QLatin1String("{2}"), labels.join(QStringLiteral(", "))));
}

} // namespace quendal::bdt
