/*
 * Collects the data of one home visit, new or edited, in a form and offers it as JSON. The patient
 * search runs on a worker and ends in the chosen patient record, on which saving and the
 * prescription picker depend. Changes of doctor or date restart a short timer, after which the
 * plan line shows the doctor's time windows and absences for that day. Saving just checks the form
 * and accepts the dialog; the caller then takes the visit and the optional task from the two
 * getters.
 */
#include "patient/homevisit/homevisit_dialog.h"

#include "core/ui/load_slot.h"

#include "core/clock.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/api_request.h"
#include "core/net/servcon.h"
#include "core/net/shared_reads.h"
#include "core/net/urlcodec.h"
#include "core/patient_record.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/ui/person_choice.h"
#include "core/session/config.h"
#include "core/time/datetime.h"
#include "core/ui/dialogs.h"
#include "patient/homevisit/homevisit_record.h"
#include "patient/overview/rezept_picker.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimeEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace quendal {

namespace homevisit {

// Qt counts weekdays from Monday = 1 to Sunday = 7, so Wednesday is 3 and picks index 2, "Mi". An
// invalid date has weekday 0 and would index before the array, hence the test. The keys are
// matched against the stored settings and must not be translated.
QString weekday_key(const QDate& date)
{
    static const char* const keys[] = {"Mo", "Di", "Mi", "Do", "Fr", "Sa", "So"};
    return date.isValid() ? QString::fromLatin1(keys[date.dayOfWeek() - 1]) : QString();
}

} // namespace homevisit

namespace {

using homevisit::full_name;
using homevisit::text_of;

const char* kGreyHint = "color: grey; font-style: italic;";

} // namespace

