/*
 * Confirms a login by fingerprint through the shipped helper program and reports a plain yes or
 * no. get_or_create_tessaro looks for the helper in the folders from base_folders;
 * is_biometric_available adds a D-Bus query for a reader with enrolled fingers, and
 * authenticate_with_biometric runs the helper as a child process and judges its output and exit
 * code. The helper is looked up anew on every call. Besides the logger, the shared state is the
 * two overrides, which override_lock guards for short reads and writes.
 */
#include "core/session/biometric.h"

#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"
#include "core/worker_keeper.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>

#include <algorithm>

namespace quendal::biometric {

namespace {

const Logger& biometric_log()
{
    static const Logger logger("quendal.biometric");
    return logger;
}

QMutex override_lock;
QString g_tool_override;
// Three states: no value asks the real reader, while true or false is itself the answer.
std::optional<bool> g_available_override;

// The helper prints one short word; anything longer is not an answer.
constexpr qint64 kMaxOutput = 256;
// Limit for one D-Bus call; fingerprint_reader_ready makes up to two in a row, so it can block for
// about 4 s.
constexpr int kLookupTimeoutMs = 2000;

const QString kFprintService = QStringLiteral("net.reactivated.Fprint");

bool executable_file(const QString& path)
{
    // Folders usually carry the execute bit too, so that bit alone would not single out a program.
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// A reader with enrolled fingers, asked over the system bus like the helper
// itself does; the helper still makes the confirmation.
bool fingerprint_reader_ready()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kFprintService, QStringLiteral("/net/reactivated/Fprint/Manager"),
                                                       QStringLiteral("net.reactivated.Fprint.Manager"),
                                                       QStringLiteral("GetDefaultDevice"));
    const QDBusMessage device = bus.call(call, QDBus::Block, kLookupTimeoutMs);
    // An error reply or a time-out arrives as another message type, so both count as no reader.
    if (device.type() != QDBusMessage::ReplyMessage || device.arguments().isEmpty())
        return false;
    const QString path = device.arguments().constFirst().value<QDBusObjectPath>().path();
    if (path.isEmpty())
        return false;
    call = QDBusMessage::createMethodCall(kFprintService, path, QStringLiteral("net.reactivated.Fprint.Device"),
                                          QStringLiteral("ListEnrolledFingers"));
    call.setArguments({QString()});
    const QDBusMessage fingers = bus.call(call, QDBus::Block, kLookupTimeoutMs);
    return fingers.type() == QDBusMessage::ReplyMessage && !fingers.arguments().isEmpty()
        && !fingers.arguments().constFirst().toStringList().isEmpty();
}

void end_child(QProcess& process)
{
    process.kill();
    process.waitForFinished(2000);
}

} // namespace

QStringList base_folders()
{
    QStringList folders;
    if (!QCoreApplication::instance())
        return folders;
    const QDir app_dir(QCoreApplication::applicationDirPath());
    folders << app_dir.absolutePath();
    QDir parent = app_dir;
    // The root folder has no parent, and the comparison keeps a folder from being listed twice. A
    // program in /opt/app/bin gives /opt/app/bin, then /opt/app.
    if (parent.cdUp() && parent.absolutePath() != app_dir.absolutePath())
        folders << parent.absolutePath();
    return folders;
}

QString get_or_create_tessaro()
{
    {
        QMutexLocker lock(&override_lock);
        // A set override replaces the search altogether: if it is not executable the result is
        // empty, without falling back to the base folders.
        if (!g_tool_override.isEmpty())
            return executable_file(g_tool_override) ? g_tool_override : QString();
    }
    for (const QString& base : base_folders()) {
        const QString candidate = QDir(base).filePath(QString::fromLatin1(TOOL_RELATIVE_PATH));
        if (executable_file(candidate))
            return candidate;
    }
    return {};
}

bool is_biometric_available()
{
    {
        QMutexLocker lock(&override_lock);
        if (g_available_override)
            return *g_available_override;
    }
    if (get_or_create_tessaro().isEmpty())
        return false;
    return fingerprint_reader_ready();
}

bool authenticate_with_biometric(const QString& reason)
{
    const QString program = get_or_create_tessaro();
    if (program.isEmpty()) {
        biometric_log().info(QStringLiteral("Biometrie-Helfer nicht gefunden"));
        return false;
    }
    const QString text = reason.isEmpty() ? quendal::tr("die Anmeldung bestätigen") : reason;

    QProcess process;
    process.setProgram(program);
    process.setArguments({text});
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    // Error output is discarded, so warnings printed there cannot mix with the one word expected
    // on standard output.
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(5000)) {
        biometric_log().warning(QStringLiteral("Biometrie-Helfer startet nicht: %1").arg(process.errorString()));
        return false;
    }

    // The clock starts once the helper runs, so the up to 5 s allowed for starting come on top of
    // this limit.
    const int limit = interval_ms("biometric.TIMEOUT", TOOL_TIMEOUT_MS);
    QElapsedTimer elapsed;
    elapsed.start();
    QByteArray out;
    bool finished = false;
    while (!finished) {
        const qint64 left = limit - elapsed.elapsed();
        if (left <= 0 || stop_requested())
            break;
        // Short slices, so that a worker whose stop was asked for ends soon.
        finished = process.waitForFinished(int(std::min<qint64>(left, 200)));
        out += process.readAllStandardOutput();
        if (out.size() > kMaxOutput)
            break;
        // waitForFinished also returns false for a process that had already ended; without this
        // check the loop would run on until the time-out.
        if (!finished && process.state() == QProcess::NotRunning)
            finished = true;
    }
    // Still unset after a time-out, a requested stop or too much output; the child may be running
    // and has to be ended here.
    if (!finished) {
        end_child(process);
        biometric_log().info(QStringLiteral("Biometrie-Helfer ohne Antwort beendet"));
        return false;
    }
    out += process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || out.size() > kMaxOutput)
        return false;
    // "success" plus a newline with exit code 0 confirms; the same word with exit code 1 does not.
    const bool confirmed = process.exitCode() == 0 && out.trimmed() == "success";
    biometric_log().info(QStringLiteral("Biometrische Bestätigung: %1").arg(confirmed ? QStringLiteral("ja") : QStringLiteral("nein")));
    return confirmed;
}

void set_tool_path_override(const QString& path)
{
    QMutexLocker lock(&override_lock);
    g_tool_override = path;
}

void set_availability_override(std::optional<bool> available)
{
    QMutexLocker lock(&override_lock);
    g_available_override = available;
}

} // namespace quendal::biometric
