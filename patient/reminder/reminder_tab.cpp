/*
 * Shows one patient's reminders in a table below the messaging consent and lets the user create,
 * edit, fire, finish, cancel or delete them. Free functions turn a reminder's JSON into labels,
 * colours and permitted actions. set_patient picks the patient, load reads consent, list and users
 * on a worker, and show_reminders fills the table and reminders_ in step, so a row number is also
 * an index into that array. Creating and editing go through ReminderDialog, whose on_save hook
 * leaves the writing to run_dialog. After a successful change to a reminder the list is read again
 * instead of being patched in place.
 */
#include "patient/reminder/reminder_tab.h"

#include "core/ui/load_slot.h"

#include "core/clock.h"
#include "core/edit/create_once.h"
#include "core/edit/delete_once.h"
#include "core/edit/record_edit.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/ui/person_choice.h"
#include "core/ui/confirmed_save.h"
#include "core/ui/dialogs.h"
#include "patient/reminder/reminder_api.h"
#include "patient/timeline/timeline_tab.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

namespace quendal::reminder {

namespace {

// One row of a label table: the word as the server sends it and the German source text. The text
// is only marked with tr_noop here; lookup translates it when it is shown.
struct Pair {
    const char* wire;
    const char* label;
};

// A value without a row comes back unchanged, so an unknown status still shows as text. fire()
// relies on this to tell whether it knows a way. n must not exceed the length of the table.
QString lookup(const Pair* table, int n, const QString& value)
{
    for (int i = 0; i < n; ++i)
        if (value == QLatin1String(table[i].wire))
            return quendal::tr(table[i].label);
    return value;
}

// The order counts: the dialog makes its radio buttons from this table and falls back to the first
// one, so "patient" has to stay in front.
const Pair kTargets[] = {{"patient", tr_noop("Patient")}, {"arzt", tr_noop("Arzt")}, {"praxis", tr_noop("Praxis")}};
// The word "aufgabe" stands both here and in kWays with different labels, so a status and a way
// must each go through their own label function.
const Pair kStatuses[] = {{"offen", tr_noop("geplant")},         {"gesendet", tr_noop("gesendet")},
                          {"aufgabe", tr_noop("Aufgabe offen")}, {"erledigt", tr_noop("erledigt")},
                          {"abgebrochen", tr_noop("abgebrochen")}, {"fehler", tr_noop("Fehler")},
                          {"laeuft", tr_noop("wird ausgelöst")}};
const Pair kWays[] = {{"sms", tr_noop("per SMS")}, {"mail", tr_noop("per E-Mail")}, {"aufgabe", tr_noop("als Aufgabe")}};

// Suggestions only: the title box is editable, so a reminder may carry a text that is not listed
// here.
const char* const kPresets[] = {tr_noop("Vorsorge / Check-up"),     tr_noop("Impfung auffrischen"),
                                tr_noop("Laborkontrolle"),          tr_noop("Wiedervorstellung"),
                                tr_noop("Rezept / Folgeverordnung"), tr_noop("Befund besprechen")};

// A choice of the repeat box. The months become the item's data and go out as repeat_months.
struct Repeat {
    const char* label;
    int months; // 0: none
};
const Repeat kRepeats[] = {{tr_noop("keine"), 0},         {tr_noop("alle 3 Monate"), 3}, {tr_noop("alle 6 Monate"), 6},
                           {tr_noop("jährlich"), 12},     {tr_noop("alle 2 Jahre"), 24}, {tr_noop("alle 3 Jahre"), 36},
                           {tr_noop("alle 10 Jahre"), 120}};

// Missing, null and 0 all mean no repetition. toInt also gives 0 for a value that is not a number,
// so a text in this field counts as none as well.
bool repeats(const QJsonObject& r)
{
    const QJsonValue v = r.value(QStringLiteral("repeat_months"));
    return !v.isNull() && !v.isUndefined() && v.toInt() != 0;
}

} // namespace

// Reads only the first ten characters, so the timestamp "2025-03-09T08:15:00" gives "09.03.2025".
// Empty or unreadable input gives an empty string, which consent_line uses to leave its date out.
QString format_date(const QString& iso)
{
    const QDate d = QDate::fromString(iso.left(10), QStringLiteral("yyyy-MM-dd"));
    return d.isValid() ? d.toString(QStringLiteral("dd.MM.yyyy")) : QString();
}

// The counts in these three functions are the table lengths and must change with the tables: too
// small a count hides the last rows, too large a one reads past the end.
QString target_label(const QString& target) { return lookup(kTargets, 3, target); }
QString status_label(const QString& status) { return lookup(kStatuses, 7, status); }
QString way_label(const QString& way) { return lookup(kWays, 3, way); }

// The name replaces the general label only for the target "arzt". A doctor's reminder that came
// without a name shows the label "Arzt".
QString who_text(const QJsonObject& r)
{
    const QString target = json_text(r, "target");
    const QString name = json_text(r, "target_user_name");
    if (target == QLatin1String("arzt") && !name.isEmpty())
        return name;
    return target_label(target);
}

// Joins the label, a detail that depends on the status, and the repeat sign. Status "gesendet"
// with channel_used "sms" and fired_at "2025-03-09" reads "gesendet (per SMS, 09.03.2025)";
// without a channel_used the bracket is left out. An open reminder names its trigger date only
// when it has lead days, as otherwise it fires on the due date shown beside it.
QString state_text(const QJsonObject& r)
{
    const QString status = json_text(r, "status");
    QString s = status_label(status);
    const QString used = json_text(r, "channel_used");
    if (status == QLatin1String("aufgabe"))
        s += quendal::tr(" seit ") + format_date(json_text(r, "fired_at"));
    else if ((status == QLatin1String("gesendet") || status == QLatin1String("erledigt")) && !used.isEmpty())
        s += QStringLiteral(" (") + way_label(used) + QStringLiteral(", ") + format_date(json_text(r, "fired_at"))
             + QStringLiteral(")");
    else if (status == QLatin1String("offen") && r.value(QStringLiteral("lead_days")).toInt() != 0)
        s += quendal::tr(" – löst am {0} aus").replace(QStringLiteral("{0}"), format_date(json_text(r, "trigger_date")));
    if (repeats(r))
        s += QStringLiteral(" ↻");
    return s;
}

QColor row_colour(const QJsonObject& r, const QDate& today)
{
    const QString status = json_text(r, "status");
    // Cut to the date part because it is compared as text below. ISO dates sort as text in
    // calendar order: with today "2025-03-10", an open reminder due "2025-03-09" turns red, while
    // one due on the 10th does not. An empty date is never overdue.
    const QString due = json_text(r, "due_date").left(10);
    if (status == QLatin1String("fehler")
        || (status == QLatin1String("offen") && !due.isEmpty() && due < today.toString(QStringLiteral("yyyy-MM-dd"))))
        return QColor(QStringLiteral("#d9534f"));
    if (status == QLatin1String("erledigt") || status == QLatin1String("abgebrochen")
        || status == QLatin1String("gesendet"))
        return QColor(QStringLiteral("#808080"));
    // An invalid colour tells show_reminders to leave the default text colour alone.
    return {};
}

// Lists the stored ways to reach the patient whether or not consent was given. A mobile number
// without SMS set up plus a mail address gives "Kontakt: Handy (SMS nicht eingerichtet), E-Mail".
QString consent_line(const QJsonObject& c)
{
    QStringList ways;
    if (c.value(QStringLiteral("has_mobile")).toBool()) {
        QString m = quendal::tr("Handy");
        if (!c.value(QStringLiteral("sms_ready")).toBool())
            m += quendal::tr(" (SMS nicht eingerichtet)");
        ways << m;
    }
    if (c.value(QStringLiteral("has_mail")).toBool())
        ways << quendal::tr("E-Mail");
    QString s = quendal::tr("Kontakt: ")
                + (ways.isEmpty() ? quendal::tr("keine Handynummer/Mail hinterlegt") : ways.join(QStringLiteral(", ")));
    const QString date = format_date(json_text(c, "consent_date"));
    if (!date.isEmpty())
        s += quendal::tr(" · eingewilligt am ") + date;
    return s;
}

// The one table of which status permits which action; the buttons, the double click and the action
// methods all ask it. A failed reminder counts as open and can be fired again. "aufgabe" permits
// only Done, "abgebrochen" only Delete, and "gesendet", "erledigt" and "laeuft" permit nothing.
// The empty status that comes from an empty selection permits nothing either.
bool allowed(Action action, const QString& s)
{
    const bool open = s == QLatin1String("offen") || s == QLatin1String("fehler");
    switch (action) {
    case Action::Edit:
    case Action::Fire:
    case Action::Cancel:
        return open;
    case Action::Done:
        return open || s == QLatin1String("aufgabe");
    case Action::Delete:
        return open || s == QLatin1String("abgebrochen");
    }
    // Keeps an action without a case above forbidden.
    return false;
}

QString patient_label(const QJsonObject& p)
{
    // "patnum" wins, and "nr" is used only when the former is empty.
    const QString patnum = json_text(p.value(QStringLiteral("patnum"))).isEmpty() ? json_text(p.value(QStringLiteral("nr")))
                                                                                  : json_text(p.value(QStringLiteral("patnum")));
    // Collecting the parts first avoids a stray comma: name "A" and prename "B" with number 12
    // give "A, B (Nr. 12)", the name alone gives "A (Nr. 12)", and neither gives "Patient Nr. 12".
    QStringList names;
    for (const char* k : {"name", "prename"}) {
        const QString n = json_text(p, k).trimmed();
        if (!n.isEmpty())
            names << n;
    }
    if (names.isEmpty())
        return quendal::tr("Patient Nr. {0}").replace(QStringLiteral("{0}"), patnum);
    return names.join(QStringLiteral(", ")) + quendal::tr(" (Nr. {0})").replace(QStringLiteral("{0}"), patnum);
}

} // namespace quendal::reminder

