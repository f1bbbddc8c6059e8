/*
 * Drives the access log page against a fake HTTP server and checks both ends: what the widgets
 * show and which requests arrived. A test sets up a route, builds a page in a fake settings host,
 * triggers a load, export or save, and waits for the page's signal before it compares anything.
 * Server, clock and temporary home are shared by the whole run, while init() puts back the default
 * route and empties the request log, so counts and request indexes start from zero in each test.
 * Some tests skip the network and hand an answer straight to _show().
 */
#include "administration/accesslog/access_log_page.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QSignalSpy>

#include <sys/stat.h>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::FakeSettingsHost;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// Builds a log entry that can be told apart by its number: entry(65) has the time 10:05, because
// the minute wraps at 60, patient number 1065 and the detail "Dokument 65".
QJsonObject entry(int i)
{
    return QJsonObject{{"ts", QStringLiteral("2026-02-27T10:%1:00").arg(i % 60, 2, 10, QLatin1Char('0'))},
                       {"user_name", "Anna Berg"}, {"username", "anna"}, {"patnum", 1000 + i},
                       {"category_label", "Akte"}, {"action", "angesehen"}, {"detail", QStringLiteral("Dokument %1").arg(i)},
                       {"route", "/patfiles/1000"}, {"denied", false}, {"status", 200}, {"ip", "10.0.0.5"}};
}

// The server's log of `total` entries, paged as asked.
Reply page_of(const RecordedRequest& r, int total)
{
    // A missing parameter reads as 0, so a request without a limit gets no items. With a total of
    // 450, offset 400 and limit 200 the loop stops at 450 and yields 50 entries, while "total"
    // still says 450.
    const int offset = r.queryValue("offset").toInt();
    const int limit = r.queryValue("limit").toInt();
    QJsonArray items;
    for (int i = offset; i < std::min(total, offset + limit); ++i)
        items.append(entry(i));
    return Reply::json(QJsonObject{{"items", items}, {"total", total}, {"retention_days", 1095}});
}

// A cell without an item reads as an empty string, so a row can be compared as one list whether or
// not the page created an item there.
QStringList row_cells(QTableWidget* t, int row)
{
    QStringList out;
    for (int c = 0; c < t->columnCount(); ++c)
        out << (t->item(row, c) ? t->item(row, c)->text() : QString());
    return out;
}

} // namespace

