// Roads of the document viewer and the patient side panel over the assembled
// client against the demo, with a proxy in front of the server answering
// chosen routes with its own HTML page: a document the viewer could not
// fetch is never reported broken or gone, nor offered for deletion, and a
// patient the panel could not read is never "not in the database".

#include "tests/app/road/road_fixture.h"

#include "archive/viewer/fileviewer.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/process/crash.h"
#include "core/session/config.h"
#include "core/shell/side_panel.h"
#include "core/viewer_open.h"
#include "tools/demo_server/demo_testseam.h"

#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

using namespace quendal;

namespace {

const QString kDocument = QStringLiteral("1001_20241105_laborbefund.pdf");

// The document as the demo keeps it: its detail reads.
bool on_server(const QString& file)
{
    const servcon::ApiReply got = servcon::get_json("fileinfo", encode_segment(file), servcon::Expect::Object);
    if (!got.ok)
        qWarning("%s not read: %s", qPrintable(file), qPrintable(got.error()));
    return got.ok && got.object().value("file").toString() == file;
}

QByteArray bdt_line(const char* field, const QByteArray& content)
{
    return QByteArray::number(3 + 4 + content.size() + 2).rightJustified(3, '0') + field + content + "\r\n";
}

} // namespace

class TestRoadProxyViewer : public road::RoadFixture {
    Q_OBJECT

    QList<msg::Request> boxes;

    QString said() const
    {
        QStringList out;
        for (const msg::Request& b : boxes)
            out << b.title + " / " + b.text;
        return out.join(" | ");
    }

private Q_SLOTS:
    void initTestCase() { start(); }
    void cleanupTestCase() { stop(); }

