#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QLoggingCategory>
#include <QString>

namespace quendal {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// One named logger per unit ("servcon", "i18n", ...), backed by a
// QLoggingCategory of the same name. The root level is WARNING; the
// program's logger "quendal" and its children log from INFO.
//
//   static const quendal::Logger logger("servcon");
//   logger.error(QStringLiteral("HTTP-Fehler bei ..."));
class Logger {
public:
    explicit Logger(const char* name);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const char* name() const { return name_.constData(); }
    const QLoggingCategory& category() const { return category_; }
    bool enabled(LogLevel level) const;

    void log(LogLevel level, const QString& message) const;
    void debug(const QString& m) const { log(LogLevel::Debug, m); }
    void info(const QString& m) const { log(LogLevel::Info, m); }
    void warning(const QString& m) const { log(LogLevel::Warning, m); }
    void error(const QString& m) const { log(LogLevel::Error, m); }
    void critical(const QString& m) const { log(LogLevel::Critical, m); }

private:
    QByteArray name_;
    QLoggingCategory category_;
};

// The program's own logger, "quendal".
const Logger& app_logger();

namespace logging {

constexpr qint64 kRotateBytes = 2'097'152;

// "<yyyy-MM-dd HH:mm:ss,zzz> [LEVEL] <logger>: <message>"
QString format_line(const QDateTime& when, LogLevel level, const QString& logger, const QString& message);
const char* level_name(LogLevel level);

// Creates the log folder, moves a log beyond kRotateBytes aside to
// "quendal.log.old", opens "quendal.log" for appending, installs the
// output (file and standard error, also for Qt's own messages) and logs
// "Kalvoria Client gestartet". `dir` defaults to ~/.quendal/logs.
void setup_logging(const QString& dir = {});

// Closes the file output; later lines go to standard error only.
void shutdown_logging();

// Path of the open log file, empty before setup.
QString log_file_path();

// Sets a logger's threshold ("quendal" is INFO, everything else WARNING).
void set_level(const char* logger, LogLevel level);

// Keeps standard error quiet (tests that check the file only).
void set_stderr_enabled(bool on);

} // namespace logging
} // namespace quendal
