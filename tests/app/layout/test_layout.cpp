// The assembled client at its opening sizes on the screens of a practice
// (1366 × 768 and 1600 × 1000, and the laptops that scale: 1920 × 1080 at
// 150 %, 1366 × 768 at 125 %): every window the tour reaches shows all its
// text, fits the screen, has no overlapping widgets, every button within
// reach, no character without a font and a way to close it. The program
// runs itself once per screen, since the offscreen platform's screen is
// fixed when the application starts; ctest runs one entry per screen.
//
// A scaled screen is one whose platform reports its size in device pixels
// and a resolution above 96 dpi, from which Qt takes the scale as it does on
// X11 (Xft.dpi) and Windows: the offscreen screen's "logicalDpi". Its "dpr"
// would model a platform that lays out in logical pixels itself, and
// QT_SCALE_FACTOR a user's override on top of what the platform reports.

#include "app/wiring.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/session/connection_monitor.h"
#include "core/shell/mainwindow.h"
#include "core/startup/startup.h"
#include "core/ui/fit.h"
#include "core/worker_keeper.h"
#include "tests/app/layout/layout_check.h"
#include "tests/app/layout/layout_tour.h"
#include "tests/support/fakeserver.h"
#include "tools/demo_server/demodata.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMap>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSet>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <optional>

using namespace quendal;

namespace {

const char* const kScreenVariable = "QUENDAL_LAYOUT_SCREEN";
// Device pixels, and the scale after "@": 1920x1080@1.5 is a logical 1280 × 720.
const QStringList kScreens = {QStringLiteral("1366x768"), QStringLiteral("1600x1000"),
                              QStringLiteral("1920x1080@1.5"), QStringLiteral("1366x768@1.25"),
                              QStringLiteral("1366x768@1.5")};

// Below this many logical pixels a window may be tight (a text cut, widgets
// squeezed) but still lies on the screen with every button within reach.
const QSize kTightBelow(1000, 600);

bool tight_finding(const QString& finding)
{
    return finding.startsWith(QLatin1String("window: ")) || finding.contains(QLatin1String(": button "));
}

struct Screen {
    QSize pixels;
    double dpr = 1;
    QSize logical() const { return QSize(qRound(pixels.width() / dpr), qRound(pixels.height() / dpr)); }
};

Screen parse_screen(const QString& text)
{
    const QStringList at = text.split(QLatin1Char('@'));
    const QStringList wh = at.value(0).split(QLatin1Char('x'));
    Screen s{QSize(wh.value(0).toInt(), wh.value(1).toInt()), at.size() > 1 ? at.value(1).toDouble() : 1.0};
    if (s.dpr <= 0)
        s.dpr = 1;
    return s;
}

} // namespace

