/*
 * Drives the real form editor window through its widgets and public methods and checks what the
 * user sees, what goes over the wire and what the form definition becomes. A local fake server
 * answers the requests, while hooks take the place of message boxes, modal dialogs and the file
 * chooser. The fixture records the boxes shown, and a test sets the answer or the dialog handler
 * before it triggers an action. Loading and saving run in the background, so a test waits for the
 * window to finish loading before it acts and for the save signal before it checks. Settings,
 * routes and recorded boxes are put back before each test function and each data row.
 */
#include "core/edit/record_edit.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "forms/dialogs/field_dialog.h"
#include "forms/editor/form_editor.h"
#include "forms/look/branding.h"
#include "forms/model/praxis_details.h"
#include "tests/support/fakeserver.h"
#include "tests/support/screen_fit.h"
#include "core/shell/mainwindow.h"
#include "forms/look/editor_palette.h"

#include <QImage>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTabWidget>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <QTest>

#include <atomic>
#include <memory>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::forms;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// The editor's save to its end (it runs on workers): whether it went through.
template <class Editor> bool save_form_now(Editor editor)
{
    // The spy is connected before save_form() runs, so a save that finishes at once, for example
    // because a title is missing, is recorded as well.
    QSignalSpy done(&*editor, &FormEditorWindow::save_finished);
    editor->save_form();
    // wait() reacts only to a signal that arrives after it is called. Testing isEmpty() first
    // avoids sitting out the 60 seconds when the save has already ended.
    if (done.isEmpty() && !done.wait(60000))
        return false;
    // The first argument of save_finished carries the outcome. A timeout above also counts as a
    // failed save.
    return done.first().first().toBool();
}

// Initialised before main() runs, and so before QTEST_MAIN creates the application object. The
// result is kept so that the small-screen test can insist on it.
const bool kScreen = quendal::test::use_screen(1366, 768);

// Builds the smallest field definition the tests need. Without a label the id doubles as one, so
// field("x", "text") is labelled "x". No options are set, not even for a radio field.
QJsonObject field(const QString& id, const QString& type, const QString& label = {})
{
    return QJsonObject{{"id", id}, {"type", type}, {"label", label.isEmpty() ? id : label}, {"required", false},
                       {"placeholder", ""}, {"default", ""}};
}

// Returns the field ids in list order, so one comparison checks additions, removals and positions
// together.
QStringList ids(const FormEditorWindow& w)
{
    QStringList out;
    for (const QJsonValue& f : w.current_form().value("fields").toArray())
        out << f.toObject().value("id").toString();
    return out;
}

// Brings the window to rest: pending events are handled first, then objects waiting in
// deleteLater() are destroyed. The second call is needed because deferred deletions are not
// reliably carried out by processEvents() outside a running event loop; replaced widgets would
// then still turn up in findChildren().
void flush()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

// The hooks installed once in initTestCase() read the members below at the moment they are called.
// A test therefore steers them by assigning to answer or modal, with no need to install anything
// again.
class TestFormEditor : public QObject {
    Q_OBJECT

