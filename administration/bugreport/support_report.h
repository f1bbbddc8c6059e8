#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

// What a bug report, a wish or a crash report carries, built without
// widgets: the SupportReport record, the local log readers, the system
// lines, the report as mail text and the prepared "mailto:" address.
namespace quendal::bugreport {

inline constexpr int kSummaryMin = 3;
inline constexpr int kSummaryMax = 120;
inline constexpr int kContactMax = 120;
inline constexpr int kBugLogLines = 50;
inline constexpr int kCrashLogLines = 40;
inline constexpr int kCrashMaxChars = 5000;
inline constexpr int kMailSubjectMax = 200;
inline constexpr int kPreparedBodyMax = 1500;

inline constexpr const char* kKindBug = "bug";
inline constexpr const char* kKindWish = "wish";
// The crash category, the first of categories().
inline constexpr const char* kCrashCategory = "Absturz / Crash";

// The bug categories in their order, as stored in the report (German).
const QStringList& categories();

// The maker's support address (the build setting QUENDAL_SUPPORT_EMAIL).
QString support_email();

// ---- local files (the log folder defaults to log_dir())

// The last n lines of "quendal.log" (undecodable bytes replaced), joined by
// line breaks; "(Keine Log-Datei vorhanden)" when it is missing or unreadable.
QString last_log_lines(int n = 80, const QString& dir = {});
// The last crash block of "crash.log" (its "CRASH:" line, the separator,
// the exception and its traceback), at most kCrashMaxChars from its end;
// empty when the file is missing or unreadable.
QString last_crash(const QString& dir = {});

// ---- system information

struct SystemFacts {
    QString platform;       // "Linux 6.1.0-18-amd64 (x86_64)"
    QString runtime;        // "GCC 12.2.0, libstdc++ 12"
    QString client_version; // empty: unknown
    QString qt_version;
    QString server;         // base address, empty: not set
    QJsonObject user;       // the logged-in user record
    QJsonValue server_version; // the answer of "admin/server-version"
};

// "<system> <release> (<machine>)" from uname.
QString platform_text();
QString runtime_text();
// Reads the configuration and asks "admin/server-version" (blocks: call it
// on a worker).
SystemFacts collect_system_facts();
// The lines "Betriebssystem: …" to "Server-Version: …", joined by line breaks.
QString system_info_text(const SystemFacts& facts);

// ---- the report

// Where a report's parts come from; tests give their own.
struct ReportSources {
    QString client_version;
    QString platform;
    std::function<QString()> system_info;
    std::function<QString()> last_crash;
    std::function<QString(int lines)> last_log_lines;
};
// The client's version and platform, the real system lines and log files.
ReportSources default_sources();

// What the bug report dialog holds when it sends.
struct BugForm {
    QString kind = QString::fromLatin1(kKindBug);
    QString category;
    QString summary;
    QString description;
    QString contact;
    bool attach_logs = true;
    bool attach_system = true;
};

// At least kSummaryMin characters after trimming.
bool summary_acceptable(const QString& summary);
// The SupportReport of a bug or a wish: a wish never carries category,
// system information, traceback or log, whatever the boxes say.
QJsonObject bug_report(const BugForm& form, const ReportSources& sources);
// "[Kalvoria Fehler] <category>: <summary>" or "[Kalvoria Wunsch] <summary>".
QString bug_subject(const BugForm& form);

struct CrashForm {
    QString type;
    QString message;
    QString traceback;
    QString description;
};
// "<type>: <message>", the type alone without a message, "Unbekannt" without a type.
QString crash_summary(const QString& type, const QString& message);
QJsonObject crash_report(const CrashForm& form, const ReportSources& sources);
// "[Kalvoria CRASH] <summary>", the summary uncut.
QString crash_subject(const CrashForm& form);

// The report as plain mail text, dated `now` (local clock time).
QString report_text(const QJsonObject& report, const QDateTime& now);

// The text of a prepared message: its first kPreparedBodyMax characters,
// then a blank line and the note that it was cut.
QString prepared_body(const QString& text);
// "mailto:<address>?subject=…&body=…", subject (first kMailSubjectMax
// characters) and body percent-encoded with every reserved character, so
// report text cannot add fields of its own. Invalid when it cannot be built.
QUrl prepared_mail_url(const QString& address, const QString& subject, const QString& body);

} // namespace quendal::bugreport