// The presets serve a visit created from a chosen calendar position. In "edit" mode with a visit
// given, fill() later overwrites them with the stored values where those are readable.
HomeVisitDialog::HomeVisitDialog(QWidget* parent, const QJsonObject& visit, const QString& mode,
                                 std::optional<QDate> preset_date, std::optional<QTime> preset_time)
    : unsaved::InputDialog(parent), mode_(mode), preset_time_(preset_time)
{
    setWindowTitle(mode == QLatin1String("edit") ? quendal::tr("Hausbesuch bearbeiten")
                                                 : quendal::tr("Hausbesuch erstellen"));
    setMinimumSize(600, 500);

    // The calendar tab hands its settings in; elsewhere they are read.
    const QVariant given = parent ? parent->property("calendar_settings") : QVariant();
    // Three sources are tried in turn until one is not empty: the property as a JSON object, the
    // property as a variant map, and the server's settings.
    settings_ = given.toJsonObject();
    if (settings_.isEmpty() && given.canConvert<QVariantMap>())
        settings_ = QJsonObject::fromVariantMap(given.toMap());
    if (settings_.isEmpty())
        settings_ = servcon::get_jsondata(QStringLiteral("settings/calendar/1"), QString()).toObject();
    // The list is kept unfiltered. The combo box offers active doctors, but doctor() must also be
    // able to find the one stored in an older visit.
    users_ = servcon::get_jsondata(QStringLiteral("users/all"), QString()).toArray();

    auto* v = new QVBoxLayout(this);
    auto* group = new QGroupBox(quendal::tr("Patient"), this);
    auto* pf = new QFormLayout(group);
    search_ = new QLineEdit(group);
    search_->setPlaceholderText(quendal::tr("Patientennummer oder Name eingeben (mind. 3 Zeichen)..."));
    pf->addRow(quendal::tr("Suche:"), search_);
    patients_ = new QComboBox(group);
    patients_->addItem(quendal::tr("--- Bitte suchen und auswählen ---"));
    pf->addRow(quendal::tr("Patient:"), patients_);
    patient_line_ = new QLabel(group);
    patient_line_->setTextFormat(Qt::PlainText);
    set_patient_line(quendal::tr("Kein Patient ausgewählt"), QString::fromLatin1(kGreyHint));
    pf->addRow(patient_line_);
    v->addWidget(group);

    auto* form = new QFormLayout();
    doctors_ = new QComboBox(this);
    const QJsonObject me = config::user();
    // Stays -1 unless the signed-in user is one of the listed doctors; the combo box then keeps
    // its first entry.
    int preselect = -1;
    for (const QJsonValue& u : people::active(users_)) {
        const QJsonObject user = u.toObject();
        if (text_of(user, "role").toLower() != QLatin1String("arzt"))
            continue;
        doctors_->addItem(full_name(user), user.value(QStringLiteral("id")).toVariant());
        // Ids are compared as text, so it does not matter whether one side holds a number and the
        // other a string. Roles are compared in lower case for the same reason.
        if (text_of(me, "role").toLower() == QLatin1String("arzt") && text_of(user, "id") == text_of(me, "id"))
            preselect = doctors_->count() - 1;
    }
    if (preselect >= 0)
        doctors_->setCurrentIndex(preselect);
    form->addRow(quendal::tr("Arzt:"), doctors_);

    auto* when = new QHBoxLayout();
    date_ = new QDateEdit(preset_date.value_or(clock().today()), this);
    date_->setCalendarPopup(true);
    date_->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    when->addWidget(date_);
    time_box_ = new QCheckBox(quendal::tr("Uhrzeit:"), this);
    time_box_->setToolTip(quendal::tr("Ohne Uhrzeit steht der Hausbesuch ganztägig im Kalender"));
    when->addWidget(time_box_);
    // 13:00 is just what the disabled field shows. As long as the box is not ticked,
    // get_visit_data() writes no time at all.
    time_ = new QTimeEdit(QTime(13, 0), this);
    time_->setDisplayFormat(QStringLiteral("HH:mm"));
    time_->setEnabled(false);
    when->addWidget(time_);
    free_slot_ = new QPushButton(quendal::tr("Freie Zeit …"), this);
    free_slot_->setToolTip(quendal::tr("Freie Zeiten in den Hausbesuch-Zeitfenstern des Arztes suchen"));
    // The calendar provides the dialog; without it there is nothing to search.
    free_slot_->setEnabled(Registry::instance().has(Host::Window, keys::window::kFreeSlotDialog));
    when->addWidget(free_slot_);
    when->addStretch(1);
    form->addRow(quendal::tr("Datum:"), when);
    if (preset_time) {
        time_box_->setChecked(true);
        // The connection that lets the box enable this field is made further down, so ticking the
        // box has no effect on it yet.
        time_->setEnabled(true);
        time_->setTime(*preset_time);
    }

    plan_ = new QLabel(this);
    plan_->setObjectName(QStringLiteral("planLine"));
    plan_->setTextFormat(Qt::PlainText);
    plan_->setWordWrap(true);
    plan_->setStyleSheet(QStringLiteral("font-size: 11px; color: grey;"));
    form->addRow(plan_);

    reason_ = new QPlainTextEdit(this);
    reason_->setMaximumHeight(100);
    form->addRow(quendal::tr("Grund für den Hausbesuch:"), reason_);
    notes_ = new QPlainTextEdit(this);
    notes_->setMaximumHeight(100);
    form->addRow(quendal::tr("Notizen:"), notes_);

    todo_ = new QComboBox(this);
    todo_->addItem(homevisit::no_todo_label(), QVariant());
    for (const QString& w : homevisit::todo_words())
        todo_->addItem(homevisit::label(w), w);
    form->addRow(quendal::tr("ToDo:"), todo_);
    auto* details_row = new QHBoxLayout();
    details_ = new QLineEdit(this);
    details_->setPlaceholderText(quendal::tr("Details für die Rezeption, z. B. Ramipril 5 mg N3"));
    details_row->addWidget(details_, 1);
    // The picker gets a function and not a number, because the patient may be chosen or changed
    // long after the dialog was built.
    picker_ = new RezeptPicker(details_, [this] { return text_of(patient_, "patnum"); }, this);
    details_row->addWidget(picker_);
    form->addRow(QString(), details_row);
    send_ = new QCheckBox(quendal::tr("Als Aufgabe an die Rezeption senden"), this);
    send_->setToolTip(quendal::tr("Legt eine Aufgabe zum Patienten für die Rezeption an (bei erneutem Senden wird "
                                  "die offene Aufgabe aktualisiert)."));
    form->addRow(QString(), send_);

    // As in the other word lists, the entry shows the label and carries the stored word as its
    // data. Loading and saving go by the data, so a translated label does not reach the record.
    status_ = new QComboBox(this);
    for (const QString& w : homevisit::status_words())
        status_->addItem(homevisit::label(w), w);
    form->addRow(quendal::tr("Status:"), status_);
    priority_ = new QComboBox(this);
    for (const QString& w : homevisit::priority_words())
        priority_->addItem(homevisit::label(w), w);
    // Index 1 is the second of priority_words(), so the order of that list decides the default
    // priority.
    priority_->setCurrentIndex(1);
    form->addRow(quendal::tr("Priorität:"), priority_);
    duration_ = new QSpinBox(this);
    // 0 is allowed and stands for no estimate: it is saved as null.
    duration_->setRange(0, 999);
    duration_->setValue(30);
    duration_->setSuffix(quendal::tr(" min"));
    form->addRow(quendal::tr("Geschätzte Dauer (Min):"), duration_);
    v->addLayout(form);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"), this);
    save_ = new QPushButton(quendal::tr("Speichern"), this);
    save_->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(save_);
    v->addLayout(buttons);

    plan_timer_ = new QTimer(this);
    // Starting a running timer sets it back to 300 ms. Stepping quickly through several days
    // therefore gives one update_plan(), and one appointment request, after the last step.
    plan_timer_->setSingleShot(true);
    plan_timer_->setInterval(300);
    connect(plan_timer_, &QTimer::timeout, this, &HomeVisitDialog::update_plan);
    connect(date_, &QDateEdit::dateChanged, plan_timer_, qOverload<>(&QTimer::start));
    connect(doctors_, &QComboBox::currentIndexChanged, plan_timer_, qOverload<>(&QTimer::start));
    connect(time_box_, &QCheckBox::toggled, time_, &QTimeEdit::setEnabled);
    connect(search_, &QLineEdit::textChanged, this, &HomeVisitDialog::search);
    // `activated` reports choices by the user, not changes made by the code. So clearing and
    // refilling the list during a search selects no patient by itself.
    connect(patients_, &QComboBox::activated, this, &HomeVisitDialog::choose_patient);
    connect(todo_, &QComboBox::currentIndexChanged, this, &HomeVisitDialog::todo_changed);
    connect(free_slot_, &QPushButton::clicked, this, &HomeVisitDialog::free_time);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, &HomeVisitDialog::save);

    // Comes after the connections, because fill() relies on them: the search text it sets starts
    // the search, and ticking the time box enables the time field.
    if (mode == QLatin1String("edit") && !visit.isEmpty())
        fill(visit);
    todo_changed();
    watch_typed({search_, reason_, notes_, details_});
    // Runs once control is back in the event loop, so the constructor does not wait for the
    // appointment request.
    QTimer::singleShot(0, this, &HomeVisitDialog::update_plan);
}

