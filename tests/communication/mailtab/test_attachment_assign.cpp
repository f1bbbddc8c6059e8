// "Anhang Patienten zuordnen" against the fake server: the search starts at
// two characters, the upload carries the patient and the source, a name
// with folders in it is cut to its base name, and a refusal keeps the
// dialog open with the server's failure said.
#include "communication/mailtab/attachment_assign_dialog.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QTest>
#include <QJsonArray>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::mailtab;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// saving() compares the uploaded part with these bytes one for one, so the upload must not
// re-encode or trim them.
const QByteArray kPdf = "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n";

// The route answers every search with these two hits, whatever the text. The second has no patnum
// on purpose: a_hit_without_number_sends_nothing() picks it as row 1. search() waits for exactly
// two rows, so a third hit here needs a change there too.
QJsonArray hits()
{
    return QJsonArray{QJsonObject{{"patnum", 4711}, {"name", "Müller"}, {"prename", "Anna"}},
                      QJsonObject{{"name", "Ohne"}, {"prename", "Nummer"}}};
}

} // namespace

class TestAttachmentAssign : public QObject {
    Q_OBJECT
    FakeServer server;
    QList<msg::Request> boxes;

    // Counts the searches since init() last cleared the log. Recorded paths carry a leading slash,
    // the routes registered with on() and onRegex() do not.
    int patpaged() const
    {
        int n = 0;
        for (const auto& r : server.requests())
            n += r.method == "GET" && r.path.startsWith("/patpaged/");
        return n;
    }

    // Types the text and waits for the hits of its search.
    bool search(AttachmentAssignDialog& d, const QString& text)
    {
        d.search_field()->setText(text);
        // Two is the size of hits(). The condition is also true at once if the list still holds
        // two rows, so call this on a dialog whose list is empty.
        return QTest::qWaitFor([&] { return d.hit_list()->count() == 2; }, 5000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("arzt"));
        // Keeps the pause before a search far below the 200 ms that
        // search_starts_at_two_characters() waits for a request that must not come.
        set_interval_override("patient_search.DELAY", 10);
        server.onRegex("GET", "patpaged/.*").reply(Reply::json(hits()));
        // The hook records each box and answers Ok in the user's place, so no modal box halts the
        // run.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
    }

    // QtTest calls this before each test function and again before each data row, so the counts of
    // boxes and requests below hold per row. Routes are not touched here.
    void init()
    {
        boxes.clear();
        server.clearLog();
    }

    void search_starts_at_two_characters()
    {
        AttachmentAssignDialog d("befund.pdf", kPdf);
        QVERIFY(!d.conversion_note()->isVisibleTo(&d));
        d.search_field()->setText("M");
        QTest::qWait(200);
        QVERIFY(patpaged() == 0);
        QVERIFY(search(d, "Mü"));
        // One request in all: the single "M" asked nothing and "Mü" asked once.
        QCOMPARE(patpaged(), 1);
        QCOMPARE(d.hit_list()->item(0)->text(), QString("4711 - Müller, Anna"));
        QVERIFY(!d.save_button()->isEnabled());
        d.hit_list()->setCurrentRow(0);
        QVERIFY(d.save_button()->isEnabled());
        // Back to one character: the hits go.
        d.search_field()->setText("M");
        // Checked without a wait: the list has to be emptied while the text is being set, not when
        // some later answer arrives.
        QCOMPARE(d.hit_list()->count(), 0);
        QVERIFY(!d.save_button()->isEnabled());
    }

