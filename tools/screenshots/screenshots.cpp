// Pictures of the client's main road for review (a tool, not a test): the
// login card and its error, the main window, the patient window, the
// viewer with its sidebar and the archive tab, against the demo practice in
// this process; then every window of the layout tour (tests/app/layout) at
// its opening size on the platform's screen, into "<output folder>/tour".
//
// screenshots <output folder>

#include "app/wiring.h"
#include "archive/archive_register.h"
#include "archive/inbox/archive_lists.h"
#include "archive/viewer/fileviewer.h"
#include "core/messages.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/session/login_dialog.h"
#include "core/ui/dialogs.h"
#include "core/shell/appearance.h"
#include "core/shell/mainwindow.h"
#include "core/startup/startup.h"
#include "core/viewer_open.h"
#include "core/worker_keeper.h"
#include "patient/window/patient_container.h"
#include "patient/window/patient_files.h"
#include "patient/window/patshow.h"
#include "tests/app/layout/layout_tour.h"
#include "tests/support/fakeserver.h"
#include "tools/demo_server/demodata.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstdio>
#include <functional>

using namespace quendal;

namespace {

// Output folder, set in main before the first picture; save and tour_pictures build their paths
// from it.
QString g_out;
// Suffix of the file names that save writes: "01-login" with "light" becomes "01-login-light.png".
// The tour's files do not carry it.
QString g_theme;

// Tests done before the clock, so a condition that already holds returns at once. On timeout it
// returns false; the callers here ignore that and check their pointers instead, so a window that
// never appears delays the run but does not end it.
bool wait_until(const std::function<bool()>& done, int ms = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        // processEvents returns early when nothing is pending, so the short sleep after it keeps
        // the loop from spinning at full load.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// The condition never holds, so this lasts the whole time while events are still handled: layouts,
// paints and server answers go on during the pause.
void settle(int ms = 300)
{
    wait_until([] { return false; }, ms);
}

// Accepts null, so a window that did not appear costs one picture and a line on stderr, not the
// run.
void save(QWidget* w, const QString& name)
{
    if (!w) {
        std::fprintf(stderr, "nicht gefunden: %s\n", qPrintable(name));
        return;
    }
    const QString file = QDir(g_out).filePath(QStringLiteral("%1-%2.png").arg(name, g_theme));
    // grab renders the widget itself, so windows lying over it do not show in the picture. The
    // path is printed only once the file is written.
    if (w->grab().save(file))
        std::printf("%s\n", qPrintable(file));
}

// Returns the first visible top-level window of type T, or null. Qt gives no order for these
// windows, so with two of the same type open either may come back.
template <class T>
T* shown()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible())
            return t;
    return nullptr;
}

// Finds the tab by its kind, not by a fixed position. Without a match the current tab stays; with
// several the last one wins.
void select_tab(MainWindow* window, QLatin1String kind)
{
    for (int i = 0; i < window->tab_widget()->count(); ++i)
        if (window->kind_at(i) == kind)
            window->tab_widget()->setCurrentIndex(i);
}

void login_pictures(test::FakeServer& demo)
{
    config::update_config({{QStringLiteral("base_url"), demo.baseUrl()}});
    Login login;
    login.show();
    settle();
    save(&login, QStringLiteral("01-login"));

    // The login's own message card, shown and drawn here instead of run.
    dialogs::set_modal_hook([](QDialog* d) {
        // show does not block as exec would, so the card can be drawn and saved here; the returned
        // code then stands in for the user's answer.
        d->show();
        settle(300);
        save(d, QStringLiteral("02-login-error"));
        return int(QDialog::Accepted);
    });
    login.username_edit()->setText(QStringLiteral("arzt"));
    // Differs from the password "demo" that main seeds, so the login is refused and the error card
    // appears.
    login.password_edit()->setText(QStringLiteral("falsch"));
    login.login_button()->click();
    // The server's answer may arrive after click has returned, so the hook must stay installed
    // during this pause.
    settle(500);
    // Without this reset a later dialog that uses the hook would overwrite the 02-login-error
    // picture.
    dialogs::set_modal_hook({});
    // Stays installed for road_pictures and tour_pictures too: messages go to stderr and are
    // answered with Ok, so none waits for a user.
    msg::set_hook([](const msg::Request& r) {
        std::fprintf(stderr, "Meldung: %s: %s\n", qPrintable(r.title), qPrintable(r.text));
        return QMessageBox::Ok;
    });
}