void HomeVisitDialog::set_patient_line(const QString& text, const QString& style)
{
    patient_line_->setText(text);
    patient_line_->setStyleSheet(style);
}

// Looks the chosen id up in the full user list and then in the doctor stored with the visit. An
// empty object means that nobody usable is chosen, and save() refuses it.
QJsonObject HomeVisitDialog::doctor() const
{
    const QString id = doctors_->currentData().toString();
    if (doctors_->currentIndex() < 0 || id.isEmpty())
        return {};
    for (const QJsonValue& u : users_)
        if (text_of(u.toObject(), "id") == id)
            return u.toObject();
    // A stored doctor the user list does not know keeps the names stored.
    if (people::same(stored_doctor_.value(QStringLiteral("id")), QJsonValue(id)))
        return stored_doctor_;
    return {};
}

namespace {
// What a patient search found; `failed`: the search could not be read.
struct Found {
    bool failed = false;
    QList<QJsonObject> hits;
};

// Runs on a worker and works on its argument alone. Text made of digits is first read as a patient
// number; if no such patient is known, the same text goes to the general search. So "1234" may
// cause two requests, "Meier" causes one.
Found find_patients(const QString& text)
{
    Found f;
    try {
        bool digits = true;
        for (const QChar c : text)
            digits = digits && c.isDigit();
        if (digits) {
            const shared::PatientRead read = shared::read_patient(text);
            // A failed read ends the search here. Going on to the general search could present a
            // server problem as an empty result.
            if (read.failed()) {
                f.failed = true;
                return f;
            }
            if (read.known()) {
                QJsonObject record = read.record;
                // The typed number is added if the record lacks it, because the saved visit and
                // the picker take the number from this field.
                if (text_of(record, "patnum").isEmpty())
                    record.insert(QStringLiteral("patnum"), text);
                f.hits << record;
            }
        }
        if (f.hits.isEmpty()) {
            const servcon::ApiReply found =
                servcon::get_json(QStringLiteral("pat/") + encode_segment(text), QString(), servcon::Expect::Array);
            if (!found.ok) {
                f.failed = true;
                return f;
            }
            for (const QJsonValue& h : found.value.toArray())
                if (h.isObject())
                    f.hits << h.toObject();
        }
    } catch (const std::exception&) {
        // An exception is reported as a failed search, and hits gathered before it are dropped, so
        // the caller does not get a partial list.
        f.failed = true;
        f.hits.clear();
    }
    return f;
}
} // namespace