class TestLayout : public QObject {
    Q_OBJECT
    QTemporaryDir data;
    test::FakeServer demo;
    MainWindow* window = nullptr;
    std::optional<QSet<QString>> toured; // the window keys the tour showed, once it ran

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(demo::seedDemoServer(demo, {data.path(), "pw"}, &error), qPrintable(error));
        QVERIFY(demo.start());
        msg::set_hook([](const msg::Request& r) {
            qInfo() << "message" << r.title << r.text;
            return QMessageBox::Ok;
        });
        config::update_config({{"base_url", demo.baseUrl()}});
        config::set_access_token(demo.issueToken("arzt"));
        QVERIFY(config::create_userinfo());
        app::register_all();
        app::install_main_window_seams();
        window = new MainWindow;
        app::attach_main_window(window);
        window->show();
        layout::settle(500);
    }

    void cleanupTestCase()
    {
        delete window;
        connection::stop_connection_monitor();
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(10));
    }

    void theScreenIsTheOneAsked()
    {
        const Screen asked = parse_screen(qEnvironmentVariable(kScreenVariable));
        QScreen* screen = QGuiApplication::primaryScreen();
        QCOMPARE(screen->availableGeometry().size(), asked.logical());
        QCOMPARE(screen->devicePixelRatio(), asked.dpr);
    }

    // The check itself: a tab label and a button text made longer than
    // their widgets are found; a text elided on purpose with the whole
    // text in its tooltip is not.
    void theCheckSeesCutText()
    {
        QWidget w;
        w.resize(300, 200);
        auto* button = new QPushButton(QStringLiteral("Sehr lange Beschriftung eines Knopfs"), &w);
        button->setGeometry(10, 10, 80, 30);
        auto* tabs = new QTabBar(&w);
        tabs->setStyleSheet(QStringLiteral("QTabBar::tab { width: 60px; }"));
        tabs->setExpanding(false);
        tabs->addTab(QStringLiteral("Wiederherstellen"));
        tabs->setGeometry(10, 50, 200, 30);
        auto* label = new QLabel(QStringLiteral("Kurz"), &w);
        label->setGeometry(10, 100, 100, 30);
        // Cut with its whole text in the tooltip: a finding only where it
        // names what the window shows.
        auto* heading = new ElidingLabel(QStringLiteral("KW 52, 21.12. - 27.12.2026"), &w);
        heading->set_heading(true);
        heading->setGeometry(120, 100, 40, 30);
        auto* line = new ElidingLabel(QStringLiteral("Befundbericht_Kardiologie_Dezember.pdf"), &w);
        line->setGeometry(170, 100, 40, 30);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QStringList found = layout::check_window(&w, QRect(0, 0, 1366, 768));
        QVERIFY2(found.filter(QStringLiteral("QPushButton")).size() == 1, qPrintable(found.join('\n')));
        QVERIFY2(found.filter(QStringLiteral("tab \"Wiederherstellen\"")).size() == 1, qPrintable(found.join('\n')));
        QVERIFY2(found.filter(QStringLiteral("Kurz")).isEmpty(), qPrintable(found.join('\n')));
        QVERIFY2(found.filter(QStringLiteral("heading \"KW 52")).size() == 1, qPrintable(found.join('\n')));
        QVERIFY2(found.filter(QStringLiteral("Befundbericht")).isEmpty(), qPrintable(found.join('\n')));
        heading->setGeometry(120, 130, 400, 30);
        QVERIFY2(layout::check_window(&w, QRect(0, 0, 1366, 768)).filter(QStringLiteral("KW 52")).isEmpty(),
                 "a whole heading was found cut");

        button->setGeometry(10, 10, 80, 80);
        QVERIFY2(!layout::check_window(&w, QRect(0, 0, 1366, 768)).filter(QStringLiteral("overlaps")).isEmpty(),
                 "overlapping siblings not found");
        QVERIFY(!layout::check_window(&w, QRect(0, 0, 200, 100)).filter(QStringLiteral("larger than")).isEmpty());
        w.move(1200, 700); // fits, but reaches past the lower right corner
        QTRY_VERIFY(w.frameGeometry().bottom() >= 768);
        QVERIFY2(!layout::check_window(&w, QRect(0, 0, 1366, 768)).filter(QStringLiteral("reaches past")).isEmpty(),
                 qPrintable(layout::check_window(&w, QRect(0, 0, 1366, 768)).join('\n')));
        QVERIFY(!layout::drawable(0x10FFFD)); // private use, no font
        QVERIFY(layout::drawable(U'ä'));
    }

    // A button is out of reach below the window's edge, squashed to
    // nothing, or past a scroll area that cannot scroll there; inside one
    // that scrolls, it is within reach.
    void theCheckSeesButtonsOutOfReach()
    {
        QWidget w;
        w.resize(300, 200);
        auto* below = new QPushButton(QStringLiteral("Speichern"), &w);
        below->setGeometry(10, 180, 100, 30);
        auto* flat = new QPushButton(QStringLiteral("Löschen"), &w);
        flat->setGeometry(120, 10, 100, 2);
        auto* area = new QScrollArea(&w);
        area->setGeometry(10, 40, 200, 100);
        auto* content = new QWidget;
        content->resize(200, 400);
        auto* scrolled = new QPushButton(QStringLiteral("Weiter"), content);
        scrolled->setGeometry(10, 350, 100, 30);
        area->setWidget(content);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QRect screen(0, 0, 1366, 768);
        QStringList found = layout::check_window(&w, screen);
        QVERIFY2(found.filter(QStringLiteral("\"Speichern\"")).filter(QStringLiteral("button cut")).size() == 1,
                 qPrintable(found.join('\n')));
        QVERIFY2(found.filter(QStringLiteral("squashed")).size() == 1, qPrintable(found.join('\n')));
        QVERIFY2(found.filter(QStringLiteral("Weiter")).isEmpty(), qPrintable(found.join('\n')));
        area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        found = layout::check_window(&w, screen);
        QVERIFY2(found.filter(QStringLiteral("Weiter")).filter(QStringLiteral("cannot scroll")).size() == 1,
                 qPrintable(found.join('\n')));
        // A window partly off the screen has its buttons there off it too.
        below->setGeometry(10, 150, 100, 30);
        found = layout::check_window(&w, QRect(0, 0, 1366, w.geometry().top() + 160));
        QVERIFY2(!found.filter(QStringLiteral("button off the screen")).isEmpty(), qPrintable(found.join('\n')));
    }

    void everyWindowShowsAllItsText()
    {
        QMap<QString, QStringList> findings;
        QStringList seen;
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        const bool tight = available.width() < kTightBelow.width() || available.height() < kTightBelow.height();
        toured = layout::tour(
            window,
            [&](const QString& name, QWidget* w) {
                seen << name;
                for (const QString& f : layout::check_window(w, available))
                    if (!findings[name].contains(f) && (!tight || tight_finding(f)))
                        findings[name] << f;
            },
            [this] {
                config::set_access_token(demo.issueToken("admin"));
                config::create_userinfo();
            });
        qInfo().noquote() << "looked at:" << seen.join(QStringLiteral(", "));
        QStringList report;
        for (auto it = findings.cbegin(); it != findings.cend(); ++it)
            if (!it.value().isEmpty())
                report << it.key() + QStringLiteral(":\n    ") + it.value().join(QStringLiteral("\n    "));
        for (const QString& r : report)
            qInfo().noquote() << r;
        QVERIFY2(report.isEmpty(), qPrintable(QStringLiteral("on %1:\n").arg(qEnvironmentVariable(kScreenVariable))
                                              + report.join(QLatin1Char('\n'))));
        QVERIFY2(seen.size() > 60, "the tour missed windows");
    }

    // Every window key of the table was shown by the tour, or is listed
    // with the reason it cannot be; the list names only keys not shown.
    void everyWindowKeyIsToured()
    {
        if (!toured)
            QSKIP("the tour did not run");
        const QMap<QString, QString>& skipped = layout::windows_not_toured();
        QStringList missing, stale;
        for (const keys::Key& k : keys::window::kAll) {
            const QString key(k);
            if (skipped.contains(key) ? toured->contains(key) : !toured->contains(key))
                (skipped.contains(key) ? stale : missing) << key;
            else if (skipped.contains(key) && skipped.value(key).trimmed().isEmpty())
                missing << key + QStringLiteral(" (listed without a reason)");
        }
        for (auto it = skipped.cbegin(); it != skipped.cend(); ++it)
            if (std::find(std::begin(keys::window::kAll), std::end(keys::window::kAll), it.key()) == std::end(keys::window::kAll))
                stale << it.key();
        QVERIFY2(missing.isEmpty(), qPrintable("windows the tour did not show: " + missing.join(", ")));
        QVERIFY2(stale.isEmpty(), qPrintable("listed as not toured, but shown or unknown: " + stale.join(", ")));
    }
};

