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

#include <QLineEdit>
#include <QPlainTextEdit>

using namespace quendal;

namespace {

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
        QCOMPARE(stored(id).value("title").toString(), QString("Kontrolle (vom Empfang)"));
        QCOMPARE(stored(id).value("description").toString(), QString("Bitte nüchtern kommen"));
        QVERIFY(asked.isEmpty());

        // The same field: the question, and "Abbrechen" stores nothing.
        const QJsonObject before = stored(id);
        calendar::CalendarEntry again = *entry;
        again.data = before;
        dialogs::set_modal_hook([&](QDialog* d) {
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
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].text, QString("Dieser Eintrag wurde inzwischen an einem anderen Arbeitsplatz geändert (Titel). "
                                        "Ihre Änderung trotzdem speichern?"));
        QCOMPARE(stored(id).value("title").toString(), QString("Kontrolle (Kollegin)"));
        dialogs::set_modal_hook(nullptr);
        road::warn_on_messages();
    }
};

QTEST_MAIN(TestRoadConcurrent)
#include "test_road_concurrent.moc"