    void saving_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("sent_name");
        QTest::addColumn<QString>("box");
        QTest::newRow("saved") << "befund.pdf" << 201 << "befund.pdf"
                               << "Datei wurde erfolgreich für Patient Müller, Anna gespeichert!";
        QTest::newRow("folders in the name") << "../../etc/befund.pdf" << 201 << "befund.pdf"
                                             << "Datei wurde erfolgreich für Patient Müller, Anna gespeichert!";
        QTest::newRow("refused") << "befund.pdf" << 500 << "befund.pdf"
                                 << "Fehler beim Speichern der Datei auf dem Server";
    }

    // One pass per row: search, pick Anna Müller, save, then compare what the user is told with
    // what the server received.
    void saving()
    {
        QFETCH(QString, name);
        QFETCH(int, status);
        QFETCH(QString, sent_name);
        QFETCH(QString, box);
        server.on("POST", "patfiles", Reply::json(QJsonObject{{"id", 9}}, status));
        AttachmentAssignDialog d(name, kPdf);
        // The spy has to exist before the click. The signal comes for success and failure alike
        // and tells them apart by its argument: 201 gives true, 500 gives false.
        QSignalSpy saved(&d, &AttachmentAssignDialog::saved);
        QVERIFY(search(d, "Müller"));
        d.hit_list()->setCurrentRow(0);
        d.save_button()->click();
        QVERIFY(saved.wait(10000));
        QCOMPARE(saved.first().first().toBool(), status < 300);
        // Rejected is 0, which is also what result() gives for a dialog that has not been
        // finished. The next check adds that the dialog takes input again.
        QCOMPARE(d.result(), status < 300 ? int(QDialog::Accepted) : int(QDialog::Rejected));
        QVERIFY(d.isEnabled());
        QCOMPARE(boxes.last().text, box);

        const auto posts = server.requestsTo("POST", "/patfiles");
        QCOMPARE(posts.size(), 1);
        QMap<QString, QString> fields;
        QByteArray file;
        QString file_name;
        // Splits the multipart body: the part "files" is the document, parts without a file name
        // are plain form fields.
        for (const auto& p : posts.first().parts) {
            if (p.name == "files") {
                file = p.data;
                file_name = p.filename;
            } else if (!p.hasFilename) {
                fields.insert(p.name, QString::fromUtf8(p.data));
            }
        }
        QCOMPARE(file, kPdf);
        QCOMPARE(file_name, sent_name);
        QCOMPARE(fields.value("patnum"), QString("4711"));
        QCOMPARE(fields.value("source"), QString("E-Mail"));
    }

    // What is not the server's confirmation saves nothing and says why; an
    // upload left unanswered may have arrived: where to look first.
    void unconfirmedSave_data()
    {
        QTest::addColumn<bool>("late");
        QTest::addColumn<QString>("box");
        QTest::newRow("proxy page") << false << "Fehler beim Speichern:\nUnerwartete Antwort des Servers.";
        QTest::newRow("answer after the time-out")
            << true
            << "Fehler beim Speichern:\nDer Server hat nicht rechtzeitig geantwortet. Das Dokument ist möglicherweise "
               "trotzdem angekommen: bitte in den Dokumenten des Patienten nachsehen, bevor es erneut hochgeladen wird.";
    }

    void unconfirmedSave()
    {
        QFETCH(bool, late);
        QFETCH(QString, box);
        // The limit of 400 lies well below the 1500 of the delayed reply, so the client gives up
        // first. The guard puts the value back even when a failed check leaves the function early.
        set_interval_override("servcon.FILE_TIMEOUT", 400);
        const auto restore = qScopeGuard([] { set_interval_override("servcon.FILE_TIMEOUT", 30000); });
        server.on("POST", "patfiles",
                  late ? Reply::json(QJsonObject{{"id", 9}}).withDelay(1500)
                       : Reply::raw("<!DOCTYPE html><html><body>Anmeldung</body></html>", "text/html"));
        AttachmentAssignDialog d("befund.pdf", kPdf);
        QSignalSpy saved(&d, &AttachmentAssignDialog::saved);
        QVERIFY(search(d, "Müller"));
        d.hit_list()->setCurrentRow(0);
        d.save_button()->click();
        QVERIFY(saved.wait(10000));
        QCOMPARE(saved.first().first().toBool(), false);
        QCOMPARE(boxes.last().text, box);
        // A single POST also after the time-out: a silent second try could file the document
        // twice, as the first may have arrived.
        QCOMPARE(server.requestsTo("POST", "/patfiles").size(), 1);
    }

    void a_hit_without_number_sends_nothing()
    {
        AttachmentAssignDialog d("befund.pdf", kPdf);
        QVERIFY(search(d, "Ohne"));
        d.hit_list()->setCurrentRow(1);
        d.save_button()->click();
        // The box is there as soon as click() returns, since the missing number is found before
        // anything is sent. The short wait below gives a stray upload time to show in the log.
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.last().text, QString("Ungültige Patienten-ID"));
        QTest::qWait(100);
        QVERIFY(server.requestsTo("POST", "/patfiles").isEmpty());
    }

    void cleanupTestCase()
    {
        // Workers may still be running when the last test ends. They get up to ten seconds before
        // the fake server goes away with this object.
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(10));
    }
};

QTEST_MAIN(TestAttachmentAssign)
#include "test_attachment_assign.moc"