// Without a screen asked for, runs itself once per screen; with one, makes
// the offscreen platform's screen that size and runs the tests.
int main(int argc, char** argv)
{
    const QString screen = qEnvironmentVariable(kScreenVariable);
    if (screen.isEmpty()) {
        QCoreApplication core(argc, argv);
        int failed = 0;
        for (const QString& s : kScreens) {
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QString::fromLatin1(kScreenVariable), s);
            child.setProcessEnvironment(env);
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start(QCoreApplication::applicationFilePath(), QCoreApplication::arguments().mid(1));
            if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
                ++failed;
        }
        return failed;
    }
    const Screen asked = parse_screen(screen);
    const QJsonObject config{{"screens", QJsonArray{QJsonObject{{"name", "layout"},
                                                                {"x", 0},
                                                                {"y", 0},
                                                                {"width", asked.pixels.width()},
                                                                {"height", asked.pixels.height()},
                                                                {"logicalDpi", 96 * asked.dpr},
                                                                {"logicalBaseDpi", 96},
                                                                {"dpr", 1}}}}};
    const QString file = QDir::temp().filePath(QStringLiteral("layout-screen-%1.json").arg(QString(screen).replace('@', '-')));
    {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly))
            return 2;
        f.write(QJsonDocument(config).toJson());
    }
    qputenv("QT_QPA_PLATFORM", QStringLiteral("offscreen:configfile=%1").arg(file).toUtf8());
    QApplication app(argc, argv);
    prepare_application(&app);
    app.setQuitOnLastWindowClosed(false);
    TestLayout test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_layout.moc"
