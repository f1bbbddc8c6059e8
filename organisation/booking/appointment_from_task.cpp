/*
 * Decides whether a task from a voicemail or an online request still needs an appointment, and
 * books one for its patient. Booking runs as a chain: the modal dialog gives the record, a worker
 * stores it once, and after a successful store a note is written on the task. The dialog blocks
 * the caller, while both writes go through asynchronous helpers whose callbacks carry the chain
 * on, so the outcome reaches the caller through the callback and not as a return value. The parent
 * widget is the key under which a running store is recognised, and it is held weakly because it
 * may be gone when a callback runs.
 */
#include "organisation/booking/appointment_from_task.h"

#include "core/edit/create_once.h"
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

#include <QCoreApplication>
#include <QJsonArray>
#include <QPointer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QThread>

namespace quendal::booking {

namespace {

using namespace std::chrono_literals;

// Compared with a lowercased title, so entries must be lowercase. They match inside longer words
// too: "Terminwunsch" counts through "termin".
const QStringList& appointment_words()
{
    static const QStringList words{QStringLiteral("termin")};
    return words;
}

// The nested source.type wins; the flat source_type is read when the nested one is missing or
// empty.
QString source_of(const QJsonObject& task)
{
    const QString type = json_text(task.value(QStringLiteral("source")).toObject(), "type");
    return type.isEmpty() ? json_text(task, "source_type") : type;
}

// Puts the value in for every "{0}". The text is taken by value because replace() changes it in
// place.
QString fill(QString text, const QString& value)
{
    return text.replace(QStringLiteral("{0}"), value);
}

// The failure of a task update as the user reads it.
QString failure_text(const servcon::ApiAnswer& answer)
{
    // Status 0 means that no HTTP answer came, so there is neither a code nor a body to quote.
    if (answer.status == 0)
        return quendal::tr("Keine Antwort vom Server");
    QString text = QStringLiteral("HTTP %1").arg(answer.status);
    // The detail is added when it is non-empty text, e.g. "HTTP 422: …"; one of another JSON type
    // leaves just "HTTP 422".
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
    // "nicht gebucht" contains "gebucht", so the second test is needed: "Termin gebucht" is
    // settled and gets no offer, "Termin nicht gebucht" still does.
    if (title.contains(QLatin1String("gebucht")) && !title.contains(QLatin1String("nicht gebucht")))
        return false;
    bool word = false;
    for (const QString& w : appointment_words())
        word = word || title.contains(w);
    return word && json_text(task, "status") != QLatin1String("Erledigt");
}

namespace {

// A question from the worker that writes, asked on the GUI thread.
bool ask_from_worker(const std::function<bool()>& ask)
{
    // A blocking queued call to the own thread would deadlock, so on the GUI thread the question
    // is asked directly.
    if (QThread::currentThread() == QCoreApplication::instance()->thread())
        return ask();
    bool answer = false;
    // The worker waits here until the GUI thread has answered. That is why the lambda may capture
    // locals by reference and why the answer is set when it is returned.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { answer = ask(); }, Qt::BlockingQueuedConnection);
    return answer;
}

// The appointment, made once: POST with the conflict road on a worker; one
// whose answer did not come is looked for in the calendar.
edit::Creation appointment_creation(QPointer<QWidget> parent, const QJsonObject& record)
{
    edit::Creation c;
    c.input = record;
    // Runs at most two POSTs. The first goes without parameters; a 409 that lists conflicts leads
    // to the question, and a yes repeats the same record with force=true. On that second pass
    // forced is true, so another 409 ends as an ordinary failure instead of asking again.
    c.write = [parent, record](const QString&) {
        QJsonObject params;
        for (bool forced = false;; forced = true) {
            const servcon::ApiAnswer answer =
                servcon::_api(QStringLiteral("POST"), QStringLiteral("calendar/appointments"), params, record, 30s);
            if ((answer.status == 200 || answer.status == 201) && answer.ok())
                return servcon::ApiReply{answer.body, true, answer.status};
            // A 409 without a conflict list has nothing to show the user and is reported like
            // other failures.
            const QJsonArray conflicts = answer.body.toObject().value(QStringLiteral("conflicts")).toArray();
            if (answer.status == 409 && !forced && !conflicts.isEmpty()) {
                QString detail = json_text(answer.body.toObject(), "detail");
                if (detail.isEmpty())
                    detail = quendal::tr("Überschneidung");
                const bool go_on = ask_from_worker([&] {
                    return msg::ask(parent, quendal::tr("Überschneidung"),
                                    detail + QStringLiteral("\n\n") + calendar::_conflict_text(conflicts)
                                        + QStringLiteral("\n\n") + quendal::tr("Trotzdem speichern?"),
                                    QMessageBox::No);
                });
                // The empty body carries no error text, and the callback in book() shows no
                // message for an empty error.
                if (!go_on)
                    return servcon::ApiReply{QJsonObject{}, false, answer.status}; // declined: nothing to say
                params.insert(QStringLiteral("force"), QStringLiteral("true"));
                continue;
            }
            servcon::ApiReply failed{QJsonObject{{QStringLiteral("error"), servcon::_error_text(answer.status, answer.body)}},
                                     false, answer.status};
            failed.unanswered = answer.unknown(); // it may have been stored: settled by the look
            return failed;
        }
    };
    // Used when the POST's outcome is unknown. An answer that is not an array counts as a failed
    // look, not as an empty calendar.
    c.find = [] {
        const servcon::ApiAnswer answer =
            servcon::_api(QStringLiteral("GET"), QStringLiteral("calendar/appointments/"), {}, std::nullopt, 30s);
        return servcon::ApiReply{answer.body, answer.ok() && answer.body.isArray(), answer.status};
    };
    // Without an answer there is no id to search by, so the stored appointment is recognised by
    // its content. The check of created_by keeps a colleague's identical entry from being taken
    // for this one.
    c.matches = [record](const QJsonObject& listed) {
        return edit::same_values(listed, record,
                                 {QStringLiteral("title"), QStringLiteral("start_date"), QStringLiteral("end_date"),
                                  QStringLiteral("user"), QStringLiteral("patient_number")})
            && edit::made_by_me(listed, QStringLiteral("created_by"));
    };
    return c;
}

// Declared ahead because book() calls it from its callback. The unnamed namespace blocks of one
// source file are the same namespace, so this matches the definition below.
void note_on_task(QWidget* parent, const QJsonObject& task, const QJsonObject& record,
                  const std::function<void(bool)>& finished);

} // namespace

void book(QWidget* parent, const QJsonObject& task, std::function<void(bool booked)> finished)
{
    // Makes the optional callback callable on every path; note_on_task() is handed this wrapper
    // and calls it without a test.
    const auto end = [finished](bool booked) {
        if (finished)
            finished(booked);
    };
    // While an appointment of this list is being stored, a second booking
    // sends nothing.
    if (edit::creating(parent)) {
        end(false);
        return;
    }
    AppointmentPreset preset;
    preset.patient_mode = true;
    AppointmentDialog dialog(parent, preset);
    const QJsonObject patient = task.value(QStringLiteral("patient")).toObject();
    // Without a patient number nothing is preselected, and the user picks the patient in the
    // dialog.
    if (const QString number = json_text(patient, "patnum"); !number.isEmpty()) {
        QStringList parts;
        for (const char* k : {"name", "prename"})
            if (const QString p = json_text(patient, k).trimmed(); !p.isEmpty())
                parts << p;
        dialog.picker()->set_patient(number, parts.join(QStringLiteral(", ")));
    }
    const QString task_id = json_text(task, "id");
    // Title and description are filled in where the dialog left them empty, so a text it set
    // itself stays.
    if (dialog.title_field()->text().isEmpty())
        dialog.title_field()->setText(quendal::tr("Termin"));
    if (dialog.description_field()->toPlainText().isEmpty())
        dialog.description_field()->setPlainText(
            quendal::tr("Aus Aufgabe #{0}: ").replace(QStringLiteral("{0}"), task_id) + json_text(task, "title"));
    // The modal dialog runs its own event loop, so another booking for the same parent may have
    // begun storing since the check at the top. It is asked again before anything is sent.
    if (dialogs::run_modal(&dialog) != QDialog::Accepted || edit::creating(parent)) {
        end(false);
        return;
    }

    QJsonObject record = dialog.get_data();
    // The record is posted as a new appointment, so it must not carry an id from the dialog.
    record.remove(QStringLiteral("id"));
    // The list may be closed while the worker runs; the callback and the conflict question then
    // see null instead of a dangling pointer.
    QPointer<QWidget> guard(parent);
    const bool started =
        edit::create_async(parent, appointment_creation(guard, record), [guard, task, record, end](const edit::Created& created) {
            if (created.result == edit::CreateResult::Created) {
                note_on_task(guard, task, record, end);
                return;
            }
            if (created.result == edit::CreateResult::Unknown) // maybe stored: never "nicht gespeichert"
                msg::warning(guard, created.reply.error(), quendal::tr("Termin"));
            else if (!created.reply.error().isEmpty())
                msg::warning(guard, fill(quendal::tr("Termin nicht gespeichert:\n{0}"), created.reply.error()),
                             quendal::tr("Termin"));
            end(false);
        });
    // When the store did not start, the caller is told here, so that it does not wait for an end.
    if (!started)
        end(false);
}

namespace {

// After storing: the note (and "Erledigt" when the user agrees) on the task,
// written through the save helper.
void note_on_task(QWidget* parent, const QJsonObject& task, const QJsonObject& record,
                  const std::function<void(bool)>& finished)
{
    const QString task_id = json_text(task, "id");
    const QString start_text = json_text(record, "start_date");
    // The first 19 characters are date and time to the second, as in "2030-05-06T09:30:00";
    // fractions or a zone after them are cut off. That start reads "06.05.2030 09:30" in the note.
    // A text that cannot be parsed is shown as stored.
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
    // Picks this task out of the whole list by its id. An empty object stands for a task that is
    // no longer listed.
    route.unwrap = [task_id](const QJsonValue& list) {
        for (const QJsonValue& v : list.toArray())
            if (json_text(v.toObject(), "id") == task_id)
                return v.toObject();
        return QJsonObject();
    };
    route.write = [task_id](const QJsonObject& body) {
        const servcon::ApiAnswer patched =
            servcon::_api(QStringLiteral("PATCH"), QStringLiteral("tasks/") + encode_segment(task_id), {}, body, 30s);
        if (patched.ok())
            return servcon::ApiReply{patched.body, true, patched.status, {}, {}, false};
        servcon::ApiReply failed{QJsonObject{{QStringLiteral("error"), failure_text(patched)}}, false, patched.status, {}, {},
                                 false};
        failed.unanswered = patched.unknown(); // settled by reading the task again
        return failed;
    };
    // Turns the temporary appointment_note key into the real description, using the freshly read
    // task. take() removes the key, so it is not sent to the server. A stored "Rückruf" followed
    // by blanks becomes "Rückruf", an empty line and the note; an empty description becomes the
    // note alone.
    route.complete = [](QJsonObject& body, const QJsonObject& fresh) {
        static const QRegularExpression trailing(QStringLiteral("\\s+$"));
        const QString added = body.take(QStringLiteral("appointment_note")).toString();
        const QString old = json_text(fresh, "description").remove(trailing);
        body.insert(QStringLiteral("description"), old.isEmpty() ? added : old + QStringLiteral("\n\n") + added);
    };
    // Shared because the save outlives this function: the callback's copy keeps the edit alive
    // until the outcome is in.
    auto edit = std::make_shared<edit::RecordEdit>();
    // The task as the list showed it is the base against which a colleague's changes are told
    // apart.
    edit->open(task, {});
    QJsonObject now{{QStringLiteral("appointment_note"), note}};
    // The status is left out unless the user agreed, so a no leaves it untouched on the server.
    if (done)
        now.insert(QStringLiteral("status"), QStringLiteral("Erledigt"));
    edit->describe({{QStringLiteral("status"), quendal::tr("Status")}});
    QPointer<QWidget> guard(parent);
    edit->save_async(parent, now, route, {}, [edit, guard, tell_patient, finished](const edit::Outcome& out) {
        if (out.result == edit::Result::Failed)
            msg::warning(guard, fill(quendal::tr("Der Termin ist gespeichert, die Aufgabe nicht geändert:\n{0}"), out.reply.error()),
                         quendal::tr("Aufgabe"));
        else if (out.result == edit::Result::Unknown) // the note may have arrived: never "nicht geändert"
            msg::warning(guard, out.reply.error(), quendal::tr("Aufgabe"));
        // Otherwise saved, or the user kept the colleague's task as it is
        // (the helper said so where it was deleted).
        if (tell_patient)
            msg::info(guard, quendal::tr("Dem Patienten den Termin mitteilen: Knopf „Antworten“ an der Aufgabe."),
                      quendal::tr("Termin vergeben"));
        // True even when the note failed, because the appointment itself is stored and the result
        // speaks of that.
        finished(true);
    });
}

} // namespace

} // namespace quendal::booking
