// The send dialog against the fake server: number rule, broadcast list and
// its cap, the service check, the contact search and sending.
#include "communication/fax/fax_rules.h"
#include "communication/fax/fax_send_dialog.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"
#include "tests/support/screen_fit.h"

#include <QScrollBar>
#include <QStyle>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::fax;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {
// Initialised before main, and so before QTEST_MAIN creates the application.
// long_contact_shows_its_number checks the result, because its widths mean something only on this
// screen size.
const bool kScreen = quendal::test::use_screen(1366, 768);
}

// Each test sets the server's answers, builds a dialog with make_dialog, works its widgets and
// then reads the recorded requests and message boxes. Both records are emptied before each test
// and row.
class TestFaxSend : public QObject {
    Q_OBJECT
    FakeServer server;
    // Filled by the message hook in the order the boxes appear. Tests clear it between steps so
    // that a comparison covers the last step only.
    QList<msg::Request> boxes;

    // Joins title and text, so that one list comparison checks wording, order and number of boxes
    // together.
    QStringList box_texts() const
    {
        QStringList t;
        for (const msg::Request& r : boxes)
            t << r.title + ": " + r.text;
        return t;
    }

    // Replaces the answer to the service check. It has to be called before make_dialog, because a
    // new dialog asks right away.
    void status(const QJsonObject& s) { server.on("GET", "fax/status", Reply::json(s)); }

    // Returns the dialog only after its service check was answered, since the status line, the
    // send button and the cover box depend on that answer. Without an answer within 5 seconds it
    // returns null, so callers check the pointer first.
    std::unique_ptr<FaxSendDialog> make_dialog(const QString& file = "brief.pdf")
    {
        // The PDF bytes are empty here, and the body expected in one_recipient_goes_as_a_list
        // accordingly has no key for them.
        auto d = std::make_unique<FaxSendDialog>(file, QByteArray(), "1001", QString());
        // The spy is attached before the event loop runs again, so the signal is not missed.
        QSignalSpy checked(d.get(), &FaxSendDialog::serviceChecked);
        if (!checked.wait(5000))
            return nullptr;
        return d;
    }

    // True means that the server answered, not that it accepted the fax. Input stopped by the
    // dialog's own checks sends nothing, so this would wait the full 5 seconds; tests of such
    // input click the button directly.
    static bool sent(FaxSendDialog& d)
    {
        QSignalSpy answered(&d, &FaxSendDialog::sendAnswered);
        d.send_button()->click();
        return answered.wait(5000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        server.addUser("mfa", "pw");
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("mfa"));
        // Answers each message box at once. A real modal box would stop the test, as nobody is
        // there to close it.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
    }

    void init()
    {
        server.resetRoutes();
        server.clearLog();
        boxes.clear();
        // The usual case is a running service that can send. A test that needs another state
        // overrides it before building its dialog.
        status(QJsonObject{{"provider", "sip"}, {"state", "running"}, {"can_send", true}, {"fax_number", "0761 555129"},
                           {"queue", QJsonObject{{"waiting", 2}}}});
    }

