/*
 * Carries out the calendar's changes on the server: appointments, absence decisions, home visits
 * and iCal subscriptions. New appointments and home visits are made through create_async, edits
 * through the edit helper's read, unwrap and write steps, and the other requests directly in the
 * calling method. Questions raised during an appointment write are passed to the GUI thread, and
 * the write waits for the answer. After a successful change the reload callback refreshes the
 * calendar. An outcome that stays unknown is reported in its own words and not as a failure, since
 * the record may exist on the server.
 */
#include "organisation/calendar/calendar_writer.h"

#include "core/clock.h"
#include "core/edit/create_once.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/api_request.h"
#include "core/net/urlcodec.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/shell/appearance.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "organisation/calendar/calendar_rules.h"
#include "patient/homevisit/homevisit_api.h"
#include "patient/homevisit/homevisit_dialog.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace quendal::calendar {

namespace {

using namespace std::chrono_literals;

// Adapts the real dialog to the form interface. The dialog is a member, so its fields can still be
// read after run() has returned, for as long as someone holds the form.
class DialogForm : public HomeVisitForm {
public:
    DialogForm(QWidget* parent, const QJsonObject& visit, const QString& mode) : dialog_(parent, visit, mode) {}
    int run() override { return dialogs::run_modal(&dialog_); }
    QJsonObject visit_data() const override { return dialog_.get_visit_data(); }
    std::optional<std::pair<QString, QJsonValue>> todo_request() const override { return dialog_.todo_request(); }

private:
    HomeVisitDialog dialog_;
};

// A function-local static is built on first use, and C++ makes that construction thread-safe, so
// the order in which other globals start does not matter.
QMutex& factory_mutex()
{
    static QMutex m;
    return m;
}

// Read and written only while factory_mutex is held. An empty function means that the built-in
// dialog is used.
HomeVisitFormFactory& factory_slot()
{
    static HomeVisitFormFactory f;
    return f;
}

std::unique_ptr<HomeVisitForm> make_form(QWidget* parent, const QJsonObject& visit, const QString& mode)
{
    HomeVisitFormFactory f;
    {
        // The factory is copied under the lock and called after it is released. Called inside, a
        // factory that sets another factory would block on the same non-recursive mutex.
        QMutexLocker lock(&factory_mutex());
        f = factory_slot();
    }
    if (f)
        return f(parent, visit, mode);
    return std::make_unique<DialogForm>(parent, visit, mode);
}

// 200 or 201 with a readable answer (a proxy's page in its place is no
// stored record).
// The writes run on workers; a question or a note on the way (an overlap,
// a vacation asked for) is shown on the GUI thread while the worker waits.
bool ask_on_gui(const std::function<bool()>& ask)
{
    // A blocking queued call to one's own thread would wait for itself forever, so a caller
    // already on the GUI thread runs the question directly.
    if (QThread::currentThread() == QCoreApplication::instance()->thread())
        return ask();
    bool answer = false;
    // The lambda may capture answer and ask by reference because this call returns only after it
    // has run. The GUI thread must therefore not be waiting for this worker at that moment.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { answer = ask(); }, Qt::BlockingQueuedConnection);
    return answer;
}

// A 204 does not count here, because the callers expect a record back; deletion makes its own
// check.
bool stored(const servcon::ApiAnswer& answer)
{
    return (answer.status == 200 || answer.status == 201) && answer.ok();
}

// Takes the text by value, since replace changes it in place. Each "{0}" in the text is replaced.
QString fill(QString text, const QString& value)
{
    return text.replace(QStringLiteral("{0}"), value);
}

} // namespace

// Affects forms made from now on; an open form stays as it is. Passing an empty function brings
// the built-in dialog back.
void set_home_visit_form_factory(HomeVisitFormFactory factory)
{
    QMutexLocker lock(&factory_mutex());
    factory_slot() = std::move(factory);
}

