/*
 * Drives FollowupBox and the followup calls against a local FakeServer: a test registers routes,
 * builds a box from a JSON list, starts a call and waits for call_finished before it reads the
 * rows, the message line and the request log. Answers arrive through the event loop, so the spy
 * has to exist before the call starts. Server, configuration and time-out override are shared by
 * the tests; init() sets them back and cleanup() waits for the workers. The last test goes below
 * the widget and uses open_followups() and run_call() directly.
 */
#include "archive/followup/followup_api.h"
#include "archive/followup/followup_widget.h"
#include "core/edit/record_edit.h"
#include "core/clock.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <stdexcept>

using namespace quendal;
using namespace quendal::followup;
using quendal::test::FakeServer;
using quendal::test::Reply;

// Lets a Reply travel through QVariant, which addColumn<Reply>() and QFETCH in failuresWarn()
// need. The macro has to stand at global scope, outside any namespace.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// Builds an open suggestion with a deadline, no task and not dismissed; more overrides single
// fields. With {{"task_id", 7}} the due date stays 2025-02-05 and only the null task_id becomes 7.
QJsonObject suggestion(const QString& action, const QJsonObject& more = {})
{
    QJsonObject s{{"action", action}, {"due_date", "2025-02-05"}, {"due_text", "in 3 Monaten"}, {"base_date", "2024-11-05"},
                  {"task_id", QJsonValue()}, {"dismissed", false}};
    // insert() replaces the value of a key that is already there, so more wins over the defaults
    // above.
    for (auto it = more.begin(); it != more.end(); ++it)
        s.insert(it.key(), it.value());
    return s;
}

// Two suggestions with an action around one without: the server counts only
// those with one.
QJsonArray mixed()
{
    // List positions 0 to 3 hold an action, an empty action, a string that is no object, and an
    // action. Counted by actions alone, HbA1c-Kontrolle is 0 and Augenarzt is 1, though the latter
    // sits at position 3. Tests that send an index depend on this order.
    return QJsonArray{suggestion("HbA1c-Kontrolle"), QJsonObject{{"action", ""}, {"due_date", "2025-01-01"}}, "kein Objekt",
                      suggestion("Augenarzt <b>Termin</b>", {{"due_date", ""}, {"due_text", ""}})};
}

}  // namespace

class TestFollowupWidget : public QObject {
    Q_OBJECT
    FakeServer server;

private Q_SLOTS:
    void initTestCase() { QVERIFY(server.start()); }
    // QtTest runs this before each test function and again before each data row, so no row sees
    // the routes or the log of the one before.
    void init()
    {
        server.resetRoutes();
        server.clearLog();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        servcon::invalidate_cache();
        // The time-out row of failuresWarn() lowers this to 200; without the reset the tests after
        // it would run with that short limit.
        set_interval_override("followup.TIMEOUT", 20000);
    }
    // A worker still running here could send its request into the routes and the log of the next
    // test.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    void rowsShowOnlyActions()
    {
        FollowupBox box("a.pdf", mixed(), false, QString());
        QVERIFY(box.has_items());
        QCOMPARE(box.row_actions(), (QStringList{"HbA1c-Kontrolle", "Augenarzt <b>Termin</b>"}));
        // The ISO date turns into 05.02.2025 with due_text in brackets behind it; with date and
        // text both empty the row says "ohne Frist".
        QCOMPARE(box.row_due_texts(), (QStringList{"bis 05.02.2025 (in 3 Monaten)", "ohne Frist"}));
        // The action is plain text, never HTML.
        const auto labels = box.findChildren<QLabel*>();
        bool plain = false;
        for (QLabel* l : labels)
            if (l->text() == "Augenarzt <b>Termin</b>")
                plain = l->textFormat() == Qt::PlainText;
        QVERIFY(plain);

        // Three states side by side: open, with a task, and dismissed. The dismissed one has no
        // due_date but keeps the default due_text, so its row shows "in 3 Monaten" without "bis"
        // or brackets.
        FollowupBox states("a.pdf",
                           QJsonArray{suggestion("offen"), suggestion("erledigt", {{"task_id", 7}}),
                                      suggestion("verworfen", {{"dismissed", true}, {"due_date", ""}})},
                           true);
        QCOMPARE(states.row_due_texts(),
                 (QStringList{"bis 05.02.2025 (in 3 Monaten)", "✓ Aufgabe angelegt, bis 05.02.2025 (in 3 Monaten)", "in 3 Monaten"}));
        // Three rows give one button of each kind, so a row offers only what fits its state
        // instead of the full set.
        QCOMPARE(states.findChildren<QPushButton*>("followupTask").size(), 1);
        QCOMPARE(states.findChildren<QPushButton*>("followupDismiss").size(), 1);
        QCOMPARE(states.findChildren<QPushButton*>("followupRestore").size(), 1);
        QCOMPARE(states.findChildren<QPushButton*>("followupTask").first()->toolTip(),
                 QStringLiteral("Als Aufgabe für mich anlegen, Frist 05.02.2025"));

        // An action made of blanks counts as none, the same as an empty one.
        FollowupBox none("a.pdf", QJsonArray{QJsonObject{{"action", "  "}}}, false);
        QVERIFY(!none.has_items());
        QVERIFY(none.isHidden());
    }

