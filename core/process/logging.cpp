/*
 * Formats log lines and writes them to the log file and standard error, for Logger objects and for
 * Qt's own messages alike. Both routes check the threshold of the nearest configured name and end
 * in write_line. The thresholds are mirrored in QLoggingCategory rules, which is why setup_logging
 * and set_level rebuild the rules after changing a level. All of this shares one Sink, whose file
 * is open only between setup_logging and shutdown_logging.
 */
#include "core/process/logging.h"

#include "core/clock.h"
#include "core/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>

#include <cstdio>

namespace quendal {

namespace {

// The lock guards all the other members. It is not recursive, so code that holds it must not log
// or call a function that takes it again.
struct Sink {
    QMutex lock;
    QFile file;
    bool to_stderr = true;
    QHash<QByteArray, LogLevel> levels; // explicit thresholds
};

Sink& sink()
{
    static Sink* s = new Sink; // never destroyed: loggers may run during static teardown
    return *s;
}

LogLevel threshold_for(const QByteArray& name)
{
    Sink& s = sink();
    QMutexLocker lock(&s.lock);
    // The nearest configured ancestor decides, as with dotted logger names.
    QByteArray n = name;
    // Cuts the name at its last dot until an entry matches: "quendal.net.http", then
    // "quendal.net", then "quendal". A name with no configured ancestor ends at Warning.
    for (;;) {
        auto it = s.levels.constFind(n);
        if (it != s.levels.constEnd())
            return *it;
        const int dot = n.lastIndexOf('.');
        if (dot < 0)
            break;
        n.truncate(dot);
    }
    return LogLevel::Warning;
}

// In Qt's rules a later match overrides an earlier one, so the two blanket rules have to come
// first.
void apply_filter_rules()
{
    // QLoggingCategory carries the enablement; rules mirror the thresholds.
    QStringList rules{QStringLiteral("*.debug=false"), QStringLiteral("*.info=false")};
    Sink& s = sink();
    QHash<QByteArray, LogLevel> levels;
    {
        // Only the copy is made under the lock. A message that Qt logs while it takes the rules
        // would reach qt_message_handler, which needs the same lock.
        QMutexLocker lock(&s.lock);
        levels = s.levels;
    }
    for (auto it = levels.constBegin(); it != levels.constEnd(); ++it) {
        const QString n = QString::fromUtf8(it.key());
        // Each level gets one rule for the name itself and one for its children. "quendal" at
        // Info, for example, yields "quendal.debug=false" and "quendal.*.debug=false", then the
        // same pair for info with "true".
        const auto rule = [&](const char* lvl, bool on) {
            rules << QStringLiteral("%1.%2=%3").arg(n, QLatin1String(lvl), on ? QStringLiteral("true") : QStringLiteral("false"));
            rules << QStringLiteral("%1.*.%2=%3").arg(n, QLatin1String(lvl), on ? QStringLiteral("true") : QStringLiteral("false"));
        };
        rule("debug", it.value() <= LogLevel::Debug);
        rule("info", it.value() <= LogLevel::Info);
        rule("warning", it.value() <= LogLevel::Warning);
        rule("critical", it.value() <= LogLevel::Critical);
    }
    QLoggingCategory::setFilterRules(rules.join(QLatin1Char('\n')));
}

void write_line(LogLevel level, const QString& logger, const QString& message)
{
    const QByteArray line =
        (logging::format_line(clock().now(), level, logger, message) + QLatin1Char('\n')).toUtf8();
    Sink& s = sink();
    QMutexLocker lock(&s.lock);
    if (s.file.isOpen()) {
        s.file.write(line);
        // Flushed after every line, so that lines logged before a crash have already left the
        // process.
        s.file.flush();
    }
    if (s.to_stderr) {
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
    }
}

void qt_message_handler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg)
{
    LogLevel level = LogLevel::Warning;
    switch (type) {
    case QtDebugMsg: level = LogLevel::Debug; break;
    case QtInfoMsg: level = LogLevel::Info; break;
    case QtWarningMsg: level = LogLevel::Warning; break;
    // Qt has no separate error level: its critical becomes Error here, and its fatal becomes
    // Critical.
    case QtCriticalMsg: level = LogLevel::Error; break;
    case QtFatalMsg: level = LogLevel::Critical; break;
    }
    QString name = ctx.category ? QString::fromUtf8(ctx.category) : QStringLiteral("root");
    // Messages without a category of their own carry Qt's name "default"; they are filtered and
    // shown as "root".
    if (name == QLatin1String("default"))
        name = QStringLiteral("root");
    if (level < threshold_for(name.toUtf8()))
        return;
    write_line(level, name, msg);
}

} // namespace

