#include "organisation/booking/appointment_from_task.h"

#include "core/edit/record_edit.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/api_request.h"
#include "core/net/urlcodec.h"
#include "core/time/datetime.h"
#include "core/ui/dialogs.h"
#include "organisation/booking/appointment_dialog.h"
#include "organisation/booking/patient_picker.h"
#include "organisation/calendar/calendar_rules.h"

#include <QJsonArray>
#include <QPointer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>

namespace quendal::booking {

namespace {

using namespace std::chrono_literals;

const QStringList& appointment_words()
{
    static const QStringList words{QStringLiteral("termin")};
    return words;
}

QString source_of(const QJsonObject& task)
{
    const QString type = json_text(task.value(QStringLiteral("source")).toObject(), "type");
    return type.isEmpty() ? json_text(task, "source_type") : type;
}

QString fill(QString text, const QString& value)
{
    return text.replace(QStringLiteral("{0}"), value);
}

// The failure of a task update as the user reads it.
QString failure_text(const servcon::ApiAnswer& answer)
{
    if (answer.status == 0)
        return quendal::tr("Keine Antwort vom Server");
    QString text = QStringLiteral("HTTP %1").arg(answer.status);
    const QJsonValue detail = answer.body.toObject().value(QStringLiteral("detail"));
    if (detail.isString() && !detail.toString().isEmpty())
        text += QStringLiteral(": ") + detail.toString();
    return text;
}

} // namespace

bool wants_appointment(const QJsonObject& task)
{
    const QString source = source_of(task);
    if (source != QLatin1String("voicemail") && source != QLatin1String("online_request"))
        return false;
    const QString title = json_text(task, "title").toLower();
    if (title.contains(QLatin1String("gebucht")) && !title.contains(QLatin1String("nicht gebucht")))
        return false;
    bool word = false;
    for (const QString& w : appointment_words())
        word = word || title.contains(w);
    return word && json_text(task, "status") != QLatin1String("Erledigt");
}

bool book(QWidget* parent, const QJsonObject& task, std::function<void()> task_written)
{
    AppointmentPreset preset;
    preset.patient_mode = true;
    AppointmentDialog dialog(parent, preset);
    const QJsonObject patient = task.value(QStringLiteral("patient")).toObject();
    if (const QString number = json_text(patient, "patnum"); !number.isEmpty()) {
        QStringList parts;
        for (const char* k : {"name", "prename"})
            if (const QString p = json_text(patient, k).trimmed(); !p.isEmpty())
                parts << p;
        dialog.picker()->set_patient(number, parts.join(QStringLiteral(", ")));
    }
    const QString task_id = json_text(task, "id");
    if (dialog.title_field()->text().isEmpty())
        dialog.title_field()->setText(quendal::tr("Termin"));
    if (dialog.description_field()->toPlainText().isEmpty())
        dialog.description_field()->setPlainText(
            quendal::tr("Aus Aufgabe #{0}: ").replace(QStringLiteral("{0}"), task_id) + json_text(task, "title"));
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return false;

    QJsonObject record = dialog.get_data();
    record.remove(QStringLiteral("id"));
    QJsonObject params;
    for (bool forced = false;; forced = true) {
        const servcon::ApiAnswer answer =
            servcon::_api(QStringLiteral("POST"), QStringLiteral("calendar/appointments"), params, record, 30s);
        if ((answer.status == 200 || answer.status == 201) && answer.ok())
            break;
        const QJsonArray conflicts = answer.body.toObject().value(QStringLiteral("conflicts")).toArray();
        if (answer.status == 409 && !forced && !conflicts.isEmpty()) {
            QString detail = json_text(answer.body.toObject(), "detail");
            if (detail.isEmpty())
                detail = quendal::tr("Überschneidung");
            if (!msg::ask(parent, quendal::tr("Überschneidung"),
                          detail + QStringLiteral("\n\n") + calendar::_conflict_text(conflicts) + QStringLiteral("\n\n")
                              + quendal::tr("Trotzdem speichern?"),
                          QMessageBox::No))
                return false;
            params.insert(QStringLiteral("force"), QStringLiteral("true"));
            continue;
        }
        msg::warning(parent, fill(quendal::tr("Termin nicht gespeichert:\n{0}"), servcon::_error_text(answer.status, answer.body)),
                     quendal::tr("Termin"));
        return false;
    }

    const QString start_text = json_text(record, "start_date");
    const auto start = dates::parse_server_datetime(start_text.left(19));
    const QString when = start ? start->toString(QStringLiteral("dd.MM.yyyy HH:mm")) : start_text;
    const QString note = quendal::tr("Termin vergeben: {0} ({1})")
                             .replace(QStringLiteral("{0}"), when)
                             .replace(QStringLiteral("{1}"), json_text(record, "user"));
    const bool done = msg::ask(parent, quendal::tr("Termin vergeben"),
                               note + QStringLiteral("\n\n") + quendal::tr("Aufgabe als erledigt markieren?"), QMessageBox::Yes);
    const bool tell_patient = json_text(task.value(QStringLiteral("source")).toObject(), "type") == QLatin1String("online_request")
                              || json_text(task, "title").startsWith(QLatin1String("Online"));
    // The note goes below the description as stored when writing (a
    // colleague may have changed it since the list was read); the status
    // is a change of its own, asked about when a colleague changed it too.
    edit::Route route;
    route.read = [] { return servcon::send_request("GET", QStringLiteral("tasks/all")).expect(servcon::Expect::Array); };
    route.unwrap = [task_id](const QJsonValue& list) {
        for (const QJsonValue& v : list.toArray())
            if (json_text(v.toObject(), "id") == task_id)
                return v.toObject();
        return QJsonObject();
    };
    route.write = [task_id](const QJsonObject& body) {
        const servcon::ApiAnswer patched =
            servcon::_api(QStringLiteral("PATCH"), QStringLiteral("tasks/") + encode_segment(task_id), {}, body, 30s);
        return patched.ok() ? servcon::ApiReply{patched.body, true, patched.status, {}, {}, false}
                            : servcon::ApiReply{QJsonObject{{QStringLiteral("error"), failure_text(patched)}}, false,
                                                patched.status, {}, {}, false};
    };
    route.complete = [](QJsonObject& body, const QJsonObject& fresh) {
        static const QRegularExpression trailing(QStringLiteral("\\s+$"));
        const QString added = body.take(QStringLiteral("appointment_note")).toString();
        const QString old = json_text(fresh, "description").remove(trailing);
        body.insert(QStringLiteral("description"), old.isEmpty() ? added : old + QStringLiteral("\n\n") + added);
    };
    auto edit = std::make_shared<edit::RecordEdit>();
    edit->open(task, {});
    QJsonObject now{{QStringLiteral("appointment_note"), note}};
    if (done)
        now.insert(QStringLiteral("status"), QStringLiteral("Erledigt"));
    edit->describe({{QStringLiteral("status"), quendal::tr("Status")}});
    QPointer<QWidget> guard(parent);
    edit->save_async(parent, now, route, {}, [edit, guard, tell_patient, task_written](const edit::Outcome& out) {
        if (out.result == edit::Result::Failed)
            msg::warning(guard, fill(quendal::tr("Der Termin ist gespeichert, die Aufgabe nicht geändert:\n{0}"), out.reply.error()),
                         quendal::tr("Aufgabe"));
        // Otherwise saved, or the user kept the colleague's task as it is
        // (the helper said so where it was deleted).
        if (tell_patient)
            msg::info(guard, quendal::tr("Dem Patienten den Termin mitteilen: Knopf „Antworten“ an der Aufgabe."),
                      quendal::tr("Termin vergeben"));
        if (task_written)
            task_written();
    });
    return true;
}

} // namespace quendal::booking
