#pragma once

#include <QApplication>
#include <QString>

#include <exception>
#include <functional>

namespace quendal::crash {

// Appends one crash block to crash.log in `dir` (default ~/.quendal/logs):
// an empty line, 70 "=", "CRASH: <local time>", 70 "=",
// "Exception: <type>: <message>", an empty line, the rendering of the error
// with its call stack, an empty line. Write failures are ignored.
void write_crash_block(const QString& type_name, const QString& message, const QString& rendering,
                       const QString& dir = {});

// The one handler of errors nothing else handled: crash block, CRITICAL log
// line on "quendal", the error on standard error, and the crash dialog when
// the application exists. The program goes on.
void global_exception_handler(const QString& type_name, const QString& message, const QString& stack);

// Inside a catch block: hands the current exception to the handler.
void handle_current_exception(const char* where = nullptr);

// The current call stack, one frame per line.
QString current_stack(int skip = 1);

// Standard rendering: "<type>: <message>\n" followed by the stack.
QString render(const QString& type_name, const QString& message, const QString& stack);

// Installs the hooks that reach the handler: std::terminate (an exception
// that escaped everything; the process then ends) and fatal signals
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT; a block with the stack is written
// by async-signal-safe calls, then the default action runs).
void install_crash_hook();

// What the handler calls to offer the crash as a report (set by the
// administration subsystem), on the thread that failed; without it nothing
// is shown. Not called for an exception that reached std::terminate.
using CrashDialogHook = std::function<void(const QString& type, const QString& message, const QString& stack)>;
void set_crash_dialog(CrashDialogHook hook);

} // namespace quendal::crash

namespace quendal {

// The Qt application of the client: exceptions that escape an event handler
// reach the crash handler instead of ending the program.
class QuendalApplication : public QApplication {
    Q_OBJECT
public:
    QuendalApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace quendal
