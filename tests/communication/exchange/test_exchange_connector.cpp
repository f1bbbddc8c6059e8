// The Exchange connector and the Exchange roads of the mail workers against
// the fake EWS of tests/support (NTLMv2 checked per connection).
#include "communication/exchange/exchange_connector.h"
#include "communication/mail/exchange_mailbox.h"
#include "communication/mail/mail_push.h"
#include "core/clock.h"
#include "core/process/logging.h"
#include "tests/support/fake_ews.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QSignalSpy>

#include <ctime>

using namespace quendal;
using namespace quendal::exchange;
using quendal::test::FakeEws;

namespace {

// The same address serves as login name and mailbox name: connect_handshake expects it back in the
// mailbox list of a request, and listing expects it inside the recipient text.
const char* kUser = "mfa@praxis.test";
const char* kPassword = "Gehe1m!";

// Fields not passed here keep the defaults of FakeEws::Item, and a test that needs more sets them
// before addItem. The received text decides the place in a listing, since the newest message is
// expected first.
FakeEws::Item message(const QString& folder, const QString& subject, const QString& received,
                      const FakeEws::Address& from = {"Dr. Weber", "weber@klinik.test"})
{
    FakeEws::Item i;
    i.folderId = folder;
    i.subject = subject;
    i.received = received;
    i.from = from;
    return i;
}

// Keeps the order of the array, so a comparison checks the sorting as well as the membership. An
// entry without a name adds an empty string instead of being dropped, which makes the comparison
// fail visibly.
QStringList names(const QJsonArray& folders)
{
    QStringList out;
    for (const QJsonValue& f : folders)
        out << f.toObject().value("name").toString();
    return out;
}

} // namespace

