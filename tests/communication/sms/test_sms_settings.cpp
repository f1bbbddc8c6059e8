/*
 * Runs the SMS settings page against a local fake HTTP server and checks both what it displays and
 * what it sends. A test registers the replies, builds the page with page_in_host, which returns
 * once the first status is shown, then fills in fields, clicks, and waits on a signal before
 * comparing. Replies therefore have to be in place before the page is built. Message boxes go to a
 * hook that records and answers them, so the recorded list shows whether a question was asked.
 * Server, box list, answer and user are shared between tests and set back before each one.
 */
#include "communication/send/send_rules.h"
#include "communication/sms/sms_service.h"
#include "communication/sms/sms_settings_page.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/ui/send_hold.h"
#include "core/worker_keeper.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::FakeSettingsHost;
using quendal::test::Reply;

namespace {

// The values are chosen to be awkward: a price with four decimals, and terms with angle brackets
// and an ampersand that would be lost if inserted as markup. orderFlow expects terms_version to
// come back as accept_terms.
QJsonObject offer()
{
    return QJsonObject{{"price_per_sms", 0.0725}, {"terms", "AGB <Stand 2025> & mehr"}, {"terms_version", "v3"}};
}

// Status of a practice already using the service. The prefix 31 is there because the page has no
// country name for it and prints "+31", while 49, 43 and 41 become names.
QJsonObject quendal_status()
{
    return QJsonObject{{"provider", "quendal"},
                       {"quendal", QJsonObject{{"enabled", true},
                                               {"sender", "4976155512"},
                                               {"price_per_sms", 0.075},
                                               {"month", QJsonObject{{"sms", 12}, {"amount", 0.9}}},
                                               {"monthly_limit", 500},
                                               {"daily_limit", 50},
                                               {"sent_today", 3},
                                               {"allowed_prefixes", QJsonArray{"49", "43", "41", "31"}},
                                               {"activated", QJsonObject{{"at", "2024-10-01T09:12:00"}, {"by", "Petra"}}},
                                               {"can_activate", false}}},
                       {"own_credentials", QJsonObject{{"smsapi", false}, {"twilio", false}}}};
}

// Status without a provider. The offer is only added when can_activate is set, and that
// combination is what makes the order group appear. The own flag claims stored smsapi credentials,
// which adds a sentence to the note.
QJsonObject none_status(bool can_activate, bool own)
{
    QJsonObject service{{"enabled", false}, {"can_activate", can_activate}, {"message", "Nicht freigeschaltet."}};
    if (can_activate)
        service.insert("offer", offer());
    return QJsonObject{{"provider", QJsonValue()},
                       {"quendal", service},
                       {"own_credentials", QJsonObject{{"smsapi", own}, {"twilio", false}}}};
}

// Lets a rich text label be compared by what the reader sees: tags disappear and entities turn
// back into characters, so "&lt;Stand" reads "<Stand".
QString plain(const QString& html)
{
    QTextDocument d;
    d.setHtml(html);
    return d.toPlainText();
}

} // namespace

// Qt Test runs the private slots in order and calls a slot once per row of its _data function.
// init and cleanup surround each row, not just each function, so rows cannot lean on one another.
class TestSmsSettings : public QObject {
    Q_OBJECT

    FakeServer server;
    // Message boxes raised since init, oldest first. An empty list proves that the page stopped
    // before asking the user.
    QList<msg::Request> boxes;
    // Given to Question boxes only; other kinds get Ok. init puts it back to Yes, so a test that
    // wants a refusal sets it before triggering the action.
    QMessageBox::StandardButton answer_ = QMessageBox::Yes;

    // Builds the page and waits for its first status. The caller has to keep the returned host in
    // scope for as long as it uses the page, since the page was constructed with a pointer to it.
    std::unique_ptr<FakeSettingsHost> page_in_host(SmsSettingsWidget** page)
    {
        auto host = std::make_unique<FakeSettingsHost>();
        *page = new SmsSettingsWidget(host.get(), FakeSettingsHost::page_args());
        // The spy can only be attached after construction, so this relies on status_shown being
        // emitted later, while the event loop runs inside the wait below.
        QSignalSpy shown(*page, &SmsSettingsWidget::status_shown);
        // QTRY_COMPARE leaves the enclosing function with a plain return on failure, which would
        // not compile in a function returning a pointer. The lambda gives it a void function to
        // leave; after a time-out the failure is recorded and the host is still returned.
        [&] { QTRY_COMPARE(shown.size(), 1); }();
        return host;
    }

