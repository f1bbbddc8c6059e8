// Roads of the practice chat, fax, online reception and SMS over the assembled
// client against the demo.

#include "tests/app/road/road_fixture.h"

#include "administration/settings/settings_dialog.h"
#include "archive/inbox/archiv_tab.h"
#include "archive/viewer/fileviewer.h"
#include "archive/viewer/fileviewer_pageview.h"
#include "communication/chat/chat_tab.h"
#include "communication/chat/chat_templates.h"
#include "communication/compose/patient_assign_dialog.h"
#include "communication/fax/fax_send_dialog.h"
#include "communication/fax/fax_settings_page.h"
#include "communication/fax/fax_tab.h"
#include "communication/fax/voicemail_settings.h"
#include "communication/online/online_reply_dialog.h"
#include "communication/online/reception_settings_page.h"
#include "communication/send/sms_send.h"
#include "communication/sms/sms_settings_page.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/process/crash.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/ui/dialogs.h"
#include "patient/window/patient_container.h"
#include "patient/window/patient_files.h"
#include "patient/window/patshow.h"
#include "tests/support/fakeserver.h"
#include "tools/demo_server/demo_chat.h"

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <memory>

using namespace quendal;

namespace {
using road::menu_action;
using road::top_level;
using road::wait_top_level;
using road::warn_on_messages;
}  // namespace

