// Sending reports against the fake practice server: the four roads, the
// dialogs (texts by choice, the subject rule, a send that never freezes the
// window) and the crash hook through the client's application object.
#include "administration/bugreport/bug_report_dialog.h"
#include "administration/bugreport/bugreport_register.h"
#include "administration/bugreport/submit_report.h"
#include "administration/bugreport/support_report.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/paths.h"
#include "core/process/crash.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/ui/desktop_opener.h"
#include "core/ui/dialogs.h"
#include "core/ui/send_hold.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTcpServer>
#include <QUrlQuery>
#include <QTest>
#include <QTimer>

// Runs the report code against a local fake HTTP server, first by calling submit_report directly,
// then through the two dialogs, and finally by throwing exceptions inside the running application.
// A test sets up server answers, triggers a send and compares what was recorded: requests in the
// server's log, messages in shown, opened links in opener and crash dialogs in crash_lines.
// initTestCase installs the hooks that fill these records, and init empties them before each test
// row, so a count such as one message refers to that row alone. Replies and dialogs arrive through
// the event loop, so tests wait with QTRY_COMPARE or qWaitFor before they compare.
Q_DECLARE_METATYPE(quendal::test::Reply)
Q_DECLARE_METATYPE(quendal::bugreport::Submitted)

using namespace quendal;
using namespace quendal::bugreport;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

const QJsonObject kCurrentAccount{{"email", "praxis@127.0.0.1"}, {"smtp_user", "praxis-user"},
                                  {"smtp_server", "127.0.0.1"},   {"smtp_encryption", "starttls"},
                                  {"smtp_port", 2525},            {"smtp_password", "pw-geheim"},
                                  {"mailserver", "127.0.0.9"},    {"mailpw", "alt"}};
// The sender fields expected in the relay request for the account above. Two values change form on
// the way: "starttls" becomes "TLS", and the number 2525 becomes the string "2525".
const QJsonObject kCurrentSender{{"mailuser", "praxis-user"}, {"email", "praxis@127.0.0.1"}, {"smtp", "127.0.0.1"},
                                 {"sec", "TLS"},              {"port", "2525"},              {"password", "pw-geheim"}};
// Has only the older key names. Its password, port and encryption must be found under mailpw,
// mailserverport and transaction, so 465 arrives as "465" and "SSL" stays "SSL".
const QJsonObject kOlderAccount{{"email", "praxis@127.0.0.1"}, {"mailuser", "alt-user"}, {"mailserver", "127.0.0.2"},
                                {"transaction", "SSL"},         {"mailserverport", 465}, {"mailpw", "pw-alt"}};
const QJsonObject kOlderSender{{"mailuser", "alt-user"}, {"email", "praxis@127.0.0.1"}, {"smtp", "127.0.0.2"},
                               {"sec", "SSL"},           {"port", "465"},               {"password", "pw-alt"}};

// Replaces machine-dependent input with constants, so a report built twice from the same form is
// identical and can be compared as a whole JSON object.
ReportSources fixture_sources()
{
    ReportSources s;
    s.client_version = "2.1.1";
    s.platform = "Linux 6.1.0 (x86_64)";
    s.system_info = [] { return QStringLiteral("SYS"); };
    s.last_crash = [] { return QString(); };
    // long enough that a prepared message must be cut
    s.last_log_lines = [](int) { return QString(1600, 'L'); };
    return s;
}

