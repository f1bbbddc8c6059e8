/*
 * Checks the panel that has an e-mail read by the server and offers to create a task from the
 * result. set_email selects a message, the start button posts it to triage/message, and the
 * reading is cached under a key built from the message and displayed only if that message is still
 * selected. The task button then posts the reading's proposal to triage/task. Many tests use
 * delayed replies to act between request and answer. Each test builds its own panel, while the
 * fake server and the configuration are shared and reset before each one.
 */
#include "communication/triage/triage_panel.h"
#include "core/clock.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QCryptographicHash>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QJsonObject>
#include <QJsonArray>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

// Lets a Reply be held in a QVariant, which addColumn and QFETCH use in failures. The macro has to
// stand outside any namespace.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// internal is false because the panel hides itself for internal messages.
QJsonObject mail(const QString& id, const QString& subject = "Rezept bitte")
{
    return {{"id", id}, {"subject", subject}, {"from", "anna@example.org"}, {"date", "01.02.2026"}, {"internal", false}};
}

// A complete reading. The empty item must be dropped from the display, patnum matches the one
// patient so that he is named as likely, and the task object is what makes the task button
// effective.
QJsonObject ai_reading(const QString& label = "Rezept")
{
    return {{"category", "rezept"},
            {"label", label},
            {"summary", "Frau Roth bittet um ein Folgerezept."},
            {"items", QJsonArray{"Folgerezept", "", "Überweisung"}},
            {"callback", "0170 1234567"},
            {"patients", QJsonArray{QJsonObject{{"patnum", 17}, {"name", "Roth"}, {"prename", "Anna"},
                                                {"birthday", "1970-02-01"}, {"reasons", QJsonArray{"Name", "E-Mail"}}}}},
            {"patnum", 17},
            {"task", QJsonObject{{"title", "Folgerezept Roth"}, {"description", "Ramipril"}}}};
}

// The delay leaves a window in which a test can switch messages or click again while the request
// is open.
Reply slow(const QJsonValue& v, int ms)
{
    Reply r = Reply::json(v);
    r.delayMs = ms;
    return r;
}

} // namespace

class TestTriagePanel : public QObject {
    Q_OBJECT

    FakeServer server;

    int posts(const QString& path) const { return int(server.requestsTo("POST", path).size()); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // Installed before init sets an access token for the first time.
        set_secret_store(std::make_shared<MemorySecretStore>());
    }

