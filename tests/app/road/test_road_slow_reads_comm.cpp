// Roads of the communication windows over the assembled client against the
// demo, with the demo answering a read only after the client's time-out or
// trickling it one byte at a time: the window is there at once and keeps
// taking input, says "Wird geladen …" where its content will be, ends with
// the content or a German reason, and "Erneut laden" fills it. An answer
// for a place the user has left never shows.

#include "tests/app/road/road_fixture.h"
#include "tests/support/loop_probe.h"

#include "communication/mailtab/email_tab.h"
#include "communication/patientmail/patient_email_tab.h"
#include "communication/send/email_send.h"
#include "communication/send/sms_send.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/ui/load_slot.h"
#include "patient/window/patient_container.h"
#include "patient/window/patshow.h"
#include "tools/demo_server/demo_writeseam.h"

#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTreeWidget>

using namespace quendal;

namespace {

using demo::LateMode;
using test::LoopProbe;

// The client gives up after this; the demo answers late after it.
constexpr int kClientTimeoutMs = 1500;
constexpr int kLateSeconds = 4;
// What the event loop may miss at most while a read runs. A read on the GUI
// thread holds it for the whole time-out (1.5 s) or the whole trickle; the
// margin over the 200 ms aimed at is for a machine busy with other tests.
constexpr qint64 kStallMs = 500;
// A trickled answer comes a byte every 100 ms: its end, or the reason.
constexpr int kSettleMs = 180000;

bool settled(LoadSlot* slot)
{
    return QTest::qWaitFor([slot] { return slot->state() != LoadSlot::State::Loading; }, kSettleMs);
}

// Every internal inbox read the demo was asked.
int internal_reads(const test::FakeServer& demo)
{
    int n = 0;
    for (const test::RecordedRequest& r : demo.requests())
        n += r.method == "GET" && r.path.startsWith("/localmail/");
    return n;
}

QTreeWidgetItem* child_named(QTreeWidgetItem* top, const QString& text)
{
    for (int i = 0; top && i < top->childCount(); ++i)
        if (top->child(i)->text(0) == text)
            return top->child(i);
    return nullptr;
}

} // namespace

Q_DECLARE_METATYPE(quendal::demo::LateMode)

class TestRoadSlowReadsComm : public road::RoadFixture {
    Q_OBJECT

    QStringList told; // "title: text" of every message box

    void listen()
    {
        told.clear();
        msg::set_hook([this](const msg::Request& r) {
            told << r.title + ": " + r.text;
            return QMessageBox::Ok;
        });
    }

    void modes()
    {
        QTest::addColumn<LateMode>("mode");
        QTest::newRow("answered after the time-out") << LateMode::Late;
        QTest::newRow("trickling") << LateMode::Trickle;
    }

    QWidget* open_window(const keys::Key& key, const QVariantMap& args)
    {
        QWidget* w = Registry::instance().create(Host::Window, key, window, args);
        if (w)
            w->show();
        return w;
    }

    // The slot ended: failed with a German reason for a late answer, done
    // or failed for a trickled one; then "Erneut laden" (without the seam)
    // fills it.
    void settle_and_retry(LoadSlot* slot, LateMode mode, const LoopProbe& probe)
    {
        QVERIFY(settled(slot));
        QVERIFY2(probe.longest_gap_ms <= kStallMs, qPrintable(QString::number(probe.longest_gap_ms)));
        if (mode == LateMode::Late)
            QCOMPARE(slot->state(), LoadSlot::State::Failed);
        demo::clearLateAnswers(demo);
        if (slot->state() == LoadSlot::State::Failed) {
            QVERIFY(!slot->text().isEmpty());
            QVERIFY(slot->text() != LoadSlot::loading_text());
            QVERIFY(slot->retry_button()->isVisible());
            slot->retry_button()->click();
            QCOMPARE(slot->text(), LoadSlot::loading_text()); // the old reason goes at once
            QVERIFY(settled(slot));
        }
        QCOMPARE(slot->state(), LoadSlot::State::Done);
    }

private Q_SLOTS:
    void initTestCase()
    {
        start();
        set_interval_override("servcon.REQUEST_TIMEOUT", kClientTimeoutMs);
        // The first window of a kind loads fonts and styles once: that is no
        // read, and it is not what the probe looks for.
        QPointer<send::EmailSend> mail = qobject_cast<send::EmailSend*>(open_window(keys::window::kEmailSend, {}));
        QPointer<send::SMSSend> sms = qobject_cast<send::SMSSend*>(open_window(keys::window::kSmsSend, {}));
        QVERIFY(mail && sms);
        QVERIFY(settled(mail->load_slot()) && settled(sms->route_slot()));
        delete mail.data();
        delete sms.data();
    }
    void cleanupTestCase() { stop(); }
    void init()
    {
        listen();
        servcon::invalidate_cache();
    }
    void cleanup()
    {
        demo::clearLateAnswers(demo);
        road::warn_on_messages();
    }

