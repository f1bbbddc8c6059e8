// The overview boxes in their two hosts, built through the registry as the
// assembled client builds them: the patient window's card and the main
// window's side panel.
#include "core/bdt/bdt_link.h"
#include "core/clock.h"
#include "core/process/logging.h"
#include "core/net/servcon.h"
#include "core/registry.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/shell/side_panel.h"
#include "core/viewer_open.h"
#include "core/worker_keeper.h"
#include "patient/overview/overview_box.h"
#include "patient/patient_register.h"
#include "patient/window/patshow.h"
#include "tests/support/fakeserver.h"

#include <QFile>
#include <QGroupBox>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// Builds one record line: a three-digit length, the field number, the content and CRLF. The field
// is expected to have four characters, as the length below counts on it.
QByteArray line(const char* field, const QByteArray& content)
{
    // The 9 is three length digits, four field characters and two bytes of CRLF. For "3101" with
    // "Roth" that gives 9 + 4 = 13, so the line is "0133101Roth" plus CRLF, 13 bytes in all.
    return QByteArray::number(9 + content.size()).rightJustified(3, '0') + field + content + "\r\n";
}

// One entry in each list, which is why the card test expects exactly one "overviewEntry" widget
// per box.
const QJsonObject kProblems{{"chronic", QJsonArray{QJsonObject{{"name", "Arterielle Hypertonie"}, {"count", 2}}}}};
const QJsonObject kMedications{{"current", QJsonArray{QJsonObject{{"name", "Ramipril"}, {"strength", "5 mg"}}}}};

} // namespace

class TestOverviewHosts : public QObject {
    Q_OBJECT

    FakeServer server;
    QTemporaryDir dir;

    // Counts requests in the server log whose path matches exactly, adding each comparison as 0 or
    // 1. init() clears the log, so the number covers the running test alone.
    int reads(const char* what) const
    {
        int n = 0;
        for (const auto& r : server.requests())
            n += r.path == QStringLiteral("/patients/123/") + QLatin1String(what);
        return n;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(dir.isValid());
        set_secret_store(std::make_shared<MemorySecretStore>());
        logging::set_stderr_enabled(false);
        viewer::set_opener([](const viewer::OpenRequest&) {});
        // Has to run before a test builds a window or panel, since the boxes reach their hosts
        // through the registry.
        register_patient();
    }

    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        set_interval_override("bdt.STABLE_INTERVAL", 0);
        server.resetRoutes();
        server.clearLog();
        server.on("GET", "patientnum/123", Reply::json(QJsonObject{{"patnum", 123}, {"name", "Roth"}, {"prename", "Ida"}}));
        // Answers every patfiles path with an empty list, so the hosts get a valid reply there
        // too.
        server.onRegex("GET", "patfiles/.*").reply(Reply::json(QJsonArray{}));
        server.on("GET", "patients/123/problems", Reply::json(kProblems));
        server.on("GET", "patients/123/medications", Reply::json(kMedications));
    }

    // Waits for running workers, so that a late request from one test cannot land in the log that
    // the next init() has cleared.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    void patientCardLoadsBoth()
    {
        PatShow window("123");
        PatientCard* card = nullptr;
        // The assignment sits inside the polled condition, so card is fetched anew on each try and
        // is set once the wait succeeds.
        QTRY_VERIFY_WITH_TIMEOUT((card = window.card(0)) != nullptr, 10000); // built with the record's answer
        auto* problems = card->findChild<ProblemListBox*>();
        auto* medication = card->findChild<MedicationBox*>();
        QVERIFY(problems && medication);
        // Both boxes fill without a click here, unlike in the side panel. The counts below then
        // show that each list was read just once.
        QTRY_VERIFY_WITH_TIMEOUT(!problems->overview().isEmpty() && !medication->overview().isEmpty(), 10000);
        QCOMPARE(problems->patnum(), std::optional<qint64>(123));
        QCOMPARE(reads("problems"), 1);
        QCOMPARE(reads("medications"), 1);
        // The casts give both pointers the common base type, which the braced list needs to deduce
        // one element type.
        for (OverviewBox* box : {static_cast<OverviewBox*>(problems), static_cast<OverviewBox*>(medication)}) {
            auto* c = qobject_cast<QGroupBox*>(box->parentWidget());
            QVERIFY(c);
            QCOMPARE(c->width(), 250);
            QVERIFY(c->styleSheet().contains("border: 1px solid"));
            QCOMPARE(box->body()->findChildren<QWidget*>("overviewEntry").size(), 1);
        }
    }

    void sidePanelLoadsOnRequest()
    {
        bdt::Config c;
        c.path = dir.path();
        c.file = "pat.bdt";
        c.labels = {{"3000", "3000"}, {"3101", "3101"}, {"3102", "3102"}};
        bdt::set_config(c);
        QFile f(dir.filePath("pat.bdt"));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(line("3000", "123") + line("3101", "Roth") + line("3102", "Ida"));
        // Closing flushes the buffered lines to disk before the panel is built.
        f.close();

        SidePanel panel;
        QCoreApplication::processEvents();
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        // Delivers what finished workers have posted to this thread; waiting for idle alone does
        // not run the event loop.
        QCoreApplication::processEvents();
        auto* problems = panel.findChild<ProblemListBox*>();
        auto* medication = panel.findChild<MedicationBox*>();
        QVERIFY(problems && medication);
        QCOMPARE(problems->patnum(), std::optional<qint64>(123));
        QCOMPARE(medication->patnum(), std::optional<qint64>(123));
        // The patient is already known from field 3000, yet nothing has been fetched: in this host
        // a box loads when its button is clicked.
        QCOMPARE(reads("problems"), 0);
        QCOMPARE(reads("medications"), 0);
        QCOMPARE(problems->action_button()->text(), QString("Diagnosen-Überblick anzeigen"));
        QCOMPARE(medication->action_button()->text(), QString("Medikation aus Unterlagen anzeigen"));
        QCOMPARE(problems->parentWidget()->width(), 253);

        problems->action_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!problems->overview().isEmpty(), 10000);
        QCOMPARE(reads("problems"), 1);
        // Loading one box leaves the other alone.
        QCOMPARE(reads("medications"), 0);
        medication->action_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!medication->overview().isEmpty(), 10000);
        QCOMPARE(reads("medications"), 1);

        // The same patient handed over again keeps what is shown.
        panel.refresh();
        // Letting the workers finish first means that a repeated read caused by refresh() would
        // show in the count below.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QCoreApplication::processEvents();
        QVERIFY(!problems->overview().isEmpty());
        QCOMPARE(reads("problems"), 1);
        // The configuration is global, so it is taken back for whatever runs next.
        bdt::set_config(std::nullopt);
    }
};

QTEST_MAIN(TestOverviewHosts)
#include "test_overview_hosts.moc"
