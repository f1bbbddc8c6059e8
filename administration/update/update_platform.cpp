#include "administration/update/update_platform.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include <fcntl.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace quendal::update {
namespace {

std::mutex update_platform_g_lock;
std::optional<Platform> g_override;

} // namespace

ToolResult ToolRunner::run(const QString& program, const QStringList& args, int timeout_ms) const
{
    ToolResult r;
    QProcess p;
    p.setProgram(program);
    p.setArguments(args);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start();
    if (!p.waitForStarted(10000)) {
        r.err = p.errorString();
        return r;
    }
    r.started = true;
    if (!p.waitForFinished(timeout_ms)) {
        r.timed_out = true;
        p.kill();
        p.waitForFinished(5000);
    }
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    if (!r.timed_out)
        r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

Platform platform()
{
    {
        std::lock_guard lock(update_platform_g_lock);
        if (g_override)
            return *g_override;
    }
    Platform p;
#ifdef Q_OS_MACOS
    p.tools = ToolSet::MacOS;
#else
    p.tools = ToolSet::Linux;
#endif
    p.executable = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    p.pid = ::getpid();
    p.uid = ::getuid();
    if (const passwd* pw = ::getpwuid(p.uid))
        p.user = QString::fromLocal8Bit(pw->pw_name);
    p.writable = [](const QString& path) { return ::access(QFile::encodeName(path).constData(), W_OK) == 0; };
    p.runner = std::make_shared<ToolRunner>();
    return p;
}

void set_platform_override(std::optional<Platform> p)
{
    std::lock_guard lock(update_platform_g_lock);
    g_override = std::move(p);
}

bool start_detached(const QString& program, const QStringList& args)
{
    // Everything the child needs is prepared before the fork.
    std::vector<QByteArray> store;
    store.push_back(QFile::encodeName(program));
    for (const QString& a : args)
        store.push_back(a.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& s : store)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return false;
    }
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0)
            ::_exit(grandchild < 0 ? 1 : 0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // The status pipe stays open (close-on-exec) until the exec.
        const int status_fd = pipefd[1];
        if (status_fd > 3)
            ::syscall(SYS_close_range, 3u, unsigned(status_fd - 1), 0u);
        ::syscall(SYS_close_range, unsigned(status_fd + 1), ~0u, 0u);
        ::execv(argv[0], argv.data());
        const char failed = 1;
        [[maybe_unused]] ssize_t w = ::write(status_fd, &failed, 1);
        ::_exit(127);
    }
    ::close(pipefd[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    char byte = 0;
    ssize_t n;
    do {
        n = ::read(pipefd[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    ::close(pipefd[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

QString shell_quote(const QString& s)
{
    QString out = s;
    out.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

} // namespace quendal::update