    FakeServer server;
    // Message boxes in the order they were asked for; init() empties the list, so a count in a
    // test covers that test or data row alone.
    QList<msg::Request> boxes;
    // The button pressed in a box that offers it. In a box without that button the hook presses Ok
    // instead.
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    // Plays the user in a modal dialog and returns its result code. While it is empty, dialogs
    // count as cancelled.
    std::function<int(QDialog*)> modal;

private Q_SLOTS:
    // Runs once, before the first init(). The server has to be listening by then, because init()
    // writes its address into the settings.
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        // Records the request and answers without showing anything. With answer set to Save, the
        // question about unsaved changes gets Save, while a plain notice that has no such button
        // gets Ok.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return r.buttons.testFlag(answer) ? answer : QMessageBox::Ok;
        });
        dialogs::set_modal_hook([this](QDialog* d) { return modal ? modal(d) : int(QDialog::Rejected); });
    }

    // Qt Test calls this before each test function and, for data-driven ones, before each row, so
    // no row inherits routes, settings or boxes from the one before.
    void init()
    {
        // The reset comes first, since it would otherwise wipe the server address and the token
        // set right after it.
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        server.resetRoutes();
        server.clearLog();
        // Default answers for what the window reads while it opens. A test that needs something
        // else registers the same path again after this point and before it creates the window.
        server.on("GET", "forms/categories", Reply::json(QJsonArray{QJsonObject{{"id", 3}, {"name", "Anamnese"}}}));
        server.on("GET", "forms/presets", Reply::json(QJsonArray()));
        server.on("GET", "forms/branding", Reply::json(QJsonObject()));
        server.on("GET", "forms/praxis-angaben", Reply::json(QJsonObject{{"praxis_name", "Praxis Weber"}}));
        reset_praxis_values();
        reset_praxis_branding();
        boxes.clear();
        answer = QMessageBox::Yes;
        // Dialog handlers capture locals of their test by reference, so the old one is dropped
        // before the next test can open a dialog.
        modal = nullptr;
        dialogs::set_file_hook(nullptr);
    }

    // A label of one long word wraps inside its card: the preview never
    // scrolls sideways, whichever way the label is written.
    void longLabelsWrapInTheirCards_data()
    {
        // The rows differ in where a line can break: nowhere, only before the long word, or at
        // many spaces. Only the last one would wrap without extra help.
        QTest::addColumn<QString>("text");
        QTest::newRow("one long word") << QString("Medikamentenunverträglichkeitsdokumentation").repeated(3);
        QTest::newRow("long word after words") << "Bitte angeben: " + QString("Allergie").repeated(20);
        QTest::newRow("words only") << QString("Wie geht es Ihnen heute ").repeated(8);
    }

    void longLabelsWrapInTheirCards()
    {
        QFETCH(QString, text);
        // The fourth argument is the form's id on the server, empty for a new form. The last one
        // chooses between the server (true) and local files (false).
        auto* w = new FormEditorWindow(nullptr, QJsonObject{{"title", "Bogen"}, {"fields", QJsonArray{field("lang", "text", text)}}},
                                       {}, {}, true);
        // The window fetches its lists in the background after construction. Acting earlier would
        // test a half-filled editor, so nearly every test starts with this wait.
        QTRY_VERIFY_WITH_TIMEOUT(!w->loading(), 10000);
        w->resize(1200, 760);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        flush();
        auto* preview = w->findChild<QScrollArea*>("preview");
        QVERIFY(preview);
        QTRY_VERIFY(w->findChild<QLabel*>("card_label"));
        // The scroll bar's visibility is what decides. The two widths only go into the failure
        // text, to show how far the content sticks out.
        QVERIFY2(!preview->horizontalScrollBar()->isVisible(),
                 qPrintable(QString("content %1 px in a view of %2 px").arg(preview->widget()->width()).arg(preview->viewport()->width())));
        // U+200B is the zero-width space, an invisible place to break a line. The label may
        // contain such marks for wrapping, so they are taken out before the comparison with the
        // text that was given.
        QCOMPARE(QString(w->findChild<QLabel*>("card_label")->text()).remove(QChar(0x200B)), text);
        // close() at most schedules the deletion of the window. No events are processed in
        // between, so the pointer is still valid for the delete that follows.
        w->close();
        delete w;
    }

    // Opened from the form list, over the main window (whose sheet sizes the
    // main tabs), on 1366 x 768: the window fits the screen, its three
    // settings tabs show whole, the header reads once with one arrow.
    void opensFittingOnASmallScreen()
    {
        // A check on the simulated screen itself: without it the size limits below would be
        // measured against some other display.
        QVERIFY(kScreen);
        // Never shown; it only serves as parent, because a style sheet also applies to child
        // windows. That lets the main window's tab rules reach the editor's own tabs.
        QWidget main_window;
        main_window.setStyleSheet(MainWindow::main_tab_rules());
        QJsonArray fields{field("vorname", "text", "Vorname"), field("geburt", "date", "Geburtsdatum"),
                          field("raucher", "radio", "Rauchen Sie?")};
        auto* w = new FormEditorWindow(&main_window, QJsonObject{{"title", "Anamnesebogen Erwachsene"}, {"fields", fields}},
                                       {}, {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!w->loading(), 10000);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        flush();
        QVERIFY2(w->width() <= quendal::test::screen_size().width() && w->height() <= quendal::test::screen_size().height(), qPrintable(QString("%1 x %2").arg(w->width()).arg(w->height())));
        // A lower bound next to the upper one, so the window cannot pass by shrinking: its width
        // has to lie between 1200 and the screen's 1366 pixels.
        QVERIFY(w->width() >= 1200);

        quendal::test::picture(w, "formular-editor");
        QVERIFY(!w->findChild<QScrollArea*>("palette_scroll")->horizontalScrollBar()->isVisible());
        QTabBar* bar = w->findChild<QTabWidget*>("settings_tabs")->tabBar();
        QCOMPARE(bar->count(), 3);
        // Two things are checked per tab: its rectangle lies inside the bar, and its text fits
        // between the paddings. A tab 100 px wide leaves 100 - 24 = 76 px for the text.
        for (int i = 0; i < bar->count(); ++i) {
            const QRect r = bar->tabRect(i);
            QVERIFY2(bar->rect().contains(r), qPrintable(bar->tabText(i)));
            // The sheet's padding is 12 px on each side.
            QVERIFY2(bar->fontMetrics().horizontalAdvance(bar->tabText(i)) <= r.width() - 24, qPrintable(bar->tabText(i)));
        }
        // QTabBar owns its scroll arrows all the time and shows them only when the tabs do not
        // fit. Their visibility is therefore tested, not their existence.
        for (QToolButton* arrow : bar->findChildren<QToolButton*>())
            QVERIFY(!arrow->isVisible());

        // The arrow is the text's own: the same button without a menu looks the same.
        auto* ai = w->findChild<QPushButton*>("ai_menu");
        QVERIFY(ai->menu());
        // U+25BE is the small triangle pointing down. One in the text, and none drawn by the style
        // for the menu, makes one arrow on screen.
        QCOMPARE(ai->text().count(QChar(0x25BE)), 1);
        // The twin has the same text, parent, role and geometry but no menu. If the style drew its
        // own menu arrow on the real button, the two pictures would differ.
        auto* twin = new QPushButton(ai->text(), ai->parentWidget());
        // Set before the button is first shown, so that style rules selecting on this property
        // already apply when it is polished.
        twin->setProperty("role", "ai");
        twin->setGeometry(ai->geometry());
        twin->show();
        flush();
        QCOMPARE(twin->grab().toImage(), ai->grab().toImage());
        delete twin;

        // fit_problem() returns a description of what does not fit, so the empty string is the
        // good case and a failure prints the reason.
        for (QPushButton* b : {ai, w->findChild<QPushButton*>("export_html"), w->findChild<QPushButton*>("online_link"),
                               w->findChild<QPushButton*>("save_button")})
            QCOMPARE(quendal::test::fit_problem(b), QString());

        // Every glyph of the header and the card tools is in an installed font; the copy tool is drawn.
        QStringList texts{ai->text(), w->findChild<QPushButton*>("online_link")->text()};
        const QList<QToolButton*> tools = w->findChildren<QToolButton*>();
        QVERIFY(!tools.isEmpty());
        // Buttons that carry just an icon have no characters to look up and are left out.
        for (QToolButton* t : tools)
            if (!t->text().isEmpty())
                texts << t->text();
        // toUcs4() yields whole code points. An emoji such as U+1F4CB takes two QChars and would
        // otherwise be looked up as two meaningless halves. ASCII is skipped.
        for (const QString& text : texts)
            for (char32_t c : text.toUcs4())
                if (c > 0x7f)
                    QVERIFY2(quendal::test::installed_font_has(c), qPrintable(QString("U+%1 in \"%2\"").arg(uint(c), 4, 16, QChar('0')).arg(text)));
        const QList<QToolButton*> copies = w->findChildren<QToolButton*>("duplicate_field");
        // One copy tool per field: the form was opened with three fields and no block.
        QCOMPARE(copies.size(), 3);
        for (QToolButton* c : copies) {
            QVERIFY(c->text().isEmpty());
            QVERIFY(!c->icon().isNull());
            QCOMPARE(c->toolTip(), QString("Duplizieren"));
        }
        // With the attribute off, the delete below is the only thing that ends the window.
        w->setAttribute(Qt::WA_DeleteOnClose, false);
        delete w;
    }

    // An unchosen radio button of the designer's look shows its circle, in
    // both appearances.
    void radioButtonsShowTheirCircle()
    {
        // The palette and the style sheet come from the same call per appearance, so the colours
        // searched for below are those the sheet was built with.
        for (bool dark : {false, true}) {
            const EditorPalette palette = _editor_colors(dark);
            QWidget box;
            box.setStyleSheet(_editor_stylesheet_for(palette));
            box.resize(240, 60);
            auto* on = new QRadioButton("Hauptfarbe", &box);
            auto* off = new QRadioButton("Verlaufsfarbe", &box);
            on->move(10, 5);
            off->move(10, 30);
            // Both buttons share a parent and are exclusive by default, so checking one leaves the
            // other as the unchosen case.
            on->setChecked(true);
            box.show();
            QVERIFY(QTest::qWaitForWindowExposed(&box));
            for (QRadioButton* b : {off, on}) {
                // The style needs an option filled from the widget to say where the circle lies.
                // Only that rectangle is grabbed, so the colour of the text cannot produce a
                // match.
                QStyleOptionButton option;
                option.initFrom(b);
                const QRect indicator = b->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, b);
                QVERIFY(!indicator.isEmpty());
                const QImage picture = b->grab(indicator).toImage();
                const QColor ring(palette.value("border_strong"));
                const QColor accent(palette.value("accent"));
                bool seen = false;
                // Looks for one matching pixel and stops both loops as soon as it is found.
                for (int y = 0; y < picture.height() && !seen; ++y)
                    for (int x = 0; x < picture.width() && !seen; ++x) {
                        const QColor c = picture.pixelColor(x, y);
                        const QColor want = b->isChecked() ? accent : ring;
                        // The differences of the three channels are added up, which tolerates
                        // smoothed edges. For a wanted (100, 100, 100), a pixel (110, 95, 120)
                        // gives 10 + 5 + 20 = 35 and matches, while (115, 115, 115) gives 45 and
                        // does not.
                        seen = std::abs(c.red() - want.red()) + std::abs(c.green() - want.green())
                                + std::abs(c.blue() - want.blue()) < 40;
                    }
                QVERIFY2(seen, qPrintable(b->text() + (dark ? " dunkel" : " hell")));
            }
        }
    }

    // Follows one form through two saves. The first has no id and must create, the second must
    // update the id the server handed out instead of creating a second form.
    void firstSavePostsThenPatches()
    {
        server.on("POST", "forms/", Reply::json(QJsonObject{{"id", 7}}));
        server.on("PATCH", "forms/7", Reply::json(QJsonObject{{"id", 7}}));
        // The stored state is read again around an update, so the form needs a GET route as well
        // as the PATCH.
        server.on("GET", "forms/7",
                  Reply::json(QJsonObject{{"id", 7}, {"title", "Anamnese"}, {"fields", QJsonArray()}, {"server_key", "bleibt"}}));
        // server_key stands for a key the editor has no widget for. It has to come back in the
        // request body unchanged, otherwise saving would drop data.
        FormEditorWindow w(nullptr, QJsonObject{{"title", ""}, {"fields", QJsonArray()}, {"server_key", "bleibt"}}, {},
                           {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        QSignalSpy saved(&w, &FormEditorWindow::form_saved);
        w.title_input->setText("Anamnese");
        QVERIFY(w.is_modified());
        QVERIFY(save_form_now(&w));
        QCOMPARE(server.requestsTo("POST", "/forms/").size(), 1);
        // Routes are registered without a leading slash, while the request log is searched with
        // one.
        const QJsonObject body = server.requestsTo("POST", "/forms/").at(0).jsonObject();
        QCOMPARE(body.value("title").toString(), QString("Anamnese"));
        QCOMPARE(body.value("server_key").toString(), QString("bleibt"));
        // The id comes from the reply to the POST. From here on the window treats the form as an
        // existing one.
        QCOMPARE(w.form_id(), QJsonValue(7));
        QVERIFY(!w.is_modified());
        QVERIFY(!w.isWindowModified());
        QCOMPARE(saved.size(), 1);

        w.description_input->setPlainText("Für Erwachsene");
        QVERIFY(save_form_now(&w));
        // The log still holds the first save, so a count of one means that the second save did not
        // post again.
        QCOMPARE(server.requestsTo("POST", "/forms/").size(), 1);
        QCOMPARE(server.requestsTo("PATCH", "/forms/7").size(), 1);
        QCOMPARE(server.requestsTo("PATCH", "/forms/7").at(0).jsonObject().value("description").toString(),
                 QString("Für Erwachsene"));
        QVERIFY(w.findChild<QLabel*>("status_line")->text().startsWith("✓ Gespeichert (auf dem Server) um "));
    }

    // Each row gives the kind of save, the server's answer, the full text of the message box and
    // the expected status line. An empty status line means that its exact text is not compared.
    void saveFailures_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("status_line");
        // An HTML page where JSON is expected, such as a proxy puts in front of the server. It
        // must not be taken for a successful save.
        const Reply proxy = Reply::raw("<html><body>Bitte anmelden</body></html>", "text/html; charset=utf-8");
        const QString create = "Fehler beim Erstellen auf dem Server.";
        const QString update = "Fehler beim Aktualisieren auf dem Server.";
        const QString unexpected = "Unerwartete Antwort des Servers.";
        // Even a reply with a usable id counts as a failure here because its status is 201. The
        // same holds for the 204 on an update further down.
        QTest::newRow("created with 201") << false << Reply::json(QJsonObject{{"id", 9}}, 201) << create << "";
        QTest::newRow("create refused") << false << Reply::json(QJsonObject{{"id", 9}}, 422) << create + "\nFehler 422 vom Server."
                                        << "Fehler 422 vom Server.";
        QTest::newRow("create proxy page") << false << proxy << create + "\n" + unexpected << unexpected;
        QTest::newRow("update refused") << true << Reply::error(500, "kaputt") << update + "\nkaputt" << "kaputt";
        QTest::newRow("update 204") << true << Reply::empty(204) << update << "";
        QTest::newRow("update proxy page") << true << proxy << update + "\n" + unexpected << unexpected;
    }
    // After any failed save the editor has to stay as it was: text kept, still marked as changed,
    // no form_saved signal and the id untouched.
    void saveFailures()
    {
        QFETCH(bool, existing);
        QFETCH(Reply, reply);
        QFETCH(QString, message);
        QFETCH(QString, status_line);
        server.on(existing ? "PATCH" : "POST", existing ? "forms/9" : "forms/", reply);
        // An update reads the stored form too, so this route keeps that step working and leaves
        // the PATCH as the one thing that fails.
        server.on("GET", "forms/9", Reply::json(QJsonObject{{"id", 9}, {"title", "Bogen"}, {"fields", QJsonArray()}}));
        FormEditorWindow w(nullptr, QJsonObject{{"title", "Bogen"}, {"fields", QJsonArray()}}, {},
                           existing ? QJsonValue(9) : QJsonValue(), true);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        QSignalSpy saved(&w, &FormEditorWindow::form_saved);
        w.title_input->setText("Bogen 2");
        QVERIFY(!save_form_now(&w));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, message);
        QVERIFY(w.is_modified());
        QVERIFY(w.isWindowModified());
        QCOMPARE(w.title_input->text(), QString("Bogen 2"));
        QCOMPARE(saved.size(), 0);
        // A failed create must not leave an id behind, even though two of the replies carry one.
        // The next save would otherwise try to update a form that was never accepted.
        QCOMPARE(w.form_id(), existing ? QJsonValue(9) : QJsonValue());
        if (!status_line.isEmpty())
            QCOMPARE(w.findChild<QLabel*>("status_line")->text(), status_line);
        // Checked for all rows, including those without an exact status text: a failure must never
        // show the success mark.
        QVERIFY(!w.findChild<QLabel*>("status_line")->text().startsWith("✓"));
    }

    // The form holds its category as the string "3", while the category list has the number 3. The
    // choice must still find "Anamnese", and saving must not turn the string into a number.
    void untouchedCategoryGoesBackAsItCame()
    {
        server.on("PATCH", "forms/5", Reply::json(QJsonObject{{"id", 5}}));
        server.on("GET", "forms/5", Reply::json(QJsonObject{{"title", "A"}, {"category_id", "3"}, {"fields", QJsonArray()}}));
        FormEditorWindow w(nullptr, QJsonObject{{"title", "A"}, {"category_id", "3"}, {"fields", QJsonArray()}}, {}, 5,
                           true);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        QCOMPARE(w.findChild<QComboBox*>("category_choice")->currentText(), QString("Anamnese"));
        w.title_input->setText("B");
        QVERIFY(save_form_now(&w));
        // QJsonValue compares the type as well, so a number 3 in the request would fail here.
        QCOMPARE(server.lastRequest().jsonObject().value("category_id"), QJsonValue("3"));
    }

    // Another workstation saved the form meanwhile: its change elsewhere in
    // the definition stays, this editor's change is laid onto it.
    void colleagueSavedMeanwhile()
    {
        QJsonObject stored{{"id", 5}, {"title", "A"}, {"description", "alt"}, {"fields", QJsonArray()}};
        // The route is kept by reference so that its answer can be changed once the editor has
        // loaded.
        auto& get = server.on("GET", "forms/5", Reply::json(stored));
        server.on("PATCH", "forms/5", Reply::json(QJsonObject{{"id", 5}}));
        FormEditorWindow w(nullptr, stored, {}, 5, true);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        // Changed after loading, so three states exist: loaded (A, alt), on the server (A, vom
        // Kollegen) and in the editor (B, alt). Each side changed one key, and the save has to
        // send B with vom Kollegen.
        stored.insert("description", "vom Kollegen");
        get.reply(Reply::json(stored));
        w.title_input->setText("B");
        QVERIFY(save_form_now(&w));
        const QJsonObject sent = server.requestsTo("PATCH", "/forms/5").value(0).jsonObject();
        QCOMPARE(sent.value("description").toString(), QString("vom Kollegen"));
        QCOMPARE(sent.value("title").toString(), QString("B"));
        QCOMPARE(w.description_input->toPlainText(), QString("vom Kollegen")); // shown now
        // The two changes touch different keys, so they are joined without asking the user.
        QVERIFY(boxes.isEmpty());
    }

    // The mark depends on a comparison with the loaded state, not on the fact that something was
    // typed: going from "Bogen" to "Bogen!" and back leaves the form unchanged.
    void undoingByHandClearsTheMark()
    {
        FormEditorWindow w(nullptr, QJsonObject{{"title", "Bogen"}, {"fields", QJsonArray()}}, {}, {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        QVERIFY(!w.is_modified());
        w.title_input->setText("Bogen!");
        QVERIFY(w.isWindowModified());
        QVERIFY(w.findChild<QLabel*>("header_subtitle")->text().contains("Nicht gespeichert"));
        w.title_input->setText("Bogen");
        QVERIFY(!w.isWindowModified());
        QVERIFY(!w.findChild<QLabel*>("header_subtitle")->text().contains("Nicht gespeichert"));
    }

    // Covers the three ways a palette button can end: dialog cancelled, no dialog at all, and
    // dialog accepted.
    void paletteAddsFields()
    {
        FormEditorWindow w(nullptr, QJsonObject{{"title", "T"}, {"fields", QJsonArray{field("field_2", "text")}}}, {},
                           {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        int runs = 0;
        // Counts the dialogs opened and cancels them. The count later shows that the separator is
        // added without one.
        modal = [&](QDialog*) {
            ++runs;
            return int(QDialog::Rejected);
        };
        w.findChild<QPushButton*>("palette_text")->click();
        QCOMPARE(runs, 1);
        QCOMPARE(ids(w), QStringList{"field_2"});
        QVERIFY(!w.is_modified());

        w.findChild<QPushButton*>("palette_separator")->click();
        QCOMPARE(runs, 1);
        // New ids fit a number that starts at the current field count and skips taken ones. With
        // one field the separator becomes field_1; with two, field_2 is taken and the next is
        // field_3.
        QCOMPARE(ids(w), (QStringList{"field_2", "field_1"}));

        // Works the real field dialog: the label is typed and the accept button clicked, so the
        // dialog's own checks decide the result instead of a fixed Accepted.
        modal = [&](QDialog* d) {
            auto* dialog = qobject_cast<FormFieldDialog*>(d);
            dialog->findChild<QLineEdit*>("label_input")->setText("Rauchen Sie?");
            dialog->findChild<QPushButton*>("accept_button")->click();
            return dialog->result();
        };
        w.findChild<QPushButton*>("palette_radio")->click();
        const QJsonObject added = w.current_form().value("fields").toArray().last().toObject();
        QCOMPARE(added.value("label").toString(), QString("Rauchen Sie?"));
        QCOMPARE(added.value("id").toString(), QString("field_3"));
        // The handler entered no options, so these three are what a new radio field starts with.
        QCOMPARE(added.value("options").toArray().size(), 3);
        QCOMPARE(w.findChild<QLabel*>("status_line")->text(), QString("Einfachauswahl hinzugefügt"));
    }

    // The index is a position in the flat field list: a is 0, b1 is 1, and x, y, z are 2 to 4. A
    // block has no list of its own; its members are the fields that follow it.
    void fieldActions_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("index");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<QString>("question");
        // a, block b1 with x, y, z
        QTest::newRow("move just above a block down: first member")
            << "down" << 0 << QStringList{"b1", "a", "x", "y", "z"} << "";
        QTest::newRow("move the last member up") << "up" << 4 << QStringList{"a", "b1", "x", "z", "y"} << "";
        // A move past the end and a position that does not exist leave the list as it is, without
        // an error.
        QTest::newRow("move outside the list") << "down" << 4 << QStringList{"a", "b1", "x", "y", "z"} << "";
        QTest::newRow("position gone") << "delete" << 9 << QStringList{"a", "b1", "x", "y", "z"} << "";
        QTest::newRow("delete a block with three members")
            << "delete_block" << 1 << QStringList{"a"} << "Diesen Block mit 3 Feldern wirklich löschen?";
        // Deleting asks first, and the default answer Yes confirms it. The expected question shows
        // that a block is counted by its members and a field is named by its label.
        QTest::newRow("delete a field") << "delete" << 2 << QStringList{"a", "b1", "y", "z"} << "„x“ wirklich löschen?";
        // The copy lands right behind the original and gets field_5, as the form has five fields
        // and that id is free.
        QTest::newRow("duplicate") << "duplicate" << 0 << QStringList{"a", "field_5", "b1", "x", "y", "z"} << "";
    }
    void fieldActions()
    {
        QFETCH(QString, action);
        QFETCH(int, index);
        QFETCH(QStringList, after);
        QFETCH(QString, question);
        const QJsonArray fields{field("a", "text", "Frage A"), field("b1", "block"), field("x", "text"),
                                field("y", "text"), field("z", "text")};
        FormEditorWindow w(nullptr, QJsonObject{{"title", "T"}, {"fields", fields}}, {}, {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        if (action == "down")
            w.move_field(index, 1);
        else if (action == "up")
            w.move_field(index, -1);
        else if (action == "delete")
            w.delete_field(index);
        else if (action == "delete_block")
            w.delete_block(index);
        else if (action == "duplicate")
            w.duplicate_field(index);
        QCOMPARE(ids(w), after);
        // Rows without a question leave the boxes unchecked; the list of ids alone decides there.
        if (!question.isEmpty()) {
            QCOMPARE(boxes.size(), 1);
            QCOMPARE(boxes[0].text, question);
        }
        if (action == "duplicate")
            QCOMPARE(w.current_form().value("fields").toArray().at(1).toObject().value("label").toString(),
                     QString("Frage A (Kopie)"));
    }

    // Moving the first member up or the last one down would take it out of its block, so those two
    // buttons are not offered. The rows come in field order, x before y.
    void blockMembersOfferOnlyInnerMoves()
    {
        const QJsonArray fields{field("b1", "block"), field("x", "text"), field("y", "text")};
        FormEditorWindow w(nullptr, QJsonObject{{"title", "T"}, {"fields", fields}}, {}, {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        flush();
        const QList<QFrame*> rows = w.findChildren<QFrame*>("member_row");
        QCOMPARE(rows.size(), 2);
        // Collects the tooltips of a row's buttons in the order the buttons were created, so a
        // missing tool and a changed order both show up.
        auto tips = [](QWidget* row) {
            QStringList out;
            for (QToolButton* b : row->findChildren<QToolButton*>())
                out << b->toolTip();
            return out;
        };
        QCOMPARE(tips(rows[0]), (QStringList{"Nach unten", "Bearbeiten", "Löschen"}));
        QCOMPARE(tips(rows[1]), (QStringList{"Nach oben", "Bearbeiten", "Löschen"}));
    }

    // Unlike a text field, which becomes "Frage A (Kopie)", a separator keeps its label when
    // duplicated. It still needs an id of its own.
    void duplicatingASeparatorKeepsItsLabel()
    {
        FormEditorWindow w(nullptr, QJsonObject{{"title", "T"}, {"fields", QJsonArray{field("s", "separator", "Trennlinie")}}},
                           {}, {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        w.duplicate_field(0);
        const QJsonObject copy = w.current_form().value("fields").toArray().at(1).toObject();
        QCOMPARE(copy.value("label").toString(), QString("Trennlinie"));
        QCOMPARE(copy.value("id").toString(), QString("field_1"));
    }

    // The buttons are stored as int because a test data column needs a type known to the meta-type
    // system; the test turns them back.
    void closeQuestion_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("closes");
        QTest::newRow("save without title") << int(QMessageBox::Save) << false;
        QTest::newRow("discard") << int(QMessageBox::Discard) << true;
        QTest::newRow("cancel") << int(QMessageBox::Cancel) << false;
    }
    void closeQuestion()
    {
        QFETCH(int, button);
        QFETCH(bool, closes);
        // Created on the heap because the window may delete itself when closed; the guard turns
        // null when that happens.
        auto* w = new FormEditorWindow(nullptr, {}, {}, {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!w->loading(), 10000);
        QPointer<FormEditorWindow> guard(w);
        w->show();
        // Any change will do to raise the question. The title is left empty on purpose, so that
        // choosing Save fails and the window has to stay open.
        w->description_input->setPlainText("ohne Titel");
        answer = QMessageBox::StandardButton(button);
        w->close();
        flush();
        QCOMPARE(boxes.value(0).title, QString("Ungespeicherte Änderungen"));
        if (button == QMessageBox::Save) {
            // First the question, then the complaint about the title. The second box offers no
            // Save button, so the hook answers it with Ok.
            QCOMPARE(boxes.size(), 2);
            QCOMPARE(boxes[1].title, QString("Titel fehlt"));
            QCOMPARE(boxes[1].text, QString("Bitte geben Sie dem Formular einen Titel."));
        }
        QCOMPARE(guard.isNull(), closes);
        // Deletes the window in the rows that kept it open. After a discard the guard is null and
        // the delete does nothing.
        delete guard.data();
    }

    // Checks how a building block is copied into a form: new ids for its fields, conditions
    // pointed at the copies, and blocks without fields refused.
    void buildingBlocks()
    {
        // q2 depends on two fields: q1, which is copied along with it, and alter, which is not
        // part of the block.
        const QJsonArray block_fields{
            QJsonObject{{"id", "q1"}, {"type", "radio"}, {"label", "Anrufen?"}, {"options", QJsonArray{"Ja", "Nein"}}},
            QJsonObject{{"id", "q2"}, {"type", "text"}, {"label", "Telefon"},
                        {"show_if", QJsonObject{{"all", QJsonArray{QJsonObject{{"field", "q1"}, {"operator", "equals"},
                                                                               {"value", "Ja"}},
                                                                   QJsonObject{{"field", "alter"}, {"operator", "not_empty"}}}}}}}};
        // The second entry holds an object of answers where the first has an array of fields. The
        // list shows it with its number of answers, but there is nothing in it to add to a form.
        server.on("GET", "forms/presets",
                  Reply::json(QJsonArray{QJsonObject{{"id", 1}, {"name", "Kontakt"}, {"fields", block_fields}},
                                         QJsonObject{{"id", 2}, {"name", "Antworten"},
                                                     {"fields", QJsonObject{{"q1", "Ja"}, {"q2", "x"}, {"q3", "y"}}}}}));
        // Five fields to begin with, so the copies are numbered from 5: q1 becomes field_5_q1 and
        // q2 becomes field_6_q2.
        QJsonArray five;
        for (int i = 0; i < 5; ++i)
            five.append(field(QString("f%1").arg(i), "text"));
        FormEditorWindow w(nullptr, QJsonObject{{"title", "T"}, {"fields", five}}, {}, {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        auto* list = w.findChild<QListWidget*>("presets");
        QCOMPARE(list->count(), 2);
        QVERIFY(list->itemWidget(list->item(1))->property("text").toString().contains("📋 3 Antworten"));

        w.add_preset(list->item(0)->data(Qt::UserRole).toJsonObject());
        const QJsonArray f = w.current_form().value("fields").toArray();
        QCOMPARE(f.size(), 7);
        QCOMPARE(f.at(5).toObject().value("id").toString(), QString("field_5_q1"));
        QCOMPARE(f.at(6).toObject().value("id").toString(), QString("field_6_q2"));
        // The condition has to name the copy, field_5_q1. With the old id q1 it would refer to a
        // field that does not exist in this form.
        const QJsonArray all = f.at(6).toObject().value("show_if").toObject().value("all").toArray();
        QCOMPARE(all.at(0).toObject().value("field").toString(), QString("field_5_q1"));
        QCOMPARE(all.at(1).toObject().value("field").toString(), QString("alter")); // not a copy: stays
        QCOMPARE(w.findChild<QLabel*>("status_line")->text(), QString("✓ 2 Felder aus „Kontakt“ hinzugefügt"));

        w.add_preset(list->item(1)->data(Qt::UserRole).toJsonObject());
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, QString("Dieser Baustein enthält keine Felder."));
        QCOMPARE(w.current_form().value("fields").toArray().size(), 7);
    }

    // The status column mixes real HTTP codes with three markers: 0 cancels the dialog, 1 answers
    // with an HTML page and 2 stores the category but drops the connection.
    void newCategory_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("status"); // 0: the dialog is cancelled
        QTest::addColumn<QString>("box");
        QTest::addColumn<QJsonValue>("category");
        QTest::newRow("created") << " Labor " << 200 << "✓ Kategorie 'Labor' wurde erfolgreich erstellt."
                                 << QJsonValue(12);
        // A name of blanks counts as empty after trimming, so nothing is sent. Where no category
        // is created, the form keeps its old value, still the string "3".
        QTest::newRow("empty name") << "  " << 200 << "Bitte geben Sie einen Namen ein." << QJsonValue("3");
        QTest::newRow("refused") << "Labor" << 500 << "Kategorie konnte nicht gespeichert werden.\nnein" << QJsonValue("3");
        QTest::newRow("proxy page") << "Labor" << 1
                                    << "Kategorie konnte nicht gespeichert werden.\nUnerwartete Antwort des Servers."
                                    << QJsonValue("3");
        // Without answer: found among the categories, it counts as created.
        QTest::newRow("no answer, then listed") << "Labor" << 2 << "✓ Kategorie 'Labor' wurde erfolgreich erstellt."
                                                << QJsonValue(12);
        QTest::newRow("cancelled") << "Labor" << 0 << "" << QJsonValue("3");
    }
    void newCategory()
    {
        QFETCH(QString, name);
        QFETCH(int, status);
        QFETCH(QString, box);
        QFETCH(QJsonValue, category);
        // "Labor" is listed once a POST stored it (not for a refusal or a proxy's page).
        auto made = std::make_shared<std::atomic<bool>>(false);
        server.on("GET", "forms/categories", [made](const quendal::test::RecordedRequest&) {
            QJsonArray list{QJsonObject{{"id", 3}, {"name", "Anamnese"}}};
            if (*made)
                list.append(QJsonObject{{"id", 12}, {"name", "Labor"}, {"description", "Blutwerte"}, {"icon", "📋"},
                                        {"color", "#3b82f6"}});
            return Reply::json(list);
        });
        // With status 2 the category is stored before the connection drops. The editor can learn
        // of it only by reading the list again.
        server.on("POST", "forms/categories", [made, status](const quendal::test::RecordedRequest&) {
            if (status == 200 || status == 2)
                *made = true;
            return status == 200 ? Reply::json(QJsonObject{{"id", 12}})
                   : status == 1 ? Reply::raw("<html><body>Anmeldung</body></html>", "text/html")
                   : status == 2 ? Reply::dropConnection()
                                 : Reply::error(status, "nein");
        });
        bool kept_open = false;
        modal = [&](QDialog* d) {
            // Found by position, in the order the dialog creates them, so a new input placed
            // before these would shift the indexes.
            const QList<QLineEdit*> edits = d->findChildren<QLineEdit*>(); // name, description, icon, colour
            edits.at(0)->setText(name);
            edits.at(1)->setText(" Blutwerte ");
            if (!status)
                return int(QDialog::Rejected);
            auto* buttons = d->findChild<QDialogButtonBox*>();
            buttons->button(QDialogButtonBox::Save)->click();
            // The buttons are off while the save runs, so being enabled again means it has ended.
            // If nothing was sent, because the name is empty, this returns at once.
            QTest::qWaitFor([buttons] { return buttons->isEnabled(); }, 10000); // saved on a worker
            // A failure leaves the dialog open with what was typed; the user then cancels.
            kept_open = d->result() != QDialog::Accepted && edits.at(0)->text() == name;
            return d->result();
        };
        FormEditorWindow w(nullptr, QJsonObject{{"title", "A"}, {"category_id", "3"}, {"fields", QJsonArray()}}, {}, {},
                           true);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        auto* choice = w.findChild<QComboBox*>("category_choice");
        // The last entry is not a category but the command to create one.
        const int marker = choice->count() - 1;
        QCOMPARE(choice->itemText(marker), QString("+ Neue Kategorie erstellen..."));
        choice->setCurrentIndex(marker);
        // setCurrentIndex() does not emit activated(), which Qt sends only when the user chooses
        // an entry. It is emitted by hand to start the same path.
        Q_EMIT choice->activated(marker);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000); // the categories read again

        const auto posts = server.requestsTo("POST", "/forms/categories");
        // No request may go out for a blank name or a cancelled dialog; the other rows send
        // exactly one, also when its answer is lost.
        QCOMPARE(posts.size(), name.trimmed().isEmpty() || !status ? 0 : 1);
        // Icon and colour were not touched in the dialog, so the request shows the values it
        // starts with. Name and description arrive trimmed.
        if (!posts.isEmpty())
            QCOMPARE(posts.at(0).jsonObject(), (QJsonObject{{"name", name.trimmed()}, {"description", "Blutwerte"},
                                                            {"icon", "📋"}, {"color", "#3b82f6"}}));
        QCOMPARE(boxes.size(), box.isEmpty() ? 0 : 1);
        if (!box.isEmpty())
            QCOMPARE(boxes[0].text, box);
        // A created category is selected at once by the id from the server, here the number 12.
        QCOMPARE(w.current_form().value("category_id"), category);
        // Failed saves and the blank name leave the dialog open. A cancelled one (status 0)
        // returns before the flag is set.
        QCOMPARE(kept_open, status != 0 && category != QJsonValue(12));
        // Filled again in every case: the choice never rests on the marker.
        QVERIFY(choice->currentIndex() != choice->count() - 1);
        QCOMPARE(choice->currentText(), QString(category == QJsonValue(12) ? "Labor" : "Anamnese"));
    }

    // The start of the box text also tells the test whether the row is a success: only a stored
    // block gets the check mark.
    void savingFieldsAsBuildingBlock_data()
    {
        QTest::addColumn<bool>("with_fields");
        QTest::addColumn<QString>("name");
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("box");
        const Reply stored = Reply::json(QJsonObject{{"id", 4}});
        QTest::newRow("saved") << true << " Kontakt " << stored << "✓ Baustein 'Kontakt' wurde erfolgreich erstellt.";
        QTest::newRow("no fields") << false << "Kontakt" << stored
                                   << "Fügen Sie zuerst Felder zum Formular hinzu, bevor Sie einen Baustein erstellen.";
        QTest::newRow("empty name") << true << "" << stored << "Bitte geben Sie einen Namen ein.";
        QTest::newRow("refused") << true << "Kontakt" << Reply::error(500, "nein")
                                 << "Baustein konnte nicht gespeichert werden.\nnein";
        QTest::newRow("proxy page") << true << "Kontakt" << Reply::raw("<html>Anmeldung</html>", "text/html")
                                    << "Baustein konnte nicht gespeichert werden.\nUnerwartete Antwort des Servers.";
        // Without answer and without the list read again: it may exist.
        QTest::newRow("no answer") << true << "Kontakt" << Reply::dropConnection() << edit::unknown_create_text();
    }
    void savingFieldsAsBuildingBlock()
    {
        QFETCH(bool, with_fields);
        QFETCH(QString, name);
        QFETCH(Reply, reply);
        QFETCH(QString, box);
        server.on("POST", "forms/presets", reply);
        // Told apart by its row name, because a dropped connection cannot be read off the other
        // columns.
        const bool unknown = QByteArray(QTest::currentDataTag()) == "no answer";
        const bool saved = box.startsWith("✓");
        QString told;
        bool kept_open = false;
        modal = [&](QDialog* d) {
            d->findChild<QLineEdit*>("preset_name")->setText(name);
            d->findChild<QLineEdit*>("preset_description")->setText(" Telefon und Rückruf ");
            // The label has no object name to search for, so it is found by how its sentence
            // begins.
            for (QLabel* l : d->findChildren<QLabel*>())
                if (l->text().startsWith("Es werden"))
                    told = l->text();
            auto* buttons = d->findChild<QDialogButtonBox*>();
            buttons->button(QDialogButtonBox::Save)->click();
            // Saved on a worker with the buttons off; the dialog takes no second save meanwhile.
            QTest::qWaitFor([buttons] { return buttons->isEnabled(); }, 10000);
            // Not saved: the dialog stays open with the name typed.
            kept_open = d->result() != QDialog::Accepted && d->findChild<QLineEdit*>("preset_name")->text() == name;
            return d->result();
        };
        // Without fields the editor refuses before any dialog opens, so told stays empty and
        // kept_open stays false in that row.
        const QJsonArray fields = with_fields ? QJsonArray{field("a", "text"), field("b", "date")} : QJsonArray();
        FormEditorWindow w(nullptr, QJsonObject{{"title", "T"}, {"fields", fields}}, {}, {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        // Taken after the first load, so that the count at the end covers just what the save
        // itself adds.
        const int loads = int(server.requestsTo("GET", "/forms/presets").size());
        QToolButton* store = nullptr;
        for (QToolButton* b : w.findChildren<QToolButton*>())
            if (b->toolTip() == "Aktuelle Felder als neuen Baustein speichern")
                store = b;
        QVERIFY(store);
        // Set after the list has loaded. With the POST unanswered and the list unreadable, the
        // editor cannot tell whether the block exists and has to say so.
        if (unknown)
            server.on("GET", "forms/presets", Reply::dropConnection());
        // The modal handler runs inside this click and waits for the save, so the box and the
        // request are there when it returns.
        store->click();

        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, box);
        const auto posts = server.requestsTo("POST", "/forms/presets");
        const bool posted = with_fields && !name.isEmpty();
        QCOMPARE(posts.size(), posted ? 1 : 0);
        if (with_fields)
            QCOMPARE(told, QString("Es werden alle 2 Felder des aktuellen Formulars als Baustein gespeichert."));
        if (posted)
            QCOMPARE(posts.at(0).jsonObject(),
                     (QJsonObject{{"name", name.trimmed()}, {"description", "Telefon und Rückruf"}, {"fields", fields}}));
        QCOMPARE(kept_open, with_fields && !saved);
        // The list is read before a write (the look's memory) and loaded
        // again only after a success.
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        // Counted from loads: a stored block adds 2 (one read before the write, one after), a
        // refused one adds 1, and a row that sends nothing adds 0.
        if (!unknown)
            QCOMPARE(int(server.requestsTo("GET", "/forms/presets").size()), loads + (posted ? 1 : 0) + (saved ? 1 : 0));
    }

    // The reason for a failed load appears as the single entry of the list. 422 and 401 have fixed
    // texts, while 500 shows the server's own message.
    void presetFailures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("entry");
        QTest::newRow("422") << 422 << "⚠️ Server-Fehler beim Laden";
        QTest::newRow("401") << 401 << "⚠️ Authentifizierung fehlgeschlagen";
        QTest::newRow("500") << 500 << "⚠️ nein";
    }
    void presetFailures()
    {
        QFETCH(int, status);
        QFETCH(QString, entry);
        bool road = false;
        // Notes whether the global login handling is started. A 401 while loading the building
        // blocks must show up in the list and not lead the user to a login.
        servcon::set_unauthorized_handler([&road] {
            road = true;
            return servcon::AuthResult::LoginRequired;
        });
        server.on("GET", "forms/presets", Reply::error(status, "nein"));
        FormEditorWindow w(nullptr, {}, {}, {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        auto* list = w.findChild<QListWidget*>("presets");
        QCOMPARE(list->count(), entry.isEmpty() ? 0 : 1);
        if (!entry.isEmpty())
            QCOMPARE(list->item(0)->text(), entry);
        QVERIFY(!road);
        // The handler writes to a local variable of this function, hence its removal here.
        servcon::set_unauthorized_handler(nullptr);
    }

    // A reload that fails keeps the building blocks shown and says why above them.
    void failedReloadKeepsTheBlocks()
    {
        // One reply per request, in this order: the first load, two failed reloads, then a valid
        // but empty list.
        server.on("GET", "forms/presets")
            .sequence({Reply::json(QJsonArray{QJsonObject{{"id", 1}, {"name", "Kontakt"}, {"fields", QJsonArray{field("a", "text")}}}}),
                       Reply::raw("<html>Anmeldung</html>", "text/html"), Reply::raw("<html>Anmeldung</html>", "text/html"),
                       Reply::json(QJsonArray())});
        FormEditorWindow w(nullptr, {}, {}, {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        auto* list = w.findChild<QListWidget*>("presets");
        QCOMPARE(list->count(), 1);
        QToolButton* reload = nullptr;
        for (QToolButton* b : w.findChildren<QToolButton*>())
            if (b->toolTip() == "Bausteine neu laden")
                reload = b;
        QVERIFY(reload);
        reload->click();
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        // One line for the error on top, and below it the block that was loaded before.
        QCOMPARE(list->count(), 2);
        QCOMPARE(list->item(0)->text(), QString("⚠️ Unerwartete Antwort des Servers."));
        QCOMPARE(list->item(1)->data(Qt::UserRole).toJsonObject().value("name").toString(), QString("Kontakt"));
        reload->click(); // a second failure does not stack its line
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        QCOMPARE(list->count(), 2);
        reload->click(); // really none now
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        // A successful reload replaces everything, the error line as well as the old block; the
        // hint for an empty list takes their place.
        QCOMPARE(list->count(), 1);
        QVERIFY(list->item(0)->text().startsWith("Noch keine Bausteine."));
    }

    // Without the server, a save asks for a file once, starting from a proposal based on the
    // title, and from then on keeps writing to the chosen file.
    void offlineSaveProposesAFileInTheFormsFolder()
    {
        const QString folder = QDir::homePath() + "/.quendal/forms";
        // Clears the leftovers of an earlier run. Nothing in this test creates the folder again,
        // so a save that works shows that the editor sees to it.
        QDir(folder).removeRecursively();
        QString proposed;
        const QString target = folder + "/ausgewählt.json";
        // Notes the proposal but returns a different name, so the checks can tell the file the
        // user chose from the one suggested.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest& r) {
            proposed = r.proposed;
            return QStringList{target};
        });
        FormEditorWindow w(nullptr, {}, {}, {}, false);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        w.title_input->setText("Größe/Gewicht");
        QVERIFY(save_form_now(&w));
        // The slash in the title would act as a folder separator in a path, so it becomes an
        // underscore in the file name. The title itself keeps it.
        QCOMPARE(proposed, folder + "/Größe_Gewicht.json");
        QCOMPARE(w.current_file(), target);
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        // Compared as raw bytes: the file is indented, and umlauts and slashes are written as they
        // are instead of being escaped.
        QVERIFY(text.contains("\n  \"title\": \"Größe/Gewicht\""));
        QCOMPARE(server.requestsTo("POST", "/forms/").size(), 0);
        QVERIFY(w.findChild<QLabel*>("status_line")->text().startsWith("✓ Gespeichert (lokal) um "));

        // the next save writes the same file without asking
        proposed.clear();
        // A changed title would lead to a different proposal. That proposed stays empty shows the
        // chosen file was reused without opening the chooser.
        w.title_input->setText("Größe");
        QVERIFY(save_form_now(&w));
        QVERIFY(proposed.isEmpty());
        file.seek(0);
        QVERIFY(QFile(target).open(QIODevice::ReadOnly));
    }

    // Slashes and tabs both become underscores. A title of dots alone leaves nothing usable for a
    // name, so the default takes over.
    void proposedFileName()
    {
        QCOMPARE(proposed_file_name("Anamnese/Kinder\t2"), QString("Anamnese_Kinder_2.json"));
        QCOMPARE(proposed_file_name(".."), QString("Formular.json"));
    }

    // An empty title shows a placeholder in italics, so it cannot be mistaken for a real one.
    void previewShowsTheSheetHead()
    {
        FormEditorWindow w(nullptr, QJsonObject{{"title", ""}, {"fields", QJsonArray()}}, {}, {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        flush();
        auto* title = w.findChild<QLabel*>("sheet_title");
        QCOMPARE(title->text(), QString("Formular-Titel"));
        QVERIFY(title->font().italic());
        QVERIFY(w.findChild<QWidget*>("no_fields"));
        // The practice name comes from the forms/praxis-angaben route set in init(). Its label is
        // looked for by text among all labels of the window.
        bool praxis = false;
        for (QLabel* l : w.findChildren<QLabel*>())
            praxis = praxis || l->text() == "Praxis Weber";
        QVERIFY(praxis);
        w.title_input->setText("Anamnese");
        flush();
        // The label is looked up again instead of reusing the pointer from above, as the preview
        // may have been rebuilt after the title changed.
        QCOMPARE(w.findChild<QLabel*>("sheet_title")->text(), QString("Anamnese"));
        QCOMPARE(w.findChild<QLabel*>("header_title")->text(), QString("Anamnese"));
    }

    // Checks two settings that end up in the form definition: alert rules at the top level and the
    // task inside branding.
    void rulesAndTask()
    {
        FormEditorWindow w(nullptr, QJsonObject{{"title", "T"}, {"fields", QJsonArray{field("schmerz", "radio", "Brustschmerzen?")}}},
                           {}, {}, true);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 10000);
        // Only the severity is chosen, so the rule keeps the field preselected by the dialog and
        // an empty value. That explains the empty quotation marks in the list entry below.
        modal = [](QDialog* d) {
            d->findChild<QComboBox*>("rule_severity")->setCurrentIndex(2);
            return int(QDialog::Accepted);
        };
        w.findChild<QPushButton*>("add_rule")->click();
        const QJsonArray rules = w.current_form().value("alert_rules").toArray();
        QCOMPARE(rules.size(), 1);
        QCOMPARE(w.findChild<QListWidget*>("rules")->item(0)->text(), QString("🚨 Brustschmerzen? ist gleich „“"));
        // The new rule is not selected automatically, so editing has nothing to work on and
        // answers with a notice.
        w.findChild<QPushButton*>("edit_rule")->click();
        QCOMPARE(boxes.value(0).title, QString("Keine Auswahl"));

        w.findChild<QCheckBox*>("task_enabled")->setChecked(true);
        w.findChild<QLineEdit*>("task_group")->setText(" Rezeption ");
        // The group is trimmed before it is stored: " Rezeption " becomes "Rezeption".
        QCOMPARE(w.current_form().value("branding").toObject().value("submit_task").toObject(),
                 (QJsonObject{{"enabled", true}, {"group", "Rezeption"}}));
        w.findChild<QCheckBox*>("task_enabled")->setChecked(false);
        // Switching the task off removes the whole key instead of storing enabled as false, so the
        // group goes with it.
        QVERIFY(!w.current_form().value("branding").toObject().contains("submit_task"));
    }
};

// Creates the application object and runs the private slots of the class. The moc output is
// included below because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_MAIN(TestFormEditor)
#include "test_form_editor.moc"
