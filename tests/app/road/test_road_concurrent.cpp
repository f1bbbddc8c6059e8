// Two workstations on one record, through the assembled client and the
// demo: a colleague saves the appointment while this client has it open; this
// client's save keeps the colleague's change, and the colleague's change of
// the same field brings the question.
#include "tests/app/road/road_fixture.h"
#include "core/edit/record_edit.h"
#include "core/registry_keys.h"
#include "core/ui/dialogs.h"
#include "organisation/booking/appointment_dialog.h"
#include "organisation/calendar/calendar_tab.h"
#include "archive/inbox/metadata_sidebar.h"
#include "archive/viewer/fileviewer.h"
#include "core/edit/open_editors.h"
#include "core/viewer_open.h"
#include "tools/demo_server/demo_testseam.h"

#include <QSignalSpy>
#include <QLineEdit>
#include <QPlainTextEdit>

using namespace quendal;

namespace {

// The sidebar's save to its end (it runs on workers): whether it went through.
template <class Bar> bool save_now(const Bar& bar, bool next)
{
    QSignalSpy done(&*bar, &SidebarScrollArea::save_finished);
    bar->save(next);
    if (done.isEmpty() && !done.wait(60000))
        return false;
    return done.first().first().toBool();
}

const QDate kToday(2026, 12, 16);

} // namespace

class TestRoadConcurrent : public road::RoadFixture {
    Q_OBJECT

    QList<msg::Request> asked;
    QMessageBox::StandardButton answer = QMessageBox::Save;

    // The other workstation: its own login, its own request.
    QJsonObject colleague_saves(const QString& id, const QJsonObject& change)
    {
        const QString mine = config::get_access_token();
        config::set_access_token(demo.issueToken("admin"));
        const servcon::ApiReply out =
            servcon::send_request("PATCH", "calendar/appointments/" + id + "?force=true", change);
        config::set_access_token(mine);
        if (!out.ok)
            qWarning("the colleague's save failed: %s", qPrintable(out.error()));
        return out.ok ? out.object() : QJsonObject();
    }

    QJsonObject stored(const QString& id)
    {
        const servcon::ApiReply out =
            servcon::send_request("GET", "calendar/appointments/").expect(servcon::Expect::Array);
        if (!out.ok)
            qWarning("appointments not read: %s", qPrintable(out.error()));
        for (const QJsonValue& v : out.value.toArray())
            if (QString::number(v.toObject().value("id").toInt()) == id)
                return v.toObject();
        return {};
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("QUENDAL_DEMO_TODAY", kToday.toString(Qt::ISODate).toLatin1());
        start();
    }
    void cleanupTestCase()
    {
        dialogs::set_modal_hook(nullptr);
        road::warn_on_messages();
        stop();
    }

    void appointmentKeepsTheColleaguesChange()
    {
        calendar::CalendarTabUI* tab = calendar_tab();
        QVERIFY(tab);
        std::optional<calendar::CalendarEntry> entry;
        for (const calendar::CalendarEntry& e : tab->model()._get_appointments_for_day(kToday))
            if (e.kind != "home_visit" && !e.data.value("is_vacation").toBool() && !e.data.value("is_private").toBool()) {
                entry = e;
                break;
            }
        QVERIFY(entry);
        const QString id = QString::number(entry->data.value("id").toInt());

        // Another field: both changes are stored, nothing is asked.
        msg::set_hook([this](const msg::Request& r) {
            if (r.title == "Überschneidung") // the demo's own overlap rule, not this road's matter
                return QMessageBox::Yes;
            asked << r;
            return answer;
        });
        dialogs::set_modal_hook([&](QDialog* d) {
            auto* a = qobject_cast<booking::AppointmentDialog*>(d);
            if (!a)
                return int(QDialog::Rejected);
            if (a->description_field()->toPlainText() != "Bitte nüchtern kommen") {
                colleague_saves(id, {{"title", "Kontrolle (vom Empfang)"}});
                a->description_field()->setPlainText("Bitte nüchtern kommen");
            } else {
                return int(QDialog::Rejected); // opened again after an answer that saved nothing
            }
            a->_validate_and_accept();
            return a->result();
        });
        tab->edit_appointment(*entry);
        // The save runs on workers: the calendar is back at once.
        QTRY_COMPARE_WITH_TIMEOUT(stored(id).value("description").toString(), QString("Bitte nüchtern kommen"), 10000);
        QCOMPARE(stored(id).value("title").toString(), QString("Kontrolle (vom Empfang)"));
        QVERIFY(asked.isEmpty());

        // The same field: the question, and "Abbrechen" stores nothing.
        const QJsonObject before = stored(id);
        calendar::CalendarEntry again = *entry;
        again.data = before;
        int runs = 0;
        dialogs::set_modal_hook([&](QDialog* d) {
            ++runs;
            auto* a = qobject_cast<booking::AppointmentDialog*>(d);
            if (!a || a->title_field()->text() == "Kontrolle (vom Arzt)")
                return int(QDialog::Rejected);
            colleague_saves(id, {{"title", "Kontrolle (Kollegin)"}});
            a->title_field()->setText("Kontrolle (vom Arzt)");
            a->_validate_and_accept();
            return a->result();
        });
        answer = QMessageBox::Cancel;
        tab->edit_appointment(again);
        // "Abbrechen": the editor opens again on what was typed and is closed.
        QTRY_COMPARE_WITH_TIMEOUT(runs, 2, 10000);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].text, QString("Dieser Eintrag wurde inzwischen an einem anderen Arbeitsplatz geändert (Titel). "
                                        "Ihre Änderung trotzdem speichern?"));
        QCOMPARE(stored(id).value("title").toString(), QString("Kontrolle (Kollegin)"));
        dialogs::set_modal_hook(nullptr);
        road::warn_on_messages();
    }