    // "E-Mail senden" with the practice record slow: the window is there at
    // once, "Absenden" off until the senders are known; the practice address
    // is never silently missing from "Absender".
    void emailSendPracticeSlow_data() { modes(); }
    void emailSendPracticeSlow()
    {
        QFETCH(LateMode, mode);
        const QString practice_mail = servcon::get_jsondata("settings/praxis/1", QString()).toObject().value("email").toString();
        QVERIFY(!practice_mail.isEmpty());
        QVERIFY(demo::setLateAnswers(demo, "GET settings/praxis/1", mode, kLateSeconds));
        LoopProbe probe;
        QPointer<send::EmailSend> w =
            qobject_cast<send::EmailSend*>(open_window(keys::window::kEmailSend, {{keys::arg::kToEmail, "anna.mueller@mail.example"}}));
        QVERIFY(w);
        QVERIFY(w->isVisible());
        QCOMPARE(w->load_slot()->text(), LoadSlot::loading_text());
        QVERIFY(!w->send_button()->isEnabled());
        w->subject_field()->setText("Ihr Termin"); // typing meanwhile
        settle_and_retry(w->load_slot(), mode, probe);
        if (QTest::currentTestFailed())
            return w->deleteLater();
        QVERIFY(w->ready());
        QCOMPARE(w->sender_box()->itemText(0), practice_mail);
        QVERIFY(w->send_button()->isEnabled());
        QCOMPARE(w->subject_field()->text(), QString("Ihr Termin"));
        QCOMPARE(w->to_field()->text(), QString("anna.mueller@mail.example"));
        QCOMPARE(told, QStringList());
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->deleteLater();
    }

    // The SMS window's route line with the status slow.
    void smsRouteSlow_data() { modes(); }
    void smsRouteSlow()
    {
        QFETCH(LateMode, mode);
        QVERIFY(demo::setLateAnswers(demo, "GET proxy/sms/status", mode, kLateSeconds));
        LoopProbe probe;
        QPointer<send::SMSSend> w = qobject_cast<send::SMSSend*>(open_window(keys::window::kSmsSend, {}));
        QVERIFY(w);
        QCOMPARE(w->route_slot()->text(), LoadSlot::loading_text());
        QVERIFY(!w->route_label()->isVisible());
        settle_and_retry(w->route_slot(), mode, probe);
        if (QTest::currentTestFailed())
            return w->deleteLater();
        QVERIFY(w->route_label()->isVisible());
        QVERIFY2(w->route_label()->text().startsWith("Versand über"), qPrintable(w->route_label()->text()));
        QCOMPARE(told, QStringList());
        w->deleteLater();
    }

