/*
 * Drives the windows for SMS, e-mail and internal mail against a fake HTTP server and checks both
 * what the user sees and which requests went out. initTestCase points the program at the server
 * and diverts message boxes and document openings into lists; init empties lists, routes, log and
 * cache before each test, and cleanup waits for the workers. A typical test sets its routes,
 * builds a window held by Owned, waits with loaded(), fills fields, sends with send_now() and then
 * reads box_texts() and the server's log. Routes that a window reads on opening have to be set
 * before it is built.
 */
#include "communication/send/email_send.h"
#include "communication/send/mail_send.h"
#include "communication/send/send_rules.h"
#include "communication/send/sms_send.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/connection_monitor.h"
#include "core/shell/appearance.h"
#include "core/ui/load_slot.h"
#include "core/ui/send_hold.h"
#include "core/viewer_open.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"
#include "tests/support/screen_fit.h"

#include <QApplication>

#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::send::EmailSend;
using quendal::send::MailSend;
using quendal::send::SMSSend;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// A constant at namespace scope is set up before main runs, so the screen is chosen before
// QTEST_MAIN creates the application. smsPopupCloses checks that it worked.
const bool kScreen = quendal::test::use_screen(1366, 768);

// The one answer that relay_sent() takes as success; its exact wording matters.
const QByteArray kSent = R"({"200":"Mail was send!"})";

QJsonObject own_account()
{
    // Uses the current keys with a numeric port. In a request this record shows up as "SSL" and
    // "465", see emailSender.
    return QJsonObject{{"id", 3},
                       {"email", "anna@praxis.test"},
                       {"smtp_user", "anna"},
                       {"smtp_server", "smtp.praxis.test"},
                       {"smtp_encryption", "tls"},
                       {"smtp_port", 465},
                       {"smtp_password", "pw-anna"}};
}

// "Senden" to its end: the send runs on workers.
template <class W> void send_now(W* w)
{
    // The spy has to exist before send() is called, or a finish signalled within that call would
    // be missed. A refused send may already be over when send() returns; sending() is then false
    // and there is nothing to wait for.
    QSignalSpy done(w, &W::sendFinished);
    w->send();
    if (w->sending())
        QVERIFY(done.wait(20000));
}

// The reads a send window makes when it opens, to their end.
template <class W> bool loaded(W* w)
{
    // A failed load counts as ended too: this returns true for Done and Failed alike and false
    // after 20 seconds of loading. Tests that care about the difference check the state
    // themselves.
    return QTest::qWaitFor([w] { return w->load_slot()->state() != LoadSlot::State::Loading; }, 20000);
}

// Deletes a window that is still open at the end of a test.
struct Owned {
    // A QPointer turns null when its widget is destroyed, so a window that deleted itself on
    // closing is not deleted a second time here; deleting null does nothing.
    QPointer<QWidget> w;
    ~Owned() { delete w.data(); }
};

} // namespace

// Lets a Reply travel through QVariant, which addColumn and QFETCH need for the rows that carry a
// server answer.
Q_DECLARE_METATYPE(quendal::test::Reply)

class TestSendWindows : public QObject {
    Q_OBJECT

    FakeServer server;
    // Filled by the hook from initTestCase in the order the boxes appear, so a test can check
    // their number, order and content.
    QList<msg::Request> boxes;
    QList<QMessageBox::StandardButton> answers; // for questions, in order; No when used up
    // Documents a window asked to have opened. The opener from initTestCase records the request
    // and starts no viewer.
    QList<viewer::OpenRequest> opened;

    QStringList box_texts() const
    {
        // Title and text are joined into one string per box, so a single QCOMPARE against a list
        // also notices a box too many or too few.
        QStringList t;
        for (const msg::Request& r : boxes)
            t << r.title + " | " + r.text;
        return t;
    }

    // Closing may destroy a window or just hide it, and both count. The null test must come first,
    // as isVisible() needs a living widget.
    static bool closed(const QPointer<QWidget>& w) { return !w || !w->isVisible(); }