    // The reset comes first, since it would otherwise discard the address and token set after it.
    // That is also why the address is set for each test and not once at the start.
    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        server.resetRoutes();
        server.clearLog();
    }

    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    void showingAndHiding()
    {
        EmailTriagePanel p;
        QVERIFY(p.isHidden());
        p.set_email(mail("1"), "Bitte ein Rezept", "praxis@example.org|INBOX");
        QVERIFY(!p.isHidden());
        QCOMPARE(p.start_button()->text(), QString("Anliegen erkennen"));
        QVERIFY(p.start_button()->isEnabled());
        QVERIFY(p.chip()->isHidden() && p.task_button()->isHidden() && p.notice_line()->isHidden());
        QCOMPARE(server.requestCount(), 0); // never asked on showing

        QJsonObject internal = mail("2");
        internal["internal"] = true;
        // The token must grow when the message changes, even if the new one is not displayed. A
        // request that remembers an older token can then be recognised as out of date.
        const int before = p.token();
        p.set_email(internal, "x");
        QVERIFY(p.isHidden());
        QVERIFY(p.token() > before);
        // Anything that is not an object counts as no message and hides the panel.
        p.set_email(QJsonValue("kein Datensatz"));
        QVERIFY(p.isHidden());
        p.set_email(mail("1"), "Bitte ein Rezept", "praxis@example.org|INBOX");
        QVERIFY(!p.isHidden());
    }

    // The key joins source, id, subject, sender and date with the first 16 hex digits of the
    // body's SHA-256, so a changed text gets its own entry without the key holding the text.
    void key()
    {
        const QString key = EmailTriagePanel::message_key(mail("7"), "Text", "a@b.de|INBOX");
        const QByteArray sha = QCryptographicHash::hash("Text", QCryptographicHash::Sha256).toHex().left(16);
        QCOMPARE(key, "a@b.de|INBOX|7|Rezept bitte|anna@example.org|01.02.2026|" + QString::fromLatin1(sha));
        // Another folder is another message for the cache.
        QVERIFY(key != EmailTriagePanel::message_key(mail("7"), "Text", "a@b.de|Archiv"));
    }

    void tooLittleText()
    {
        EmailTriagePanel p;
        // No subject and two letters after trimming are too little to read. The click must end in
        // a warning without a request.
        p.set_email(mail("1", ""), " ab ");
        p.start_button()->click();
        QCOMPARE(p.status_line()->text(), QString("Die Nachricht hat keinen Text."));
        QCOMPARE(p.status_line()->property("tone").toString(), QString("warn"));
        QTest::qWait(50);
        QCOMPARE(server.requestCount(), 0);
    }

    // The answer for a message left meanwhile fills the cache, not the panel.
    void staleAnswerIsCachedNotShown()
    {
        // The 300 ms have to outlast the switch to message 2 below, or the answer would arrive
        // while message 1 is still selected.
        server.on("POST", "triage/message", slow(ai_reading(), 300));
        EmailTriagePanel p;
        p.set_email(mail("1"), "Bitte ein Rezept", "s");
        p.start_button()->click();
        QVERIFY(!p.start_button()->isEnabled());
        QCOMPARE(p.status_line()->text(), QString("Nachricht wird gelesen …"));
        QTRY_COMPARE(server.requestCount(), 1);
        const QJsonObject sent = server.requests()[0].json.object();
        QCOMPARE(sent, (QJsonObject{{"subject", "Rezept bitte"}, {"body", "Bitte ein Rezept"},
                                    {"sender", "anna@example.org"}, {"date", "01.02.2026"}}));
        // Taken before the switch, because current_key() follows the selected message.
        const QString first = p.current_key();
        p.set_email(mail("2", "Termin"), "Termin absagen", "s");
        // Waits on the cache, as nothing visible may change: chip, button and status must still
        // belong to message 2.
        QTRY_VERIFY(p.is_cached(first));
        QVERIFY(p.chip()->isHidden());
        QCOMPARE(p.start_button()->text(), QString("Anliegen erkennen"));
        QCOMPARE(p.status_line()->text(), QString());

        p.set_email(mail("1"), "Bitte ein Rezept", "s");
        QCOMPARE(p.chip()->text(), QString("Rezept"));
        QVERIFY(p.start_button()->isHidden());
        // Still one request: the reading for message 1 came from the cache.
        QCOMPARE(posts("/triage/message"), 1);
    }

    void repeatedSetKeepsRunningRequest()
    {
        server.on("POST", "triage/message", slow(ai_reading(), 200));
        EmailTriagePanel p;
        p.set_email(mail("1"), "Bitte ein Rezept", "s");
        p.start_button()->click();
        // Setting the same message again must not count as a change. Otherwise the running request
        // would be taken for stale and its reading never shown.
        p.set_email(mail("1"), "Bitte ein Rezept", "s");
        QTRY_COMPARE(p.chip()->text(), QString("Rezept"));
        QVERIFY(!p.chip()->isHidden());
    }

    void readingShown()
    {
        server.on("POST", "triage/message", Reply::json(ai_reading()));
        EmailTriagePanel p;
        p.set_email(mail("1"), "Bitte ein Rezept", "s");
        p.start_button()->click();
        QTRY_VERIFY(!p.chip()->isHidden());
        QCOMPARE(p.summary_line()->text(), QString("Frau Roth bittet um ein Folgerezept."));
        // The empty item leaves no gap or extra separator between the other two.
        QCOMPARE(p.details_line()->text(), QString("Gewünscht: Folgerezept · Überweisung\nRückruf unter: 0170 1234567"));
        QCOMPARE(p.patients_line()->text(), QString("Vermutlich: Roth, Anna, geb. 01.02.1970 (Nr. 17) — Name, E-Mail"));
        // ai_reading has no notice of its own, so this is the panel's standard text.
        QCOMPARE(p.notice_line()->text(), QString("Vorschlag der KI. Er bewertet nicht, wie dringend die Nachricht ist."));
        QVERIFY(!p.task_button()->isHidden() && p.task_button()->isEnabled());
        // The summary comes from the server and must be shown literally, not interpreted as
        // markup.
        QCOMPARE(p.summary_line()->textFormat(), Qt::PlainText);
    }

    void failures_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("status");
        QTest::newRow("server detail") << Reply::error(500, "KI überlastet") << "KI überlastet";
        // A reading without a category is unusable even when it arrives with status 200.
        QTest::newRow("no category") << Reply::json(QJsonObject{{"label", "x"}}) << "Das hat nicht geklappt.";
        // The error wins although a category is present.
        QTest::newRow("error key") << Reply::json(QJsonObject{{"error", "Kein Kontingent"}, {"category", "x"}})
                                   << "Kein Kontingent";
        QTest::newRow("list") << Reply::json(QJsonArray{}) << "Das hat nicht geklappt.";
    }

    void failures()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, status);
        server.on("POST", "triage/message", reply);
        EmailTriagePanel p;
        p.set_email(mail("1"), "Bitte ein Rezept", "s");
        p.start_button()->click();
        // The click disables the button at once, so its return to enabled marks the end of the
        // request.
        QTRY_VERIFY(p.start_button()->isEnabled());
        QCOMPARE(p.status_line()->text(), status);
        QCOMPARE(p.status_line()->property("tone").toString(), QString("warn"));
        // A failure must not be stored, or the message could not be tried again.
        QCOMPARE(p.cache_size(), 0);
    }

    void keywordReadingIsNotCached()
    {
        // A reading sorted by keywords has no label and no task. The chip falls back to a name for
        // the category, "Sonstiges".
        QJsonObject rules{{"category", "sonstiges"}, {"source", "rules"}, {"ai_available", false}};
        server.on("POST", "triage/message", Reply::json(rules));
        EmailTriagePanel p;
        p.set_email(mail("1"), "Bitte ein Rezept", "s");
        p.start_button()->click();
        QTRY_COMPARE(p.status_line()->text(), QString("Nur nach Stichwörtern sortiert (KI-Server nicht erreichbar)"));
        QCOMPARE(p.chip()->text(), QString("Sonstiges"));
        QCOMPARE(p.start_button()->text(), QString("Erneut versuchen"));
        QVERIFY(!p.start_button()->isHidden());
        // Not cached, so that a later attempt can still get a reading from the AI; the second
        // click below really sends a request.
        QCOMPARE(p.cache_size(), 0);
        p.start_button()->click();
        QTRY_COMPARE(posts("/triage/message"), 2);
        // Without a task proposal the button stays and does nothing.
        QVERIFY(!p.task_button()->isHidden());
        p.task_button()->click();
        QTest::qWait(50);
        QCOMPARE(posts("/triage/task"), 0);
    }

    void eviction()
    {
        server.on("POST", "triage/message", Reply::json(ai_reading()));
        EmailTriagePanel p;
        QString first;
        // The loop runs to MAX_CACHE inclusive, one message more than fits, so exactly the first
        // one has to go.
        for (int i = 0; i <= EmailTriagePanel::MAX_CACHE; ++i) {
            p.set_email(mail(QString::number(i)), "Bitte ein Rezept", "s");
            if (i == 0)
                first = p.current_key();
            p.start_button()->click();
            // Selecting a new message hides the chip, so each round waits for its own answer.
            QTRY_VERIFY(!p.chip()->isHidden());
        }
        QCOMPARE(p.cache_size(), EmailTriagePanel::MAX_CACHE);
        QVERIFY(!p.is_cached(first));
        QVERIFY(p.is_cached(p.current_key()));
    }

    void patientsLine_data()
    {
        QTest::addColumn<QJsonObject>("reading");
        QTest::addColumn<QString>("text");
        // The time part must be ignored. In the next two, an empty first name leaves no stray
        // comma, and a birthday not in year-month-day form is left out.
        const QJsonObject a{{"patnum", 17}, {"name", "Roth"}, {"prename", "Anna"}, {"birthday", "1970-02-01T00:00:00"}};
        const QJsonObject b{{"patnum", 23}, {"name", "Roth"}, {"prename", ""}, {"reasons", QJsonArray{"Nachname"}}};
        const QJsonObject c{{"patnum", 31}, {"birthday", "01.02.1970"}};
        QTest::newRow("likely and further") << QJsonObject{{"patients", QJsonArray{a, b}}, {"patnum", 17}}
                                            << "Vermutlich: Roth, Anna, geb. 01.02.1970 (Nr. 17)\nWeitere Hinweise:\n"
                                               "• Roth (Nr. 23) — Nachname";
        // Without a patnum nobody is called likely, and all candidates are listed. The heading
        // uses the plural here and the singular for one candidate.
        QTest::newRow("null patnum, several")
            << QJsonObject{{"patients", QJsonArray{a, b}}, {"patnum", QJsonValue()}}
            << "Patient nicht eindeutig. In Frage kommen:\n• Roth, Anna, geb. 01.02.1970 (Nr. 17)\n"
               "• Roth (Nr. 23) — Nachname";
        QTest::newRow("one candidate, no names, odd date")
            << QJsonObject{{"patients", QJsonArray{c}}} << "Patient nicht eindeutig. In Frage kommt:\n• Patient (Nr. 31)";
        // A patnum that matches no listed patient is treated as if there were none, so 99 is never
        // displayed.
        QTest::newRow("patnum not among them")
            << QJsonObject{{"patients", QJsonArray{b}}, {"patnum", 99}}
            << "Patient nicht eindeutig. In Frage kommt:\n• Roth (Nr. 23) — Nachname";
        QTest::newRow("none") << QJsonObject{{"patients", QJsonArray{}}} << "";
    }

    void patientsLine()
    {
        QFETCH(QJsonObject, reading);
        QFETCH(QString, text);
        QCOMPARE(EmailTriagePanel::patients_text(reading), text);
    }

    void noticeLines()
    {
        // Sender note, quotation remark and notice appear in this order, one per line; a notice in
        // the reading takes the place of the standard text.
        QCOMPARE(EmailTriagePanel::notice_text({{"sender_note", "Bekannte Absenderin"}, {"quoted_removed", true},
                                                {"notice", "Bitte prüfen"}}),
                 QString("Bekannte Absenderin\nDer zitierte frühere Verlauf wurde nicht mitgelesen.\nBitte prüfen"));
        // If only empty items remain, the heading is left out too.
        QCOMPARE(EmailTriagePanel::details_text({{"items", QJsonArray{""}}}), QString());
    }

    void taskCreation()
    {
        server.on("POST", "triage/message", Reply::json(ai_reading()));
        // Slow enough for the second click and the change of message to happen before the task id
        // arrives.
        server.on("POST", "triage/task", slow(QJsonObject{{"task_id", 501}}, 300));
        EmailTriagePanel p;
        p.set_email(mail("1"), "Bitte ein Rezept", "s");
        p.start_button()->click();
        QTRY_VERIFY(!p.task_button()->isHidden());
        p.task_button()->click();
        QVERIFY(!p.task_button()->isEnabled());
        p.task_button()->click(); // disabled: no second task
        // Moving on leaves the creation running; its id still reaches the reading.
        p.set_email(mail("2", "Termin"), "Termin absagen", "s");
        QTRY_COMPARE(posts("/triage/task"), 1);
        // The request combines the proposal's title and description with the patnum of the
        // reading.
        QCOMPARE(server.requestsTo("POST", "/triage/task")[0].json.object(),
                 (QJsonObject{{"title", "Folgerezept Roth"}, {"description", "Ramipril"}, {"patnum", 17}}));
        // Longer than the 300 ms delay, so the id has arrived by now. It must not have altered the
        // display of message 2.
        QTest::qWait(500);
        QVERIFY(p.task_button()->isHidden());
        // The created task was recorded with the cached reading, so returning to the message shows
        // it as done and offers no second one.
        p.set_email(mail("1"), "Bitte ein Rezept", "s");
        QCOMPARE(p.status_line()->text(), QString("✓ Aufgabe angelegt"));
        QCOMPARE(p.status_line()->property("tone").toString(), QString("ok"));
        QVERIFY(p.task_button()->isHidden());
        // Hiding a button does not by itself stop click(), so the count is checked once more.
        p.task_button()->click();
        QTest::qWait(50);
        QCOMPARE(posts("/triage/task"), 1);
    }

    void taskFailure()
    {
        server.on("POST", "triage/message", Reply::json(ai_reading()));
        // A 200 without a task_id counts as a failure. The button must come back so that the user
        // can try again.
        server.on("POST", "triage/task", Reply::json(QJsonObject{}));
        EmailTriagePanel p;
        p.set_email(mail("1"), "Bitte ein Rezept", "s");
        p.start_button()->click();
        QTRY_VERIFY(!p.task_button()->isHidden());
        p.task_button()->click();
        QTRY_VERIFY(p.task_button()->isEnabled());
        QCOMPARE(p.status_line()->text(), QString("Die Aufgabe konnte nicht angelegt werden."));
        QVERIFY(!p.task_button()->isHidden());
    }

    void answerAfterPanelIsGoneIsDropped()
    {
        server.on("POST", "triage/message", slow(ai_reading(), 200));
        // Created with new so that it can be destroyed while its request is still running.
        auto* p = new EmailTriagePanel(true);
        p->set_email(mail("1"), "Bitte ein Rezept", "s");
        p->start_button()->click();
        delete p;
        // First the worker finishes, then the event loop delivers what it left behind. The test
        // passes if that delivery does not touch the deleted panel.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QCoreApplication::processEvents();
    }
};

// Supplies the application object for the widgets; the moc include must follow because the
// Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestTriagePanel)
#include "test_triage_panel.moc"
