/*
 * Records failures that nothing else handled, along two separate paths. C++ exceptions, caught in
 * QuendalApplication::notify or met in the terminate handler, go through handle_current_exception,
 * which extracts type and text for global_exception_handler. Fatal signals go to fatal_signal,
 * which writes directly to a file descriptor under the path that install_crash_hook stored
 * beforehand. Until that installation, fatal signals and std::terminate do not reach this code.
 */
#include "core/process/crash.h"

#include "core/process/logging.h"
#include "core/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

namespace quendal::crash {

namespace {

const QByteArray kRule(70, '=');

// Guards the dialog hook only, which may be set on one thread while another one fails.
QMutex hook_lock;
CrashDialogHook& dialog_hook()
{
    static CrashDialogHook hook;
    return hook;
}

// Prepared at install time so the fatal-signal path needs no allocation.
char g_crash_path[4096];
// SA_RESETHAND resets only the signal being delivered, so a different fatal signal raised while
// the block is written enters fatal_signal again. The flag makes that second entry skip the block
// and go straight to the default action.
bool g_in_fatal = false;

QString demangle(const char* name)
{
    int status = 0;
    // The result is a malloc buffer that must be freed here. On failure it is null, the raw name
    // is used, and free accepts the null.
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    QString out = QString::fromLatin1(status == 0 && d ? d : name);
    std::free(d);
    return out;
}

void write_fd(int fd, const char* s)
{
    size_t len = std::strlen(s);
    // write may take only part of the bytes, so the loop goes on with the rest; an error or a zero
    // result ends it silently.
    while (len > 0) {
        const ssize_t n = ::write(fd, s, len);
        if (n <= 0)
            return;
        s += n;
        len -= size_t(n);
    }
}

void fatal_signal(int sig)
{
    if (!g_in_fatal && g_crash_path[0]) {
        g_in_fatal = true;
        // O_APPEND keeps earlier blocks, and the mode 0600 takes effect only when this call
        // creates the file.
        const int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            char when[32] = "";
            time_t now = ::time(nullptr);
            tm local{};
            if (::localtime_r(&now, &local))
                std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
            write_fd(fd, "\n");
            write_fd(fd, kRule.constData());
            write_fd(fd, "\nCRASH: ");
            write_fd(fd, when);
            write_fd(fd, "\n");
            write_fd(fd, kRule.constData());
            write_fd(fd, "\nException: FatalSignal: ");
            write_fd(fd, strsignal(sig));
            write_fd(fd, "\n\nFatalSignal: ");
            write_fd(fd, strsignal(sig));
            write_fd(fd, "\n");
            void* frames[64];
            const int n = ::backtrace(frames, 64);
            ::backtrace_symbols_fd(frames, n, fd);
            write_fd(fd, "\n");
            ::close(fd);
        }
    }
    // The signal is blocked while its handler runs, so the raised one is delivered on return. The
    // default action then ends the process, and the parent still sees the original signal as the
    // cause.
    std::signal(sig, SIG_DFL);
    ::raise(sig);
}

std::terminate_handler previous_terminate = nullptr;
// Set once std::terminate runs: the process is ending, its event loop and
// locks cannot be trusted, so no dialog is offered.
std::atomic<bool> g_terminating{false};

void on_terminate()
{
    // Must be set before the exception is handled, because global_exception_handler reads it to
    // decide about the dialog.
    g_terminating = true;
    // std::terminate can also run without an active exception, and the bare throw in
    // handle_current_exception needs one.
    if (std::current_exception())
        handle_current_exception("std::terminate");
    // Without this reset, abort would enter fatal_signal and add a second block for the same
    // failure.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

} // namespace

QString current_stack(int skip)
{
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, n);
    QString out;
    // Frame 0 is current_stack itself, so the default skip of 1 starts at its caller;
    // handle_current_exception passes 2 to leave itself out as well. Numbering restarts at 0 after
    // the skipped frames.
    for (int i = skip; i < n; ++i) {
        QString line = symbols ? QString::fromLocal8Bit(symbols[i]) : QStringLiteral("?");
        // "binary(mangled+0x12) [0x...]": demangle the function name.
        const int open = line.indexOf(QLatin1Char('('));
        const int plus = line.indexOf(QLatin1Char('+'), open);
        // A frame without a symbol, such as "app(+0x12)", has nothing between the bracket and the
        // plus sign and stays as it is.
        if (open >= 0 && plus > open + 1) {
            const QByteArray mangled = line.mid(open + 1, plus - open - 1).toLatin1();
            line = line.left(open + 1) + demangle(mangled.constData()) + line.mid(plus);
        }
        out += QStringLiteral("  #%1 %2\n").arg(i - skip).arg(line);
    }
    // The array and its strings are one malloc block, so a single free releases them all.
    std::free(symbols);
    return out;
}

