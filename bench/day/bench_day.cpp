// A working day at the reception, in the assembled client against the demo
// server, logged in as "mfa": a tab, a quick search, the first hit opened,
// that patient window closed; every third time the address book opened and
// closed. Reported: resident memory after the first rounds (caches filled,
// every window made once) and at the end, and the growth per 100 rounds
// between them. Goal: flat within a few MB.
//
// QUENDAL_DAY_ROUNDS sets the number of rounds (default 240, about the
// steps of a half day at a busy reception).
#include "app/wiring.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/shell/mainwindow.h"
#include "core/shell/patient_search.h"
#include "core/worker_keeper.h"
#include "patient/window/patshow.h"
#include "core/net/form_request.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

using namespace quendal;

namespace {

// Resident memory now, in MiB (not the peak: the day must give memory back),
// after the allocator handed back what it holds free.
double rss_mib()
{
    malloc_trim(0);
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toDouble() * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0;
}

template <class T> T* top_level()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible())
            return t;
    return nullptr;
}

QAction* menu_action(MainWindow* window, const QString& text)
{
    QAction* found = nullptr;
    for (QAction* a : window->menuBar()->findChildren<QAction*>())
        if (a->text() == text)
            found = a;
    return found;
}

void settle()
{
    for (int i = 0; i < 3; ++i) {
        QTest::qWait(30);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// ASCII only: the test library types no other characters.
const char* const kSearches[] = {"Anna", "Schmidt", "Fischer", "Becker", "Hoffmann", "Richter"};

// One round; false when a step did not come (the day is then cut short).
bool round(MainWindow* window, int n)
{
    QTabWidget* tabs = window->tab_widget();
    tabs->setCurrentIndex(n % tabs->count());
    settle();
    QLineEdit* field = window->search_field();
    auto* popup = window->findChild<QuickSearchPopup*>();
    if (!field || !popup)
        return false;
    field->clear();
    field->setFocus();
    QTest::keyClicks(field, QString::fromUtf8(kSearches[n % std::size(kSearches)]));
    if (!QTest::qWaitFor([popup] { return popup->list()->count() >= 1; }, 10000))
        return false;
    QListWidget* list = popup->list();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
    PatShow* patient = nullptr;
    if (!QTest::qWaitFor([&patient] { return (patient = top_level<PatShow>()) != nullptr; }, 10000))
        return false;
    QTest::qWait(200);
    patient->close();
    settle();
    if (n % 3 == 0) {
        QAction* book = menu_action(window, QStringLiteral("&Adressbuch"));
        if (!book)
            return false;
        book->trigger();
        QTest::qWait(200);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w != window && w->metaObject()->className() == QByteArray("quendal::Contacts")) {
                w->close();
                break;
            }
        settle();
    }
    return true;
}

// A free loopback port for the demo.
quint16 free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

void BM_WorkingDay(benchmark::State& state)
{
    const int rounds = qEnvironmentVariableIsSet("QUENDAL_DAY_ROUNDS") ? qEnvironmentVariableIntValue("QUENDAL_DAY_ROUNDS") : 240;
    const int warm = std::min(20, rounds / 4);
    // The demo in a process of its own: what it keeps (the access log of
    // every patient opened, its request log) is not the client's memory.
    QTemporaryDir data;
    const quint16 port = free_port();
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QStringLiteral(DEMO_SERVER),
                 {"--host", "127.0.0.1", "--port", QString::number(port), "--data-dir", data.path(), "--password", "pw"});
    const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(port);
    config::update_config({{"base_url", base}});
    config::set_serverip("127.0.0.1");
    const auto up = [] { return servcon::send_request("GET", QString()).ok; };
    if (!server.waitForStarted(10000) || !QTest::qWaitFor(up, 60000)) {
        state.SkipWithError("demo server did not start");
        return;
    }
    msg::set_hook([](const msg::Request&) { return QMessageBox::Ok; });
    const servcon::ApiReply login = servcon::send_form("login", {{"username", "mfa"}, {"password", "pw"}});
    config::set_access_token(login.value.toObject().value("access_token").toString());
    if (!login.ok || !config::create_userinfo()) {
        std::fprintf(stderr, "Anmeldung: %d %s\n", login.http_status, qPrintable(login.error()));
        state.SkipWithError("login failed");
        return;
    }
    app::register_all();
    app::install_main_window_seams();
    auto* window = new MainWindow;
    app::attach_main_window(window);
    window->show();
    QTest::qWait(2000);
    for (auto _ : state) {
        double start = 0;
        int done = 0;
        int widgets = 0;
        QMap<QByteArray, int> classes;
        const auto census = [] {
            QMap<QByteArray, int> out;
            for (QWidget* w : QApplication::allWidgets())
                ++out[w->metaObject()->className()];
            return out;
        };
        for (; done < rounds; ++done) {
            if (done == warm) {
                start = rss_mib();
                widgets = QApplication::allWidgets().size();
                classes = census();
            }
            if (!round(window, done))
                break;
        }
        const double end = rss_mib();
        state.counters["rounds"] = done;
        state.counters["rss_start_mib"] = start;
        state.counters["rss_end_mib"] = end;
        state.counters["widgets_grown"] = QApplication::allWidgets().size() - widgets;
        // Which widgets stayed (a window not freed shows up here first).
        const QMap<QByteArray, int> now = census();
        QStringList grew;
        for (auto it = now.cbegin(); it != now.cend(); ++it)
            if (it.value() > classes.value(it.key()))
                grew << QStringLiteral("%1 +%2").arg(QString::fromLatin1(it.key())).arg(it.value() - classes.value(it.key()));
        if (!grew.isEmpty())
            std::fprintf(stderr, "Widgets, die blieben: %s\n", qPrintable(grew.join(QStringLiteral(", "))));
        state.counters["growth_mib_per_100_rounds"] = done > warm ? (end - start) * 100.0 / (done - warm) : 0;
        if (done < rounds)
            state.SkipWithError("a step of the day did not come");
    }
    delete window;
    WorkerKeeper::instance().shutdown(std::chrono::seconds(10));
    server.terminate();
    if (!server.waitForFinished(10000))
        server.kill();
}

} // namespace

BENCHMARK(BM_WorkingDay)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    // A home of its own, and every outside address on loopback, as the tests run.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/.cache")).toUtf8());
    qputenv("QUENDAL_SCAN_SUBNET", "127.0.0");
    qputenv("QUENDAL_RELAY_HOST", "127.0.0.1:9");
    qputenv("QUENDAL_UPDATE_URL", "http://127.0.0.1:9/");
    qputenv("QUENDAL_UPDATE_URL_2", "http://127.0.0.1:9/");
    qputenv("QUENDAL_HOLIDAY_URL", "http://127.0.0.1:9/");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
