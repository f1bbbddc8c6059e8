// Reads of the archive whose answer comes late (after the client's time-out)
// or trickles in, in the assembled client against the demo: the window
// keeps taking input while the read runs, ends with its content or a German
// reason, and "Erneut laden" fills it once the server answers again. The
// check list never shows the answer for a doctor the user has left.

#include "tests/app/road/road_fixture.h"

#include "archive/inbox/archive_lists.h"
#include "archive/inbox/archiv_tab.h"
#include "archive/inbox/metadata_sidebar.h"
#include "archive/viewer/fileviewer.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/ui/load_slot.h"
#include "core/viewer_open.h"
#include "tools/demo_server/demo_writeseam.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <algorithm>

using namespace quendal;

namespace {

constexpr int kClientTimeoutMs = 1500;
constexpr int kLateSeconds = 4;

// The longest time the event loop went without a turn while `active` held.
struct StallMeter {
    QTimer timer;
    QElapsedTimer since;
    qint64 longest = 0;
    std::function<bool()> active;
    explicit StallMeter(std::function<bool()> while_this) : active(std::move(while_this))
    {
        timer.setInterval(50);
        since.start();
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 gap = since.restart();
            if (active())
                longest = std::max(longest, gap);
        });
        timer.start();
    }
};

// A document of the inbox: it has no patient yet, so its sidebar also asks
// for the AI suggestion.
QString inbox_document()
{
    const servcon::ApiReply r = servcon::send_request("GET", "newfilespaged?skip=0&limit=1");
    const QJsonArray docs = r.value.toArray();
    return docs.isEmpty() ? QString() : docs.first().toObject().value("file").toString();
}

} // namespace

