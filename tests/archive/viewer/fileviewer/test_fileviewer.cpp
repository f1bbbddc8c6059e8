/*
 * Drives the document viewer window against a scripted HTTP server and checks what the user and
 * the server would see. A test sets the server's answers by method and path, opens documents
 * through the viewer's opening functions, presses buttons or calls window methods, then compares
 * tabs, message boxes and the request log. Hooks stand in for message boxes and file dialogs, so
 * no test waits for a person. The window, configuration, registry and preferences are
 * process-wide, so init() rebuilds them and cleanup() discards them around each row. Downloads run
 * on workers, which is why many checks wait on the event loop.
 */
#include "archive/archive_register.h"
#include "archive/speech/speech_bar.h"
#include "archive/speech/speech_engine.h"
#include "archive/speech/speech_reader.h"
#include "archive/viewer/fileviewer.h"
#include "archive/viewer/fileviewer_sidebar.h"
#include "archive/viewer/fileviewer_web.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"
#include "core/messages.h"
#include "core/registry.h"
#include "core/session/secret_store.h"
#include "core/net/servcon.h"
#include "core/registry_keys.h"
#include "core/ui/dialogs.h"
#include "core/ui/load_slot.h"
#include "core/session/user_prefs.h"
#include "core/viewer_open.h"
#include "tests/archive/viewer/pageview/pdf_fixtures.h"
#include "tests/support/fakeserver.h"
#include "tests/support/full_disk.h"
#include "tests/support/held_port.h"

#include <QApplication>
#include <QDialog>
#include <QFileInfo>
#include <QJsonObject>
#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QMenu>
#include <QPrinter>
#include <QWebEngineSettings>
#include <QTabBar>
#include <QTabWidget>
#include <QWebEngineScriptCollection>
#include <QTemporaryDir>
#include <QToolButton>
#include <QWebEngineView>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::fileviewer;
using quendal::test::FakeServer;
using quendal::test::HeldPort;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

// Lets Reply be a column type in the data tables and be read back with QFETCH. The macro
// specialises a Qt template, so it has to stand at global scope, outside the namespaces, with the
// type's full name.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// Builds the server's answer to a fileinfo request. patnum is a raw QJsonValue so that a test can
// send it as text ("1234"), as a number (77) or as null; null, the default, is a document without
// a patient.
QJsonObject detail(const QString& file, const QJsonValue& patnum = QJsonValue::Null, const QString& desc = {})
{
    return {{"date", "2026-12-01"}, {"file", file},   {"source", "Scan"}, {"sender", "von"},
            {"client", "Dr. Weber"}, {"patnum", patnum}, {"diagnose", ""},  {"desc", desc}};
}

// Null when no window is registered or the registered object is of another class, so callers check
// the result before using it.
PdfViewer* viewer_window()
{
    return qobject_cast<PdfViewer*>(config::pdfdlg());
}

// A compose dialog that records what it was given and sends at once.
struct ComposeRecorder {
    // Filled when the viewer opens the dialog; tests read the mode, the accounts and the chosen
    // account from it afterwards.
    QVariantMap args;
    QStringList attachments_seen; // files present while the dialog ran
    bool accept = true;
};

} // namespace

// A compose dialog that hands over its mail as the real one does.
class ComposeProbe : public QDialog {
    Q_OBJECT
public:
    using QDialog::QDialog;
    // The test sets this before the dialog is accepted; it is what the registered send service
    // should then receive as its data.
    QJsonObject mail;
    // Q_INVOKABLE makes the method callable by name through the meta-object, so a caller holding a
    // plain QDialog can fetch the mail without knowing this class.
    Q_INVOKABLE QJsonObject get_email_data() const { return mail; }
};

// Qt Test runs each private slot as a test, apart from initTestCase, init, cleanup and the slots
// ending in _data. A _data slot fills the rows for the slot of the same name, and init and cleanup
// run around each row, not just around each function.
class TestFileViewer : public QObject {
    Q_OBJECT

    FakeServer server;
    HeldPort closed; // nothing listens: a connection to it is refused
    // Message boxes in the order they were raised since init(), so boxes[0] is the first one of
    // the running row. Many tests compare its exact size to prove that no further box appeared.
    QList<msg::Request> boxes;
    // Returned by the message hook for boxes that offer a Yes button. It starts as No, so a test
    // that expects a deletion to go through has to set Yes itself.
    QMessageBox::StandardButton answer = QMessageBox::No;
    // Three pages; the page label and the printed output are compared with that number.
    QByteArray pdf = fixtures::three_pages();

    // Opening a document takes two requests, one for the bytes and one for the details, and both
    // need a route. Deletion routes are left to the tests that expect a deletion.
    void serve_document(const QString& file, const QJsonObject& info)
    {
        server.on("GET", "file/" + file, Reply::raw(pdf, "application/pdf"));
        server.on("GET", "fileinfo/" + file, Reply::json(info));
    }

    // Deletes the window at once rather than through the event loop, then clears the registered
    // pointer so that the next opening starts without a window. Deleting null is harmless, so it
    // may be called when nothing is open.
    void drop_window()
    {
        delete config::pdfdlg();
        config::set_pdfdlg(nullptr);
    }

    // Opens a server document through the opening rule and waits for its tab.
    PdfViewer* open_document(const QString& file, bool right = false, int tabs = 1)
    {
        viewer::open_document("Befund", file, right);
        PdfViewer* w = viewer_window();
        if (!w)
            return nullptr;
        // The tab appears only after the worker has delivered the document, so the event loop has
        // to turn meanwhile. The number is the total expected in the window, not the number added:
        // a second document is opened with 2. On a timeout the caller gets null and fails its own
        // check.
        if (!QTest::qWaitFor([&] { return w->tab_widget()->count() == tabs; }, 5000))
            return nullptr;
        return w;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // Put in place for the whole run before the first init() sets an access token.
        set_secret_store(std::make_shared<MemorySecretStore>());
        logging::set_stderr_enabled(false);
        // The "refused" row of download_failures builds its address from this port, so a port of
        // zero would make that row meaningless.
        QVERIFY(closed.port());
        register_archive();
        fileviewer::set_sidebar_factory({}); // the basic sidebar: these tests count viewer requests
    }