void HomeVisitDialog::search(const QString& raw)
{
    const QString text = raw.trimmed();
    patients_->clear();
    patients_->addItem(quendal::tr("--- Bitte wählen ---"));
    hits_.clear();
    // The choice is dropped with every change of the text, so a patient who belongs to earlier
    // text cannot be saved by mistake.
    patient_ = {};
    if (text.size() < 3) {
        // An answer to the longer text typed before would otherwise still arrive and fill the list
        // beneath the hint.
        searches_.invalidate();
        set_patient_line(quendal::tr("Mindestens 3 Zeichen eingeben"), QString::fromLatin1(kGreyHint));
        return;
    }
    // On a worker: the dialog answers while the server is slow; the answer
    // to text typed over meanwhile is dropped.
    set_patient_line(LoadSlot::loading_text(), QString::fromLatin1(kGreyHint));
    read_newest<Found>(this, searches_, [text] { return find_patients(text); },
                       [this](const Found& f) { show_hits(f.failed, f.hits); });
}

void HomeVisitDialog::show_hits(bool failed, const QList<QJsonObject>& hits)
{
    // The edited visit's own patient, set while the search ran, stays
    // when the search finds no one.
    if ((failed || hits.isEmpty()) && !patient_.isEmpty())
        return;
    // A search that could not be read is no "Kein Patient gefunden".
    if (failed) {
        hits_.clear();
        set_patient_line(quendal::tr("Fehler bei der Suche - Server-Problem"), QStringLiteral("color: red;"));
        return;
    }
    // The hits keep the order of the combo box entries, which are shifted by one because of the
    // placeholder at index 0. choose_patient() counts on that.
    hits_ = hits;
    if (hits_.isEmpty()) {
        set_patient_line(quendal::tr("Kein Patient gefunden"), QStringLiteral("color: red;"));
        return;
    }
    for (const QJsonObject& h : std::as_const(hits_)) {
        const QString number = text_of(h, "patnum");
        // The three values are passed in one arg() call, so a percent sign followed by a digit
        // inside a name is not taken for a placeholder.
        patients_->addItem(QStringLiteral("%1 (geb. %2) - Nr. %3")
                               .arg(full_name(h), patient_record::format_birthday(h.value(QStringLiteral("birthday")), clock().today()),
                                    number.isEmpty() ? QStringLiteral("?") : number));
    }
    set_patient_line(quendal::tr("{0} Patient(en) gefunden - bitte auswählen")
                         .replace(QStringLiteral("{0}"), QString::number(hits_.size())),
                     QStringLiteral("color: blue; font-weight: bold;"));
    // A single hit is chosen at once. Setting the index does not emit `activated`, so
    // choose_patient() has to be called as well. For an edited visit this replaces the few stored
    // patient fields with the full record.
    if (hits_.size() == 1) {
        patients_->setCurrentIndex(1);
        choose_patient(1);
    }
}

