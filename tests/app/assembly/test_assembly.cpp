// The client as app::register_all() assembles it, against the demo practice:
// every key of the one table either has its real factory or is on the list
// of those still to come; whatever is built builds; every icon the code
// names exists in both themes; no registry call spells a key itself; and
// the signals the assembly must join are joined.

#include "app/wiring.h"
#include "communication/chat/chat_tab.h"
#include "core/contract.h"
#include "core/net/servcon.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/session/connection_monitor.h"
#include "core/shell/mainwindow.h"
#include "core/shell/side_panel.h"
#include "core/startup/relay_device.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/worker_keeper.h"
#include "patient/travel/tropmed_tab.h"

#include <QLabel>
#include "patient/window/patient_container.h"
#include "tests/communication/chat/chat_fixtures.h"
#include "tests/core/startup/discovery/discovery_fixtures.h"
#include "tests/support/fakeserver.h"
#include "tools/demo_server/demodata.h"

#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace quendal;
using quendal::test::FakeServer;

namespace {

// Keys of the table that no subsystem provides yet, as "<namespace>/<key>".
// A subsystem that adds a factory takes its keys off this list.
const QSet<QString> kStillPlaceholders = {};

// Services of the table that nothing installs yet.
const QSet<QString> kServicesStillMissing = {};

// Main-window seams the assembly does not fill yet.
const QSet<QString> kSeamsStillMissing = {};

struct TableKey {
    QString ns;    // tab, window, subtab, page, settings, service
    QString name;  // the constant's name
    QString value; // the key
};

QString source_dir()
{
    return qEnvironmentVariable("QUENDAL_SOURCE_DIR");
}

// The table as written: every `inline constexpr Key kX{"..."};` with the
// namespace it stands in.
QList<TableKey> read_table()
{
    QFile f(source_dir() + "/core/registry_keys.h");
    if (!f.open(QIODevice::ReadOnly))
        return {};
    static const QRegularExpression ns_open(R"(^namespace (\w+) \{)");
    static const QRegularExpression entry("inline constexpr Key (k\\w+)\\{\"([^\"]*)\"\\};");
    QList<TableKey> out;
    QString ns;
    for (const QString& line : QString::fromUtf8(f.readAll()).split('\n')) {
        if (const auto m = ns_open.match(line); m.hasMatch())
            ns = m.captured(1);
        else if (const auto e = entry.match(line); e.hasMatch())
            out.append({ns, e.captured(1), e.captured(2)});
    }
    return out;
}

std::optional<Host> host_of(const QString& ns)
{
    if (ns == "tab")
        return Host::Tab;
    if (ns == "window")
        return Host::Window;
    if (ns == "subtab")
        return Host::ArchiveSubTab;
    if (ns == "page")
        return Host::PatientPage;
    if (ns == "settings")
        return Host::SettingsPage;
    return std::nullopt;
}

// The system's own sources: every subsystem folder and the assembly.
QStringList own_sources()
{
    QStringList files;
    for (const char* sub : {"core", "archive", "patient", "forms", "communication", "organisation", "administration", "app"}) {
        QDirIterator it(source_dir() + "/" + sub, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
    }
    return files;
}

QString read_text(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

template <class T>
T* shown_top_level()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible())
            return t;
    return nullptr;
}

}  // namespace

class TestAssembly : public QObject {
    Q_OBJECT
    QTemporaryDir data;
    FakeServer demo;
    MainWindow* window = nullptr;
    QList<TableKey> table;
    QSet<QString> assembled; // "<namespace>/<key>" with a factory from register_all()

private Q_SLOTS:
    void initTestCase()
    {
        table = read_table();
        QVERIFY2(table.size() > 40, "core/registry_keys.h not read");
        QString error;
        QVERIFY2(demo::seedDemoServer(demo, {data.path(), "pw"}, &error), qPrintable(error));
        QVERIFY(demo.start());
        msg::set_hook([](const msg::Request& r) {
            qWarning() << "message" << r.title << r.text;
            return QMessageBox::Ok;
        });
        set_interval_override("connection.FIRST_DELAY", 100);
        set_interval_override("connection.CHECK_INTERVAL", 100);
        set_interval_override("connection.PROBE_TIMEOUT", 500);
        set_interval_override("connection.RESTORED_TICK", 20);
        config::update_config({{"base_url", demo.baseUrl()}});
        config::set_access_token(demo.issueToken("arzt"));
        QVERIFY(config::create_userinfo());

        app::register_all();
        for (const TableKey& k : table)
            if (const auto host = host_of(k.ns); host && Registry::instance().has(*host, k.value))
                assembled << k.ns + "/" + k.value;
        app::install_main_window_seams();
        window = new MainWindow;
        app::attach_main_window(window);
        window->show();
    }