class TestAccessLog : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    FakeServer server;
    FixedClock fixed{QDateTime(QDate(2026, 3, 1), QTime(9, 30))};

    // The host comes back together with the page because the page lives inside it: the caller has
    // to keep the host for as long as it uses the plain pointer.
    std::pair<std::unique_ptr<FakeSettingsHost>, ZugriffsprotokollUI*> page()
    {
        auto host = std::make_unique<FakeSettingsHost>();
        auto* p = new ZugriffsprotokollUI(host.get(), FakeSettingsHost::page_args());
        return {std::move(host), p};
    }

    // Loads from `offset` and waits for the answer in the table.
    static void load(ZugriffsprotokollUI* p, int offset)
    {
        // The spy exists before the load starts, so the signal cannot slip by between the two.
        QSignalSpy shown(p, &ZugriffsprotokollUI::shown);
        p->load(offset);
        QVERIFY(shown.wait(5000));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Set before the configuration is touched, so that files looked up under HOME land in the
        // temporary directory and not in the home of whoever runs the tests.
        qputenv("HOME", home.path().toUtf8());
        logging::set_stderr_enabled(false);
        set_secret_store(std::make_shared<MemorySecretStore>());
        // The page's default date range and the proposed export name depend on today; a fixed day
        // makes both comparable as plain text.
        set_clock(&fixed);
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("admin"));
        // Answers a message box nobody expected with Ok and logs it, so that the run does not hang
        // on a dialog waiting for a click.
        msg::set_hook([](const msg::Request& r) {
            qWarning() << "unexpected box" << r.title << r.text;
            return QMessageBox::Ok;
        });
    }

    void init()
    {
        server.resetRoutes();
        server.clearLog();
        // The default log has 450 entries, which gives two full pages of 200 and a last one of 50.
        // Tests that need another answer replace this route.
        server.on("GET", "admin/access-log", [](const RecordedRequest& r) { return page_of(r, 450); });
    }

    void cleanupTestCase()
    {
        // Workers finish first, and then the clock is taken out, because it is a member of this
        // object and must not be used after it is gone.
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(10));
        set_clock(nullptr);
    }

    // The first display loads the newest entries; the pages of 450 read
    // 1–200, 201–400, 401–450 with the buttons that make sense there.
    void paging()
    {
        auto [host, p] = page();
        QSignalSpy shown(p, &ZugriffsprotokollUI::shown);
        host->show();
        QVERIFY(shown.wait(5000));
        QCOMPARE(p->info_label()->text(), QString("1–200 von 450 Einträgen"));
        QCOMPARE(p->table()->rowCount(), 200);
        QVERIFY(!p->newer_button()->isEnabled());
        QVERIFY(p->older_button()->isEnabled());
        QCOMPARE(p->retention_field()->value(), 1095);
        // The default range reaches back 30 days from the fixed 1 March 2026: 28 days lead to 1
        // February and two more to 30 January.
        QCOMPARE(server.requestsTo("GET", "/admin/access-log").first().queryValue("date_from"), QString("2026-01-30"));
        QCOMPARE(server.requestsTo("GET", "/admin/access-log").first().queryValue("date_to"), QString("2026-03-01"));

        p->older_button()->click();
        QVERIFY(shown.wait(5000));
        QCOMPARE(p->info_label()->text(), QString("201–400 von 450 Einträgen"));
        QVERIFY(p->newer_button()->isEnabled());
        QVERIFY(p->older_button()->isEnabled());
        p->older_button()->click();
        QVERIFY(shown.wait(5000));
        QCOMPARE(p->info_label()->text(), QString("401–450 von 450 Einträgen"));
        QCOMPARE(p->table()->rowCount(), 50);
        QVERIFY(p->newer_button()->isEnabled());
        QVERIFY(!p->older_button()->isEnabled());
        // The third page starts at 400, and the limit stays 200 although just 50 entries are left;
        // the server does the cutting.
        QCOMPARE(server.requestsTo("GET", "/admin/access-log").last().queryValue("offset"), QString("400"));
        QCOMPARE(server.requestsTo("GET", "/admin/access-log").last().queryValue("limit"), QString("200"));
        p->newer_button()->click();
        QVERIFY(shown.wait(5000));
        QCOMPARE(p->offset(), 200);

        // Shown again with rows in the table: no new load.
        host->hide();
        host->show();
        QTest::qWait(50);
        // Four requests are the first display, two clicks on older and one on newer. A fifth would
        // mean that showing the page again had loaded it once more.
        QCOMPARE(server.requestsTo("GET", "/admin/access-log").size(), 4);
    }

    void emptyAnswer()
    {
        server.on("GET", "admin/access-log", Reply::json(QJsonObject{{"items", QJsonArray{}}, {"total", 0}}));
        auto [host, p] = page();
        load(p, 0);
        QCOMPARE(p->info_label()->text(), QString("0–0 von 0 Einträgen"));
        QVERIFY(!p->newer_button()->isEnabled());
        QVERIFY(!p->older_button()->isEnabled());
        // This answer carries no retention_days, and the field then stands at 730; in paging() the
        // server's 1095 replaces it.
        QCOMPARE(p->retention_field()->value(), 730);
    }

    // A count that cannot be true for the page shown counts what was shown.
    void hostileTotal_data()
    {
        QTest::addColumn<QJsonValue>("total");
        QTest::addColumn<QString>("info");
        QTest::newRow("negative") << QJsonValue(-5) << "1–3 von 3 Einträgen";
        QTest::newRow("below the page") << QJsonValue(1) << "1–3 von 3 Einträgen";
        QTest::newRow("text") << QJsonValue("viele") << "1–3 von 3 Einträgen";
        // A default QJsonValue is null, which hostileTotal() takes as the sign to leave "total"
        // out of the answer altogether.
        QTest::newRow("missing") << QJsonValue() << "1–3 von 3 Einträgen";
        QTest::newRow("true count") << QJsonValue(3) << "1–3 von 3 Einträgen";
    }

    void hostileTotal()
    {
        QFETCH(QJsonValue, total);
        QFETCH(QString, info);
        // Three entries arrive whatever the total claims. With a total of 1 the label still has to
        // read "1–3 von 3", and the older button stays off because nothing lies beyond the page.
        QJsonObject answer{{"items", QJsonArray{entry(0), entry(1), entry(2)}}};
        if (!total.isNull())
            answer["total"] = total;
        server.on("GET", "admin/access-log", Reply::json(answer));
        auto [host, p] = page();
        load(p, 0);
        QCOMPARE(p->info_label()->text(), info);
        QVERIFY(!p->older_button()->isEnabled());
    }

    // Filter values arrive as typed; a patient number with letters sends nothing.
    void filters()
    {
        auto [host, p] = page();
        p->patient_field()->setText("12a");
        // Called directly and not through the load() helper, which would wait for a shown signal
        // that a rejected filter does not bring.
        p->load(0);
        QCOMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages.first().text, QString("Die Patientennummer besteht nur aus Ziffern."));
        QCOMPARE(host->messages.first().title, QString("Zugriffsprotokoll"));
        QVERIFY(!p->loading());

        p->patient_field()->setText(" 4711 ");
        // Blanks at both ends have to go, while the plus, the ampersand and the inner blanks must
        // survive the query encoding: a bare plus could arrive as a blank, and a bare ampersand
        // would start a new parameter.
        p->user_field()->setText("  a+b & c ");
        p->category_box()->setCurrentIndex(p->category_box()->findText("Datenaustausch"));
        p->denied_box()->setChecked(true);
        p->from_date()->setDate(QDate(2026, 1, 2));
        load(p, 0);
        const RecordedRequest r = server.requestsTo("GET", "/admin/access-log").value(0);
        // One request in total also proves that the attempt with "12a" sent nothing.
        QCOMPARE(server.requestsTo("GET", "/admin/access-log").size(), 1);
        QCOMPARE(r.queryValue("patnum"), QString("4711"));
        QCOMPARE(r.queryValue("username"), QString("a+b & c"));
        // The box shows a label, but the query carries the lower-case key that belongs to it.
        QCOMPARE(r.queryValue("category"), QString("datenaustausch"));
        QCOMPARE(r.queryValue("denied"), QString("true"));
        QCOMPARE(r.queryValue("date_from"), QString("2026-01-02"));

        p->patient_field()->clear();
        p->user_field()->clear();
        p->category_box()->setCurrentIndex(0);
        p->denied_box()->setChecked(false);
        load(p, 0);
        const RecordedRequest plain = server.requestsTo("GET", "/admin/access-log").value(1);
        // Cleared filters are left out of the query entirely and not sent as empty values or as
        // "false".
        for (const char* key : {"patnum", "username", "category", "denied"})
            QVERIFY2(!plain.hasQuery(key), key);
    }

    // A slow first load and a quick second: only the second is shown, and
    // the first arriving later changes nothing.
    void newestLoadWins()
    {
        server.on("GET", "admin/access-log")
            .sequence({Reply::json(QJsonObject{{"items", QJsonArray{entry(1)}}, {"total", 1}}).withDelay(800),
                       Reply::json(QJsonObject{{"items", QJsonArray{entry(2), entry(3)}}, {"total", 2}})});
        auto [host, p] = page();
        QSignalSpy shown(p, &ZugriffsprotokollUI::shown);
        p->load(0);
        // The second load may start once the first request has reached the server. Otherwise the
        // quick one could arrive first and take the delayed reply, since the sequence is handed
        // out in order of arrival.
        QVERIFY(server.waitForRequests(1));
        p->load(0);
        QVERIFY(shown.wait(5000));
        QCOMPARE(p->table()->rowCount(), 2);
        // Waits past the 800 ms delay of the first answer, so that it has come in by the time the
        // counts are checked again.
        QTest::qWait(1200);
        QCOMPARE(shown.size(), 1);
        QCOMPARE(p->table()->rowCount(), 2);
        QCOMPARE(p->info_label()->text(), QString("1–2 von 2 Einträgen"));
        QVERIFY(!p->loading());
    }

    void rows_data()
    {
        QTest::addColumn<QJsonObject>("entry");
        QTest::addColumn<QStringList>("cells");
        QTest::addColumn<bool>("red");
        const QJsonObject base{{"ts", "2026-02-27T14:05:09.123"}, {"user_name", "Anna Berg"}, {"username", "anna"},
                               {"patnum", 4711}, {"category_label", "Akte"}, {"action", "angesehen"},
                               {"detail", "Laborbefund"}, {"object", "patfile 7"}, {"ip", "10.0.0.5"}};
        // The first six cells, shared by the rows that keep the base entry. The milliseconds of
        // the time are dropped, and the detail is shown in preference to the object, as the base
        // entry has both.
        const QStringList head{"27.02.2026 14:05:09", "Anna Berg (anna)", "4711", "Akte", "angesehen", "Laborbefund"};
        QJsonObject e = base;
        e.insert("denied", true);
        e.insert("status", 403);
        QTest::newRow("refused") << e << (head + QStringList{"abgewiesen", "10.0.0.5"}) << true;
        // The red colour and "abgewiesen" follow the denied flag, not the status: the same 403
        // without the flag reads "Fehler 403" and stays uncoloured.
        e = base;
        e.insert("status", 403);
        QTest::newRow("403 not refused") << e << (head + QStringList{"Fehler 403", "10.0.0.5"}) << false;
        QTest::newRow("no status") << base << (head + QStringList{"ok", "10.0.0.5"}) << false;
        e = base;
        e.insert("via", "relay");
        // 399 sits just below the HTTP error range, which begins at 400, and so still has to read
        // "ok".
        e.insert("status", 399);
        QTest::newRow("relay") << e << (head + QStringList{"ok", "10.0.0.5 über Fernzugriff"}) << false;
        e = base;
        // Three fallbacks in one row: equal display and login names are written once without
        // brackets, a time that does not parse is shown as it came, and the object fills in for
        // the missing detail.
        e.insert("username", "Anna Berg");
        e.insert("ts", "gestern");
        e.remove("detail");
        QTest::newRow("same names, non-ISO time, object")
            << e << QStringList{"gestern", "Anna Berg", "4711", "Akte", "angesehen", "patfile 7", "ok", "10.0.0.5"}
            << false;
        e = base;
        e.remove("user_name");
        QTest::newRow("login name only") << e
                                         << QStringList{"27.02.2026 14:05:09", "anna", "4711", "Akte", "angesehen",
                                                        "Laborbefund", "ok", "10.0.0.5"}
                                         << false;
    }

    // The rows as the page shows them, red for refused accesses, the route
    // as a tooltip that is never read as markup.
    void rows()
    {
        QFETCH(QJsonObject, entry);
        QFETCH(QStringList, cells);
        QFETCH(bool, red);
        // The markup in the route must come out escaped inside the tooltip's own qt tag, so that
        // the user sees the characters and not bold text.
        entry.insert("route", "/patfile/<b>7</b>");
        auto [host, p] = page();
        p->_show(QJsonObject{{"items", QJsonArray{entry}}, {"total", 1}});
        QCOMPARE(row_cells(p->table(), 0), cells);
        // The colour is checked cell by cell over the eight columns, because each table item
        // carries its own foreground.
        for (int c = 0; c < 8; ++c)
            QCOMPARE(p->table()->item(0, c)->foreground().color() == QColor("#dc3545"), red);
        QCOMPARE(p->table()->item(0, 5)->toolTip(), QString("<qt>/patfile/&lt;b&gt;7&lt;/b&gt;</qt>"));
    }

    // A new page over an old one: nothing of the old rows stays (colour,
    // tooltip, selection), fewer rows shrink the table.
    void nextPageReplacesEveryCell()
    {
        auto [host, p] = page();
        const QJsonObject refused{{"ts", "2026-02-27T14:05:09"}, {"username", "anna"}, {"detail", "Befund"},
                                  {"route", "/patfile/1"}, {"denied", true}, {"status", 403}};
        // Has neither a route nor a detail, so a tooltip or text left over from the refused row
        // would show up in the comparison below.
        const QJsonObject ok{{"ts", "2026-02-27T15:00:00"}, {"username", "ben"}, {"status", 200}};
        p->_show(QJsonObject{{"items", QJsonArray{refused, refused}}, {"total", 2}});
        p->table()->selectRow(0);
        QVERIFY(!p->table()->selectedItems().isEmpty());
        p->_show(QJsonObject{{"items", QJsonArray{ok}}, {"total", 1}});
        QCOMPARE(p->table()->rowCount(), 1);
        QCOMPARE(row_cells(p->table(), 0),
                 (QStringList{"27.02.2026 15:00:00", "ben", "", "", "", "", "ok", ""}));
        for (int c = 0; c < 8; ++c) {
            QVERIFY(p->table()->item(0, c)->foreground().color() != QColor("#dc3545"));
            QVERIFY(p->table()->item(0, c)->toolTip().isEmpty());
        }
        QVERIFY(p->table()->selectedItems().isEmpty());
        // The current index is separate from the selection in Qt, so clearing one does not prove
        // that the other is cleared too.
        QVERIFY(!p->table()->currentIndex().isValid());
    }

    // The export proposes the patient's file name, writes the server's
    // bytes as they came (BOM, CRLF) and for the owner only.
    void exportCsv()
    {
        // The umlaut is written as its two UTF-8 bytes, so the comparison with the saved file
        // catches a changed encoding as well as a lost BOM or altered line ends.
        const QByteArray csv = "\xEF\xBB\xBFZeitpunkt;Benutzer\r\n27.02.2026;Anna \xC3\x9C\r\n";
        server.on("GET", "admin/access-log/export", Reply::raw(csv, "text/csv"));
        auto [host, p] = page();
        p->patient_field()->setText("4711");
        const QString target = home.filePath("auskunft.csv");
        dialogs::FileRequest asked;
        // Stands in for the save dialog: it keeps what the page proposed and returns the test's
        // own path. It captures locals by reference, which is why the hook is removed once the
        // export has finished.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest& r) {
            asked = r;
            return QStringList{target};
        });
        QSignalSpy done(p, &ZugriffsprotokollUI::export_finished);
        p->export_csv();
        QVERIFY(!p->export_button()->isEnabled());
        QVERIFY(done.wait(5000));
        dialogs::set_file_hook({});
        QCOMPARE(done.first().first().toBool(), true);
        QVERIFY(p->export_button()->isEnabled());
        QCOMPARE(QFileInfo(asked.proposed).fileName(), QString("zugriffsprotokoll_patient_4711_20260301.csv"));
        QCOMPARE(asked.title, QString("Zugriffsprotokoll speichern"));
        QCOMPARE(asked.filter, QString("CSV (*.csv)"));
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), csv);
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
        // The mask keeps the nine permission bits and drops the file type that st_mode also holds.
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
        const RecordedRequest r = server.requestsTo("GET", "/admin/access-log/export").value(0);
        QCOMPARE(r.queryValue("patnum"), QString("4711"));
        // The export covers the whole filtered log, so the paging parameters must not go along.
        QVERIFY(!r.hasQuery("limit") && !r.hasQuery("offset"));
        QCOMPARE(host->messages.last().text,
                 QString("Gespeichert.\n\nDie Datei enthält personenbezogene Daten. Bitte nur an Berechtigte weitergeben."));
        // Without a patient number the patient part of the name falls away.
        QCOMPARE(access_log::export_file_name("", QDate(2026, 3, 1)), QString("zugriffsprotokoll_20260301.csv"));
    }

    // A proxy's page in place of the export is never saved as the file.
    void exportOfAPageSavesNothing()
    {
        server.on("GET", "admin/access-log/export", Reply::raw("<!DOCTYPE html><html>Anmeldung</html>", "text/html"));
        auto [host, p] = page();
        const QString target = home.filePath("seite.csv");
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest&) { return QStringList{target}; });
        QSignalSpy done(p, &ZugriffsprotokollUI::export_finished);
        p->export_csv();
        QVERIFY(done.wait(5000));
        dialogs::set_file_hook({});
        QCOMPARE(done.first().first().toBool(), false);
        // It is not enough that the export reports a failure: no file may be left at the chosen
        // path either.
        QVERIFY(!QFile::exists(target));
        QCOMPARE(host->messages.last().text, QString("Unerwartete Antwort des Servers."));
    }

    // Refusals show the server's detail; the page stays usable.
    void failures()
    {
        server.on("GET", "admin/access-log", Reply::error(403, "Nur für Administratoren"));
        server.on("PUT", "admin/access-log/settings", Reply::error(422, "Mindestens 180 Tage"));
        auto [host, p] = page();
        QSignalSpy failed(p, &ZugriffsprotokollUI::load_failed);
        p->load(0);
        QVERIFY(failed.wait(5000));
        QCOMPARE(host->messages.value(0).text, QString("Nur für Administratoren"));
        QCOMPARE(host->messages.value(0).kind, QString("warning"));
        // No load has succeeded yet, so there is no range to show and the label stays empty.
        QCOMPARE(p->info_label()->text(), QString());

        server.on("GET", "admin/access-log", Reply::error(404, "Not Found"));
        p->load(0);
        QVERIFY(failed.wait(5000));
        // For a 404 the server's "Not Found" is replaced by a text of the page's own, unlike the
        // 403 above, whose detail is shown word for word.
        QCOMPARE(host->messages.value(1).text,
                 QString("Der Server kennt das Zugriffsprotokoll noch nicht. Bitte den Server aktualisieren."));

        QSignalSpy kept(p, &ZugriffsprotokollUI::retention_finished);
        p->save_retention();
        QVERIFY(!p->retention_button()->isEnabled());
        QVERIFY(kept.wait(5000));
        QCOMPARE(host->messages.value(2).text, QString("Mindestens 180 Tage"));
        // The button was switched off while the save ran; it has to come back after a refusal too,
        // or the user could not try another value.
        QVERIFY(p->retention_button()->isEnabled());
    }

    void retention()
    {
        // Echoes the number it was sent, so the message at the end shows a value that made the
        // round trip through the server.
        server.on("PUT", "admin/access-log/settings", [](const RecordedRequest& r) {
            return Reply::json(QJsonObject{{"retention_days", r.jsonObject().value("retention_days").toInt()}});
        });
        auto [host, p] = page();
        QCOMPARE(p->retention_field()->minimum(), 180);
        QCOMPARE(p->retention_field()->maximum(), 3650);
        p->retention_field()->setValue(1200);
        QSignalSpy kept(p, &ZugriffsprotokollUI::retention_finished);
        p->save_retention();
        QVERIFY(kept.wait(5000));
        QCOMPARE(server.requestsTo("PUT", "/admin/access-log/settings").value(0).jsonObject(),
                 (QJsonObject{{"retention_days", 1200}}));
        QCOMPARE(host->messages.value(0).text, QString("Einträge werden 1200 Tage aufbewahrt."));
    }

    // A page closed while its list is still on the way drops the answer.
    void closedDuringLoad()
    {
        server.on("GET", "admin/access-log", Reply::json(QJsonObject{{"items", QJsonArray{entry(1)}}, {"total", 1}}).withDelay(400));
        auto [host, p] = page();
        p->load(0);
        // Makes sure the request is under way before the page goes; closing it earlier would not
        // test an answer in flight.
        QVERIFY(server.waitForRequests(1));
        host.reset();
        // First the worker gets the delayed answer, then the short wait runs the event loop, so
        // that a result queued for the destroyed page would be delivered now. The test passes by
        // getting through this without a crash.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QTest::qWait(50);
    }
};

// Provides main() with a QApplication, which the widgets of the page need. The moc file is
// included below because the Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(TestAccessLog)
#include "test_access_log.moc"