void HomeVisitDialog::choose_patient(int index)
{
    // Index 0 is the placeholder. With three hits, index 3 is the last valid one and means
    // hits_.at(2); index 4 is refused.
    if (index <= 0 || index > hits_.size()) {
        patient_ = {};
        set_patient_line(quendal::tr("Kein Patient ausgewählt"), QString::fromLatin1(kGreyHint));
        return;
    }
    patient_ = hits_.at(index - 1);
    set_patient_line(quendal::tr("✓ Ausgewählt: {0} (geb. {1}) - Nr. {2}")
                         .replace(QStringLiteral("{0}"), full_name(patient_))
                         .replace(QStringLiteral("{1}"),
                                  patient_record::format_birthday(patient_.value(QStringLiteral("birthday")), clock().today()))
                         .replace(QStringLiteral("{2}"), text_of(patient_, "patnum")),
                     QStringLiteral("color: green; font-weight: bold;"));
    if (todo_->currentData().toString() == QLatin1String("Rezept"))
        picker_->prefetch();
}

// Builds the plan line from two sources: the time windows in the calendar settings and the
// doctor's absences, read from the server for the chosen day. For a new visit it also proposes a
// start time.
void HomeVisitDialog::update_plan()
{
    const QDate day = date_->date();
    const QString key = homevisit::weekday_key(day);
    const QJsonObject doc = doctor();
    const QString doctor_id = text_of(doc, "id");
    QStringList windows;
    for (const QJsonValue& w : settings_.value(QStringLiteral("home_visit_slots")).toArray()) {
        const QJsonObject slot = w.toObject();
        QStringList days;
        // The days are one comma-separated text. "Mo, Do" is split into "Mo" and " Do", and
        // without trimming the second would not match the key "Do".
        for (const QString& d : text_of(slot, "days").split(QLatin1Char(',')))
            days << d.trimmed();
        const QString for_doctor = text_of(slot, "doctor_id");
        // A window without a doctor id holds for all doctors, one with an id just for that doctor.
        if (days.contains(key) && (for_doctor.isEmpty() || for_doctor == doctor_id))
            windows << text_of(slot, "start") + QStringLiteral("–") + text_of(slot, "end");
    }
    const QString plan = windows.isEmpty() ? QString() : quendal::tr("Hausbesuchszeit laut Plan: ") + windows.join(QStringLiteral(", "));

    QString warning;
    const QString username = text_of(doc, "username");
    if (!username.isEmpty()) {
        const QString iso = day.toString(Qt::ISODate);
        const servcon::ApiAnswer answer =
            servcon::_api(QStringLiteral("GET"), QStringLiteral("calendar/appointments"),
                          {{QStringLiteral("start"), iso}, {QStringLiteral("end"), iso}}, std::nullopt,
                          std::chrono::milliseconds(interval_ms("homevisit.ABSENCE_TIMEOUT", 10000)));
        // If the read fails or brings no list, no warning is shown. The line is a hint, and save()
        // does not depend on it.
        if (answer.status == 200 && answer.body.isArray()) {
            for (const QJsonValue& a : answer.body.toArray()) {
                const QJsonObject ap = a.toObject();
                // Appointments that are no vacation, belong to another user or were rejected are
                // passed over. An absence with any other status counts, also one that is not yet
                // approved.
                if (!ap.value(QStringLiteral("is_vacation")).toBool() || text_of(ap, "user") != username ||
                    text_of(ap, "absence_status") == QLatin1String("Abgelehnt"))
                    continue;
                const auto from = dates::parse_server_datetime(ap.value(QStringLiteral("start_date")));
                const auto to = dates::parse_server_datetime(ap.value(QStringLiteral("end_date")));
                // Both end days belong to the absence, as whole dates are compared: one lasting
                // from the 3rd to the 5th still covers the 5th. An entry with an unreadable start
                // or end is skipped.
                if (!from || !to || day < from->date() || day > to->date())
                    continue;
                QString what = text_of(ap, "vacation_type");
                if (what.isEmpty())
                    what = text_of(ap, "title");
                warning = quendal::tr("⚠ Der Arzt ist an diesem Tag abwesend ({0}).").replace(QStringLiteral("{0}"), what);
                // The first matching absence is enough; the line names one reason.
                break;
            }
        }
    }
    if (!warning.isEmpty()) {
        plan_->setText(plan.isEmpty() ? warning : warning + QStringLiteral("  ·  ") + plan);
        plan_->setStyleSheet(QStringLiteral("font-size: 11px; color: #c0392b; font-weight: bold;"));
    } else {
        plan_->setText(plan);
        plan_->setStyleSheet(QStringLiteral("font-size: 11px; color: grey;"));
    }
    // A time is proposed for a new visit as long as none was handed in or ticked. From
    // "09:00–12:00" the part before the dash gives 09:00. The box stays unticked, so the visit has
    // no time until the user ticks it.
    if (mode_ != QLatin1String("edit") && !windows.isEmpty() && !time_box_->isChecked() && !preset_time_) {
        const QTime start = QTime::fromString(windows.first().section(QStringLiteral("–"), 0, 0), QStringLiteral("HH:mm"));
        if (start.isValid())
            time_->setTime(start);
    }
}

