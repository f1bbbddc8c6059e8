/*
 * Builds bug reports, wishes and crash reports as JSON and turns them into mail text and a mailto
 * address. A filled form goes with a ReportSources into bug_report or crash_report; the sources
 * supply system lines and log excerpts, so the builders touch neither disk nor network themselves.
 * report_text renders the finished JSON, not the form, and prepared_body and prepared_mail_url
 * then shorten and encode text for a mail program. The functions keep no state between calls.
 */
#include "administration/bugreport/support_report.h"

#include "communication/send/send_rules.h"
#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/paths.h"
#include "core/session/config.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <sys/utsname.h>

#include <algorithm>
#include <version>

#ifndef QUENDAL_SUPPORT_EMAIL
#define QUENDAL_SUPPORT_EMAIL "support@127.0.0.1"
#endif

namespace quendal::bugreport {

namespace {

// last_crash splits crash.log at exactly this run of 70 characters, so it must match the separator
// written there.
const QString kCrashRule(70, QLatin1Char('='));
const QString kSectionRule(40, QLatin1Char('-'));

// More than enough bytes for the last crash block's kCrashMaxChars.
constexpr qint64 kCrashTailBytes = 64 * 1024;
constexpr qint64 kLogReadStep = 64 * 1024;

QString folder_or_default(const QString& dir)
{
    return dir.isEmpty() ? log_dir() : dir;
}

// Reads the finished report, not the form; a report without "kind" counts as a bug.
bool is_wish(const QJsonObject& report)
{
    return report.value(QStringLiteral("kind")).toString() == QLatin1String(kKindWish);
}

QString text_value(const QJsonObject& o, const char* key)
{
    return send::text_of(o.value(QLatin1String(key)));
}

// The trailing empty entry becomes the blank line between sections once the list is joined.
void add_section(QStringList& lines, const QString& title, const QString& content)
{
    lines << title << kSectionRule << content << QString();
}

} // namespace

const QStringList& categories()
{
    // The first entry has to stay equal to kCrashCategory, which crash_report writes without
    // looking here.
    static const QStringList list{
        QString::fromUtf8(tr_noop("Absturz / Crash")),
        QString::fromUtf8(tr_noop("Fehlermeldung")),
        QString::fromUtf8(tr_noop("Funktion geht nicht")),
        QString::fromUtf8(tr_noop("Anzeigefehler")),
        QString::fromUtf8(tr_noop("Langsam / hängt")),
        QString::fromUtf8(tr_noop("Sonstiges")),
    };
    return list;
}

QString support_email()
{
    return QString::fromUtf8(QUENDAL_SUPPORT_EMAIL);
}

QString last_log_lines(int n, const QString& dir)
{
    QFile f(folder_or_default(dir) + QStringLiteral("/quendal.log"));
    // Tested before n, so a missing file gives the notice even for n = 0. isFile also turns away a
    // folder of that name.
    if (!QFileInfo(f.fileName()).isFile() || !f.open(QIODevice::ReadOnly))
        return QStringLiteral("(Keine Log-Datei vorhanden)");
    if (n <= 0)
        return {};
    // Read backwards until n line breaks stand before the last line, so a
    // long log is never read whole.
    const qint64 size = f.size();
    // start is the file offset of the first byte held in tail; the loop moves it towards 0.
    qint64 start = size;
    QByteArray tail;
    while (start > 0) {
        // With 150000 bytes the steps begin at 84464, 18928 and 0, unless enough lines turn up
        // earlier.
        const qint64 from = std::max<qint64>(0, start - kLogReadStep);
        if (!f.seek(from))
            return QStringLiteral("(Keine Log-Datei vorhanden)");
        const QByteArray chunk = f.read(start - from);
        // A short read, for instance after the log was truncated meanwhile, would leave a gap in
        // tail, so it counts as unreadable.
        if (chunk.size() != start - from)
            return QStringLiteral("(Keine Log-Datei vorhanden)");
        tail.prepend(chunk);
        start = from;
        // A final line break ends the last line and starts no new one, so it is not counted. For
        // "a\nb\nc\n" and n = 2 the body holds two breaks and reading stops.
        const qsizetype body = tail.endsWith('\n') ? tail.size() - 1 : tail.size();
        if (std::count(tail.cbegin(), tail.cbegin() + body, '\n') >= n)
            break;
    }
    if (tail.endsWith('\n'))
        tail.chop(1);
    QList<QByteArray> lines = tail.split('\n');
    // n breaks make n + 1 pieces. The oldest may have been cut by the read step and is dropped
    // here: "a", "b", "c" with n = 2 leaves "b", "c". A shorter log keeps its lines.
    if (lines.size() > n)
        lines = lines.mid(lines.size() - n);
    for (QByteArray& line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    // Decoding waits until whole lines are joined, so a UTF-8 character split between two read
    // steps is not damaged.
    return QString::fromUtf8(lines.join('\n'));
}

QString last_crash(const QString& dir)
{
    QFile f(folder_or_default(dir) + QStringLiteral("/crash.log"));
    if (!QFileInfo(f.fileName()).isFile() || !f.open(QIODevice::ReadOnly))
        return {};
    // The tail holds whatever the whole file would give: either the last two
    // pieces lie inside it, or they are longer than kCrashMaxChars anyway.
    const qint64 size = f.size();
    // 64 KiB of UTF-8 decode to at least 21845 QChars, at most three bytes for one, well above the
    // 5000 kept. A character cut at the seek position therefore lies outside the result.
    if (size > kCrashTailBytes && !f.seek(size - kCrashTailBytes))
        return {};
    const QString text = QString::fromUtf8(f.readAll());
    const QStringList pieces = text.split(kCrashRule);
    // Without a separator the whole text read serves as the block. With pieces A, B, C the result
    // is B, the separator and C, because a block has its separator in the middle.
    QString block = text;
    if (pieces.size() >= 2)
        block = pieces.at(pieces.size() - 2) + kCrashRule + pieces.last();
    return block.right(kCrashMaxChars);
}

QString platform_text()
{
    struct utsname u {};
    if (::uname(&u) != 0)
        return QStringLiteral("unbekannt");
    return QStringLiteral("%1 %2 (%3)")
        .arg(QString::fromLocal8Bit(u.sysname), QString::fromLocal8Bit(u.release), QString::fromLocal8Bit(u.machine));
}

// Names the compiler and library the client was built with, fixed at compile time. Clang is tested
// first because it defines __GNUC__ as well.
QString runtime_text()
{
#if defined(__clang__)
    QString text = QStringLiteral("Clang %1.%2.%3").arg(__clang_major__).arg(__clang_minor__).arg(__clang_patchlevel__);
#elif defined(__GNUC__)
    QString text = QStringLiteral("GCC %1.%2.%3").arg(__GNUC__).arg(__GNUC_MINOR__).arg(__GNUC_PATCHLEVEL__);
#else
    QString text = QStringLiteral("unbekannt");
#endif
#if defined(_GLIBCXX_RELEASE)
    text += QStringLiteral(", libstdc++ %1").arg(_GLIBCXX_RELEASE);
#endif
    return text;
}

SystemFacts collect_system_facts()
{
    SystemFacts f;
    f.platform = platform_text();
    f.runtime = runtime_text();
    f.client_version = config::version();
    // qVersion() gives the Qt version loaded at run time, which can differ from the one compiled
    // against.
    f.qt_version = QString::fromLatin1(qVersion());
    f.server = config::base_url();
    f.user = config::user();
    f.server_version = servcon::get_jsondata(QStringLiteral("admin/server-version"), QString());
    return f;
}

QString system_info_text(const SystemFacts& facts)
{
    const auto or_unknown = [](const QString& v) { return v.isEmpty() ? QStringLiteral("unbekannt") : v; };
    // A missing key reads "unbekannt"; one that is present prints as text_value gives it.
    const auto user_key = [&facts](const char* key) {
        return facts.user.contains(QLatin1String(key)) ? text_value(facts.user, key) : QStringLiteral("unbekannt");
    };
    QStringList lines;
    lines << QStringLiteral("Betriebssystem: ") + facts.platform;
    lines << QStringLiteral("Laufzeit: ") + facts.runtime;
    if (!facts.client_version.isEmpty())
        lines << QStringLiteral("Client-Version: ") + facts.client_version;
    lines << QStringLiteral("Qt: ") + facts.qt_version;
    lines << QStringLiteral("Server: ") + or_unknown(facts.server);
    lines << QStringLiteral("Benutzer: %1 (%2)").arg(user_key("username"), user_key("role"));
    const QJsonValue& v = facts.server_version;
    // An empty object, empty array or empty text counts as no answer and drops the line. A filled
    // answer that is no object still gets the line, but toObject() is then empty and there is no
    // version to find.
    const bool answered = v.isObject() ? !v.toObject().isEmpty()
                        : v.isArray()  ? !v.toArray().isEmpty()
                                       : !send::text_of(v).isEmpty();
    if (answered)
        lines << QStringLiteral("Server-Version: ")
                     + or_unknown(send::text_of(v.toObject().value(QStringLiteral("version"))));
    return lines.join(QLatin1Char('\n'));
}

ReportSources default_sources()
{
    ReportSources s;
    s.client_version = config::version();
    s.platform = platform_text();
    // The three callables run when a report is built, not here. This one asks the server and
    // blocks, so the report has to be built on a worker.
    s.system_info = [] { return system_info_text(collect_system_facts()); };
    s.last_crash = [] { return last_crash(); };
    s.last_log_lines = [](int n) { return last_log_lines(n); };
    return s;
}

bool summary_acceptable(const QString& summary)
{
    return summary.trimmed().size() >= kSummaryMin;
}

namespace {

// The fields that bugs, wishes and crashes share. The summary goes in as given, so callers cut it
// first; an unknown client version is sent as null and keeps its key.
QJsonObject common_part(const QString& kind, const QString& summary, const QString& description,
                        const ReportSources& sources)
{
    return QJsonObject{
        {QStringLiteral("kind"), kind},
        {QStringLiteral("summary"), summary},
        {QStringLiteral("description"), description.trimmed()},
        {QStringLiteral("client_version"),
         sources.client_version.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(sources.client_version)},
        {QStringLiteral("platform"), sources.platform},
    };
}

} // namespace

QJsonObject bug_report(const BugForm& form, const ReportSources& sources)
{
    // A kind other than kKindWish is stored as a bug.
    const bool wish = form.kind == QLatin1String(kKindWish);
    // Trimming comes before cutting, so leading blanks do not use up the 120 characters.
    QJsonObject r = common_part(QString::fromLatin1(wish ? kKindWish : kKindBug),
                                form.summary.trimmed().left(kSummaryMax), form.description, sources);
    const QString contact = form.contact.trimmed().left(kContactMax);
    r.insert(QStringLiteral("contact"), contact.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(contact));
    // Returning before the sources are called means a wish reads no log and asks no server.
    if (wish)
        return r;
    if (!form.category.isEmpty())
        r.insert(QStringLiteral("category"), form.category);
    if (form.attach_system && sources.system_info)
        r.insert(QStringLiteral("system_info"), sources.system_info());
    if (form.attach_logs) {
        // Calling an empty std::function throws, hence the test before each source. An empty crash
        // text leaves out "traceback", while "log" goes in even when it is just the notice of a
        // missing file.
        if (sources.last_crash) {
            const QString crash = sources.last_crash();
            if (!crash.isEmpty())
                r.insert(QStringLiteral("traceback"), crash);
        }
        if (sources.last_log_lines)
            r.insert(QStringLiteral("log"), sources.last_log_lines(kBugLogLines));
    }
    return r;
}

// The summary stays uncut here; prepared_mail_url limits the subject.
QString bug_subject(const BugForm& form)
{
    const QString app = QString::fromUtf8(APP_NAME);
    if (form.kind == QLatin1String(kKindWish))
        return QStringLiteral("[%1 Wunsch] %2").arg(app, form.summary.trimmed());
    return QStringLiteral("[%1 Fehler] %2: %3").arg(app, form.category, form.summary.trimmed());
}

QString crash_summary(const QString& type, const QString& message)
{
    const QString name = type.isEmpty() ? QStringLiteral("Unbekannt") : type;
    return message.isEmpty() ? name : name + QStringLiteral(": ") + message;
}

// Unlike bug_report this writes no contact, and the category, traceback, system and log keys are
// present even when their text is empty.
QJsonObject crash_report(const CrashForm& form, const ReportSources& sources)
{
    // A summary under three characters is wrapped: type "E" without a message becomes "Absturz
    // (E)", so the stored summary reaches kSummaryMin.
    const QString summary = crash_summary(form.type, form.message);
    QJsonObject r = common_part(QString::fromLatin1(kKindBug),
                                summary.size() >= kSummaryMin ? summary.left(kSummaryMax)
                                                              : QStringLiteral("Absturz (%1)").arg(summary),
                                form.description, sources);
    r.insert(QStringLiteral("category"), QString::fromUtf8(kCrashCategory));
    r.insert(QStringLiteral("traceback"), form.traceback);
    r.insert(QStringLiteral("system_info"), sources.system_info ? sources.system_info() : QString());
    r.insert(QStringLiteral("log"), sources.last_log_lines ? sources.last_log_lines(kCrashLogLines) : QString());
    return r;
}

QString crash_subject(const CrashForm& form)
{
    return QStringLiteral("[%1 CRASH] %2").arg(QString::fromUtf8(APP_NAME), crash_summary(form.type, form.message));
}

QString report_text(const QJsonObject& report, const QDateTime& now)
{
    const bool wish = is_wish(report);
    const QString app = QString::fromUtf8(APP_NAME);
    QStringList lines;
    lines << (wish ? QStringLiteral("WUNSCH — ") : QStringLiteral("FEHLERBERICHT — ")) + app;
    lines << QStringLiteral("Datum: ") + now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const QString category = text_value(report, "category");
    if (!wish && !category.isEmpty())
        lines << QStringLiteral("Kategorie: ") + category;
    lines << QStringLiteral("Betreff: ") + text_value(report, "summary");
    const QString contact = text_value(report, "contact");
    if (!contact.isEmpty())
        lines << QStringLiteral("Rückfragen an: ") + contact;
    lines << QString();
    const QString description = text_value(report, "description");
    add_section(lines, wish ? QStringLiteral("BESCHREIBUNG:") : QStringLiteral("HERGANG / SCHRITTE:"),
                description.isEmpty() ? QStringLiteral("(nicht angegeben)") : description);
    // This order is the order in the mail, whatever the key order in the JSON.
    const std::pair<const char*, const char*> parts[] = {
        {"traceback", "EXCEPTION / LETZTER CRASH:"},
        {"system_info", "SYSTEMINFO:"},
        {"log", "LETZTE LOG-EINTRÄGE:"},
    };
    // Presence decides, not content: a crash report with an empty log still prints that title.
    for (const auto& [key, title] : parts)
        if (report.contains(QLatin1String(key)))
            add_section(lines, QString::fromUtf8(title), text_value(report, key));
    return lines.join(QLatin1Char('\n'));
}

QString prepared_body(const QString& text)
{
    if (text.size() <= kPreparedBodyMax)
        return text;
    qsizetype cut = kPreparedBodyMax;
    // If the character at index 1499 is the first half of a pair, the cut moves to 1499 and the
    // pair is left out whole. The note comes on top, so the result may exceed kPreparedBodyMax.
    if (text.at(cut - 1).isHighSurrogate())
        --cut; // never half a character
    return text.left(cut) + QStringLiteral("\n\n[... gekürzt, bitte Log-Dateien manuell anhängen]");
}

QUrl prepared_mail_url(const QString& address, const QString& subject, const QString& body)
{
    QString s = subject.left(kMailSubjectMax);
    // The cut may split a surrogate pair, and a lone half has no valid UTF-8 form to
    // percent-encode.
    if (!s.isEmpty() && s.back().isHighSurrogate())
        s.chop(1);
    // A subject "A&B=1" becomes "A%26B%3D1" and stays one field. In the address "@" is exempt and
    // remains readable.
    const QByteArray encoded = QByteArrayLiteral("mailto:") + QUrl::toPercentEncoding(address, "@")
                             + QByteArrayLiteral("?subject=") + QUrl::toPercentEncoding(s)
                             + QByteArrayLiteral("&body=") + QUrl::toPercentEncoding(body);
    // fromEncoded takes the bytes as already encoded, so "%26" is not escaped a second time;
    // StrictMode yields an invalid URL instead of repairing a bad one.
    return QUrl::fromEncoded(encoded, QUrl::StrictMode);
}

} // namespace quendal::bugreport