// The category keeps the pointer it is given, not a copy. name_ must therefore be declared before
// category_ and stay unchanged as long as the logger lives.
Logger::Logger(const char* name) : name_(name), category_(name_.constData(), QtDebugMsg) {}

bool Logger::enabled(LogLevel level) const
{
    // Both checks must pass. Rules from outside, such as QT_LOGGING_RULES, can silence a category
    // but cannot let a line through below its threshold.
    if (level < threshold_for(name_))
        return false;
    switch (level) {
    case LogLevel::Debug: return category_.isDebugEnabled();
    case LogLevel::Info: return category_.isInfoEnabled();
    case LogLevel::Warning: return category_.isWarningEnabled();
    case LogLevel::Error:
    case LogLevel::Critical: return category_.isCriticalEnabled();
    }
    return true;
}

void Logger::log(LogLevel level, const QString& message) const
{
    if (enabled(level))
        write_line(level, QString::fromUtf8(name_), message);
}

const Logger& app_logger()
{
    static const Logger logger("quendal");
    return logger;
}

namespace logging {

const char* level_name(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Critical: return "CRITICAL";
    }
    return "WARNING";
}

QString format_line(const QDateTime& when, LogLevel level, const QString& logger, const QString& message)
{
    // All four values are filled in by a single arg call, so a "%1" inside the message stays as
    // text instead of being replaced.
    return QStringLiteral("%1 [%2] %3: %4")
        .arg(when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")), QLatin1String(level_name(level)), logger,
             message);
}

void setup_logging(const QString& dir_arg)
{
    const QString dir = dir_arg.isEmpty() ? log_dir() : dir_arg;
    ensure_private_dir(dir);
    const QString path = dir + QStringLiteral("/quendal.log");
    const QFileInfo info(path);
    // A log of exactly kRotateBytes is still kept. One older file is held, and it is removed first
    // because QFile::rename does not overwrite an existing target.
    if (info.exists() && info.size() > kRotateBytes) {
        const QString old = path + QStringLiteral(".old");
        QFile::remove(old);
        QFile::rename(path, old);
    }
    {
        // The lock must be released at the end of this block, since the filter rules and the first
        // log line below take it again.
        Sink& s = sink();
        QMutexLocker lock(&s.lock);
        if (s.file.isOpen())
            s.file.close();
        s.file.setFileName(path);
        // If the file cannot be opened, logging goes on with standard error alone.
        if (s.file.open(QIODevice::WriteOnly | QIODevice::Append))
            s.file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        // Has to be in place before the start message below: at the default threshold of Warning,
        // that Info line would be dropped.
        s.levels.insert("quendal", LogLevel::Info);
    }
    apply_filter_rules();
    qInstallMessageHandler(qt_message_handler);
    app_logger().info(QStringLiteral("Kalvoria Client gestartet"));
}

void shutdown_logging()
{
    Sink& s = sink();
    QMutexLocker lock(&s.lock);
    s.file.close();
}

QString log_file_path()
{
    Sink& s = sink();
    QMutexLocker lock(&s.lock);
    return s.file.isOpen() ? s.file.fileName() : QString();
}

void set_level(const char* logger, LogLevel level)
{
    {
        Sink& s = sink();
        QMutexLocker lock(&s.lock);
        s.levels.insert(QByteArray(logger), level);
    }
    apply_filter_rules();
}

void set_stderr_enabled(bool on)
{
    Sink& s = sink();
    QMutexLocker lock(&s.lock);
    s.to_stderr = on;
}

} // namespace logging
} // namespace quendal