void HomeVisitDialog::todo_changed()
{
    const QString word = todo_->currentData().toString();
    const bool chosen = !word.isEmpty();
    details_->setEnabled(chosen);
    send_->setEnabled(chosen);
    send_->setChecked(chosen && word != initial_todo_);
    const bool rezept = word == QLatin1String("Rezept");
    picker_->setVisible(rezept);
    if (rezept)
        picker_->prefetch();
}

void HomeVisitDialog::fill(const QJsonObject& visit)
{
    // Setting the text runs search() at once, which empties the chosen patient. The stored patient
    // must therefore be set after this line, not before.
    search_->setText(text_of(visit, "patient_number"));
    // The fields stored in the visit serve as the patient until the search brings the full record.
    // They remain if the search fails, finds nobody, or does not start because the number has
    // fewer than three characters.
    if (patient_.isEmpty()) {
        patient_ = QJsonObject{{QStringLiteral("patnum"), text_of(visit, "patient_number")},
                               {QStringLiteral("name"), text_of(visit, "patient_name")},
                               {QStringLiteral("prename"), text_of(visit, "patient_prename")},
                               {QStringLiteral("street"), text_of(visit, "patient_street")},
                               {QStringLiteral("location"), text_of(visit, "patient_location")}};
        QString name = full_name(patient_);
        if (name.isEmpty())
            name = quendal::tr("Patient");
        set_patient_line(quendal::tr("✓ {0} – Nr. {1}")
                             .replace(QStringLiteral("{0}"), name)
                             .replace(QStringLiteral("{1}"), text_of(visit, "patient_number")),
                         QStringLiteral("color: green; font-weight: bold;"));
    }
    // The visit keeps its doctor, also one who left or is not listed.
    const QJsonValue doctor_id = visit.value(QStringLiteral("doctor_id"));
    // Set before the doctor list is adjusted, which uses this name for a doctor missing from it.
    // doctor() later falls back on the same object, so the visit can be saved with its doctor
    // unchanged.
    stored_doctor_ = QJsonObject{{QStringLiteral("id"), doctor_id},
                                 {QStringLiteral("prename"), text_of(visit, "doctor_prename")},
                                 {QStringLiteral("name"), text_of(visit, "doctor_name")}};
    if (people::keep_owner(doctors_, doctor_id, users_, full_name, QStringLiteral("id"), full_name(stored_doctor_)) < 0)
        doctors_->setCurrentIndex(-1); // none stored: nobody is chosen for the user
    // The first ten characters are the date, so a time part behind it does no harm. An unreadable
    // date leaves the field as it was.
    const QDate day = QDate::fromString(text_of(visit, "visit_date").left(10), QStringLiteral("yyyy-MM-dd"));
    if (day.isValid())
        date_->setDate(day);
    // A visit without a readable time leaves the box unticked and stays an all-day entry.
    const QTime t = QTime::fromString(text_of(visit, "visit_time"), QStringLiteral("HH:mm"));
    if (t.isValid()) {
        time_box_->setChecked(true);
        time_->setTime(t);
    }
    reason_->setPlainText(json_text(visit.value(QStringLiteral("reason"))));
    notes_->setPlainText(json_text(visit.value(QStringLiteral("notes"))));
    // A status or priority that the lists do not know is not selected; the form then keeps its
    // default.
    if (const int s = status_->findData(text_of(visit, "status")); s >= 0)
        status_->setCurrentIndex(s);
    if (const int p = priority_->findData(text_of(visit, "priority")); p >= 0)
        priority_->setCurrentIndex(p);
    if (const int minutes = visit.value(QStringLiteral("estimated_duration")).toInt(); minutes != 0)
        duration_->setValue(minutes);
    initial_todo_ = text_of(visit, "todo_status");
    const int todo = todo_->findData(initial_todo_);
    QSignalBlocker block(todo_);
    todo_->setCurrentIndex(todo >= 0 ? todo : 0);
}

