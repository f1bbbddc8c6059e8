/*
 * Builds the form for a new or existing appointment, checks the input and returns it as a JSON
 * record. The constructor creates the widgets, works out defaults from the preset and, when
 * editing, lets fill overwrite them with the stored record. From then on the end follows the start
 * through start_moved; tracked_start_ holds the last known start and tracking_ pauses this while
 * both ends are set together. Templates and the free slot search write into the same fields.
 * Saving passes through _validate_and_accept, after which get_data reads the widgets.
 */
#include "organisation/booking/appointment_dialog.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/time/datetime.h"
#include "core/ui/dialogs.h"
#include "core/wheel_guard.h"
#include "core/ui/person_choice.h"
#include "organisation/booking/patient_picker.h"
#include "organisation/calendar/calendar_rules.h"
#include "organisation/calendar/free_slot_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace quendal::booking {

namespace {

// Shared by check_row, checked_ids and the keep_ticked calls in fill. They must use the same role,
// or ticked rows would come back without their ids.
constexpr int kIdRole = Qt::UserRole;

// Trimming removes the blank that is left over when one of the two names is missing, and makes the
// result empty when both are, which user_label tests for.
QString names_of(const QJsonObject& user)
{
    return (json_text(user, "prename") + QLatin1Char(' ') + json_text(user, "name")).trimmed();
}

// First name and surname with the role in parentheses, else the user name.
QString user_label(const QJsonObject& user)
{
    QString shown = names_of(user);
    if (shown.isEmpty())
        shown = json_text(user, "username");
    if (const QString role = json_text(user, "role"); !role.isEmpty())
        shown += QStringLiteral(" (") + role + QLatin1Char(')');
    return shown;
}

// The list passed to the constructor takes the new row in and owns it, so the returned pointer is
// valid only as long as the row stays in the list.
QListWidgetItem* check_row(QListWidget* list, const QString& text, const QJsonValue& id)
{
    auto* item = new QListWidgetItem(text, list);
    // Setting the flags outright leaves out selection and editing: a row can be ticked and nothing
    // else.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
    item->setData(kIdRole, id.toVariant());
    return item;
}

QListWidget* check_list(QWidget* parent, int max_height)
{
    auto* list = new QListWidget(parent);
    list->setMaximumHeight(max_height);
    return list;
}

void check_all(QListWidget* list, bool on)
{
    for (int i = 0; i < list->count(); ++i)
        list->item(i)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

// Returns the ids in row order. They travel through a QVariant and back, so a numeric id is a
// number again in the record and a text id stays text.
QJsonArray checked_ids(const QListWidget* list)
{
    QJsonArray ids;
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->checkState() == Qt::Checked)
            ids.append(QJsonValue::fromVariant(list->item(i)->data(kIdRole)));
    return ids;
}

// The list has to exist before this row is built, since the buttons act on it.
QWidget* all_none_row(QWidget* parent, const QString& label, QListWidget* list)
{
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(new QLabel(label, row));
    h->addStretch();
    auto* all = new QPushButton(quendal::tr("Alle"), row);
    auto* none = new QPushButton(quendal::tr("Keine"), row);
    // The list is the context object of both connections, so they end with it and the lambdas
    // cannot run on a deleted list.
    QObject::connect(all, &QPushButton::clicked, list, [list] { check_all(list, true); });
    QObject::connect(none, &QPushButton::clicked, list, [list] { check_all(list, false); });
    h->addWidget(all);
    h->addWidget(none);
    return row;
}

} // namespace

// Leaves the time unset, which makes the constructor pick the next full hour on this day.
AppointmentPreset AppointmentPreset::on(const QDate& date)
{
    AppointmentPreset p;
    p.date = date;
    return p;
}

// Seconds are dropped: 14:37:52 becomes 14:37, which is also what the HH:mm field can show.
AppointmentPreset AppointmentPreset::on(const QDateTime& date_time)
{
    AppointmentPreset p;
    p.date = date_time.date();
    p.time = QTime(date_time.time().hour(), date_time.time().minute());
    return p;
}

