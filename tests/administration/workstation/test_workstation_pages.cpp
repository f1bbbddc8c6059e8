// The workstation, auto-scan and server pages against the fake practice
// server: the record read and written per workstation, the scanner list
// from SANE's test backend, the connection test against fake servers on
// 127.0.0.x, and the server address files in a temporary HOME.
#include "administration/workstation/workstation_pages.h"
#include "archive/scanner/fake_scanner_backend.h"
#include "archive/scanner/sane_backend.h"
#include "archive/scanner/scanner_backend.h"
#include "core/clock.h"
#include "core/edit/record_edit.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/startup/discovery.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::FakeSettingsHost;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// The one key the tests use: initTestCase() writes it to the machine-id file, and set_record() and
// record() look it up in the server's table, so the page's request path and the stored record meet
// on the same value.
const QString kUuid = QStringLiteral("4c4c4544-0042-3510-8052-b7c04f4e3732");

// The settings table behind the fake practice server. Both the request handlers and the test body
// touch it, so records is read and changed under lock.
struct Stored {
    QMutex lock;
    QHash<QString, QJsonObject> records;
    // While true, PATCH and POST are answered with 500 and leave records unchanged; GET still
    // answers, so a page can load and then fail to save.
    bool refuse_writes = false;
};

// A file that cannot be opened yields "<missing>", so a comparison tells it apart from a file that
// exists but is empty.
QString file_text(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<missing>");
}

} // namespace