QString render(const QString& type_name, const QString& message, const QString& stack)
{
    // The stack comes first and the line with type and message closes the text.
    QString out = QStringLiteral("Stack (most recent call first):\n") + stack;
    if (!out.endsWith(QLatin1Char('\n')))
        out += QLatin1Char('\n');
    out += type_name + QStringLiteral(": ") + message + QLatin1Char('\n');
    return out;
}

void write_crash_block(const QString& type_name, const QString& message, const QString& rendering,
                       const QString& dir_arg)
{
    const QString dir = dir_arg.isEmpty() ? log_dir() : dir_arg;
    ensure_private_dir(dir);
    QFile f(dir + QStringLiteral("/crash.log"));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    QByteArray block;
    block += '\n';
    block += kRule + '\n';
    block += "CRASH: " + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8() + '\n';
    block += kRule + '\n';
    block += "Exception: " + type_name.toUtf8() + ": " + message.toUtf8() + '\n';
    block += '\n';
    QByteArray body = rendering.toUtf8();
    if (!body.endsWith('\n'))
        body += '\n';
    block += body;
    block += '\n';
    f.write(block);
}

void global_exception_handler(const QString& type_name, const QString& message, const QString& stack)
{
    const QString rendering = render(type_name, message, stack);
    // Comes first, so the block is already in the file if logging or the dialog fails.
    write_crash_block(type_name, message, rendering);
    app_logger().critical(QStringLiteral("Unbehandelte Exception: %1: %2\n%3").arg(type_name, message, stack));
    const QByteArray err = rendering.toLocal8Bit();
    std::fwrite(err.constData(), 1, size_t(err.size()), stderr);

    CrashDialogHook hook;
    {
        // The hook is copied under the lock and called without it. A hook that calls
        // set_crash_dialog, or fails and comes back here, would otherwise block on the same mutex.
        QMutexLocker lock(&hook_lock);
        hook = dialog_hook();
    }
    // QCoreApplication::instance(), not qApp: that is a cast to QApplication,
    // wrong under a QCoreApplication.
    if (hook && QCoreApplication::instance() && !g_terminating) {
        // An exception from the hook must not leave the handler, which itself runs inside a catch
        // block or during termination.
        try {
            hook(type_name, message, stack);
        } catch (...) {
        }
    }
}

void handle_current_exception(const char* where)
{
    QString type = QStringLiteral("unknown");
    QString message;
    if (const std::type_info* t = abi::__cxa_current_exception_type())
        type = demangle(t->name());
    // Rethrowing is how the message is reached. For "throw 42" the type reads "int" and, as there
    // is no what(), the message is the text in where.
    try {
        throw;
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
    } catch (...) {
        message = where ? QString::fromLatin1(where) : QString();
    }
    global_exception_handler(type, message, current_stack(2));
}

void install_crash_hook()
{
    const QString dir = log_dir();
    ensure_private_dir(dir);
    const QByteArray path = QFile::encodeName(dir + QStringLiteral("/crash.log"));
    // The array starts zeroed and its last byte is never written, so the path stays terminated
    // even when it is cut.
    std::strncpy(g_crash_path, path.constData(), sizeof g_crash_path - 1);
    // backtrace() loads libgcc lazily; do it now, not inside a signal handler.
    void* warm[1];
    ::backtrace(warm, 1);
    previous_terminate = std::set_terminate(on_terminate);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        struct sigaction sa{};
        sa.sa_handler = fatal_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        sigaction(sig, &sa, nullptr);
    }
}

void set_crash_dialog(CrashDialogHook hook)
{
    QMutexLocker lock(&hook_lock);
    dialog_hook() = std::move(hook);
}

} // namespace quendal::crash

namespace quendal {

QuendalApplication::QuendalApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool QuendalApplication::notify(QObject* receiver, QEvent* event)
{
    // Exceptions must not travel through Qt's own event dispatch, so they stop here and the event
    // counts as not handled.
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        crash::handle_current_exception("event handler");
    }
    return false;
}

} // namespace quendal