    void users(const QJsonArray& list)
    {
        // The handler keeps its own copy of the list, since it is called long after this function
        // has returned. The first capture is the name in the path; a name that isn't listed gets a
        // 404, which the internal mail window takes as an unknown user.
        server.onRegex("GET", "username/(.+)", [list](const RecordedRequest& req) {
            for (const QJsonValue& u : list)
                if (u.toObject().value("username").toString() == req.captures.value(0))
                    return Reply::json(u);
            return Reply::error(404, "Benutzer nicht gefunden");
        });
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The server is started first because the configured address is taken from it.
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
        // With a fixed theme the colours don't depend on the machine's setting; routeLine looks
        // for one in a style sheet.
        appearance::set_override(appearance::Theme::Light);
        // Takes the place of modal boxes, which would block the test until somebody clicks.
        // Questions get the next prepared answer, and No once these are used up, which also ends
        // an e-mail's "send again" loop; other boxes get Ok.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            if (r.kind != msg::Kind::Question)
                return QMessageBox::Ok;
            return answers.isEmpty() ? QMessageBox::No : answers.takeFirst();
        });
        viewer::set_opener([this](const viewer::OpenRequest& r) { opened << r; });
    }

    void init()
    {
        // Runs before each row of a table, not just once per test function, so no route, logged
        // request or box of one row is counted in the next.
        server.resetRoutes();
        server.clearLog();
        // Without this an answer kept from an earlier row could be used in place of a new request.
        servcon::invalidate_cache();
        // Takes back the short request timeout of lostAnswerHoldsSend, which would otherwise cut
        // off delayed answers in later tests.
        clear_interval_overrides();
        boxes.clear();
        answers.clear();
        opened.clear();
        // The id and name reappear in the routes below: accounts are read from
        // settings/usermail/user/3, the own record from username/anna.
        config::set_user(QJsonObject{{"id", 3}, {"username", "anna"}, {"role", "Arzt"}});
    }

    // A worker still running could put its request into the log of the next test or use that
    // test's routes, so the end of the workers is part of each test.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    // ------------------------------------------------------------ SMS

    void smsRoutes_data()
    {
        // `service` is the index in the "Dienst" box: 0 for SMS, 1 for Twilio, 2 for SMSAPI.
        QTest::addColumn<int>("service");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("provider");
        QTest::addColumn<bool>("stays_open");
        QTest::newRow("SMS closes") << 0 << "+491711234567" << "auto" << false;
        QTest::newRow("Twilio closes") << 1 << "+491711234567" << "twilio" << false;
        QTest::newRow("SMSAPI stays open, bare digits") << 2 << "491711234567" << "smsapi" << true;
    }

    void smsRoutes()
    {
        QFETCH(int, service);
        QFETCH(QString, to);
        QFETCH(QString, provider);
        QFETCH(bool, stays_open);
        // Routes are registered without a leading slash, while the log is asked with one, as in
        // "/proxy/sms" below.
        server.on("POST", "proxy/sms", Reply::json(QJsonObject{{"success", true}}));
        Owned o{new SMSSend("0171 1234567")};
        auto* w = static_cast<SMSSend*>(o.w.data());
        w->show();
        w->service_box()->setCurrentIndex(service);
        w->message_field()->setPlainText("Ihr Rezept liegt bereit.");
        send_now(w);
        const QList<RecordedRequest> posts = server.requestsTo("POST", "/proxy/sms");
        QCOMPARE(posts.size(), 1);
        // Comparing the whole object also catches additional keys. The typed "0171 1234567" must
        // have been normalised by now, with the plus depending on the service.
        QCOMPARE(posts.first().jsonObject(),
                 (QJsonObject{{"to", to}, {"message", "Ihr Rezept liegt bereit."}, {"provider", provider},
                              {"channel", "sms"}}));
        QCOMPARE(box_texts(), QStringList{"Nachricht | Nachricht gesendet."});
        // The success box appears in each row, so it is the service alone that decides whether the
        // window closes afterwards.
        QCOMPARE(!closed(o.w), stays_open);
    }

    void smsFailures_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("box");
        // A refusal by the server shows the server's own words.
        QTest::newRow("error answer") << Reply::json(QJsonObject{{"success", false}, {"error", "Tageslimit erreicht"}})
                                      << "Fehler | Fehler: \nTageslimit erreicht";
        // A status 500 is reported as no answer, yet it differs from the next row, where the
        // connection breaks after the request has gone out and the outcome is unknown.
        QTest::newRow("status 500") << Reply::error(500, "kaputt") << "Fehler | Keine Antwort vom Server.";
        // It may have gone out: no "no answer", and the patient is not texted twice.
        QTest::newRow("connection dropped after sending")
            << Reply::dropConnection() << "Fehler | " + send::maybe_delivered_text();
        // Without an error text there is nothing to quote, so the window falls back to a sentence
        // of its own.
        QTest::newRow("neither success nor error") << Reply::json(QJsonObject{{"success", false}})
                                                   << "Fehler | Die SMS wurde nicht gesendet.";
    }

    void smsFailures()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, box);
        server.on("POST", "proxy/sms", reply);
        Owned o{new SMSSend("0171 1234567")};
        o.w->show();
        send_now(static_cast<SMSSend*>(o.w.data()));
        QCOMPARE(box_texts(), QStringList{box});
        // Whatever went wrong, the window stays, so the typed message is not lost.
        QVERIFY(!closed(o.w));
    }

    void smsRefusesNumbers_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::newRow("letters") << "0171 12E4567";
        QTest::newRow("empty") << "";
    }

    void smsRefusesNumbers()
    {
        QFETCH(QString, typed);
        Owned o{new SMSSend(typed)};
        send_now(static_cast<SMSSend*>(o.w.data()));
        // The number is checked before a request is made: one box, and the count below stays at 0.
        QCOMPARE(box_texts(), QStringList{"Fehler | Das Feld an muus eine Telefonnummer enthalten. Die Eingabe "
                                          "konnte nicht aufgelöst werden."});
        QCOMPARE(server.requestsTo("POST", "/proxy/sms").size(), 0);
    }

    void routeLine_data()
    {
        QTest::addColumn<Reply>("status");
        QTest::addColumn<QString>("line"); // empty: hidden
        QTest::addColumn<bool>("orange");
        // Builds the status of the hosted service with a varying sender: digits get a plus and the
        // hint about replies, a name gets quotation marks, and null leaves the sender out.
        const auto hosted = [](const QJsonValue& sender) {
            return Reply::json(QJsonObject{{"provider", "quendal"}, {"quendal", QJsonObject{{"sender", sender}}}});
        };
        QTest::newRow("hosted, digit sender")
            << hosted("4976155512")
            << "Versand über Kalvoria · Absender +4976155512 (Antworten gehen an diese Nummer)" << false;
        QTest::newRow("hosted, named sender") << hosted("PraxisBerg") << "Versand über Kalvoria · Absender „PraxisBerg“"
                                              << false;
        QTest::newRow("hosted, no sender") << hosted(QJsonValue::Null) << "Versand über Kalvoria" << false;
        QTest::newRow("own SMSAPI") << Reply::json(QJsonObject{{"provider", "smsapi"}})
                                    << "Versand mit eigenen Zugangsdaten (SMSAPI)" << false;
        QTest::newRow("own Twilio") << Reply::json(QJsonObject{{"provider", "twilio"}})
                                    << "Versand mit eigenen Zugangsdaten (Twilio)" << false;
        // A null provider means that no way of sending is set up; this is the one row with an
        // orange line.
        QTest::newRow("not set up")
            << Reply::json(QJsonObject{{"provider", QJsonValue::Null}, {"quendal", QJsonObject{{"enabled", false}}}})
            << "SMS-Versand ist nicht eingerichtet. Freischalten unter Einstellungen → SMS." << true;
        // A 404 is no failed read here: the slot still ends in Done and the line is just hidden. A
        // 503 ends in Failed, see routeLineFailsAndIsReadAgain.
        QTest::newRow("server without the route") << Reply::error(404, "Not Found") << "" << false;
    }

    void routeLine()
    {
        QFETCH(Reply, status);
        QFETCH(QString, line);
        QFETCH(bool, orange);
        server.on("GET", "proxy/sms/status", status);
        Owned o{new SMSSend()};
        auto* w = static_cast<SMSSend*>(o.w.data());
        w->show();
        // The status is read on a worker, so the state is polled while events are processed;
        // checking it right after show() would be too early.
        QTRY_COMPARE_WITH_TIMEOUT(w->route_slot()->state(), LoadSlot::State::Done, 20000);
        // A child widget counts as visible just while its window is shown, hence the show() above.
        QCOMPARE(w->route_label()->isVisible(), !line.isEmpty());
        if (!line.isEmpty())
            QCOMPARE(w->route_label()->text(), line);
        QCOMPARE(w->route_label()->styleSheet().contains("#d97706"), orange);
    }

    // The window is there while the route status is read; a failed read
    // hides the line, says why and reads again on "Erneut laden".
    void routeLineFailsAndIsReadAgain()
    {
        // The delay keeps the read running long enough for the checks of the loading state below
        // to see it.
        server.on("GET", "proxy/sms/status", Reply::error(503, "Wartung").withDelay(400));
        Owned o{new SMSSend("0171 1234567")};
        auto* w = static_cast<SMSSend*>(o.w.data());
        w->show();
        QCOMPARE(w->route_slot()->state(), LoadSlot::State::Loading);
        QVERIFY(w->route_slot()->isVisible());
        QCOMPARE(w->route_slot()->text(), LoadSlot::loading_text());
        QVERIFY(w->send_button()->isEnabled()); // the route line is no condition of sending
        QTRY_COMPARE_WITH_TIMEOUT(w->route_slot()->state(), LoadSlot::State::Failed, 20000);
        QCOMPARE(w->route_slot()->text(), QString("Wartung"));
        QVERIFY(!w->route_label()->isVisible());
        // Replaces the 503 for the same path, so the click on retry meets a working server.
        server.on("GET", "proxy/sms/status", Reply::json(QJsonObject{{"provider", "twilio"}}));
        w->route_slot()->retry_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(w->route_slot()->state(), LoadSlot::State::Done, 20000);
        // After a successful read the slot with its text and button makes way for the route line.
        QVERIFY(!w->route_slot()->isVisible());
        QVERIFY(w->route_label()->isVisible());
        QCOMPARE(w->route_label()->text(), QString("Versand mit eigenen Zugangsdaten (Twilio)"));
    }

    void patientSearch()
    {
        // The capture holds the decoded text, so it can be compared with "Mül" although the path
        // on the wire is percent-encoded. Other texts find nobody.
        server.onRegex("GET", "pat/(.+)", [](const RecordedRequest& req) {
            if (req.captures.value(0) == "Mül")
                return Reply::json(QJsonArray{QJsonObject{{"prename", "Eva"}, {"name", "Müller"}, {"mobil", "0151 222"}},
                                              QJsonObject{{"prename", "Jan"}, {"name", "Müller"}, {"mobil", "0151 333"}}});
            return Reply::json(QJsonArray());
        });
        Owned o{new SMSSend()};
        auto* w = static_cast<SMSSend*>(o.w.data());
        w->show();
        w->to_field()->setFocus();
        QTest::keyClicks(w->to_field(), "M");
        // The umlaut is sent as an event that carries text and no known key, as it has no place on
        // a plain ASCII keyboard.
        QTest::sendKeyEvent(QTest::Click, w->to_field(), Qt::Key_unknown, QString("ü"), Qt::NoModifier);
        // Two letters open nothing; the third one starts the search.
        QVERIFY(!w->search_popup() || !w->search_popup()->isVisible());
        QSignalSpy shown(w, &SMSSend::searchShown);
        QTest::keyClicks(w->to_field(), "l");
        QVERIFY(shown.wait());
        QVERIFY(w->search_popup()->isVisible());
        // The pop-up must not take the activation, or the rest of the name would be typed into the
        // wrong window. The focus check further down belongs to the same rule.
        QVERIFY(w->search_popup()->testAttribute(Qt::WA_ShowWithoutActivating));
        QVERIFY(w->search_popup()->windowFlags() & Qt::WindowStaysOnTopHint);
        QCOMPARE(w->search_popup()->size(), QSize(520, 550));
        QCOMPARE(w->search_count()->text(), QString("2 Ergebnisse"));
        QVERIFY(w->to_field()->hasFocus());
        // The request went out encoded as one segment.
        QCOMPARE(server.requestsTo("GET", "/pat/Mül").first().rawPath, QByteArray("/pat/M%C3%BCl"));

        // One button per hit, in the order of the answer, so index 1 is Jan with "0151 333".
        // Visibility is checked as well, because findChildren also returns hidden buttons.
        const QList<QPushButton*> picks = w->search_popup()->findChildren<QPushButton*>();
        QCOMPARE(picks.size(), 2);
        for (QPushButton* pick : picks)
            QVERIFY(pick->isVisible());
        picks.at(1)->click();
        QCOMPARE(w->to_field()->text(), QString("0151 333"));
        QVERIFY(!w->search_popup()->isVisible());

        // The key is appended to the number just taken, giving "0151 333x". The handler answers
        // that with an empty list, and the pop-up opens again to say so.
        QTest::keyClicks(w->to_field(), "x");
        QVERIFY(shown.wait());
        QCOMPARE(w->search_count()->text(), QString("Keine Ergebnisse gefunden"));
    }

    // The pop-up stays on top of "Dienst" and "Nachricht"; besides a hit taken
    // it goes on Escape, when the focus leaves "An" and with the sending, and
    // the next typing opens it again.
    void smsPopupCloses_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Escape") << "escape";
        QTest::newRow("focus leaves An") << "focus";
        QTest::newRow("after sending") << "send";
        QTest::newRow("hit taken") << "hit";
    }

    void smsPopupCloses()
    {
        QFETCH(QString, how);
        // Pop-up and window are placed on the screen chosen at start, so the test goes no further
        // without it.
        QVERIFY(kScreen);
        // Each search finds the same patient, so typing a number opens the pop-up too.
        server.onRegex("GET", "pat/(.+)", [](const RecordedRequest&) {
            return Reply::json(QJsonArray{QJsonObject{{"prename", "Eva"}, {"name", "Müller"}, {"mobil", "0151 222"}}});
        });
        server.on("POST", "proxy/sms", Reply::json(QJsonObject{{"success", true}}));
        Owned o{new SMSSend()};
        auto* w = static_cast<SMSSend*>(o.w.data());
        w->show();
        // Keyboard focus is given to the active window, so the focus checks would be unreliable
        // before the activation.
        QVERIFY(QTest::qWaitForWindowActive(w));
        w->to_field()->setFocus();
        QSignalSpy shown(w, &SMSSend::searchShown);
        QTest::keyClicks(w->to_field(), "01711234567");
        QVERIFY(shown.wait());
        // The pointer is taken once and used to the end: the last check expects this same pop-up
        // to be shown again, not a new one.
        QPointer<QWidget> popup = w->search_popup();
        QTRY_VERIFY(popup->isVisible());
        quendal::test::picture(w, "sms-senden");
        quendal::test::picture(popup, "sms-suche");

        if (how == "escape") {
            QTest::keyClick(w->to_field(), Qt::Key_Escape);
        } else if (how == "focus") {
            QTRY_VERIFY(w->isActiveWindow()); // the typing stays in the window
            // Leaving "An" is the trigger here. Had the pop-up become the active window, this
            // change of focus would prove nothing.
            w->message_field()->setFocus();
        } else if (how == "send") {
            w->service_box()->setCurrentIndex(2); // "SMS via SMSAPI" leaves the window open
            w->message_field()->setPlainText("Ihr Rezept liegt bereit.");
            send_now(w);
            QCOMPARE(box_texts(), QStringList{"Nachricht | Nachricht gesendet."});
        } else {
            // There is one hit, so the first button found is that hit; taking it writes the
            // patient's number into "An".
            popup->findChild<QPushButton*>()->click();
            QCOMPARE(w->to_field()->text(), QString("0151 222"));
        }
        QTRY_VERIFY(!popup->isVisible());
        // Closing the pop-up must not close the send window along with it.
        QVERIFY(w->isVisible());

        // The rules of opening still hold.
        w->to_field()->setFocus();
        // One more key is enough, although a first letter alone opens nothing (see patientSearch):
        // the text already in "An" counts.
        QTest::keyClick(w->to_field(), Qt::Key_9);
        QVERIFY(shown.wait());
        QTRY_VERIFY(popup->isVisible());
    }

    // ------------------------------------------------------------ e-mail

    void emailAnswers_data()
    {
        // `replies` are served one per post and `choices` are the user's answers to the questions,
        // both in order; `posts` and `questions` say how many of each must have happened.
        QTest::addColumn<QList<Reply>>("replies");
        QTest::addColumn<QList<QMessageBox::StandardButton>>("choices");
        QTest::addColumn<int>("posts");
        QTest::addColumn<int>("questions");
        using B = QMessageBox::StandardButton;
        QTest::newRow("exact body closes silently") << QList<Reply>{Reply::raw(kSent, "application/json")}
                                                    << QList<B>{} << 1 << 0;
        QTest::newRow("blank variant closes silently")
            << QList<Reply>{Reply::raw("{\"200\": \"Mail was send!\"}\n", "application/json")} << QList<B>{} << 1 << 0;
        // Answering No gives up and closes the window, unlike a failed SMS, whose window stays
        // open.
        QTest::newRow("other answer, No closes")
            << QList<Reply>{Reply::json(QJsonObject{{"error", "Authentication failed"}})} << QList<B>{QMessageBox::No}
            << 1 << 1;
        // An error status is treated like any other answer that is not the success text: the user
        // is asked. A broken connection is not, see emailWithoutAnswerIsNotResent.
        QTest::newRow("no answer, No closes") << QList<Reply>{Reply::error(500, "kaputt")} << QList<B>{QMessageBox::No}
                                              << 1 << 1;
        // The 502 brings the first question, Yes posts again; "Mail not send" brings the second,
        // Yes posts again; the third answer is the success text. That makes 3 posts and 2
        // questions.
        QTest::newRow("Yes sends again until sent")
            << QList<Reply>{Reply::error(502, "weg"), Reply::json(QJsonObject{{"200", "Mail not send"}}),
                            Reply::raw(kSent, "application/json")}
            << QList<B>{QMessageBox::Yes, QMessageBox::Yes} << 3 << 2;
    }

    void emailAnswers()
    {
        QFETCH(QList<Reply>, replies);
        QFETCH(QList<QMessageBox::StandardButton>, choices);
        QFETCH(int, posts);
        QFETCH(int, questions);
        server.on("POST", "email/email").sequence(replies);
        // Prepared before sending, because the hook takes the answers while the send is still
        // running.
        answers = choices;
        Owned o{new EmailSend("eva@example.test")};
        auto* w = static_cast<EmailSend*>(o.w.data());
        // Sending is blocked while the window still reads its sender, so the load has to end
        // first.
        QVERIFY(loaded(w));
        QVERIFY(w->isVisible()); // shows itself
        w->subject_field()->setText("Befund");
        w->message_field()->setPlainText("Guten Tag");
        send_now(w);
        const QList<RecordedRequest> sent = server.requestsTo("POST", "/email/email");
        QCOMPARE(sent.size(), posts);
        for (const RecordedRequest& r : sent)
            QCOMPARE(r.body, sent.first().body); // a resend is the same request
        QCOMPARE(sent.first().jsonObject().value("to").toString(), QString("eva@example.test"));
        QCOMPARE(boxes.size(), questions);
        // In rows without a question the loop has nothing to check; the count above has already
        // settled that. No is the default, so a hasty Enter doesn't send the mail twice.
        for (const msg::Request& r : boxes) {
            QCOMPARE(r.kind, msg::Kind::Question);
            QCOMPARE(r.title, QString("Fehler"));
            QCOMPARE(r.text, QString("E-Mail wurde nicht gesendet.\n Noch einmal veruschen?"));
            QCOMPARE(r.default_button, QMessageBox::No);
        }
        // Holds for each row: the window closes after success as well as after No.
        QVERIFY(closed(o.w));
    }

    // The relay took the mail and the answer never came: one post, no
    // "send again?", the window keeps what was typed.
    void emailWithoutAnswerIsNotResent()
    {
        server.on("POST", "email/email", Reply::dropConnection());
        // Yes is prepared on purpose: if the window did ask, it would post again and the count of
        // 1 below would fail.
        answers = {QMessageBox::Yes};
        Owned o{new EmailSend("eva@example.test")};
        auto* w = static_cast<EmailSend*>(o.w.data());
        QVERIFY(loaded(w));
        w->message_field()->setPlainText("Guten Tag");
        send_now(w);
        QCOMPARE(server.requestsTo("POST", "/email/email").size(), 1);
        QCOMPARE(box_texts(), QStringList{"Fehler | " + send::maybe_delivered_text()});
        QVERIFY(!closed(o.w));
        QCOMPARE(w->message_field()->toPlainText(), QString("Guten Tag"));
        // The button is held because the mail may have arrived; lostAnswerHoldsSend shows how a
        // change of the input frees it.
        QVERIFY(!w->send_button()->isEnabled());
    }

    // The sender choice and the six keys it brings into the request.
    void emailSender_data()
    {
        QTest::addColumn<QJsonArray>("accounts");
        QTest::addColumn<int>("choice");
        QTest::addColumn<QJsonObject>("keys"); // empty: no sender keys
        // With no account of one's own there is no real choice, and the request carries none of
        // the six sender keys.
        QTest::newRow("no personal account: no keys") << QJsonArray() << 0 << QJsonObject();
        QTest::newRow("own account, current keys")
            << QJsonArray{own_account()} << 1
            << QJsonObject{{"mailuser", "anna"}, {"email", "anna@praxis.test"}, {"smtp", "smtp.praxis.test"},
                           {"sec", "SSL"}, {"port", "465"}, {"password", "pw-anna"}};
        // The record comes from the server with the older key names and must lead to the same six
        // keys as the current ones.
        QTest::newRow("own account, older keys")
            << QJsonArray{QJsonObject{{"email", "anna@praxis.test"}, {"mailuser", "anna.alt"},
                                      {"mailserver", "mail.praxis.test"}, {"transaction", "TLS"},
                                      {"mailserverport", "587"}, {"mailpw", "pw-alt"}}}
            << 1
            << QJsonObject{{"mailuser", "anna.alt"}, {"email", "anna@praxis.test"}, {"smtp", "mail.praxis.test"},
                           {"sec", "TLS"}, {"port", "587"}, {"password", "pw-alt"}};
        // Choosing the practice while an account of one's own exists does send the six keys, all
        // but `email` being empty. This differs from the first row, where index 0 is chosen too.
        QTest::newRow("practice chosen")
            << QJsonArray{own_account()} << 0
            << QJsonObject{{"mailuser", ""}, {"email", "info@praxis.test"}, {"smtp", ""}, {"sec", ""}, {"port", ""},
                           {"password", ""}};
    }

    void emailSender()
    {
        QFETCH(QJsonArray, accounts);
        QFETCH(int, choice);
        QFETCH(QJsonObject, keys);
        server.on("GET", "settings/praxis/1", Reply::json(QJsonObject{{"email", "info@praxis.test"}}));
        server.on("GET", "settings/usermail/user/3", Reply::json(accounts));
        server.on("POST", "email/email", Reply::raw(kSent, "application/json"));
        Owned o{new EmailSend("eva@example.test")};
        auto* w = static_cast<EmailSend*>(o.w.data());
        QVERIFY(loaded(w));
        // One entry for the practice plus one when the row has an account, as no row has more than
        // one. The practice comes first, which is why choice 0 means the practice and 1 the
        // account.
        QCOMPARE(w->sender_box()->count(), 1 + int(!accounts.isEmpty()));
        QCOMPARE(w->sender_box()->itemText(0), QString("info@praxis.test"));
        w->sender_box()->setCurrentIndex(choice);
        send_now(w);
        const QJsonObject body = server.requestsTo("POST", "/email/email").value(0).jsonObject();
        // A mail without sender has 6 keys, so the body holds 6 or 12. The loop below then
        // compares the sender keys alone, since the body also contains the mail.
        QCOMPARE(body.size(), 6 + keys.size());
        for (auto it = keys.begin(); it != keys.end(); ++it)
            QCOMPARE(body.value(it.key()), it.value());
    }

    void emailDocument()
    {
        // The route is given with its blank in plain form; that it travels as %20 is checked on
        // the raw path below.
        server.on("GET", "fileinfo/befund 1.pdf",
                  Reply::json(QJsonObject{{"file", "befund 1.pdf"}, {"client", QJsonValue::Null},
                                          {"date", "2024-05-06T07:08:09"}, {"patnum", "1001"}}));
        // The reads form a chain: the document names the patient, and the patient's record names
        // the address, which replaces the recipient given to the window.
        server.on("GET", "patientnum/1001", Reply::json(QJsonObject{{"patnum", 1001}, {"mail", "eva@patient.test"}}));
        server.on("POST", "email/email", Reply::raw(kSent, "application/json"));
        Owned o{new EmailSend("alt@example.test", "befund 1.pdf")};
        auto* w = static_cast<EmailSend*>(o.w.data());
        QVERIFY(loaded(w));
        QCOMPARE(server.requestsTo("GET", "/fileinfo/befund 1.pdf").first().rawPath,
                 QByteArray("/fileinfo/befund%201.pdf"));
        QCOMPARE(w->to_field()->text(), QString("eva@patient.test"));
        QVERIFY(w->pdf_button());
        w->pdf_button()->click();
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first().file, QString("befund 1.pdf"));
        // The client is null, so the label is the day of the document, by the rule of
        // send::document_label().
        QCOMPARE(opened.first().label, QString("06.05.2024"));
        send_now(w);
        // The request names the document by its file name.
        QCOMPARE(server.requestsTo("POST", "/email/email").first().jsonObject().value("attachment").toString(),
                 QString("befund 1.pdf"));
    }

    void emailUnknownDocument()
    {
        // A 404 is an answer, not a failed read: the window loads without the document, keeps the
        // given recipient and can send.
        server.on("GET", "fileinfo/weg.pdf", Reply::error(404, "nicht gefunden"));
        server.on("POST", "email/email", Reply::raw(kSent, "application/json"));
        Owned o{new EmailSend("eva@example.test", "weg.pdf")};
        auto* w = static_cast<EmailSend*>(o.w.data());
        QVERIFY(loaded(w));
        QVERIFY(!w->pdf_button());
        QCOMPARE(w->to_field()->text(), QString("eva@example.test"));
        send_now(w);
        // The key is still sent, with null as its value; isNull() would be false if it were
        // missing.
        QVERIFY(server.requestsTo("POST", "/email/email").first().jsonObject().value("attachment").isNull());
    }

    // The window opens at once while its reads run ("Absenden" and the
    // sender off); a read that fails leaves no sender or attachment silently
    // missing: it says why, and "Erneut laden" reads everything again.
    void emailReadFails_data()
    {
        QTest::addColumn<QString>("route");
        QTest::newRow("practice") << "settings/praxis/1";
        QTest::newRow("own accounts") << "settings/usermail/user/3";
        QTest::newRow("document") << "fileinfo/befund.pdf";
        QTest::newRow("document's patient") << "patientnum/1001";
    }

    void emailReadFails()
    {
        QFETCH(QString, route);
        // Sets the four routes anew, with the named one answering 503 after 300 ms, long enough
        // for the checks of the loading state. The inner lambda may hold `failing` by reference
        // because it is called just within this call; the replies themselves are built at once.
        const auto serve = [this](const QString& failing) {
            const auto answer = [&failing](const QString& r, const Reply& ok) {
                return r == failing ? Reply::error(503, "Wartung").withDelay(300) : ok;
            };
            server.on("GET", "settings/praxis/1",
                      answer("settings/praxis/1", Reply::json(QJsonObject{{"email", "info@praxis.test"}})));
            server.on("GET", "settings/usermail/user/3",
                      answer("settings/usermail/user/3", Reply::json(QJsonArray{own_account()})));
            server.on("GET", "fileinfo/befund.pdf",
                      answer("fileinfo/befund.pdf", Reply::json(QJsonObject{{"file", "befund.pdf"}, {"patnum", "1001"}})));
            server.on("GET", "patientnum/1001",
                      answer("patientnum/1001", Reply::json(QJsonObject{{"patnum", 1001}, {"mail", "eva@patient.test"}})));
        };
        serve(route);
        Owned o{new EmailSend("alt@example.test", "befund.pdf")};
        auto* w = static_cast<EmailSend*>(o.w.data());
        QVERIFY(w->isVisible());
        // These checks fall into the delay of the failing read: the window is already there, but
        // neither the sender nor the button can be used.
        QCOMPARE(w->load_slot()->text(), LoadSlot::loading_text());
        QVERIFY(w->load_slot()->isVisible());
        QVERIFY(!w->send_button()->isEnabled());
        QVERIFY(!w->sender_box()->isEnabled());
        QVERIFY(loaded(w));
        QCOMPARE(w->load_slot()->state(), LoadSlot::State::Failed);
        // The text is the server's own message, whichever of the four reads failed.
        QCOMPARE(w->load_slot()->text(), QString("Wartung"));
        QVERIFY(w->load_slot()->retry_button()->isVisible());
        QVERIFY(!w->send_button()->isEnabled());
        w->send(); // past the button: nothing goes out without the sender
        QVERIFY(server.requestsTo("POST", "/email/email").isEmpty());

        // An empty name matches none of the four routes, so each of them now answers properly.
        serve(QString());
        w->load_slot()->retry_button()->click();
        QVERIFY(loaded(w));
        QCOMPARE(w->load_slot()->state(), LoadSlot::State::Done);
        QVERIFY(!w->load_slot()->isVisible());
        QVERIFY(w->send_button()->isEnabled());
        // Still the practice and one account: reading again must replace the entries of the first
        // attempt and not add to them.
        QCOMPARE(w->sender_box()->count(), 2);
        QCOMPARE(w->sender_box()->itemText(0), QString("info@praxis.test"));
        QCOMPARE(w->to_field()->text(), QString("eva@patient.test"));
        QVERIFY(w->pdf_button());
        QVERIFY(!w->has_unsaved_input()); // prefills are no typing
    }

    // A window whose reads failed reads again when the server is back.
    void emailReadAgainWhenServerBack()
    {
        server.on("GET", "settings/praxis/1", Reply::error(503, "Wartung"));
        Owned o{new EmailSend("eva@example.test")};
        auto* w = static_cast<EmailSend*>(o.w.data());
        QVERIFY(loaded(w));
        QCOMPARE(w->load_slot()->state(), LoadSlot::State::Failed);
        server.on("GET", "settings/praxis/1", Reply::json(QJsonObject{{"email", "info@praxis.test"}}));
        // Sent by hand in place of the connection monitor, so the window has to start reading
        // again without a click on retry.
        Q_EMIT connection::get_signal_emitter()->connection_changed(true, false);
        QTRY_COMPARE_WITH_TIMEOUT(w->load_slot()->state(), LoadSlot::State::Done, 20000);
        QCOMPARE(w->sender_box()->itemText(0), QString("info@praxis.test"));
        QVERIFY(w->send_button()->isEnabled());
    }

    // A recipient typed while the document's patient is read stays.
    void emailTypedRecipientStays()
    {
        server.on("GET", "fileinfo/befund.pdf", Reply::json(QJsonObject{{"file", "befund.pdf"}, {"patnum", "1001"}}));
        // The delay makes sure that the new recipient is set before the patient's address arrives.
        server.on("GET", "patientnum/1001",
                  Reply::json(QJsonObject{{"patnum", 1001}, {"mail", "eva@patient.test"}}).withDelay(500));
        Owned o{new EmailSend("alt@example.test", "befund.pdf")};
        auto* w = static_cast<EmailSend*>(o.w.data());
        w->to_field()->setText("ben@example.test");
        QVERIFY(loaded(w));
        QCOMPARE(w->to_field()->text(), QString("ben@example.test"));
        // The recipient was changed after opening, so it counts as input, while the prefilled
        // address in emailReadFails does not. The document is attached all the same.
        QVERIFY(w->has_unsaved_input());
        QVERIFY(w->pdf_button());
    }

    // The groups, the document and the answered sender are read after the
    // window opened; a failure says why and is read again.
    void mailReadFailsAndIsReadAgain()
    {
        // One failing read is enough to fail the load, although the sender's record is served. The
        // delay leaves time to look at the loading state.
        server.on("GET", "roles", Reply::error(502, "Gateway").withDelay(300));
        server.on("GET", "userid/9", Reply::json(QJsonObject{{"id", 9}, {"username", "ben"}}));
        // The first argument is the message being answered. Its subject is at hand, so "Re: Frage"
        // is there before the reads end, while the name for sender 9 has to be fetched.
        Owned o{new MailSend(QJsonObject{{"sender", 9}, {"subject", "Frage"}, {"textbody", "Wann?"}})};
        auto* w = static_cast<MailSend*>(o.w.data());
        QCOMPARE(w->load_slot()->state(), LoadSlot::State::Loading);
        QVERIFY(!w->send_button()->isEnabled());
        QCOMPARE(w->subject_field()->text(), QString("Re: Frage"));
        QVERIFY(loaded(w));
        QCOMPARE(w->load_slot()->state(), LoadSlot::State::Failed);
        QCOMPARE(w->load_slot()->text(), QString("Gateway"));
        QVERIFY(!w->send_button()->isEnabled());
        // Just the fixed entry "None"; after the second read the two groups join it and make 3.
        QCOMPARE(w->role_box()->count(), 1);
        server.on("GET", "roles", Reply::json(QJsonObject{{"1", "arzt"}, {"2", "mfa"}}));
        w->load_slot()->retry_button()->click();
        QVERIFY(loaded(w));
        QCOMPARE(w->load_slot()->state(), LoadSlot::State::Done);
        QCOMPARE(w->role_box()->count(), 3);
        QCOMPARE(w->to_field()->text(), QString("ben"));
        // Groups and recipient are complete now, so sending is allowed; the prefilled reply does
        // not count as unsaved input.
        QVERIFY(w->send_button()->isEnabled());
        QVERIFY(!w->has_unsaved_input());
    }

    // ------------------------------------------------------------ internal mail

    void mailToRole()
    {
        // The sender's own record is read as well when sending; without it the message is refused,
        // see mailRefused.
        users({QJsonObject{{"id", 3}, {"username", "anna"}}});
        server.on("GET", "roles", Reply::json(QJsonObject{{"1", "arzt"}, {"2", "mfa"}}));
        // The members of a group are looked up by its name, and each one gets a message of their
        // own.
        server.on("GET", "usersrole/arzt",
                  Reply::json(QJsonArray{QJsonObject{{"id", 11}}, QJsonObject{{"id", 12}}, QJsonObject{{"id", 13}}}));
        server.on("POST", "localmail", Reply::json(QJsonObject{{"id", 1}}));
        Owned o{new MailSend({}, {})};
        auto* w = static_cast<MailSend*>(o.w.data());
        QVERIFY(loaded(w));
        w->show();
        QCOMPARE(w->from_field()->text(), QString("anna"));
        QCOMPARE(w->role_box()->count(), 3);
        QCOMPARE(w->role_box()->itemText(0), QString("None"));
        w->role_box()->setCurrentText("arzt");
        // The index in the box goes out as the priority, here 3.
        w->priority_box()->setCurrentIndex(3);
        w->subject_field()->setText("Visite");
        send_now(w);
        const QList<RecordedRequest> posts = server.requestsTo("POST", "/localmail");
        // One post per member. Their order is compared too, so the messages must go out in the
        // order of the group's list.
        QCOMPARE(posts.size(), 3);
        QList<int> recipients;
        for (const RecordedRequest& p : posts) {
            const QJsonObject m = p.jsonObject();
            recipients << m.value("recipient").toInt();
            QCOMPARE(m.value("recipientrole").toString(), QString("arzt"));
            QCOMPARE(m.value("sender").toInt(), 3);
            QCOMPARE(m.value("priority").toInt(), 3);
            QVERIFY(m.value("fileid").isNull());
        }
        QCOMPARE(recipients, (QList<int>{11, 12, 13}));
        // Success is silent here: the window closes without a box, unlike an SMS.
        QVERIFY(boxes.isEmpty());
        QVERIFY(closed(o.w));
    }

    // One failed post of several: its box, the rest still posted, the window closes.
    void mailRolePartlyFails()
    {
        users({QJsonObject{{"id", 3}, {"username", "anna"}}});
        server.on("GET", "roles", Reply::json(QJsonObject{{"1", "mfa"}}));
        server.on("GET", "usersrole/mfa", Reply::json(QJsonArray{QJsonObject{{"id", 21}}, QJsonObject{{"id", 22}}}));
        // The answers go to the members in order: 21 is refused with a readable reason, 22 gets
        // the message.
        server.on("POST", "localmail").sequence({Reply::text("Empfänger gesperrt", 422), Reply::json(QJsonObject())});
        Owned o{new MailSend()};
        auto* w = static_cast<MailSend*>(o.w.data());
        QVERIFY(loaded(w));
        w->show();
        w->role_box()->setCurrentText("mfa");
        w->message_field()->setPlainText("Bitte zurückrufen");
        send_now(w);
        QCOMPARE(server.requestsTo("POST", "/localmail").size(), 2);
        QCOMPARE(box_texts(), QStringList{"Formularfehler | Fehler: \nEmpfänger gesperrt"});
        // A refusal is a clear answer, so nothing is left uncertain and the window may close. A
        // lost answer keeps it open, as the next test shows.
        QVERIFY(closed(o.w));
    }

    // One recipient of a role has it, the other's answer was lost: the
    // window stays with its text, and no click sends it again blindly.
    void mailPartlyUnclearKeepsText()
    {
        users({QJsonObject{{"id", 3}, {"username", "anna"}}});
        server.on("GET", "roles", Reply::json(QJsonObject{{"1", "mfa"}}));
        server.on("GET", "usersrole/mfa", Reply::json(QJsonArray{QJsonObject{{"id", 21}}, QJsonObject{{"id", 22}}}));
        // Member 21 has the message for certain, while for 22 the request was taken and the answer
        // was lost.
        server.on("POST", "localmail").sequence({Reply::json(QJsonObject{{"id", 5}}), Reply::dropConnection()});
        Owned o{new MailSend()};
        auto* w = static_cast<MailSend*>(o.w.data());
        QVERIFY(loaded(w));
        w->show();
        w->role_box()->setCurrentText("mfa");
        w->message_field()->setPlainText("Bitte zurückrufen");
        send_now(w);
        QCOMPARE(server.requestsTo("POST", "/localmail").size(), 2);
        QCOMPARE(box_texts(), QStringList{"Fehler | " + send::maybe_delivered_text()});
        QVERIFY(!closed(o.w));
        QCOMPARE(w->message_field()->toPlainText(), QString("Bitte zurückrufen"));
        // The text must stay editable, as a change of the input is what frees the button again.
        QVERIFY(!w->message_field()->isReadOnly());
        QVERIFY(!w->send_button()->isEnabled());
    }

    void mailRefused_data()
    {
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("subject");
        // `known` lists the users the server has a record for; `box` is the one message expected.
        QTest::addColumn<QJsonArray>("known");
        QTest::addColumn<QString>("box");
        const QJsonObject anna{{"id", 3}, {"username", "anna"}};
        const QJsonObject ben{{"id", 4}, {"username", "ben"}};
        QTest::newRow("neither user nor role") << "" << "Hallo" << QJsonArray{anna, ben}
                                               << "Formularfehler | Sie müssen einen Adressaten angebben!";
        // An unknown name gets a 404 and leads to the same box as an empty recipient.
        QTest::newRow("unknown user") << "niemand" << "Hallo" << QJsonArray{anna, ben}
                                      << "Formularfehler | Sie müssen einen Adressaten angebben!";
        // Refused because both are empty. One of the two is enough: mailToRole sends with a
        // subject alone, mailRolePartlyFails with a message alone.
        QTest::newRow("no subject, no message") << "ben" << "" << QJsonArray{anna, ben}
                                                << "Formularfehler | Sie müssen eine  Nachricht eingeben!";
        // The recipient exists, but the record of the signed-in user does not.
        QTest::newRow("own record missing")
            << "ben" << "Hallo" << QJsonArray{ben}
            << "Fehler | Ihr Benutzerkonto konnte nicht gelesen werden. Die Nachricht wurde nicht gesendet.";
        // A proxy's page for the recipient's record is no unknown user.
        QTest::newRow("recipient read is a proxy's page")
            << "proxy" << "Hallo" << QJsonArray{anna, ben}
            << "Fehler | Die Nachricht wurde nicht gesendet:\nUnerwartete Antwort des Servers.";
    }

    void mailRefused()
    {
        QFETCH(QString, to);
        QFETCH(QString, subject);
        QFETCH(QJsonArray, known);
        QFETCH(QString, box);
        users(known);
        // Status 200 with a page in place of JSON. This route must win over the pattern set by
        // users(), whose 404 would make the name look unknown.
        server.on("GET", "username/proxy", Reply::raw("<html>Anmelden</html>", "text/html; charset=utf-8", 200));
        Owned o{new MailSend()};
        auto* w = static_cast<MailSend*>(o.w.data());
        QVERIFY(loaded(w));
        w->show();
        w->to_field()->setText(to);
        w->subject_field()->setText(subject);
        send_now(w);
        QCOMPARE(box_texts(), QStringList{box});
        // Each of these cases must be noticed before the first post, so that no recipient gets a
        // message the user was told is not sent.
        QCOMPARE(server.requestsTo("POST", "/localmail").size(), 0);
        QVERIFY(!closed(o.w));
    }

    void mailAnswerAndDocument()
    {
        users({QJsonObject{{"id", 3}, {"username", "anna"}}, QJsonObject{{"id", 9}, {"username", "ben"}}});
        server.on("GET", "userid/9", Reply::json(QJsonObject{{"id", 9}, {"username", "ben"}}));
        server.on("GET", "fileinfo/labor.pdf",
                  Reply::json(QJsonObject{{"file", "labor.pdf"}, {"client", "Labor Süd"}, {"date", "2024-01-02T03:04:05"}}));
        server.on("POST", "localmail", Reply::json(QJsonObject{{"id", 5}}));
        // An answer and a document at once: the message fills recipient, subject and text, the
        // file name adds the attachment.
        Owned o{new MailSend(QJsonObject{{"sender", 9}, {"subject", "Frage"}, {"textbody", "Wann?"}}, "labor.pdf")};
        auto* w = static_cast<MailSend*>(o.w.data());
        QVERIFY(loaded(w));
        w->show();
        QVERIFY(!w->search_popup()); // a prefilled name is no search
        QCOMPARE(w->to_field()->text(), QString("ben"));
        QCOMPARE(w->subject_field()->text(), QString("Re: Frage"));
        // The quoted text as send::quoted_text() builds it, with free lines on top for the answer.
        QCOMPARE(w->message_field()->toPlainText(), QString("\n\n\n________________\n\nWann?"));
        QVERIFY(w->pdf_button());
        w->pdf_button()->click();
        // The document has a client, so the label is that name and not the date. value(0) gives an
        // empty request if nothing was opened, so the check fails and doesn't crash.
        QCOMPARE(opened.value(0).label, QString("Labor Süd"));
        send_now(w);
        const QList<RecordedRequest> posts = server.requestsTo("POST", "/localmail");
        QCOMPARE(posts.size(), 1);
        const QJsonObject m = posts.first().jsonObject();
        // The field holds a name; the id 9 is looked up by it when sending. The role is "None"
        // because no group was chosen.
        QCOMPARE(m.value("recipient").toInt(), 9);
        QCOMPARE(m.value("recipientrole").toString(), QString("None"));
        QCOMPARE(m.value("fileid").toString(), QString("labor.pdf"));
        QCOMPARE(m.value("deadline").toString(), QString("2023-07-23T09:55:44.347Z"));
        QVERIFY(closed(o.w));
    }

    // A message stored whose answer never came: said so, the window stays
    // and sends nothing while the input is what was sent (changed and
    // changed back included); a changed one goes with a new key. While the
    // post runs, a second click sends nothing.
    void mailWithoutAnswer()
    {
        users({QJsonObject{{"id", 3}, {"username", "anna"}}, QJsonObject{{"id", 9}, {"username", "ben"}}});
        // The delay keeps the first post running while the test looks at the button and calls
        // send() again. The second answer is for the changed message.
        server.on("POST", "localmail").sequence({Reply::dropConnection().withDelay(300), Reply::json(QJsonObject{{"id", 5}})});
        Owned o{new MailSend()};
        auto* w = static_cast<MailSend*>(o.w.data());
        QVERIFY(loaded(w));
        w->show();
        w->to_field()->setText("ben");
        w->subject_field()->setText("Rückruf");
        // send_now() would wait for the end at once, but the checks here have to run during the
        // send, so the test keeps its own spy.
        QSignalSpy done(w, &MailSend::sendFinished);
        w->send_button()->click();
        QVERIFY(w->sending());
        QVERIFY(!w->send_button()->isEnabled());
        w->send(); // a second click meanwhile
        QVERIFY(done.wait(20000));
        QCOMPARE(server.requestsTo("POST", "/localmail").size(), 1);
        QCOMPARE(box_texts(), QStringList{"Fehler | " + send::maybe_delivered_text()});
        QVERIFY(!closed(o.w));
        // The input now differs from what went out, so it is a new message and may be sent.
        w->subject_field()->setText("Rückruf bitte");
        QVERIFY(w->send_button()->isEnabled());
        w->subject_field()->setText("Rückruf");
        QVERIFY(!w->send_button()->isEnabled()); // what was sent, typed again
        // The hold compares contents rather than counting edits, so returning to the old text
        // blocks again, for a direct call as well as for the button.
        w->send();
        QCOMPARE(server.requestsTo("POST", "/localmail").size(), 1);
        w->subject_field()->setText("Rückruf bitte");
        send_now(w);
        const QList<RecordedRequest> posts = server.requestsTo("POST", "/localmail");
        QCOMPARE(posts.size(), 2);
        // The key lets a server recognise a repeated request. The changed message needs a key of
        // its own, or it could be taken for a repeat of the first and dropped.
        QVERIFY(!posts[0].header("Idempotency-Key").isEmpty());
        QVERIFY(posts[1].header("Idempotency-Key") != posts[0].header("Idempotency-Key"));
        QVERIFY(closed(o.w));
    }

    // The answer to an older text arrives last and is not shown.
    void userSearchShowsNewest()
    {
        // The search for "b" is answered 600 ms late and the one for "be" at once, so the answers
        // arrive in the reverse order of typing.
        server.onRegex("GET", "usr/(.+)", [](const RecordedRequest& req) {
            if (req.captures.value(0) == "b")
                return Reply::json(QJsonArray{QJsonObject{{"username", "bert"}}}).withDelay(600);
            return Reply::json(QJsonArray{QJsonObject{{"username", "ben"}, {"prename", "Ben"}, {"name", "Kurz"}}});
        });
        Owned o{new MailSend()};
        auto* w = static_cast<MailSend*>(o.w.data());
        QVERIFY(loaded(w));
        w->show();
        w->to_field()->setFocus();
        QSignalSpy shown(w, &MailSend::searchShown);
        // One letter is enough to search for users, whereas the patient search starts with the
        // third.
        QTest::keyClicks(w->to_field(), "b");
        QTest::keyClicks(w->to_field(), "e");
        QVERIFY(shown.wait());
        QCOMPARE(w->listed_users(), QStringList{"ben"});
        // Waits for the late answer to "b", then lets queued events be delivered. Without both,
        // the count of 1 below could pass because the old answer had not come yet.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QCoreApplication::processEvents();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(w->listed_users(), QStringList{"ben"});
        QVERIFY(w->search_popup()->isVisible());
        QCOMPARE(w->search_popup()->windowTitle(), QString("Benutzer suchen"));
        QVERIFY(w->to_field()->hasFocus());

        QVERIFY(w->search_popup()->findChild<QPushButton*>()->isVisible());
        // Taking a hit writes the user name, not the full name, into "An"; sending later looks the
        // record up by it.
        w->search_popup()->findChild<QPushButton*>()->click();
        QCOMPARE(w->to_field()->text(), QString("ben"));
        QVERIFY(!w->search_popup()->isVisible());
        // Emptying the field hides the pop-up.
        QTest::keyClicks(w->to_field(), "x");
        // Checked without waiting for an answer: the pop-up reopens with the typing itself.
        QVERIFY(w->search_popup()->isVisible());
        w->to_field()->selectAll();
        QTest::keyClick(w->to_field(), Qt::Key_Backspace);
        QVERIFY(!w->search_popup()->isVisible());
    }

    // ------------------------------------------------------------ sends without answer

    // The send windows share one rule: a send that got no answer may have
    // gone out, so the button stays off (with a tip why) and a click sends
    // nothing, until the user changes the input; then it sends again.
    void lostAnswerHoldsSend_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<Reply>("lost");
        QTest::addColumn<QString>("changed");
        // Two ways to lose an answer: the connection breaks, or the answer takes 1500 ms while the
        // client gives up after 400. In both the request has reached the server.
        const Reply dropped = Reply::dropConnection();
        const Reply late = Reply::json(QJsonObject{{"success", true}}).withDelay(1500);
        // `changed` names the field edited afterwards. Each window is covered with two different
        // fields, as a change in either must free the button.
        QTest::newRow("SMS, dropped, number changed") << "sms" << dropped << "to";
        QTest::newRow("SMS, late, text changed") << "sms" << late << "message";
        QTest::newRow("e-mail, dropped, CC changed") << "email" << dropped << "cc";
        QTest::newRow("e-mail, late, text changed") << "email" << late << "message";
        QTest::newRow("internal, dropped, group chosen") << "mail" << dropped << "group";
        QTest::newRow("internal, late, subject changed") << "mail" << late << "subject";
    }

    void lostAnswerHoldsSend()
    {
        QFETCH(QString, window);
        QFETCH(Reply, lost);
        QFETCH(QString, changed);
        // Must lie below the delay of the late answer; init() removes it before the next row.
        set_interval_override("servcon.REQUEST_TIMEOUT", 400);
        users({QJsonObject{{"id", 3}, {"username", "anna"}}, QJsonObject{{"id", 9}, {"username", "ben"}}});
        server.on("GET", "roles", Reply::json(QJsonObject{{"1", "mfa"}}));
        server.on("GET", "usersrole/mfa", Reply::json(QJsonArray{QJsonObject{{"id", 21}}}));
        // Routes for the three windows are set in each row, though one window is used. The first
        // post loses its answer and the second succeeds.
        server.on("POST", "proxy/sms").sequence({lost, Reply::json(QJsonObject{{"success", true}})});
        server.on("POST", "email/email").sequence({lost, Reply::raw(kSent, "application/json")});
        server.on("POST", "localmail").sequence({lost, Reply::json(QJsonObject{{"id", 5}})});

        Owned o;
        QPushButton* button = nullptr;
        // The windows differ in fields and route, so each branch reduces its window to a button,
        // two functions and a path; the checks after the branches are then the same for the three.
        std::function<void()> send_it;
        std::function<void()> change;
        QString route;
        if (window == "sms") {
            // Needs no loaded(): the SMS window's route line is no condition of sending.
            auto* w = new SMSSend("0171 1234567");
            o.w = w;
            w->message_field()->setPlainText("Ihr Rezept liegt bereit.");
            button = w->send_button();
            send_it = [w] { send_now(w); };
            change = [w, changed] {
                if (changed == "to")
                    w->to_field()->setText("0171 7654321");
                else
                    w->message_field()->appendPlainText("Bitte abholen.");
            };
            route = "/proxy/sms";
        } else if (window == "email") {
            auto* w = new EmailSend("eva@example.test");
            o.w = w;
            // E-mail and internal mail can't be sent before their reads have ended, so the load is
            // waited for here and in the next branch.
            QVERIFY(loaded(w));
            w->message_field()->setPlainText("Guten Tag");
            button = w->send_button();
            send_it = [w] { send_now(w); };
            change = [w, changed] {
                if (changed == "cc")
                    w->cc_field()->setText("praxis@example.test");
                else
                    w->message_field()->appendPlainText("Viele Grüße");
            };
            route = "/email/email";
        } else {
            auto* w = new MailSend();
            o.w = w;
            QVERIFY(loaded(w));
            w->to_field()->setText("ben");
            w->subject_field()->setText("Rückruf");
            button = w->send_button();
            send_it = [w] { send_now(w); };
            change = [w, changed] {
                // The group has a single member, so the second send adds one post, as in the other
                // rows.
                if (changed == "group")
                    w->role_box()->setCurrentText("mfa");
                else
                    w->subject_field()->setText("Rückruf bitte");
            };
            route = "/localmail";
        }
        o.w->show();
        // Taken before the send, to check later that the usual tip comes back.
        const QString tip = button->toolTip();

        send_it();
        QCOMPARE(server.requestsTo("POST", route).size(), 1);
        QCOMPARE(box_texts(), QStringList{"Fehler | " + send::maybe_delivered_text()});
        QVERIFY(!closed(o.w));
        QVERIFY(!button->isEnabled());
        QCOMPARE(button->toolTip(), SendHold::held_tip());
        // click() on a disabled button does nothing, so the call after it goes to send() directly
        // to show that the window itself refuses too.
        button->click();
        send_it(); // also a call past the button
        // A post sent in spite of the hold would run on a worker; waiting for the workers makes
        // sure it is in the log before the count.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        QCOMPARE(server.requestsTo("POST", route).size(), 1);

        change();
        // The change alone frees the button, with no dialog and no reopening of the window.
        QVERIFY(button->isEnabled());
        QCOMPARE(button->toolTip(), tip);
        send_it();
        QCOMPARE(server.requestsTo("POST", route).size(), 2);
        // The second send gets its answer, and the window closes as after any success.
        QVERIFY(closed(o.w));
    }

    // A refused send frees the button at once, with the reason.
    void refusalFreesSend_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("box");
        QTest::newRow("SMS") << "sms" << "Fehler | Fehler: \nTageslimit erreicht";
        QTest::newRow("internal") << "mail" << "Formularfehler | Fehler: \nEmpfänger gesperrt";
    }

    void refusalFreesSend()
    {
        QFETCH(QString, window);
        QFETCH(QString, box);
        // A refusal is a definite answer: nothing was delivered, so the hold for lost answers must
        // not apply and the same input may be sent again unchanged.
        server.on("POST", "proxy/sms", Reply::json(QJsonObject{{"success", false}, {"error", "Tageslimit erreicht"}}));
        server.on("POST", "localmail", Reply::text("Empfänger gesperrt", 422));
        users({QJsonObject{{"id", 3}, {"username", "anna"}}, QJsonObject{{"id", 9}, {"username", "ben"}}});
        Owned o;
        QPushButton* button = nullptr;
        if (window == "sms") {
            auto* w = new SMSSend("0171 1234567");
            o.w = w;
            w->show();
            send_now(w);
            // Read after the send has ended, so the last check sees the state the refusal left
            // behind.
            button = w->send_button();
        } else {
            auto* w = new MailSend();
            o.w = w;
            QVERIFY(loaded(w));
            w->show();
            w->to_field()->setText("ben");
            w->subject_field()->setText("Rückruf");
            send_now(w);
            button = w->send_button();
        }
        QCOMPARE(box_texts(), QStringList{box});
        QVERIFY(!closed(o.w));
        QVERIFY(button->isEnabled());
    }

    void ctrlWCloses()
    {
        Owned o{new SMSSend()};
        o.w->show();
        o.w->activateWindow();
        // Shortcuts act in the active window, so the key press has to wait for the activation.
        QVERIFY(QTest::qWaitForWindowActive(o.w));
        QTest::keyClick(o.w, Qt::Key_W, Qt::ControlModifier);
        QVERIFY(closed(o.w));
    }
};

// Builds a full QApplication, which the widgets of these tests need, unlike the main without GUI
// used for the send rules.
QTEST_MAIN(TestSendWindows)
#include "test_send_windows.moc"