    // Yields an empty string for a hidden row, so the expected lists can write "" for it.
    // isVisibleTo asks whether the label would be visible if the page were, so the check does not
    // need a window on screen.
    QString row(SmsSettingsWidget* page, const QString& name)
    {
        QLabel* l = page->row_value(name);
        return l->isVisibleTo(page) ? l->text() : QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The server starts first because its address is written into the configuration on the
        // next line.
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
        // Stands in for real modal boxes, which would block the test run. The request is stored
        // before the answer is returned, so a test can inspect it as soon as click() comes back.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return r.kind == msg::Kind::Question ? answer_ : QMessageBox::Ok;
        });
    }

    void init()
    {
        server.resetRoutes();
        server.clearLog();
        boxes.clear();
        answer_ = QMessageBox::Yes;
        // The role is spelt "Admin" here and "admin" in orderButtonRule_data. Tests under this
        // user can order, cancel and send, so both spellings have to count as administrator.
        config::set_user(QJsonObject{{"username", "chefin"}, {"role", "Admin"}});
    }

    // Waits for running requests so that a late answer cannot reach the next test. The overrides
    // are cleared here and not in the test that sets them, because a failed check leaves a test
    // early.
    void cleanup()
    {
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        clear_interval_overrides();
    }

    // Prices show at least two decimals and up to four when they carry information: 0.1 gives
    // "0,10", 0.075 gives "0,075" and 0.0725 gives "0,0725".
    void money()
    {
        QCOMPARE(sms::format_price(0.1), QString("0,10 €"));
        QCOMPARE(sms::format_price(0.075), QString("0,075 €"));
        QCOMPARE(sms::format_price(0.0725), QString("0,0725 €"));
        QCOMPARE(sms::format_price(1), QString("1,00 €"));
        QCOMPARE(sms::format_amount(12.4), QString("12,40 €"));
    }

    void senderNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        // Eleven digits are within the length limit, so this row fails only for want of a letter.
        QTest::newRow("11 digits") << "01234567890" << false;
        // Ten characters long, so the umlaut alone causes the refusal.
        QTest::newRow("umlaut") << "Praxis Löw" << false;
        QTest::newRow("letters, hyphen, point, digit") << "Dr.Med-1" << true;
        // Fourteen characters as typed, ten after trimming. Measured before trimming it would
        // exceed the limit of eleven.
        QTest::newRow("trimmed") << "  PraxisBerg  " << true;
        QTest::newRow("12 characters") << "PraxisBergen" << false;
        QTest::newRow("one letter") << "P" << false;
        QTest::newRow("underscore") << "Praxis_B" << false;
    }

    void senderNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(sms::valid_sender_name(name), valid);
    }

    // A single leading 0 becomes +49, a leading 00 becomes +, and blanks, brackets and hyphens
    // drop out. What remains must have 8 to 15 digits, and the rows with 7, 8, 15 and 16 digits
    // sit on both sides of each limit.
    void testNumbers_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("normalised"); // empty: refused
        QTest::newRow("leading 0") << "0170 1234567" << "+491701234567";
        QTest::newRow("leading 00") << "0043 (664) 123-4567" << "+436641234567";
        QTest::newRow("plus kept") << "+41 79 123 45 67" << "+41791234567";
        QTest::newRow("7 digits") << "+4917012" << "";
        QTest::newRow("8 digits") << "+49170123" << "+49170123";
        QTest::newRow("15 digits") << "+491701234567890" << "+491701234567890";
        QTest::newRow("16 digits") << "+4917012345678901" << "";
        // Ten digits would fit the length, but without a 0, 00 or + in front the number is refused
        // rather than given a country.
        QTest::newRow("no prefix") << "1701234567" << "";
        QTest::newRow("letters only") << "Handy" << "";
    }

    void testNumbers()
    {
        QFETCH(QString, typed);
        QFETCH(QString, normalised);
        // A refused number is an empty optional; value_or turns it into the empty string that the
        // rows use for refusal.
        QCOMPARE(sms::normalize_number(typed).value_or(QString()), normalised);
    }

    // The six strings must follow the order of SmsSettingsWidget::row_names(), because statusRows
    // collects the shown values in that order. An empty string means that the row is hidden.
    void statusRows_data()
    {
        QTest::addColumn<QJsonObject>("status");
        QTest::addColumn<QStringList>("rows"); // route, sender, price, month, today, countries
        QTest::addColumn<QString>("note");
        QTest::addColumn<bool>("order_group");
        // A sender made of digits gets a plus sign and the remark that replies reach it. The month
        // row joins three values: 12 messages, 0.9 printed as "0,90 €", and the limit of 500.
        QTest::newRow("own service, sender digits")
            << quendal_status()
            << QStringList{"Über Kalvoria (Abrechnung monatlich durch Havrel)",
                           "+4976155512 – Antworten der Patienten gehen an diese Nummer", "0,075 € netto je SMS",
                           "12 SMS · 0,90 € netto (höchstens 500 SMS)", "3 von höchstens 50 SMS",
                           "Deutschland, Österreich, Schweiz, +31"}
            << "Freigeschaltet am 01.10.2024 von Petra. Absender oder Limit ändern: bitte Havrel kontaktieren." << false;
        // Starts from the full status and takes parts away. JSON objects are copied by value, so
        // the changed inner object has to be inserted again before the row uses it.
        QJsonObject named = quendal_status();
        QJsonObject service = named.value("quendal").toObject();
        service.insert("sender", "PraxisBerg");
        service.insert("price_per_sms", 1);
        service.remove("month");
        // sent_today stays at 3, yet the row for today is expected to be empty: without a daily
        // limit it is not shown. In the same way the month row disappears although monthly_limit
        // is still there.
        service.remove("daily_limit");
        service.remove("activated");
        service.insert("allowed_prefixes", QJsonArray{"49"});
        named.insert("quendal", service);
        QTest::newRow("own service, sender name")
            << named
            << QStringList{"Über Kalvoria (Abrechnung monatlich durch Havrel)",
                           "„PraxisBerg“ – Patienten können auf einen Namen nicht antworten", "1,00 € netto je SMS", "", "",
                           "Deutschland"}
            << "" << false;
        // The practice sends through its own provider while the service may still be activated.
        // The order group stays visible, and the note promotes the offer instead of repeating the
        // service's message.
        QJsonObject smsapi = none_status(true, false);
        smsapi.insert("provider", "smsapi");
        QTest::newRow("own provider")
            << smsapi << QStringList{"Eigene Zugangsdaten (SMSAPI, auf dem Praxis-Server hinterlegt)", "", "", "", "", ""}
            << "Mit SMS über Kalvoria braucht die Praxis keinen eigenen Vertrag mit einem SMS-Anbieter (siehe unten)." << true;
        QTest::newRow("no provider, offer") << none_status(true, false)
                                            << QStringList{"Nicht eingerichtet", "", "", "", "", ""}
                                            << "Nicht freigeschaltet." << true;
        // Without an offer the note has three parts joined by line breaks: the service's message,
        // the consequences of having no SMS, and the remark about stored credentials that do not
        // work. The previous row has an offer and shows the message alone.
        QTest::newRow("no provider, both notes")
            << none_status(false, true) << QStringList{"Nicht eingerichtet", "", "", "", "", ""}
            << "Nicht freigeschaltet.\nOhne SMS gibt es keine Erinnerungen per SMS und keine Bestätigungscodes per SMS in der "
               "Online-Rezeption.\nEigene Zugangsdaten sind hinterlegt, funktionieren aber nicht."
            << false;
    }

    void statusRows()
    {
        QFETCH(QJsonObject, status);
        QFETCH(QStringList, rows);
        QFETCH(QString, note);
        QFETCH(bool, order_group);
        // Routes are registered without a leading slash, but the request log is queried with one.
        server.on("GET", "proxy/sms/status", Reply::json(status));
        SmsSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        QStringList shown;
        for (const QString& name : SmsSettingsWidget::row_names())
            shown << row(page, name);
        QCOMPARE(shown, rows);
        QCOMPARE(page->note()->text(), note);
        QCOMPARE(page->order_group()->isVisibleTo(page), order_group);
        // Cancelling is offered only for the service itself, whereas the test button needs just
        // some provider. A null provider converts to an empty string and so disables it.
        const bool quendal = status.value("provider").toString() == "quendal";
        QCOMPARE(page->cancel_button()->isVisibleTo(page), quendal);
        QCOMPARE(page->test_button()->isEnabled(), !status.value("provider").toString().isEmpty());
        // The price comes from the offer, and the terms must appear with their brackets and
        // ampersand intact, which shows that they were escaped before being placed in the rich
        // text.
        if (order_group)
            QCOMPARE(plain(page->offer_label()->text()),
                     QString("0,0725 € netto je SMS, abgerechnet monatlich mit der Kalvoria-Rechnung. Keine Grundgebühr, "
                             "jederzeit abbestellbar.\n\nAGB <Stand 2025> & mehr"));
        if (status.value("provider").isNull())
            QCOMPARE(page->test_button()->toolTip(), QString("SMS-Versand ist nicht eingerichtet."));
        // The first read must not ask for a refresh. orderFlow checks the opposite for the read
        // that follows an order.
        QVERIFY(!server.requestsTo("GET", "/proxy/sms/status").last().hasQuery("refresh"));
    }

    // One reply fails by its HTTP status and supplies its own text, the other is a 200 whose body
    // is an array. The second must not pass for an empty status, so it gets a fixed message.
    void errorWithoutProvider_data()
    {
        QTest::addColumn<QJsonValue>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("note");
        QTest::newRow("server error") << QJsonValue(QJsonObject{{"detail", "Dienst gestört"}}) << 500 << "Dienst gestört";
        QTest::newRow("not an object") << QJsonValue(QJsonArray{1}) << 200 << "Unerwartete Antwort des Servers.";
    }

    // A failed first read leaves the page as if no provider were set up: the reason heads the
    // note, and neither testing nor ordering is possible.
    void errorWithoutProvider()
    {
        QFETCH(QJsonValue, body);
        QFETCH(int, status);
        QFETCH(QString, note);
        server.on("GET", "proxy/sms/status", Reply::json(body, status));
        SmsSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        QCOMPARE(row(page, "route"), QString("Nicht eingerichtet"));
        QVERIFY(page->note()->text().startsWith(note + "\nOhne SMS gibt es keine Erinnerungen"));
        QVERIFY(!page->test_button()->isEnabled());
        QVERIFY(page->order_group()->isHidden());
    }

    // The button needs an administrator, a valid sender name and accepted terms together. Missing
    // terms leave the tooltip empty; a bad name or a missing role is explained there.
    void orderButtonRule_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("terms");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("tooltip");
        QTest::newRow("valid, accepted") << "admin" << "Dr.Med-1" << true << true << "";
        QTest::newRow("terms missing") << "admin" << "Dr.Med-1" << false << false << "";
        QTest::newRow("umlaut") << "admin" << "Ärzte" << true << false
                                << "Absendername: 2 bis 11 Zeichen, Buchstaben, Ziffern, Leerzeichen, Punkt, Bindestrich, "
                                   "mindestens ein Buchstabe.";
        // Name and terms are both fine in this row, so the role alone decides.
        QTest::newRow("not an administrator") << "mfa" << "Dr.Med-1" << true << false << "Nur Administratoren können SMS freischalten.";
    }

    void orderButtonRule()
    {
        QFETCH(QString, role);
        QFETCH(QString, name);
        QFETCH(bool, terms);
        QFETCH(bool, enabled);
        QFETCH(QString, tooltip);
        config::set_user(QJsonObject{{"username", "x"}, {"role", role}});
        server.on("GET", "proxy/sms/status", Reply::json(none_status(true, false)));
        SmsSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        QCOMPARE(page->sender_field()->isEnabled(), role == "admin");
        QCOMPARE(page->terms_box()->isEnabled(), role == "admin");
        // setText and setChecked also work on disabled widgets. The row for the other role
        // therefore really holds valid input, and the button has to stay off because of the role.
        page->sender_field()->setText(name);
        page->terms_box()->setChecked(terms);
        QCOMPARE(page->order_button()->isEnabled(), enabled);
        QCOMPARE(page->order_button()->toolTip(), tooltip);
        // This status has no provider either, for which statusRows expects a different tooltip.
        // The missing role takes precedence over that reason.
        if (role != "admin")
            QCOMPARE(page->test_button()->toolTip(), QString("Nur Administratoren können eine Test-SMS senden."));
    }

    // Only enabled being true counts as success. The replies all arrive with status 200, so the
    // page has to read the body; the reason comes from error or detail, and an empty object gives
    // "unbekannter Fehler".
    void orderFlow_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("result");
        QTest::newRow("ordered") << QJsonObject{{"enabled", true}} << true << "";
        QTest::newRow("refused with error") << QJsonObject{{"enabled", false}, {"error", "Name vergeben"}} << false
                                            << "Nicht freigeschaltet: Name vergeben";
        QTest::newRow("refused with detail") << QJsonObject{{"detail", "Bedingungen veraltet"}} << false
                                             << "Nicht freigeschaltet: Bedingungen veraltet";
        QTest::newRow("nothing said") << QJsonObject{} << false << "Nicht freigeschaltet: unbekannter Fehler";
    }

    void orderFlow()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(bool, ok);
        QFETCH(QString, result);
        server.on("GET", "proxy/sms/status", Reply::json(none_status(true, false)));
        // The delay keeps the request open long enough to see the button disabled while the order
        // is running.
        server.on("POST", "proxy/sms/activate", Reply::json(reply).withDelay(150));
        SmsSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        // The blanks must be gone both in the question and in the request body.
        page->sender_field()->setText(" PraxisBerg ");
        page->terms_box()->setChecked(true);
        QSignalSpy finished(page, &SmsSettingsWidget::order_finished);
        page->order_button()->click();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("SMS freischalten"));
        QCOMPARE(boxes[0].text, QString("SMS über Kalvoria mit dem Absender „PraxisBerg“ freischalten?\n\n0,0725 € netto je SMS, "
                                        "monatliche Abrechnung durch Havrel."));
        QVERIFY(!page->order_button()->isEnabled());
        QTRY_COMPARE(finished.size(), 1);
        // The version sent is the one belonging to the terms on display, so the acceptance refers
        // to the text the user saw.
        QCOMPARE(server.requestsTo("POST", "/proxy/sms/activate").last().jsonObject(),
                 (QJsonObject{{"sender", "PraxisBerg"}, {"accept_terms", "v3"}}));
        QCOMPARE(page->order_result()->text(), result);
        if (ok) {
            QVERIFY(!page->terms_box()->isChecked());
            QCOMPARE(host->messages.size(), 1);
            QCOMPARE(host->messages[0].text, QString("SMS über Kalvoria ist freigeschaltet."));
            // Success triggers a second read, this time with refresh=true, unlike the first one.
            QTRY_COMPARE(server.requestsTo("GET", "/proxy/sms/status").size(), 2);
            QCOMPARE(server.requestsTo("GET", "/proxy/sms/status").last().queryValue("refresh"), QString("true"));
            // The fake server still reports the offer after the order. With the terms box
            // unticked, the rule from orderButtonRule keeps the button off, so a second click
            // cannot order again.
            QVERIFY(!page->order_button()->isEnabled());
        } else {
            // A refusal is shown in the warning colour and keeps the tick, so the user can correct
            // the name and order again at once.
            QVERIFY(page->order_result()->styleSheet().contains("#d97706"));
            QVERIFY(page->terms_box()->isChecked());
            QVERIFY(page->order_button()->isEnabled()); // the rule again
        }
    }

    void orderAnsweredNo()
    {
        server.on("GET", "proxy/sms/status", Reply::json(none_status(true, false)));
        SmsSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        page->sender_field()->setText("PraxisBerg");
        page->terms_box()->setChecked(true);
        // Set before the call, since the hook reads it at the moment the question is raised.
        answer_ = QMessageBox::No;
        page->order();
        // Something that must not happen cannot be polled for. The pause gives an unwanted request
        // time to show up in the log before it is checked.
        QTest::qWait(50);
        QVERIFY(server.requestsTo("POST", "/proxy/sms/activate").isEmpty());
        QVERIFY(page->order_button()->isEnabled());
    }

    // A 200 is not enough: if the reply still says enabled, the cancellation has failed. The
    // server's detail is quoted when there is one.
    void cancelFlow_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("warning"); // empty: cancelled
        QTest::newRow("cancelled") << 200 << QJsonObject{{"enabled", false}} << "";
        QTest::newRow("still enabled") << 200 << QJsonObject{{"enabled", true}} << "Abbestellen fehlgeschlagen: unbekannter Fehler";
        QTest::newRow("server error") << 500 << QJsonObject{{"detail", "Havrel nicht erreichbar"}}
                                      << "Abbestellen fehlgeschlagen: Havrel nicht erreichbar";
    }

    void cancelFlow()
    {
        QFETCH(int, status);
        QFETCH(QJsonObject, reply);
        QFETCH(QString, warning);
        server.on("GET", "proxy/sms/status", Reply::json(quendal_status()));
        // Delayed so that the disabled button can be observed before the answer arrives.
        server.on("POST", "proxy/sms/deactivate", Reply::json(reply, status).withDelay(100));
        SmsSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        QSignalSpy finished(page, &SmsSettingsWidget::cancel_finished);
        page->cancel_button()->click();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("SMS abbestellen"));
        QVERIFY(boxes[0].text.startsWith("SMS über Kalvoria abbestellen?\n\nDanach gehen keine SMS mehr hinaus"));
        QVERIFY(!page->cancel_button()->isEnabled());
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(server.requestsTo("POST", "/proxy/sms/deactivate").last().jsonObject(), QJsonObject());
        QVERIFY(page->cancel_button()->isEnabled());
        // Success produces no message but a new status read; a definite failure produces a warning
        // and leaves the count at the one initial read, as nothing has changed on the server.
        if (warning.isEmpty()) {
            QVERIFY(host->messages.isEmpty());
            QTRY_COMPARE(server.requestsTo("GET", "/proxy/sms/status").size(), 2);
        } else {
            QCOMPARE(host->messages.size(), 1);
            QCOMPARE(host->messages[0].kind, QString("warning"));
            QCOMPARE(host->messages[0].text, warning);
            QCOMPARE(server.requestsTo("GET", "/proxy/sms/status").size(), 1);
        }
    }

    // Order, cancel and test SMS without an answer: they may have happened,
    // so the page says it is unclear (never "Nicht freigeschaltet",
    // "fehlgeschlagen", "Nicht gesendet") and reads the status again.
    void unansweredChanges()
    {
        server.on("GET", "proxy/sms/status", Reply::json(none_status(true, false)));
        server.on("POST", "proxy/sms/activate", Reply::dropConnection());
        {
            // The inner scope destroys this page and its host before the log is cleared, so their
            // requests do not count towards the second half.
            SmsSettingsWidget* page = nullptr;
            auto host = page_in_host(&page);
            page->sender_field()->setText("PraxisBerg");
            page->terms_box()->setChecked(true);
            QSignalSpy finished(page, &SmsSettingsWidget::order_finished);
            page->order_button()->click();
            QTRY_COMPARE(finished.size(), 1);
            QCOMPARE(page->order_result()->text(), servcon::unknown_outcome_text());
            QTRY_COMPARE(server.requestsTo("GET", "/proxy/sms/status").size(), 2);
            // Exactly one POST: an order without an answer must not be repeated automatically,
            // because the first may have been carried out.
            QCOMPARE(server.requestsTo("POST", "/proxy/sms/activate").size(), 1);
        }
        server.clearLog();
        boxes.clear();
        // The second page needs an active provider; with the earlier status neither the cancel nor
        // the test button could be used.
        server.on("GET", "proxy/sms/status", Reply::json(quendal_status()));
        server.on("POST", "proxy/sms/deactivate", Reply::dropConnection());
        server.on("POST", "proxy/sms", Reply::dropConnection());
        SmsSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        QSignalSpy cancelled(page, &SmsSettingsWidget::cancel_finished);
        page->cancel_button()->click();
        QTRY_COMPARE(cancelled.size(), 1);
        QCOMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages[0].text, servcon::unknown_outcome_text());
        QTRY_COMPARE(server.requestsTo("GET", "/proxy/sms/status").size(), 2);

        page->number_field()->setText("0170 1234567");
        QSignalSpy tested(page, &SmsSettingsWidget::test_finished);
        page->test_button()->click();
        QTRY_COMPARE(tested.size(), 1);
        // The test SMS has its own wording for an unclear result, separate from the text shared by
        // ordering and cancelling.
        QCOMPARE(page->test_result()->text(), send::maybe_delivered_text());
        // One request also shows that the path is matched exactly, as the POST to
        // /proxy/sms/deactivate is in the same log.
        QCOMPARE(server.requestsTo("POST", "/proxy/sms").size(), 1);
    }

    // A test SMS without answer may have reached the phone: the button stays
    // off, and neither a click nor a call sends it again, until the number
    // changes. A refusal frees it at once.
    void lostTestSmsHolds_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("held");
        QTest::addColumn<QString>("result");
        QTest::newRow("dropped after storing") << Reply::dropConnection() << true << send::maybe_delivered_text();
        // The reply would report success, but after 1500 ms, while the test limits requests to 400
        // ms. For the page this is the same as no answer.
        QTest::newRow("answered after the time-out")
            << Reply::json(QJsonObject{{"success", true}}).withDelay(1500) << true << send::maybe_delivered_text();
        // A 429 is a definite answer: nothing was sent, so there is no reason to hold the button.
        QTest::newRow("refused") << Reply::error(429, "Tageslimit erreicht") << false
                                 << "Nicht gesendet: Tageslimit erreicht";
    }

    void lostTestSmsHolds()
    {
        QFETCH(Reply, reply);
        QFETCH(bool, held);
        QFETCH(QString, result);
        // Both limits are lowered before any request starts, and both lie below the 1500 ms delay
        // of the late row. The status read is answered without delay and stays within them.
        set_interval_override("servcon.REQUEST_TIMEOUT", 400);
        set_interval_override("servcon.TIMEOUT_CAP", 400); // the SMS route's own 40 s
        server.on("GET", "proxy/sms/status", Reply::json(quendal_status()));
        server.on("POST", "proxy/sms", reply);
        SmsSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        page->number_field()->setText("0170 1234567");
        QSignalSpy finished(page, &SmsSettingsWidget::test_finished);
        page->test_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QCOMPARE(server.requestsTo("POST", "/proxy/sms").size(), 1);
        QCOMPARE(page->test_result()->text(), result);
        QCOMPARE(page->test_button()->isEnabled(), !held);
        // The remaining steps concern a held number, and a refusal holds nothing.
        if (!held)
            return;
        QCOMPARE(page->test_button()->toolTip(), SendHold::held_tip());
        // A status read meanwhile keeps the hold.
        QSignalSpy shown(page, &SmsSettingsWidget::status_shown);
        // Showing a status recalculates the buttons, and quendal_status on its own would enable
        // this one. The hold has to survive that.
        page->refresh(true);
        QVERIFY(shown.wait(10000));
        QVERIFY(!page->test_button()->isEnabled());
        boxes.clear();
        // Three ways to send are tried: the button, which ignores click() while disabled, the
        // method called directly, and Enter in the number field. The last two do not pass through
        // the button, so the hold must also be checked in the sending path.
        page->test_button()->click();
        page->send_test();
        QTest::keyClick(page->number_field(), Qt::Key_Return);
        // A request started by one of the attempts would have been finished by now, so the count
        // below cannot miss it.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        QVERIFY(boxes.isEmpty()); // not even asked
        QCOMPARE(server.requestsTo("POST", "/proxy/sms").size(), 1);

        // The hold belongs to the number, not to the page: another number cannot receive the same
        // message twice.
        page->number_field()->setText("0170 7654321");
        QVERIFY(page->test_button()->isEnabled());
        QCOMPARE(page->test_button()->toolTip(), QString());
        server.on("POST", "proxy/sms", Reply::json(QJsonObject{{"success", true}}));
        page->test_button()->click();
        // The spy has been counting since the first click. A total of two means the blocked
        // attempts reported no result of their own.
        QTRY_COMPARE(finished.size(), 2);
        QCOMPARE(server.requestsTo("POST", "/proxy/sms").size(), 2);
        QCOMPARE(page->test_result()->text(), QString("Test-SMS an +491707654321 gesendet."));
    }

    // An empty reply marks the row in which nothing may be sent. There "0170" becomes +49170, five
    // digits and so below the minimum of eight.
    void testSms_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("color");
        QTest::newRow("sent") << "0170 1234567" << QJsonObject{{"success", true}} << "Test-SMS an +491701234567 gesendet."
                              << "#2e7d32";
        QTest::newRow("refused by the route") << "0170 1234567" << QJsonObject{{"success", false}, {"message", "Kein Guthaben"}}
                                              << "Nicht gesendet: Kein Guthaben" << "#d97706";
        QTest::newRow("bad number") << "0170" << QJsonObject{} << "Bitte eine Handynummer eingeben, z.B. 0170 1234567."
                                    << "#d97706";
    }

    void testSms()
    {
        QFETCH(QString, typed);
        QFETCH(QJsonObject, reply);
        QFETCH(QString, result);
        QFETCH(QString, color);
        server.on("GET", "proxy/sms/status", Reply::json(quendal_status()));
        server.on("POST", "proxy/sms", Reply::json(reply).withDelay(100));
        SmsSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        page->number_field()->setText(typed);
        QSignalSpy finished(page, &SmsSettingsWidget::test_finished);
        QTest::keyClick(page->number_field(), Qt::Key_Return); // Enter sends
        // A bad number is rejected before the question and without a request, so its message is
        // already there and no signal is awaited.
        if (reply.isEmpty()) {
            QVERIFY(boxes.isEmpty());
        } else {
            QCOMPARE(boxes.size(), 1);
            QCOMPARE(boxes[0].text, QString("Test-SMS an +491701234567 senden?"));
            QVERIFY(!page->test_button()->isEnabled());
            QTRY_COMPARE(finished.size(), 1);
            // The body carries the normalised number, not the typed one, and leaves the choice of
            // provider to the server with "auto".
            const QJsonObject body = server.requestsTo("POST", "/proxy/sms").last().jsonObject();
            QCOMPARE(body.value("to").toString(), QString("+491701234567"));
            QCOMPARE(body.value("provider").toString(), QString("auto"));
            QCOMPARE(body.value("channel").toString(), QString("sms"));
            QCOMPARE(body.value("message").toString(), QString("Test von Kalvoria: Der SMS-Versand Ihrer Praxis funktioniert."));
            QVERIFY(page->test_button()->isEnabled());
        }
        QCOMPARE(page->test_result()->text(), result);
        QVERIFY(page->test_result()->styleSheet().contains(color));
    }

    void nonAdminCannotTest()
    {
        config::set_user(QJsonObject{{"username", "mfa"}, {"role", "mfa"}});
        server.on("GET", "proxy/sms/status", Reply::json(quendal_status()));
        SmsSettingsWidget* page = nullptr;
        auto host = page_in_host(&page);
        QVERIFY(!page->test_button()->isEnabled());
        QVERIFY(!page->number_field()->isEnabled());
        QCOMPARE(page->test_button()->toolTip(), QString("Nur Administratoren können eine Test-SMS senden."));
        QVERIFY(page->cancel_button()->isHidden());
        // The field is disabled for this role but still accepts text from code. With a valid
        // number and an active provider, send_test itself has to refuse because of the role,
        // before it asks.
        page->number_field()->setText("0170 1234567");
        page->send_test();
        QVERIFY(boxes.isEmpty());
    }
};

// Creates the application object that widgets need and runs the slots. The moc include after it is
// required because a class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestSmsSettings)
#include "test_sms_settings.moc"
