// The demo practice restarted while the client runs: what was saved before
// is there afterwards, and the client goes on with its session.

#include "tests/app/road/road_fixture.h"

#include "core/ui/load_slot.h"

#include "archive/inbox/archiv_tab.h"
#include "archive/intake/upload_tab.h"
#include "core/net/servcon.h"
#include "core/registry_keys.h"
#include "core/ui/dialogs.h"
#include "organisation/calendar/calendar_tab.h"
#include "patient/reminder/reminder_tab.h"
#include "patient/window/patient_container.h"
#include "patient/window/patshow.h"
#include "tools/demo_server/demo_store.h"

#include <optional>
#include <QComboBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTimer>

using namespace quendal;
using road::top_level;

namespace {

const QString kAppointment = QStringLiteral("Kontrolle nach dem Neustart");
const QString kReminder = QStringLiteral("Laborkontrolle nach dem Neustart");
const QString kDocument = QStringLiteral("befund-neustart.pdf");

} // namespace

class TestRoadRestart : public road::RoadFixture {
    Q_OBJECT

    bool calendar_shows_appointment()
    {
        calendar::CalendarTabUI* tab = calendar_tab();
        if (!tab)
            return false;
        for (const QJsonValue& v : tab->model().appointments())
            if (v.toObject().value("title").toString() == kAppointment)
                return true;
        return false;
    }

    // The patient window's "Erinnerungen" page of patient 1002, loaded.
    PatientReminderTabUI* reminder_page(PatShow** shown)
    {
        window->open_patient("1002");
        PatShow* patient = nullptr;
        if (!QTest::qWaitFor([&] { return (patient = top_level<PatShow>()) != nullptr && patient->container(0); }, 5000))
            return nullptr;
        *shown = patient;
        PatientContainerTabUI* container = patient->container(0);
        for (QPushButton* b : container->page_buttons())
            if (b->text() == QLatin1String("Erinnerungen"))
                b->click();
        auto* page = qobject_cast<PatientReminderTabUI*>(container->page(PatientContainerTabUI::Reminders));
        // Its list is read on a worker.
        if (!page || !QTest::qWaitFor([page] {
                return page->new_button()->isEnabled() && page->load_slot()->state() == LoadSlot::State::Done;
            }, 10000))
            return nullptr;
        return page;
    }

    static QStringList reminder_titles(PatientReminderTabUI* page)
    {
        QStringList out;
        for (int r = 0; r < page->table()->rowCount(); ++r)
            if (QTableWidgetItem* item = page->table()->item(r, 1))
                out << item->text();
        return out;
    }

    // Stops the demo, writes what is pending and starts it again on the same
    // port from the same data folder, as a restart of the program does.
    void restart_demo()
    {
        const QJsonObject ws = servcon::get_jsondata("settings/system", "road").toObject();
        demo.stop();
        QVERIFY(demo::flushDemoState(demo));
        demo.resetRoutes();
        demo::DemoOptions options{data.path(), "pw"};
        options.keepState = true;
        QString error;
        QVERIFY2(demo::seedDemoServer(demo, options, &error), qPrintable(error));
        demo.onRegex("GET", "settings/system/([^/]+)").reply(test::Reply::json(ws)).requireAuth();
        demo.clearLog();
        QVERIFY(demo.start());
    }

private Q_SLOTS:
    void initTestCase()
    {
        keep_demo_state = true;
        start();
    }

    void cleanupTestCase()
    {
        stop();
        demo.stop();
        demo::setStore(demo, nullptr);
    }

    void savedBeforeRestartIsThereAfter()
    {
        // An appointment, booked through the calendar.
        calendar::CalendarTabUI* tab = calendar_tab();
        QVERIFY(tab);
        msg::set_hook([](const msg::Request& r) {
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok; // a collision: book anyway
        });
        const QDate day = QDate::currentDate().addDays(40);
        std::optional<bool> saved;
        tab->save_appointment({{"title", kAppointment},
                               {"user", "arzt"},
                               {"start_date", day.toString(Qt::ISODate) + "T10:00:00"},
                               {"end_date", day.toString(Qt::ISODate) + "T10:15:00"}},
                              [&saved](bool ok) { saved = ok; });
        QTRY_VERIFY_WITH_TIMEOUT(saved.has_value(), 10000); // on a worker
        QVERIFY(*saved);
        road::warn_on_messages();
        QVERIFY(calendar_shows_appointment());

        // A document, through "Dokument hochladen" without metadata.
        show_tab(keys::tab::kArchiv);
        ArchivTabUI* archive = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((archive = window->findChild<ArchivTabUI*>()) != nullptr, 5000);
        archive->show_upload_tab();
        UploadTabUI* upload = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((upload = window->findChild<UploadTabUI*>()) != nullptr, 5000);
        const QString path = data.filePath(kDocument);
        const QByteArray pdf = demo::renderDocumentPdf(QJsonObject{{"doc_type", "Befund"}}, {}, {});
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(pdf);
        }
        msg::set_hook([](const msg::Request&) { return QMessageBox::Ok; });
        QSignalSpy done(upload, &UploadTabUI::uploadFinished);
        QTimer answer; // the metadata dialog runs its own loop
        connect(&answer, &QTimer::timeout, [] {
            if (auto* d = qobject_cast<UploadMetadataDialog*>(QApplication::activeModalWidget()))
                d->without_button()->click();
        });
        answer.start(20);
        upload->upload_paths({path});
        QVERIFY(done.wait(20000));
        answer.stop();
        road::warn_on_messages();
        QCOMPARE(done.first().at(1).toBool(), true);

        // A reminder, on the patient's "Erinnerungen" page.
        PatShow* patient = nullptr;
        PatientReminderTabUI* page = reminder_page(&patient);
        QVERIFY(page);
        dialogs::set_modal_hook([](QDialog* d) {
            auto* dialog = qobject_cast<ReminderDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            dialog->title_box()->setCurrentText(kReminder);
            dialog->accept(); // saved on a worker; the dialog closes once stored
            QTest::qWaitFor([dialog] { return !dialog->busy(); }, 30000);
            return dialog->result();
        });
        page->new_button()->click();
        dialogs::set_modal_hook(nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(reminder_titles(page).contains(kReminder), 10000); // read again on a worker
        patient->close();

        restart_demo();

        // All three are there, read by the client on its old session.
        QVERIFY(calendar_shows_appointment());
        servcon::invalidate_cache();
        const QJsonObject info = servcon::get_jsondata("fileinfo/" + kDocument, QString()).toObject();
        QCOMPARE(info.value("file").toString(), kDocument);
        page = reminder_page(&patient);
        QVERIFY(page);
        QVERIFY(reminder_titles(page).contains(kReminder));
        patient->close();

        // No new login: every request after the restart carried a token the
        // server still knows.
        const QList<test::RecordedRequest> after = demo.requests();
        QVERIFY(!after.isEmpty());
        QVERIFY(demo.requestsTo("POST", "/login").isEmpty());
        for (const test::RecordedRequest& r : after)
            if (r.hasHeader("Authorization"))
                QVERIFY2(demo.isAuthorized(r), qPrintable(r.method + " " + r.path));
    }
};

QTEST_MAIN(TestRoadRestart)
#include "test_road_restart.moc"