private:
    // The viewer's tab of `file`, opened as from the inbox; its sidebar.
    SidebarScrollArea* document_sidebar(const QString& file, fileviewer::PdfViewer** viewer)
    {
        viewer::open_document(file, file, false);
        if (!QTest::qWaitFor([&] {
                *viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg());
                return *viewer && (*viewer)->index_of_file(file) >= 0;
            }, 10000))
            return nullptr;
        fileviewer::DocumentTab* tab = (*viewer)->document_tab((*viewer)->index_of_file(file));
        return tab ? qobject_cast<SidebarScrollArea*>(tab->sidebar()) : nullptr;
    }

    QJsonObject stored_document(const QString& file)
    {
        return servcon::send_request("GET", "fileinfo/" + file).expect(servcon::Expect::Object).object();
    }

private Q_SLOTS:
    // This client's tab is open on a new inbox document; at another
    // workstation the assistant assigns it to patient 1001 with a remark;
    // this tab then saves a keyword: all three are stored.
    void sidebarKeepsTheColleaguesAssignment()
    {
        const QString file = QStringLiteral("fax_20250120_081530.pdf");
        fileviewer::PdfViewer* viewer = nullptr;
        SidebarScrollArea* mine = document_sidebar(file, &viewer);
        QVERIFY(mine);
        QVERIFY(mine->patient_field()->text().isEmpty());

        {
            // The other workstation: its own login and its own sidebar; a
            // save there is not announced to this client.
            const QString token = config::get_access_token();
            config::set_access_token(demo.issueToken("mfa"));
            std::unique_ptr<SidebarScrollArea> other(SidebarScrollArea::build(file, nullptr));
            QVERIFY(other);
            other->patient_field()->setText("1001");
            other->hide_popups();
            other->remarks_field()->setPlainText("Befund telefonisch besprochen");
            bool saved = false;
            {
                const QSignalBlocker elsewhere(&edit::SavedRecords::instance());
                saved = save_now(other, false);
            }
            config::set_access_token(token);
            QVERIFY(saved);
        }
        QCOMPARE(stored_document(file).value("patnum").toVariant().toString(), QString("1001"));

        QList<msg::Request> asked;
        msg::set_hook([&asked](const msg::Request& r) {
            asked << r;
            return QMessageBox::Cancel;
        });
        mine->keyword_field()->setText("Thorax");
        QVERIFY(save_now(mine, false));
        road::warn_on_messages();
        QVERIFY(asked.isEmpty());
        const QJsonObject stored = stored_document(file);
        QCOMPARE(stored.value("patnum").toVariant().toString(), QString("1001"));
        QCOMPARE(stored.value("desc").toString(), QString("Befund telefonisch besprochen"));
        QCOMPARE(stored.value("keywords").toArray(), QJsonArray{"Thorax"});
        // Saved: the tab closes (and with the last one the window).
        const QPointer<fileviewer::PdfViewer> shown(viewer);
        QTRY_VERIFY_WITH_TIMEOUT(!shown || !shown->isVisible() || shown->index_of_file(file) < 0, 5000);
    }

    // A proxy's page answers the save: the tab and the typed remark stay,
    // the user is told, and the document is as it was.
    void sidebarSaveAnsweredByAProxy()
    {
        const QString file = QStringLiteral("scan_20250120_090204.pdf");
        fileviewer::PdfViewer* viewer = nullptr;
        SidebarScrollArea* bar = document_sidebar(file, &viewer);
        QVERIFY(bar);
        const QJsonObject before = stored_document(file);
        QVERIFY(!before.isEmpty());

        QList<msg::Request> asked;
        msg::set_hook([&asked](const msg::Request& r) {
            asked << r;
            return QMessageBox::Ok;
        });
        QVERIFY(demo::setAnswerHtml(demo, "PATCH patfile/.*"));
        bar->remarks_field()->setPlainText("Bitte Rückruf");
        const bool saved = save_now(bar, false);
        demo::clearAnswerHtml(demo);
        road::warn_on_messages();
        QVERIFY(!saved);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].text, QString("Das Dokument konnte nicht gespeichert werden.\nUnerwartete Antwort des Servers."));
        QCOMPARE(viewer->index_of_file(file) >= 0, true);
        QVERIFY(viewer->isVisible());
        QCOMPARE(bar->remarks_field()->toPlainText(), QString("Bitte Rückruf"));
        QCOMPARE(stored_document(file), before);
        viewer->close();
    }
};

QTEST_MAIN(TestRoadConcurrent)
#include "test_road_concurrent.moc"