// Lets the user pick a free slot in the calendar's own dialog, which is created by name through
// the registry, and takes over its doctor, day and time. If it is cancelled, the form stays as it
// is.
void HomeVisitDialog::free_time()
{
    const QJsonObject doc = doctor();
    QVariantList doctors;
    for (const QJsonValue& u : people::active(users_))
        if (text_of(u.toObject(), "role").toLower() == QLatin1String("arzt"))
            doctors << u.toObject();
    const QString patnum = text_of(patient_, "patnum");
    // The search needs a length, so a duration of 0 is passed as 30. The first day is the later of
    // the chosen date and today: for a visit dated in the past the search begins today.
    const QVariantMap args{{keys::arg::kUsers, doctors},
                           {keys::arg::kUserName, text_of(doc, "username")},
                           {keys::arg::kDuration, duration_->value() == 0 ? 30 : duration_->value()},
                           {keys::arg::kFirstDay, std::max(date_->date(), clock().today())},
                           {keys::arg::kKind, QStringLiteral("home_visit")},
                           {keys::arg::kPatientNumber, patnum.isEmpty() ? QVariant() : QVariant(patnum)},
                           {keys::arg::kTitle, quendal::tr("Freie Zeit für den Hausbesuch")}};
    QWidget* w = Registry::instance().create(Host::Window, keys::window::kFreeSlotDialog, this, args);
    // The cast gives null if nothing was created or if the widget is no dialog. Deleting `w`
    // covers both cases, as deleting null does nothing.
    auto* dialog = qobject_cast<QDialog*>(w);
    if (!dialog) {
        delete w;
        return;
    }
    dialog->setWindowTitle(quendal::tr("Freie Zeit für den Hausbesuch"));
    const int result = dialogs::run_modal(dialog);
    // The slot is read before the dialog is given up for deletion. Entry 0 is the start and entry
    // 2 the user name, so fewer than three entries are not usable.
    const QVariantList slot = dialog->property("result_slot").toList();
    dialog->deleteLater();
    if (result != QDialog::Accepted || slot.size() < 3)
        return;
    QDateTime start = slot.at(0).toDateTime();
    // The start may be a date-time value or text; text is parsed like a server date. If neither
    // works, nothing in the form is changed.
    if (!start.isValid())
        if (const auto parsed = dates::parse_server_datetime(slot.at(0).toString()))
            start = *parsed;
    if (!start.isValid())
        return;
    const QString user = slot.at(2).toString();
    // The slot names the doctor by user name, the combo box holds ids, so the user list links the
    // two. Without a match the doctor chosen before stays selected.
    for (int i = 0; i < doctors_->count(); ++i)
        for (const QJsonValue& u : std::as_const(users_))
            if (text_of(u.toObject(), "username") == user && text_of(u.toObject(), "id") == doctors_->itemData(i).toString())
                doctors_->setCurrentIndex(i);
    // Setting the date also restarts the plan timer if the day changed, and ticking the box
    // enables the time field.
    date_->setDate(start.date());
    time_box_->setChecked(true);
    time_->setTime(start.time());
}