// A file that can't be opened reads as an empty string. A size taken before a log exists is
// therefore 0, and a later mid(0) covers the whole file.
QString file_text(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

class TestBugReport : public QObject {
    Q_OBJECT

    FakeServer server;
    // Messages in the order they appeared. The hook answers Ok at once, so no message box waits
    // for a click.
    QList<msg::Request> shown;
    // Shared with the code under test through set_desktop_opener. The tests keep this handle to
    // read the opened links and to set the answer the opener gives.
    std::shared_ptr<RecordingDesktopOpener> opener = std::make_shared<RecordingDesktopOpener>();
    // report_text takes a time, and the expected mail text is built with fixed.now(). Without a
    // standing clock the two texts could differ by a second.
    FixedClock fixed{QDateTime(QDate(2026, 3, 14), QTime(9, 5, 7))};
    // One entry per crash dialog: the error line, a "|" and the traceback.
    // crashOnWorkerShowsDialogOnGuiThread stores the error line alone.
    QStringList crash_lines;

    // The description is full of characters that have a meaning in a link, along with umlauts, a
    // line break and "&cc=". Pasted unescaped into a mailto link, it would break off at the "#" or
    // add a recipient; preparedMessage checks that it comes through as plain text.
    QJsonObject sample_report() const
    {
        BugForm form;
        form.category = "Anzeigefehler";
        form.summary = "Liste leer";
        form.description = "Ablauf: a&b?c#d=e+f äöü\nzweite Zeile&cc=fremd@127.0.0.9";
        return bug_report(form, fixture_sources());
    }

    // submit_report to its end; the result.
    std::optional<Submitted> submit(const QJsonObject& report, const QString& subject)
    {
        std::optional<Submitted> result;
        submit_report(nullptr, report, subject, [&result](Submitted r) { result = r; });
        // Waiting this way keeps the event loop running, which the callback needs to arrive. After
        // ten seconds without a result the return value is nullopt, which is unequal to every
        // expected Submitted value and so fails the caller's comparison.
        if (!QTest::qWaitFor([&] { return result.has_value(); }, 10000))
            return std::nullopt;
        return result;
    }

    // accounts may be a list or a single record, since the rows use both shapes. The default relay
    // body is the one that counts as success; status 200 alone does not, as the row "relay answers
    // 200 but refuses" shows.
    void serve_mail(const QJsonValue& accounts, const Reply& relay = Reply::raw(R"({"200":"Mail was send!"})",
                                                                                 "application/json"))
    {
        server.on("GET", "settings/praxismail/all", Reply::json(accounts));
        server.on("POST", "email/email", relay);
    }

private Q_SLOTS:
    void initTestCase()
    {
        logging::setup_logging();
        QVERIFY(server.start());
        // From here on requests go to the fake server. Only refusedConnectionFallsBack points the
        // address elsewhere, and it puts it back.
        config::update_config({{"base_url", server.baseUrl()}});
        msg::set_hook([this](const msg::Request& r) {
            shown.append(r);
            return QMessageBox::Ok;
        });
        set_desktop_opener(opener);
        set_clock(&fixed);
        install_crash_dialog();
    }

    void cleanupTestCase()
    {
        // Work still running gets up to ten seconds to end while the clock and the opener are in
        // place. Only then are they taken away.
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(10));
        // The clock was handed over as a plain pointer to a member of this object, so it has to be
        // withdrawn before the object is destroyed.
        set_clock(nullptr);
        set_desktop_opener(nullptr);
        crash::set_crash_dialog({});
    }

    // Qt Test calls this before each test function and, for data-driven ones, before each row.
    // State added to the class that a test can change needs its reset here.
    void init()
    {
        server.resetRoutes();
        server.clearLog();
        shown.clear();
        opener->opened.clear();
        opener->answer = true;
        crash_lines.clear();
        // Rows serve different accounts under the same path, so an answer kept from an earlier row
        // must not be used again.
        servcon::invalidate_cache();
        // Drops the short REPORT_TIMEOUT that roads and maybeArrivedHoldsSend set, so it does not
        // shorten the wait in later tests.
        clear_interval_overrides();
        // Set anew for each row because two crash tests install hooks of their own that refer to
        // their local variables. Dialogs other than CrashDialog are turned away without a record.
        dialogs::set_modal_hook([this](QDialog* d) {
            if (auto* c = qobject_cast<CrashDialog*>(d))
                crash_lines << c->error_line()->text() + "|" + c->traceback()->toPlainText();
            // The crash dialog ends as if the user had dismissed it, so showing one sends no
            // report by itself.
            return int(QDialog::Rejected);
        });
    }

    // Each row pairs one server answer with the message, the result and the mail that must follow.
    // Together the rows fix which answers are final and which ones lead on to the mail.
    void roads_data()
    {
        QTest::addColumn<Reply>("answer");
        QTest::addColumn<QJsonValue>("accounts");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<Submitted>("result");
        QTest::addColumn<QJsonObject>("sender"); // empty: no mail expected

        const QJsonValue current = QJsonArray{kCurrentAccount};
        const QString mailed = "Vielen Dank! Der Fehlerbericht wurde per E-Mail an den Support gesendet.";
        const QString maybe = "Der Server hat nicht geantwortet. Der Fehlerbericht ist möglicherweise trotzdem bei "
                              "Havrel eingegangen. Bitte senden Sie ihn nicht noch einmal; bei Fragen erreichen Sie "
                              "den Support unter " + support_email() + ".";
        const Submitted sent = Submitted::OnItsWay;
        const Submitted not_sent = Submitted::NotSent;
        // repeat decides the wording: true says the error was already known and was added to,
        // false in the next row says it has arrived. Both texts carry the issue number.
        QTest::newRow("known")
            << Reply::json(QJsonObject{{"issue", 12}, {"repeat", true}}) << current << "Gesendet"
            << "Vielen Dank! Dieser Fehler ist bei Havrel schon bekannt (Nr. 12). Ihre Meldung wurde dort ergänzt."
            << sent << QJsonObject();
        QTest::newRow("new") << Reply::json(QJsonObject{{"issue", 3}, {"repeat", false}}) << current << "Gesendet"
                             << "Vielen Dank! Der Fehlerbericht ist bei Havrel eingegangen (Nr. 3)." << sent
                             << QJsonObject();
        // A 422 is the server's own verdict on the report. Its detail text is shown as it stands,
        // and no mail goes out although a usable account is there.
        QTest::newRow("422 refused") << Reply::error(422, "x") << current << "Nicht gesendet" << "x" << not_sent
                                     << QJsonObject();
        // With an empty body there is no detail to show, so the text is made from the status. A
        // 500 also ends the attempt, unlike the 502 and 503 rows.
        QTest::newRow("500 without detail") << Reply::raw("", "text/plain", 500) << current << "Nicht gesendet"
                                            << "Fehler 500 vom Server." << not_sent << QJsonObject();
        QTest::newRow("503") << Reply::error(503, "down") << current << "Gesendet" << mailed << sent << kCurrentSender;
        // Two variations at once: the settings answer is a bare object instead of a list, and its
        // record has only the older keys.
        QTest::newRow("502, older keys, one record") << Reply::error(502, "gateway") << QJsonValue(kOlderAccount)
                                                     << "Gesendet" << mailed << sent << kOlderSender;
        QTest::newRow("401") << Reply::error(401, "expired") << current << "Gesendet" << mailed << sent
                             << kCurrentSender;
        QTest::newRow("403") << Reply::error(403, "no") << current << "Gesendet" << mailed << sent << kCurrentSender;
        // The first record has a user name but no email, so it can't act as sender. The search
        // must go on to the second record instead of giving up.
        QTest::newRow("404, first record without mail")
            << Reply::error(404, "Not Found") << QJsonValue(QJsonArray{QJsonObject{{"mailuser", "leer"}}, kOlderAccount})
            << "Gesendet" << mailed << sent << kOlderSender;
        // The report left and no answer came: the server may have stored it,
        // so no mail goes after it and nothing is offered blindly.
        QTest::newRow("late answer, stored") << Reply::json(QJsonObject{{"issue", 1}}).withDelay(1500) << current
                                             << "Möglicherweise gesendet" << maybe << Submitted::MaybeArrived
                                             << QJsonObject();
        QTest::newRow("connection dropped after sending") << Reply::dropConnection() << current
                                                          << "Möglicherweise gesendet" << maybe
                                                          << Submitted::MaybeArrived << QJsonObject();
        // A proxy's page: the report never reached the server.
        QTest::newRow("proxy page") << Reply::raw("<html><body>Anmelden</body></html>", "text/html; charset=utf-8", 200)
                                    << current << "Gesendet" << mailed << sent << kCurrentSender;
        // Valid JSON with status 200 is not yet a receipt. Without an issue number the report
        // counts as not taken, and the mail goes out as it does for the proxy page.
        QTest::newRow("200 without issue") << Reply::json(QJsonObject{{"ok", true}}) << current << "Gesendet" << mailed
                                           << sent << kCurrentSender;
    }
    void roads()
    {
        QFETCH(Reply, answer);
        QFETCH(QJsonValue, accounts);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(Submitted, result);
        QFETCH(QJsonObject, sender);
        // Far below the 1500 delay of the "late answer" row, so that row runs into the timeout,
        // while the undelayed answers have time to arrive.
        set_interval_override("support.REPORT_TIMEOUT", 300);
        server.on("POST", "support/report", answer);
        serve_mail(accounts);

        const QJsonObject report = sample_report();
        // The prefix has 33 characters, so the subject is 233 long. The mail must carry the first
        // 200, which is what left(200) expects below.
        const QString subject = "[Kalvoria Fehler] Anzeigefehler: " + QString(200, 's');
        QCOMPARE(submit(report, subject), std::optional<Submitted>(result));
        // Exactly one message per attempt: a user whose report went by mail must not also see an
        // error about the failed first road.
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first().title, title);
        QCOMPARE(shown.first().text, text);
        QCOMPARE(shown.first().kind, result == Submitted::OnItsWay ? msg::Kind::Information : msg::Kind::Warning);
        QCOMPARE(server.requestsTo("POST", "support/report").size(), 1);
        // The report must arrive unchanged, since the whole object is compared. A field added or
        // dropped on the way fails here.
        QCOMPARE(server.requestsTo("POST", "support/report").first().jsonObject(), report);
        QVERIFY(opener->opened.isEmpty());

        const auto mails = server.requestsTo("POST", "email/email");
        QCOMPARE(mails.size(), sender.isEmpty() ? 0 : 1);
        // The rest concerns the mail, so rows that expect none end here, after the count above has
        // confirmed that none was sent.
        if (sender.isEmpty())
            return;
        // These fields do not depend on the account; the loop below adds those that do. Because
        // whole objects are compared, an unexpected extra key in the relay request fails as well.
        QJsonObject expected{{"to", support_email()}, {"cc", ""}, {"bcc", ""}, {"attachment", QJsonValue::Null},
                             {"subject", subject.left(200)}, {"msg", report_text(report, fixed.now())}};
        for (auto it = sender.begin(); it != sender.end(); ++it)
            expected.insert(it.key(), it.value());
        QCOMPARE(mails.first().jsonObject(), expected);
        QVERIFY(mails.first().jsonObject().value("msg").toString().size() > 1500); // whole, not cut
        QVERIFY(support_email().endsWith("@127.0.0.1"));
        // Neither the password nor the report reaches the log.
        const QString log = file_text(logging::log_file_path());
        QVERIFY(!log.contains(sender.value("password").toString()));
        QVERIFY(!log.contains("zweite Zeile"));
    }

    // relay_calls separates the two ways to the mail window: 0 when no account can act as sender,
    // 1 when the relay was asked and did not deliver.
    void preparedMessage_data()
    {
        QTest::addColumn<QJsonValue>("accounts");
        QTest::addColumn<Reply>("relay");
        QTest::addColumn<int>("relay_calls");
        const Reply sent = Reply::raw(R"({"200":"Mail was send!"})", "application/json");
        QTest::newRow("no account") << QJsonValue(QJsonArray()) << sent << 0;
        QTest::newRow("account without address") << QJsonValue(QJsonArray{QJsonObject{{"mailuser", "x"}}}) << sent << 0;
        QTest::newRow("relay answers 200 but refuses")
            << QJsonValue(QJsonArray{kCurrentAccount}) << Reply::json(QJsonObject{{"error", "Invalid recipient"}}) << 1;
        QTest::newRow("relay fails") << QJsonValue(QJsonArray{kCurrentAccount}) << Reply::error(500, "smtp") << 1;
    }
    // The 503 closes the first road and each row closes the relay, so what remains is a mail
    // opened in the user's own program.
    void preparedMessage()
    {
        QFETCH(QJsonValue, accounts);
        QFETCH(Reply, relay);
        QFETCH(int, relay_calls);
        server.on("POST", "support/report", Reply::error(503, "down"));
        serve_mail(accounts, relay);
        const QJsonObject report = sample_report();
        const QString subject = "[Kalvoria Fehler] Anzeigefehler: ä&b=c+d?#" + QString(250, 's');

        // An opened mail window counts as OnItsWay, even though the user still has to press send
        // there. The message shown at the end asks for exactly that.
        QCOMPARE(submit(report, subject), std::optional<Submitted>(Submitted::OnItsWay));
        QCOMPARE(server.requestsTo("POST", "email/email").size(), relay_calls);
        QCOMPARE(opener->opened.size(), 1);
        const QUrl url = opener->opened.first();
        QCOMPARE(url.scheme(), QString("mailto"));
        QCOMPARE(url.path(), support_email());
        const QUrlQuery query(url);
        // Only subject and body may be present. If the "&" in the description were not encoded,
        // its "&cc=" part would turn up here as a further item.
        QCOMPARE(query.queryItems().size(), 2);
        const QString body = query.queryItemValue("body", QUrl::FullyDecoded);
        const QString text = report_text(report, fixed.now());
        QVERIFY(text.size() > 1500);
        // The cut is made at 1500 characters of the plain text and the notice is added after it,
        // so the body ends up somewhat longer than 1500. The log alone has 1600 characters, so the
        // cut always applies to this fixture.
        QCOMPARE(body, text.left(1500) + "\n\n[... gekürzt, bitte Log-Dateien manuell anhängen]");
        QVERIFY(body.contains("Ablauf: a&b?c#d=e+f äöü\nzweite Zeile&cc=fremd@127.0.0.9"));
        // This subject is 292 characters long: 33 for the prefix, 9 special characters and 250
        // times "s". It is shortened to 200 before encoding, so the decoded value equals the plain
        // first 200.
        QCOMPARE(query.queryItemValue("subject", QUrl::FullyDecoded), subject.left(200));
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first().title, QString("E-Mail vorbereitet"));
        QCOMPARE(shown.first().text, "Ein E-Mail-Fenster wurde geöffnet. Bitte senden Sie die E-Mail ab.\n\n"
                                     "Log-Dateien finden Sie unter:\n" + log_dir());
    }

    // Closes every road: the server answers 503, there is no mail account and the opener reports
    // failure. The result must then be NotSent, with a text that gives the address and the log
    // folder for sending by hand.
    void noMailHandler()
    {
        server.on("POST", "support/report", Reply::error(503, "down"));
        serve_mail(QJsonArray());
        opener->answer = false;
        BugForm wish;
        // The kind also steers the failure text, which speaks of "Ihr Wunsch" here and not of an
        // error report.
        wish.kind = "wish";
        wish.summary = "Termine ziehen";
        QCOMPARE(submit(bug_report(wish, fixture_sources()), "[Kalvoria Wunsch] Termine ziehen"),
                 std::optional<Submitted>(Submitted::NotSent));
        QCOMPARE(opener->opened.size(), 1);
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first().kind, msg::Kind::Warning);
        QCOMPARE(shown.first().title, QString("Versand fehlgeschlagen"));
        QCOMPARE(shown.first().text, "Ihr Wunsch konnte nicht gesendet werden.\n\nBitte senden Sie ihn manuell an "
                                         + support_email() + ".\nLog-Dateien: " + log_dir());
    }

    // A server that refuses the connection never got the report: the
    // fallback runs (the relay is on the same server, so the prepared mail).
    void refusedConnectionFallsBack()
    {
        // Listening briefly and closing again yields a local port with nobody behind it, so the
        // connection is refused at once instead of timing out.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const QString unreachable = QString("http://127.0.0.1:%1/").arg(closed.serverPort());
        closed.close();
        config::update_config({{"base_url", unreachable}});
        const QJsonObject report = sample_report();
        const std::optional<Submitted> result = submit(report, "[Kalvoria Fehler] Anzeigefehler: Liste leer");
        // Restored before the first comparison. A failing QCOMPARE leaves the function
        // immediately, and later tests would then keep talking to the closed port.
        config::update_config({{"base_url", server.baseUrl()}});
        QCOMPARE(result, std::optional<Submitted>(Submitted::OnItsWay));
        QCOMPARE(opener->opened.size(), 1);
        QCOMPARE(opener->opened.first().scheme(), QString("mailto"));
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first().title, QString("E-Mail vorbereitet"));
    }

    // A report that may have arrived keeps the dialog and its input; a
    // click sends nothing until the input changed, then it goes once more.
    void maybeArrivedHoldsSend_data()
    {
        QTest::addColumn<bool>("crash");
        QTest::newRow("bug report") << false;
        QTest::newRow("crash report") << true;
    }
    void maybeArrivedHoldsSend()
    {
        QFETCH(bool, crash);
        set_interval_override("support.REPORT_TIMEOUT", 300);
        // The first answer comes after 1500 against a timeout of 300, so its fate is unknown to
        // the client. The second comes without delay and lets the changed report through.
        server.on("POST", "support/report")
            .sequence({Reply::json(QJsonObject{{"issue", 7}}).withDelay(1500), Reply::json(QJsonObject{{"issue", 7}})});
        // A usable account is served on purpose. Zero mails further down then means the mail was
        // held back, not that it was impossible.
        serve_mail(QJsonArray{kCurrentAccount});
        std::unique_ptr<QDialog> dialog;
        QPushButton* button = nullptr;
        QPlainTextEdit* description = nullptr;
        // Both dialogs are reduced to their button and description, so the same steps run on
        // either. Only the bug dialog needs a summary first, because it refuses to send without a
        // subject.
        if (crash) {
            auto* d = new CrashDialog("std::runtime_error", "kaputt", "Stack");
            d->set_sources(fixture_sources());
            dialog.reset(d);
            button = d->send_button();
            description = d->description();
        } else {
            auto* d = new BugReportDialog(nullptr, "bug");
            d->set_sources(fixture_sources());
            d->summary()->setText("Liste leer");
            dialog.reset(d);
            button = d->send_button();
            description = d->description();
        }
        description->setPlainText("Auf Speichern geklickt");
        dialog->show();

        button->click();
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown.first().title, QString("Möglicherweise gesendet"));
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        QCOMPARE(description->toPlainText(), QString("Auf Speichern geklickt"));
        QVERIFY(!button->isEnabled());
        QCOMPARE(button->toolTip(), SendHold::held_tip());
        // Qt ignores click() on a disabled button, so this alone would not test the dialog's own
        // guard. The call by name below goes past the button and reaches send directly.
        button->click();
        QMetaObject::invokeMethod(dialog.get(), "send");
        // Lets background work finish and queued events run before counting. Otherwise a request
        // sent by mistake could arrive after the check and go unnoticed.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        QCoreApplication::processEvents();
        QCOMPARE(server.requestsTo("POST", "support/report").size(), 1);
        QCOMPARE(server.requestsTo("POST", "email/email").size(), 0);
        QVERIFY(opener->opened.isEmpty());

        // Changed input is what lifts the hold: the button comes back and its tooltip is cleared.
        // The next click then makes the second and last request.
        description->setPlainText("Auf Speichern geklickt, dann kam nichts");
        QVERIFY(button->isEnabled());
        QVERIFY(button->toolTip().isEmpty());
        button->click();
        QTRY_COMPARE(dialog->result(), int(QDialog::Accepted));
        QCOMPARE(server.requestsTo("POST", "support/report").size(), 2);
    }

    void choiceSwitchesTexts()
    {
        BugReportDialog dialog(nullptr, "bug");
        dialog.set_sources(fixture_sources());
        dialog.summary()->setText("Liste leer");
        QVERIFY(dialog.attach_logs()->isChecked() && dialog.attach_system()->isChecked());
        QCOMPARE(dialog.windowTitle(), QString("Fehler melden — Kalvoria"));

        dialog.wish_choice()->setChecked(true);
        QCOMPARE(dialog.windowTitle(), QString("Wunsch äußern — Kalvoria"));
        QCOMPARE(dialog.header()->text(), QString("Wunsch oder Idee an Havrel"));
        QCOMPARE(dialog.send_button()->text(), QString("Wunsch senden"));
        QCOMPARE(dialog.summary()->placeholderText(), QString("z.B. Termine per Drag & Drop verschieben"));
        // isHidden is used because this dialog is never shown. isVisible would be false for all
        // its fields and prove nothing.
        QVERIFY(dialog.category()->isHidden());
        QVERIFY(dialog.attach_logs()->isHidden() && dialog.attach_system()->isHidden());
        // The boxes for log and system data were checked before the switch and are merely hidden
        // now. The wish must still leave those parts out, so the kind decides and not the boxes.
        const QJsonObject wish = bug_report(dialog.form(), fixture_sources());
        for (const char* key : {"category", "system_info", "traceback", "log"})
            QVERIFY2(!wish.contains(key), key);
        QCOMPARE(wish.value("kind").toString(), QString("wish"));

        dialog.bug_choice()->setChecked(true);
        QCOMPARE(dialog.send_button()->text(), QString("Fehlerbericht senden"));
        QVERIFY(!dialog.category()->isHidden());
        QCOMPARE(dialog.category()->count(), 6);
        QCOMPARE(dialog.category()->itemData(4).toString(), QString("Langsam / hängt"));

        BugReportDialog as_wish(nullptr, "wish");
        QVERIFY(as_wish.wish_choice()->isChecked());
        QCOMPARE(as_wish.send_button()->text(), QString("Wunsch senden"));
    }

    void subjectRule_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<bool>("sent");
        // Three characters as typed but two without the blank, so the length is measured after
        // trimming. "abc" is the shortest subject that passes.
        QTest::newRow("two characters and a blank") << "ab " << false;
        QTest::newRow("three characters") << "abc" << true;
    }
    void subjectRule()
    {
        QFETCH(QString, subject);
        QFETCH(bool, sent);
        server.on("POST", "support/report", Reply::json(QJsonObject{{"issue", 1}}));
        BugReportDialog dialog(nullptr, "bug");
        dialog.set_sources(fixture_sources());
        dialog.summary()->setText(subject);
        dialog.send_button()->click();
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown.first().title, sent ? QString("Gesendet") : QString("Pflichtfeld"));
        if (!sent)
            QCOMPARE(shown.first().text, QString("Bitte geben Sie einen Betreff ein."));
        // A refused subject must stop before the network: the message appears, no request is made
        // and the dialog is not accepted.
        QCOMPARE(server.requestsTo("POST", "support/report").size(), sent ? 1 : 0);
        QCOMPARE(dialog.result(), sent ? int(QDialog::Accepted) : int(QDialog::Rejected));
    }

    // The window stays live while the report travels; a refusal keeps it
    // open with everything typed, the next try sends.
    void sendKeepsWindowLive()
    {
        // The 400 delay leaves a gap in which the sending state can be observed. The second answer
        // serves the retry.
        server.on("POST", "support/report")
            .sequence({Reply::error(422, "Bitte genauer beschreiben").withDelay(400),
                       Reply::json(QJsonObject{{"issue", 5}, {"repeat", false}})});
        // No fixture sources are set in this test, so the dialog gathers its own data. That is why
        // the server version and the real log can be checked in the report at the end.
        server.on("GET", "admin/server-version", Reply::json(QJsonObject{{"version", "3.0.0"}}));
        BugReportDialog dialog(nullptr, "bug");
        dialog.category()->setCurrentIndex(2);
        dialog.summary()->setText("Speichern geht nicht");
        dialog.contact()->setText("Frau Weber, 0711 123");
        dialog.description()->setPlainText("Auf Speichern geklickt");
        dialog.show();
        // A recognisable line in the real log, looked for in the report's log part below.
        app_logger().info("Markierung 4711");

        dialog.send_button()->click();
        // Checked straight after the click with no event loop in between, so the button and the
        // cursor must change within the click itself and not when the request starts.
        QVERIFY(!dialog.send_button()->isEnabled());
        QVERIFY(QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor);
        dialog.send_button()->click(); // a second click while one runs sends nothing
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown.first().title, QString("Nicht gesendet"));
        QCOMPARE(shown.first().text, QString("Bitte genauer beschreiben"));
        QVERIFY(dialog.isVisible());
        QVERIFY(dialog.send_button()->isEnabled());
        QVERIFY(!QApplication::overrideCursor());
        QCOMPARE(dialog.summary()->text(), QString("Speichern geht nicht"));
        QCOMPARE(server.requestsTo("POST", "support/report").size(), 1);

        // After a clear refusal the same input may go again at once. This differs from a report
        // that may have arrived, where the button stays locked until something is edited.
        dialog.send_button()->click();
        QTRY_COMPARE(shown.size(), 2);
        QCOMPARE(shown.last().text, QString("Vielen Dank! Der Fehlerbericht ist bei Havrel eingegangen (Nr. 5)."));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        const QJsonObject sent = server.requestsTo("POST", "support/report").last().jsonObject();
        QCOMPARE(sent.value("category").toString(), QString("Funktion geht nicht"));
        QCOMPARE(sent.value("contact").toString(), QString("Frau Weber, 0711 123"));
        QVERIFY2(sent.value("system_info").toString().endsWith("\nServer-Version: 3.0.0"),
                 qPrintable(sent.value("system_info").toString()));
        QVERIFY(sent.value("log").toString().contains("Markierung 4711"));
    }

    void crashDialogSends()
    {
        server.on("POST", "support/report", Reply::json(QJsonObject{{"issue", 2}}));
        // An empty message must not leave a dangling ": " behind: the error line is just "XY" and
        // the summary "Absturz (XY)". The traceback travels unchanged with its final line break,
        // while the description is trimmed.
        CrashDialog dialog("XY", "", "Stack (most recent call first):\n  #0 f\nXY: \n");
        dialog.set_sources(fixture_sources());
        QCOMPARE(dialog.windowTitle(), QString("Kalvoria — Unerwarteter Fehler"));
        QCOMPARE(dialog.error_line()->text(), QString("XY"));
        dialog.description()->setPlainText(" Gespeichert ");
        dialog.send_button()->click();
        QTRY_COMPARE(dialog.result(), int(QDialog::Accepted));
        const QJsonObject sent = server.requestsTo("POST", "support/report").last().jsonObject();
        QCOMPARE(sent.value("summary").toString(), QString("Absturz (XY)"));
        QCOMPARE(sent.value("traceback").toString(), QString("Stack (most recent call first):\n  #0 f\nXY: \n"));
        QCOMPARE(sent.value("description").toString(), QString("Gespeichert"));
        QCOMPARE(sent.value("system_info").toString(), QString("SYS"));
    }

    void crashInSlotShowsDialog()
    {
        // Thrown from a timer, the exception leaves a slot while the event loop is running, as it
        // would in real use. It has to be caught there for the test to go on.
        QTimer::singleShot(0, [] { throw std::runtime_error("kaputt"); });
        QTRY_COMPARE(crash_lines.size(), 1);
        const QStringList parts = crash_lines.first().split('|');
        QCOMPARE(parts.at(0), QString("std::runtime_error: kaputt"));
        QVERIFY(parts.at(1).startsWith("Stack (most recent call first):\n  #0 "));
        QVERIFY(parts.at(1).endsWith("std::runtime_error: kaputt\n"));
        QVERIFY(!crash_dialog_open());
    }

    void crashOnWorkerShowsDialogOnGuiThread()
    {
        QThread* gui = QThread::currentThread();
        QThread* shown_on = nullptr;
        // Records the thread the hook runs on. Qt widgets may only be used on the GUI thread, so a
        // crash on a worker has to be carried over before its dialog is built.
        dialogs::set_modal_hook([&](QDialog* d) {
            shown_on = QThread::currentThread();
            crash_lines << qobject_cast<CrashDialog*>(d)->error_line()->text();
            return int(QDialog::Rejected);
        });
        WorkerKeeper::instance().start([] { throw std::logic_error("weg"); });
        QTRY_COMPARE(crash_lines.size(), 1);
        QCOMPARE(crash_lines.first(), QString("std::logic_error: weg"));
        QCOMPARE(shown_on, gui);
    }

    void secondCrashWhileOpenIsOnlyLogged()
    {
        int shown_dialogs = 0;
        bool third_logged = false;
        // Stands in for an open dialog: while this hook has not returned, one more exception is
        // thrown on the GUI thread and one on a worker. The wait keeps events running, so both are
        // handled while the first dialog still counts as open.
        dialogs::set_modal_hook([&](QDialog*) {
            ++shown_dialogs;
            QTimer::singleShot(0, [] { throw std::runtime_error("zwei"); });
            WorkerKeeper::instance().start([] { throw std::runtime_error("drei"); });
            third_logged = QTest::qWaitFor(
                [] { return file_text(log_dir() + "/crash.log").contains("Exception: std::runtime_error: drei\n"); }, 5000);
            QTest::qWait(100); // the worker's dialog is posted and handled meanwhile
            return int(QDialog::Rejected);
        });
        // Both log files already hold entries from earlier tests. Remembering their sizes lets the
        // checks below look only at what was added since.
        const qsizetype crash_before = file_text(log_dir() + "/crash.log").size();
        const qsizetype log_before = file_text(logging::log_file_path()).size();
        QTimer::singleShot(0, [] { throw std::runtime_error("eins"); });
        QTRY_COMPARE(shown_dialogs, 1);
        // Time for a wrongly queued second dialog to appear, so that the repeated count means
        // something.
        QTest::qWait(100);
        QCOMPARE(shown_dialogs, 1);
        // Checked here and not in the hook, because QVERIFY leaves with a plain return, which a
        // lambda returning int does not allow.
        QVERIFY(third_logged);
        QVERIFY(file_text(log_dir() + "/crash.log").mid(crash_before).contains("Exception: std::runtime_error: zwei"));
        // Two entries, one for "zwei" and one for "drei". The first crash got the dialog and is
        // not counted as a further error.
        QCOMPARE(file_text(logging::log_file_path())
                     .mid(log_before)
                     .count("Weiterer Fehler, während der Absturzdialog offen ist: std::runtime_error"),
                 2);
    }
};

// Written out instead of using QTEST_MAIN because the crash tests need the client's own
// application class. It is created first and destroyed last, so the test object and its Qt members
// live entirely within it.
int main(int argc, char** argv)
{
    QuendalApplication app(argc, argv);
    TestBugReport t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_bug_report.moc"