    // The patient's page "E-Mails" with the list slow: "Wird geladen …",
    // then the list or the reason, which goes with the next read.
    void patientMailsSlow_data() { modes(); }
    void patientMailsSlow()
    {
        QFETCH(LateMode, mode);
        QVERIFY(demo::setLateAnswers(demo, "GET patient/1001/emails", mode, kLateSeconds));
        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = road::top_level<PatShow>()) != nullptr, 10000);
        // From the patient window's opening on, which is not this road's.
        LoopProbe probe;
        PatientContainerTabUI* container = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((container = patient->findChild<PatientContainerTabUI*>()) != nullptr, 10000);
        container->show_patient_emails();
        auto* page = qobject_cast<PatientEmailTabUI*>(container->page(PatientContainerTabUI::Emails));
        QVERIFY(page);
        QTRY_COMPARE_WITH_TIMEOUT(page->load_slot()->state(), LoadSlot::State::Loading, 10000);
        QCOMPARE(page->load_slot()->text(), LoadSlot::loading_text());
        settle_and_retry(page->load_slot(), mode, probe);
        if (QTest::currentTestFailed()) {
            patient->close();
            return;
        }
        QVERIFY2(page->status_text().contains("für Patient 1001"), qPrintable(page->status_text()));
        QCOMPARE(told, QStringList());
        patient->close();
    }

    // The E-Mail tab: the internal inbox answers (or fails) late after the
    // user moved on to the practice mailbox; a folder clicked during the
    // mailbox's slow fetch is fetched (the newest click wins), and the
    // folder left shows neither its rows nor its error.
    void emailTabLateAnswersStayWhereAsked()
    {
        // The practice mailbox on a server that takes connections and never
        // answers: every fetch is slow.
        QTcpServer silent;
        QList<QTcpSocket*> held;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        connect(&silent, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket* s = silent.nextPendingConnection())
                held << s;
        });
        qputenv("QUENDAL_DEMO_IMAP_PORT", QByteArray::number(silent.serverPort()));
        login_as("arzt");
        show_tab(keys::tab::kEmail);
        mailtab::EmailClientTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<mailtab::EmailClientTabUI*>(window->tab_object(keys::tab::kEmail))) != nullptr,
                                 5000);
        servcon::invalidate_cache();
        for (const char* folder : {"INBOX", "Sent"}) // lists left by an earlier run would show first
            tab->cache().invalidate("praxis@demo-praxis.example", folder);
        tab->load_accounts();
        QTRY_VERIFY_WITH_TIMEOUT(tab->tree()->topLevelItemCount() == 2, 10000);
        // Found at each click: a tree built again takes its items along.
        const auto click = [tab](int top, const QString& folder) {
            QTreeWidgetItem* item = child_named(tab->tree()->topLevelItem(top), folder);
            if (item)
                tab->on_folder_clicked(item);
            return item != nullptr;
        };

        // The internal inbox read is late (its answer fails on the client's
        // time-out); the user goes on to the mailbox meanwhile.
        QVERIFY(demo::setLateAnswers(demo, "GET localmail/.*", LateMode::Late, kLateSeconds));
        const int asked = internal_reads(demo);
        LoopProbe probe;
        QVERIFY(click(0, "Posteingang"));
        QTRY_VERIFY_WITH_TIMEOUT(internal_reads(demo) > asked, 10000);
        QVERIFY(click(1, "Posteingang"));
        QVERIFY(tab->fetch_running());
        // A click on another folder during the slow fetch is fetched.
        QVERIFY(click(1, "Gesendet"));
        QCOMPARE(tab->current_folder(), QString("Sent"));
        QVERIFY(tab->fetch_running());
        // Well past the internal read's time-out.
        QTest::qWait(kClientTimeoutMs + 2000);
        QVERIFY2(probe.longest_gap_ms <= kStallMs, qPrintable(QString::number(probe.longest_gap_ms)));
        for (const QString& t : std::as_const(told))
            QVERIFY2(!t.contains("Interne Nachrichten"), qPrintable(t));
        QCOMPARE(tab->current_folder(), QString("Sent"));
        QCOMPARE(tab->status_text(), QString("Lade E-Mails..."));
        QCOMPARE(tab->list()->count(), 0);
        // The mailbox's server goes: only the folder in front says so.
        demo::clearLateAnswers(demo);
        told.clear();
        QVERIFY(QTest::qWaitFor(
            [&] {
                qDeleteAll(held);
                held.clear();
                return !tab->fetch_running();
            },
            60000));
        QTRY_COMPARE_WITH_TIMEOUT(tab->status_text(), QString("Fehler beim Laden"), 10000);
        QCOMPARE(told.size(), 1);
        QVERIFY2(told.first().contains("E-Mails konnten nicht geladen werden"), qPrintable(told.first()));
        QCOMPARE(tab->current_folder(), QString("Sent"));
        qunsetenv("QUENDAL_DEMO_IMAP_PORT");
        servcon::invalidate_cache();
        tab->load_accounts();
        QTRY_VERIFY_WITH_TIMEOUT(tab->tree()->topLevelItemCount() == 2, 10000);
    }
};

QTEST_MAIN(TestRoadSlowReadsComm)
#include "test_road_slow_reads_comm.moc"