namespace quendal {

using namespace reminder;

namespace {

// Trimming removes the blank that stays when one of the two names is missing, and leaves nothing
// when both are, so that the username steps in. The dialog also passes this function to
// keep_owner, so a stored doctor is labelled in the same way as a listed one.
QString doctor_label(const QJsonObject& u)
{
    const QString shown =
        (json_text(u.value(QStringLiteral("prename"))) + QLatin1Char(' ') + json_text(u.value(QStringLiteral("name"))))
            .trimmed();
    return shown.isEmpty() ? json_text(u.value(QStringLiteral("username"))) : shown;
}

// The active doctors of the user list ("arzt" or "admin"), all active users
// when none is.
QList<QPair<QString, QJsonValue>> doctors(const QJsonArray& users)
{
    // Both lists are filled in a single pass, so the fallback to all active users needs no second
    // walk. Each pair holds the text shown and the id as it came.
    QList<QPair<QString, QJsonValue>> all, picked;
    for (const QJsonValue& v : people::active(users)) {
        const QJsonObject u = v.toObject();
        const QPair<QString, QJsonValue> entry{doctor_label(u), u.value(QStringLiteral("id"))};
        all << entry;
        // Lower case makes "Arzt" and "ADMIN" count too.
        const QString role = json_text(u.value(QStringLiteral("role"))).toLower();
        if (role == QLatin1String("arzt") || role == QLatin1String("admin"))
            picked << entry;
    }
    return picked.isEmpty() ? all : picked;
}

// Holds the wait cursor for one scope and gives it back on each way out. Qt stacks override
// cursors, so every set needs exactly one restore; a copy would restore twice, hence the deleted
// copy operations.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

} // namespace

// An empty r means a new reminder, and editing_ is fixed from that for the life of the dialog.
// Fields are filled from r with a default for whatever it lacks, and the target logic and the
// value watch are attached only once the widgets they read exist.
ReminderDialog::ReminderDialog(QWidget* parent, const QString& label, const QJsonObject& r, const QJsonObject& consent,
                               const std::optional<QJsonArray>& given_users)
    : unsaved::InputDialog(parent), editing_(!r.isEmpty()), consent_(consent)
{
    setWindowTitle(editing_ ? quendal::tr("Erinnerung bearbeiten") : quendal::tr("Neue Erinnerung"));
    setMinimumWidth(520);
    auto* layout = new QVBoxLayout(this);
    auto* head = new QLabel(label, this);
    // A label guesses the format by default; plain text keeps markup characters in a patient's
    // name from being rendered.
    head->setTextFormat(Qt::PlainText);
    QFont bold = head->font();
    bold.setBold(true);
    head->setFont(bold);
    layout->addWidget(head);
    auto* form = new QFormLayout;
    layout->addLayout(form);

    title_ = new QComboBox(this);
    title_->setEditable(true);
    for (const char* p : kPresets)
        title_->addItem(quendal::tr(p));
    // The box is editable, so a stored title that is not among the presets is shown as well.
    if (editing_)
        title_->setCurrentText(json_text(r, "title"));
    else {
        // A combo selects its first item as soon as one is added. Index -1 undoes that, so the
        // placeholder shows and accept() insists on a title instead of saving the first preset
        // unseen.
        title_->setCurrentIndex(-1);
        title_->lineEdit()->setPlaceholderText(quendal::tr("Woran soll erinnert werden?"));
    }
    form->addRow(quendal::tr("Was"), title_);

    const QDate today = clock().today();
    due_ = new QDateEdit(this);
    due_->setCalendarPopup(true);
    due_->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    const QDate given = QDate::fromString(json_text(r, "due_date").left(10), QStringLiteral("yyyy-MM-dd"));
    // A missing or unreadable due date starts three months ahead. addMonths stays inside the
    // target month: from 2025-01-31 it gives 2025-04-30.
    due_->setDate(given.isValid() ? given : today.addMonths(3));
    auto* due_row = new QHBoxLayout;
    due_row->addWidget(due_, 1);
    // Each row uses either days or months and leaves the other at 0, so one handler can add both.
    const struct {
        const char* label;
        int days, months;
    } quick[] = {{tr_noop("+4 Wo"), 28, 0}, {tr_noop("+3 Mon"), 0, 3}, {tr_noop("+6 Mon"), 0, 6}, {tr_noop("+1 Jahr"), 0, 12}};
    for (const auto& q : quick) {
        auto* b = new QPushButton(quendal::tr(q.label), this);
        // Copied because the handler outlives the loop and the local table that q refers to.
        const int days = q.days, months = q.months;
        // Counts from today at the time of the click, not from the date in the field, so clicking
        // "+3 Mon" twice does not add up to six months.
        connect(b, &QPushButton::clicked, this,
                [this, days, months] { due_->setDate(clock().today().addDays(days).addMonths(months)); });
        due_row->addWidget(b);
        quick_ << b;
    }
    form->addRow(quendal::tr("Fällig am"), due_row);

    targets_ = new QButtonGroup(this);
    auto* target_row = new QHBoxLayout;
    const QString target = editing_ ? json_text(r, "target") : QStringLiteral("patient");
    for (const Pair& t : kTargets) {
        auto* b = new QRadioButton(quendal::tr(t.label), this);
        // The server's word rides on the button as a property; update_target, data and
        // target_button read it back from there, independent of the translated label.
        b->setProperty("wire", QString::fromLatin1(t.wire));
        b->setChecked(target == QLatin1String(t.wire));
        targets_->addButton(b);
        target_row->addWidget(b);
    }
    // update_target and data use checkedButton() without testing for null, so one button has to be
    // checked before they run. A stored target that matches none falls back to the first,
    // "patient".
    if (!targets_->checkedButton())
        targets_->buttons().first()->setChecked(true);
    doctor_ = new QComboBox(this);
    // Without a given list the users are read right here, and the constructor waits for the
    // answer.
    const QJsonArray users =
        given_users ? *given_users : servcon::get_jsondata(QStringLiteral("users/all"), QString()).toArray();
    for (const auto& [shown, id] : doctors(users))
        doctor_->addItem(shown, id.toVariant());
    // The stored doctor stays, also one who left or is not listed.
    if (people::keep_owner(doctor_, r.value(QStringLiteral("target_user_id")), users, doctor_label, QStringLiteral("id"),
                           json_text(r, "target_user_name"))
            < 0
        && editing_ && json_text(r, "target") == QLatin1String("arzt"))
        doctor_->setCurrentIndex(-1); // none stored: nobody is chosen for the user
    target_row->addWidget(doctor_, 1);
    form->addRow(quendal::tr("Wer wird erinnert"), target_row);

    hint_ = new QLabel(this);
    hint_->setWordWrap(true);
    hint_->setStyleSheet(QStringLiteral("color: gray; font-size: 11px;"));
    form->addRow(QString(), hint_);

    channel_ = new QComboBox(this);
    channel_->addItem(quendal::tr("automatisch (SMS oder Mail)"), QStringLiteral("auto"));
    channel_->addItem(quendal::tr("nur SMS"), QStringLiteral("sms"));
    channel_->addItem(quendal::tr("nur E-Mail"), QStringLiteral("mail"));
    // findData gives -1 for a missing or unknown channel, which then becomes the first item,
    // "auto".
    const int ch = channel_->findData(json_text(r, "channel"));
    channel_->setCurrentIndex(ch < 0 ? 0 : ch);
    form->addRow(quendal::tr("Weg zum Patienten"), channel_);

    lead_ = new QSpinBox(this);
    lead_->setRange(0, 365);
    lead_->setSuffix(quendal::tr(" Tage vorher"));
    // Replaces the number at the minimum, so 0 reads "am Fälligkeitstag" and not "0 Tage vorher".
    lead_->setSpecialValueText(quendal::tr("am Fälligkeitstag"));
    // The range is already set at this point, so a stored value outside 0 to 365 is clamped to it.
    // A missing one gives 0.
    lead_->setValue(r.value(QStringLiteral("lead_days")).toInt());
    form->addRow(quendal::tr("Auslösen"), lead_);

    repeat_ = new QComboBox(this);
    for (const Repeat& rp : kRepeats)
        repeat_->addItem(quendal::tr(rp.label), rp.months);
    // A missing interval reads as 0 and so finds the item "keine". An interval that is not in the
    // list selects that item too.
    const int rep = repeat_->findData(r.value(QStringLiteral("repeat_months")).toInt());
    repeat_->setCurrentIndex(rep < 0 ? 0 : rep);
    form->addRow(quendal::tr("Wiederholen"), repeat_);

    message_ = new QPlainTextEdit(this);
    message_->setFixedHeight(70);
    message_->setPlaceholderText(quendal::tr(
        "Leer = Standardtext der Praxis. Keine Befunde oder Diagnosen – SMS und Mail sind nicht verschlüsselt."));
    message_->setPlainText(json_text(r, "patient_message"));
    form->addRow(quendal::tr("Text an Patient"), message_);

    note_ = new QPlainTextEdit(this);
    note_->setFixedHeight(60);
    note_->setPlaceholderText(quendal::tr("Nur intern (steht in der Aufgabe, geht nicht an den Patienten)"));
    note_->setPlainText(json_text(r, "note"));
    form->addRow(quendal::tr("Interne Notiz"), note_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // Changing the choice toggles two buttons, the old one off and the new one on. Reacting only
    // to the latter updates the form once per change.
    connect(targets_, &QButtonGroup::buttonToggled, this, [this](QAbstractButton*, bool on) {
        if (on)
            update_target();
    });
    // The buttons were checked before the signal was connected, so the first state has to be
    // applied by hand.
    update_target();
    // Comes last because data() reads almost every field built above.
    watch_values([this] { return data(); });
}

// Null when no button carries that word.
QRadioButton* ReminderDialog::target_button(const QString& target) const
{
    for (QAbstractButton* b : targets_->buttons())
        if (b->property("wire").toString() == target)
            return qobject_cast<QRadioButton*>(b);
    return nullptr;
}

// value() gives a null pointer for an index outside the list instead of failing.
QPushButton* ReminderDialog::quick_button(int index) const { return quick_.value(index); }

// Fits the form to the chosen target and explains what will happen. The channel and the patient
// text are disabled but not cleared, so switching to the doctor and back keeps them, and data()
// goes on returning them for the other targets.
void ReminderDialog::update_target()
{
    const QString target = targets_->checkedButton()->property("wire").toString();
    const bool patient = target == QLatin1String("patient");
    doctor_->setVisible(target == QLatin1String("arzt"));
    channel_->setEnabled(patient);
    message_->setEnabled(patient);
    QString hint;
    if (patient) {
        // The server's expected way decides first. Only when it is neither "sms" nor "mail" does
        // the consent flag tell the two reasons apart: no consent, or consent without a number or
        // address.
        const QString way = json_text(consent_, "expected_way");
        if (way == QLatin1String("sms"))
            hint = quendal::tr("Geht per SMS an den Patienten (Einwilligung liegt vor).");
        else if (way == QLatin1String("mail"))
            hint = quendal::tr("Geht per E-Mail an den Patienten (Einwilligung liegt vor).");
        else if (!consent_.value(QStringLiteral("consent")).toBool())
            hint = quendal::tr("Keine Einwilligung zu Mail/SMS: Die MFA bekommen eine Aufgabe „Patient anrufen“ und "
                               "einen Hinweis im Chat.");
        else
            hint = quendal::tr("Keine Handynummer/Mailadresse: Die MFA bekommen eine Aufgabe „Patient anrufen“ und "
                               "einen Hinweis im Chat.");
    } else if (target == QLatin1String("arzt"))
        hint = quendal::tr("Der gewählte Arzt bekommt eine Aufgabe zum Patienten.");
    else
        hint = quendal::tr("Aufgabe für die ganze Praxis und Hinweis im Chat.");
    hint_->setText(hint);
}

// Feeds the value watch, the starting values of an edit and the save itself, so it must give the
// same result for the same form and change nothing.
QJsonObject ReminderDialog::data() const
{
    const QString target = targets_->checkedButton()->property("wire").toString();
    // Blank text becomes null and not an empty string; for the patient text, empty means the
    // practice's standard text, as the placeholder says.
    const auto text_or_null = [](const QPlainTextEdit* e) {
        const QString t = e->toPlainText().trimmed();
        return t.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(t);
    };
    const int months = repeat_->currentData().toInt();
    // The doctor box keeps its choice while hidden, so the id is taken over only for the target
    // "arzt". With nobody chosen there, it stays null.
    QJsonValue doctor = QJsonValue::Null;
    if (target == QLatin1String("arzt") && doctor_->currentIndex() >= 0)
        doctor = QJsonValue::fromVariant(doctor_->currentData());
    return {{QStringLiteral("title"), title_->currentText().trimmed()},
            {QStringLiteral("due_date"), due_->date().toString(QStringLiteral("yyyy-MM-dd"))},
            {QStringLiteral("target"), target},
            {QStringLiteral("target_user_id"), doctor},
            {QStringLiteral("lead_days"), lead_->value()},
            {QStringLiteral("channel"), channel_->currentData().toString()},
            // Editing sends 0 to clear a repetition; a new one leaves it unset.
            {QStringLiteral("repeat_months"), months != 0 ? QJsonValue(months) : editing_ ? QJsonValue(0) : QJsonValue()},
            {QStringLiteral("note"), text_or_null(note_)},
            {QStringLiteral("patient_message"), text_or_null(message_)}};
}

// Refuses a blank title, then either closes at once or leaves the writing to the on_save hook. In
// the second case the dialog stays open until the hook calls finished, and closes only if that
// reports success.
void ReminderDialog::accept()
{
    if (title_->currentText().trimmed().isEmpty()) {
        msg::info(this, quendal::tr("Bitte angeben, woran erinnert werden soll."), quendal::tr("Erinnerung"));
        return;
    }
    if (!on_save) {
        if (!busy_)
            QDialog::accept();
        return;
    }
    // One write at a time; a save that failed said why and keeps what was typed.
    dialogs::accept_once_saved(this, busy_, [this](bool on) { set_busy(on); },
                               [this](std::function<void(bool)> finished) { on_save(data(), std::move(finished)); });
}

void ReminderDialog::reject()
{
    if (!busy_) // its answer is still told here
        InputDialog::reject();
}

void ReminderDialog::set_busy(bool on)
{
    // accept() and reject() test this flag, as the Return and Escape keys reach them without a
    // button; the disabled buttons only make the state visible.
    busy_ = on;
    dialogs::set_buttons_busy(this, on);
}

// Builds the page without a patient and sends no request. The two calls at the end bring the
// consent line and the buttons into that empty state.
PatientReminderTabUI::PatientReminderTabUI(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(15, 15, 15, 15);
    layout->setSpacing(10);

    auto* top = new QHBoxLayout;
    consent_box_ = new QCheckBox(quendal::tr("Patient ist einverstanden mit Erinnerungen per E-Mail/SMS"), this);
    consent_box_->setToolTip(
        quendal::tr("Ohne Einwilligung schreibt {app} den Patienten nie an. Stattdessen rufen die MFA an."));
    // clicked, not toggled: a state set by code sends nothing.
    connect(consent_box_, &QCheckBox::clicked, this, &PatientReminderTabUI::consent_clicked);
    consent_line_ = new QLabel(this);
    consent_line_->setTextFormat(Qt::PlainText);
    consent_line_->setStyleSheet(QStringLiteral("color: gray; font-size: 11px;"));
    top->addWidget(consent_box_);
    top->addStretch(1);
    top->addWidget(consent_line_);
    layout->addLayout(top);

    table_ = new QTableWidget(0, 5, this);
    table_->setHorizontalHeaderLabels({quendal::tr("Fällig"), quendal::tr("Was"), quendal::tr("Wer"), quendal::tr("Stand"),
                                       quendal::tr("Angelegt von")});
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->setVisible(false);
    for (int c = 0; c < 5; ++c)
        table_->horizontalHeader()->setSectionResizeMode(c, c == 1 ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    connect(table_, &QTableWidget::itemSelectionChanged, this, &PatientReminderTabUI::update_buttons);
    // A double click bypasses the edit button, so it has to ask the same rule itself.
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this] {
        if (allowed(Action::Edit, json_text(selected(), "status")))
            edit();
    });
    slot_ = new LoadSlot(this);
    layout->addWidget(slot_);
    connect(slot_, &LoadSlot::retry, this, &PatientReminderTabUI::load);
    layout->addWidget(table_, 1);

    auto* row = new QHBoxLayout;
    new_ = new QPushButton(quendal::tr("Neue Erinnerung"), this);
    edit_ = new QPushButton(quendal::tr("Bearbeiten"), this);
    fire_ = new QPushButton(quendal::tr("Jetzt auslösen"), this);
    done_ = new QPushButton(quendal::tr("Erledigt"), this);
    cancel_ = new QPushButton(quendal::tr("Abbrechen"), this);
    delete_ = new QPushButton(quendal::tr("Löschen"), this);
    for (QPushButton* b : {new_, edit_, fire_, done_, cancel_, delete_})
        row->addWidget(b);
    row->addStretch(1);
    show_done_ = new QCheckBox(quendal::tr("Erledigte zeigen"), this);
    row->addWidget(show_done_);
    layout->addLayout(row);

    connect(new_, &QPushButton::clicked, this, &PatientReminderTabUI::create);
    connect(edit_, &QPushButton::clicked, this, &PatientReminderTabUI::edit);
    connect(fire_, &QPushButton::clicked, this, &PatientReminderTabUI::fire);
    connect(done_, &QPushButton::clicked, this, [this] { set_status(QStringLiteral("erledigt")); });
    connect(cancel_, &QPushButton::clicked, this, [this] { set_status(QStringLiteral("abgebrochen")); });
    connect(delete_, &QPushButton::clicked, this, &PatientReminderTabUI::remove);
    // Toggling reads everything again. The request asks for finished reminders either way, and the
    // box takes effect as a filter in show_reminders.
    connect(show_done_, &QCheckBox::toggled, this, &PatientReminderTabUI::load);
    show_consent();
    update_buttons();
}

// A visible page loads at once. A hidden one only drops the previous patient's data and sends no
// request, so it stays empty until load() runs.
void PatientReminderTabUI::set_patient(const QJsonObject& patient)
{
    patient_ = patient;
    patnum_ = timeline::patient_number(patient);
    if (isVisible()) {
        load();
        return;
    }
    reminders_ = QJsonArray();
    consent_ = QJsonObject();
    table_->setRowCount(0);
    show_consent();
    update_buttons();
}

void PatientReminderTabUI::load()
{
    // show_reminders only appends, so the table and reminders_ must both be empty before a new
    // answer arrives. It also takes the old rows away while the read is running.
    table_->setRowCount(0);
    reminders_ = QJsonArray();
    if (!patnum_) {
        // Without a patient no new read replaces a running one, so its answer has to be voided
        // explicitly.
        reads_.invalidate();
        slot_->done();
        update_buttons();
        return;
    }
    // Consent and list on a worker; the answer for a patient left
    // meanwhile is dropped (the newest read wins).
    struct Read {
        servcon::ApiReply consent;
        servcon::ApiReply list;
        QJsonArray users;
    };
    slot_->loading();
    // Has to follow loading(), since the state of the slot decides whether the consent box is
    // enabled.
    update_buttons();
    read_newest<Read>(
        this, reads_,
        [patnum = *patnum_] {
            // Runs on the worker: it works on a copy of the patient number and touches no widget.
            // The results reach the page through the second function.
            Read r;
            r.consent = servcon::reminder_consent(patnum);
            r.list = servcon::reminders_for_patient(patnum, true);
            r.users = servcon::get_jsondata(QStringLiteral("users/all"), QString()).toArray();
            return r;
        },
        [this](const Read& r) {
            // An empty answer keeps the users of an earlier read, so the dialog's list of doctors
            // does not vanish with it.
            if (!r.users.isEmpty())
                users_ = r.users;
            show_reminders(r.consent, r.list);
        });
}

// Consent and list can fail separately. A failed consent read counts as no consent and the list is
// still shown; a failed list read puts its reason into the slot and the consent line. loaded() is
// emitted on both paths.
void PatientReminderTabUI::show_reminders(const servcon::ApiReply& c, const servcon::ApiReply& list)
{
    consent_ = c.is_error() ? QJsonObject() : c.object();
    show_consent();
    if (list.is_error()) {
        slot_->failed(list.error());
        consent_line_->setText(list.error());
        update_buttons();
        Q_EMIT loaded();
        return;
    }
    // Must come before the final update_buttons, which would otherwise find the slot still loading
    // and leave the consent box disabled.
    slot_->done();
    const bool all = show_done_->isChecked();
    const QDate today = clock().today();
    for (const QJsonValue& v : list.value.toArray()) {
        const QJsonObject r = v.toObject();
        const QString status = json_text(r, "status");
        // With the box unchecked only "offen", "fehler" and "aufgabe" are listed. This hides
        // "gesendet", "abgebrochen" and "laeuft" as well as "erledigt".
        if (!all && status != QLatin1String("offen") && status != QLatin1String("fehler")
            && status != QLatin1String("aufgabe"))
            continue;
        // Appended only after the filter and together with its row, so that row n belongs to entry
        // n; selected() depends on this. Letting the user sort the table would break the pairing.
        reminders_.append(r);
        const int at = table_->rowCount();
        table_->insertRow(at);
        const QString cells[5] = {format_date(json_text(r, "due_date")), json_text(r, "title"), who_text(r), state_text(r),
                                  json_text(r, "created_by_name")};
        const QColor colour = row_colour(r, today);
        for (int col = 0; col < 5; ++col) {
            // The table takes ownership of the item through setItem below.
            auto* item = new QTableWidgetItem(cells[col]);
            if (colour.isValid())
                item->setForeground(colour);
            table_->setItem(at, col, item);
        }
        // The reason for a failure goes on column 3, the status, and only when there is one.
        const QString error = json_text(r, "last_error");
        if (!error.isEmpty())
            table_->item(at, 3)->setToolTip(error);
    }
    update_buttons();
    Q_EMIT loaded();
}

// Brings the box and the line back to consent_, the last state the server reported. It also undoes
// the user's click after a refused change.
void PatientReminderTabUI::show_consent()
{
    consent_box_->setChecked(consent_.value(QStringLiteral("consent")).toBool());
    consent_line_->setText(consent_line(consent_));
}

// Qt has already flipped the box when this runs. consent_ is replaced only by a successful answer,
// so the closing show_consent either confirms the click or sets the box back.
void PatientReminderTabUI::consent_clicked(bool checked)
{
    if (!patnum_) {
        show_consent();
        return;
    }
    servcon::ApiReply reply;
    {
        // The inner scope ends the wait cursor before a message box can open. The request itself
        // runs on this thread, so the page stands still until the answer.
        WaitCursor wait;
        reply = servcon::set_reminder_consent(*patnum_, checked);
    }
    if (reply.is_error())
        msg::warning(this, quendal::tr("Einwilligung nicht gespeichert:\n{0}").replace(QStringLiteral("{0}"), reply.error()),
                     quendal::tr("Erinnerungen"));
    else
        consent_ = reply.object();
    show_consent();
}

// An empty object means nothing is selected. Callers need no test of their own, since its empty
// status is refused by allowed().
QJsonObject PatientReminderTabUI::selected() const
{
    // A table can keep a current row without any selection, so the selected items are checked too.
    // The range check covers moments when rows and reminders_ differ in number.
    const int row = table_->currentRow();
    if (row < 0 || row >= reminders_.size() || table_->selectedItems().isEmpty())
        return {};
    return reminders_.at(row).toObject();
}

// Depends on the selection, the patient, the state of the slot and a running delete, so it has to
// be called after a change to any of them.
void PatientReminderTabUI::update_buttons()
{
    const QString status = json_text(selected(), "status");
    new_->setEnabled(patnum_.has_value());
    // The consent needs its answer.
    consent_box_->setEnabled(slot_->state() != LoadSlot::State::Loading);
    edit_->setEnabled(allowed(Action::Edit, status));
    fire_->setEnabled(allowed(Action::Fire, status));
    done_->setEnabled(allowed(Action::Done, status));
    cancel_->setEnabled(allowed(Action::Cancel, status));
    delete_->setEnabled(allowed(Action::Delete, status) && !edit::deleting(this));
}

namespace {
// "<what>:\n<error>" titled "Erinnerungen".
void fail(QWidget* parent, const QString& what, const servcon::ApiReply& reply)
{
    msg::warning(parent, what + QStringLiteral(":\n") + reply.error(), quendal::tr("Erinnerungen"));
}
} // namespace

// An empty reminder creates a new one, any other is edited. Returns true only when the dialog was
// accepted, which tells the caller to load again. patnum_ must be set, as it is read unchecked.
bool PatientReminderTabUI::run_dialog(const QJsonObject& reminder)
{
    // Id and patient number are copied here so that the functions run on workers need nothing from
    // the page.
    const qint64 id = reminder.value(QStringLiteral("id")).toInteger();
    const qint64 patnum = *patnum_;
    // An edit sends what the dialog changed, after a look at the reminder as
    // stored now; "Neu laden" opens the dialog again on the stored one.
    edit::RecordEdit edit;
    edit::Route route;
    // The stored reminder is read through the patient's whole list, from which unwrap picks the
    // entry with this id. If it is no longer there, the result is an empty object.
    route.read = [patnum] { return servcon::reminders_for_patient(patnum, true); };
    route.unwrap = [id](const QJsonValue& list) {
        for (const QJsonValue& v : list.toArray())
            if (v.toObject().value(QStringLiteral("id")).toInteger() == id)
                return v.toObject();
        return QJsonObject();
    };
    route.write = [id](const QJsonObject& body) { return servcon::reminder_update(id, body); };
    // The keys are those of ReminderDialog::data() and the texts those of its form rows, so a
    // field is named to the user as in the dialog.
    const edit::Labels labels{{QStringLiteral("title"), quendal::tr("Was")},
                              {QStringLiteral("due_date"), quendal::tr("Fällig am")},
                              {QStringLiteral("target"), quendal::tr("Wer wird erinnert")},
                              {QStringLiteral("target_user_id"), quendal::tr("Arzt")},
                              {QStringLiteral("lead_days"), quendal::tr("Auslösen")},
                              {QStringLiteral("channel"), quendal::tr("Weg zum Patienten")},
                              {QStringLiteral("repeat_months"), quendal::tr("Wiederholen")},
                              {QStringLiteral("note"), quendal::tr("Interne Notiz")},
                              {QStringLiteral("patient_message"), quendal::tr("Text an Patient")}};
    QJsonObject shown = reminder;
    // One pass per opened dialog. Accepting or giving up leaves the function; "Neu laden" goes
    // round again with shown replaced by the stored record.
    for (bool fresh = true;;) {
        ReminderDialog dialog(this, patient_label(patient_), shown, consent_, users_);
        // Passes the record together with what the untouched form makes of it. The two can differ,
        // for instance where lead days were clamped or a blank text became null, and such a
        // difference is not the user's change.
        if (fresh && !reminder.isEmpty())
            edit.open(shown, dialog.data());
        fresh = false;
        std::optional<QJsonObject> reload;
        // The write runs on a worker while the dialog stays open (this frame
        // lives as long as the dialog does).
        dialog.on_save = [&](const QJsonObject& record, std::function<void(bool)> finished) {
            // The emptiness of the original reminder decides between creating and editing, and
            // stays the same for each pass of the loop.
            if (reminder.isEmpty()) {
                edit::Creation c;
                c.input = record;
                c.write = [patnum, record](const QString&) { return servcon::reminder_create(patnum, record); };
                // find and matches allow a reminder that was created to be recognised in the
                // patient's list. It must agree in title, due date, target and channel; the note,
                // the patient text and the repetition are not compared.
                c.find = [patnum] { return servcon::reminders_for_patient(patnum, true); };
                c.matches = [record](const QJsonObject& listed) {
                    return edit::same_values(listed, record,
                                             {QStringLiteral("title"), QStringLiteral("due_date"), QStringLiteral("target"),
                                              QStringLiteral("channel")});
                };
                // The answer comes later, when the page may be gone, so messages are shown only
                // while it exists. finished is called once on each path, because the dialog stays
                // busy until then.
                QPointer<PatientReminderTabUI> self(this);
                edit::create_async(&dialog, c, [self, finished](const edit::Created& created) {
                    if (created.result == edit::CreateResult::Created) {
                        finished(true);
                        return;
                    }
                    if (self) {
                        if (created.reply.unknown()) // maybe made: never "nicht gespeichert"
                            msg::warning(self, created.reply.error(), quendal::tr("Erinnerungen"));
                        else
                            fail(self, quendal::tr("Erinnerung nicht gespeichert"), created.reply);
                    }
                    finished(false);
                });
                return;
            }
            QPointer<PatientReminderTabUI> self(this);
            // Guards the dialog in the same way, because the answer may close it through this
            // pointer.
            QPointer<ReminderDialog> shown_dialog(&dialog);
            edit.save_async(&dialog, record, route, labels, [self, shown_dialog, &reload, finished](const edit::Outcome& out) {
                switch (out.result) {
                // An edit that changed nothing closes the dialog just like a saved one.
                case edit::Result::Saved:
                case edit::Result::Unchanged:
                    finished(true);
                    return;
                case edit::Result::Unknown:
                    if (self)
                        msg::warning(self, out.reply.error(), quendal::tr("Erinnerungen"));
                    finished(false);
                    return;
                case edit::Result::Failed:
                    if (self)
                        fail(self, quendal::tr("Erinnerung nicht gespeichert"), out.reply);
                    finished(false);
                    return;
                case edit::Result::Reload:
                    // Stored in the loop's variable first, because the code after run_modal
                    // decides by it whether to open again. finished(false) then ends the busy
                    // state, during which reject() would refuse to close the dialog.
                    reload = out.record;
                    finished(false);
                    if (shown_dialog)
                        shown_dialog->discard(); // "Neu laden" chose the stored record
                    return;
                // The dialog stays open with what was typed, and no message is added here.
                case edit::Result::Cancelled:
                case edit::Result::Deleted:
                    finished(false);
                    return;
                }
                finished(false);
            });
        };
        if (dialogs::run_modal(&dialog) == QDialog::Accepted)
            return true;
        // Closed without a record to reload: the user gave up, and the caller leaves the list as
        // it is.
        if (!reload)
            return false;
        shown = *reload;
        fresh = true;
    }
}

// The patient is tested first, since run_dialog reads the number unchecked.
void PatientReminderTabUI::create()
{
    if (patnum_ && run_dialog({}))
        load();
}

void PatientReminderTabUI::edit()
{
    // Takes a copy of the selected reminder, so the dialog works on this one whatever happens to
    // the table.
    const QJsonObject r = selected();
    if (patnum_ && allowed(Action::Edit, json_text(r, "status")) && run_dialog(r))
        load();
}

void PatientReminderTabUI::fire()
{
    // The copy ties the question and the request to the same reminder, even if the selection
    // changes while the question is open.
    const QJsonObject r = selected();
    if (!allowed(Action::Fire, json_text(r, "status")))
        return;
    if (!msg::ask(this, quendal::tr("Erinnerung"),
                  quendal::tr("„{0}“ jetzt auslösen?").replace(QStringLiteral("{0}"), json_text(r, "title"))))
        return;
    servcon::ApiReply reply;
    {
        // Blocks the page for the length of the request; the cursor is back to normal before one
        // of the messages below opens.
        WaitCursor wait;
        reply = servcon::reminder_fire(r.value(QStringLiteral("id")).toInteger());
    }
    if (reply.is_error()) {
        fail(this, quendal::tr("Auslösen fehlgeschlagen"), reply);
        return;
    }
    const QString used = json_text(reply.object(), "channel_used");
    // way_label returns an unknown word unchanged. "sms" becomes "per SMS", differs and is named
    // in the message; a word without a row stays equal to itself and leads to the general
    // sentence.
    const QString way = way_label(used);
    // A way without a label is not one the page knows.
    const bool known = !used.isEmpty() && way != used;
    msg::info(this,
              known ? quendal::tr("Erinnerung ausgelöst {0}.").replace(QStringLiteral("{0}"), way)
                    : quendal::tr("Erinnerung ausgelöst."),
              quendal::tr("Erinnerung"));
    load();
}

// Serves the two buttons "Erledigt" and "Abbrechen". A status other than "erledigt" is checked
// under the rule for Cancel, so a further status would need its own action here.
void PatientReminderTabUI::set_status(const QString& status)
{
    const QJsonObject r = selected();
    const Action action = status == QLatin1String("erledigt") ? Action::Done : Action::Cancel;
    if (!allowed(action, json_text(r, "status")))
        return;
    servcon::ApiReply reply;
    {
        WaitCursor wait;
        // Sends the status alone, so the request carries none of the reminder's other fields as
        // this page last read them.
        reply = servcon::reminder_update(r.value(QStringLiteral("id")).toInteger(),
                                         QJsonObject{{QStringLiteral("status"), status}});
    }
    if (reply.is_error()) {
        fail(this, quendal::tr("Status nicht gespeichert"), reply);
        return;
    }
    load();
}

void PatientReminderTabUI::remove()
{
    if (edit::deleting(this)) // one delete at a time: a second click sends nothing
        return;
    const QJsonObject r = selected();
    if (!allowed(Action::Delete, json_text(r, "status")) || !patnum_)
        return;
    if (!msg::ask(this, quendal::tr("Erinnerung"),
                  quendal::tr("„{0}“ löschen?").replace(QStringLiteral("{0}"), json_text(r, "title"))))
        return;
    // Taken before the delete starts, so the worker uses plain values and not the page.
    const qint64 id = r.value(QStringLiteral("id")).toInteger();
    edit::Deletion deletion;
    deletion.remove = [id] { return servcon::reminder_delete(id); };
    // Together with the id below, this allows the reminder to be looked up in the patient's list.
    deletion.find = [patient = *patnum_] { return servcon::reminders_for_patient(patient, true); };
    deletion.id = r.value(QStringLiteral("id"));
    // The page can be closed before the answer arrives; the callback then does nothing.
    QPointer<PatientReminderTabUI> self(this);
    edit::delete_async(this, deletion, [self](const edit::Deleted& out) {
        if (!self)
            return;
        // The delete button follows edit::deleting, so it is set again once there is an outcome.
        self->update_buttons();
        // A request without an answer shows only its own text, as "Löschen fehlgeschlagen" would
        // claim an outcome that is not known.
        if (out.result != edit::Deleted::Result::Deleted)
            msg::warning(self,
                         out.reply.unanswered ? out.reply.error()
                                              : quendal::tr("Löschen fehlgeschlagen") + QStringLiteral(":\n")
                                                    + out.reply.error(),
                         quendal::tr("Erinnerungen"));
        if (out.result != edit::Deleted::Result::Refused) // unclear: the list shows what the server holds
            self->load();
    });
    // delete_async does not wait for the answer, so this call disables the delete button while the
    // request is running.
    update_buttons();
}

} // namespace quendal