// The order matters: the start and end fields get their defaults first, then the signals are
// connected, then fill loads the stored record through those connections. A preset with a
// non-empty appointment means editing; all others create a new entry.
AppointmentDialog::AppointmentDialog(QWidget* parent, const AppointmentPreset& preset, CalendarAccess* access)
    : QDialog(parent), editing_(!preset.appointment.isEmpty()), record_(preset.appointment)
{
    // A stored patient number or name is enough to turn this on. It decides the title of a new
    // entry, whether the patient box is ticked, the default length and the first focus.
    const bool patient_mode = preset.patient_mode || !json_text(record_, "patient_number").isEmpty()
                              || !json_text(record_, "patient_name").isEmpty();
    setWindowTitle(editing_ ? quendal::tr("Termin bearbeiten")
                            : (patient_mode ? quendal::tr("Neuer Patiententermin") : quendal::tr("Neuer Termin")));
    setMinimumWidth(560);

    // Without an access object the users are fetched from the server and no templates are offered.
    // The full list is kept next to the active one, because fill and keep_owner may need the label
    // of someone who is no longer offered.
    all_users_ = access ? access->users_list()
                        : servcon::get_jsondata(QStringLiteral("users/all"), QString()).toArray();
    users_data_ = people::active(all_users_);
    if (access)
        templates_data_ = access->calendar_settings().value(QStringLiteral("appointment_templates")).toArray();

    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    users_ = new QComboBox(this);
    for (const QJsonValue& v : std::as_const(users_data_))
        users_->addItem(user_label(v.toObject()), json_text(v.toObject(), "username"));
    // An edited entry keeps its owner, listed or not; saving must not move it
    // into another calendar.
    const QString owner = editing_ ? json_text(record_, "user") : QString();
    if (!owner.isEmpty()) {
        people::keep_owner(users_, owner, all_users_, user_label);
    } else {
        const QJsonObject me = config::user();
        QString fallback = json_text(me, "username");
        // A new patient appointment opened by someone who is not a doctor goes to the first doctor
        // in the offered list. If there is none, the user's own calendar remains the fallback.
        if (!editing_ && patient_mode && calendar::_role(me) != QLatin1String("arzt"))
            for (const QJsonValue& v : std::as_const(users_data_))
                if (calendar::_role(v.toObject()) == QLatin1String("arzt")) {
                    fallback = json_text(v.toObject(), "username");
                    break;
                }
        // A preset calendar that is not offered falls back like none.
        int i = preset.user.isEmpty() ? -1 : users_->findData(preset.user);
        if (i < 0)
            i = users_->findData(fallback);
        // When the fallback is not in the list either, the combo box stays on its first entry.
        if (i >= 0)
            users_->setCurrentIndex(i);
    }
    form->addRow(quendal::tr("Kalender:"), users_);

    if (!templates_data_.isEmpty()) {
        templates_ = new QComboBox(this);
        // This row takes index 0, so the first template sits at index 1 and apply_template
        // subtracts one.
        templates_->addItem(quendal::tr("-- Keine Vorlage --"));
        for (const QJsonValue& v : std::as_const(templates_data_)) {
            const QJsonObject t = v.toObject();
            // A template without a duration is still offered, with "?" in place of the minutes.
            const QJsonValue d = t.value(QStringLiteral("duration"));
            templates_->addItem(json_text(t, "title") + QStringLiteral(" (")
                                + (d.isUndefined() || d.isNull() ? QStringLiteral("?") : json_text(d)) + quendal::tr(" Min.)"));
        }
        connect(templates_, &QComboBox::currentIndexChanged, this, &AppointmentDialog::apply_template);
        form->addRow(quendal::tr("Vorlage:"), templates_);
    }
    layout->addLayout(form);

    patient_group_ = new QGroupBox(quendal::tr("Patient"), this);
    patient_group_->setCheckable(true);
    patient_group_->setChecked(patient_mode);
    auto* pg = new QVBoxLayout(patient_group_);
    picker_ = new PatientPicker(patient_group_);
    pg->addWidget(picker_);
    layout->addWidget(patient_group_);

    auto* details = new QFormLayout;
    title_ = new QLineEdit(this);
    title_->setPlaceholderText(quendal::tr("z. B. Check-up, Impfung, Besprechung"));
    description_ = new QPlainTextEdit(this);
    description_->setMaximumHeight(80);
    all_day_ = new QCheckBox(quendal::tr("Ganztägig"), this);
    details->addRow(quendal::tr("Titel / Anlass:"), title_);
    details->addRow(quendal::tr("Beschreibung:"), description_);
    details->addRow(QString(), all_day_);

    QDate day = preset.date.value_or(dates::today());
    QTime at;
    if (preset.time) {
        at = *preset.time;
    } else {
        // The next full hour; after 23:00 that is midnight of the next day.
        const QDateTime now = dates::now_clock_time();
        // At 14:37 this gives 15:00, at 23:10 it gives 00:00 of the next day. The clock times are
        // combined as UTC, so adding seconds never meets a change to or from summer time.
        const QDateTime next = QDateTime(now.date(), QTime(now.time().hour(), 0), Qt::UTC).addSecs(3600);
        at = next.time();
        // Only a day chosen here may roll over; a day given by the preset stays.
        if (!preset.date)
            day = next.date();
    }
    start_date_ = new QDateEdit(day, this);
    start_date_->setCalendarPopup(true);
    start_date_->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    start_time_ = new QTimeEdit(at, this);
    start_time_->setDisplayFormat(QStringLiteral("HH:mm"));
    free_slot_ = new QPushButton(quendal::tr("Freien Termin suchen …"), this);
    free_slot_->setToolTip(quendal::tr("Nächste freie Zeiten in den Sprechstunden des gewählten Kalenders"));
    auto* start_row = new QHBoxLayout;
    start_row->addWidget(start_date_);
    start_row->addWidget(start_time_);
    start_row->addWidget(free_slot_);
    details->addRow(quendal::tr("Beginn:"), start_row);
    // Patient appointments start with 15 minutes, others with an hour. The end date is taken from
    // the sum, since 23:50 plus 15 minutes is 00:05 on the following day.
    const QDateTime end = QDateTime(day, at, Qt::UTC).addSecs(patient_mode ? 15 * 60 : 60 * 60);
    end_date_ = new QDateEdit(end.date(), this);
    end_date_->setCalendarPopup(true);
    end_date_->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    end_time_ = new QTimeEdit(end.time(), this);
    end_time_->setDisplayFormat(QStringLiteral("HH:mm"));
    auto* end_row = new QHBoxLayout;
    end_row->addWidget(end_date_);
    end_row->addWidget(end_time_);
    end_row->addStretch();
    details->addRow(quendal::tr("Ende:"), end_row);
    private_ = new QCheckBox(quendal::tr("Privater Termin (andere sehen nur „Gebucht“)"), this);
    details->addRow(QString(), private_);
    layout->addLayout(details);

    participants_ = new QGroupBox(quendal::tr("Weitere Teilnehmer (erscheint auch in deren Kalender)"), this);
    participants_->setCheckable(true);
    participants_->setChecked(false);
    auto* outer = new QVBoxLayout(participants_);
    participant_lists_ = new QWidget(participants_);
    auto* lists = new QVBoxLayout(participant_lists_);
    lists->setContentsMargins(0, 0, 0, 0);
    user_list_ = check_list(participant_lists_, 110);
    for (const QJsonValue& v : std::as_const(users_data_))
        check_row(user_list_, user_label(v.toObject()), v.toObject().value(QStringLiteral("id")));
    lists->addWidget(all_none_row(participant_lists_, quendal::tr("Benutzer:"), user_list_));
    lists->addWidget(user_list_);
    group_list_ = check_list(participant_lists_, 70);
    // An answer that is not an array yields no rows, and the group part is then hidden further
    // down.
    const QJsonValue groups = servcon::get_jsondata(QStringLiteral("groups/all"), QString());
    for (const QJsonValue& v : groups.toArray()) {
        const QJsonObject g = v.toObject();
        check_row(group_list_, json_text(g, "name"), g.value(QStringLiteral("id")));
    }
    group_header_ = all_none_row(participant_lists_, quendal::tr("Gruppen:"), group_list_);
    lists->addWidget(group_header_);
    lists->addWidget(group_list_);
    group_header_->setVisible(group_list_->count() > 0);
    group_list_->setVisible(group_list_->count() > 0);
    outer->addWidget(participant_lists_);
    // The box starts unticked and `toggled` fires only on a change, so the lists must be hidden by
    // hand once.
    participant_lists_->setVisible(false);
    connect(participants_, &QGroupBox::toggled, participant_lists_, &QWidget::setVisible);
    layout->addWidget(participants_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Save)->setText(quendal::tr("Speichern"));
    buttons->button(QDialogButtonBox::Cancel)->setText(quendal::tr("Abbrechen"));
    connect(buttons, &QDialogButtonBox::accepted, this, &AppointmentDialog::_validate_and_accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    for (QWidget* w : std::initializer_list<QWidget*>{users_, start_date_, start_time_, end_date_, end_time_})
        guard_wheel(w);
    // The template box is created only when the settings hold templates.
    if (templates_)
        guard_wheel(templates_);

    // The time fields are hidden but keep their values. Unticking brings the earlier times back,
    // and get_data has to ignore them while the box is ticked.
    connect(all_day_, &QCheckBox::toggled, this, [this](bool on) {
        start_time_->setVisible(!on);
        end_time_->setVisible(!on);
        free_slot_->setVisible(!on);
    });
    connect(free_slot_, &QPushButton::clicked, this, &AppointmentDialog::find_free_slot);
    // Set before start_moved is connected, so that the first change has a start to be measured
    // against.
    tracked_start_ = start_at();
    connect(start_date_, &QDateEdit::dateChanged, this, &AppointmentDialog::start_moved);
    connect(start_time_, &QTimeEdit::timeChanged, this, &AppointmentDialog::start_moved);

    // Runs after the connections are made: ticking the all-day and participants boxes in fill also
    // hides or shows the fields that depend on them.
    if (editing_)
        fill(record_);
    // Comes after fill, so the stored title and description are already in place when watching
    // begins.
    typed_.watch({title_, description_});
    if (patient_mode)
        picker_->search()->setFocus();
}

// After a successful save the result is Accepted, and text typed before it no longer counts as
// unsaved.
bool AppointmentDialog::has_unsaved_input() const
{
    return result() != QDialog::Accepted && typed_.changed();
}

// The Cancel button is connected to QDialog::reject, which is virtual, so the click arrives here,
// as does the Escape key. If the user declines to discard, the dialog stays open with its input.
void AppointmentDialog::reject()
{
    if (has_unsaved_input() && !unsaved::ask_discard(this, windowTitle()))
        return;
    typed_.mark();
    QDialog::reject();
}

// UTC is used as a plain clock without summer time, so differences and sums match what the fields
// show. end_at does the same, which makes the two comparable.
QDateTime AppointmentDialog::start_at() const
{
    return QDateTime(start_date_->date(), start_time_->time(), Qt::UTC);
}

QDateTime AppointmentDialog::end_at() const
{
    return QDateTime(end_date_->date(), end_time_->time(), Qt::UTC);
}

// When both parts change, each setter triggers start_moved on its own. With tracking on, the end
// then moves in two steps that add up to the whole shift.
void AppointmentDialog::set_start(const QDateTime& start)
{
    start_date_->setDate(start.date());
    start_time_->setTime(start.time());
}

void AppointmentDialog::set_end(const QDateTime& end)
{
    end_date_->setDate(end.date());
    end_time_->setTime(end.time());
}

// Keeps the length of the appointment when its start changes. With 10:00 to 10:15, a new start of
// 11:30 gives a delta of 5400 seconds and an end of 11:45; an earlier start moves the end back
// likewise.
void AppointmentDialog::start_moved()
{
    const QDateTime now = start_at();
    if (tracking_ && tracked_start_.isValid()) {
        const qint64 delta = tracked_start_.secsTo(now);
        if (delta != 0)
            set_end(end_at().addSecs(delta));
    }
    // Updated even while tracking is off, so the next tracked change is measured from the current
    // start and not from an outdated one.
    tracked_start_ = now;
}

void AppointmentDialog::fill(const QJsonObject& r)
{
    const QString title = json_text(r, "title");
    // This stored title is shown as an empty field. _validate_and_accept lets that pass as long as
    // a patient is selected.
    title_->setText(title == QLatin1String("Patiententermin") ? QString() : title);
    description_->setPlainText(json_text(r, "description"));
    private_->setChecked(json_truthy(r.value(QStringLiteral("is_private"))));
    all_day_->setChecked(json_truthy(r.value(QStringLiteral("is_all_day"))));
    const QString number = json_text(r, "patient_number");
    const QString name = json_text(r, "patient_name");
    if (!number.isEmpty() || !name.isEmpty()) {
        patient_group_->setChecked(true);
        picker_->set_patient(number, name);
    }
    tracking_ = false; // the stored end stays as it is
    // A date that is missing or cannot be parsed leaves the constructor's default in the field.
    if (const auto start = dates::parse_server_datetime(r.value(QStringLiteral("start_date"))))
        set_start(*start);
    if (const auto end = dates::parse_server_datetime(r.value(QStringLiteral("end_date"))))
        set_end(*end);
    // From here on a change of the start shifts the stored end by the same amount, so the stored
    // length is kept.
    tracked_start_ = start_at();
    tracking_ = true;
    const QJsonArray users = r.value(QStringLiteral("invited_users")).toArray();
    const QJsonArray groups = r.value(QStringLiteral("invited_groups")).toArray();
    // Ticking the box also shows the lists. Left unticked, get_data would return empty arrays and
    // saving would lose the invitations.
    if (!users.isEmpty() || !groups.isEmpty())
        participants_->setChecked(true);
    // Invitations the lists do not offer (an inactive user, a group that
    // could not be loaded) get a checked row of their own, so that saving
    // keeps them unless they are unticked.
    people::keep_ticked(user_list_, users, kIdRole, [this](const QJsonValue& id) {
        return people::stored_label(id, all_users_, user_label, QStringLiteral("id"));
    });
    people::keep_ticked(group_list_, groups, kIdRole,
                        [](const QJsonValue& id) { return people::mark_unknown(json_text(id)); });
    // Checked again because keep_ticked may have added rows to a group list that was empty, and so
    // hidden, when the constructor ran.
    group_header_->setVisible(group_list_->count() > 0);
    group_list_->setVisible(group_list_->count() > 0);
}

void AppointmentDialog::apply_template(int index)
{
    // Ignores the row without a template as well as -1, which a combo box reports when nothing is
    // selected.
    if (index <= 0 || index > templates_data_.size())
        return;
    const QJsonObject t = templates_data_.at(index - 1).toObject();
    // The title is replaced in any case, whereas an empty description in the template leaves the
    // typed one alone.
    title_->setText(json_text(t, "title"));
    if (const QString d = json_text(t, "description"); !d.isEmpty())
        description_->setPlainText(d);
    // toInt gives 0 for a missing, textual or fractional duration, and the end then stays put.
    // With 30 minutes and a start at 09:00 the end becomes 09:30.
    const int minutes = t.value(QStringLiteral("duration")).toInt();
    if (minutes > 0)
        set_end(start_at().addSecs(qint64(minutes) * 60));
}

void AppointmentDialog::find_free_slot()
{
    // The search uses the length now in the form: 10:00 to 10:45 asks for 45 minutes. An end at or
    // before the start, or less than a minute after it, falls back to 15.
    qint64 minutes = start_at().secsTo(end_at()) / 60;
    if (minutes <= 0)
        minutes = 15;
    const QString patient = patient_group_->isChecked() ? json_text(picker_->selected(), "patnum") : QString();
    // The search starts on the chosen day but never before today, even when an old appointment is
    // being moved.
    calendar::FreeSlotDialog dialog(this, users_data_, users_->currentData().toString(), int(minutes),
                                    std::max(start_date_->date(), dates::today()), QStringLiteral("office"), patient);
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return;
    take_slot(dialog.result_slot());
}

// Expects start, end and user name in this order. The checks come before the first change, so an
// incomplete or invalid slot leaves the form as it was.
void AppointmentDialog::take_slot(const QVariantList& slot)
{
    if (slot.size() < 3)
        return;
    const QDateTime start = slot.at(0).toDateTime();
    const QDateTime end = slot.at(1).toDateTime();
    if (!start.isValid() || !end.isValid())
        return;
    // A user who is not in the list leaves the chosen calendar unchanged, while the times are
    // still taken over.
    if (const int i = users_->findData(slot.at(2).toString()); i >= 0)
        users_->setCurrentIndex(i);
    // A slot has clock times, so the all-day mark must go; otherwise get_data would replace them
    // with the whole day.
    all_day_->setChecked(false);
    // Both ends come from the slot, so the end must not be carried along with the start. The new
    // start becomes the base for later changes.
    tracking_ = false;
    set_start(start);
    set_end(end);
    tracked_start_ = start_at();
    tracking_ = true;
}

// Each failed check shows one warning and returns, which keeps the dialog open. Only input that
// passes all of them reaches accept, so get_data should be read after the dialog was accepted.
void AppointmentDialog::_validate_and_accept()
{
    const bool with_patient = patient_group_->isChecked();
    const bool has_patient = with_patient && !picker_->selected().isEmpty();
    // A ticked patient box without a selection is refused, as get_data would otherwise save the
    // entry without any patient.
    if (with_patient && !has_patient) {
        msg::warning(this, quendal::tr("Bitte einen Patienten auswählen oder den Haken bei „Patient“ entfernen."),
                     quendal::tr("Termin"));
        return;
    }
    // The title may stay empty when a patient is selected.
    if (title_->text().trimmed().isEmpty() && !has_patient) {
        msg::warning(this, quendal::tr("Bitte einen Titel eingeben."), quendal::tr("Termin"));
        return;
    }
    // An all-day entry may start and end on the same day, and its hidden times are not compared.
    // With times the end must be later, so 10:00 to 10:00 is refused.
    const bool bad = all_day_->isChecked() ? end_date_->date() < start_date_->date() : end_at() <= start_at();
    if (bad) {
        msg::warning(this, quendal::tr("Das Ende muss nach dem Beginn liegen."), quendal::tr("Termin"));
        return;
    }
    accept();
}

// Builds the record from the widgets without changing them or checking the input. Since
// is_vacation is false, for_absences in the vacation rules passes over such a record.
QJsonObject AppointmentDialog::get_data() const
{
    const bool all_day = all_day_->isChecked();
    // All-day entries run from 00:00:00 on the first day to 23:59:59 on the last. Otherwise hour
    // and minute are taken and seconds cut, because the fields do not show them.
    const QDateTime start = all_day ? QDateTime(start_date_->date(), QTime(0, 0), Qt::UTC)
                                    : QDateTime(start_date_->date(), QTime(start_time_->time().hour(), start_time_->time().minute()), Qt::UTC);
    const QDateTime end = all_day ? QDateTime(end_date_->date(), QTime(23, 59, 59), Qt::UTC)
                                  : QDateTime(end_date_->date(), QTime(end_time_->time().hour(), end_time_->time().minute()), Qt::UTC);
    QString user = users_->currentData().toString();
    // When the calendar box gives no user name, the entry goes to the logged-in user.
    if (user.isEmpty())
        user = json_text(config::user(), "username");
    // The ticks decide, not the contents: a patient still selected under an unticked box is not
    // saved, and ticked rows under an unticked participants box are left out too.
    const bool with_patient = patient_group_->isChecked() && !picker_->selected().isEmpty();
    const bool with_others = participants_->isChecked();
    QJsonObject r{{QStringLiteral("title"), title_->text().trimmed()},
                  {QStringLiteral("description"), description_->toPlainText()},
                  {QStringLiteral("start_date"), dates::to_server_text(start)},
                  {QStringLiteral("end_date"), dates::to_server_text(end)},
                  {QStringLiteral("is_private"), private_->isChecked()},
                  {QStringLiteral("is_all_day"), all_day},
                  {QStringLiteral("is_vacation"), false},
                  {QStringLiteral("user"), user},
                  {QStringLiteral("patient_number"), with_patient ? json_text(picker_->selected(), "patnum") : QString()},
                  {QStringLiteral("patient_name"), with_patient ? json_text(picker_->selected(), "label") : QString()},
                  {QStringLiteral("invited_users"), with_others ? checked_ids(user_list_) : QJsonArray()},
                  {QStringLiteral("invited_groups"), with_others ? checked_ids(group_list_) : QJsonArray()}};
    // The id is the only value carried over from the stored record; other keys of it that are not
    // set above do not appear in the result. A new entry has no id key at all.
    if (editing_ && record_.contains(QStringLiteral("id")))
        r.insert(QStringLiteral("id"), record_.value(QStringLiteral("id")));
    return r;
}

} // namespace quendal::booking
