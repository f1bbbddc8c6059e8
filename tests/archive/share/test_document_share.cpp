/*
 * Runs the document share dialog against a fake HTTP server and checks what it shows, which JSON
 * it posts and how it reacts to refused, slow and dropped answers. A test registers replies for
 * the routes it needs, opens a dialog through open(), which returns once the first requests are
 * done, and then compares widgets, the server's request log and the recorded message boxes. Server
 * and box list are shared by the tests, so init() puts both back to a known state and cleanup()
 * lets background work finish first. Replies have to be registered before the dialog is opened or
 * the button pressed that asks for them.
 */
#include "archive/share/document_share_api.h"
#include "archive/share/document_share_dialog.h"
#include "core/clock.h"
#include "core/edit/record_edit.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/ui/send_hold.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

// Reply travels through QVariant in addColumn and QFETCH, which needs this declaration. It has to
// stand at global scope, outside the namespaces.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// Complete contact answer: init() serves it by default, so a dialog can send unless a test
// replaces the route.
const QJsonObject kSmsContact{{"ready", true}, {"birthday", true}, {"channel", "sms"}, {"to", "0160 5551001"}};

} // namespace

class TestDocumentShare : public QObject {
    Q_OBJECT

    FakeServer server;
    // Message boxes raised since init(), oldest first; the hook fills it in place of windows on
    // the screen.
    QList<msg::Request> boxes;

    // Opens a dialog for patient 1001 and waits up to 5 s for its loading to end. Only "download"
    // gets a file name; other kinds pass an empty one. The caller owns the dialog, and it dies at
    // the end of the caller's scope.
    std::unique_ptr<DocumentShareDialog> open(const QString& kind, const QString& title = {},
                                              const QString& purpose = {})
    {
        auto d = std::make_unique<DocumentShareDialog>(nullptr, kind, 1001, kind == "download" ? "1001_befund.pdf" : "",
                                                       title, "Müller, Anna (1001)", purpose);
        // The QTRY macro leaves its function with a bare return, which would not compile in one
        // that returns a pointer, hence the void lambda. On a time-out the failure is recorded,
        // but the dialog is still handed back.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(!d->busy(), 5000); }();
        return d;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Comes first: if the start fails, QVERIFY leaves here and Qt Test skips the test
        // functions, so none runs against a missing server.
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
    }

    void init()
    {
        // Old routes go before the defaults below are set. A test overrides a default by
        // registering the same method and path again.
        server.resetRoutes();
        server.clearLog();
        boxes.clear();
        // Answers Ok at once, so no modal box can block the test run.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
        server.on("GET", "document-shares/contact/1001", Reply::json(kSmsContact));
        server.on("GET", "document-shares", Reply::json(QJsonObject{{"shares", QJsonArray()}}));
    }

    void cleanup()
    {
        // A job left over from this test could otherwise send its request into the next test's
        // log, or run on after its time-outs have changed.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        clear_interval_overrides();
    }