// The tests share one client and one demo, started once, and run in the order of declaration. What
// one changes the next one finds, so they put back what others rely on: the login as "arzt", the
// message hooks and the shown archive page. The log check has to stay last.
class TestRoadCommunication : public road::RoadFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { start(); }
    void cleanupTestCase() { stop(); }

    // A message in the practice chat, with nobody else there, reaches the
    // demo's colleague, whose answer appears in the chat tab.
    void chatMessageAnswered()
    {
        if (!chat_listening)
            QSKIP("the chat port 1235 is taken on this machine");
        show_tab(keys::tab::kChat);
        chat::ChatTabUI* tab = nullptr;
        // The assignment is part of the condition: the tab may not exist yet right after
        // show_tab(), and the cast is repeated until it does or 5 s have passed.
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<chat::ChatTabUI*>(window->tab_object(keys::tab::kChat))) != nullptr,
                                 5000);
        QTRY_VERIFY_WITH_TIMEOUT(tab->connection_active(), 10000);
        tab->input()->setText("Ist Herr Schmidt schon da?");
        tab->send_button()->click();
        // Asks for the colleague's username as well as the word, so that a line from the client's
        // own user cannot count as the answer.
        const auto answered = [tab] {
            for (const chat::ChatFeedEntry& e : tab->dashboard_messages())
                if (e.username == demo::DemoChatServer::colleague() && e.message.contains("kümmere"))
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(answered(), 10000);
    }

    // Archiv → "Fax": the demo's received faxes with their suggestions; one
    // opens with its first page in the viewer; "Faxen" on an archived
    // document queues it and "Ausgang" shows it waiting.
    void faxRoad()
    {
        QVERIFY(show_inbox()); // the archive tab built, the fax list among its pages
        auto* archive = window->findChild<ArchivTabUI*>();
        QVERIFY(archive);
        archive->show_fax_tab();
        auto* faxes = qobject_cast<fax::FaxTabUI*>(archive->page(ArchivTabUI::Fax));
        QVERIFY(faxes);
        QTRY_COMPARE_WITH_TIMEOUT(faxes->list()->count(), 3, 5000);
        QCOMPARE(faxes->shown_faxes().first().value("id").toInt(), 302); // newest first
        // Row 0 is fax 302, so the fax of Dr. Becker with the id 301 is the second entry.
        const QJsonObject becker = faxes->shown_faxes().at(1);
        QCOMPARE(becker.value("id").toInt(), 301);
        // The suggestions may come after the list itself, so the label has to exist and hold text
        // before it is compared.
        QTRY_VERIFY_WITH_TIMEOUT(faxes->suggestion_label("301") && !faxes->suggestion_label("301")->full_text().isEmpty(), 5000);
        QCOMPARE(faxes->suggestion_label("301")->full_text(),
                 QString("Vorschlag: Befundbericht · vermutlich Pat. 1001 Müller, Anna · Dr. Becker (Kardiologie)"));
        // A suggestion the demo is less sure of reads "unsicher" and ends the name with an
        // ellipsis, where fax 301 has "vermutlich".
        QCOMPARE(faxes->suggestion_label("302")->full_text(),
                 QString("Vorschlag: Laborbefund · unsicher: Pat. 1002 Schmidt, Klaus … · Labor Breisgau"));
        QTRY_COMPARE_WITH_TIMEOUT(faxes->service_label()->text(), QString("● Faxdienst bereit"), 5000);
        // The parts of a row are found by their object names, here the status label of the third
        // fax.
        QCOMPARE(faxes->row_widget(2)->findChild<QLabel*>("faxStatus")->text(), QString("unvollständig"));

        // Opening the first one shows its first page.
        faxes->open_fax(becker, "20.01.2025");
        fileviewer::PdfViewer* viewer = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr
                                     && viewer->isVisible() && viewer->tab_widget()->count() >= 1,
                                 10000);
        // The fax just opened is expected in the last tab; its title is made of the sender's
        // number and the date passed to open_fax().
        const int last = viewer->tab_widget()->count() - 1;
        QCOMPARE(viewer->tab_widget()->tabText(last), QString("Fax von 0761 5552021 (20.01.2025)"));
        auto* shown = qobject_cast<fileviewer::NativePdfViewer*>(viewer->tab_widget()->widget(last));
        QVERIFY(shown);
        QTRY_VERIFY_WITH_TIMEOUT(shown->page_is_rendered(0), 5000);
        // Closing matters for the wait further down: it asks again for a visible viewer and would
        // be met at once by one left open.
        viewer->close();

        QStringList told;
        msg::set_hook([&told](const msg::Request& r) {
            told << r.title + ": " + r.text;
            return QMessageBox::Ok;
        });
        // Filing it to the suggested patient takes it off the list and into her documents.
        QString suggested;
        // Answers the modal dialogs in place of a user. Only the patient picker is filled in, any
        // other dialog is rejected. The hook's result is what the caller gets as the result of the
        // dialog.
        dialogs::set_modal_hook([&suggested](QDialog* d) {
            auto* picker = qobject_cast<PatientAssignDialog*>(d);
            if (!picker)
                return int(QDialog::Rejected);
            // The suggestion is read on a worker.
            QTest::qWaitFor([picker] { return !picker->suggestion_box()->isHidden(); }, 10000);
            suggested = picker->suggestion_patient_line()->text();
            picker->confirm_button()->click();
            // The click on the confirm button has set the result by now, so the caller sees the
            // same value as after a real run.
            return picker->result();
        });
        // Created before archive_fax(), so the spy is connected when the list reloads.
        QSignalSpy reloaded(faxes, &fax::FaxTabUI::listLoaded);
        faxes->archive_fax(becker);
        dialogs::set_modal_hook(nullptr);
        QVERIFY(reloaded.wait(5000));
        QCOMPARE(suggested, QString("1001 — Müller, Anna (geb. 1958-03-14)"));
        QCOMPARE(told, QStringList{"Fax: Das Fax liegt jetzt in den Dokumenten von Müller, Anna."});
        // Emptied so that the next comparison sees only the message of the sending step.
        told.clear();
        QCOMPARE(faxes->list()->count(), 2);
        QCOMPARE(faxes->fax_count(), 2);
        // Asks the demo itself for the documents of patient 1001 instead of trusting the message:
        // one entry must have the source "FAX" and "_fax_" in its file name.
        bool filed = false;
        for (const QJsonValue& d : servcon::get_jsondata("patfiles", "1001").toArray())
            filed = filed || (d.toObject().value("source").toString() == "FAX" && d.toObject().value("file").toString().contains("_fax_"));
        QVERIFY(filed);

        // "Faxen" on an archived document of Anna Müller.
        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        // The container, its file list and the rows may appear one after the other, so each
        // pointer is tested before it is used.
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) && patient->container(0)->patwidget
                                     && patient->container(0)->patwidget->table()->rowCount() > 0,
                                 5000);
        // Noted before the click: this name identifies the document's tab below and the file in
        // the request to the demo.
        const QString file = patient->container(0)->patwidget->row_file(0);
        patient->container(0)->patwidget->cell_clicked(0, 0);
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr
                                     && viewer->isVisible() && viewer->tab_widget()->count() >= 1,
                                 10000);
        fileviewer::DocumentTab* document = nullptr;
        // The viewer may hold other tabs as well, so the right one is found by its file and not by
        // position.
        for (int i = 0; i < viewer->tab_widget()->count(); ++i)
            if (auto* t = qobject_cast<fileviewer::DocumentTab*>(viewer->tab_widget()->widget(i)); t && t->file() == file)
                document = t;
        QVERIFY(document);
        // Shows afterwards that the dialog really appeared and was filled; a check inside the
        // callback could not stop the test function.
        bool filled = false;
        QTimer::singleShot(0, this, [&filled] {
            // The dialog runs modally: fill it from inside its loop.
            std::function<void()> fill;
            fill = [&filled, &fill] {
                auto* dialog = top_level<fax::FaxSendDialog>();
                if (!dialog) {
                    QTimer::singleShot(50, fill);
                    return;
                }
                filled = true;
                // The service's state has to be shown in the dialog before number and name are
                // entered and sent.
                QTRY_VERIFY_WITH_TIMEOUT(dialog->status_line()->text().startsWith("Faxdienst bereit"), 5000);
                dialog->number_field()->setText("0761 5552011");
                dialog->name_field()->setText("Dr. med. Lorenz");
                dialog->send_button()->click();
            };
            fill();
        });
        // The click returns only when the modal dialog has closed, which is why the filling was
        // queued before it.
        document->button("fax")->click();
        // Puts the fixture's own message hook back; the comparison below reads what was collected
        // in told up to here.
        warn_on_messages();
        QVERIFY(filled);
        QCOMPARE(told, QStringList{"Fax: Das Fax wurde in die Warteschlange gestellt."});
        const auto sends = demo.requestsTo("POST", "/faxes/send");
        // Exactly one request, carrying the file name from the patient's table and the patient
        // number as text.
        QCOMPARE(sends.size(), 1);
        QCOMPARE(sends[0].jsonObject().value("filename").toString(), file);
        QCOMPARE(sends[0].jsonObject().value("patnum").toString(), QString("1001"));
        viewer->close();
        patient->close();

        // A fresh spy, since the view change triggers a load of its own.
        QSignalSpy loaded(faxes, &fax::FaxTabUI::listLoaded);
        faxes->set_view("outbound");
        QVERIFY(loaded.wait(5000));
        // Two sent faxes were there already; the new one stands on top, so row 0 is checked.
        QCOMPARE(faxes->list()->count(), 3);
        // The label may show a shortened text, so the full one is compared.
        QCOMPARE(faxes->row_widget(0)->findChild<ElidingLabel*>("faxText")->full_text(), QString("An: Dr. med. Lorenz (0761 5552011)"));
        QCOMPARE(faxes->row_widget(0)->findChild<QLabel*>("faxStatus")->text(), QString("wartet"));
        // Leaves the archive on the received faxes and the scan page for the tests that follow.
        faxes->set_view("inbound");
        archive->show_scan_tab();
    }

    // As administrator: "&Einstellungen" → "FAX" shows the demo's values and
    // status; a SIP password saved, a new dialog says it is stored;
    // "Anhören" plays the greeting into the test's ALSA file.
    void settingsFaxRoad()
    {
        // Needed before the settings are opened: drive() gives up if the dialog is not in
        // administrator mode. The login goes back to "arzt" at the end.
        login_as("admin");
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        // Failures are collected instead of using QVERIFY inside the callbacks, where it would
        // leave only the lambda. They are verified together once the dialog is closed, and the
        // list names each failed check.
        QStringList cards, failures;
        // Counts the passes in which the fax page was really loaded. The check for 2 at the end
        // catches a pass that gave up early.
        int round = 0;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        // The main window runs the dialog itself; its message cards come through the modal hook.
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            // Message cards are noted and accepted, so they do not hold up the run; their texts
            // are compared at the end.
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                cards << card->title_text() + ": " + card->message_text();
                return QDialog::Accepted;
            }
            return QDialog::Rejected;
        });
        const auto drive = [&](CustomDialog* dialog) {
            if (!check(dialog->is_admin(), "admin"))
                return;
            // The click builds the page, and built() then hands it out. Its values come later,
            // hence the wait for loaded().
            dialog->menu_button("fax")->click();
            auto* page = qobject_cast<FaxSettingsPage*>(dialog->built("fax"));
            if (!check(page, "fax page") || !check(QTest::qWaitFor([page] { return page->loaded(); }, 10000), "loaded"))
                return;
            ++round;
            // The first pass checks the demo's values and saves a password; the second, in a new
            // dialog, checks what was kept.
            if (round == 1) {
                check(page->provider()->currentData().toString() == "sip", "provider");
                check(page->field("sip_server")->text() == "fritz.box", "sip server");
                check(page->field("fax_number")->text() == "0761 555129", "fax number");
                // The status arrives separately from the settings, so it gets a wait of its own.
                check(QTest::qWaitFor([page] { return page->status_label()->text().startsWith("Bereit – am SIP-Server angemeldet."); }, 10000),
                      "status");
                check(page->field("sip_password")->placeholderText() == "Kennwort", "no password yet");
                page->field("sip_password")->setText("road-geheim");
                page->save_fax_settings();
                // The card is the sign that saving has ended, and the dialog must not be closed
                // before that.
                check(QTest::qWaitFor([&cards] { return !cards.isEmpty(); }, 10000), "saved");
            } else {
                // The stored password is not shown again; only the placeholder tells that there is
                // one.
                check(page->field("sip_password")->placeholderText() == "gespeichert – leer lassen, um es zu behalten",
                      "stored placeholder");
                // Connected before the click, so that even an immediate end of the playback is
                // counted.
                QSignalSpy ended(page->voicemail(), &VoicemailSettingsBox::playback_ended);
                page->voicemail()->listen_button()->click();
                check(QTest::qWaitFor([&ended] { return ended.size() == 1; }, 20000), "played");
                // The signal's first argument is the error text; empty means that the greeting was
                // played without one.
                check(!ended.isEmpty() && ended[0][0].toString().isEmpty(), "no playback error");
            }
        };
        for (int pass = 0; pass < 2; ++pass) {
            // Queued before the entry is triggered, because trigger() returns only when the dialog
            // has closed. The callback runs inside the dialog's own event loop.
            QTimer::singleShot(0, this, [&] {
                auto* dialog = wait_top_level<CustomDialog>();
                if (!check(dialog, "settings dialog"))
                    return;
                drive(dialog);
                // Ends the dialog's loop whatever drive() has found; without it trigger() would
                // not return.
                dialog->reject();
            });
            entry->trigger();
        }
        dialogs::set_modal_hook({});
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(round, 2);
        // One card only, since the second pass saves nothing.
        QCOMPARE(cards, QStringList{"Erfolg: FAX-Einstellungen gespeichert.\nDer Fax-Dienst übernimmt sie in etwa 20 Sekunden."});
        // The PUT held the password; the demo keeps only the flag.
        QCOMPARE(demo.requestsTo("PUT", "/fax/config").last().jsonObject().value("sip_password").toString(), QString("road-geheim"));
        QFile played(data.filePath("played.raw"));
        QVERIFY(played.open(QIODevice::ReadOnly));
        // Compares bytes, so at least 80000 of them must have been written; a recording that broke
        // off early would stay below.
        QVERIFY2(played.size() > 2 * 40000, qPrintable(QString::number(played.size()))); // 3 s greeting at the device's rate
        login_as("arzt");
    }

    // The chat tab's column lists the demo's templates; a row added in the
    // editor is listed after a reload.
    void chatTemplatesRoad()
    {
        // Not skipped when the chat port is taken: listing and editing the templates is tested
        // without a look at the connection.
        show_tab(keys::tab::kChat);
        chat::ChatTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<chat::ChatTabUI*>(window->tab_object(keys::tab::kChat))) != nullptr,
                                 5000);
        QTRY_COMPARE_WITH_TIMEOUT(tab->templates_list()->count(), 4, 10000);
        // The list shows the template with its choices in braces as it is stored, not yet filled
        // in.
        QCOMPARE(tab->templates_list()->item(0)->text(), QString("Bitte {::Blut::Urin::EKG} vorbereiten"));
        tab->templates_add_button()->setFocus();
        qobject_cast<QToolButton*>(tab->templates_add_button())->click();
        // The editor may delete itself after saving. The QPointer then turns null, and the wait
        // below accepts that as well as a hidden window.
        QPointer<chat::ChatChooser> editor = tab->chooser();
        QVERIFY(editor && editor->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(editor->loaded(), 10000);
        QCOMPARE(editor->table()->rowCount(), 4);
        editor->add_row();
        // Rows count from 0, so index 4 is the fifth row, the one just added. The table takes
        // ownership of the item.
        editor->table()->setItem(4, 0, new QTableWidgetItem("Labor hat angerufen"));
        editor->save();
        QTRY_VERIFY_WITH_TIMEOUT(!editor || !editor->isVisible(), 10000);
        // Saving alone does not change the column; the new template shows only after the reload
        // button.
        QCOMPARE(tab->templates_list()->count(), 4);
        qobject_cast<QToolButton*>(tab->templates_reload_button())->click();
        QTRY_COMPARE_WITH_TIMEOUT(tab->templates_list()->count(), 5, 10000);
        QVERIFY(!tab->templates_list()->findItems("Labor hat angerufen", Qt::MatchExactly).isEmpty());
    }

    // As administrator: "&Einstellungen" → "Online-Rezeption" shows the
    // demo's settings; a knob label of blanks is saved as
    // "Online-Rezeption". "SMS" shows the demo's route; a test SMS to
    // "0170 1234567" reaches the demo as "+491701234567".
    void settingsOnlineReceptionAndSmsRoad()
    {
        login_as("admin");
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        QStringList cards, failures, questions;
        // As in the fax settings, the failed checks are collected by name and verified after the
        // dialog has closed.
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                cards << card->title_text() + ": " + card->message_text();
                return QDialog::Accepted;
            }
            return QDialog::Rejected;
        });
        // The test SMS is preceded by a question, which has to be answered with Yes, or nothing
        // would be sent. Other messages get Ok.
        msg::set_hook([&](const msg::Request& r) {
            questions << r.title + ": " + r.text;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
        // Runs inside the dialog's event loop and visits both pages in one go. A failure on the
        // first page does not keep the second from being checked.
        QTimer::singleShot(0, this, [&] {
            auto* dialog = wait_top_level<CustomDialog>();
            if (!check(dialog, "settings dialog"))
                return;
            dialog->menu_button("rezeption")->click();
            auto* page = qobject_cast<OnlineReceptionSettingsWidget*>(dialog->built("rezeption"));
            if (check(page, "reception page") && check(QTest::qWaitFor([page] { return page->loaded(); }, 10000), "loaded")) {
                check(page->field("praxis_phone")->text() == "0761 555120", "phone");
                // The name in effect stands in the placeholder, not in the text of the field.
                check(page->field("praxis_name")->placeholderText() == "Hausarztpraxis am Lindenhof", "effective name");
                check(page->combo("termin_mode")->currentData().toString() == "buchung", "mode");
                check(page->knob_list()->count() == 7 && page->knob_list()->item(0)->text() == "Termin", "knob topics");
                check(page->status_label()->text() == "Online-Rezeption ist eingeschaltet.", "status");
                check(page->save_button()->isEnabled(), "editable");
                page->field("widget_label")->setText("Jetzt anfragen");
                // The label entered above must turn up in the demo's recorded request; the card
                // that follows marks the end of saving.
                page->save();
                check(QTest::qWaitFor([&cards] { return !cards.isEmpty(); }, 10000), "saved");
            }
            dialog->menu_button("sms")->click();
            // The page exists only after the click on its menu button; its rows are filled later,
            // so the wait looks for the start of the route's text.
            auto* sms = qobject_cast<SmsSettingsWidget*>(dialog->built("sms"));
            if (check(sms, "sms page")
                && check(QTest::qWaitFor([sms] { return sms->row_value("route")->text().startsWith("Über Kalvoria"); }, 10000),
                         "route")) {
                check(sms->row_value("sender")->text() == "„PraxisLinde“ – Patienten können auf einen Namen nicht antworten",
                      "sender");
                check(sms->row_value("countries")->text() == "Deutschland, Österreich, Schweiz", "countries");
                // Entered in the national form with a blank. The leading 0 becomes +49, so 0170
                // 1234567 is sent as +491701234567.
                sms->number_field()->setText("0170 1234567");
                sms->send_test();
                check(QTest::qWaitFor([sms] { return sms->test_result()->text() == "Test-SMS an +491701234567 gesendet."; },
                                      10000),
                      "test sms");
            }
            // Outside the checks, so that the dialog closes and trigger() returns even if they
            // have failed.
            dialog->reject();
        });
        entry->trigger();
        dialogs::set_modal_hook({});
        warn_on_messages();
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(cards, QStringList{"Online-Rezeption: Gespeichert."});
        QCOMPARE(questions, QStringList{"Test-SMS: Test-SMS an +491701234567 senden?"});
        // value(0) gives an empty request if none was recorded, so a missing PUT shows up as a
        // failed comparison.
        QCOMPARE(demo.requestsTo("PUT", "/settings/online-reception").value(0).jsonObject().value("widget_label").toString(),
                 QString("Jetzt anfragen"));
        QCOMPARE(demo.requestsTo("POST", "/proxy/sms").last().jsonObject().value("to").toString(), QString("+491701234567"));
        login_as("arzt");
    }

    // The reply dialog behind the demo's online request (task 503), as the
    // task list and the timeline open it: an SMS reply goes out and the
    // dialog ends accepted.
    void onlineReplyRoad()
    {
        QStringList infos;
        msg::set_hook([&](const msg::Request& r) {
            infos << r.title + ": " + r.text;
            return QMessageBox::Ok;
        });
        // Built through the registry by its window key and arguments, without naming the class.
        // The unique_ptr owns the dialog and deletes it at the end of the test, although the main
        // window is passed along.
        std::unique_ptr<QWidget> w(Registry::instance().create(Host::Window, keys::window::kOnlineReply, window,
                                                               {{keys::arg::kTaskId, QVariant::fromValue<qint64>(503)}}));
        auto* dialog = qobject_cast<OnlineReplyDialog*>(w.get());
        QVERIFY(dialog);
        dialog->show();
        // The request behind the task is fetched first; heading and templates are compared only
        // when it is there.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->loaded(), 10000);
        QVERIFY(dialog->heading());
        QVERIFY(dialog->heading()->text().contains("Anna Müller (geb. 14.03.1958) · Vorgang R-7K2Q"));
        QCOMPARE(dialog->templates()->count(), 3);
        dialog->templates()->setCurrentIndex(1);
        // setCurrentIndex() does not emit activated(), which Qt keeps for a choice made by the
        // user, so the signal is sent by hand to have the template applied.
        Q_EMIT dialog->templates()->activated(1);
        QSignalSpy finished(dialog, &QDialog::finished);
        dialog->send_button()->click();
        // The reply goes out in the background, so the dialog finishes some time after the click
        // and must do so exactly once.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QCOMPARE(infos, QStringList{"Antwort an Patient: Gesendet (SMS an +491605551001). In der Aufgabe vermerkt."});
        // The address holds the number of the request, 71, and not that of the task, 503. The text
        // is the one the template at index 1 has put in.
        QCOMPARE(demo.requestsTo("POST", "/online-requests/71/reply").last().jsonObject().value("text").toString(),
                 QString("Ihr Rezept liegt ab morgen 10 Uhr an der Anmeldung bereit."));
        warn_on_messages();
    }

    // The toolbar's SMS window sends one SMS over the demo's hosted route.
    void sendSmsFromToolbarRoad()
    {
        QStringList infos;
        msg::set_hook([&infos](const msg::Request& r) {
            infos << r.title + ": " + r.text;
            return QMessageBox::Ok;
        });
        auto* icon = window->findChild<QToolButton*>("toolbar.sms");
        QVERIFY(icon);
        // An earlier test may already have sent an SMS over the same route, so the requests are
        // counted from here and not from zero.
        const int before = demo.requestsTo("POST", "/proxy/sms").size();
        icon->click();
        // The window may be deleted once the SMS is sent; the QPointer makes that visible as null
        // in the wait below.
        QPointer<send::SMSSend> sms;
        QTRY_VERIFY_WITH_TIMEOUT((sms = top_level<send::SMSSend>()) != nullptr, 5000);
        // The route has to be known before sending, so the fields are filled only when its label
        // names it.
        QTRY_VERIFY_WITH_TIMEOUT(sms->route_label()->text().startsWith("Versand über Kalvoria"), 10000);
        sms->to_field()->setText("0170 7654321");
        sms->message_field()->setPlainText("Ihr Rezept liegt zur Abholung bereit.");
        sms->send_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!sms || !sms->isVisible(), 5000); // sent on a worker
        warn_on_messages();
        QCOMPARE(infos, QStringList{"Nachricht: Nachricht gesendet."});
        const QList<test::RecordedRequest> posts = demo.requestsTo("POST", "/proxy/sms");
        // Exactly one more than before, so a message sent twice would be noticed.
        QCOMPARE(posts.size(), before + 1);
        QCOMPARE(posts.last().jsonObject().value("to").toString(), QString("+491707654321"));
    }

    // After the whole road the client's log holds no error.
    void logHoldsNoError()
    {
        // Declared last and therefore run last, so it covers what the tests above have written.
        // The errors themselves become the failure message.
        QStringList errors = logged_errors();
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    }
};

// The client's own application object, so an exception in a slot reaches
// the crash dialog as in the client.
int main(int argc, char** argv)
{
    QuendalApplication app(argc, argv);
    // Fixes the font resolution at 96 dpi, independent of the machine's screen.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    // Declared after the application, so it is destroyed first, while Qt is still up.
    TestRoadCommunication test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_road_communication.moc"