// Checks patient, doctor and reason in this order and stops with a message at the first one
// missing. Nothing is sent from here: accepting the dialog tells the caller to fetch the data.
void HomeVisitDialog::save()
{
    if (patient_.isEmpty()) {
        msg::warning(this, quendal::tr("Bitte wählen Sie einen Patienten aus."), quendal::tr("Fehler"));
        return;
    }
    // The second test catches an entry whose id is found neither in the user list nor in the
    // stored doctor.
    if (doctors_->currentIndex() < 0 || doctor().isEmpty()) {
        msg::warning(this, quendal::tr("Bitte wählen Sie einen Arzt aus."), quendal::tr("Fehler"));
        return;
    }
    if (reason_->toPlainText().trimmed().isEmpty()) {
        msg::warning(this, quendal::tr("Bitte geben Sie einen Grund an."), quendal::tr("Fehler"));
        return;
    }
    accept();
}

// Meant to be read after save() has accepted the form: it does not check again, and without a
// patient or doctor the fields concerned would be empty.
QJsonObject HomeVisitDialog::get_visit_data() const
{
    // The doctor's names come from the user record: a first name of two
    // words must not lose one to the surname.
    const QJsonObject doc = doctor();
    const QString notes = notes_->toPlainText().trimmed();
    const QString todo = todo_->currentData().toString();
    return QJsonObject{
        {QStringLiteral("patient_number"), text_of(patient_, "patnum")},
        {QStringLiteral("patient_name"), text_of(patient_, "name")},
        {QStringLiteral("patient_prename"), text_of(patient_, "prename")},
        {QStringLiteral("patient_street"), text_of(patient_, "street")},
        {QStringLiteral("patient_location"), text_of(patient_, "location")},
        {QStringLiteral("doctor_id"), doc.value(QStringLiteral("id"))},
        {QStringLiteral("doctor_prename"), text_of(doc, "prename")},
        {QStringLiteral("doctor_name"), text_of(doc, "name")},
        {QStringLiteral("visit_date"), date_->date().toString(Qt::ISODate)},
        {QStringLiteral("visit_time"), time_box_->isChecked() ? QJsonValue(time_->time().toString(QStringLiteral("HH:mm")))
                                                             : QJsonValue()},
        {QStringLiteral("reason"), reason_->toPlainText().trimmed()},
        {QStringLiteral("notes"), notes.isEmpty() ? QJsonValue() : QJsonValue(notes)},
        {QStringLiteral("status"), status_->currentData().toString()},
        {QStringLiteral("priority"), priority_->currentData().toString()},
        {QStringLiteral("estimated_duration"), duration_->value() == 0 ? QJsonValue() : QJsonValue(duration_->value())},
        {QStringLiteral("todo_status"), todo.isEmpty() ? QJsonValue() : QJsonValue(todo)},
        {QStringLiteral("needs_check"), true}};
}

std::optional<std::pair<QString, QJsonValue>> HomeVisitDialog::todo_request() const
{
    const QString todo = todo_->currentData().toString();
    if (todo.isEmpty() || !send_->isChecked())
        return std::nullopt;
    const QString details = details_->text().trimmed();
    return std::make_pair(todo, details.isEmpty() ? QJsonValue() : QJsonValue(details));
}

} // namespace quendal
