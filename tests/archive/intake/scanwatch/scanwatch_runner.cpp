// A scan-folder watcher in a process of its own, as a workstation runs it:
// the tests start it beside writers and beside a second watcher. It checks
// once, again on every change of the folder (as the main window does) and
// whenever the watcher looks again by itself, prints the watcher's console
// lines and each result as "[Check] <text>", and ends after --run-ms with
// its uploads finished.
//
// Its standard input closing ends it too.
//
//   scanwatch_runner --base-url URL --machine-id FILE --folder DIR
//                    [--uid N] [--interval-ms N] [--recheck-ms N]
//                    [--quiet-ms N] [--share] [--run-ms N]

#include "archive/intake/scanwatch.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/net/servcon.h"
#include "core/worker_keeper.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileSystemWatcher>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <grp.h>
#include <unistd.h>

using namespace quendal;

namespace {

void say(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    // Another user before anything else: no lease on the files of others,
    // as for a client that does not run as the scanner's user.
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "--uid") == 0) {
            const auto uid = uid_t(QByteArray(argv[i + 1]).toUInt());
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
                std::perror("setuid");
                return 2;
            }
        }
    }
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    for (const char* name : {"base-url", "machine-id", "folder", "uid", "interval-ms", "recheck-ms", "quiet-ms", "run-ms"})
        p.addOption(QCommandLineOption(QString::fromLatin1(name), QString(), QStringLiteral("value")));
    p.addOption(QCommandLineOption(QStringLiteral("share")));
    p.process(app);

    set_secret_store(std::make_shared<MemorySecretStore>());
    wsuuid::set_machine_id_files({p.value("machine-id")});
    config::update_config({{"base_url", p.value("base-url")}});
    config::set_access_token(QStringLiteral("tok"));
    if (p.isSet("interval-ms"))
        set_interval_override(scanwatch::kCheckInterval, p.value("interval-ms").toInt());
    if (p.isSet("recheck-ms"))
        set_interval_override(scanwatch::kRecheckDelay, p.value("recheck-ms").toInt());
    if (p.isSet("quiet-ms"))
        set_interval_override(scanwatch::kQuietPeriod, p.value("quiet-ms").toInt());
    scanwatch::set_share_for_tests(p.isSet("share"));

    const auto report = [](const QString& text) { say(QStringLiteral("[Check] ") + text); };
    QFileSystemWatcher folder({p.value("folder")});
    QObject::connect(&folder, &QFileSystemWatcher::directoryChanged, &app,
                     [report] { scanwatch::check_for_files_async(report); });
    QTimer::singleShot(0, &app, [report] { scanwatch::check_for_files_async(report); });
    bool ending = false;
    const auto end = [&app, &ending] {
        if (ending)
            return;
        ending = true;
        // Uploads under way are finished, so what the test counts is final.
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(30));
        say(QStringLiteral("[Ende]"));
        app.quit();
    };
    QTimer::singleShot(p.isSet("run-ms") ? p.value("run-ms").toInt() : 120000, &app, end);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&input, end] {
        char buf[256];
        if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) {
            input.setEnabled(false);
            end();
        }
    });
    return app.exec();
}