    // Runs before each row. The configuration is reset first because the settings that follow are
    // written into it.
    void init()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        config::set_user(QJsonObject{{"id", "7"}, {"username", "mfa"}, {"role", "MFA"}});
        // An answer cached by an earlier row must not replace a request that this row counts.
        servcon::invalidate_cache();
        // Routes and log start empty, since tests compare exact request counts and rely on their
        // own answers alone.
        server.resetRoutes();
        server.clearLog();
        // Has to come before the overrides below, which it would otherwise remove again.
        clear_interval_overrides();
        set_interval_override("fileviewer.first_render", 1);
        // Clean-ups of other tests stay out of the request log.
        set_interval_override("fileviewer.load_done", 600000);
        // Emptied here and not in cleanup(), so boxes raised while the previous window was being
        // destroyed are dropped as well.
        boxes.clear();
        answer = QMessageBox::No;
        // Records the box and answers at once. A request offering Yes gets the current value of
        // answer, read at that moment, so a test may change it between two actions; anything else
        // is answered with Ok.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return r.buttons.testFlag(QMessageBox::Yes) ? answer : QMessageBox::Ok;
        });
        // Also drops the hook left by an earlier save test, whose lambda refers to local variables
        // that no longer exist.
        dialogs::set_file_hook({});
        // Loopback addresses keep the web tabs off the network. web_tabs compares complete URLs
        // built on these two values, so they change together.
        set_web_addresses("http://127.0.0.1:9/maps/place/", "http://127.0.0.1:9/start");
        // Starts with no dialogs registered. Tests that need a fax, share or compose dialog add
        // their own, and later_dialogs_open_as_placeholders depends on there being none.
        Registry::instance().clear();
    }

    // The window goes first, while the message hook is still set, so that a box raised during its
    // destruction would be recorded instead of shown. The registry follows last because its
    // entries hold references to the finished test's local variables.
    void cleanup()
    {
        drop_window();
        user_prefs::reset();
        msg::set_hook({});
        Registry::instance().clear();
    }

    // The opening rule: a new window when none is open or it was closed,
    // else a new tab in front.
    void opening_rule_data()
    {
        // The column "before" names the state the first window is left in, and "tabs" is the count
        // in the window that receives the second document. Only a window still visible is reused:
        // it ends with 2 tabs, the others with 1.
        QTest::addColumn<QString>("before");
        QTest::addColumn<bool>("new_window");
        QTest::addColumn<int>("tabs");
        QTest::newRow("no window") << "none" << true << 1;
        QTest::newRow("window open") << "visible" << false << 2;
        QTest::newRow("window closed") << "hidden" << true << 1;
        QTest::newRow("last tab closed") << "last tab closed" << true << 1;
        QTest::newRow("window destroyed") << "destroyed" << true << 1;
    }
    void opening_rule()
    {
        QFETCH(QString, before);
        QFETCH(bool, new_window);
        QFETCH(int, tabs);

        // A QPointer turns null when the window is destroyed, which lets the later checks tell a
        // hidden window from one that is gone.
        QPointer<PdfViewer> first;
        if (before != "none") {
            viewer::open_pdf(pdf, "Erstes");
            first = viewer_window();
            QVERIFY(first && first->isVisible());
            if (before == "hidden")
                first->close();
            else if (before == "last tab closed")
                first->close_current_tab();
            else if (before == "destroyed")
                delete first.data();
        }
        // A tab bar reads a single "&" as the mark of a shortcut letter, so the title has to reach
        // the tab with the sign doubled.
        viewer::open_pdf(pdf, "Fax & Befund");
        PdfViewer* w = viewer_window();
        QVERIFY(w);
        QVERIFY(w->isVisible());
        // In the rows "no window" and "window destroyed" first is null, so any window counts as
        // new there. In the row "window open" both pointers have to be equal.
        QCOMPARE(w != first.data(), new_window);
        QCOMPARE(w->tab_widget()->count(), tabs);
        QCOMPARE(w->tab_widget()->tabText(tabs - 1), QString("Fax && Befund"));
        // The new tab is appended and becomes current: with 2 tabs its index is 1.
        QCOMPARE(w->tab_widget()->currentIndex(), tabs - 1);
        QCOMPARE(w->windowTitle(), quendal::tr("{app} - File Viewer"));
        // Skipped when there was no first window or the test destroyed it itself. The old window
        // may go through a deferred deletion, so the check keeps the event loop turning.
        if (new_window && first) {
            QTRY_VERIFY(!first); // the replaced window is discarded
        }
    }

    void opener_from_worker_thread_reaches_gui()
    {
        std::thread t([this] { viewer::open_pdf(pdf, "Aus dem Hintergrund"); });
        // The GUI thread is blocked here until open_pdf returns, so the opener must hand its work
        // over without waiting for it. A blocking call into the GUI thread would hang in this
        // line.
        t.join();
        QTRY_VERIFY(viewer_window());
        // Widgets may only live in the GUI thread; a window built directly in the worker would
        // fail here.
        QCOMPARE(viewer_window()->thread(), qApp->thread());
        QCOMPARE(viewer_window()->tab_widget()->count(), 1);
    }

    // The right flag of the window that was created decides for every
    // document tab, whoever opens it later.
    void right_flag_collapses_every_document_tab_data()
    {
        QTest::addColumn<bool>("right");
        QTest::newRow("right") << true;
        QTest::newRow("not right") << false;
    }
    void right_flag_collapses_every_document_tab()
    {
        QFETCH(bool, right);
        serve_document("a.pdf", detail("a.pdf"));
        serve_document("b.pdf", detail("b.pdf"));
        PdfViewer* w = open_document("a.pdf", right);
        QVERIFY(w);
        // The second document asks for the opposite of the first. With right = true it passes
        // false, and both sidebars must still be collapsed, because the flag given at the window's
        // creation counts.
        QVERIFY(open_document("b.pdf", !right, 2));
        for (int i = 0; i < 2; ++i) {
            DocumentTab* tab = w->document_tab(i);
            QVERIFY(tab);
            QCOMPARE(tab->sidebar_collapsed(), right);
        }
        // The collapse button switches it.
        DocumentTab* tab = w->document_tab(1);
        tab->button("collapse")->click();
        QCOMPARE(tab->sidebar_collapsed(), !right);
        // The document opened last is current, so the current form is its sidebar. After the
        // switch to index 0 it has to be the other sidebar, which shows that the form follows the
        // tab.
        QCOMPARE(w->current_form(), tab->sidebar());
        w->tab_widget()->setCurrentIndex(0);
        QCOMPARE(w->current_form(), w->document_tab(0)->sidebar());
    }

    void result_brings_its_tab_to_the_front()
    {
        serve_document("a.pdf", detail("a.pdf"));
        serve_document("b.pdf", detail("b.pdf"));
        PdfViewer* w = open_document("a.pdf");
        QVERIFY(w);
        QVERIFY(open_document("b.pdf", false, 2));
        QCOMPARE(w->tab_widget()->currentIndex(), 1);
        DocumentSidebar* first = w->document_tab(0)->sidebar();
        // Emitted by hand in place of a sidebar that has a result to show. The second tab is in
        // front at this moment, so the window must find the tab belonging to the sender.
        Q_EMIT first->front_requested();
        QCOMPARE(w->tab_widget()->currentIndex(), 0);
        QCOMPARE(w->current_form(), first);
    }

    void document_tab_layout()
    {
        serve_document("a.pdf", detail("a.pdf", "1234"));
        PdfViewer* w = open_document("a.pdf");
        QVERIFY(w);
        DocumentTab* tab = w->document_tab(0);
        QVERIFY(tab);
        QCOMPARE(tab->toolbar()->height(), 44);
        // The page view's controls sit in the toolbar.
        QCOMPARE(tab->view()->page_label()->parentWidget(), tab->toolbar());
        // arg() replaces both places of %1, so the untranslated text becomes "Seite 1-3 von 3" for
        // the three-page document.
        QCOMPARE(tab->view()->page_label()->text(), quendal::tr("Seite 1-%1 von %1").arg(3));
        // The layout button is checked apart from these because it carries a sign as text that
        // changes with each click.
        for (const char* name : {"save", "print", "mail", "fax", "share", "delete", "collapse"}) {
            QToolButton* b = tab->button(name);
            QVERIFY2(b, name);
            QCOMPARE(b->size(), QSize(32, 32));
        }
        QToolButton* layout = tab->button("layout");
        QCOMPARE(layout->text(), QString("⇕"));
        layout->click();
        QCOMPARE(layout->text(), QString("⇔"));
        QCOMPARE(tab->view()->layout_mode(), QString("horizontal"));
        layout->click();
        // Comes from the patnum of the fileinfo answer, so the details have reached the sidebar by
        // the time the tab counts as open.
        QCOMPARE(tab->sidebar()->patient_number_text(), QString("1234"));
    }

    // What the download worker and the window make of the server's answers.
    void download_failures_data()
    {
        // Each row pairs one server answer with the box it must lead to. The column "status" is
        // the HTTP status passed on with the failure signal, and 0 stands for no complete answer
        // at all.
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("base");  // "" = the fake server, "refused" = a closed port
        QTest::addColumn<int>("kind");      // msg::Kind of the box
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("status");
        const int warning = int(msg::Kind::Warning), question = int(msg::Kind::Question);
        // Appended to the server's reason when deletion is offered. The blank line at its start is
        // also where the expected text of the load slot is cut off.
        const QString offer = "\n\nMöchten Sie diese Datei vom Server löschen?";

        // A 2xx status does not make the answer a document: with a JSON type the body is taken as
        // an error message, and its "detail" is the text shown.
        QTest::newRow("2xx JSON detail") << Reply::json(QJsonObject{{"detail", "Konvertierung läuft"}}) << ""
                                         << warning << "Fehler" << "Konvertierung läuft" << 200;
        QTest::newRow("2xx JSON without detail")
            << Reply::json(QJsonObject{{"x", 1}}) << "" << warning << "Fehler" << "Unbekannter Fehler" << 200;
        // The type counts as JSON despite the charset behind it. A body that cannot be parsed is
        // shown as it came, "kaputt{".
        QTest::newRow("2xx JSON type, broken body")
            << Reply::raw("kaputt{", "application/json; charset=utf-8") << "" << warning << "Fehler" << "kaputt{"
            << 200;
        QTest::newRow("404 detail") << Reply::error(404, "Datei nicht gefunden") << "" << warning << "Fehler"
                                    << "Datei nicht gefunden" << 404;
        // The HTML body is not shown to the user; a general sentence with the status takes its
        // place. Compare the next row, where a JSON body without "detail" leaves only "Status:
        // 403".
        QTest::newRow("404 not JSON") << Reply::raw("<html>weg</html>", "text/html", 404) << "" << warning
                                      << "Fehler" << "Datei konnte nicht geladen werden.\nStatus: 404" << 404;
        QTest::newRow("403 JSON without detail") << Reply::json(QJsonObject{{"error", "nein"}}, 403) << ""
                                                 << warning << "Fehler" << "Status: 403" << 403;
        // A "detail" that is a list and not a text is shown as compact JSON. Together with the
        // next row this fixes when deletion is offered: status 422 or 500 with a "detail" from the
        // server. The 404 row above has a detail too, yet gets a plain warning.
        QTest::newRow("422 validation list")
            << Reply::json(QJsonObject{{"detail", QJsonArray{QJsonObject{{"msg", "kaputt"}}}}}, 422) << "" << question
            << "Datei fehlerhaft" << QString("[{\"msg\":\"kaputt\"}]") + offer << 422;
        QTest::newRow("500 detail") << Reply::error(500, "PDF defekt") << "" << question << "Datei fehlerhaft"
                                    << "PDF defekt" + offer << 500;
        // Only the server's own words about the file offer to delete it; a
        // page in their place says nothing about the document.
        QTest::newRow("500 not JSON") << Reply::raw("Internal Server Error", "text/plain", 500) << "" << warning
                                      << "Fehler" << "Datei konnte nicht geladen werden.\nStatus: 500" << 500;
        QTest::newRow("500 proxy page")
            << Reply::raw("<!DOCTYPE html><html><body>Bad Gateway</body></html>", "text/html; charset=utf-8", 500)
            << "" << warning << "Fehler" << "Datei konnte nicht geladen werden.\nStatus: 500" << 500;
        QTest::newRow("422 JSON without detail") << Reply::json(QJsonObject{{"error", "x"}}, 422) << "" << warning
                                                 << "Fehler" << "Status: 422" << 422;
        // A proxy's page in place of the document: no damaged file, no offer to delete it.
        QTest::newRow("login page in place of the PDF")
            << Reply::raw("<!DOCTYPE html><html><body>Anmeldung</body></html>", "text/html") << "" << warning
            << "Fehler" << "Unerwartete Antwort des Servers." << 200;
        // Neither JSON nor HTML, and the status is 200, yet the bytes are no PDF. The content
        // itself has to be looked at, since this type says nothing about it.
        QTest::newRow("no PDF at all") << Reply::raw("GIF89a....", "application/octet-stream") << "" << warning
                                       << "Fehler" << "Unerwartete Antwort des Servers." << 200;
        // The empty Reply is a filler: the address of this row points to the closed port, so the
        // fake server is not asked.
        QTest::newRow("refused") << Reply() << "refused" << warning << "Fehler"
                                 << "Fehler beim Laden der Datei:\nDer Server ist nicht erreichbar." << 0;
        // The answer is held back for 1500 while the test sets the timeout to 400, so the download
        // gives up first and no status is known.
        QTest::newRow("no data in time")
            << Reply::raw(pdf, "application/pdf").withDelay(1500) << "" << warning << "Fehler"
            << "Fehler beim Laden der Datei:\nZeitüberschreitung: Der Server hat nicht rechtzeitig geantwortet."
            << 0;
    }
    void download_failures()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, base);
        QFETCH(int, kind);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(int, status);
        // Well below the delay of the row "no data in time" and still ample for the rows that
        // answer at once. It also applies to the reload at the end.
        set_interval_override("fileviewer.DOWNLOAD_TIMEOUT", 400);
        server.on("GET", "file/x.pdf", reply);
        server.on("GET", "fileinfo/x.pdf", Reply::json(detail("x.pdf")));
        if (base == "refused")
            config::update_config({{"base_url", QString("http://127.0.0.1:%1/").arg(closed.port())}});

        viewer::open_document("Befund", "x.pdf");
        PdfViewer* w = viewer_window();
        QVERIFY(w);
        // The spy is attached after the download was started. That works because the failure is
        // reported through the event loop, which does not turn before wait().
        QSignalSpy failed(w, &PdfViewer::download_failed);
        QVERIFY(failed.wait(5000));
        QCOMPARE(failed.at(0).at(1).toInt(), status);
        // One failure gives one box; a retry or a second report would show up here.
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(int(boxes[0].kind), kind);
        QCOMPARE(boxes[0].title, title);
        QCOMPARE(boxes[0].text, text);
        if (kind == int(msg::Kind::Question))
            QCOMPARE(boxes[0].default_button, QMessageBox::No);
        // A failed download adds no tab; the new window stays open.
        QCOMPARE(w->tab_widget()->count(), 0);
        QVERIFY(w->isVisible());
        // Declined: nothing is deleted.
        QVERIFY(server.requestsTo("DELETE", "/pfile/x.pdf").isEmpty());
        // Where the document would be: the reason and "Erneut laden", which
        // opens it once the server hands it out.
        QCOMPARE(w->load_slot()->state(), LoadSlot::State::Failed);
        // The slot shows the reason without the offer: "PDF defekt\n\nMöchten Sie ..." is cut at
        // the first blank line and leaves "PDF defekt".
        QCOMPARE(w->load_slot()->text(), kind == int(msg::Kind::Question) ? text.section("\n\n", 0, 0) : text);
        // Needed for the row "refused", whose address pointed to the closed port; for the others
        // it changes nothing. Serving the file again then replaces the failing answer before the
        // button is pressed.
        config::update_config({{"base_url", server.baseUrl()}});
        serve_document("x.pdf", detail("x.pdf"));
        w->load_slot()->retry_button()->click();
        // The state changes within the click itself, before the worker has answered, so this is
        // compared without waiting.
        QCOMPARE(w->load_slot()->state(), LoadSlot::State::Loading);
        QTRY_COMPARE(w->tab_widget()->count(), 1);
        QCOMPARE(w->load_slot()->state(), LoadSlot::State::Done);
        // The successful reload raises no box, so the one from the failure is still the only one.
        QCOMPARE(boxes.size(), 1);
    }

    // Also when the broken download is the document of the open tab.
    void delete_offered_after_broken_download_keeps_tabs_data()
    {
        QTest::addColumn<QString>("broken");
        QTest::newRow("another document") << "bad.pdf";
        QTest::newRow("the open document") << "a.pdf";
    }
    void delete_offered_after_broken_download_keeps_tabs()
    {
        QFETCH(QString, broken);
        serve_document("a.pdf", detail("a.pdf"));
        PdfViewer* w = open_document("a.pdf");
        QVERIFY(w);
        // Set after the first document was opened. In the row "the open document" it replaces a
        // working route, so the tab shows a file that can no longer be downloaded.
        server.on("GET", "file/" + broken, Reply::error(422, "Unlesbar"));
        // The two deletion routes differ: pfile/ removes the document itself, file/ only the
        // viewing copy made for the download.
        server.on("DELETE", "pfile/" + broken, Reply::json(QJsonObject{{"message", "success"}}));
        answer = QMessageBox::Yes;
        QSignalSpy failed(w, &PdfViewer::download_failed);
        viewer::open_document("Kaputt", broken);
        QVERIFY(failed.wait(5000));
        // No second question, the open tab stays.
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[1].title, QString("Gelöscht"));
        QCOMPARE(boxes[1].text, QString("Die Datei \"%1\" wurde erfolgreich gelöscht.").arg(broken));
        QCOMPARE(server.requestsTo("DELETE", "/pfile/" + broken).size(), 1);
        // In the second row the deleted file is the one shown in this tab; the tab stays all the
        // same, since the deletion belonged to the failed download.
        QCOMPARE(w->tab_widget()->count(), 1);
        QVERIFY(w->isVisible());
    }

    // One document in two tabs, the second one's sidebar edited but not
    // saved: each tool-bar action reads and changes the tab it was pressed
    // in, also after the tabs were reordered or the other one was closed.
    void toolbar_acts_on_its_own_tab_data()
    {
        // Four actions times three arrangements give 12 rows. The arrangements change tab
        // positions after opening, so an action bound to a position instead of its tab would fail.
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("arrangement");
        for (const char* action : {"fax", "share", "delete", "collapse"})
            for (const char* arrangement : {"as opened", "reordered", "other closed"})
                QTest::newRow(qPrintable(QString("%1, %2").arg(action, arrangement))) << action << arrangement;
    }
    void toolbar_acts_on_its_own_tab()
    {
        QFETCH(QString, action);
        QFETCH(QString, arrangement);
        serve_document("same.pdf", detail("same.pdf", "1001", "Erster Befund"));
        server.on("DELETE", "pfile/same.pdf", Reply::json(QJsonObject{{"message", "success"}}));
        QVariantMap fax_args, share_args;
        // Makes an opener that stores the arguments it is given and returns a dialog that closes
        // itself once events are processed. It writes through a reference, so the map passed in
        // must outlive the registration.
        const auto recorder = [](QVariantMap& into) {
            return [&into](QWidget* parent, const QVariantMap& args) -> QWidget* {
                into = args;
                auto* d = new QDialog(parent);
                QTimer::singleShot(0, d, &QDialog::reject);
                return d;
            };
        };
        Registry::instance().add(Host::Window, keys::window::kFaxSend, recorder(fax_args));
        Registry::instance().add(Host::Window, keys::window::kDocumentShare, recorder(share_args));
        PdfViewer* w = open_document("same.pdf");
        // The same file is opened twice on purpose, so the file name cannot tell the two tabs
        // apart.
        QVERIFY(w && open_document("same.pdf", false, 2));
        // Guarded pointers, because some rows close one of the tabs; the checks below use them to
        // see which is left.
        const QPointer<DocumentTab> first = w->document_tab(0), second = w->document_tab(1);
        // Works because initTestCase() selected the basic sidebar; its edit fields are changed
        // here without saving.
        auto* form = qobject_cast<BasicSidebar*>(second->sidebar());
        QVERIFY(form);
        // The server still has 1001 and "Erster Befund", so 2002 in the recorded arguments proves
        // that the second tab's fields were read, not the stored details or the first tab.
        form->patient_number_edit()->setText("2002");
        form->remarks_edit()->setPlainText("Zweiter Befund\nmit Verlauf");
        if (arrangement == "reordered") {
            // Swaps the tabs: the second document now sits at index 0 although it was opened at
            // index 1.
            w->tab_widget()->tabBar()->moveTab(1, 0);
            QCOMPARE(w->document_tab(0), second.data());
        } else if (arrangement == "other closed") {
            // With an index the method closes that tab, whichever is current. The tab object goes
            // later, hence the wait for the guarded pointer.
            w->close_current_tab(w->tab_widget()->indexOf(first));
            QTRY_VERIFY(!first);
        }
        w->tab_widget()->setCurrentWidget(second);
        QCOMPARE(w->current_form(), second->sidebar());
        // Matters for the delete action, which asks first; fax, share and collapse ask nothing
        // here.
        answer = QMessageBox::Yes;
        second->button(action)->click();

        if (action == "fax") {
            QCOMPARE(fax_args.value("file").toString(), QString("same.pdf"));
            QCOMPARE(fax_args.value("patnum").toLongLong(), 2002);
        } else if (action == "share") {
            QCOMPARE(share_args.value("patnum").toLongLong(), 2002);
            QCOMPARE(share_args.value("file").toString(), QString("same.pdf"));
            // The title is the first line of the remarks: "Zweiter Befund\nmit Verlauf" gives
            // "Zweiter Befund".
            QCOMPARE(share_args.value("title").toString(), QString("Zweiter Befund"));
            QCOMPARE(boxes.size(), 0);
        } else if (action == "delete") {
            QCOMPARE(server.requestsTo("DELETE", "/pfile/same.pdf").size(), 1);
            QCOMPARE(boxes.last().title, QString("Gelöscht"));
            // With another tab left, only the tab whose button was pressed goes, although the
            // remaining one shows the same, now deleted, file. In the rows "other closed" it was
            // the last tab and the window is hidden.
            if (first) {
                QTRY_VERIFY(!second);
                QCOMPARE(w->tab_widget()->count(), 1);
                QCOMPARE(w->document_tab(0), first.data());
                QVERIFY(w->isVisible());
            } else {
                QVERIFY(w->isHidden()); // it was the last tab
            }
        } else {
            QVERIFY(second->sidebar_collapsed());
        }
        // The other tab keeps what it had.
        if (first) {
            // In the rows "other closed" there is no first tab, so this part is skipped. Otherwise
            // its number, remarks and sidebar must be as they were when it was opened.
            QCOMPARE(first->sidebar()->patient_number_text(), QString("1001"));
            QCOMPARE(first->sidebar()->remarks_text(), QString("Erster Befund"));
            QVERIFY(!first->sidebar_collapsed());
        }
    }

    void vanished_document_adds_no_tab()
    {
        serve_document("a.pdf", detail("a.pdf"));
        PdfViewer* w = open_document("a.pdf");
        QVERIFY(w);
        // Shortened only now, after the first document was opened, and short enough that a
        // clean-up of the second one would fall within the wait below.
        set_interval_override("fileviewer.load_done", 1);
        set_interval_override("fileviewer.cleanup_delay", 1);
        server.on("GET", "file/gone.pdf", Reply::raw(pdf, "application/pdf"));
        // An empty object is the server's way of saying that the document is gone, even though its
        // bytes could still be downloaded.
        server.on("GET", "fileinfo/gone.pdf", Reply::json(QJsonObject{}));
        viewer::open_document("Weg", "gone.pdf");
        QTRY_COMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("Löschen"));
        QCOMPARE(boxes[0].text, QString("Die Datei existiert nicht mehr."));
        QCOMPARE(w->tab_widget()->count(), 1);
        QCOMPARE(w->current_form(), w->document_tab(0)->sidebar());
        // Far longer than the two shortened intervals, so a deletion of the viewing copy would
        // have been sent by now. Without the wait the next check would prove nothing.
        QTest::qWait(100);
        QVERIFY(server.requestsTo("DELETE", "/file/gone.pdf").isEmpty());
    }

    // A failed read of the detail is no vanished document.
    void unreadable_detail_is_no_vanished_document()
    {
        serve_document("a.pdf", detail("a.pdf"));
        PdfViewer* w = open_document("a.pdf");
        QVERIFY(w);
        server.on("GET", "file/proxy.pdf", Reply::raw(pdf, "application/pdf"));
        // Status 200 with an HTML body: the details could not be read, which differs from the
        // empty object above. The box is therefore an error titled "Fehler" and not the notice
        // "Löschen".
        server.on("GET", "fileinfo/proxy.pdf", Reply::raw("<html>Anmeldung</html>", "text/html"));
        viewer::open_document("Proxy", "proxy.pdf");
        QTRY_COMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("Fehler"));
        QCOMPARE(boxes[0].text, QString("Unerwartete Antwort des Servers."));
        QCOMPARE(w->tab_widget()->count(), 1);
    }

    void token_only_to_the_server()
    {
        FakeServer other;
        QVERIFY(other.start());
        other.on("GET", "stolen.pdf", Reply::raw(pdf, "application/pdf"));
        // Sends the download on to a second server on another port, which would receive the token
        // if the redirect were followed with it.
        server.on("GET", "file/r.pdf", Reply::redirect(other.url("stolen.pdf")));
        // Calls the worker's fetch directly, without a window or a message box, and waits for the
        // result.
        const DownloadResult r = PdfDownloadWorker::fetch("r.pdf");
        QVERIFY(!r.ok);
        // value(0) gives an empty record when no request arrived, so a missing request fails the
        // comparison instead of reading past the list.
        QCOMPARE(server.requestsTo("GET", "/file/r.pdf").value(0).bearerToken(), QString("tok"));
        // Not one request reached the other server, so the redirect was not followed at all.
        QCOMPARE(other.requestCount(), 0);

        // Without a token, no Authorization header at all.
        config::set_access_token(QString());
        server.on("GET", "file/n.pdf", Reply::raw(pdf, "application/pdf"));
        QVERIFY(PdfDownloadWorker::fetch("n.pdf").ok);
        QVERIFY(!server.requestsTo("GET", "/file/n.pdf").value(0).hasHeader("Authorization"));
    }

    // The viewing copy goes exactly once, the document itself never.
    void viewing_copy_deleted_once_data()
    {
        QTest::addColumn<bool>("close_tab");
        QTest::newRow("tab open") << false;
        QTest::newRow("window closed in between") << true;
    }
    void viewing_copy_deleted_once()
    {
        QFETCH(bool, close_tab);
        // Long enough to check that nothing has been deleted yet and to close the window before
        // the first interval ends, short enough to keep the test quick. Both are set before the
        // document is opened.
        set_interval_override("fileviewer.load_done", 60);
        set_interval_override("fileviewer.cleanup_delay", 60);
        serve_document("c.pdf", detail("c.pdf"));
        server.on("DELETE", "file/c.pdf", Reply::json(QJsonObject{{"message", "success"}}));
        PdfViewer* w = open_document("c.pdf");
        QVERIFY(w);
        QVERIFY(server.requestsTo("DELETE", "/file/c.pdf").isEmpty());
        if (close_tab) {
            w->close_current_tab();
            QVERIFY(w->isHidden());
            // Destroys the window as well, so the clean-up must not depend on it or on its tab.
            drop_window();
        }
        // The timers run on this thread's event loop.
        QTRY_COMPARE_WITH_TIMEOUT(server.requestsTo("DELETE", "/file/c.pdf").size(), 1, 5000);
        // Leaves time for a second deletion, for example one from the tab and one from the window,
        // before the count is compared again.
        QTest::qWait(300);
        QCOMPARE(server.requestsTo("DELETE", "/file/c.pdf").size(), 1);
        QVERIFY(server.requestsTo("DELETE", "/pfile/c.pdf").isEmpty());
        // The clean-up goes on behind the user's back and must not report anything.
        QCOMPARE(boxes.size(), 0);
    }

    void delete_action_data()
    {
        QTest::addColumn<QMessageBox::StandardButton>("confirm");
        QTest::addColumn<Reply>("reply");
        // Says whether the DELETE request goes out at all. The tab count afterwards is separate,
        // because a request that was sent but failed leaves both tabs in place.
        QTest::addColumn<bool>("sent");
        QTest::addColumn<int>("tabs_after");
        QTest::addColumn<QString>("text"); // of the last box
        // No further box follows a refusal, so the last box is the question itself. In the other
        // rows it is the report on the result.
        QTest::newRow("declined") << QMessageBox::No << Reply() << false << 2
                                  << "Sind Sie sicher, dass Sie die Datei löschen möchten?";
        // Only the message "success" counts as deleted. The rows below show status 200 with
        // another message, with an empty body and with an HTML page, and each of them is an error
        // that keeps the tab.
        QTest::newRow("success") << QMessageBox::Yes << Reply::json(QJsonObject{{"message", "success"}}) << true << 1
                                 << "Die Datei \"d.pdf\" wurde erfolgreich gelöscht.";
        QTest::newRow("refused by server")
            << QMessageBox::Yes << Reply::json(QJsonObject{{"message", "locked"}}) << true << 2
            << "Beim Löschen trat ein Fehler auf:\n{\"message\":\"locked\"}";
        QTest::newRow("empty answer") << QMessageBox::Yes << Reply::empty(200) << true << 2
                                   << "Beim Löschen trat ein Fehler auf:\nKeine Antwort vom Server";
        QTest::newRow("server error") << QMessageBox::Yes << Reply::empty(500) << true << 2
                                      << "Beim Löschen trat ein Fehler auf:\nFehler 500 vom Server.";
        QTest::newRow("proxy page") << QMessageBox::Yes << Reply::raw("<html>Anmeldung</html>", "text/html") << true
                                    << 2 << "Beim Löschen trat ein Fehler auf:\nUnerwartete Antwort des Servers.";
    }
    void delete_action()
    {
        QFETCH(QMessageBox::StandardButton, confirm);
        QFETCH(Reply, reply);
        QFETCH(bool, sent);
        QFETCH(int, tabs_after);
        QFETCH(QString, text);
        serve_document("d.pdf", detail("d.pdf"));
        serve_document("e.pdf", detail("e.pdf"));
        server.on("DELETE", "pfile/d.pdf", reply);
        PdfViewer* w = open_document("d.pdf");
        QVERIFY(w && open_document("e.pdf", false, 2));
        answer = confirm;
        // Brings the first tab to the front; e.pdf, opened last, was current.
        w->tab_widget()->setCurrentIndex(0);
        w->document_tab(0)->button("delete")->click();
        QCOMPARE(boxes.value(0).title, QString("Löschen"));
        QCOMPARE(boxes.value(0).default_button, QMessageBox::No);
        QCOMPARE(boxes.last().text, text);
        QCOMPARE(server.requestsTo("DELETE", "/pfile/d.pdf").size(), sent ? 1 : 0);
        QCOMPARE(w->tab_widget()->count(), tabs_after);
        // Makes sure the right tab was closed: d.pdf was deleted, so e.pdf must be left.
        if (tabs_after == 1)
            QCOMPARE(w->document_tab(0)->file(), QString("e.pdf"));
    }

    void delete_of_the_only_tab_closes_the_window()
    {
        serve_document("d.pdf", detail("d.pdf"));
        server.on("DELETE", "pfile/d.pdf", Reply::json(QJsonObject{{"message", "success"}}));
        PdfViewer* w = open_document("d.pdf");
        QVERIFY(w);
        answer = QMessageBox::Yes;
        w->delete_file(w->document_tab(0));
        QVERIFY(w->isHidden());
        viewer::open_pdf(pdf, "Neu");
        // A window hidden by the deletion of its last tab is treated like a closed one, so the
        // next opening builds another. The old pointer is only compared here, not used.
        QVERIFY(viewer_window() != w);
    }

    void save_locally_data()
    {
        // "chosen" is what the user enters in the dialog, "proposed" what the dialog suggests, and
        // "written" the file expected on disk, so the first row covers the suffix in both places:
        // "brief" is proposed as "brief.pdf" and "kopie" becomes "kopie.pdf".
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("chosen"); // "" = cancelled
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("proposed");
        QTest::addColumn<QString>("written"); // "" = nothing written
        QTest::addColumn<QString>("title");
        const Reply ok = Reply::raw(fixtures::three_pages(), "application/pdf");
        QTest::newRow("suffix added") << "brief" << "kopie" << ok << "brief.pdf" << "kopie.pdf"
                                      << "Erfolgreich gespeichert";
        // The check for the suffix ignores case: "scan.PDF" gets no second ".pdf".
        QTest::newRow("suffix kept") << "scan.PDF" << "kopie.pdf" << ok << "scan.PDF" << "kopie.pdf"
                                     << "Erfolgreich gespeichert";
        // Only the part after the last slash is proposed, while the request still names the full
        // path.
        QTest::newRow("name from a folder") << "2026/befund.pdf" << "b.pdf" << ok << "befund.pdf" << "b.pdf"
                                            << "Erfolgreich gespeichert";
        QTest::newRow("cancelled") << "brief.pdf" << "" << ok << "brief.pdf" << "" << "";
        QTest::newRow("not on the server") << "brief.pdf" << "k.pdf" << Reply::error(404, "weg") << "brief.pdf"
                                           << "" << "Fehler";
        // The download itself succeeds with status 200 but brings no document, so the title is
        // that of a failed save and not the "Fehler" of the 404 row above.
        QTest::newRow("JSON instead of PDF")
            << "brief.pdf" << "k.pdf" << Reply::json(QJsonObject{{"detail", "noch nicht fertig"}}) << "brief.pdf"
            << "" << "Fehler beim Speichern";
        // "block" is an ordinary file, so nothing can be written at "block/k.pdf".
        QTest::newRow("folder is a file") << "brief.pdf" << "block/k.pdf" << ok << "brief.pdf" << ""
                                        << "Fehler beim Speichern";
    }
    void save_locally()
    {
        QFETCH(QString, file);
        QFETCH(QString, chosen);
        QFETCH(Reply, reply);
        QFETCH(QString, proposed);
        QFETCH(QString, written);
        QFETCH(QString, title);
        QTemporaryDir dir;
        // Serves the last row as an obstacle and is the one file expected in the folder when
        // nothing was saved.
        QFile block(dir.filePath("block"));
        QVERIFY(block.open(QIODevice::WriteOnly));
        block.close();
        QString asked_title, asked_name, asked_filter;
        // Records what the dialog was asked to show. An empty list means that the user cancelled.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest& r) {
            asked_title = r.title;
            asked_name = r.proposed;
            asked_filter = r.filter;
            return chosen.isEmpty() ? QStringList() : QStringList{dir.filePath(chosen)};
        });
        server.on("GET", "file/" + file, reply);
        // Opens some document just to have a window; saving takes the file name and does not need
        // a tab showing it.
        viewer::open_pdf(pdf, "x");
        QSignalSpy finished(viewer_window(), &PdfViewer::local_save_finished);
        viewer_window()->save_file_locally(file);
        // A cancelled dialog starts no worker, so there is no signal to wait for, and the request
        // count below must be 0.
        if (!chosen.isEmpty())
            QVERIFY(finished.wait(5000)); // read on a worker
        QCOMPARE(asked_title, QString("PDF speichern unter"));
        QCOMPARE(asked_filter, QString("PDF Dateien (*.pdf);;Alle Dateien (*)"));
        QCOMPARE(asked_name, proposed);
        QCOMPARE(server.requestsTo("GET", "/file/" + file).size(), chosen.isEmpty() ? 0 : 1);
        // After a cancel there is no box; value(0) then yields a default request, whose title is
        // blank like the one in that row.
        QCOMPARE(boxes.value(0).title, title);
        if (!written.isEmpty()) {
            QFile f(dir.filePath(written));
            QVERIFY(f.open(QIODevice::ReadOnly));
            // Compared with the bytes of the reply, so the file has to arrive unchanged.
            QCOMPARE(f.readAll(), reply.body);
            QCOMPARE(boxes[0].text, "Die Datei wurde erfolgreich gespeichert:\n" + dir.filePath(written));
        } else {
            // After a failure no half-written or temporary file may remain in the folder.
            QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"block"});
        }
        if (title == "Fehler")
            QCOMPARE(boxes[0].text, QString("Datei konnte nicht vom Server geladen werden.\nStatus: 404"));
    }

    // A local save on a full disk: the German reason, the copy already
    // there unchanged, nothing left beside it.
    void save_locally_on_full_disk()
    {
        QUENDAL_FULL_DISK(disk);
        const QString target = disk.file("k.pdf");
        // Written before the disk is filled, while there is still room for it.
        QVERIFY(write_file_atomic(target, "alte Kopie"));
        disk.fill();
        // Picks the existing copy as the target, so the save would have to replace it.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest&) { return QStringList{target}; });
        server.on("GET", "file/brief.pdf", Reply::raw(pdf, "application/pdf"));
        viewer::open_pdf(pdf, "x");
        QSignalSpy finished(viewer_window(), &PdfViewer::local_save_finished);
        viewer_window()->save_file_locally("brief.pdf");
        QVERIFY(finished.wait(5000));
        QCOMPARE(boxes.value(0).title, QString("Fehler beim Speichern"));
        QCOMPARE(boxes.value(0).text,
                 QString("Die Datei konnte nicht gespeichert werden:\nAuf dem Datenträger ist kein Platz mehr."));
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("alte Kopie"));
        QCOMPARE(disk.entries(), QStringList{"k.pdf"});
    }

    // Names from the server travel percent-encoded in every path.
    void awkward_names_reach_their_routes_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("encoded");
        QTest::newRow("blank") << "Brief an Weber.pdf" << QByteArray("Brief%20an%20Weber.pdf");
        QTest::newRow("hash") << "Labor#2.pdf" << QByteArray("Labor%232.pdf");
        QTest::newRow("question mark") << "was?.pdf" << QByteArray("was%3F.pdf");
        // The slashes are encoded too, so a name with folders stays one segment of the path:
        // "2026/12/scan.pdf" travels as "2026%2F12%2Fscan.pdf".
        QTest::newRow("slash") << "2026/12/scan.pdf" << QByteArray("2026%2F12%2Fscan.pdf");
        // Left as they are, two dots mean the parent folder in a URL, and "file/.." would lose its
        // route when the path is resolved.
        QTest::newRow("dots") << ".." << QByteArray("%2E%2E");
    }
    void awkward_names_reach_their_routes()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, encoded);
        set_interval_override("fileviewer.load_done", 1);
        set_interval_override("fileviewer.cleanup_delay", 1);
        // Patterns in place of fixed routes, so the server answers whatever arrives and the test
        // judges the raw path itself.
        server.onRegex("GET", "file/.*").reply(Reply::raw(pdf, "application/pdf"));
        // Returns the name from the request as the file of the details, cutting off the leading
        // "/fileinfo/". The patient number is sent as a JSON number here.
        server.onRegex("GET", "fileinfo/.*", [](const RecordedRequest& r) {
            return Reply::json(detail(r.path.mid(QString("/fileinfo/").size()), 42));
        });
        // Matches both deletion routes, file/ for the viewing copy and pfile/ for the document.
        server.onRegex("DELETE", "(p)?file/.*").reply(Reply::json(QJsonObject{{"message", "success"}}));
        PdfViewer* w = open_document(file);
        QVERIFY(w);
        // The three are the two GET requests and the deletion of the viewing copy. Waiting for
        // them keeps the deletion of the document below apart, as the fourth.
        QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(), 3, 5000);
        answer = QMessageBox::Yes;
        w->delete_file(w->document_tab(0));

        QStringList seen;
        // rawPath is the path as it was sent; a decoded path would look right even if the name had
        // not been encoded.
        for (const RecordedRequest& r : server.requests())
            seen << r.method + " " + QString::fromLatin1(r.rawPath);
        QVERIFY2(seen.contains("GET /file/" + encoded), qPrintable(seen.join(", ")));
        QVERIFY2(seen.contains("GET /fileinfo/" + encoded), qPrintable(seen.join(", ")));
        QVERIFY2(seen.contains("DELETE /file/" + encoded), qPrintable(seen.join(", ")));
        QVERIFY2(seen.contains("DELETE /pfile/" + encoded), qPrintable(seen.join(", ")));
        // A "?" in a name must not start a query: "was?.pdf" sent unencoded would leave ".pdf"
        // here.
        for (const RecordedRequest& r : server.requests())
            QVERIFY2(r.rawQuery.isEmpty(), r.rawPath.constData());
    }

    // The copy for a mail lies under its base name in a private folder that
    // goes when the window closes.
    void mail_attachment()
    {
        serve_document("2026/Befund Weber.pdf", detail("2026/Befund Weber.pdf"));
        // The 7 is the id of the user set in init(); the address found here becomes the second
        // account in the dialog.
        server.on("GET", "settings/usermail/user/7",
                  Reply::json(QJsonArray{QJsonObject{{"email", "mfa@praxis.example"}}}));
        ComposeRecorder rec;
        Registry::instance().add(Host::Window, keys::window::kEmailCompose, [&rec](QWidget* parent, const QVariantMap& args) {
            rec.args = args;
            auto* d = new ComposeProbe(parent);
            d->mail = QJsonObject{{"to", "chef@praxis.example"}};
            // Runs while the dialog is open, which is when the copies have to exist. args is
            // captured by value because the reference would be gone by the time the timer fires.
            QTimer::singleShot(0, d, [d, &rec, args] {
                for (const QString& p : args.value("attachments").toStringList())
                    if (QFile::exists(p))
                        rec.attachments_seen << p;
                d->accept();
            });
            return d;
        });
        QJsonObject sent;
        // Stands in for the mail page that sends. It accepts only the mode "compose" and keeps the
        // data, so both can be checked.
        Registry::instance().set_service<EmailSendService>(keys::service::kEmailSend,
                                                           [&sent](const QJsonObject& data, const QString& mode) {
                                                               sent = data;
                                                               return mode == "compose";
                                                           });
        PdfViewer* w = open_document("2026/Befund Weber.pdf");
        QVERIFY(w);
        w->document_tab(0)->button("mail")->click();

        QCOMPARE(rec.args.value("mode").toString(), QString("compose"));
        const QVariantList accounts = rec.args.value("accounts").toList();
        // The internal account comes first and is also the one selected; the user's address from
        // the server follows.
        QCOMPARE(accounts.size(), 2);
        QCOMPARE(accounts[0].toMap().value("email").toString(), QString("intern"));
        QCOMPARE(accounts[1].toMap().value("email").toString(), QString("mfa@praxis.example"));
        QCOMPARE(rec.args.value("account").toMap().value("name").toString(), QString("Intern"));
        QCOMPARE(rec.attachments_seen.size(), 1);
        const QFileInfo copy(rec.attachments_seen[0]);
        QCOMPARE(copy.fileName(), QString("Befund Weber.pdf"));
        // The result of the mask has to be empty: neither the group nor others may read the
        // folder.
        QCOMPARE(QFileInfo(copy.path()).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
        QCOMPARE(sent.value("to").toString(), QString("chef@praxis.example"));
        QCOMPARE(boxes.size(), 0);
        // The window still keeps track of the copy after sending, and removes it together with its
        // folder when it closes.
        QCOMPARE(w->temp_files(), QStringList{copy.filePath()});

        w->close();
        QVERIFY(!QFile::exists(copy.filePath()));
        QVERIFY(!QFileInfo::exists(copy.path()));
    }

    void mail_without_email_page_or_document()
    {
        serve_document("m.pdf", detail("m.pdf"));
        // The account lookup fails, which must not stop the mail.
        server.on("GET", "settings/usermail/user/7", Reply::error(500, "kaputt"));
        QVariantList accounts;
        Registry::instance().add(Host::Window, keys::window::kEmailCompose, [&](QWidget* parent, const QVariantMap& args) {
            accounts = args.value("accounts").toList();
            auto* d = new QDialog(parent);
            // Accepts at once. No send service is registered in this test, so the mail has nowhere
            // to go and the user gets the notice checked below.
            QTimer::singleShot(0, d, &QDialog::accept);
            return d;
        });
        PdfViewer* w = open_document("m.pdf");
        QVERIFY(w);
        w->mailsend("m.pdf");
        QCOMPARE(accounts.size(), 1); // a failed lookup leaves the internal account alone
        QCOMPARE(boxes.value(0).text, QString("Email-Client-Tab nicht verfügbar."));
        QCOMPARE(boxes.value(0).title, QString("Hinweis"));

        boxes.clear();
        accounts.clear();
        // The document can no longer be fetched. The list of accounts was cleared, so its staying
        // empty shows that no compose dialog was opened without an attachment.
        server.on("GET", "file/m.pdf", Reply::error(404, "weg"));
        w->mailsend("m.pdf");
        QCOMPARE(boxes.value(0).text, QString("Datei konnte nicht vom Server geladen werden.\nStatus: 404"));
        QVERIFY(accounts.isEmpty());
    }

    void fax_and_share_read_the_sidebar_data()
    {
        QTest::addColumn<QJsonValue>("patnum");
        QTest::addColumn<QString>("desc");
        QTest::addColumn<bool>("assigned");
        QTest::addColumn<QString>("title");
        // Longer than the title may be: of 130 characters the first 120 are kept.
        const QString long_line = QString(130, 'x');
        QTest::newRow("assigned") << QJsonValue("1234") << "Kontrolle MRT\nzweite Zeile" << true << "Kontrolle MRT";
        QTest::newRow("number value") << QJsonValue(77) << long_line << true << long_line.left(120);
        // "12a" is not a number, so the document is treated as having no patient, just like one
        // with null.
        QTest::newRow("not digits") << QJsonValue("12a") << "" << false << "";
        QTest::newRow("unassigned") << QJsonValue(QJsonValue::Null) << "" << false << "";
    }
    void fax_and_share_read_the_sidebar()
    {
        QFETCH(QJsonValue, patnum);
        QFETCH(QString, desc);
        QFETCH(bool, assigned);
        QFETCH(QString, title);
        serve_document("f.pdf", detail("f.pdf", patnum, desc));
        QVariantMap fax_args, share_args;
        const auto recorder = [](QVariantMap& into) {
            return [&into](QWidget* parent, const QVariantMap& args) -> QWidget* {
                into = args;
                auto* d = new QDialog(parent);
                QTimer::singleShot(0, d, &QDialog::reject);
                return d;
            };
        };
        Registry::instance().add(Host::Window, keys::window::kFaxSend, recorder(fax_args));
        Registry::instance().add(Host::Window, keys::window::kDocumentShare, recorder(share_args));
        PdfViewer* w = open_document("f.pdf");
        QVERIFY(w);
        w->document_tab(0)->button("fax")->click();
        QCOMPARE(fax_args.value("file").toString(), QString("f.pdf"));
        // A fax can be sent without a patient. The key is then left out of the arguments
        // altogether rather than set to zero.
        QCOMPARE(fax_args.contains("patnum"), assigned);
        w->document_tab(0)->button("share")->click();
        if (assigned) {
            // json_text turns both forms into text first, so "1234" and 77 are compared in the
            // same way.
            const qint64 n = json_text(patnum).toLongLong();
            QCOMPARE(fax_args.value("patnum").toLongLong(), n);
            QCOMPARE(share_args.value("kind").toString(), QString("download"));
            QCOMPARE(share_args.value("patnum").toLongLong(), n);
            QCOMPARE(share_args.value("file").toString(), QString("f.pdf"));
            QCOMPARE(share_args.value("title").toString(), title);
            QCOMPARE(boxes.size(), 0);
        } else {
            // Sharing needs a patient: the dialog is not opened, and a notice tells the user to
            // assign one first.
            QVERIFY(share_args.isEmpty());
            QCOMPARE(boxes.value(0).title, QString("An Patient senden"));
            QCOMPARE(boxes.value(0).text,
                     QString("Das Dokument ist keinem Patienten zugeordnet. Bitte zuerst zuordnen und speichern."));
        }
    }

    void later_dialogs_open_as_placeholders()
    {
        serve_document("f.pdf", detail("f.pdf", "5"));
        PdfViewer* w = open_document("f.pdf");
        QVERIFY(w);
        w->document_tab(0)->button("fax")->click();
        QWidget* placeholder = w->findChild<QWidget*>(kPlaceholderName);
        QVERIFY(placeholder);
        QVERIFY(placeholder->isWindow());
        QVERIFY(placeholder->isVisible());
    }

    void printing_fetches_with_token()
    {
        serve_document("p.pdf", detail("p.pdf"));
        QTemporaryDir dir;
        const QString out = dir.filePath("druck.pdf");
        // Takes the place of the print dialog: it directs the printer into a PDF file and returns
        // true, as if the user had confirmed.
        set_print_dialog_step([&](QPrinter& printer, QWidget*) {
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(out);
            return true;
        });
        PdfViewer* w = open_document("p.pdf");
        QVERIFY(w);
        // Removes the requests made while opening, so the one checked below comes from printing.
        server.clearLog();
        w->document_tab(0)->button("print")->click();
        // The dialog step has already run within click(), so it can be removed here, before a
        // failing check could leave it set for later tests.
        set_print_dialog_step({});
        QTRY_VERIFY(QFileInfo(out).size() > 0); // read on a worker, then printed
        QCOMPARE(server.requestsTo("GET", "/file/p.pdf").value(0).bearerToken(), QString("tok"));
        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(PdfDocument(f.readAll()).page_count(), 3);
    }

    // Page views follow the logged-in user's layout once the preferences are
    // loaded, and a switch goes back to them.
    void layout_follows_user_preferences()
    {
        server.on("GET", "settings/user-preferences", Reply::json(QJsonObject{{"preferences", QJsonObject{{"pdf_layout", "horizontal"}}}}));
        server.on("PATCH", "settings/user-preferences", Reply::json(QJsonObject{}));
        user_prefs::load();
        // Loading is finished when load() returns, so the view opened next can take its layout
        // from the preferences.
        QVERIFY(user_prefs::is_loaded());
        viewer::open_pdf(pdf, "x");
        // A document opened from bytes has the page view itself as its tab, without the toolbar
        // and sidebar of a server document.
        auto* view = qobject_cast<NativePdfViewer*>(viewer_window()->tab_widget()->widget(0));
        QVERIFY(view);
        QCOMPARE(view->layout_mode(), QString("horizontal"));
        view->toggle_layout();
        QCOMPARE(user_prefs::get("pdf_layout").toString(), QString("vertical"));
        // The new value is available locally at once and is sent later, so the request log is read
        // only after the sync is done. One switch makes one PATCH.
        QVERIFY(user_prefs::wait_synced(std::chrono::seconds(5)));
        const QList<RecordedRequest> sent = server.requestsTo("PATCH", "/settings/user-preferences");
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].jsonObject().value("pdf_layout").toString(), QString("vertical"));
        user_prefs::reset();
    }

    // "Vorlesen" and a separator before the icon buttons, the bar under the
    // toolbar; closing the tab being read stops reading, another tab does not.
    void read_aloud_in_the_toolbar()
    {
        speech::SpeechController& reader = speech::SpeechController::instance();
        // A fake engine keeps the test silent. The controller is a single shared object, so it is
        // reset once the factory is in place.
        speech::set_engine_factory([] { return std::make_unique<speech::FakeSpeechEngine>(); });
        reader.reset_for_tests();
        for (const char* f : {"a.pdf", "b.pdf"})
            serve_document(f, detail(f, "1234"));
        // Only a.pdf gets text to read, in two sentences.
        server.on("GET", "patfiles/a.pdf/speech",
                  Reply::json(QJsonObject{{"parts", QJsonArray{QJsonObject{{"sentences", QJsonArray{"Eins.", "Zwei."}}}}}}));
        PdfViewer* w = open_document("a.pdf");
        QVERIFY(w);
        QVERIFY(open_document("b.pdf", false, 2));
        DocumentTab* a = w->document_tab(w->index_of_file("a.pdf"));
        QToolButton* read = a->button("speech");
        QVERIFY(read);
        QCOMPARE(read->text(), QString("Vorlesen"));
        QCOMPARE(read->toolTip(), QString("Dokument oder Zusammenfassung vorlesen"));
        auto* row = qobject_cast<QBoxLayout*>(a->toolbar()->layout());
        QVERIFY(row->indexOf(read) > row->indexOf(a->button("layout")));
        // Two places apart, so exactly one item, the separator, lies between the speech button and
        // "save".
        QCOMPARE(row->indexOf(a->button("save")), row->indexOf(read) + 2);
        QVERIFY(a->speech_bar());
        // Index 1 is the place directly below the toolbar.
        QCOMPARE(qobject_cast<QBoxLayout*>(a->layout())->indexOf(a->speech_bar()), 1);
        QVERIFY(a->speech_bar()->isHidden());

        const QList<QAction*> modes = read->menu()->actions();
        QCOMPARE(modes.size(), 2);
        QCOMPARE(modes.at(1)->text(), QString("Zusammenfassung vorlesen"));
        modes.at(0)->trigger();
        // The text has to come from the server first, so the state is awaited.
        QTRY_COMPARE(reader.state(), speech::SpeechController::State::Speaking);
        QVERIFY(!a->speech_bar()->isHidden());
        QVERIFY(w->document_tab(w->index_of_file("b.pdf"))->speech_bar()->isHidden());
        w->close_current_tab(w->index_of_file("b.pdf"));
        QCOMPARE(reader.state(), speech::SpeechController::State::Speaking);
        // Opened again so that closing a.pdf does not close the last tab and with it the window.
        QVERIFY(open_document("b.pdf", false, 2));
        w->close_current_tab(w->index_of_file("a.pdf"));
        QCOMPARE(reader.state(), speech::SpeechController::State::Idle);
        QCOMPARE(w->tab_widget()->count(), 1);

        // Without speech output on this computer: neither button nor bar.
        speech::set_engine_factory([] { return std::unique_ptr<speech::SpeechEngine>(); }, false);
        serve_document("c.pdf", detail("c.pdf", "1234"));
        QVERIFY(open_document("c.pdf", false, 2));
        DocumentTab* c = w->document_tab(w->index_of_file("c.pdf"));
        // A missing button is reported as null, so a tab built without speech output has nothing
        // to press.
        QVERIFY(!c->button("speech"));
        QVERIFY(!c->speech_bar());
        // The factory and the controller outlive this test; both go back to their normal state for
        // the tests that follow.
        speech::set_engine_factory({});
        reader.reset_for_tests();
    }

    void shortcuts_and_tab_closing()
    {
        viewer::open_pdf(pdf, "eins");
        viewer::open_pdf(pdf, "zwei");
        PdfViewer* w = viewer_window();
        QCOMPARE(w->tab_widget()->count(), 2);
        // Closes the current tab, which is the one opened last, so "eins" remains.
        QTest::keyClick(w, Qt::Key_W, Qt::ControlModifier);
        QCOMPARE(w->tab_widget()->count(), 1);
        QCOMPARE(w->tab_widget()->tabText(0), QString("eins"));
        QVERIFY(w->isVisible());
        // Emits the tab widget's own signal, as a click on a tab's close mark would.
        w->tab_widget()->tabCloseRequested(0);
        QVERIFY(w->isHidden()); // the last tab closes the window
        // The hidden window stays registered until the next opening replaces it, which is the
        // "window closed" case of opening_rule.
        QVERIFY(config::pdfdlg() == w); // hidden, not destroyed
    }

    void web_tabs()
    {
        QVERIFY(is_allowed_web_url(QUrl("http://127.0.0.1:9/maps")));
        QVERIFY(is_allowed_web_url(QUrl("about:blank")));
        QVERIFY(!is_allowed_web_url(QUrl("file:///etc/passwd")));
        // The second argument loosens the check for some schemes only: a chrome-extension address
        // passes with false and is refused by default, while file and qrc addresses are refused
        // with false too.
        QVERIFY(!is_allowed_web_url(QUrl("file:///etc/passwd"), false));
        QVERIFY(!is_allowed_web_url(QUrl("qrc:/img/logo.svg"), false));
        QVERIFY(!is_allowed_web_url(QUrl("javascript:alert(1)")));
        QVERIFY(!is_allowed_web_url(QUrl("chrome-extension://x/index.html")));
        QVERIFY(is_allowed_web_url(QUrl("chrome-extension://x/index.html"), false));
        // "+" stays the blank; nothing else of the address shapes the URL.
        QCOMPARE(place_url("Hauptstr.+1/3+Köln?x#y").toString(QUrl::FullyEncoded),
                 QString("http://127.0.0.1:9/maps/place/Hauptstr.+1%2F3+K%C3%B6ln%3Fx%23y"));

        viewer::open_place("Hauptstr.+1+Köln", "Weber, Anna");
        PdfViewer* w = viewer_window();
        QVERIFY(w);
        // A web tab holds the view directly, without a frame around it.
        auto* view = qobject_cast<QWebEngineView*>(w->tab_widget()->widget(0));
        QVERIFY(view);
        // The rules for navigation sit in this page class, so a view with a plain page would go
        // around them.
        QVERIFY(dynamic_cast<CustomWebEnginePage*>(view->page()));
        // Compared without waiting for a load, since the view reports the requested address at
        // once.
        QCOMPARE(view->url().toString(QUrl::FullyEncoded),
                 QString("http://127.0.0.1:9/maps/place/Hauptstr.+1+K%C3%B6ln"));
        QCOMPARE(w->tab_widget()->tabText(0), QString("Weber, Anna"));
        QVERIFY(!view->page()->settings()->testAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls));
        // A double click beside the tabs opens a blank tab on the start page.
        w->resize(1150, 800);
        // The window was widened so that there is free space right of the single tab; the click
        // lands 40 pixels beyond it and therefore goes to the tab widget, not to the bar.
        const QRect bar = w->tab_widget()->tabBar()->geometry();
        QTest::mouseDClick(w->tab_widget(), Qt::LeftButton, {}, QPoint(bar.right() + 40, bar.center().y()));
        QCOMPARE(w->tab_widget()->count(), 2);
        auto* blank = qobject_cast<QWebEngineView*>(w->tab_widget()->widget(1));
        QVERIFY(blank);
        QCOMPARE(blank->url().toString(), QString("http://127.0.0.1:9/start"));
        QCOMPARE(w->tab_widget()->tabText(1), QString("Blank"));
    }

    // A PDF page gets the script that hides the built-in viewer's controls;
    // local files are refused whatever the page asks.
    void web_page_navigation()
    {
        server.on("GET", "karte/plan.pdf", Reply::raw(pdf, "application/pdf"));
        server.on("GET", "karte/", Reply::raw("<html><body>Karte</body></html>", "text/html"));
        QWebEngineView* view = make_web_view(QUrl(server.url("karte/plan.pdf")), nullptr);
        // The view has no parent, so the test has to delete it.
        std::unique_ptr<QWebEngineView> owner(view);
        // Counts the scripts of that name on the current page, so 1 means added once and 0
        // removed.
        const auto scripts = [view] { return view->page()->scripts().find("custom-pdf-hide-toolbar").size(); };
        QTRY_COMPARE_WITH_TIMEOUT(scripts(), 1, 10000);
        QVERIFY(CustomWebEnginePage::pdf_hide_script().contains("custom-pdf-hide-toolbar"));

        view->setUrl(QUrl(server.url("karte/")));
        // The script must go again when the same view moves on to an ordinary page.
        QTRY_COMPARE_WITH_TIMEOUT(scripts(), 0, 10000);

        // What the page answers the engine for each navigation.
        struct Probe : CustomWebEnginePage {
            using CustomWebEnginePage::CustomWebEnginePage;
            using CustomWebEnginePage::acceptNavigationRequest;
        } probe(web_profile());
        // The checks below ask the page directly and load nothing. Probe only makes the protected
        // method callable from here.
        const auto link = QWebEnginePage::NavigationTypeLinkClicked;
        QVERIFY(!probe.acceptNavigationRequest(QUrl("file:///etc/hostname"), link, true));
        // The last argument tells whether the main frame navigates; a local file is refused in an
        // embedded frame as well.
        QVERIFY(!probe.acceptNavigationRequest(QUrl("file:///etc/hostname"), link, false));
        QVERIFY(!probe.acceptNavigationRequest(QUrl("view-source:http://127.0.0.1/"), link, true));
        QVERIFY(probe.acceptNavigationRequest(QUrl(server.url("karte/")), link, true));
    }
};

int main(int argc, char** argv)
{
    // Has to run before the application object exists, because Qt WebEngine needs parts of its
    // setup, such as shared OpenGL contexts, at that point. This is why the test has its own
    // main().
    prepare_web_engine();
    QApplication app(argc, argv);
    // Created after the application and therefore destroyed before it, as its members need a
    // running Qt.
    TestFileViewer t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_fileviewer.moc"
