/*
 * Drives the docker command line through QProcess, one blocking process per call. A call resolves
 * the program anew, builds an argument list and ends in a ContainerResult. The two queries go
 * through run_short(), with a time limit and no input, while exec() streams standard input from a
 * callback through a bounded buffer. On both paths finished_result() turns the ended process into
 * the result. The shared runner at the end sits behind a mutex, since it can be swapped while
 * another thread asks for it.
 */
#include "archive/legacyimport/container_runner.h"

#include "core/clock.h"
#include "core/i18n/i18n.h"

#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

namespace quendal::legacy {

namespace {

// Bytes handed to the process but not yet taken by it, at most.
constexpr qint64 kMaxPending = 4 * 1024 * 1024;

// Error output wins, then a crash, then the exit code. The crash test has to come before the exit
// code, which QProcess defines only for a normal exit. Empty error output and code 125 give
// "Exit-Code 125".
QString reason_of(const QProcess& p, const QByteArray& err)
{
    const QString text = QString::fromUtf8(err).trimmed();
    if (!text.isEmpty())
        return text;
    if (p.exitStatus() == QProcess::CrashExit)
        return quendal::tr("Der Prozess wurde abgebrochen.");
    return quendal::tr("Exit-Code {0}").replace(QStringLiteral("{0}"), QString::number(p.exitCode()));
}

ContainerResult finished_result(QProcess& p)
{
    ContainerResult r;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    r.exit_code = p.exitCode();
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        r.status = ContainerResult::Status::Failed;
        // Takes r.err because reading the error output above has already emptied the process's
        // buffer.
        r.reason = reason_of(p, r.err);
    }
    return r;
}

ContainerResult no_program()
{
    ContainerResult r;
    r.status = ContainerResult::Status::NoProgram;
    r.reason = quendal::tr("Docker nicht gefunden.");
    return r;
}

QMutex runner_mutex;
std::shared_ptr<ContainerRunner> current_runner;

} // namespace

DockerRunner::DockerRunner(QString program) : program_(std::move(program)) {}

// An empty result means not found and becomes NoProgram in the callers. A program with a slash is
// tested as a file and not searched on PATH.
QString DockerRunner::resolved() const
{
    if (program_.contains(QLatin1Char('/'))) {
        const QFileInfo info(program_);
        return info.isFile() && info.isExecutable() ? info.absoluteFilePath() : QString();
    }
    return QStandardPaths::findExecutable(program_);
}

QStringList DockerRunner::ps_arguments(const QString& image)
{
    return {QStringLiteral("ps"), QStringLiteral("--filter"), QStringLiteral("ancestor=") + image, QStringLiteral("--format"),
            QStringLiteral("{{.Names}}")};
}

// Options must stand before the container, since docker takes what follows it as the command.
// Container "c", command "sh" and a variable "A" give: exec -i -e A c sh.
QStringList DockerRunner::exec_arguments(const QString& container, const QStringList& command,
                                         const QMap<QString, QByteArray>& variables)
{
    QStringList args{QStringLiteral("exec"), QStringLiteral("-i")};
    for (auto it = variables.constBegin(); it != variables.constEnd(); ++it)
        args << QStringLiteral("-e") << it.key(); // by name: docker takes the value from its own environment
    args << container << command;
    return args;
}

namespace {

ContainerResult run_short(const QString& program, const QStringList& args)
{
    if (program.isEmpty())
        return no_program();
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    // The child sees the end of input at once instead of waiting on an open pipe.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(program, args);
    if (!p.waitForStarted(interval_ms("legacy_import.DOCKER_START", 10000)))
        return no_program();
    if (!p.waitForFinished(interval_ms("legacy_import.DOCKER_TIMEOUT", 30000))) {
        p.kill();
        p.waitForFinished(2000);
        ContainerResult r;
        r.status = ContainerResult::Status::Failed;
        r.reason = quendal::tr("Zeitüberschreitung");
        return r;
    }
    return finished_result(p);
}

} // namespace

ContainerResult DockerRunner::running_containers(const QString& image)
{
    return run_short(resolved(), ps_arguments(image));
}

ContainerResult DockerRunner::environment(const QString& container)
{
    return run_short(resolved(), {QStringLiteral("exec"), container, QStringLiteral("env")});
}

ContainerResult DockerRunner::exec(const QString& container, const QStringList& command,
                                   const QMap<QString, QByteArray>& variables, const InputSource& input)
{
    const QString program = resolved();
    if (program.isEmpty())
        return no_program();
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = variables.constBegin(); it != variables.constEnd(); ++it)
        env.insert(it.key(), QString::fromUtf8(it.value()));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(program, exec_arguments(container, command, variables));
    if (!p.waitForStarted(interval_ms("legacy_import.DOCKER_START", 10000)))
        return no_program();

    QByteArray chunk;
    QString input_error;
    // write() only buffers; the waits move the data and let state() notice that the process has
    // ended. At most kMaxPending plus one chunk is held.
    while (p.state() == QProcess::Running) {
        chunk.clear();
        if (!input(chunk, input_error))
            break;
        // An empty chunk with true is not the end, only a request to ask again.
        if (chunk.isEmpty())
            continue;
        p.write(chunk);
        while (p.bytesToWrite() > kMaxPending && p.state() == QProcess::Running)
            p.waitForBytesWritten(1000);
    }
    // Killed rather than closed: a normal end of input would let the command take the truncated
    // data as complete.
    if (!input_error.isEmpty()) {
        p.kill();
        p.waitForFinished(5000);
        ContainerResult r;
        r.status = ContainerResult::Status::Failed;
        r.reason = input_error;
        return r;
    }
    // Whatever is still buffered goes out before the end of input.
    while (p.bytesToWrite() > 0 && p.state() == QProcess::Running)
        p.waitForBytesWritten(1000);
    // A command that reads to the end of its input finishes only after this.
    p.closeWriteChannel();
    while (p.state() != QProcess::NotRunning)
        p.waitForFinished(1000);
    return finished_result(p);
}

std::shared_ptr<ContainerRunner> container_runner()
{
    QMutexLocker lock(&runner_mutex);
    if (!current_runner)
        current_runner = std::make_shared<DockerRunner>();
    return current_runner;
}

void set_container_runner(std::shared_ptr<ContainerRunner> runner)
{
    QMutexLocker lock(&runner_mutex);
    // A null runner makes the next container_runner() create the default again.
    current_runner = std::move(runner);
}

} // namespace quendal::legacy
