/*
 * Drives the form list window against a local fake server and checks what a user would see:
 * groups, cards, message texts and the requests sent. A test sets up server routes or local files,
 * builds a FormBuilder, whose construction starts the first load, and waits for list_rebuilt
 * before it looks at the cards. Loads, deletes and saves finish later through the event loop, so
 * results are awaited with signal spies. Configuration, connection state, message hook and forms
 * folder are shared by the whole process, so init() puts them back before each test.
 */
#include "core/clock.h"
#include "core/fileutil.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "core/session/connection_monitor.h"
#include "core/session/secret_store.h"
#include "core/worker_keeper.h"
#include "forms/editor/form_editor.h"
#include "forms/list/form_builder.h"
#include "tests/support/fakeserver.h"

#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::forms;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// The editor's save to its end (it runs on workers): whether it went through.
template <class Editor> bool save_form_now(Editor editor)
{
    // The spy has to exist before save_form() runs, or a save that ends at once would emit unseen.
    // The &* lets the helper take a plain pointer as well as a smart one.
    QSignalSpy done(&*editor, &FormEditorWindow::save_finished);
    editor->save_form();
    // wait() only notices emissions that come after it is called, so a signal already caught is
    // checked first; otherwise the wait would run its full 60 seconds and report failure.
    if (done.isEmpty() && !done.wait(60000))
        return false;
    return done.first().first().toBool();
}

// The category is a QJsonValue so that a default-constructed one, which is null, can stand for a
// form without a category.
QJsonObject form(int id, const QString& title, const QJsonValue& category, bool important = false)
{
    return QJsonObject{{"id", id}, {"title", title}, {"category_id", category}, {"is_important", important},
                       {"fields", QJsonArray()}};
}

// Titles in card order, without the cards hidden by a search. isVisibleTo() asks whether a card
// would show if the window did, so this also works for the tests that never call show().
QStringList shown_titles(const FormBuilder& b)
{
    QStringList out;
    for (QWidget* c : b.cards())
        if (c->isVisibleTo(const_cast<FormBuilder*>(&b)))
            out << c->property("form_title").toString();
    return out;
}

QString folder()
{
    return QDir::homePath() + "/.quendal/forms";
}

} // namespace

class TestFormBuilder : public QObject {
    Q_OBJECT

    FakeServer server;
    // Message requests in the order they came, filled by the hook. A delete leaves two: the
    // question first, then the result.
    QList<msg::Request> boxes;
    // Ids and sort_order run against each other (id 1 has order 2, id 2 has order 1), so sorting
    // by id would be noticed. The third has no sort_order on purpose.
    const QJsonArray categories{QJsonObject{{"id", 1}, {"name", "Zweite"}, {"sort_order", 2}, {"color", "#16a34a"}},
                                QJsonObject{{"id", 2}, {"name", "Erste"}, {"sort_order", 1}},
                                QJsonObject{{"id", 3}, {"name", "Ohne Ordnung"}}};