    void number_rule_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<bool>("valid");
        QTest::newRow("international") << "+49 (761) 123-45" << true;
        // Blanks around the number and a slash inside it are allowed.
        QTest::newRow("slash") << " 0761/123456 " << true;
        QTest::newRow("dots") << "0761.12.34" << true;
        // This row and the next mark the lower bound: two digits are too few, three are enough.
        QTest::newRow("two digits") << "12" << false;
        QTest::newRow("three digits") << "123" << true;
        // This row and the next mark the upper bound: 30 digits pass, 31 do not.
        QTest::newRow("30 characters") << QString(30, '1') << true;
        QTest::newRow("31 characters") << QString(31, '1') << false;
        // Three characters long like the valid "123", but without a digit. Separators alone do not
        // make a number, and the brackets in the next row do not either.
        QTest::newRow("only dashes") << "---" << false;
        QTest::newRow("only brackets") << "(.)" << false;
        QTest::newRow("letters") << "0761 FAX" << false;
        // A plus is accepted in front, as in the first row, but not between digits.
        QTest::newRow("plus inside") << "0761+1234" << false;
        QTest::newRow("empty") << "" << false;
    }

    void number_rule()
    {
        QFETCH(QString, number);
        QFETCH(bool, valid);
        QCOMPARE(valid_fax_number(number), valid);
    }

    // Numbers are compared without their separators, but a leading plus counts. In the last pair
    // both sides have the digits 497611 and only the plus differs, so they are two numbers.
    void same_number()
    {
        QVERIFY(same_fax_number("0761/123456", "0761 123456"));
        QVERIFY(same_fax_number("+49 761 1", "+49-761-1"));
        QVERIFY(!same_fax_number("+49 761 1", "49 761 1"));
    }

    void service_line_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("cover");
        QTest::newRow("ready") << QJsonObject{{"state", "running"}, {"can_send", true}, {"fax_number", "0761 555129"},
                                              {"queue", QJsonObject{{"waiting", 2}}}}
                               << "Faxdienst bereit – Absender 0761 555129 · 2 Fax(e) in der Warteschlange" << true << false;
        // A service that is not running does not block sending as long as can_send is true,
        // because the fax waits in the queue. cover_default ticks the cover box from the start.
        QTest::newRow("not running") << QJsonObject{{"state", "degraded"}, {"can_send", true}, {"cover_default", true}}
                                     << "Faxdienst nicht bereit – das Fax wird gesendet, sobald er läuft." << true << true;
        // The server's message takes the place of the fixed text for the state. Its angle brackets
        // would be read as a tag in rich text, which is why the test also asks for plain text.
        QTest::newRow("message") << QJsonObject{{"state", "error"}, {"message", "SIP <getrennt>"}, {"can_send", true}}
                                 << "SIP <getrennt>" << true << false;
        // can_send decides alone: a running service with can_send false still disables the button.
        QTest::newRow("cannot send") << QJsonObject{{"state", "running"}, {"can_send", false}}
                                     << "Faxversand ist nicht eingerichtet (Einstellungen › FAX)." << false << false;
    }

    void service_line()
    {
        QFETCH(QJsonObject, answer);
        QFETCH(QString, line);
        QFETCH(bool, enabled);
        QFETCH(bool, cover);
        // Replaces the answer set in init before the dialog asks for it.
        status(answer);
        auto d = make_dialog();
        QVERIFY(d);
        QCOMPARE(d->status_line()->text(), line);
        QCOMPARE(d->status_line()->textFormat(), Qt::PlainText);
        QCOMPARE(d->send_button()->isEnabled(), enabled);
        QCOMPARE(d->cover_box()->isChecked(), cover);
        // The dialog is never shown here, so isVisible would be false for all of its fields.
        // isVisibleTo tells whether the field would be seen once the dialog is.
        QCOMPARE(d->subject_field()->isVisibleTo(d.get()), cover);
    }

    // Only a clear can_send false blocks sending. A check that failed says nothing about the
    // service, so the button stays enabled and the reason is shown.
    void service_error_leaves_sending_possible()
    {
        server.on("GET", "fax/status", Reply::error(403, "x"));
        auto d = make_dialog();
        QVERIFY(d);
        QCOMPARE(d->status_line()->text(), QString("Dafür fehlt die Berechtigung (nur Administratoren)."));
        QVERIFY(d->send_button()->isEnabled());
    }

    void broadcast_list_and_its_cap()
    {
        auto d = make_dialog();
        QVERIFY(d);
        QCOMPARE(d->heading()->text(), QString("brief.pdf"));
        // The list stays hidden until it has its first entry.
        QVERIFY(!d->recipients()->isVisibleTo(d.get()));
        d->number_field()->setText("12");
        d->add_button()->click();
        QCOMPARE(box_texts(), QStringList{"Faxnummer: Bitte eine gültige Faxnummer eingeben."});
        QCOMPARE(d->recipients()->count(), 0);

        boxes.clear();
        d->name_field()->setText("Dr. Lorenz");
        d->number_field()->setText("0761 123456");
        // Return in the number field adds the recipient like the add button; the button text below
        // still reads "Faxen" for the single entry.
        QTest::keyClick(d->number_field(), Qt::Key_Return);
        QCOMPARE(d->recipients()->count(), 1);
        QCOMPARE(d->recipients()->item(0)->text(), QString("Dr. Lorenz – 0761 123456"));
        QVERIFY(d->recipients()->isVisibleTo(d.get()));
        QVERIFY(d->number_field()->text().isEmpty() && d->name_field()->text().isEmpty());
        QCOMPARE(d->send_button()->text(), QString("Faxen"));

        d->number_field()->setText("0761/123456"); // the same number: cleared, no message
        // A typed number that is already in the list is not counted twice. Otherwise the button
        // would announce two recipients here.
        QCOMPARE(d->send_button()->text(), QString("Faxen"));
        d->add_button()->click();
        QCOMPARE(d->recipients()->count(), 1);
        QVERIFY(d->number_field()->text().isEmpty());
        QVERIFY(boxes.isEmpty());

        // Adds 49 numbers, 0761 1001 to 0761 1049, to the one already listed, which makes 50. They
        // have to differ, since a repeated number is dropped.
        for (int i = 1; i < 50; ++i) {
            d->number_field()->setText(QString("0761 %1").arg(1000 + i));
            d->add_button()->click();
        }
        QCOMPARE(d->recipients()->count(), 50);
        QCOMPARE(d->send_button()->text(), QString("An 50 Empfänger faxen"));
        d->number_field()->setText("0761 999999");
        // The button counts the list plus the typed number, 50 + 1 = 51, before the cap is
        // applied.
        QCOMPARE(d->send_button()->text(), QString("An 51 Empfänger faxen"));
        d->add_button()->click();
        QCOMPARE(box_texts(), QStringList{"Rundsendung: Höchstens 50 Empfänger."});
        QCOMPARE(d->recipients()->count(), 50);
        boxes.clear();
        // The refused number is still in the field and still counts, so sending runs into the same
        // cap although the list itself holds just 50.
        d->send_button()->click();
        QCOMPARE(box_texts(), QStringList{"Rundsendung: Höchstens 50 Empfänger."});
        // The cap is checked before any request, so nothing has reached the server.
        QCOMPARE(server.requestsTo("POST", "faxes/send").size(), 0);

        // Removing acts on the selected row, so the selection has to come first.
        d->recipients()->item(0)->setSelected(true);
        d->remove_button()->click();
        QCOMPARE(d->recipients()->count(), 49);
    }

    void one_recipient_goes_as_a_list()
    {
        server.on("POST", "faxes/send", Reply::json(QJsonObject{{"ok", true}}));
        auto d = make_dialog();
        QVERIFY(d);
        // With no recipient at all nothing is sent, and a click without waiting is enough.
        d->send_button()->click();
        QCOMPARE(box_texts(), QStringList{"Faxnummer: Bitte eine Faxnummer eingeben."});
        boxes.clear();
        // The blanks around name, number and subject have to be gone in the body below. The number
        // is sent from the field without having been added to the list first.
        d->name_field()->setText("  Praxis Lorenz ");
        d->number_field()->setText(" 0761 123456 ");
        d->cover_box()->setChecked(true);
        d->subject_field()->setText(" Befund ");
        // Attached before sending: the dialog closes itself on success, and it must do so exactly
        // once.
        QSignalSpy accepted(d.get(), &QDialog::accepted);
        QVERIFY(sent(*d));
        const auto sends = server.requestsTo("POST", "faxes/send");
        QCOMPARE(sends.size(), 1);
        // The whole object is compared, so an extra key would fail as well. Even a single
        // recipient goes into fax_numbers, and the empty message stays in the cover.
        QCOMPARE(sends[0].jsonObject(),
                 (QJsonObject{{"fax_numbers", QJsonArray{QJsonObject{{"number", "0761 123456"}, {"recipient", "Praxis Lorenz"}}}},
                              {"filename", "brief.pdf"},
                              {"patnum", "1001"},
                              {"cover", QJsonObject{{"subject", "Befund"}, {"message", ""}}}}));
        QCOMPARE(box_texts(), QStringList{"Fax: Das Fax wurde in die Warteschlange gestellt."}); // no `faxes`: one
        QCOMPARE(accepted.count(), 1);
    }

    void several_faxes_counted()
    {
        // A 201 counts as success just like a 200. The answer lists two faxes, and the message
        // names two.
        server.on("POST", "faxes/send", Reply::json(QJsonObject{{"faxes", QJsonArray{QJsonObject{{"id", 1}}, QJsonObject{{"id", 2}}}}}, 201));
        auto d = make_dialog();
        QVERIFY(d);
        d->number_field()->setText("0761 1234");
        d->add_button()->click();
        d->number_field()->setText("0761 5678");
        QVERIFY(sent(*d));
        // One recipient comes from the list and one from the number field, which makes two.
        QCOMPARE(server.requestsTo("POST", "faxes/send")[0].jsonObject().value("fax_numbers").toArray().size(), 2);
        QCOMPARE(box_texts(), QStringList{"Fax: 2 Faxe wurden in die Warteschlange gestellt."});
    }

    void refused_keeps_the_dialog_open()
    {
        // The delay leaves time to look at the dialog while the request is still out.
        server.on("POST", "faxes/send", Reply::error(422, "Dokument nicht gefunden").withDelay(300));
        auto d = make_dialog();
        QVERIFY(d);
        d->number_field()->setText("0761 123456");
        // The sent() helper would wait for the answer at once, but here the state between click
        // and answer is checked, so the spy is set up by hand.
        QSignalSpy answered(d.get(), &FaxSendDialog::sendAnswered);
        QSignalSpy accepted(d.get(), &QDialog::accepted);
        d->send_button()->click();
        QVERIFY(!d->send_button()->isEnabled()); // until the answer
        QSignalSpy rejected(d.get(), &QDialog::rejected);
        d->reject(); // Escape while it is out does not hide the answer
        QCOMPARE(rejected.count(), 0);
        QVERIFY(answered.wait(5000));
        QCOMPARE(box_texts(), QStringList{"Fax nicht angenommen: Dokument nicht gefunden"});
        QVERIFY(d->send_button()->isEnabled());
        QCOMPARE(accepted.count(), 0);
        // The input stays, so that the user can try again without typing it anew.
        QCOMPARE(d->number_field()->text(), QString("0761 123456"));
    }

    void contact_search()
    {
        // The answer depends on the search text in the path. The comparison with "Nie mand" has a
        // real blank, so the captured text has to arrive decoded.
        server.onRegex("GET", "contactssearch/(.+)", [](const quendal::test::RecordedRequest& req) {
            if (req.captures.value(0) == "Proxy")
                return Reply::raw("<html>Anmelden</html>", "text/html; charset=utf-8", 200);
            // A fax number of blanks only counts as none, so this contact leads to the "no
            // contact" row.
            if (req.captures.value(0) == "Nie mand")
                return Reply::json(QJsonArray{QJsonObject{{"name", "Ohne"}, {"fax", " "}}});
            // Of these three contacts two can be faxed: the one with a null number is dropped. The
            // last has no name parts and is shown as "Kontakt".
            return Reply::json(QJsonArray{
                QJsonObject{{"title", "Dr."}, {"prename", "Eva"}, {"name", "Becker"}, {"name_praxis", "Kardiologie"}, {"fax", " 0761 5552021 "}},
                QJsonObject{{"name", "Ohne Fax"}, {"fax", QJsonValue::Null}},
                QJsonObject{{"fax", "0761 1"}}});
        });
        auto d = make_dialog();
        QVERIFY(d);
        d->search_field()->setText("Be");
        // Gives a delayed search time to start, so that its absence means that two characters are
        // too few.
        QTest::qWait(500);
        QVERIFY(!d->results()->isVisibleTo(d.get()));
        QCOMPARE(server.requestsTo("GET", "contactssearch/Be").size(), 0);

        QSignalSpy shown(d.get(), &FaxSendDialog::searchShown);
        // The slash has to go out as %2F, or it would split the search text into two path
        // segments. The raw path is compared because a decoded one would not show the difference.
        d->search_field()->setText("Bec/ker");
        QVERIFY(shown.wait(5000));
        QCOMPARE(server.lastRequest().rawPath, QByteArray("/contactssearch/Bec%2Fker"));
        QCOMPARE(d->results()->count(), 2);
        QCOMPARE(d->results()->item(0)->text(), QString("Dr. Eva Becker, Kardiologie  –  0761 5552021"));
        QCOMPARE(d->results()->item(1)->text(), QString("Kontakt  –  0761 1"));
        QListWidget* list = d->results();
        // Emits the list's signal directly, as a mouse click on the row would. Choosing a contact
        // fills both fields, the number without the blanks it was stored with.
        Q_EMIT list->itemClicked(list->item(0));
        QCOMPARE(d->name_field()->text(), QString("Dr. Eva Becker, Kardiologie"));
        QCOMPARE(d->number_field()->text(), QString("0761 5552021"));

        d->search_field()->setText("Nie mand");
        // The spy is reused, and wait() looks for a new signal, not for those already recorded.
        QVERIFY(shown.wait(5000));
        QCOMPARE(d->results()->count(), 1);
        QCOMPARE(d->results()->item(0)->text(), QString("Kein Kontakt mit Faxnummer gefunden"));
        // The row is a notice, not a contact. Clicking it must leave the number chosen before in
        // place.
        Q_EMIT list->itemClicked(list->item(0));
        QCOMPARE(d->number_field()->text(), QString("0761 5552021"));

        // A failed search says so, never "no contact found".
        d->search_field()->setText("Proxy");
        QVERIFY(shown.wait(5000));
        QCOMPARE(d->results()->count(), 1);
        QCOMPARE(d->results()->item(0)->text(), QString("Unerwartete Antwort des Servers."));
        Q_EMIT list->itemClicked(list->item(0));
        QCOMPARE(d->number_field()->text(), QString("0761 5552021"));
    }

    // At its opening size on 1366 x 768 a long contact keeps its fax number in
    // sight: the row is cut in the middle, never behind a scroll bar.
    void long_contact_shows_its_number()
    {
        QVERIFY(kScreen);
        const QString number = "0761 5552021";
        // The number is captured by value, because the route stays with the server after this
        // function has returned.
        server.onRegex("GET", "contactssearch/(.+)", [number](const quendal::test::RecordedRequest&) {
            return Reply::json(QJsonArray{QJsonObject{
                {"title", "Prof. Dr. med."}, {"prename", "Eva-Maria"}, {"name", "Becker-Hohenstein"},
                {"name_praxis", "Gemeinschaftspraxis für Kardiologie und Angiologie am Universitätsklinikum"}, {"fax", number}}});
        });
        auto d = make_dialog();
        QVERIFY(d);
        // The dialog has to be really shown: sizes, scroll bars and row rectangles are settled
        // only then.
        d->show();
        QSignalSpy shown(d.get(), &FaxSendDialog::searchShown);
        d->search_field()->setText("Becker");
        QVERIFY(shown.wait(5000));
        QCoreApplication::processEvents();
        QVERIFY(d->width() <= quendal::test::screen_size().width());
        quendal::test::picture(d.get(), "fax-senden");
        QListWidget* list = d->results();
        QListWidgetItem* item = list->item(0);
        QVERIFY(!list->horizontalScrollBar()->isVisible());
        const QRect rect = list->visualItemRect(item);
        QVERIFY(rect.right() <= list->viewport()->width());
        // Works out the width left for the text the way Qt's common style does, with the focus
        // margin plus one pixel on both sides. A focus margin of 2 takes 2 * (2 + 1) = 6 pixels
        // off the row.
        const int room = rect.width() - 2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1);
        // Repeats the shortening with the list's own font and mode, since the item itself keeps
        // the full text. Shortening in the middle keeps the end, where the number stands.
        const QString painted = list->fontMetrics().elidedText(item->text(), list->textElideMode(), room);
        QVERIFY2(painted.endsWith(number), qPrintable(painted));
        // Makes sure that the contact really was too long. If the text fitted, the check on its
        // end would prove nothing.
        QVERIFY(painted.contains("…"));
        // The tool tip is read as rich text and turned back into plain text, so escaped characters
        // do not spoil the search for the full text.
        QVERIFY(QTextDocumentFragment::fromHtml(item->toolTip()).toPlainText().contains(item->text()));
    }
};

QTEST_MAIN(TestFaxSend)
#include "test_fax_send.moc"