    void cleanupTestCase()
    {
        delete window;
        connection::stop_connection_monitor();
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(10));
    }

    // ---- the table against the registry

    void everyBuiltKeyHasItsFactory()
    {
        QStringList missing, now_built;
        for (const TableKey& k : table) {
            const auto host = host_of(k.ns);
            if (!host)
                continue;
            const QString id = k.ns + "/" + k.value;
            const bool has = assembled.contains(id);
            if (kStillPlaceholders.contains(id) && has)
                now_built << id;
            else if (!kStillPlaceholders.contains(id) && !has)
                missing << id;
        }
        QVERIFY2(missing.isEmpty(), qPrintable("no factory for: " + missing.join(", ")));
        QVERIFY2(now_built.isEmpty(), qPrintable("built now, take off the placeholder list: " + now_built.join(", ")));
        // The list names only keys of the table.
        QSet<QString> known;
        for (const TableKey& k : table)
            known << k.ns + "/" + k.value;
        for (const QString& id : kStillPlaceholders)
            if (!id.startsWith("service/"))
                QVERIFY2(known.contains(id), qPrintable("not in the table: " + id));
    }

    // The list of window keys that the layout check walks is the table's
    // own: each key of the namespace once, nothing else.
    void theWindowListHoldsEveryWindowKey()
    {
        QStringList written, listed;
        for (const TableKey& k : table)
            if (k.ns == "window")
                written << k.value;
        for (const keys::Key& k : keys::window::kAll)
            listed << QString(k);
        QVERIFY(!written.isEmpty());
        QCOMPARE(listed, written);
    }

    void servicesAndSeamsJoined()
    {
        QStringList missing, now_there;
        for (const TableKey& k : table) {
            if (k.ns != "service")
                continue;
            const bool has = Registry::instance().has_service(k.value);
            if (kServicesStillMissing.contains(k.value) && has)
                now_there << k.value;
            else if (!kServicesStillMissing.contains(k.value) && !has)
                missing << k.value;
        }
        QVERIFY2(missing.isEmpty(), qPrintable("service not installed: " + missing.join(", ")));
        QVERIFY2(now_there.isEmpty(), qPrintable("installed now, take off the list: " + now_there.join(", ")));

        const MainWindowSeams& s = main_window_seams();
        const QList<std::pair<QString, bool>> seams = {
            {"attach_session", bool(s.attach_session)},   {"detach_session", bool(s.detach_session)},
            {"read_bdt", bool(s.read_bdt)},               {"check_scan_folder", bool(s.check_scan_folder)},
            {"start_autoscan", bool(s.start_autoscan)},   {"shutdown_quick_search", bool(s.shutdown_quick_search)},
        };
        for (const auto& [name, joined] : seams)
            QVERIFY2(joined != kSeamsStillMissing.contains(name), qPrintable("seam " + name));
    }

    // ---- what is built builds

    void everyMainTabBuilds()
    {
        QTabWidget* tabs = window->tab_widget();
        QVERIFY(tabs->count() == 9); // arzt may open every tab
        // Backwards, so that the first tab, current from the start, is
        // selected anew too.
        tabs->setCurrentIndex(tabs->count() - 1);
        for (int i = tabs->count() - 1; i >= 0; --i) {
            tabs->setCurrentIndex(i);
            QCoreApplication::processEvents();
            const QString kind = window->kind_at(i);
            const bool built = Registry::instance().has(Host::Tab, kind);
            QWidget* w = tabs->widget(i);
            QVERIFY(w);
            QCOMPARE(w->objectName() == QLatin1String(kPlaceholderName), !built);
            if (built)
                QCOMPARE(window->tab_object(kind), w);
        }
    }

    void everyBuiltWindowBuilds_data()
    {
        QTest::addColumn<int>("host");
        QTest::addColumn<QString>("key");
        for (const TableKey& k : table) {
            const auto host = host_of(k.ns);
            if (!host || *host == Host::Tab || !assembled.contains(k.ns + "/" + k.value))
                continue;
            QTest::newRow(qPrintable(k.ns + "/" + k.value)) << int(*host) << k.value;
        }
    }

    void everyBuiltWindowBuilds()
    {
        QFETCH(int, host);
        QFETCH(QString, key);
        const QVariantMap args{{keys::arg::kPatnum, "1001"}};
        QWidget parent;
        QWidget* w = nullptr;
        try {
            w = Registry::instance().create(Host(host), key, &parent, args);
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        QVERIFY(w);
        QVERIFY(w->objectName() != QLatin1String(kPlaceholderName));
        w->show();
        QCoreApplication::processEvents();
        delete w;
    }

    // ---- the sources

    void everyIconExistsInBothThemes()
    {
        static const QRegularExpression icon("\"([A-Za-z0-9_.\\-]+\\.(?:svg|png))\"");
        QStringList missing;
        QSet<QString> seen;
        for (const QString& file : own_sources()) {
            auto it = icon.globalMatch(read_text(file));
            while (it.hasNext()) {
                const QString name = it.next().captured(1);
                if (seen.contains(name))
                    continue;
                seen << name;
                for (const char* theme : {"light", "dark"})
                    if (!QFile::exists(source_dir() + "/resources/img/" + theme + "/" + name))
                        missing << QString("%1/%2").arg(theme, name);
            }
        }
        QVERIFY(seen.size() > 20);
        QVERIFY2(missing.isEmpty(), qPrintable("icons missing: " + missing.join(", ")));
    }

    // A registry or contract call that spells its key or member itself
    // drifts from the table.
    void noKeySpelledOutsideTheTable()
    {
        static const QList<QRegularExpression> patterns = {
            QRegularExpression("\\b(?:create|add|has)\\(\\s*Host::\\w+\\s*,\\s*(?:QStringLiteral|QLatin1String|QString::fromLatin1|QString\\(|u?\")"),
            QRegularExpression("\\b(?:set_)?service<.*?>\\(\\s*(?:QStringLiteral|QLatin1String|QString::fromLatin1|u?\")"),
            QRegularExpression("\\bhas_service\\(\\s*(?:QStringLiteral|QLatin1String|u?\")"),
            QRegularExpression("\\bcontract::(?:call|call_r|offers)\\([^;]*?,\\s*\""),
            QRegularExpression("\\binvokeMethod\\([^;,]*,\\s*\""),
        };
        QStringList found;
        for (const QString& file : own_sources()) {
            if (file.endsWith("/core/registry_keys.h"))
                continue;
            const QString text = read_text(file);
            for (const QRegularExpression& p : patterns) {
                auto it = p.globalMatch(text);
                while (it.hasNext()) {
                    const auto m = it.next();
                    const int line = text.left(m.capturedStart()).count('\n') + 1;
                    found << QString("%1:%2").arg(file.mid(source_dir().size() + 1)).arg(line);
                }
            }
        }
        QVERIFY2(found.isEmpty(), qPrintable("keys spelled outside core/registry_keys.h: " + found.join(", ")));
    }

    // ---- joins, driven

    // The side panel's patient reaches a built Patient tab and a built
    // travel tab; the next one replaces it.
    void sidePanelPatientReachesTheTabs()
    {
        QTabWidget* tabs = window->tab_widget();
        for (int i = 0; i < tabs->count(); ++i)
            if (window->kind_at(i) == keys::tab::kTropmed || window->kind_at(i) == keys::tab::kPatient)
                tabs->setCurrentIndex(i);
        auto* travel = qobject_cast<TropmedTabUI*>(window->tab_object(keys::tab::kTropmed));
        auto* patient = qobject_cast<PatientContainerTabUI*>(window->tab_object(keys::tab::kPatient));
        QVERIFY(travel);
        QVERIFY(patient);
        auto* panel = window->findChild<SidePanel*>();
        QVERIFY(panel);

        // The panel's strip follows it: collapsed on the chat tab, shown on the Patient tab.
        for (int i = 0; i < tabs->count(); ++i)
            if (window->kind_at(i) == keys::tab::kChat)
                tabs->setCurrentIndex(i);
        QTRY_COMPARE(window->side_panel_container()->width(), SidePanel::kCollapsedWidth);
        for (int i = 0; i < tabs->count(); ++i)
            if (window->kind_at(i) == keys::tab::kPatient)
                tabs->setCurrentIndex(i);
        QTRY_COMPARE(window->side_panel_container()->width(), SidePanel::kShownWidth);

        Q_EMIT panel->patient_ready("1001", QJsonObject{{"patnum", 1001}, {"name", "Müller"}});
        QCOMPARE(patient->patient().value("patnum").toString(), QString("1001"));
        QCOMPARE(travel->current_patient.value("name").toString(), QString("Müller"));
        Q_EMIT panel->patient_ready("1002", QJsonObject{{"patnum", 1002}, {"name", "Schmidt"}});
        QCOMPARE(patient->patient().value("patnum").toString(), QString("1002"));
        QCOMPARE(patient->patient().value("nr").toString(), QString("1002"));
        QCOMPARE(travel->current_patient.value("name").toString(), QString("Schmidt"));
        QVERIFY(travel->patient_line->text().contains("Schmidt"));
        // An empty record: the tab reloads by number; the travel tab is left alone.
        Q_EMIT panel->patient_ready("1003", QJsonObject{});
        QCOMPARE(patient->patnum(), QString("1003"));
        QCOMPARE(travel->current_patient.value("name").toString(), QString("Schmidt"));
    }

    // Losing the server shows the real dialog; its return closes it and
    // shows the notice that closes itself.
    void connectionMonitorShowsTheRealDialogs()
    {
        bool restored_seen = false;
        QTimer watch;
        watch.setInterval(10);
        connect(&watch, &QTimer::timeout, this, [&] {
            if (shown_top_level<connection::ConnectionRestoredDialog>())
                restored_seen = true;
        });
        watch.start();
        for (const char* path : {"", "docs", "health"})
            demo.on("GET", path, quendal::test::Reply::dropConnection());
        connection::ConnectionDialog* lost = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((lost = shown_top_level<connection::ConnectionDialog>()) != nullptr, 10000);
        // It guards the main window (its own windows stay usable).
        QCOMPARE(lost->parentWidget(), static_cast<QWidget*>(window));

        for (const char* path : {"", "docs", "health"})
            demo.on("GET", path, quendal::test::Reply::json(QJsonObject{{"Server", "quenDal"}}));
        QTRY_VERIFY_WITH_TIMEOUT(!shown_top_level<connection::ConnectionDialog>(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(restored_seen, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!shown_top_level<connection::ConnectionRestoredDialog>(), 10000);
        QVERIFY(window->statusBar()->currentMessage().endsWith(" - Serververbindung wiederhergestellt."));
    }

    // Over a registered relay device the chat dials the relay's WebSocket
    // with the device certificate, not the server's chat port.
    void chatFollowsTheClientOntoTheRelay()
    {
        chattest::TestPki pki;
        QVERIFY2(pki.ok, qPrintable(pki.error));
        chattest::WsTlsServer relay(pki);
        const QString host = QString("127.0.0.1:%1").arg(relay.port());
        discovery_test::register_device(pki.client_cert, pki.client_key, host);
        qputenv("QUENDAL_RELAY_HOST", host.toUtf8());
        qputenv("QUENDAL_RELAY_CA_FILE", pki.ca.toUtf8());
        const QString before = config::base_url();
        config::update_config({{"base_url", relay::relay_base_url()}});
        QVERIFY(relay::using_relay());

        QWidget parent;
        QWidget* tab = Registry::instance().create(Host::Tab, keys::tab::kChat, &parent);
        QVERIFY(qobject_cast<chat::ChatTabUI*>(tab));
        QTRY_VERIFY_WITH_TIMEOUT(!relay.received().isEmpty(), 20000);
        QCOMPARE(relay.received().first().value("token").toString(), config::get_access_token());
        QCOMPARE(relay.peer_errors(), 0);

        delete tab;
        config::update_config({{"base_url", before}});
        qputenv("QUENDAL_RELAY_HOST", "127.0.0.1:9");
        qunsetenv("QUENDAL_RELAY_CA_FILE");
        QDir(relay::device_dir()).removeRecursively();
    }
};

QTEST_MAIN(TestAssembly)
#include "test_assembly.moc"