    // Waits for the next rebuild to end, not for one already past. Calling refresh_form_list()
    // before it works because the signal comes later, through the event loop that wait() runs.
    bool wait_rebuilt(FormBuilder& b)
    {
        QSignalSpy spy(&b, &FormBuilder::list_rebuilt);
        return spy.wait(5000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        // Answers Yes at once, so no dialog blocks the run and deletes go ahead after their
        // question.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Yes;
        });
    }

    void init()
    {
        // The reset comes first, since it would otherwise wipe the base URL set on the next line.
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        server.resetRoutes();
        server.clearLog();
        server.on("GET", "forms/categories", Reply::json(categories));
        server.on("GET", "forms/presets", Reply::json(QJsonArray()));
        server.on("GET", "forms/branding", Reply::json(QJsonObject()));
        server.on("GET", "forms/praxis-angaben", Reply::json(QJsonObject()));
        // localModeListsFiles() leaves the connection switched off, so it is switched on again
        // here.
        connection::set_connection_available(true);
        boxes.clear();
        QDir(folder()).removeRecursively();
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
    }

    void groupOrder()
    {
        // Category 99 is missing from the categories, and "beta" comes before "Alpha" so that the
        // sorting within a group shows. In category 1 the important form leads and the other two
        // follow by title.
        const QJsonArray forms{form(1, "beta", 1),      form(2, "Alpha", 1), form(3, "Wichtig", 1, true),
                               form(4, "Lose", QJsonValue()), form(5, "Fremd", 99), form(6, "Zuerst", 2),
                               form(7, "Ohne", 3)};
        const QList<FormGroup> groups = group_forms(forms, categories);
        QStringList order;
        for (const FormGroup& g : groups) {
            QStringList titles;
            for (const QJsonValue& f : g.forms)
                titles << f.toObject().value("title").toString();
            // For the form without a category the id turns into empty text, which gives the
            // ":Lose" entry.
            order << json_text(g.category_id) + ":" + titles.join(",");
        }
        // sort_order 1, 2; then 999 (no sort_order, unknown) by name; no category last
        QCOMPARE(order, (QStringList{"2:Zuerst", "1:Wichtig,Alpha,beta", "99:Fremd", "3:Ohne", ":Lose"}));
    }

    void serverListWithSectionsAndSearch()
    {
        server.on("GET", "forms/",
                  Reply::json(QJsonArray{form(1, "Anamnese Kinder", 1), form(2, "Datenschutz", 2),
                                         form(3, "Anamnese Erwachsene", QJsonValue())}));
        FormBuilder b;
        QVERIFY(wait_rebuilt(b));
        QCOMPARE(b.cards().size(), 3);
        QStringList headers;
        for (QPushButton* h : b.findChildren<QPushButton*>("section_header"))
            headers << h->text();
        QVERIFY(headers.contains("▼ Erste"));
        QVERIFY(headers.contains("▼ Unkategorisiert"));
        QPushButton* zweite = nullptr;
        for (QPushButton* h : b.findChildren<QPushButton*>("section_header"))
            if (h->text() == "▼ Zweite")
                zweite = h;
        // Collapses the section that holds "Anamnese Kinder". The arrow in the header text is
        // checked right away, so the click must take effect without the event loop.
        zweite->click();
        QCOMPARE(zweite->text(), QString("▶ Zweite"));

        // The blanks are trimmed and case is ignored. "Anamnese Kinder" shows although its section
        // was just collapsed: a search reaches into closed sections.
        b.search_input()->setText("  anamnese ");
        QCOMPARE(shown_titles(b), (QStringList{"Anamnese Kinder", "Anamnese Erwachsene"}));
        // The search text must survive a rebuild and apply to the new cards too.
        b.refresh_form_list();
        QVERIFY(wait_rebuilt(b));
        QCOMPARE(shown_titles(b), (QStringList{"Anamnese Kinder", "Anamnese Erwachsene"}));
    }

    void localModeListsFiles()
    {
        QDir().mkpath(folder());
        // b.json is written before a.json, yet "Erster" is expected first. The broken c.json and
        // the branding file must not turn into cards, although the latter has a title.
        QVERIFY(write_json_file(folder() + "/b.json", QJsonObject{{"title", "Zweiter"}}));
        QVERIFY(write_json_file(folder() + "/a.json", QJsonObject{{"title", "Erster"}}));
        QVERIFY(write_file_atomic(folder() + "/c.json", "{kaputt"));
        QVERIFY(write_json_file(folder() + "/global_branding.json", QJsonObject{{"title", "kein Formular"}}));
        server.on("GET", "forms/", Reply::json(QJsonArray{form(1, "Vom Server", 1)}));
        FormBuilder b;
        QVERIFY(wait_rebuilt(b));
        QCOMPARE(shown_titles(b), QStringList{"Vom Server"});
        // The same window now reads the folder instead of the server, so "Vom Server" has to
        // disappear.
        connection::set_connection_available(false);
        b.refresh_form_list();
        QVERIFY(wait_rebuilt(b));
        QCOMPARE(shown_titles(b), (QStringList{"Erster", "Zweiter"}));

        // delete a local card: the file goes
        b.cards().at(0)->findChild<QToolButton*>("delete_form")->click();
        // No refresh is called here: the delete starts the rebuild itself.
        QVERIFY(wait_rebuilt(b));
        QVERIFY(!QFile::exists(folder() + "/a.json"));
        QCOMPARE(shown_titles(b), QStringList{"Zweiter"});
        QCOMPARE(boxes.last().text, QString("Formular wurde gelöscht."));

        // edit and save: the same file, no question for a name
        QSignalSpy opened(&b, &FormBuilder::editor_opened);
        b.cards().at(0)->findChild<QToolButton*>("edit_form")->click();
        QCOMPARE(opened.size(), 1);
        // The signal carries a plain QWidget pointer, so it is cast back to reach the editor's own
        // members.
        auto* editor = qobject_cast<FormEditorWindow*>(opened.at(0).at(0).value<QWidget*>());
        QCOMPARE(editor->current_file(), folder() + "/b.json");
        // "✎" once more: the open editor, not a second one
        b.cards().at(0)->findChild<QToolButton*>("edit_form")->click();
        QCOMPARE(opened.size(), 1);
        QCOMPARE(b.findChildren<FormEditorWindow*>().size(), 1);
        editor->title_input->setText("Zweiter, geändert");
        QVERIFY(save_form_now(editor));
        QCOMPARE(read_json_object(folder() + "/b.json").value("title").toString(), QString("Zweiter, geändert"));
        // The save also brings the list up to date by itself, with the new title read from the
        // file.
        QVERIFY(wait_rebuilt(b));
        QCOMPARE(shown_titles(b), QStringList{"Zweiter, geändert"});
        editor->close();
    }

    void refusedDeleteKeepsTheCard()
    {
        server.on("GET", "forms/", Reply::json(QJsonArray{form(4, "Bleibt", 1)}));
        server.on("DELETE", "forms/4", Reply::error(403, "nein"));
        FormBuilder b;
        QVERIFY(wait_rebuilt(b));
        b.cards().at(0)->findChild<QToolButton*>("delete_form")->click();
        // The refusal arrives from the server after click() has returned, so the count is polled
        // until question and error are both there.
        QTRY_COMPARE(boxes.size(), 2);
        QCOMPARE(boxes[0].text, QString("Möchten Sie 'Bleibt' wirklich löschen?"));
        QCOMPARE(boxes[1].text, QString("Fehler beim Loeschen vom Server.\nnein"));
        QCOMPARE(shown_titles(b), QStringList{"Bleibt"});
        // Only the first load asked for the list; a refused delete does not read it again.
        QCOMPARE(server.requestsTo("GET", "/forms/").size(), 1);

        server.on("DELETE", "forms/4", Reply::json(QJsonObject{{"ok", true}}));
        server.on("GET", "forms/", Reply::json(QJsonArray()));
        b.cards().at(0)->findChild<QToolButton*>("delete_form")->click();
        QVERIFY(wait_rebuilt(b));
        QVERIFY(b.cards().isEmpty());
    }

    // A read that fails is no empty practice: the cards stay, a line says why,
    // and the next good read hides it again.
    void failedReadKeepsTheCards()
    {
        const QJsonArray two{form(1, "Anamnese", 1), form(2, "Reise", 1)};
        // One reply for each of the four loads, in this order: good, a page that is not JSON, an
        // error status, good with one form fewer.
        server.on("GET", "forms/")
            .sequence({Reply::json(two), Reply::raw("<html>Anmeldung</html>", "text/html"), Reply::error(502, "Gateway"),
                       Reply::json(QJsonArray{two[0]})});
        FormBuilder b;
        QVERIFY(wait_rebuilt(b));
        QCOMPARE(shown_titles(b), (QStringList{"Anamnese", "Reise"}));
        // The window is never shown, so isVisible() would be false either way; isHidden() tells
        // whether the line itself was hidden.
        QVERIFY(b.failure_line()->isHidden());
        b.refresh_form_list();
        // list_rebuilt also comes after a failed read, and callers waiting on it depend on that.
        QVERIFY(wait_rebuilt(b));
        QCOMPARE(b.failure_line()->text(),
                 QString("Die Formulare konnten nicht geladen werden: Unerwartete Antwort des Servers."));
        QVERIFY(!b.failure_line()->isHidden());
        QCOMPARE(shown_titles(b), (QStringList{"Anamnese", "Reise"}));
        b.refresh_form_list();
        QVERIFY(wait_rebuilt(b));
        QCOMPARE(b.failure_line()->text(), QString("Die Formulare konnten nicht geladen werden: Gateway"));
        QCOMPARE(shown_titles(b), (QStringList{"Anamnese", "Reise"}));
        b.refresh_form_list();
        QVERIFY(wait_rebuilt(b));
        QVERIFY(b.failure_line()->isHidden());
        QCOMPARE(shown_titles(b), QStringList{"Anamnese"});
    }

    // A slow server: the window keeps taking input and ticks start no
    // second read while one runs.
    void slowServerFreezesNothing()
    {
        server.on("GET", "forms/", Reply::json(QJsonArray{form(1, "Langsam", 1)}).withDelay(800));
        FormBuilder b;
        b.show();
        QVERIFY(b.rebuild_running());
        QTest::keyClicks(b.search_input(), "abc");
        QCOMPARE(b.search_input()->text(), QString("abc"));
        // Two refreshes during the running read are merged into one later read: the server counts
        // 1 request after the first rebuild and 2 after the second, not 3.
        b.refresh_form_list();
        b.refresh_form_list();
        QVERIFY(wait_rebuilt(b));
        QCOMPARE(server.requestsTo("GET", "/forms/").size(), 1);
        // the asked-for rebuild follows once the first is in
        QVERIFY(wait_rebuilt(b));
        QCOMPARE(server.requestsTo("GET", "/forms/").size(), 2);
        // "abc" matches no title, so the card would stay hidden without this.
        b.search_input()->clear();
        QCoreApplication::processEvents(); // a shown window shows new children queued
        QCOMPARE(shown_titles(b), QStringList{"Langsam"});
    }

    void windowHidesOnClose()
    {
        server.on("GET", "forms/", Reply::json(QJsonArray()));
        FormularTab tab;
        QCOMPARE(tab.windowTitle(), QString("Formulare"));
        QCOMPARE(tab.property("form_builder").value<QObject*>(), static_cast<QObject*>(tab.builder()));
        tab.show();
        // close() returns false because the window refuses the close event and hides instead,
        // which keeps the object and its list alive.
        QVERIFY(!tab.close());
        QVERIFY(!tab.isVisible());
        // The tab started a load when it was built; let it finish before the tab goes out of
        // scope.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
    }
};

QTEST_MAIN(TestFormBuilder)
#include "test_form_builder.moc"
