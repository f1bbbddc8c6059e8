// The exchange client against the fake server: the own request, the
// streamed transfers of the ZIP files and the job watcher.
#include "archive/exchange/aw_api.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"
#include "tests/support/full_disk.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// An unreadable file gives the same empty array as an empty one, so callers compare against
// content known not to be empty, where a failed read shows up as a mismatch.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// QVERIFY returns from this helper alone: a failed open is recorded, but the calling test runs on.
// QFile closes on return, so the bytes are on disk before the client touches the file.
void write(const QString& path, const QByteArray& data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

} // namespace

// Lets Reply travel through QVariant, which the addColumn<Reply> and QFETCH(Reply, ...) of the
// data tables need. The macro has to stand at global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(quendal::test::Reply)

class TestAwApi : public QObject {
    Q_OBJECT
    FakeServer server;
    // Shared by the tests of the class and not emptied between them. That is why each test works
    // with file names of its own and lists the folder through a name filter.
    QTemporaryDir dir;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        server.addUser("admin", "pw");
        config::update_config({{"base_url", server.baseUrl()}});
    }

    // Runs before each test function and also before each data row, so a route or logged request
    // of one row cannot satisfy the next. The new token is the one that later checks compare with
    // the bearer token received.
    void init()
    {
        server.resetRoutes();
        server.clearLog();
        config::set_access_token(server.issueToken("admin"));
    }

    // Each row is one server reply and the CallResult expected from it. On failure "error" holds
    // the German text and "data" stays empty; on success it is the other way round.
    void call_table_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QJsonObject>("data");
        const QString unknown = "Der Server kennt die Archiv- und Wechselschnittstelle noch nicht. Bitte den Server aktualisieren.";
        QTest::newRow("ok") << "admin/aw/exports" << Reply::json(QJsonObject{{"exports", 1}}) << true << ""
                            << QJsonObject{{"exports", 1}};
        // Success is not tied to status 200: a 201 with a JSON object counts too.
        QTest::newRow("201") << "admin/aw/export" << Reply::json(QJsonObject{{"a", 2}}, 201) << true << ""
                             << QJsonObject{{"a", 2}};
        QTest::newRow("not json") << "admin/aw/exports" << Reply::text("<html>") << false << "Unerwartete Antwort des Servers."
                                  << QJsonObject();
        // A 200 without a body is no JSON object, so it ends like the HTML page above and not as
        // an empty success.
        QTest::newRow("empty 200") << "admin/aw/exports" << Reply::raw("", "application/json") << false
                                   << "Unerwartete Antwort des Servers." << QJsonObject();
        // On the info path a 404 is read as a server that lacks the interface altogether, so the
        // hint to update it replaces the server's own "Not Found". On other paths a 404 keeps its
        // detail or falls back to the number.
        QTest::newRow("info 404") << "admin/aw/info" << Reply::error(404, "Not Found") << false << unknown << QJsonObject();
        QTest::newRow("info 404 slash") << "/admin/aw/info" << Reply::empty(404) << false << unknown << QJsonObject();
        QTest::newRow("other 404") << "admin/aw/exports" << Reply::empty(404) << false << "Fehler 404" << QJsonObject();
        QTest::newRow("other 404 detail") << "admin/aw/status" << Reply::error(404, "Kein Auftrag") << false << "Kein Auftrag"
                                          << QJsonObject();
        QTest::newRow("500 detail") << "admin/aw/exports" << Reply::error(500, "Platte voll") << false << "Platte voll"
                                    << QJsonObject();
        QTest::newRow("401") << "admin/aw/exports" << Reply::error(401, "Sitzung abgelaufen") << false
                             << "Sitzung abgelaufen" << QJsonObject();
        // 204 is a success status in HTTP but brings no data. It is reported by its number, unlike
        // the empty 200, which counts as an unexpected answer.
        QTest::newRow("204") << "admin/aw/exports" << Reply::empty(204) << false << "Fehler 204" << QJsonObject();
        QTest::newRow("dropped") << "admin/aw/exports" << Reply::dropConnection() << false << "Der Server ist nicht erreichbar."
                                 << QJsonObject();
    }

    void call_table()
    {
        QFETCH(QString, path);
        QFETCH(Reply, reply);
        // The route and the expected path need exactly one leading slash: "/admin/aw/info" becomes
        // "admin/aw/info" here and gets its slash back below. The client is given the uncleaned
        // path, so it has to do the same joining itself.
        QString clean = path;
        while (clean.startsWith('/'))
            clean.remove(0, 1);
        server.on("GET", "/" + clean, reply);
        const aw::CallResult r = aw::_call("GET", path);
        QTEST(r.ok, "ok");
        QTEST(r.error, "error");
        QTEST(r.data, "data");
        const auto req = server.lastRequest();
        QCOMPARE(req.path, "/" + clean);
        QCOMPARE(req.header("Accept"), QByteArray("application/json"));
        QCOMPARE(req.bearerToken(), config::get_access_token());
    }

    void call_sends_json_and_times_out()
    {
        server.on("POST", "/admin/aw/export", Reply::json(QJsonObject{}));
        QVERIFY(aw::_call("POST", "admin/aw/export", QJsonValue(QJsonObject{{"purpose", "wechsel"}})).ok);
        QCOMPARE(server.lastRequest().jsonObject().value("purpose").toString(), QString("wechsel"));

        // The reply is held back for 1500 ms and the call may take 300 ms, so the timeout decides.
        // It gives the same text as a dropped connection.
        server.on("GET", "/admin/aw/status", Reply::json(QJsonObject{}).withDelay(1500));
        const aw::CallResult slow = aw::_call("GET", "admin/aw/status", std::nullopt, std::chrono::milliseconds(300));
        QVERIFY(!slow.ok);
        QCOMPARE(slow.error, QString("Der Server ist nicht erreichbar."));

        config::update_config({{"base_url", QString("http://127.0.0.1:1/")}});
        const aw::CallResult none = aw::_call("GET", "admin/aw/info");
        // Put back before the comparison, because a failing QCOMPARE leaves the function at once
        // and the later tests would then inherit the dead address.
        config::update_config({{"base_url", server.baseUrl()}});
        QCOMPARE(none.error, QString("Der Server ist nicht erreichbar."));
    }

    void mb_data()
    {
        QTest::addColumn<QJsonValue>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << QJsonValue(0) << "0,0 MB";
        // A default QJsonValue is null, as for a field the server left out; it is shown as zero
        // and not as an error.
        QTest::newRow("missing") << QJsonValue() << "0,0 MB";
        // The unit is 1024 * 1024 bytes: 1610612736 / 1048576 = 1536, written the German way with
        // a point for thousands and a comma before the one decimal.
        QTest::newRow("1.5 GiB") << QJsonValue(1610612736.0) << "1.536,0 MB";
        QTest::newRow("half") << QJsonValue(524288) << "0,5 MB";
    }

    void mb()
    {
        QFETCH(QJsonValue, bytes);
        QTEST(aw::_mb(bytes), "text");
    }

    void download_streamed_and_renamed()
    {
        // Three full MiB and a rest of 100 bytes, so that the end of the transfer does not fall on
        // a progress step.
        const qint64 size = 3 * 1024 * 1024 + 100;
        server.on("GET", "/admin/aw/exports/AW_1.zip", Reply::generated(size, "application/zip"));
        const QString target = dir.filePath("AW_1.zip");
        // The old content has to be replaced by the download, not kept or appended to.
        write(target, "alt");
        QList<qint64> steps;
        // An empty string means success; otherwise the return value is the message for the user.
        QCOMPARE(aw::download_to("admin/aw/exports/AW_1.zip", target, [&](qint64 m) { steps << m; }), QString());
        QCOMPARE(QCryptographicHash::hash(read_all(target), QCryptographicHash::Sha256).toHex(), test::generatedSha256(size));
        // The trailing * and the Hidden flag would also list a leftover temporary file whose name
        // begins with that of the target.
        QCOMPARE(QDir(dir.path()).entryList({"AW_1.zip*"}, QDir::Files | QDir::Hidden), QStringList{"AW_1.zip"});
        // Progress counts full MiB: the 100 bytes beyond the third one add no step and are not
        // rounded up to 4.
        QCOMPARE(steps.last(), qint64(3));
        QVERIFY(steps.contains(1) && steps.contains(2));
        QCOMPARE(server.lastRequest().bearerToken(), config::get_access_token());
    }

    void download_failures_leave_target_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("error");
        // 2097152 bytes are announced and the connection ends after 1500000. The short body has to
        // be noticed, or half a ZIP file would replace the good one.
        QTest::newRow("cut") << Reply::raw(QByteArray(2 * 1024 * 1024, 'x')).truncatedAt(1500000)
                             << "Die Verbindung zum Server wurde vor dem Ende der Übertragung getrennt.";
        QTest::newRow("gone") << Reply::error(404, "Export nicht gefunden") << "Export nicht gefunden";
        QTest::newRow("500") << Reply::empty(500) << "Fehler 500";
    }

    void download_failures_leave_target()
    {
        QFETCH(Reply, reply);
        server.on("GET", "/admin/aw/exports/AW_2.zip", reply);
        const QString target = dir.filePath("AW_2.zip");
        write(target, "alt");
        QTEST(aw::download_to("admin/aw/exports/AW_2.zip", target), "error");
        QCOMPARE(QDir(dir.path()).entryList({"AW_2.zip*"}, QDir::Files | QDir::Hidden), QStringList{"AW_2.zip"});
        QCOMPARE(read_all(target), QByteArray("alt"));
    }

    // "Speichern unter" onto a full disk: the German reason, the archive
    // that was there unchanged, no part file beside it.
    void download_on_full_disk()
    {
        QUENDAL_FULL_DISK(disk);
        server.on("GET", "/admin/aw/exports/AW_4.zip", Reply::generated(1024 * 1024, "application/zip"));
        const QString target = disk.file("AW_4.zip");
        // These three bytes still fit; the reply of 1 MiB does not.
        write(target, "alt");
        QCOMPARE(aw::download_to("admin/aw/exports/AW_4.zip", target),
                 QString("Die Datei konnte nicht geschrieben werden: Auf dem Datenträger ist kein Platz mehr."));
        QCOMPARE(read_all(target), QByteArray("alt"));
        QCOMPARE(disk.entries(), QStringList{"AW_4.zip"});
    }

    void download_worker_signals()
    {
        server.on("GET", "/admin/aw/exports/AW_3.zip", Reply::generated(1024 * 1024 + 5));
        const QString target = dir.filePath("AW_3.zip");
        aw::_Download d("admin/aw/exports/AW_3.zip", target);
        // Both spies are connected before start(), so an early signal of the worker is not missed.
        // QTRY_COMPARE below runs the event loop that delivers them.
        QSignalSpy progress(&d, &aw::_Download::progress);
        QSignalSpy done(&d, &aw::_Download::done);
        d.start();
        QTRY_COMPARE(done.count(), 1);
        QCOMPARE(done.at(0).at(0).toString(), target);
        QCOMPARE(progress.last().at(0).toLongLong(), qint64(1));
        QCOMPARE(QFileInfo(target).size(), qint64(1024 * 1024 + 5));
    }

    void upload_streams_with_exact_length()
    {
        const QString file = dir.filePath("fremd.zip");
        // 2.5 * 1048576 = 2621440 bytes, again not a whole number of MiB.
        const QByteArray data(int(2.5 * 1024 * 1024), 'z');
        write(file, data);
        server.on("PUT", "/admin/aw/import/upload", Reply::json(QJsonObject{{"import_id", "imp7"}, {"bytes", data.size()}}))
            .hashUploads();
        QList<QPair<qint64, qint64>> steps;
        QJsonObject answer;
        QCOMPARE(aw::upload_from(file, &answer, [&](qint64 s, qint64 t) { steps.append({s, t}); }), QString());
        // Pairs of sent and total in full MiB. The total of 2.5 is cut to 2, the start is reported
        // as 0, and the last half MiB brings no second {2, 2}.
        QCOMPARE(steps, (QList<QPair<qint64, qint64>>{{0, 2}, {1, 2}, {2, 2}}));
        QCOMPARE(answer.value("import_id").toString(), QString("imp7"));
        const auto req = server.lastRequest();
        QCOMPARE(req.header("Content-Length"), QByteArray::number(data.size()));
        QCOMPARE(req.contentType(), QByteArray("application/zip"));
        // Size and hash of the received body together show that nothing was lost, repeated or
        // reordered while streaming.
        QCOMPARE(req.bodySize, qint64(data.size()));
        QCOMPARE(req.bodySha256, test::sha256Hex(data));
        QCOMPARE(req.header("Accept"), QByteArray("application/json"));
    }

    void upload_failures()
    {
        QJsonObject answer;
        // The missing file is reported with its full path. No upload route is set at this point.
        QCOMPARE(aw::upload_from(dir.filePath("fehlt.zip"), &answer), QString("Die Datei %1 lässt sich nicht lesen.").arg(dir.filePath("fehlt.zip")));
        const QString file = dir.filePath("x.zip");
        write(file, "PK");
        // A proxy's page took nothing over.
        server.on("PUT", "/admin/aw/import/upload", Reply::raw("<html><body>Anmeldung</body></html>", "text/html"));
        QCOMPARE(aw::upload_from(file, &answer), QString("Unerwartete Antwort des Servers."));
        server.on("PUT", "/admin/aw/import/upload", Reply::error(413, "Zu groß"));
        QCOMPARE(aw::upload_from(file, &answer), QString("Zu groß"));

        // The worker meets the 413 route still in place from above and passes the same text on as
        // the first argument of failed.
        aw::_Upload up(file);
        QSignalSpy failed(&up, &aw::_Upload::failed);
        up.start();
        QTRY_COMPARE(failed.count(), 1);
        QCOMPARE(failed.at(0).at(0).toString(), QString("Zu groß"));
    }

    // Takes the watcher through one job: busy without a total, a failed poll, counted progress,
    // the end. Bar, label and callback are checked after the matching reply.
    void watcher_follows_job()
    {
        QWidget owner;
        auto* bar = new QProgressBar(&owner);
        auto* label = new QLabel(&owner);
        bar->hide();
        QList<QJsonObject> finished;
        aw::_JobWatcher w(&owner, bar, label, [&](const QJsonObject& s) { finished << s; });
        // One reply is used up per poll, so the order of this list is the course of the job.
        server.on("GET", "/admin/aw/status")
            .sequence({Reply::json(QJsonObject{{"kind", "export"}, {"kind_label", "Export"}, {"phase", "Vorbereiten"}, {"state", "running"}}),
                       Reply::error(500, "kurz weg"),
                       Reply::json(QJsonObject{{"kind_label", "Export"}, {"phase", "Patienten"}, {"total", 20}, {"done", 5}, {"state", "running"}}),
                       Reply::json(QJsonObject{{"kind", "export"}, {"kind_label", "Export"}, {"phase", "Fertig"}, {"total", 20}, {"done", 20},
                                               {"state", "done"}, {"result", QJsonObject{{"name", "AW.zip"}}}})});
        w.start();
        // The owner is never shown, so isVisible() would be false in any case. isVisibleTo() asks
        // whether the bar itself is hidden.
        QVERIFY(bar->isVisibleTo(&owner));
        // A maximum of 0, with the minimum at 0 too, makes QProgressBar show its busy animation;
        // start() sets this before the first reply.
        QCOMPARE(bar->maximum(), 0);
        // Asks for the first state by hand; the later polls come from the watcher itself.
        w.poll();
        QTRY_COMPARE(label->text(), QString("Export: Vorbereiten"));
        QCOMPARE(bar->maximum(), 0); // no total: still busy
        QTRY_COMPARE(server.requestsTo("GET", "/admin/aw/status").size(), 2); // the failed poll changes nothing
        QCOMPARE(label->text(), QString("Export: Vorbereiten"));
        QTRY_COMPARE(label->text(), QString("Export: Patienten – 5 von 20"));
        QCOMPARE(bar->maximum(), 20);
        QCOMPARE(bar->value(), 5);
        // The callback gets the whole status object once the state is "done", so the result can be
        // read from it.
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(finished[0].value("result").toObject().value("name").toString(), QString("AW.zip"));
        QVERIFY(!w.active());
        QVERIFY(!bar->isVisibleTo(&owner));
        // Waits for the polling workers before the widgets and the watcher go out of scope.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
    }
};

// The class with Q_OBJECT lives in a .cpp file, so its moc output has to be included at the end,
// after the class is complete.
QTEST_MAIN(TestAwApi)
#include "test_aw_api.moc"