// ---- ICalImportDialog

ICalImportDialog::ICalImportDialog(QWidget* parent, bool is_private) : unsaved::InputDialog(parent), private_(is_private)
{
    setWindowTitle(is_private ? quendal::tr("iCal-Kalender importieren")
                              : quendal::tr("Öffentlichen iCal-Kalender importieren"));
    setMinimumWidth(500);
    auto* layout = new QVBoxLayout(this);
    auto* info = new QLabel(is_private ? quendal::tr("Private iCal-Kalender sind nur für Sie sichtbar.\n"
                                                      "Termine werden als 'Gebucht' mit Ihrer Farbe angezeigt.")
                                       : quendal::tr("Öffentliche iCal-Kalender sind für alle Benutzer sichtbar."),
                            this);
    info->setWordWrap(true);
    // The style sheet below selects by this name, so the colours and padding reach this label and
    // no other.
    info->setObjectName(QStringLiteral("ical_info"));
    const bool dark = appearance::is_dark();
    info->setStyleSheet(QStringLiteral("QLabel#ical_info { background: %1; color: %2; padding: 8px; border-radius: 4px; }")
                            .arg(dark ? QStringLiteral("#404040") : QStringLiteral("#ecf0f1"),
                                 dark ? QStringLiteral("#ffffff") : QStringLiteral("#000000")));
    layout->addWidget(info);
    auto* form = new QFormLayout;
    name_ = new QLineEdit(this);
    url_ = new QLineEdit(this);
    url_->setPlaceholderText(QStringLiteral("https://..."));
    interval_ = new QComboBox(this);
    // The item data is the interval in minutes, which get_data sends: 60, 24 * 60 = 1440 and 7 *
    // 1440 = 10080. Reordering the items also changes which one index 1 preselects.
    interval_->addItem(quendal::tr("Stündlich"), 60);
    interval_->addItem(quendal::tr("Täglich"), 1440);
    interval_->addItem(quendal::tr("Wöchentlich"), 10080);
    interval_->setCurrentIndex(1);
    form->addRow(quendal::tr("Name:"), name_);
    form->addRow(quendal::tr("iCal URL:"), url_);
    form->addRow(quendal::tr("Sync-Intervall:"), interval_);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Save)->setText(quendal::tr("Speichern"));
    buttons->button(QDialogButtonBox::Cancel)->setText(quendal::tr("Abbrechen"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Called last, when the fields exist and hold their starting values.
    watch_user_edits();
}

// A private calendar names the signed-in user as its owner; a public one sends an explicit null.
// Name and address are passed on exactly as typed.
QJsonObject ICalImportDialog::get_data() const
{
    const QString user = json_text(config::user().value(QStringLiteral("username")));
    return QJsonObject{{QStringLiteral("name"), name_->text()},
                       {QStringLiteral("url"), url_->text()},
                       {QStringLiteral("is_private"), private_},
                       {QStringLiteral("sync_interval_minutes"), interval_->currentData().toInt()},
                       {QStringLiteral("user"), private_ ? QJsonValue(user) : QJsonValue()}};
}

// ---- CalendarWriter

CalendarWriter::CalendarWriter(QWidget* tab, const CalendarModel* model, std::function<void()> reload)
    : QObject(tab), tab_(tab), model_(model), reload_(std::move(reload))
{
}

void CalendarWriter::reload()
{
    if (reload_)
        reload_();
}

// Sends one record and returns the reply, asking the user in between if the server reports an
// overlap. The server is called at most twice: once plainly and once with force. On success the
// reply holds the server's answer; on failure it holds an object with an "error" text, or an empty
// object if the user declined.
servcon::ApiReply CalendarWriter::write_appointment(const QString& method, const QString& path, const QJsonObject& record)
{
    QJsonObject params;
    for (bool forced = false;; forced = true) {
        const servcon::ApiAnswer answer = servcon::_api(method, path, params, record, 30s);
        if (stored(answer)) {
            const QJsonObject body = answer.body.toObject();
            // A user without approval rights is told that the vacation is only requested. Either
            // the sent or the returned record may mark it as a vacation, because a partial update
            // need not contain is_vacation.
            if (answer.body.isObject() && body.value(QStringLiteral("absence_status")).toString() == QLatin1String("Beantragt")
                && (json_truthy(record.value(QStringLiteral("is_vacation"))) || json_truthy(body.value(QStringLiteral("is_vacation"))))
                && !_can_approve())
                ask_on_gui([this] {
                    msg::info(tab_, quendal::tr("Der Antrag ist eingetragen. Ein Arzt oder Administrator genehmigt ihn unter „Urlaubsplanung Team“."),
                              quendal::tr("Urlaub beantragt"));
                    return true;
                });
            return {answer.body, true, answer.status};
        }
        const QJsonArray conflicts = answer.body.toObject().value(QStringLiteral("conflicts")).toArray();
        // The question is asked only for a 409 that lists its conflicts, and only on the first
        // round. A second 409 falls through to the ordinary error, so the loop cannot ask again
        // and again.
        if (answer.status == 409 && !forced && answer.body.isObject() && !conflicts.isEmpty()) {
            QString detail = json_text(answer.body.toObject().value(QStringLiteral("detail")));
            if (detail.isEmpty())
                detail = quendal::tr("Überschneidung");
            // The references stay valid because ask_on_gui waits. Without a model the conflict
            // text is built with an empty name table.
            const bool go_on = ask_on_gui([&] {
                const QString text = detail + QStringLiteral("\n\n")
                                     + _conflict_text(conflicts, model_ ? model_->display_names() : QHash<QString, QString>())
                                     + QStringLiteral("\n\n") + quendal::tr("Trotzdem speichern?");
                // No is the default button, so pressing Enter without reading does not store the
                // overlap.
                return msg::ask(tab_, quendal::tr("Überschneidung"), text, QMessageBox::No);
            });
            if (!go_on)
                return {QJsonObject{}, false, answer.status}; // declined: nothing to report
            // Only the query parameters change for the second round; the same record is sent
            // again.
            params.insert(QStringLiteral("force"), QStringLiteral("true"));
            continue;
        }
        servcon::ApiReply failed{QJsonObject{{QStringLiteral("error"), servcon::_error_text(answer.status, answer.body)}},
                                 false, answer.status};
        failed.unanswered = answer.unknown(); // it may have been stored: settled by the caller
        return failed;
    }
}

// An empty error means that the user declined the overlap, and then no message appears.
void CalendarWriter::report_failure(const servcon::ApiReply& reply)
{
    if (!reply.error().isEmpty())
        msg::warning(tab_, fill(quendal::tr("Termin konnte nicht gespeichert werden:\n{0}"), reply.error()),
                     quendal::tr("Fehler"));
}

// Creates a new appointment. The method returns before the answer is known, and done receives
// whether the entry was stored. If the writer is destroyed meanwhile, done is not called once the
// creation has started.
void CalendarWriter::save_appointment(QJsonObject record, std::function<void(bool saved)> done)
{
    // A stored entry changes only through appointment_route and the save
    // helper: written whole from a dialog's copy, it would undo what a
    // colleague saved meanwhile.
    if (!id_key(record.take(QStringLiteral("id"))).isEmpty()) {
        static const Logger log("calendar");
        log.warning(QStringLiteral("Ein gespeicherter Termin kam zur Neuanlage; nichts geschrieben"));
        if (done)
            done(false);
        return;
    }
    QPointer<CalendarWriter> self(this);
    // The unknown case has to be tested before the failure, since both arrive with saved = false.
    // The calendar is reloaded before done runs.
    const auto finish = [self, done](const servcon::ApiReply& reply, bool saved) {
        if (!self)
            return;
        if (saved)
            self->reload();
        else if (reply.unknown())
            msg::warning(self->tab_, reply.error(), quendal::tr("Termin")); // maybe stored: never "nicht gespeichert"
        else
            self->report_failure(reply);
        if (done)
            done(saved);
    };
    // A new entry: made once (its key goes with a retry), and one whose
    // answer did not come is looked for in the calendar before anything is said.
    edit::Creation c;
    c.input = record;
    c.write = [self, record](const QString&) {
        return self ? self->write_appointment(QStringLiteral("POST"), QStringLiteral("calendar/appointments"), record)
                    : servcon::ApiReply{};
    };
    // Fetches the whole list, to be searched with matches. An answer that is not an array counts
    // as a failed lookup, not as an empty calendar.
    c.find = [] {
        const servcon::ApiAnswer answer =
            servcon::_api(QStringLiteral("GET"), QStringLiteral("calendar/appointments/"), {}, std::nullopt, 30s);
        return servcon::ApiReply{answer.body, answer.ok() && answer.body.isArray(), answer.status};
    };
    // The new entry has no id yet, so it is recognised by its contents. All five fields must agree
    // and the entry must be the user's own, otherwise a colleague's similar appointment could be
    // taken for it.
    c.matches = [record](const QJsonObject& listed) {
        return edit::same_values(listed, record,
                                 {QStringLiteral("title"), QStringLiteral("start_date"), QStringLiteral("end_date"),
                                  QStringLiteral("user"), QStringLiteral("patient_number")})
            && edit::made_by_me(listed, QStringLiteral("created_by"));
    };
    QWidget* owner = tab_ ? tab_.data() : nullptr;
    const bool started = edit::create_async(owner, c, [finish](const edit::Created& created) {
        finish(created.reply, created.result == edit::CreateResult::Created);
    });
    // If the creation does not start, the callback above is not what reports back, so done is
    // called here.
    if (!started && done)
        done(false); // another entry of this calendar is being made: nothing sent
}

// Builds the steps for changing a stored entry: read fetches the list, unwrap picks the entry by
// its id, and write sends the changes as a PATCH through write_appointment, so edits get the same
// overlap question as new entries.
edit::Route CalendarWriter::appointment_route(const QJsonValue& id)
{
    const QString id_text = id_key(id);
    edit::Route route;
    // The calendar has no read of one entry: the entry is looked up in the list.
    route.read = [] {
        const servcon::ApiAnswer answer = servcon::_api(QStringLiteral("GET"), QStringLiteral("calendar/appointments/"), {},
                                                        std::nullopt, 30s);
        // Two failures are told apart: an answer that is fine as such but not a list gets the text
        // for an unexpected answer, anything else the server's own error.
        if (!answer.ok() || !answer.body.isArray())
            return servcon::ApiReply{
                QJsonObject{{QStringLiteral("error"), answer.ok() ? servcon::unexpected_answer_text()
                                                                  : servcon::_error_text(answer.status, answer.body)}},
                false, answer.status};
        return servcon::ApiReply{answer.body, true, answer.status};
    };
    // Ids are compared as text from id_key on both sides. An entry that is no longer in the list
    // gives an empty object.
    route.unwrap = [id_text](const QJsonValue& list) {
        for (const QJsonValue& v : list.toArray())
            if (id_key(v.toObject().value(QStringLiteral("id"))) == id_text)
                return v.toObject();
        return QJsonObject();
    };
    route.write = [this, id_text](const QJsonObject& body) {
        return write_appointment(QStringLiteral("PATCH"), QStringLiteral("calendar/appointments/") + encode_segment(id_text),
                                 body);
    };
    return route;
}

// Results other than these three, such as a cancelled edit, leave the calendar alone and show
// nothing.
void CalendarWriter::finish_save(const edit::Outcome& out)
{
    if (out.result == edit::Result::Saved)
        reload();
    else if (out.result == edit::Result::Failed)
        report_failure(out.reply);
    else if (out.result == edit::Result::Unknown) // maybe stored: never "nicht gespeichert"
        msg::warning(tab_, out.reply.error(), quendal::tr("Termin"));
}

// Starts the save and returns before its outcome is known. The outcome is first shown by
// finish_save and then handed to done, which runs even if the writer no longer exists.
void CalendarWriter::save_changes(edit::RecordEdit& edit, const QJsonValue& id, const QJsonObject& now,
                                  std::function<void(const edit::Outcome&)> done)
{
    QPointer<CalendarWriter> self(this);
    edit.save_async(tab_, now, appointment_route(id), appointment_labels(), [self, done](const edit::Outcome& out) {
        if (self)
            self->finish_save(out);
        if (done)
            done(out);
    });
}

// Maps the record's field names to the words a user sees. Two fields may share a word: patient
// number and name are both "Patient", and both kinds of absence type are "Art".
edit::Labels CalendarWriter::appointment_labels()
{
    return {{QStringLiteral("title"), quendal::tr("Titel")},
            {QStringLiteral("description"), quendal::tr("Beschreibung")},
            {QStringLiteral("start_date"), quendal::tr("Beginn")},
            {QStringLiteral("end_date"), quendal::tr("Ende")},
            {QStringLiteral("user"), quendal::tr("Kalender")},
            {QStringLiteral("is_private"), quendal::tr("Privat")},
            {QStringLiteral("is_all_day"), quendal::tr("Ganztägig")},
            {QStringLiteral("patient_number"), quendal::tr("Patient")},
            {QStringLiteral("patient_name"), quendal::tr("Patient")},
            {QStringLiteral("invited_users"), quendal::tr("Teilnehmer")},
            {QStringLiteral("invited_groups"), quendal::tr("Gruppen")},
            {QStringLiteral("absence_type"), quendal::tr("Art")},
            {QStringLiteral("vacation_type"), quendal::tr("Art")}};
}

// Asks first, with No as the default, and then waits for the server on the calling thread. An
// entry without an id is left alone, since there is nothing on the server to address.
void CalendarWriter::delete_appointment(const CalendarEntry& entry)
{
    if (entry.kind == QLatin1String("home_visit"))
        return; // home visits are changed through their own dialog
    const QString id = id_key(entry.data.value(QStringLiteral("id")));
    if (id.isEmpty())
        return;
    QString title = entry.title;
    if (title.isEmpty())
        title = quendal::tr("Unbenannt");
    if (!msg::ask(tab_, quendal::tr("Termin löschen"), fill(quendal::tr("Möchten Sie '{0}' wirklich löschen?"), title),
                  QMessageBox::No))
        return;
    const servcon::ApiAnswer answer =
        servcon::_api(QStringLiteral("DELETE"), QStringLiteral("calendar/appointments/") + encode_segment(id), {},
                      std::nullopt, 30s);
    // 204 is a deletion without a body, not a failure.
    if ((answer.status == 200 || answer.status == 204) && answer.ok()) {
        reload();
        return;
    }
    msg::warning(tab_, fill(quendal::tr("Termin konnte nicht gelöscht werden:\n{0}"),
                            servcon::_error_text(answer.status, answer.body)),
                 quendal::tr("Fehler"));
}

// The reload runs after a failure too, so the calendar shows the state the server holds, for
// example when someone else has decided already.
void CalendarWriter::decide_absence(const QJsonObject& record, const QString& decision)
{
    const QString id = id_key(record.value(QStringLiteral("id")));
    const servcon::ApiAnswer answer =
        servcon::_api(QStringLiteral("POST"), QStringLiteral("calendar/appointments/%1/decision").arg(encode_segment(id)),
                      {}, QJsonObject{{QStringLiteral("status"), decision}}, 30s);
    if (answer.status != 200 || !answer.ok())
        msg::warning(tab_, servcon::_error_text(answer.status, answer.body), quendal::tr("Urlaub"));
    reload();
}

void CalendarWriter::store_home_visit(std::shared_ptr<HomeVisitForm> form)
{
    // Made once on a worker; one whose answer did not come is looked for in
    // the list of visits before anything is said.
    QPointer<CalendarWriter> self(this);
    // The lambda holds the form, which keeps it alive until the answer arrives; the task for the
    // reception is read from it only then.
    const bool started = edit::create_async(
        tab_, servcon::home_visit_creation(form->visit_data()), [self, form](const edit::Created& created) {
            if (!self)
                return;
            if (created.result != edit::CreateResult::Created) {
                msg::warning(self->tab_,
                             created.reply.unknown() ? created.reply.error()
                                                     : fill(quendal::tr("Hausbesuch nicht gespeichert:\n{0}"),
                                                            created.reply.error()),
                             quendal::tr("Hausbesuch"));
                return;
            }
            // The task is addressed by the visit's id, which exists only once the server has
            // created the record.
            self->_send_home_visit_todo(*form, id_key(created.record.value(QStringLiteral("id"))));
            self->reload();
        });
    Q_UNUSED(started);
}

// Has to run before make_form, because the dialog gets the tab as its parent and looks for the
// property there.
void CalendarWriter::share_settings()
{
    // The home-visit dialog takes the loaded settings from its parent.
    if (tab_ && model_)
        tab_->setProperty("calendar_settings", QVariant(model_->calendar_settings()));
}

void CalendarWriter::create_home_visit()
{
    share_settings();
    std::shared_ptr<HomeVisitForm> form = make_form(tab_, {}, QStringLiteral("create"));
    // A factory may return no form; that is treated like a cancelled dialog.
    if (!form || form->run() != QDialog::Accepted)
        return;
    store_home_visit(std::move(form));
}

void CalendarWriter::edit_home_visit(const QJsonObject& visit)
{
    const QString id = id_key(visit.value(QStringLiteral("id")));
    if (id.isEmpty())
        return;
    // The settings go onto the tab before the helper below asks for a form.
    share_settings();
    // The save ends after this call returns: the last form is kept with it.
    auto last = std::make_shared<std::shared_ptr<HomeVisitForm>>();
    edit::edit_in_dialog(
        tab_, visit,
        [this, last](const QJsonObject& shown) {
            *last = make_form(tab_, shown, QStringLiteral("edit"));
            std::shared_ptr<HomeVisitForm> form = *last;
            // Without a form the editor reports Rejected and empty data, so the edit ends as if
            // cancelled. The form is also handed over as the third member.
            return edit::Editor{[form] { return form ? form->run() : int(QDialog::Rejected); },
                                [form] { return form ? form->visit_data() : QJsonObject(); }, form};
        },
        servcon::home_visit_edit_route(id), servcon::home_visit_labels(), [this, last, id](const edit::Outcome& out) {
            if (out.result == edit::Result::Failed) {
                msg::warning(tab_, fill(quendal::tr("Hausbesuch nicht gespeichert:\n{0}"), out.reply.error()),
                             quendal::tr("Hausbesuch"));
            } else if (out.result == edit::Result::Unknown) {
                msg::warning(tab_, out.reply.error(), quendal::tr("Hausbesuch"));
            } else if (out.result != edit::Result::Cancelled && *last) {
                _send_home_visit_todo(**last, id);
                reload();
            }
        });
}

// Sends the reception's task for a visit that is already stored. Nothing is sent if the form asks
// for no task or the visit has no id.
void CalendarWriter::_send_home_visit_todo(const HomeVisitForm& form, const QString& visit_id)
{
    const auto todo = form.todo_request();
    if (!todo || visit_id.isEmpty())
        return;
    const QString path = QStringLiteral("home-visits/%1/todo-task").arg(encode_segment(visit_id));
    const QJsonObject body{{QStringLiteral("todo_status"), todo->first}, {QStringLiteral("details"), todo->second}};
    QPointer<CalendarWriter> self(this);
    // Runs on a worker, so path and body are copied into the lambda. Only a failure is reported,
    // and it concerns the task alone: the visit stays stored.
    WorkerKeeper::instance().run<servcon::ApiAnswer>(
        this, [path, body] { return servcon::_api(QStringLiteral("POST"), path, {}, body, 20s); },
        [self](const servcon::ApiAnswer& answer) {
            if (self && !stored(answer))
                msg::warning(self->tab_, fill(quendal::tr("Aufgabe an die Rezeption nicht gesendet:\n{0}"),
                                              servcon::_error_text(answer.status, answer.body)),
                             quendal::tr("Rezeption"));
        });
}

// Changes the status field alone, without opening the form, and waits for the answer on the
// calling thread. The reload follows success and failure alike, so the entry shows what the server
// has.
void CalendarWriter::_set_home_visit_status(const QJsonObject& visit, const QString& status)
{
    const QString id = id_key(visit.value(QStringLiteral("id")));
    const servcon::ApiAnswer answer = servcon::_api(QStringLiteral("PATCH"), QStringLiteral("home-visits/") + encode_segment(id),
                                                    {}, QJsonObject{{QStringLiteral("status"), status}}, 30s);
    if (!stored(answer))
        msg::warning(tab_, servcon::_error_text(answer.status, answer.body), quendal::tr("Hausbesuch"));
    reload();
}

void CalendarWriter::import_ical(bool is_private)
{
    ICalImportDialog dialog(tab_, is_private);
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return;
    save_ical(dialog.get_data());
}

// Returns true once the server has accepted the subscription, which does not mean that its events
// have been imported. A refusal or an exception is shown to the user and gives false.
bool CalendarWriter::save_ical(const QJsonObject& data)
{
    try {
        // The address may carry a private token: never logged.
        const servcon::ApiAnswer answer = servcon::_api(QStringLiteral("POST"), QStringLiteral("calendar/icals"), {}, data, 30s);
        if (!stored(answer)) {
            msg::warning(tab_, fill(quendal::tr("iCal konnte nicht importiert werden: {0}"),
                                    servcon::_error_text(answer.status, answer.body)),
                         quendal::tr("Fehler"));
            return false;
        }
        // The server says what it could not take of the feed (a feed cut short).
        QString text = quendal::tr("Der Kalender ist abonniert. Die Termine erscheinen nach dem ersten Abgleich in wenigen Sekunden.");
        // The note is optional: a missing or blank sync_note leaves the standard text as it is.
        if (const QString note = answer.body.toObject().value(QStringLiteral("sync_note")).toString().trimmed(); !note.isEmpty())
            text += QStringLiteral("\n\n") + note;
        msg::info(tab_, text, quendal::tr("iCal"));
        reload();
        // The server imports the feed meanwhile; a second look shows its events.
        if (tab_) {
            // The timer is a child of the tab, as the writer is, so closing the tab before it
            // fires also drops the second reload. It fires once and then removes itself; otherwise
            // a used timer would stay on the tab after each import.
            auto* again = new QTimer(tab_);
            again->setObjectName(QStringLiteral("calendar.ical_reload"));
            again->setSingleShot(true);
            connect(again, &QTimer::timeout, tab_, [this, again] {
                again->deleteLater();
                reload();
            });
            again->start(interval_ms("calendar.ical_reload", 10000));
        }
        return true;
    } catch (const std::exception& e) {
        msg::critical(tab_, quendal::tr("Fehler"),
                      fill(quendal::tr("Fehler beim Importieren: {0}"), QString::fromUtf8(e.what())));
        return false;
    }
}

} // namespace quendal::calendar