    void taskCountsOnlyActionsAndReplacesRows()
    {
        server.onRegex("POST", "patfiles/.+/followups/[0-9]+/task")
            .reply(Reply::json(QJsonObject{{"followups", QJsonArray{suggestion("HbA1c-Kontrolle", {{"task_id", 12}})}},
                                           {"deadline", "2025-02-05"}}));
        // The blank and the slash in the name are there for the path check below: they must arrive
        // as %20 and %2F, since a bare slash would split the name into two path segments.
        FollowupBox box("Befund 3/2024.pdf", mixed(), false);
        QSignalSpy done(&box, &FollowupBox::call_finished);
        box.create_task(1);  // the second entry with an action, the fourth in the list
        QVERIFY(box.busy());
        box.create_task(0);  // ignored while the first call runs
        box.create_task(5);  // outside the list
        QVERIFY(done.wait(5000));
        // Three create_task() calls, one request: the two made during the running call sent
        // nothing.
        const auto sent = server.requests();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().rawPath, QByteArray("/patfiles/Befund%203%2F2024.pdf/followups/1/task"));
        // The action text goes along with the index, so the request names the suggestion by
        // content as well as by position.
        QCOMPARE(sent.first().jsonObject(), (QJsonObject{{"action", "Augenarzt <b>Termin</b>"}}));
        // The rows now come from the answer's list, which holds one suggestion, and no longer from
        // mixed() with its two.
        QCOMPARE(box.row_actions(), QStringList{"HbA1c-Kontrolle"});
        QCOMPARE(box.message_line()->text(), QStringLiteral("Aufgabe angelegt, Frist 05.02.2025."));
        QVERIFY(box.message_line()->styleSheet().contains("#2d8a2d"));
        QVERIFY(!box.busy());
    }

    void dismissSendsFlagAndLeavesEmptyActionOut()
    {
        server.onRegex("POST", "patfiles/.+/followups/[0-9]+/dismiss")
            .reply(Reply::json(QJsonObject{{"followups", QJsonArray{suggestion("HbA1c-Kontrolle", {{"dismissed", true}})}}}));
        FollowupBox box("a.pdf", mixed(), true);
        QSignalSpy done(&box, &FollowupBox::call_finished);
        // Index and flag come from the caller, the action text from the box's own row 0; the body
        // below shows both flag and text.
        box.dismiss(0, true);
        QVERIFY(done.wait(5000));
        QCOMPARE(server.lastRequest().jsonObject(), (QJsonObject{{"dismissed", true}, {"action", "HbA1c-Kontrolle"}}));
        QVERIFY(box.message_line()->isHidden());
        QCOMPARE(box.findChildren<QPushButton*>("followupRestore").size(), 1);

        // Called without the widget and with an empty action: the key is then left out of the body
        // altogether, not sent as an empty string.
        QVERIFY(followup_dismiss("a.pdf", 0, false, QString()).ok);
        QCOMPARE(server.lastRequest().jsonObject(), (QJsonObject{{"dismissed", false}}));
        QVERIFY(followup_to_task("a.pdf", 2, QJsonObject{{"title", "x"}}, QString()).is_error());  // no route: 404
        QCOMPARE(server.lastRequest().jsonObject(), (QJsonObject{{"title", "x"}}));
    }

    // A 409 whose text says the suggestions were changed makes the box fetch the document's list
    // again. It shows the new rows and keeps the server's text as a warning.
    void conflictReloadsThenWarns()
    {
        server.onRegex("POST", "patfiles/.+/followups/[0-9]+/task")
            .reply(Reply::error(409, "Die Vorschläge wurden geändert."));
        server.onRegex("GET", "fileinfo/.+")
            .reply(Reply::json(QJsonObject{{"file", "a.pdf"}, {"followups", QJsonArray{suggestion("Neu vom Server")}}}));
        FollowupBox box("a.pdf", mixed(), false);
        QSignalSpy done(&box, &FollowupBox::call_finished);
        box.create_task(0);
        QVERIFY(done.wait(5000));
        // Call and reload together report one call_finished, so a listener sees the end of the
        // whole sequence and not of its first half.
        QCOMPARE(done.size(), 1);
        QCOMPARE(server.requestsTo("GET", "/fileinfo/a.pdf").size(), 1);
        QCOMPARE(box.row_actions(), QStringList{"Neu vom Server"});
        QCOMPARE(box.message_line()->text(), QStringLiteral("Die Vorschläge wurden geändert."));
        // This box is built with false as third argument; failuresWarn() passes true and expects
        // #ffb454 for its warnings.
        QVERIFY(box.message_line()->styleSheet().contains("#b25e00"));
    }

    void failuresWarn_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<QString>("message");
        // Same status as in conflictReloadsThenWarns(), but the text lacks "geändert", so no
        // reload may follow.
        QTest::newRow("409 without geändert") << Reply::error(409, "Schon erledigt") << 20000 << "Schon erledigt";
        QTest::newRow("server detail") << Reply::error(422, "Aufgabe ungültig") << 20000 << "Aufgabe ungültig";
        // The request itself succeeds, yet without a followups list there is nothing to show, and
        // the general failure text appears.
        QTest::newRow("answer without list") << Reply::json(QJsonObject{}) << 20000 << "Das hat nicht geklappt.";
        // The answer would be a good one but comes after 1500 ms against a limit of 200. Whether
        // the task exists is then unknown, so the box looks at fileinfo, for which this test has
        // no route.
        QTest::newRow("time-out") << Reply::json(QJsonObject{{"followups", QJsonArray{}}}).withDelay(1500) << 200
                                  << edit::unknown_create_text(); // and the look could not read the document
    }
    void failuresWarn()
    {
        QFETCH(Reply, reply);
        QFETCH(int, timeout);
        QFETCH(QString, message);
        set_interval_override("followup.TIMEOUT", timeout);
        server.onRegex("POST", "patfiles/.+/followups/[0-9]+/task").reply(reply);
        FollowupBox box("a.pdf", mixed(), true);
        QSignalSpy done(&box, &FollowupBox::call_finished);
        box.create_task(0);
        QVERIFY(done.wait(5000));
        QCOMPARE(box.message_line()->text(), message);
        QVERIFY(box.message_line()->styleSheet().contains("#ffb454"));
        QCOMPARE(box.row_actions().size(), 2);  // the rows stay
        // Only the row with the limit of 200 ends without an answer and needs the one look at the
        // document; the others had a definite answer.
        QCOMPARE(server.requestsTo("GET", "/fileinfo/a.pdf").size(), timeout < 1000 ? 1 : 0);
    }

    // A task whose answer was lost is settled by the document's suggestions:
    // there with a task, it is created (and told so); not there, the
    // suggestion stays offered; a retry of the same one carries the same key.
    void lostAnswerIsSettledByTheSuggestions_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::newRow("stored, dropped") << true;
        QTest::newRow("reset before the server") << false;
    }
    void lostAnswerIsSettledByTheSuggestions()
    {
        QFETCH(bool, stored);
        // Both route handlers share this list, so what the POST handler stores is what the next
        // GET returns.
        auto held = std::make_shared<QJsonArray>(mixed());
        server.onRegex("POST", "patfiles/.+/followups/[0-9]+/task", [held, stored](const quendal::test::RecordedRequest&) {
            // The task is stored before the connection drops: the server has done the work and
            // only the answer is lost.
            if (stored)
                (*held)[0] = suggestion("HbA1c-Kontrolle", {{"task_id", 12}});
            return Reply::dropConnection();
        });
        server.onRegex("GET", "fileinfo/.+", [held](const quendal::test::RecordedRequest&) {
            return Reply::json(QJsonObject{{"file", "a.pdf"}, {"followups", *held}});
        });
        FollowupBox box("a.pdf", mixed(), false);
        QSignalSpy done(&box, &FollowupBox::call_finished);
        box.create_task(0);
        QVERIFY(done.wait(5000));
        QCOMPARE(server.requestsTo("GET", "/fileinfo/a.pdf").size(), 1);
        if (stored) {
            // The POST gave no deadline here; the date matches due_date in the reloaded
            // suggestion.
            QCOMPARE(box.message_line()->text(), QStringLiteral("Aufgabe angelegt, Frist 05.02.2025."));
            QVERIFY(box.row_due_texts().first().startsWith("✓ Aufgabe angelegt"));
            return;
        }
        QCOMPARE(box.message_line()->text(), edit::not_created_text());
        QVERIFY(!box.row_due_texts().first().startsWith("✓"));
        // Read before the retry, because last() means the second POST afterwards. An equal key
        // lets a server recognise the repeat and not create a second task.
        const QByteArray key = server.requestsTo("POST", "/patfiles/a.pdf/followups/0/task").last().header("Idempotency-Key");
        QVERIFY(!key.isEmpty());
        box.create_task(0);
        QVERIFY(done.wait(5000));
        QCOMPARE(server.requestsTo("POST", "/patfiles/a.pdf/followups/0/task").last().header("Idempotency-Key"), key);
    }

    void openFollowupsAndThrowingCall()
    {
        server.on("GET", "followups/open").reply(Reply::json(QJsonArray{QJsonObject{{"action", "x"}}}));
        QVERIFY(open_followups(QStringLiteral("1001")).ok);
        QCOMPARE(server.lastRequest().queryValue("patnum"), QStringLiteral("1001"));
        QVERIFY(open_followups().ok);
        // Without a patient number the parameter is left out, not sent empty.
        QVERIFY(server.lastRequest().query.isEmpty());

        QObject receiver;
        // The optional tells "no answer yet" from a reply that was delivered, whatever its
        // content.
        std::optional<servcon::ApiReply> got;
        // An exception in the work function must come back as an error reply with its what() text;
        // one that escapes a std::thread function would end the process.
        run_call(&receiver, []() -> servcon::ApiReply { throw std::runtime_error("kaputt"); },
                 [&](const servcon::ApiReply& r) { got = r; });
        QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 5000);
        QVERIFY(got->is_error());
        QCOMPARE(got->error(), QStringLiteral("Unerwarteter Fehler: kaputt"));

        // A receiver that is gone gets nothing.
        bool delivered = false;
        auto* gone = new QObject;
        // The sleep keeps the work running while the receiver is deleted below, so the answer is
        // ready only after its target is gone.
        run_call(gone, [] { QThread::msleep(100); return servcon::ApiReply{}; }, [&](const servcon::ApiReply&) { delivered = true; });
        delete gone;
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        // Gives a queued delivery its chance to run; without it delivered would stay false even if
        // one were waiting.
        QCoreApplication::processEvents();
        QVERIFY(!delivered);
    }
};

// QTEST_MAIN sets up the application object that widgets need. The .moc include has to follow
// because a class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestFollowupWidget)
#include "test_followup_widget.moc"