class TestRoadSlowReadsArchive : public road::RoadFixture {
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
    void initTestCase()
    {
        start();
        set_interval_override("servcon.TIMEOUT_CAP", kClientTimeoutMs);
        set_interval_override("fileviewer.DOWNLOAD_TIMEOUT", kClientTimeoutMs);
    }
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
        demo::clearLateAnswers(demo);
        // The answers held back end before the next row starts.
        QTest::qWait(kLateSeconds * 1000 + 200);
        road::warn_on_messages();
    }

    // Opening a document with its sidebar while one of its reads is slow:
    // the window answers throughout, shows the document or says why, and
    // "Erneut laden" opens it once the server answers in time.
    void openingDocumentWithSlowRead_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<int>("mode");
        const int late = int(demo::LateMode::Late);
        const int trickle = int(demo::LateMode::Trickle);
        QTest::newRow("document late") << "GET file/.*" << late;
        QTest::newRow("detail late") << "GET fileinfo/.*" << late;
        QTest::newRow("detail trickling") << "GET fileinfo/.*" << trickle;
        QTest::newRow("specialties late") << "GET specs" << late;
        QTest::newRow("doctors late") << "GET usersrole/arzt" << late;
        QTest::newRow("suggestion late") << "GET patfiles/.*/suggestion" << late;
    }
    void openingDocumentWithSlowRead()
    {
        QFETCH(QString, route);
        QFETCH(int, mode);
        const QString file = inbox_document();
        QVERIFY(!file.isEmpty());
        auto* before = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg());
        const int tabs = before && before->isVisible() ? before->tab_widget()->count() : 0;

        QVERIFY(demo::setLateAnswers(demo, route, demo::LateMode(mode), kLateSeconds));
        QPointer<fileviewer::PdfViewer> viewer;
        StallMeter meter([&] { return viewer && viewer->running_downloads() > 0; });
        viewer::open_document("Eingang", file, false);
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr, 5000);
        // The window is there at once and says it is loading.
        QCOMPARE(viewer->load_slot()->state(), LoadSlot::State::Loading);
        QCOMPARE(viewer->load_slot()->text(), QString("Wird geladen …"));
        QTRY_COMPARE_WITH_TIMEOUT(viewer->running_downloads(), 0, 120000);
        QVERIFY2(meter.longest <= 200, qPrintable(QString("the window stood still for %1 ms").arg(meter.longest)));

        const bool shown = viewer->tab_widget()->count() == tabs + 1;
        if (shown) {
            QVERIFY2(boxes.isEmpty(), qPrintable(said()));
            QCOMPARE(viewer->load_slot()->state(), LoadSlot::State::Done);
            QVERIFY(qobject_cast<SidebarScrollArea*>(viewer->current_form()));
        } else {
            // A German reason, in the box and where the document would be.
            QCOMPARE(boxes.size(), 1);
            QCOMPARE(boxes[0].title, QString("Fehler"));
            QVERIFY2(!said().contains("existiert nicht mehr") && !said().contains("beschädigt"), qPrintable(said()));
            QCOMPARE(viewer->load_slot()->state(), LoadSlot::State::Failed);
            QCOMPARE(viewer->load_slot()->text(), boxes[0].text);
            QVERIFY(viewer->load_slot()->retry_button()->isVisible());
            QVERIFY(mode == int(demo::LateMode::Trickle) || boxes[0].text.contains("Zeitüberschreitung")
                    || boxes[0].text.contains("nicht rechtzeitig"));

            demo::clearLateAnswers(demo);
            boxes.clear();
            viewer->load_slot()->retry_button()->click();
            QTRY_COMPARE_WITH_TIMEOUT(viewer->tab_widget()->count(), tabs + 1, 15000);
            QVERIFY2(boxes.isEmpty(), qPrintable(said()));
            QCOMPARE(viewer->load_slot()->state(), LoadSlot::State::Done);
        }
        viewer->close_current_tab();
    }

    // The check list while the previous doctor's page is still read, or the
    // newly chosen doctor's count read fails: neither the list nor the count
    // of the doctor left shows under the one chosen.
    void checkListShowsOnlyTheChosenDoctor_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<int>("timeout");
        // Berger's page answers while Krüger's count is still out.
        QTest::newRow("left doctor's page answers late")
            << "GET (arztcheckedpaged/2|arztcheckedcount/3)" << 3 * kLateSeconds * 1000;
        QTest::newRow("chosen doctor's count fails") << "GET arztcheckedcount/3" << kClientTimeoutMs;
    }
    void checkListShowsOnlyTheChosenDoctor()
    {
        QFETCH(QString, route);
        QFETCH(int, timeout);
        show_tab(keys::tab::kArchiv);
        ArchivTabUI* archive = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((archive = window->findChild<ArchivTabUI*>()) != nullptr, 5000);
        archive->show_check_tab();
        CheckTabUI* check = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((check = window->findChild<CheckTabUI*>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(check->doctor_chooser()->count() >= 2, 10000);
        QComboBox* doctors = check->doctor_chooser();
        const int berger = doctors->findData("2");
        const int krueger = doctors->findData("3");
        QVERIFY(berger >= 0 && krueger >= 0);
        QCOMPARE(doctors->itemText(krueger), QString("Dr. med. Sabine Krüger"));

        // Berger's list as it stands.
        doctors->setCurrentIndex(berger);
        QTRY_VERIFY_WITH_TIMEOUT(check->row_count() > 0, 10000);
        const QString berger_heading = check->heading()->text();
        QVERIFY(berger_heading != "📋 Nicht überprüfte Einträge: 0");

        set_interval_override("servcon.TIMEOUT_CAP", timeout);
        const auto restore = qScopeGuard([] { set_interval_override("servcon.TIMEOUT_CAP", kClientTimeoutMs); });
        QVERIFY(demo::setLateAnswers(demo, route, demo::LateMode::Late, kLateSeconds));
        // Berger chosen afresh: his page is read when the user moves on.
        doctors->setCurrentIndex(krueger);
        doctors->setCurrentIndex(berger);
        QTRY_COMPARE_WITH_TIMEOUT(check->heading()->text(), berger_heading, 3 * kLateSeconds * 1000);
        QTest::qWait(1000);
        doctors->setCurrentIndex(krueger);
        QElapsedTimer since;
        since.start();
        // Until every held answer came or timed out, and a poll after it.
        while (since.elapsed() < kLateSeconds * 1000 + 3500) {
            QTest::qWait(100);
            QCOMPARE(check->row_count(), 0);
            QVERIFY2(check->heading()->text() != berger_heading, qPrintable(check->heading()->text()));
        }
        QCOMPARE(doctors->currentIndex(), krueger);
        QTRY_COMPARE_WITH_TIMEOUT(check->heading()->text(), QString("📋 Nicht überprüfte Einträge: 0"), 10000);
        demo::clearLateAnswers(demo);
        doctors->setCurrentIndex(berger);
        QTRY_COMPARE_WITH_TIMEOUT(check->heading()->text(), berger_heading, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(check->row_count() > 0, 10000);
    }
};

QTEST_MAIN(TestRoadSlowReadsArchive)
#include "test_road_slow_reads_archive.moc"
