#pragma once
// What the installation needs of the system: the tool paths, running a tool
// with a time-out, facts about the running program and a detached start.
// Tests replace the provider and point the tools at fake scripts.

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace quendal::update {

// The macOS set (ditto, codesign, spctl, osascript) or the Linux set
// (libzip, SHA256SUMS with its signature, cp, sha256sum, setsid).
enum class ToolSet { MacOS, Linux };

struct ToolPaths {
    QString bash = QStringLiteral("/bin/bash");
    QString ditto = QStringLiteral("/usr/bin/ditto");
    QString codesign = QStringLiteral("/usr/bin/codesign");
    QString spctl = QStringLiteral("/usr/sbin/spctl");
    QString osascript = QStringLiteral("/usr/bin/osascript");
    QString xattr = QStringLiteral("/usr/bin/xattr");
    QString open = QStringLiteral("/usr/bin/open");
    QString hdiutil = QStringLiteral("/usr/bin/hdiutil");
    QString launchctl = QStringLiteral("/bin/launchctl");
    QString sudo = QStringLiteral("/usr/bin/sudo");
    QString cp = QStringLiteral("/bin/cp");
    QString sha256sum = QStringLiteral("/usr/bin/sha256sum");
    QString setsid = QStringLiteral("/usr/bin/setsid");
};

struct ToolResult {
    bool started = false;
    bool timed_out = false;
    int exit_code = -1;
    QString out;
    QString err;
    bool ok() const { return started && !timed_out && exit_code == 0; }
};

// Runs a program with an argument list (never a shell); on the time-out it
// is killed and waited for.
class ToolRunner {
public:
    virtual ~ToolRunner() = default;
    virtual ToolResult run(const QString& program, const QStringList& args, int timeout_ms) const;
};

struct Platform {
    ToolSet tools = ToolSet::Linux;
    ToolPaths paths;
    QString executable; // resolved path of the running program
    qint64 pid = 0;
    uint uid = 0;
    QString user;
    std::function<bool(const QString& path)> writable;
    std::shared_ptr<ToolRunner> runner;
};

// The running system (the Linux set on Linux), or the test's override.
Platform platform();
void set_platform_override(std::optional<Platform> p);

// Starts the program detached: its own session, 0-2 on /dev/null, no other
// inherited descriptor; not waited for. False when it could not be started.
bool start_detached(const QString& program, const QStringList& args);

// The text quoted for a POSIX shell ('...').
QString shell_quote(const QString& s);

} // namespace quendal::update