void road_pictures(test::FakeServer& demo)
{
    config::update_config({{QStringLiteral("base_url"), demo.baseUrl()}});
    // The token comes straight from the server, so no login window is needed for the rest of the
    // road.
    config::set_access_token(demo.issueToken(QStringLiteral("arzt")));
    config::create_userinfo();

    auto* window = new MainWindow;
    app::attach_main_window(window);
    window->resize(1333, 800);
    window->show();
    settle(1500);
    save(window, QStringLiteral("03-main-window"));

    window->open_patient(QStringLiteral("1001"));
    PatShow* patient = nullptr;
    wait_until([&] { return (patient = shown<PatShow>()) != nullptr; });
    // The window appears before its rows are loaded, and the click on cell 0, 0 below needs a row.
    // If the patient window never came, this wait runs its full ten seconds as well.
    wait_until([&] {
        return patient && patient->container(0) && patient->container(0)->patwidget
            && patient->container(0)->patwidget->table()->rowCount() > 0;
    });
    settle(500);
    save(patient, QStringLiteral("04-patient-window"));

    if (patient && patient->container(0) && patient->container(0)->patwidget) {
        patient->container(0)->patwidget->cell_clicked(0, 0);
        fileviewer::PdfViewer* viewer = nullptr;
        wait_until([&] {
            // Asked again in every round, because the viewer may not exist until the click has
            // been handled; the cast gives null until then.
            viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg());
            return viewer && viewer->isVisible() && viewer->tab_widget()->count() > 0;
        });
        // An open tab does not mean that its page is drawn, hence the fixed pause on top of the
        // wait.
        settle(1500);
        save(viewer, QStringLiteral("05-viewer"));
        if (viewer)
            viewer->close();
        patient->close();
    }

    select_tab(window, keys::tab::kArchiv);
    wait_until([&] {
        auto* inbox = window->findChild<ScanTabUI*>();
        return inbox && inbox->row_count() > 0;
    });
    settle(500);
    save(window, QStringLiteral("06-archive"));

    // An inbox document: the viewer with the metadata sidebar.
    if (auto* inbox = window->findChild<ScanTabUI*>(); inbox && inbox->row_count() > 0) {
        // The point is in the row's own coordinates. QTest sends a real press and release, so the
        // row reacts as it does to a user.
        QTest::mouseClick(inbox->row_at(0), Qt::LeftButton, {}, QPoint(300, 30));
        fileviewer::PdfViewer* viewer = nullptr;
        wait_until([&] {
            viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg());
            return viewer && viewer->isVisible() && viewer->tab_widget()->count() > 0;
        });
        if (viewer)
            viewer->resize(1400, 900);
        settle(2000);
        save(viewer, QStringLiteral("07-viewer-sidebar"));
        if (viewer)
            viewer->close();
    }

    // A document the server suggests a patient for: the sidebar with the suggestion.
    viewer::OpenRequest request;
    // Opens the document by its file name, without going through a row of the inbox.
    request.label = QStringLiteral("20.01.2025");
    request.file = QStringLiteral("scan_20250120_074512.pdf");
    viewer::open(request);
    fileviewer::PdfViewer* suggested = nullptr;
    wait_until([&] {
        suggested = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg());
        return suggested && suggested->isVisible() && suggested->tab_widget()->count() > 0;
    });
    if (suggested)
        suggested->resize(1400, 900);
    settle(2000);
    save(suggested, QStringLiteral("08-viewer-suggestion"));
    if (suggested)
        suggested->close();
    delete window;
}

// The same windows as the layout check, named as it names them.
void tour_pictures(test::FakeServer& demo)
{
    config::update_config({{QStringLiteral("base_url"), demo.baseUrl()}});
    config::set_access_token(demo.issueToken(QStringLiteral("arzt")));
    config::create_userinfo();
    const QString folder = QDir(g_out).filePath(QStringLiteral("tour"));
    QDir().mkpath(folder);
    auto* window = new MainWindow;
    app::attach_main_window(window);
    window->show();
    settle(1000);
    int n = 0;
    layout::tour(window, [&](const QString& name, QWidget* w) {
        QString file = name;
        // Each run of other characters becomes one underscore, so a name such as "Suche / Neu"
        // turns into "Suche_Neu" and cannot add a folder to the path.
        file.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9ÄÖÜäöüß_-]+")), QStringLiteral("_"));
        // Padding to three digits (001, 002, ... 010) keeps the files in tour order when sorted by
        // name.
        file = QDir(folder).filePath(QStringLiteral("%1-%2.png").arg(++n, 3, 10, QLatin1Char('0')).arg(file));
        if (w->grab().save(file))
            std::printf("%s\n", qPrintable(file));
    }, [&demo] {
        // Second callback: changes the account from arzt to admin at the moment the tour calls it.
        config::set_access_token(demo.issueToken(QStringLiteral("admin")));
        config::create_userinfo();
    });
    delete window;
}

} // namespace

// Returns 1 only if the demo practice cannot be seeded or started; a missing picture does not
// change the exit code.
int main(int argc, char** argv)
{
    // Both calls must stay ahead of the QApplication, which takes up process-wide Qt settings when
    // it is constructed.
    prepare_process();
    prepare_web_engine();
    QApplication application(argc, argv);
    prepare_application(&application);
    g_out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("build/screenshots");
    QDir().mkpath(g_out);

    // Declared before the server and so destroyed after it: the folder outlives the server that
    // uses it.
    QTemporaryDir data;
    test::FakeServer demo;
    QString error;
    // Seeding renders PDFs and so needs the application created above. The server starts only if
    // seeding succeeded.
    if (!demo::seedDemoServer(demo, {data.path(), QStringLiteral("demo")}, &error) || !demo.start()) {
        std::fprintf(stderr, "Demo-Server: %s\n", qPrintable(error));
        return 1;
    }
    app::register_all();
    app::install_main_window_seams();

    // Light only: without a desktop the palette stays light, so dark icons
    // would be judged against the wrong background.
    appearance::set_override(appearance::Theme::Light);
    g_theme = QStringLiteral("light");
    login_pictures(demo);
    road_pictures(demo);
    tour_pictures(demo);
    // Gives background workers up to ten seconds to finish before the server, its folder and the
    // application are destroyed on return.
    WorkerKeeper::instance().wait_idle(std::chrono::seconds(10));
    return 0;
}