    void init()
    {
        boxes.clear();
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return r.buttons.testFlag(QMessageBox::No) ? QMessageBox::No : QMessageBox::Ok;
        });
    }

    void cleanup()
    {
        demo::clearAnswerHtml(demo);
        road::warn_on_messages();
    }

    // The document's download or its detail answered by the proxy: the
    // viewer says the answer was unexpected, adds no tab (so no "Löschen"
    // on its tool bar), asks nothing, and the document stays on the server.
    void viewerBehindProxy_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("download, 200 page") << "GET file/.*" << 200 << "Unerwartete Antwort des Servers.";
        QTest::newRow("download, 500 page") << "GET file/.*" << 500
                                            << "Datei konnte nicht geladen werden.\nStatus: 500";
        QTest::newRow("detail, 200 page") << "GET fileinfo/.*" << 200 << "Unerwartete Antwort des Servers.";
        QTest::newRow("detail, 500 page") << "GET fileinfo/.*" << 500 << "Fehler 500 vom Server.";
    }
    void viewerBehindProxy()
    {
        QFETCH(QString, route);
        QFETCH(int, status);
        QFETCH(QString, text);
        QVERIFY(on_server(kDocument));
        const int deletes = demo.requestsTo("DELETE", "/pfile/" + kDocument).size();
        auto* before = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg());
        const int tabs = before && before->isVisible() ? before->tab_widget()->count() : 0;

        QVERIFY(demo::setAnswerHtml(demo, route, status));
        viewer::open_document("Laborbefund", kDocument, false);
        QTRY_VERIFY_WITH_TIMEOUT(!boxes.isEmpty(), 15000);
        auto* viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg());
        QVERIFY(viewer);
        QTRY_COMPARE_WITH_TIMEOUT(viewer->running_downloads(), 0, 5000);
        QTest::qWait(100); // a second box would come from the same turn
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].kind, msg::Kind::Warning);
        QCOMPARE(boxes[0].title, QString("Fehler"));
        QCOMPARE(boxes[0].text, text);
        QVERIFY2(!said().contains("beschädigt") && !said().contains("existiert nicht mehr"), qPrintable(said()));
        QVERIFY(!boxes[0].buttons.testFlag(QMessageBox::Yes));
        QCOMPARE(viewer->tab_widget()->count(), tabs);

        demo::clearAnswerHtml(demo);
        QCOMPARE(demo.requestsTo("DELETE", "/pfile/" + kDocument).size(), deletes);
        QVERIFY(on_server(kDocument));
        // Through the same road, without the proxy, the document opens.
        boxes.clear();
        viewer::open_document("Laborbefund", kDocument, false);
        QTRY_COMPARE_WITH_TIMEOUT(viewer->tab_widget()->count(), tabs + 1, 15000);
        QVERIFY2(boxes.isEmpty(), qPrintable(said()));
        viewer->close_current_tab();
    }

    // The hand-over's patient read answered by the proxy: the panel keeps
    // the remark it showed and says why in the status bar; the edit button
    // says the same, never "Patient nicht in der Datenbank."; the demo's
    // record is not touched.
    void sidePanelBehindProxy()
    {
        auto* panel = window->findChild<SidePanel*>();
        QVERIFY(panel);
        auto* name = panel->findChild<QLabel*>("nameLine");
        auto* remark = panel->findChild<QLabel*>("remarkLine");
        QVERIFY(name && remark);
        const QString file = data.filePath("bdt/patient.bdt");
        const auto hand_over = [&file] {
            QFile::remove(file);
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bdt_line("8000", "6310") + bdt_line("3000", "1001") + bdt_line("3101", QByteArray("M\xfcller"))
                    + bdt_line("3102", "Anna"));
        };
        QSignalSpy refreshed(panel, &SidePanel::refreshed);
        hand_over();
        QTRY_VERIFY_WITH_TIMEOUT(!refreshed.isEmpty(), 10000);
        QCOMPARE(name->text(), QString("Anna Müller (1001)"));
        QCOMPARE(remark->text(), QString("Hypertonie, Diabetes Typ 2"));
        QVERIFY2(boxes.isEmpty(), qPrintable(said()));

        QVERIFY(demo::setAnswerHtml(demo, "GET patientnum/1001"));
        const int writes = demo.requestsTo("POST", "/patient/1001").size() + demo.requestsTo("PATCH", "/patient/1001").size();
        QSignalSpy messages(window->statusBar(), &QStatusBar::messageChanged);
        refreshed.clear();
        hand_over();
        QTRY_VERIFY_WITH_TIMEOUT(!refreshed.isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!messages.isEmpty()
                                     && messages.last().first().toString().contains("Unerwartete Antwort des Servers."),
                                 5000);
        QCOMPARE(name->text(), QString("Anna Müller (1001)"));
        QCOMPARE(remark->text(), QString("Hypertonie, Diabetes Typ 2"));
        QVERIFY2(boxes.isEmpty(), qPrintable(said()));

        panel->findChild<QToolButton*>("sidePanelEdit")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!boxes.isEmpty(), 10000);
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("Fehler"));
        QCOMPARE(boxes[0].text, QString("Unerwartete Antwort des Servers."));

        demo::clearAnswerHtml(demo);
        QCOMPARE(demo.requestsTo("POST", "/patient/1001").size() + demo.requestsTo("PATCH", "/patient/1001").size(),
                 writes);
        const servcon::ApiReply record = servcon::send_request("GET", "patientnum/1001").expect(servcon::Expect::Object);
        QVERIFY2(record.ok, qPrintable(record.error()));
        QCOMPARE(record.object().value("desc").toString(), QString("Hypertonie, Diabetes Typ 2"));
    }

    // After the whole road the client's log holds no error but the request
    // layer's lines on the proxy's answers.
    void logHoldsNoError()
    {
        QStringList errors;
        for (const QString& line : logged_errors())
            if (!(line.contains("servcon:")
                  && (line.contains("fileinfo/" + kDocument) || line.contains("patientnum/1001"))))
                errors << line;
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    }
};

// The client's own application object, so an exception in a slot reaches
// the crash dialog as in the client.
int main(int argc, char** argv)
{
    QuendalApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestRoadProxyViewer test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_road_proxy_viewer.moc"