// The servers and the temporary HOME live for the whole run, while init() empties the table, the
// request logs and the data folder before every test, so no test may count on what an earlier one
// stored.
class TestWorkstationPages : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    FakeServer server;
    // Shared so that each handler registered in serve() holds its own reference to the table
    // instead of reaching it through the test object.
    std::shared_ptr<Stored> stored = std::make_shared<Stored>();
    // The connection test's peers, all on one port.
    std::vector<std::unique_ptr<FakeServer>> peers;
    // Stays 0 until the first peer has started; from then on it holds the port that peer got,
    // which the others must take as well.
    int peer_port = 0;

    // Registers the three routes the workstation and auto-scan pages use. Each handler takes the
    // lock for its whole run, so a merge and the reply made from it belong together.
    void serve()
    {
        auto s = stored;
        server.onRegex("GET", "settings/system/([^/]+)", [s](const RecordedRequest& r) {
            QMutexLocker lock(&s->lock);
            // An unknown UUID gives an empty object and not an error, which is how a workstation
            // without a record looks to the page.
            return Reply::json(s->records.value(r.captures.value(0)));
        });
        server.onRegex("PATCH", "settings/system/([^/]+)", [s](const RecordedRequest& r) {
            QMutexLocker lock(&s->lock);
            if (s->refuse_writes)
                return Reply::error(500, "Datenbankfehler");
            // operator[] adds an empty object for an unknown UUID, so the emptiness check below
            // stands for "no such record". The entry left behind does no harm to later reads,
            // because GET answers an empty object for it either way.
            QJsonObject& rec = s->records[r.captures.value(0)];
            if (rec.isEmpty())
                return Reply::error(404, "Kein Arbeitsplatz");
            const QJsonObject body = r.jsonObject();
            // Merges key by key: keys the body does not carry keep their stored value, and those
            // it does carry win. A page that sends an outdated scanpath would therefore overwrite
            // the newer one, which autoscanSaveKeepsNewScanFolder() looks for.
            for (auto it = body.begin(); it != body.end(); ++it)
                rec.insert(it.key(), it.value());
            return Reply::json(rec);
        });
        server.on("POST", "settings/system", [s](const RecordedRequest& r) {
            QMutexLocker lock(&s->lock);
            if (s->refuse_writes)
                return Reply::error(500, "Datenbankfehler");
            const QJsonObject body = r.jsonObject();
            // The key comes from the body, not from the path, so the page must send its UUID along
            // when it creates a record. A second POST for the same UUID would replace the record
            // whole.
            s->records.insert(body.value("uuid").toString(), body);
            return Reply::json(body, 201);
        });
    }

    // Builds a page on a fresh fake host, which records accepts and messages. The page comes back
    // as a plain pointer next to the owning host, so callers keep the host for as long as they use
    // the page.
    template <class Page>
    std::pair<std::unique_ptr<FakeSettingsHost>, Page*> page_in_host()
    {
        auto host = std::make_unique<FakeSettingsHost>();
        auto* page = new Page(host.get(), FakeSettingsHost::page_args());
        // Moving the unique_ptr does not move the host itself, so the pointer the page was given
        // stays valid.
        return {std::move(host), page};
    }

    // Everything other than GET that reached the practice server since init() last cleared its
    // log, in the order the log has it.
    QList<RecordedRequest> writes() const
    {
        QList<RecordedRequest> out;
        for (const RecordedRequest& r : server.requests())
            if (r.method != "GET")
                out.append(r);
        return out;
    }

    // Replaces the whole record, unlike the PATCH handler, which merges. It takes the
    // non-recursive lock itself, so calling it with the lock already held would deadlock.
    void set_record(const QJsonObject& record)
    {
        QMutexLocker lock(&stored->lock);
        stored->records.insert(kUuid, record);
    }

    // Returns a copy, and an empty object when nothing is stored, so the caller can compare values
    // without holding the lock.
    QJsonObject record()
    {
        QMutexLocker lock(&stored->lock);
        return stored->records.value(kUuid);
    }

    // Sums over all peers, because the connection tests ask only whether any address was contacted
    // at all.
    int peer_requests() const
    {
        int n = 0;
        for (const auto& p : peers)
            n += p->requestCount();
        return n;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // HOME is redirected before any configuration or address file is touched, so that those
        // land in the temporary folder and not in the home of whoever runs the tests.
        qputenv("HOME", home.path().toUtf8());
        logging::set_stderr_enabled(false);
        set_secret_store(std::make_shared<MemorySecretStore>());
        QFile id(home.filePath("machine-id"));
        QVERIFY(id.open(QIODevice::WriteOnly));
        // The line end is part of the test data: workstationWithoutRecord() expects the bare UUID
        // on the page, so the reader has to strip it.
        id.write(kUuid.toUtf8() + "\n");
        id.close();
        wsuuid::set_machine_id_files({home.filePath("machine-id")});
        QVERIFY(server.start());
        serve();
        // Needs the running server, whose base URL is known only after start().
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("anna"));
        // Answers in place of a dialog and logs the message. The warning does not fail a test by
        // itself; it shows in the output what came up.
        msg::set_hook([](const msg::Request& r) {
            qWarning() << "unexpected message" << r.title << r.text;
            return QMessageBox::Ok;
        });

        // Peers of the connection test: one port, one loopback address each.
        const QList<std::pair<QString, Reply>> answers{
            {"127.0.0.2", Reply::json(QJsonObject{{"Server", "quenDal"}})},
            {"127.0.0.3", Reply::json(QJsonObject{{"Server", "other"}})},
            {"127.0.0.4", Reply::text("It works!")},
            {"127.0.0.5", Reply::error(503, "Wartung")},
            {"127.0.0.6", Reply::json(QJsonObject{{"Server", "quenDal"}}).withDelay(3000)},
            {"::1", Reply::json(QJsonObject{{"Server", "quenDal"}})},
        };
        for (const auto& [host, reply] : answers) {
            FakeServer::Options o;
            o.host = host;
            // The first peer asks for port 0 and gets a free one from the system; each later peer
            // asks for that same number on its own address. If it is taken there, start() fails
            // and the check below names the host.
            o.port = peer_port;
            auto peer = std::make_unique<FakeServer>(o);
            QVERIFY2(peer->start(), qPrintable(host + ": " + peer->errorString()));
            peer_port = peer->port();
            peer->on("GET", "/", reply);
            peers.push_back(std::move(peer));
        }
        // The address fields accept a host without a port ("host:80" is refused), so the port
        // shared by the peers is handed over through the environment, once the loop has settled
        // it.
        qputenv("QUENDAL_SERVER_PORT", QByteArray::number(peer_port));
    }

    // Qt Test runs this before each test function and, for data-driven ones, before each row, so
    // rows cannot see each other's records, requests or files.
    void init()
    {
        QMutexLocker lock(&stored->lock);
        stored->records.clear();
        stored->refuse_writes = false;
        // The lock covers only the table; it is released here so that the remaining resets run
        // without it.
        lock.unlock();
        servcon::invalidate_cache();
        server.clearLog();
        for (const auto& p : peers)
            p->clearLog();
        // Removes the saved server addresses, and also the folders serverSaveRefused() puts in
        // their place, hence the recursive removal.
        QDir(home.filePath("quendal")).removeRecursively();
    }

    void cleanupTestCase()
    {
        dialogs::set_file_hook({});
        // Gives background work up to ten seconds to end before the test object and its servers
        // are destroyed.
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(10));
    }

    // ---- workstation page ----

    // No record: host name and UUID shown; the save creates the record with
    // the five fields and the UUID and ends the dialog; a new dialog's
    // auto-scan save then updates that record.
    void workstationWithoutRecord()
    {
        {
            // The inner block destroys host and page before the auto-scan part, so that page has
            // only the server's record to learn the scan folder from.
            auto [host, page] = page_in_host<WorkstationPage>();
            QTRY_VERIFY(page->loaded());
            QCOMPARE(page->field("name")->text(), workstation::host_name());
            // Two empty strings would pass the comparison above, so the name is also required to
            // be non-empty.
            QVERIFY(!page->field("name")->text().isEmpty());
            QCOMPARE(page->client_id()->text(), kUuid);
            page->field("bdtpath")->setText("/daten/bdt");
            page->field("bdtfile")->setText("patient.bdt");
            page->field("scanpath")->setText("/daten/scan");
            page->field("descr")->setText("Empfang links");
            page->lokalupdate();
            // The save is answered asynchronously; this macro runs the event loop until the count
            // is reached or its time is up.
            QTRY_COMPARE(host->accepts, 1);
            QVERIFY(host->messages.isEmpty());
        }
        const QList<RecordedRequest> sent = writes();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].method, QString("POST"));
        QCOMPARE(sent[0].path, QString("/settings/system"));
        const QJsonObject body = sent[0].jsonObject();
        // QJsonObject returns its keys sorted, so the expected list is in alphabetical order and
        // not in the order of the fields.
        QCOMPARE(body.keys(), (QStringList{"bdtfile", "bdtpath", "descr", "name", "scanpath", "uuid"}));
        QCOMPARE(body.value("uuid").toString(), kUuid);
        QCOMPARE(body.value("name").toString(), workstation::host_name());

        auto [host, page] = page_in_host<AutoScanPage>();
        QTRY_VERIFY(page->loaded());
        page->enabled_box()->setChecked(true);
        page->_autoscan_save();
        QTRY_COMPARE(host->messages.size(), 1);
        // value(0) gives a default request when no PATCH was sent, so that case fails in the
        // comparisons below instead of reading past the end of the list.
        const RecordedRequest patch = server.requestsTo("PATCH", "/settings/system/" + kUuid).value(0);
        // The auto-scan page sends the scan folder too, with the value the other page has just
        // stored.
        QCOMPARE(patch.jsonObject().value("scanpath").toString(), QString("/daten/scan"));
        QCOMPARE(patch.jsonObject().value("autoscan_enabled"), QJsonValue(true));
        QCOMPARE(host->accepts, 0);
    }

    // An auto-scan page opened before the workstation save does not write
    // the scan folder back as it was.
    void autoscanSaveKeepsNewScanFolder()
    {
        set_record({{"uuid", kUuid}, {"name", "Empfang"}, {"scanpath", "/alt"}, {"bdtpath", "/bdt"}});
        auto [scan_host, scan_page] = page_in_host<AutoScanPage>();
        // The wait matters: the page must have read "/alt" before the other page changes it, or it
        // would simply load "/neu" and the test would prove nothing.
        QTRY_VERIFY(scan_page->loaded());
        {
            auto [host, page] = page_in_host<WorkstationPage>();
            QTRY_VERIFY(page->loaded());
            QCOMPARE(page->field("name")->text(), QString("Empfang"));
            page->field("scanpath")->setText("/neu");
            page->lokalupdate();
            QTRY_COMPARE(host->accepts, 1);
        }
        // With a record already present, the workstation page has to update it and not create a
        // second one.
        QCOMPARE(server.requestsTo("POST", "/settings/system").size(), 0);
        scan_page->_autoscan_save();
        QTRY_COMPARE(scan_host->messages.size(), 1);
        QCOMPARE(record().value("scanpath").toString(), QString("/neu"));
        // The record was set without a resolution, so 300 is the page's own preselected value
        // being stored.
        QCOMPARE(record().value("autoscan_dpi"), QJsonValue(300));
    }

    void workstationSaveFails()
    {
        stored->refuse_writes = true;
        auto [host, page] = page_in_host<WorkstationPage>();
        QTRY_VERIFY(page->loaded());
        page->field("scanpath")->setText("/daten/scan");
        page->lokalupdate();
        QTRY_COMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages[0].title, QString("Fehler"));
        // The message is the page's own text, not the "Datenbankfehler" from the server's reply.
        QCOMPARE(host->messages[0].text, QString("Keine Antwort vom Server"));
        QCOMPARE(host->accepts, 0);
        QCOMPARE(page->field("scanpath")->text(), QString("/daten/scan"));
        // The input is kept and the button usable again, so the user can retry without typing
        // anything anew.
        QVERIFY(page->save_button()->isEnabled());
    }

    // The server stored the save and the connection dropped: the record read
    // again holds it, so it counts as saved; when the write did not arrive,
    // the page says so and keeps the input.
    void workstationSaveWithoutAnswer_data()
    {
        QTest::addColumn<bool>("stores");
        QTest::newRow("stored") << true;
        QTest::newRow("not stored") << false;
    }
    void workstationSaveWithoutAnswer()
    {
        QFETCH(bool, stores);
        set_record({{"uuid", kUuid}, {"name", "Empfang"}, {"scanpath", "/alt"}});
        // The filter sees the reply after the PATCH handler has merged the record and released the
        // lock, so it can call set_record(). For "not stored" it puts "/alt" back, as if the write
        // had never arrived; in both rows the page gets a dropped connection instead of an answer.
        server.setAnswerFilter([this, stores](const RecordedRequest& r, Reply& reply) {
            if (r.method != "PATCH")
                return;
            if (!stores)
                set_record({{"uuid", kUuid}, {"name", "Empfang"}, {"scanpath", "/alt"}});
            reply = Reply::dropConnection();
        });
        auto [host, page] = page_in_host<WorkstationPage>();
        QTRY_VERIFY(page->loaded());
        page->field("scanpath")->setText("/daten/scan");
        // Created before the save starts, so that the signal cannot be missed.
        QSignalSpy done(page, &WorkstationPage::save_finished);
        page->lokalupdate();
        QVERIFY(done.wait(10000));
        // Taken out before the comparisons, because a failing QCOMPARE leaves the function at once
        // and the filter would go on dropping connections in later tests.
        server.setAnswerFilter({});
        // Exactly one PATCH: after the drop the page may read the record again but must not send
        // the write a second time.
        QCOMPARE(server.requestsTo("PATCH", "/settings/system/" + kUuid).size(), 1);
        QCOMPARE(done.first().first().toBool(), stores);
        if (stores) {
            QCOMPARE(host->accepts, 1);
            QVERIFY(host->messages.isEmpty());
        } else {
            QCOMPARE(host->accepts, 0);
            QCOMPARE(host->messages.size(), 1);
            QCOMPARE(host->messages[0].text, edit::not_arrived_text());
            QCOMPARE(page->field("scanpath")->text(), QString("/daten/scan"));
        }
    }

    void browseDest_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("shown");
        QTest::newRow("scan folder chosen") << "scanpath" << "/mnt/scans" << "/mnt/scans";
        QTest::newRow("bdt folder chosen") << "bdtpath" << "/mnt/bdt" << "/mnt/bdt";
        QTest::newRow("cancelled") << "scanpath" << "" << "/vorher";
    }
    void browseDest()
    {
        QFETCH(QString, target);
        QFETCH(QString, chosen);
        QFETCH(QString, shown);
        auto [host, page] = page_in_host<WorkstationPage>();
        QTRY_VERIFY(page->loaded());
        page->field(target)->setText("/vorher");
        dialogs::FileRequest asked;
        // The hook refers to asked and chosen, which are locals of this function, so it is removed
        // right after the call. An empty list plays the cancelled dialog, after which the field
        // must still show "/vorher".
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest& r) {
            asked = r;
            return chosen.isEmpty() ? QStringList() : QStringList{chosen};
        });
        page->browse_dest(target);
        dialogs::set_file_hook({});
        QCOMPARE(asked.title, QString("Ziel-Verzeichnis wählen"));
        QCOMPARE(asked.proposed, QString("/vorher"));
        QCOMPARE(page->field(target)->text(), shown);
    }

    // ---- auto-scan page ----

    void autoscanLoadsStoredValues()
    {
        set_record({{"uuid", kUuid}, {"autoscan_enabled", true}, {"autoscan_scanner", "X"}, {"autoscan_dpi", 600},
                    {"autoscan_color", false}, {"autoscan_poll_interval", 7}});
        auto [host, page] = page_in_host<AutoScanPage>();
        QTRY_VERIFY(page->loaded());
        QVERIFY(page->enabled_box()->isChecked());
        QCOMPARE(page->status_label()->text(), QString("Status: Aktiviert"));
        QVERIFY(page->status_label()->styleSheet().contains("#2d8a2d"));
        // No search has run yet, so the stored name itself must be offered as an entry for the box
        // to show it.
        QCOMPARE(page->scanner_box()->currentText(), QString("X"));
        QCOMPARE(page->dpi_box()->currentText(), QString("600"));
        QCOMPARE(page->color_box()->currentIndex(), 1);
        QCOMPARE(page->interval_box()->currentText(), QString("3")); // 7 is no choice: left as it was
        page->_autoscan_save();
        QTRY_COMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages[0].title, QString("Auto-Scan"));
        QCOMPARE(page->status_label()->text(), QString("Status: Aktiviert — wird beim nächsten App-Start wirksam"));
        const QJsonObject saved = record();
        QCOMPARE(saved.value("autoscan_scanner").toString(), QString("X"));
        QCOMPARE(saved.value("autoscan_dpi"), QJsonValue(600));
        // The save writes what the box shows: 7 was stored, the box stayed at 3, and so 3 replaces
        // 7 in the record.
        QCOMPARE(saved.value("autoscan_poll_interval"), QJsonValue(3));
        QCOMPARE(saved.value("autoscan_color"), QJsonValue(false));
    }

    void autoscanSaveFails()
    {
        stored->refuse_writes = true;
        auto [host, page] = page_in_host<AutoScanPage>();
        QTRY_VERIFY(page->loaded());
        page->_autoscan_save();
        QTRY_COMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages[0].text, QString("Keine Antwort vom Server"));
        // A failed save must not announce an activation, so the status still reads as it does for
        // a workstation without a record.
        QCOMPARE(page->status_label()->text(), QString("Status: Nicht aktiv"));
    }

    // SANE's test backend: its devices listed after the automatic entry; a
    // stored name that is not among them gives way to the automatic entry.
    void autoscanSearchWithSane()
    {
        scan::set_backend(nullptr);
        // Has to be set by whoever starts the test. Without it the test stops here instead of
        // asking the scanners configured on the machine.
        QVERIFY(qEnvironmentVariableIsSet("SANE_CONFIG_DIR"));
        QStringList expected;
        for (const scan::ScanDevice& d : scan::SaneBackend().devices())
            expected << d.name;
        QVERIFY2(!expected.isEmpty(), "no SANE test device");

        set_record({{"uuid", kUuid}, {"autoscan_scanner", "X"}});
        auto [host, page] = page_in_host<AutoScanPage>();
        QTRY_VERIFY(page->loaded());
        QSignalSpy listed(page, &AutoScanPage::scanners_listed);
        page->_autoscan_refresh_scanners();
        // Checked before the event loop runs again, so the button has to be locked within the call
        // itself and not when the search reports back.
        QVERIFY(!page->refresh_button()->isEnabled());
        QCOMPARE(page->refresh_button()->text(), QString("Suche..."));
        QVERIFY(listed.wait(15000));
        QStringList shown;
        // Starts at 1 because entry 0 is the automatic choice, which the backend does not list.
        for (int i = 1; i < page->scanner_box()->count(); ++i)
            shown << page->scanner_box()->itemText(i);
        QCOMPARE(shown, expected);
        QCOMPARE(page->scanner_box()->currentIndex(), 0);
        QVERIFY(page->refresh_button()->isEnabled());
        QCOMPARE(page->refresh_button()->text(), QString("Aktualisieren"));

        // A found one chosen stays chosen through the next search.
        page->scanner_box()->setCurrentIndex(1);
        page->_autoscan_refresh_scanners();
        // wait() needs a new emission and is not satisfied by the one from the first search, so
        // the same spy serves again.
        QVERIFY(listed.wait(15000));
        QCOMPARE(page->scanner_box()->currentText(), expected.first());
        QCOMPARE(page->values().value("autoscan_scanner").toString(), expected.first());
    }

    void autoscanSearchFindsNone()
    {
        auto none = std::make_shared<scan::FakeScannerBackend>();
        scan::set_backend(none);
        // Shortens the search limit, so that finding nothing is reported well within the wait
        // below.
        set_interval_override("scanner.discovery_limit", 200);
        auto [host, page] = page_in_host<AutoScanPage>();
        QTRY_VERIFY(page->loaded());
        QSignalSpy listed(page, &AutoScanPage::scanners_listed);
        page->_autoscan_refresh_scanners();
        QVERIFY(listed.wait(5000));
        QCOMPARE(page->scanner_box()->count(), 1);
        QCOMPARE(page->status_label()->text(), QString("Status: Kein Scanner gefunden"));
        QVERIFY(page->status_label()->styleSheet().contains("#e74c3c"));
        // Removes the fake, so that later tests do not search with it.
        scan::set_backend(nullptr);
    }

    // The automatic entry is stored as the empty name in any language.
    void autoscanEnglishStoresEmptyScanner()
    {
        i18n::install(qApp, "en");
        set_record({{"uuid", kUuid}, {"autoscan_scanner", "Kanzlei-ADF"}});
        auto [host, page] = page_in_host<AutoScanPage>();
        QTRY_VERIFY(page->loaded());
        const QString automatic = page->scanner_box()->itemText(0);
        // German is restored before the first check that could end the function, since the other
        // tests compare German texts.
        i18n::install(qApp, "de");
        // Makes sure the entry really was translated; with the German text the test would not show
        // that storing is independent of the language.
        QVERIFY2(automatic != QString("Automatisch (erster verfügbarer Scanner)"), qPrintable(automatic));
        page->scanner_box()->setCurrentIndex(0);
        page->_autoscan_save();
        QTRY_COMPARE(host->messages.size(), 1);
        // Compares with an empty string value. A key left out of the record would be undefined and
        // fail here.
        QCOMPARE(record().value("autoscan_scanner"), QJsonValue(QString()));
    }

    // ---- server page ----

    void connectionShown_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("shown");
        QTest::newRow("practice server") << "http://192.168.1.100:8000/" << "192.168.1.100:8000";
        QTest::newRow("other port") << "http://127.0.0.1:8123/" << "127.0.0.1:8123";
        // The brackets have to stay, or the port could not be told from the last group of the
        // address.
        QTest::newRow("IPv6") << "http://[fd00::5]:8000/" << "[fd00::5]:8000";
        QTest::newRow("relay") << "https://relay.praxis.example/" << "relay.praxis.example";
        QTest::newRow("nothing") << "" << "";
    }
    void connectionShown()
    {
        QFETCH(QString, base);
        QFETCH(QString, shown);
        QCOMPARE(workstation::connection_shown(base), shown);
    }

    void connectionTest_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("probed");
        // Taken from the page's own code, so the refusal rows check that an address is refused and
        // not how the refusal is worded.
        const QString refused = workstation::refused_address().text;
        QTest::newRow("practice server") << "127.0.0.2" << "Verbindung erfolgreich! Kalvoria-Server gefunden." << true;
        QTest::newRow("another JSON server") << "127.0.0.3" << "Server gefunden, aber es ist kein Kalvoria-Server." << true;
        QTest::newRow("text body") << "127.0.0.4" << "Ungültige Serverantwort." << true;
        QTest::newRow("503") << "127.0.0.5" << "Verbindung fehlgeschlagen (HTTP 503)." << true;
        // Covers two things: the spaces around the address must be trimmed, and this peer answers
        // after 3000 ms, far beyond the 500 set in connectionTest().
        QTest::newRow("no answer") << " 127.0.0.6 " << "Zeitüberschreitung - Server antwortet nicht." << true;
        // No peer listens on this address, so the connection fails and no request is counted.
        QTest::newRow("nothing listening") << "127.0.0.9" << "Verbindungsfehler - Server nicht erreichbar." << false;
        // Typed without brackets, although a URL needs them around an IPv6 host; the success text
        // shows that the peer on ::1 was reached.
        QTest::newRow("IPv6 literal") << "::1" << "Verbindung erfolgreich! Kalvoria-Server gefunden." << true;
        QTest::newRow("empty") << "  " << "Bitte geben Sie eine IP-Adresse ein." << false;
        QTest::newRow("path") << "a/b" << refused << false;
        QTest::newRow("user part") << "x@y" << refused << false;
        QTest::newRow("port") << "host:80" << refused << false;
    }
    void connectionTest()
    {
        QFETCH(QString, address);
        QFETCH(QString, text);
        QFETCH(bool, probed);
        set_interval_override(workstation::CONNECTION_TEST_TIMEOUT, 500);
        auto [host, page] = page_in_host<ServerPage>();
        for (const QString kind : {"local", "vpn"}) {
            QSignalSpy done(page, &ServerPage::test_finished);
            page->address(kind)->setText(address);
            page->test_server_connection(kind);
            // An address that is refused or empty may finish inside the call, before wait()
            // starts. The signal is then already in the spy, and waiting for another one would run
            // into the limit.
            if (done.isEmpty())
                QVERIFY(done.wait(5000));
            QCOMPARE(page->status(kind)->text(), text);
            QVERIFY(page->test_button(kind)->isEnabled());
        }
        QCOMPARE(page->status("local")->styleSheet().contains("bold"), text.startsWith("Verbindung erfolgreich"));
        QCOMPARE(peer_requests() > 0, probed);
        // The addresses are typed in by the user and may belong to any machine, so the access
        // token set in initTestCase() must not be sent along.
        for (const auto& p : peers)
            for (const RecordedRequest& r : p->requests())
                QVERIFY(!r.hasHeader("Authorization"));
        QCOMPARE(writes().size(), 0);
    }

    void serverPageReadsFiles()
    {
        discovery::ensure_data_dir();
        // Written before the page is built, since the checks below expect the fields filled right
        // after construction. The space and the line end must not show up in the field or in the
        // configuration.
        QVERIFY(write_file_atomic(discovery::local_server_file(), " 192.168.1.100\n"));
        auto [host, page] = page_in_host<ServerPage>();
        QCOMPARE(page->address("local")->text(), QString("192.168.1.100"));
        QCOMPARE(page->address("vpn")->text(), QString());
        QCOMPARE(config::value("local_server_ip"), QString("192.168.1.100"));
        QCOMPARE(page->connection_label()->text(), "🟢 Verbunden mit: " + workstation::connection_shown(server.baseUrl()));
    }

    void serverSave()
    {
        discovery::ensure_data_dir();
        QVERIFY(write_file_atomic(discovery::vpn_server_file(), "10.0.0.1"));
        auto [host, page] = page_in_host<ServerPage>();
        QCOMPARE(page->address("vpn")->text(), QString("10.0.0.1"));
        page->address("local")->setText("  praxis-server.local \n");
        page->address("vpn")->setText("   ");
        page->serverupdate();
        QCOMPARE(file_text(discovery::local_server_file()), QString("praxis-server.local"));
        QVERIFY(!QFile::exists(discovery::vpn_server_file()));
        QCOMPARE(config::value("local_server_ip"), QString("praxis-server.local"));
        QCOMPARE(config::value("vpn_server_ip"), QString());
        QCOMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages[0].title, QString("Server-Konfiguration"));
        QCOMPARE(host->messages[0].text, QString("Server-IPs erfolgreich lokal gespeichert!"));
        QCOMPARE(host->accepts, 1);

        // Both again, the VPN address with its own line end.
        auto [host2, page2] = page_in_host<ServerPage>();
        // Only the VPN field is changed; the local address comes from the file saved by the first
        // page and must survive being written again.
        page2->address("vpn")->setText("10.0.0.100\n");
        page2->serverupdate();
        QCOMPARE(file_text(discovery::vpn_server_file()), QString("10.0.0.100"));
        QCOMPARE(file_text(discovery::local_server_file()), QString("praxis-server.local"));
        QCOMPARE(host2->accepts, 1);
    }


    void serverSaveRefused_data()
    {
        QTest::addColumn<QString>("local");
        QTest::addColumn<QString>("vpn");
        QTest::addColumn<QString>("blocked"); // the file a folder stands in for
        QTest::addColumn<QString>("message");
        QTest::newRow("local file is a folder") << "192.168.1.100" << "10.0.0.100" << "local_server"
                                                << "Fehler beim Speichern der lokalen Server-IP:\n";
        QTest::newRow("vpn file is a folder") << "192.168.1.100" << "10.0.0.100" << "vpn_server"
                                              << "Fehler beim Speichern der VPN Server-IP:\n";
        QTest::newRow("address with a path") << "192.168.1.100" << "a/b" << "" << "";
        QTest::newRow("address with a user") << "x@y" << "" << "" << "";
    }
    void serverSaveRefused()
    {
        QFETCH(QString, local);
        QFETCH(QString, vpn);
        QFETCH(QString, blocked);
        QFETCH(QString, message);
        discovery::ensure_data_dir();
        // A folder of the same name makes writing the file fail without changing permissions, so
        // it works for any user running the tests.
        if (!blocked.isEmpty())
            QVERIFY(QDir(home.filePath("quendal")).mkpath(blocked));
        auto [host, page] = page_in_host<ServerPage>();
        page->address("local")->setText(local);
        page->address("vpn")->setText(vpn);
        page->serverupdate();
        QCOMPARE(host->accepts, 0);
        if (!message.isEmpty()) {
            QCOMPARE(host->messages.size(), 1);
            QCOMPARE(host->messages[0].title, QString("Fehler"));
            QVERIFY2(host->messages[0].text.startsWith(message), qPrintable(host->messages[0].text));
            // Something has to follow the fixed opening, namely the reason for the failure.
            QVERIFY(host->messages[0].text.size() > message.size());
        } else {
            // Refused before anything is written.
            QVERIFY(host->messages.isEmpty());
            // In the row with "a/b" the local address is valid and still not saved: both addresses
            // are checked before the first file is written.
            QVERIFY(!QFile::exists(discovery::local_server_file()));
            QVERIFY(!QFile::exists(discovery::vpn_server_file()));
            const QString kind = discovery::is_valid_host(local) ? "vpn" : "local";
            QCOMPARE(page->status(kind)->text(), workstation::refused_address().text);
        }
    }
};

// Provides the application object the widgets need. The moc include below is required because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestWorkstationPages)
#include "test_workstation_pages.moc"