    void contactCheck_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("can_send");
        QTest::addColumn<QString>("line");
        QTest::newRow("server error") << Reply::error(500, "Dienst gestört") << false << "Dienst gestört";
        QTest::newRow("no service address")
            << Reply::json(QJsonObject{{"ready", false}, {"birthday", true}, {"channel", "sms"}, {"to", "1"}}) << false
            << "In den Einstellungen der Online-Rezeption fehlt die Adresse des Formular-Dienstes "
               "(Einstellungen → Praxis → Online-Rezeption).";
        // Here the key is absent rather than false, and that counts as missing too.
        QTest::newRow("no birthday") << Reply::json(QJsonObject{{"ready", true}, {"channel", "sms"}, {"to", "1"}})
                                     << false << "In der Akte fehlt das Geburtsdatum (wird zur Prüfung gebraucht).";
        // The birthday comes as a date string instead of true and still counts as present, so the
        // row gets as far as the missing channel.
        QTest::newRow("no channel") << Reply::json(QJsonObject{{"ready", true}, {"birthday", "1958-03-14"}}) << false
                                    << "In der Akte steht keine Handynummer und keine E-Mail-Adresse, oder SMS- und "
                                       "Mailversand sind nicht eingerichtet.";
        QTest::newRow("sms") << Reply::json(kSmsContact) << true << "SMS an 0160 5551001 (aus der Akte)";
        QTest::newRow("mail")
            << Reply::json(QJsonObject{{"ready", true}, {"birthday", true}, {"channel", "email"}, {"to", "a@b.example"}})
            << true << "E-Mail an a@b.example (aus der Akte)";
    }

    void contactCheck()
    {
        QFETCH(Reply, reply);
        QFETCH(bool, can_send);
        QFETCH(QString, line);
        // Replaces the default from init(); this must precede open(), which already fetches the
        // contact.
        server.on("GET", "document-shares/contact/1001", reply);
        server.on("GET", "document-shares",
                  Reply::json(QJsonObject{{"shares", QJsonArray{QJsonObject{{"id", 4}, {"kind", "upload"}, {"state", "aktiv"}}}}}));
        auto d = open("download");
        QCOMPARE(d->target_label()->text(), line);
        QCOMPARE(d->send_button()->isEnabled(), can_send);
        // Without a way to send, earlier links can still be seen and revoked.
        QCOMPARE(d->table()->rowCount(), 1);
        // Column 4 holds the revoke button as a cell widget, not as an item.
        QVERIFY(d->table()->cellWidget(0, 4));
        // value(0) yields an empty request when none was logged, so the comparison fails instead
        // of reading past the end.
        QVERIFY(server.requestsTo("GET", "/document-shares").value(0).queryValue("patnum") == "1001");
    }

    // Checks the whole request body per kind, so an extra key fails as well as a missing one.
    void bodyPerKind()
    {
        {
            // The blanks around the title must be gone in the body.
            auto d = open("download", "  Laborbefund vom 05.11.  ");
            QCOMPARE(d->windowTitle(), QString("Dokument an Patient senden"));
            QCOMPARE(d->days_field()->value(), 7);
            QCOMPARE(d->days_field()->minimum(), 1);
            QCOMPARE(d->days_field()->maximum(), 30);
            QCOMPARE(d->text_field()->maxLength(), 200);
            QCOMPARE(d->link_request(), (QJsonObject{{"kind", "download"}, {"patnum", 1001}, {"days", 7},
                                                     {"file", "1001_befund.pdf"}, {"title", "Laborbefund vom 05.11."}}));
            // The spin box clamps 31 to its maximum, so the body says 30.
            d->days_field()->setValue(31);
            QCOMPARE(d->link_request().value("days").toInt(), 30);
        }
        {
            auto d = open("upload");
            QCOMPARE(d->windowTitle(), QString("Unterlagen anfordern"));
            QCOMPARE(d->text_field()->maxLength(), 300);
            // An upload sends the typed text as "message", trimmed; its title is fixed and no file
            // is named.
            d->text_field()->setText(" Befund der Kardiologie ");
            d->days_field()->setValue(1);
            QCOMPARE(d->link_request(), (QJsonObject{{"kind", "upload"}, {"patnum", 1001}, {"days", 1},
                                                     {"message", "Befund der Kardiologie"}, {"title", "Unterlagen"}}));
        }
        {
            // With a purpose there is no text field at all: text_field() is null and the body
            // carries "purpose" in place of "message". Callers have to check the pointer.
            auto d = open("upload", {}, "impfpass");
            QCOMPARE(d->windowTitle(), QString("Impfpass anfordern"));
            QVERIFY(!d->text_field());
            QCOMPARE(d->link_request(), (QJsonObject{{"kind", "upload"}, {"patnum", 1001}, {"days", 7},
                                                     {"purpose", "impfpass"}, {"title", "Impfpass"}}));
        }
        // The rule cuts what a caller hands over beyond the field's limit.
        share::LinkRequest r;
        r.kind = "download";
        // No dialog is involved here: link_body() itself shortens 250 characters to 200 for a
        // title and 350 to 300 for a message.
        r.label = QString(250, 'x');
        QCOMPARE(share::link_body(r).value("title").toString().size(), 200);
        r.kind = "upload";
        r.message = QString(350, 'y');
        QCOMPARE(share::link_body(r).value("message").toString().size(), 300);
    }

    void historyRows()
    {
        // One row per case: active download, expired upload with two files, withdrawn upload with
        // a purpose, and a kind the dialog doesn't know. The last two also lack "created".
        server.on("GET", "document-shares",
                  Reply::json(QJsonObject{{"shares", QJsonArray{
                      QJsonObject{{"id", 9}, {"kind", "download"}, {"title", "Laborbefund"}, {"created", "2025-01-20T10:30:00"}, {"state", "aktiv"}},
                      QJsonObject{{"id", 8}, {"kind", "upload"}, {"title", "Unterlagen"}, {"uploads", QJsonArray{"a.pdf", "b.jpg"}},
                                  {"created", "2024-12-02T09:15:00"}, {"state", "abgelaufen"}},
                      QJsonObject{{"id", 7}, {"kind", "upload"}, {"purpose", "impfpass"}, {"title", "egal"}, {"state", "zurückgezogen"}},
                      QJsonObject{{"id", 6}, {"kind", "fax"}, {"title", "?"}, {"state", "aktiv"}}}}}));
        auto d = open("upload");
        QTableWidget* t = d->table();
        QCOMPARE(t->rowCount(), 4);
        // Reads the four text columns; a cell without an item counts as empty, so both ways of
        // leaving it blank pass.
        const auto row = [t](int r) {
            QStringList cells;
            for (int c = 0; c < 4; ++c)
                cells << (t->item(r, c) ? t->item(r, c)->text() : QString());
            return cells;
        };
        QCOMPARE(row(0), (QStringList{"Dokument", "Laborbefund", "20.01.2025", "aktiv"}));
        // The two entries in "uploads" become the count behind the title.
        QCOMPARE(row(1), (QStringList{"Upload", "Unterlagen (2 hochgeladen)", "02.12.2024", "abgelaufen"}));
        // The purpose decides the text, so the title "egal" from the server must not show up;
        // without "created" the date stays blank.
        QCOMPARE(row(2), (QStringList{"Upload", "Impfpass", "", "zurückgezogen"}));
        // An unknown kind is shown as the server names it, and being "aktiv" it still gets a
        // revoke button.
        QCOMPARE(row(3), (QStringList{"fax", "?", "", "aktiv"}));
        auto* button = qobject_cast<QPushButton*>(t->cellWidget(0, 4));
        QVERIFY(button);
        QCOMPARE(button->text(), QString("Zurückziehen"));
        QVERIFY(!t->cellWidget(1, 4));
        QVERIFY(!t->cellWidget(2, 4));
        QVERIFY(t->cellWidget(3, 4));

        // A revoke the server refuses warns and still reloads the list.
        server.on("POST", "document-shares/9/revoke", Reply::error(409, "Der Link ist nicht mehr aktiv."));
        // Drops the GET made while opening, so the single one counted below is the reload. The spy
        // has to exist before the click to catch the signal.
        server.clearLog();
        QSignalSpy listed(d.get(), &DocumentShareDialog::listed);
        button->click();
        QVERIFY(listed.wait(5000));
        QCOMPARE(server.requestsTo("POST", "/document-shares/9/revoke").size(), 1);
        QCOMPARE(server.requestsTo("POST", "/document-shares/9/revoke").first().jsonObject(), QJsonObject());
        QCOMPARE(server.requestsTo("GET", "/document-shares").size(), 1);
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.first().kind, msg::Kind::Warning);
        QCOMPARE(boxes.first().title, QString("Unterlagen anfordern"));
        QCOMPARE(boxes.first().text, QString("Der Link ist nicht mehr aktiv."));
    }

    void failedListingShowsEmptyTable()
    {
        // A failed listing stays silent and doesn't block sending, unlike a failed send, which
        // warns.
        server.on("GET", "document-shares", Reply::error(500, "kaputt"));
        auto d = open("download");
        QCOMPARE(d->table()->rowCount(), 0);
        QVERIFY(d->send_button()->isEnabled());
        QVERIFY(boxes.isEmpty());
    }

    void sendReportsAndReloads()
    {
        // The 300 ms delay keeps the request in flight long enough for the checks on the disabled
        // button and the second send().
        server.on("POST", "document-shares", Reply::json(QJsonObject{{"id", 3}, {"channel", "sms"}, {"to", "0160 5551001"}}).withDelay(300));
        auto d = open("download", "Befund");
        server.clearLog();
        QSignalSpy sent(d.get(), &DocumentShareDialog::sent);
        QSignalSpy listed(d.get(), &DocumentShareDialog::listed);
        d->send_button()->click();
        QVERIFY(!d->send_button()->isEnabled()); // while it runs
        d->send(); // a second press meanwhile sends nothing
        QVERIFY(sent.wait(5000));
        // wait() counts only signals from now on, so this also demands that the reload ends after
        // sent was reported.
        QVERIFY(listed.wait(5000));
        QCOMPARE(sent.first().first().toBool(), true);
        QCOMPARE(server.requestsTo("POST", "/document-shares").size(), 1);
        QCOMPARE(server.requestsTo("POST", "/document-shares").first().jsonObject().value("title").toString(), QString("Befund"));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.first().kind, msg::Kind::Information);
        QCOMPARE(boxes.first().text, QString("Link gesendet (SMS an 0160 5551001)."));
        QVERIFY(d->send_button()->isEnabled());

        boxes.clear();
        // The same dialog sends again, now refused: sent carries false and the box shows the
        // server's own text under the window title.
        server.on("POST", "document-shares", Reply::error(502, "SMS-Versand fehlgeschlagen"));
        d->send();
        QVERIFY(sent.wait(5000));
        QCOMPARE(sent.last().first().toBool(), false);
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.first().kind, msg::Kind::Warning);
        QCOMPARE(boxes.first().title, QString("Dokument an Patient senden"));
        QCOMPARE(boxes.first().text, QString("SMS-Versand fehlgeschlagen"));
    }

    // A link sent without answer may have reached the patient: "Link senden"
    // stays off (a call sends nothing either), the list is read again to show
    // it, until the text changes. A refusal frees the button at once.
    void lostAnswerHoldsSend_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("held");
        QTest::addColumn<QString>("said");
        const QString maybe = edit::maybe_sent_text("Bisherige Links für diesen Patienten");
        // Answers after 1500 ms, well past the 400 ms limit the test sets, so the client has given
        // up by then.
        const Reply late = Reply::json(QJsonObject{{"id", 3}, {"channel", "sms"}, {"to", "0160 5551001"}}).withDelay(1500);
        QTest::newRow("download, dropped after storing") << "download" << Reply::dropConnection() << true << maybe;
        QTest::newRow("upload, answered after the time-out") << "upload" << late << true << maybe;
        QTest::newRow("vaccination pass, dropped") << "impfpass" << Reply::dropConnection() << true << maybe;
        QTest::newRow("download, refused") << "download" << Reply::error(502, "SMS-Versand fehlgeschlagen") << false
                                           << "SMS-Versand fehlgeschlagen";
    }

    void lostAnswerHoldsSend()
    {
        QFETCH(QString, kind);
        QFETCH(Reply, reply);
        QFETCH(bool, held);
        QFETCH(QString, said);
        // Both values are lowered so that the late row times out quickly; cleanup() clears the
        // overrides again.
        set_interval_override("servcon.REQUEST_TIMEOUT", 400);
        set_interval_override("servcon.TIMEOUT_CAP", 400); // the route's own 30 s
        server.on("POST", "document-shares", reply);
        // "impfpass" in the data is no kind of its own: it stands for an upload with that purpose.
        auto d = kind == "impfpass" ? open("upload", {}, "impfpass") : open(kind, "Befund");
        server.clearLog();
        QSignalSpy sent(d.get(), &DocumentShareDialog::sent);
        QSignalSpy listed(d.get(), &DocumentShareDialog::listed);
        d->send_button()->click();
        QVERIFY(sent.wait(10000));
        QCOMPARE(sent.first().first().toBool(), false);
        // Exactly one POST: a lost answer must not lead to an automatic repeat, which could send
        // the patient a second link.
        QCOMPARE(server.requestsTo("POST", "/document-shares").size(), 1);
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.first().kind, msg::Kind::Warning);
        QCOMPARE(boxes.first().text, said);
        QCOMPARE(d->send_button()->isEnabled(), !held);
        if (!held)
            return;
        // Compares the count instead of calling wait(), since the reload may already have finished
        // by the time sent was seen.
        QTRY_COMPARE_WITH_TIMEOUT(listed.size(), 1, 10000); // where to look
        QCOMPARE(d->send_button()->toolTip(), SendHold::held_tip());
        // Clicking a disabled button does nothing, so send() is also called directly to show that
        // it checks the hold itself.
        d->send_button()->click();
        d->send();
        // That nothing was sent can be judged only once the background jobs are done; an earlier
        // count could miss a late POST.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        QCOMPARE(server.requestsTo("POST", "/document-shares").size(), 1);
        if (!d->text_field())
            return; // nothing to change: held until the dialog opens again

        // Appending makes the text differ from what was sent, whatever stood there before, and
        // that releases the hold.
        d->text_field()->setText(d->text_field()->text() + " (Nachtrag)");
        QVERIFY(d->send_button()->isEnabled());
        // Swapped before the click, or the old reply would lose the answer again. The log isn't
        // cleared, so the held attempt and this one add up to 2.
        server.on("POST", "document-shares", Reply::json(QJsonObject{{"id", 4}, {"channel", "sms"}, {"to", "0160 5551001"}}));
        d->send_button()->click();
        QVERIFY(sent.wait(10000));
        QCOMPARE(sent.last().first().toBool(), true);
        QCOMPARE(server.requestsTo("POST", "/document-shares").size(), 2);
    }
};

// Supplies main() with the application object the widgets need. The moc output is included below
// because the Q_OBJECT class is declared in a .cpp, not in a header.
QTEST_MAIN(TestDocumentShare)
#include "test_document_share.moc"