// Each test function, and each data row, runs between init and cleanup with a fake server of its
// own. A test first fills that server, then logs in, then checks both what the connector returns
// and what the server stored or logged.
class TestExchangeConnector : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeEws> ews;

    // Returns null when the login fails, so callers check the pointer with QVERIFY before they use
    // it. QVERIFY itself cannot stand in here, because its plain return does not fit a function
    // with a result.
    std::unique_ptr<ExchangeConnector> connected(int timeout = 5)
    {
        auto c = std::make_unique<ExchangeConnector>(kUser, kPassword, ews->endpoint());
        if (!c->connect(timeout))
            return nullptr;
        return c;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The calendar test expects local times that differ from UTC, which would fail on a
        // machine running in UTC. tzset makes the C library take up the changed variable before a
        // test converts a time.
        qputenv("TZ", "Europe/Berlin");
        tzset();
        logging::set_stderr_enabled(false);
    }

    void init()
    {
        // A fresh server starts with an empty request log, so exact counts such as one GetFolder
        // hold whatever test ran before.
        ews = std::make_unique<FakeEws>();
        ews->addUser(kUser, kPassword, "Anna Berg");
        QVERIFY2(ews->start(), qPrintable(ews->errorString()));
    }

    // Qt Test also calls this after a failed test. The interval and connect-to settings are made
    // through free functions and not on a connector, so they would otherwise outlive the test that
    // made them.
    void cleanup()
    {
        ews.reset();
        clear_interval_overrides();
        set_connect_to({});
    }

    void connect_handshake()
    {
        ExchangeConnector c(kUser, kPassword, ews->endpoint());
        QVERIFY(c.connect(5));
        QVERIFY(c.is_connected());
        const QList<FakeEws::Logged> log = ews->requests();
        // An NTLM login takes at least two requests: one that opens the negotiation and one that
        // answers the server's challenge.
        QVERIFY(log.size() >= 2);
        QVERIFY(log.first().authorization.startsWith("NTLM "));
        // NTLM authenticates the connection and not the single request. A changed client port
        // between the first and the last request would mean that the handshake was split over two
        // connections.
        QCOMPARE(log.first().remotePort, log.last().remotePort); // one connection for the whole login
        QCOMPARE(ews->count("GetFolder"), 1);
        QCOMPARE(log.last().mailboxes, QStringList{kUser}); // delegate access names the mailbox
        // Later requests ride on the logged-in connection.
        ews->clearLog();
        QVERIFY(c._find_folder_by_name("Inbox"));
        QCOMPARE(ews->requests().size(), 1);
        // With the log cleared after the login, a single request without an Authorization header
        // shows that the search neither logged in again nor was challenged.
        QVERIFY(ews->requests().first().authorization.isEmpty());
    }

    void wrong_password_makes_no_later_request()
    {
        ExchangeConnector c(kUser, "falsch", ews->endpoint());
        QVERIFY(!c.connect(5));
        QCOMPARE(ews->count("GetFolder"), 0);
        // Baseline for the calls below: each must return its own failure value (empty list, false,
        // no folder, error object) while the server's request count stays at this number.
        const int seen = ews->requests().size();
        QVERIFY(c.get_folders().isEmpty());
        QVERIFY(c.get_emails().isEmpty());
        QVERIFY(!c.send_email("a@x.test", "s", "b"));
        QVERIFY(!c._find_folder_by_name("Inbox"));
        // An empty callback is passed on purpose. The missing login is reported as an error text
        // in the result before anything would have to be posted.
        QCOMPARE(c.sync_calendar_to_quendal({}, "7").value("error").toString(), QString("Not connected to Exchange"));
        QCOMPARE(ews->requests().size(), seen);
    }

    void stalling_server_times_out()
    {
        // The server holds its answer for 8 seconds while the connector may wait 1 second.
        // Returning in under 4 seconds therefore proves that the timeout ended the call and not
        // the late answer.
        ews->setDelay("GetFolder", 8000);
        ExchangeConnector c(kUser, kPassword, ews->endpoint());
        QElapsedTimer t;
        t.start();
        QVERIFY(!c.connect(1));
        QVERIFY2(t.elapsed() < 4000, qPrintable(QString::number(t.elapsed())));
    }

    // Three times are set apart so that only the flag can explain an early return: it is raised
    // after 300 ms, the server answers after 8 s and the connect timeout is 30 s. The bound of 3 s
    // leaves room for a slow machine.
    void stop_flag_ends_a_request()
    {
        ews->setDelay("GetFolder", 8000);
        std::atomic<bool> stop{false};
        ExchangeConnector c(kUser, kPassword, ews->endpoint());
        // The connector gets the address of the flag, so the flag has to outlive it. Declaring
        // stop before c ensures this, as locals are destroyed in reverse order.
        c.set_stop(&stop);
        QElapsedTimer t;
        t.start();
        std::thread stopper([&stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop = true;
        });
        QVERIFY(!c.connect(30));
        stopper.join();
        QVERIFY2(t.elapsed() < 3000, qPrintable(QString::number(t.elapsed())));
    }

    void server_url_forms_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("endpoint");
        // A bare host name gains https and the standard EWS path, while a value that already has a
        // scheme passes through unchanged, plain http included. The fake server's own http address
        // relies on this.
        QTest::newRow("host") << "mail.praxis.test" << "https://mail.praxis.test/EWS/Exchange.asmx";
        QTest::newRow("https") << "https://ex.praxis.test/ews/x.asmx" << "https://ex.praxis.test/ews/x.asmx";
        QTest::newRow("http") << "http://127.0.0.1:1/EWS/Exchange.asmx" << "http://127.0.0.1:1/EWS/Exchange.asmx";
        // An empty setting stays empty instead of turning into a URL without a host.
        QTest::newRow("empty: autodiscovery") << "" << "";
    }

    void server_url_forms()
    {
        QFETCH(QString, url);
        QFETCH(QString, endpoint);
        QCOMPARE(endpoint_for(url), endpoint);
    }

    void folder_table()
    {
        const QString top = ews->folderId("msgfolderroot");
        const QString inbox = ews->folderId("inbox");
        // addFolder returns the new folder's id, which serves as the parent for the next level.
        // This builds Inbox/Projekte/Alt.
        const QString projects = ews->addFolder("Projekte", inbox);
        ews->addFolder("Alt", projects);
        ews->addFolder("abrechnung", inbox);
        ews->addFolder("Systemordner", inbox);           // hidden by its prefix
        ews->addFolder("Privat", top);                   // directly below the top: not listed
        ews->addFolder("Kontakte", top, "IPF.Contact");  // on the skip list
        const QString archive = ews->addFolder("Archive", top);
        ews->addFolder("2023", archive);
        // Lies below the calendar and is missing from the expected names, so being nested in some
        // folder is not enough to be listed.
        ews->addFolder("Unter Kalender", ews->folderId("calendar"), "IPF.Appointment");
        auto c = connected();
        QVERIFY(c);
        const QJsonArray folders = c->get_folders();
        // The five standard folders come first in a fixed order, although the test never adds them
        // in that order. The others follow with each parent ahead of its children. "abrechnung"
        // stands before "Projekte", which a comparison by character code would reverse, so upper
        // and lower case must not decide.
        QCOMPARE(names(folders), (QStringList{"Inbox", "Sent Items", "Drafts", "Deleted Items", "Junk Email",
                                              "Archive", "2023", "abrechnung", "Projekte", "Alt"}));
        // Lookup by name works here because the listed names are unique; a second folder of the
        // same name would replace the first.
        QHash<QString, QJsonObject> by_name;
        for (const QJsonValue& v : folders)
            by_name.insert(v.toObject().value("name").toString(), v.toObject());
        // isNull is false for a missing key, which Qt reports as undefined. The entry must
        // therefore carry "parent" with an explicit null.
        QVERIFY(by_name.value("Inbox").value("parent").isNull());
        QCOMPARE(by_name.value("Inbox").value("path").toString(), QString("Inbox"));
        QCOMPARE(by_name.value("Projekte").value("parent").toString(), QString("Inbox"));
        QCOMPARE(by_name.value("Alt").value("path").toString(), QString("Inbox/Projekte/Alt"));
        // "parent" holds only the name of the direct parent, while "path" holds the whole chain
        // from the standard folder down.
        QCOMPARE(by_name.value("Alt").value("parent").toString(), QString("Projekte"));
        QCOMPARE(by_name.value("2023").value("path").toString(), QString("Archive/2023"));
        QCOMPARE(by_name.value("Inbox").value("id").toString(), inbox);
    }

    void listing()
    {
        const QString inbox = ews->folderId("inbox");
        ews->addItem(message(inbox, "Alt", "2024-01-01T08:00:00Z"));
        FakeEws::Item nosubject = message(inbox, "", "2024-03-01T09:00:00Z", {"", "labor@labor.test"});
        nosubject.to = {{"Anna Berg", kUser}, {"", "empfang@praxis.test"}};
        nosubject.cc = {{"Chef", "chef@praxis.test"}};
        nosubject.isRead = true;
        ews->addItem(nosubject);
        // The newest item in the inbox, but not a mail: the lists below must hold two entries
        // although the folder holds three.
        FakeEws::Item contact = message(inbox, "Visitenkarte", "2024-04-01T09:00:00Z");
        contact.kind = "Contact";
        ews->addItem(contact);
        ews->addItem(message(ews->folderId("sentitems"), "Gesendet", "2024-05-01T09:00:00Z"));
        auto c = connected();
        QVERIFY(c);
        // An unknown folder name falls back to the inbox when reading, "INBOX" shows that case
        // does not matter, and "posteingang" is accepted as the German name. All three must give
        // the same list.
        for (const QString& folder : {QString("Gibt es nicht"), QString("INBOX"), QString("posteingang")}) {
            const QJsonArray list = c->get_emails(folder, 10);
            QCOMPARE(list.size(), 2);
            const QJsonObject first = list.at(0).toObject();
            // The message of March comes before the one of January, and its empty subject is
            // replaced by a placeholder.
            QCOMPARE(first.value("subject").toString(), QString("(Kein Betreff)"));
            QCOMPARE(first.value("from").toString(), QString("labor@labor.test"));
            // A recipient with a display name is written as name and address in angle brackets,
            // one without as the bare address. Several are joined by a semicolon and a space.
            QCOMPARE(first.value("to").toString(), QString("Anna Berg <%1>; empfang@praxis.test").arg(kUser));
            QCOMPARE(first.value("cc").toString(), QString("Chef <chef@praxis.test>"));
            QCOMPARE(first.value("date").toString(), QString("2024-03-01T09:00:00Z"));
            QCOMPARE(first.value("is_read").toBool(), true);
            QCOMPARE(first.value("body").toString(), QString());
            QCOMPARE(list.at(1).toObject().value("from").toString(), QString("Dr. Weber <weber@klinik.test>"));
        }
        QCOMPARE(c->get_emails("Sent Items", 10).size(), 1);
        // The newest inbox item is the contact, yet a limit of 1 still yields one message. Items
        // that are left out do not use up the limit.
        QCOMPARE(c->get_emails("Inbox", 1).size(), 1);
    }

    void listing_stops_midway_with_what_it_has()
    {
        const QString inbox = ews->folderId("inbox");
        for (int i = 0; i < 5; ++i)
            ews->addItem(message(inbox, QString("M%1").arg(i), QString("2024-01-0%1T08:00:00Z").arg(i + 1)));
        auto c = connected();
        QVERIFY(c);
        // Set after the login, so that the connector is already connected when the detail step of
        // the listing fails.
        ews->failOperation("GetItem", "ErrorServerBusy");
        const QJsonArray list = c->get_emails("Inbox", 10);
        QCOMPARE(list.size(), 5); // recipients missing, messages kept
        // The loop dates M0 to the 1st and M4 to the 5th of January, so the newest-first order
        // also survives the failed step.
        QCOMPARE(list.at(0).toObject().value("subject").toString(), QString("M4"));
    }

    void body_marks_and_delete()
    {
        const QString inbox = ews->folderId("inbox");
        FakeEws::Item m = message(inbox, "Befund", "2024-01-01T08:00:00Z");
        m.body = "<p>Hallo</p>";
        m.bodyType = "HTML";
        const QString id = ews->addItem(m);
        // A valid id, but stored in Sent Items. It tests the calls that are given a folder name
        // along with the id.
        const QString foreign = ews->addItem(message(ews->folderId("sentitems"), "Weg", "2024-01-01T08:00:00Z"));
        auto c = connected();
        QVERIFY(c);
        QCOMPARE(c->get_email_body(id), QString("<p>Hallo</p>"));
        QVERIFY(c->mark_as_read(id));
        QVERIFY(ews->item(id).isRead);
        QVERIFY(c->mark_as_unread(id));
        QVERIFY(!ews->item(id).isRead);
        // The folder argument is a condition and not a hint: an item that exists elsewhere is
        // refused instead of being changed where it lies.
        QVERIFY(!c->mark_email_read(foreign, "Inbox"));
        QVERIFY(!c->delete_email(foreign, "Inbox"));
        QCOMPARE(ews->item(foreign).folderId, ews->folderId("sentitems"));
        // Not one DeleteItem request was sent, so the refusal came before the server was asked to
        // delete anything.
        QCOMPARE(ews->count("DeleteItem"), 0);
        QVERIFY(c->delete_email(id, "Inbox"));
        // Deleting moves the message to Deleted Items. The fake server keeps the id across the
        // move, which is why the old id still finds it.
        QCOMPARE(ews->item(id).folderId, ews->folderId("deleteditems"));
        QVERIFY(!c->delete_email("item-unbekannt", "Inbox"));
    }

    void folder_operations()
    {
        const QString inbox = ews->folderId("inbox");
        for (int i = 0; i < 3; ++i)
            ews->addItem(message(inbox, QString("M%1").arg(i), "2024-01-01T08:00:00Z"));
        auto c = connected();
        QVERIFY(c);
        // The result counts the messages that were really changed: 3 on the first call, 0 on the
        // second because none is left unread, then 3 again when all are set back to unread.
        QCOMPARE(c->mark_folder_read("Inbox"), 3);
        QCOMPARE(c->mark_folder_read("Inbox"), 0);
        QCOMPARE(c->mark_folder_unread("Posteingang"), 3);
        QVERIFY(c->create_folder("Labor", "Inbox"));
        // A missing parent makes the call fail; there is no fallback to the inbox as there is when
        // reading a list.
        QVERIFY(!c->create_folder("Labor2", "Fehlt"));
        QVERIFY(c->rename_folder("Labor", "Laborbefunde"));
        QVERIFY(!c->rename_folder("Fehlt", "X"));
        QVERIFY(c->move_folder("Laborbefunde", "Sent Items"));
        // The failed move must also leave the folder where the successful one put it, which the
        // parent check further down confirms.
        QVERIFY(!c->move_folder("Laborbefunde", "Fehlt"));
        auto moved = c->_find_folder_by_name("Laborbefunde");
        QVERIFY(moved);
        // Starts as false, so the check after the loop fails as well when no folder of that name
        // is found on the server.
        bool under_sent = false;
        for (const auto& f : ews->folders())
            if (f.name == "Laborbefunde")
                under_sent = f.parentId == ews->folderId("sentitems");
        QVERIFY(under_sent);
        QVERIFY(c->delete_folder("Laborbefunde"));
        for (const auto& f : ews->folders())
            if (f.name == "Laborbefunde")
                QCOMPARE(f.parentId, ews->folderId("deleteditems")); // recoverable
        QVERIFY(!c->delete_folder("Fehlt"));
    }

    void send_splits_addresses_and_skips_missing_files()
    {
        QTemporaryDir dir;
        const QString a = dir.filePath("befund.pdf"), b = dir.filePath("bild.png");
        QFile fa(a), fb(b);
        QVERIFY(fa.open(QIODevice::WriteOnly) && fa.write("%PDF-1.4 x") > 0);
        QVERIFY(fb.open(QIODevice::WriteOnly) && fb.write(QByteArray(3000, '\x89')) > 0);
        // Closing writes the buffered bytes to disk. The connector is given only paths, so the
        // files must be complete before it reads them.
        fa.close();
        fb.close();
        auto c = connected();
        QVERIFY(c);
        // The first argument splits at the commas into three parts, of which the empty middle one
        // is dropped, leaving two recipients. The cc text with spaces around it gives one, the
        // empty bcc gives none. Of the three paths one was never created; it is skipped and the
        // call still succeeds.
        QVERIFY(c->send_email("a@x.test,,b@y.test", "Befund <&>", "Text", " c@z.test ", "", {a, dir.filePath("fehlt.pdf"), b}));
        const QList<FakeEws::Item> sent = ews->sent();
        QCOMPARE(sent.size(), 1);
        // The characters that have a meaning in XML arrive unchanged, so the subject was escaped
        // properly in the request.
        QCOMPARE(sent[0].subject, QString("Befund <&>"));
        QCOMPARE(sent[0].to.size(), 2);
        // An address is a pair of display name and mail address, so second is the address.
        QCOMPARE(sent[0].to[0].second, QString("a@x.test"));
        QCOMPARE(sent[0].to[1].second, QString("b@y.test"));
        QCOMPARE(sent[0].cc.size(), 1);
        QCOMPARE(sent[0].bcc.size(), 0);
        QCOMPARE(sent[0].attachments.size(), 2);
        QCOMPARE(sent[0].attachments[0].name, QString("befund.pdf"));
        // Bytes of 0x89 are not valid UTF-8 on their own. Getting all 3000 back shows that the
        // content was not handled as text on the way.
        QCOMPARE(sent[0].attachments[1].content, QByteArray(3000, '\x89'));
        QCOMPARE(ews->items(ews->folderId("sentitems")).size(), 1); // a copy is kept
    }

    void attachments_of_a_sent_message()
    {
        FakeEws::Item m = message(ews->folderId("sentitems"), "Mit Anhang", "2024-01-01T08:00:00Z");
        // The explicit length of 2 is needed because the literal begins with a zero byte; without
        // it QByteArray would stop there and be empty.
        m.attachments = {{"brief.pdf", "application/pdf", "%PDF"}, {"ohne-typ.bin", "", QByteArray("\0\1", 2)}};
        m.internetMessageId = "<abc@praxis.test>";
        const QString id = ews->addItem(m);
        FakeEws::Item in = message(ews->folderId("inbox"), "Eingang", "2024-01-01T08:00:00Z");
        in.attachments = {{"laborwerte.csv", "text/csv", "a;b"}};
        in.internetMessageId = "<lab@labor.test>";
        ews->addItem(in);
        auto c = connected();
        QVERIFY(c);
        // An item id alone is enough to find the message, even though it lies in Sent Items and
        // not in the inbox.
        const QList<Attachment> list = c->get_attachments(id);
        QCOMPARE(list.size(), 2);
        QCOMPARE(list[0].name, QString("brief.pdf"));
        QCOMPARE(list[0].content, QByteArray("%PDF"));
        QCOMPARE(list[0].size, 4);
        // The second attachment was stored without a type, and the general binary type takes its
        // place.
        QCOMPARE(list[1].content_type, QString("application/octet-stream"));
        // An internet message id is searched in the inbox.
        const QList<Attachment> by_mid = c->get_attachments("<lab@labor.test>");
        QCOMPARE(by_mid.size(), 1);
        QCOMPARE(by_mid[0].name, QString("laborwerte.csv"));
        QVERIFY(c->get_attachments("<fehlt@x>").isEmpty());
    }

    void calendar_import_data()
    {
        QTest::addColumn<bool>("with_events");
        QTest::newRow("one refused") << true;
        QTest::newRow("none") << false;
    }

    void calendar_import()
    {
        QFETCH(bool, with_events);
        // The import covers a span around the present, so fixed dates would drop out of it sooner
        // or later. One value of now is used throughout, which keeps expected and stored dates
        // equal even when midnight passes during the test.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QString cal = ews->folderId("calendar");
        if (with_events) {
            for (int i = 0; i < 3; ++i) {
                FakeEws::Item e;
                e.kind = "CalendarItem";
                e.folderId = cal;
                e.subject = i == 1 ? "Abgelehnt" : QString("Termin %1").arg(i);
                // Only the date comes from now; the quoted part of the format is copied literally,
                // so every event starts at 10:00 UTC. Counting from i + 1 keeps even the first
                // event in the future, whatever the time of day.
                e.start = now.addDays(i + 1).toString("yyyy-MM-dd'T10:00:00Z'");
                e.end = now.addDays(i + 1).toString("yyyy-MM-dd'T11:00:00Z'");
                e.location = "Raum 2";
                e.body = "Besprechung";
                e.organizer = {"Chef", "chef@praxis.test"};
                e.required = {{"Anna", "anna@praxis.test"}, {"", "bert@praxis.test"}};
                ews->addItem(e);
            }
            // An event 40 days ahead lies outside the imported span. It must not be posted, and it
            // must not show up as skipped either.
            FakeEws::Item far;
            far.kind = "CalendarItem";
            far.folderId = cal;
            far.subject = "Zu spät";
            far.start = now.addDays(40).toString(Qt::ISODate);
            far.end = now.addDays(40).addSecs(3600).toString(Qt::ISODate);
            ews->addItem(far);
        }
        auto c = connected();
        QVERIFY(c);
        QList<QJsonObject> posted;
        // Stands in for the call that posts to the API. The return type is spelled out because it
        // cannot be deduced from the empty braces, which give a default reply that counts as a
        // refusal.
        const auto post = [&posted](const QString& path, const QJsonValue& body) -> servcon::ApiReply {
            if (path != "calendar/events/")
                return {};
            // Recorded before the answer is chosen, so the refused event is part of the three
            // posts counted below.
            posted.append(body.toObject());
            if (body.toObject().value("title").toString() == "Abgelehnt")
                return {};
            servcon::ApiReply created;
            created.ok = true;
            created.http_status = 201;
            created.value = QJsonObject{{"id", 1}};
            return created;
        };
        const QJsonObject stats = c->sync_calendar_to_quendal(post, "7");
        QVERIFY(stats.value("success").toBool());
        // Of the three posted events, "Termin 0" and "Termin 2" are accepted and "Abgelehnt" is
        // refused, giving 2 imported and 1 skipped. A refusal is only counted as skipped and
        // leaves the error list empty.
        QCOMPARE(stats.value("imported").toInt(), with_events ? 2 : 0);
        QCOMPARE(stats.value("skipped").toInt(), with_events ? 1 : 0);
        QCOMPARE(stats.value("updated").toInt(), 0);
        QVERIFY(stats.value("errors").toArray().isEmpty());
        QVERIFY(!stats.contains("error"));
        QCOMPARE(posted.size(), with_events ? 3 : 0);
        // Everything below reads the first posted event, which does not exist in the row without
        // events.
        if (!with_events)
            return;
        const QJsonObject first = posted.first();
        const QDateTime start_utc = QDateTime::fromString(now.addDays(1).toString("yyyy-MM-dd'T10:00:00Z'"), Qt::ISODate);
        // The start is sent as local time without a zone suffix: 10:00 UTC becomes 11:00 in Berlin
        // in winter and 12:00 in summer.
        QCOMPARE(first.value("start").toString(), start_utc.toLocalTime().toString("yyyy-MM-dd'T'HH:mm:ss"));
        QVERIFY(first.value("start").toString() != start_utc.toString("yyyy-MM-dd'T'HH:mm:ss")); // shifted to Berlin
        QCOMPARE(first.value("user_id").toString(), QString("7"));
        QCOMPARE(first.value("title").toString(), QString("Termin 0"));
        QCOMPARE(first.value("location").toString(), QString("Raum 2"));
        QCOMPARE(first.value("description").toString(), QString("Besprechung"));
        QCOMPARE(first.value("is_all_day").toBool(), false);
        QVERIFY(!first.value("exchange_id").toString().isEmpty());
        const QJsonArray events = c->get_calendar_events();
        QCOMPARE(events.at(0).toObject().value("required_attendees").toString(),
                 QString("Anna <anna@praxis.test>; bert@praxis.test"));
        // Organizer and attendees use the same address format as the mail listing.
        QCOMPARE(events.at(0).toObject().value("organizer").toString(), QString("Chef <chef@praxis.test>"));
    }

    void test_connection_reports_identity()
    {
        ews->addItem(message(ews->folderId("inbox"), "x", "2024-01-01T08:00:00Z"));
        ExchangeConnector c(kUser, kPassword, ews->endpoint());
        // No connect call comes first: test_connection does the login itself and reports the
        // outcome as an object with a text for the user.
        const QJsonObject r = c.test_connection();
        QVERIFY(r.value("success").toBool());
        QCOMPARE(r.value("message").toString(), QString("Verbindung erfolgreich"));
        const QJsonObject details = r.value("details").toObject();
        QCOMPARE(details.value("name").toString(), QString("Anna Berg"));
        QCOMPARE(details.value("email").toString(), QString(kUser));
        QCOMPARE(details.value("inbox_count").toInt(), 1);
        ExchangeConnector bad(kUser, "x", ews->endpoint());
        QCOMPARE(bad.test_connection().value("message").toString(), QString("Verbindung fehlgeschlagen"));
    }

    void soap_fault_and_dropped_connection()
    {
        auto c = connected();
        QVERIFY(c);
        // Injected only after the login, so the connection is already up when the fault occurs.
        ews->faultOperation("FindFolder", 1);
        QVERIFY(c->get_folders().isEmpty());
        ews->dropOperation("FindItem", 1);
        // A dropped connection gives an empty list, just as a SOAP fault does. The return value
        // alone does not tell a caller whether the folder is empty or the request failed.
        QVERIFY(c->get_emails().isEmpty());
        ews->clearInjections();
        QVERIFY(!c->get_folders().isEmpty()); // the connector goes on after both
    }

    void autodiscovery_second_url_answers()
    {
        FakeEws tls(FakeEws::Options{true, {"autodiscover.praxis.test"}, false});
        tls.addUser(kUser, kPassword);
        QVERIFY2(tls.start(), qPrintable(tls.errorString()));
        // Names the CA file that vouches for this server's certificate. It has to be set before
        // connect, because autodiscovery and the later EWS requests both use https here.
        qputenv("QUENDAL_MAIL_CA_FILE", tls.caCertFile().toUtf8());
        const QByteArray answer =
            "<?xml version=\"1.0\"?><Autodiscover xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/responseschema/2006\">"
            "<Response xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a\">"
            "<Account><AccountType>email</AccountType><Action>settings</Action>"
            "<Protocol><Type>EXCH</Type><EwsUrl>https://autodiscover.praxis.test/EWS/Exchange.asmx</EwsUrl></Protocol>"
            "</Account></Response></Autodiscover>";
        // The EwsUrl in this answer names the same host, so the requests after autodiscovery reach
        // this server too.
        tls.onPath("POST", "/autodiscover/autodiscover.xml", FakeEws::Raw{200, answer});
        // praxis.test itself answers nothing (port 9 is closed on loopback).
        set_connect_to({QString("praxis.test:443:127.0.0.1:9"),
                        QString("autodiscover.praxis.test:443:127.0.0.1:%1").arg(tls.port()),
                        QString("autodiscover.praxis.test:80:127.0.0.1:9")});
        // Without an endpoint argument the connector has to find the server from the domain of the
        // mail address: first praxis.test, then autodiscover.praxis.test.
        ExchangeConnector c(kUser, kPassword);
        QVERIFY(c.connect(3));
        QCOMPARE(c.endpoint(), QString("https://autodiscover.praxis.test/EWS/Exchange.asmx"));
        // The login went on to the discovered address within the same connect call.
        QCOMPARE(tls.count("GetFolder"), 1);
        qunsetenv("QUENDAL_MAIL_CA_FILE");
    }

    void autodiscovery_refuses_http_redirect()
    {
        // Only the http probe answers, with a redirect to another http address.
        ews->onPath("GET", "/autodiscover/autodiscover.xml",
                    FakeEws::Raw{302, {}, "text/plain",
                                 {{"Location", QString("http://autodiscover.praxis.test:%1/ad.xml").arg(ews->port()).toUtf8()}},
                                 false});
        // Each entry reads host, port, then the host and port really contacted. Both https
        // addresses lead to a closed port and only the http probe on port 80 reaches the fake
        // server. The last entry also leads the redirect target there, so a followed redirect
        // would show up in the log.
        set_connect_to({QString("praxis.test:443:127.0.0.1:9"), QString("autodiscover.praxis.test:443:127.0.0.1:9"),
                        QString("autodiscover.praxis.test:80:127.0.0.1:%1").arg(ews->port()),
                        QString("autodiscover.praxis.test:%1:127.0.0.1:%1").arg(ews->port())});
        ExchangeConnector c(kUser, kPassword);
        QVERIFY(!c.connect(3));
        const QList<FakeEws::Logged> log = ews->requests();
        QCOMPARE(log.size(), 1); // the probe, nothing after it
        QCOMPARE(log[0].method, QString("GET"));
        // The probe runs over plain http and must not carry a login.
        QVERIFY(log[0].authorization.isEmpty());
    }

    void move_item_rules()
    {
        const QString inbox = ews->folderId("inbox");
        const QString done = ews->addFolder("Erledigt", inbox);
        FakeEws::Item m = message(inbox, "Verschieben", "2024-01-01T08:00:00Z");
        m.internetMessageId = "<mv@praxis.test>";
        const QString id = ews->addItem(m);
        auto c = connected();
        QVERIFY(c);
        QString error;
        QVERIFY(!c->move_item(id, "Gibt es nicht", "INBOX", &error));
        // Unlike a listing, a move does not fall back to the inbox when the folder name is
        // unknown. The error text names the folder that was missing, and the message stays put.
        QCOMPARE(error, QString("Zielordner 'Gibt es nicht' nicht gefunden"));
        QCOMPARE(ews->item(id).folderId, inbox);
        // An internet message id in angle brackets is accepted in place of the item id.
        QVERIFY2(c->move_item("<mv@praxis.test>", "Erledigt", "INBOX", &error), qPrintable(error));
        QCOMPARE(ews->item(id).folderId, done);
        // From a folder that does not hold it: nothing moves.
        QVERIFY(!c->move_item(id, "Sent Items", "Inbox", &error));
        // The target of the last call does exist, so the refusal comes from the source: the
        // message already lies in "Erledigt" and no longer in the inbox.
        QCOMPARE(ews->item(id).folderId, done);
    }

    void move_exchange_email_needs_a_server()
    {
        QString error;
        // The account has an address but no exchange_url. The function reports this as an error of
        // its own and does not turn to autodiscovery.
        QVERIFY(!mail::move_exchange_email(QJsonObject{{"email", kUser}}, "x", "Erledigt", "INBOX", &error));
        QCOMPARE(error, QString("Exchange-Server nicht konfiguriert"));
    }

    void push_count_rule_data()
    {
        QTest::addColumn<QList<int>>("counts");
        QTest::addColumn<QList<bool>>("notified");
        QTest::newRow("rise") << QList<int>{5, 6, 6, 8} << QList<bool>{false, true, false, true};
        // After the drop from 5 to 3 the comparison value must be 3, or the new message that
        // raises the count to 4 would go unnoticed.
        QTest::newRow("two gone, one new") << QList<int>{5, 3, 4} << QList<bool>{false, false, true};
    }

    void push_count_rule()
    {
        QFETCH(QList<int>, counts);
        QFETCH(QList<bool>, notified);
        // The loop never assigns last itself; push_count_rises updates it through the argument. In
        // the first row 5, 6, 6, 8 this gives no, yes, no, yes, since the second 6 is compared
        // with the first.
        int last = counts.first();
        for (int i = 0; i < counts.size(); ++i)
            QCOMPARE(mail::push_count_rises(last, counts[i]), notified[i]);
    }

    void push_thread_reports_new_mail()
    {
        // Must be set before the push starts, so that the test does not have to wait for the
        // normal polling interval.
        set_interval_override("mail.exchange_poll", 50);
        const QString inbox = ews->folderId("inbox");
        ews->addItem(message(inbox, "Da", "2024-01-01T08:00:00Z"));
        // The password is read from the key imap_password for Exchange accounts as well.
        const QJsonObject account{{"email", kUser}, {"imap_password", kPassword}, {"exchange_url", ews->endpoint()},
                                  {"server_type", "exchange"}};
        mail::EmailPushService service;
        QSignalSpy spy(&service, &mail::EmailPushService::new_email_notification);
        service.start_push_for(account, "Inbox", "7");
        QVERIFY(service.exchange_notifier(kUser));
        // The new message may be added only after the first count is taken. Otherwise it would be
        // part of the starting value and no rise would be seen.
        QTRY_VERIFY(ews->count("GetFolder") >= 3); // connect, first count, a poll
        // The message that was there from the start must not be reported.
        QCOMPARE(spy.size(), 0);
        ews->addItem(message(inbox, "Neu", "2024-01-02T08:00:00Z"));
        // Waits with a running event loop until the signal arrives, and fails if it does not come
        // in time.
        QTRY_COMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QString(kUser));
        QCOMPARE(spy.at(0).at(2).toString(), QString("exchange"));
        auto* t = service.exchange_notifier(kUser);
        service.stop_all();
        // stop_all also removes the notifier from the service, so the lookup by address returns
        // null afterwards.
        QVERIFY(!service.exchange_notifier(kUser));
        Q_UNUSED(t);
    }

    void fetch_workers()
    {
        const QString inbox = ews->folderId("inbox");
        ews->addFolder("Labor", inbox);
        ews->addItem(message(inbox, "Befund", "2024-01-01T08:00:00Z"));
        const QJsonObject account{{"email", kUser}, {"imap_password", kPassword}, {"exchange_url", ews->endpoint()}};
        mail::ExchangeFolderFetchThread folders(account);
        // The spy is attached before start, as the result comes only through the signal and could
        // otherwise be missed.
        QSignalSpy fspy(&folders, &mail::ExchangeFolderFetchThread::folders_fetched);
        QVERIFY(folders.start());
        QTRY_COMPARE(fspy.size(), 1);
        const QJsonArray fl = fspy.at(0).at(0).toJsonArray();
        // Stays empty if "Labor" is not in the list, which makes the comparisons below fail.
        QJsonObject labor;
        for (const QJsonValue& v : fl)
            if (v.toObject().value("name") == "Labor")
                labor = v.toObject();
        QCOMPARE(labor.value("parent").toString(), QString("Inbox"));
        QCOMPARE(labor.value("delimiter").toString(), QString("/"));
        QCOMPARE(labor.value("original_name").toString(), QString("Labor"));

        mail::ExchangeFetchThread fetch(account);
        QSignalSpy espy(&fetch, &mail::ExchangeFetchThread::emails_fetched);
        QVERIFY(fetch.start());
        QTRY_COMPARE(espy.size(), 1);
        QCOMPARE(espy.at(0).at(0).toJsonArray().at(0).toObject().value("subject").toString(), QString("Befund"));

        // A stopped fetch delivers nothing.
        ews->setDelay("FindItem", 800);
        mail::ExchangeFetchThread stopped(account);
        QSignalSpy sspy(&stopped, &mail::ExchangeFetchThread::emails_fetched);
        QSignalSpy serr(&stopped, &mail::ExchangeFetchThread::error_occurred);
        QSignalSpy sdone(&stopped, &mail::MailWorker::finished);
        QVERIFY(stopped.start());
        // Stops the worker about 200 ms after its start, while the delay of 800 ms keeps the
        // message search from being answered.
        QTest::qWait(200);
        stopped.stop();
        // Waiting for finished comes first, because the two zero counts below prove nothing while
        // the worker may still be running. A stop is neither a result nor an error, yet finished
        // is still sent once.
        QTRY_COMPARE(sdone.size(), 1);
        QCOMPARE(sspy.size(), 0);
        QCOMPARE(serr.size(), 0);

        // The delay on FindItem is still set, but a wrong password ends the worker at the login,
        // before any search.
        const QJsonObject wrong{{"email", kUser}, {"imap_password", "x"}, {"exchange_url", ews->endpoint()}};
        mail::ExchangeFetchThread failing(wrong);
        QSignalSpy ferr(&failing, &mail::ExchangeFetchThread::error_occurred);
        QVERIFY(failing.start());
        QTRY_COMPARE(ferr.size(), 1);
        QCOMPARE(ferr.at(0).at(0).toString(), QString("Verbindung zu Exchange fehlgeschlagen (Timeout oder Fehler)"));
    }
};

// Provides an application object without a GUI, so signals and waits work on machines without a
// display. The moc file is included below because the class with Q_OBJECT is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(TestExchangeConnector)
#include "test_exchange_connector.moc"
