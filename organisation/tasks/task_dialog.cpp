/*
 * Builds two dialogs over task records kept as JSON: one creates or edits a task, the other picks
 * further users and groups to share it with. A constructor fills the widgets from the record, the
 * user changes them, and get_task_data or get_share_data reads them back into a new JSON object;
 * neither dialog saves it. Patient, search hits and subtasks are held in members, and their
 * widgets are redrawn from these after a change, while the other fields live in their widgets
 * alone. Rows of the user and group lists carry the record id in one shared item role, which the
 * reading helpers and the group handler rely on.
 */
#include "organisation/tasks/task_dialog.h"

#include "core/ui/screen_fit.h"
#include "core/clock.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/session/config.h"
#include "core/shell/appearance.h"
#include "core/shell/patient_search.h"
#include "core/time/datetime.h"
#include "core/ui/person_choice.h"
#include "organisation/dashboard/dashboard_logic.h"
#include "organisation/tasks/task_rules.h"
#include "organisation/tasks/task_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSet>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace quendal::tasks {

namespace {

// The same role is handed to people::keep_ticked, so the rows it deals with are read back like
// those made by check_row.
constexpr int kIdRole = Qt::UserRole;

// Ids are compared as text throughout, so a record's id and an assignment's id can match even when
// one is a JSON number and the other a string.
QSet<QString> id_set(const QJsonValue& v)
{
    QSet<QString> out;
    for (const QJsonValue& id : dashboard::_ids(v))
        out.insert(json_text(id));
    return out;
}

QString user_row_text(const QJsonObject& u)
{
    return json_text(u, "prename") + QLatin1Char(' ') + json_text(u, "name") + QStringLiteral(" (") + json_text(u, "role") + QLatin1Char(')');
}

// Appends the row to the list, which owns it. The flags leave out selection, so a row can be
// ticked but not highlighted. Setting the check state emits itemChanged, which matters once a
// handler is connected.
QListWidgetItem* check_row(QListWidget* list, const QString& text, const QJsonValue& id, bool checked)
{
    auto* item = new QListWidgetItem(text, list);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    item->setData(kIdRole, id.toVariant());
    return item;
}

// Returns the ids in list order, in the JSON type they went in with. A null list gives an empty
// array, and a row without a check state reads as unticked, so greyed rows never get in.
QJsonArray ticked_ids(const QListWidget* list)
{
    QJsonArray out;
    if (!list)
        return out;
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->checkState() == Qt::Checked)
            out.append(QJsonValue::fromVariant(list->item(i)->data(kIdRole)));
    return out;
}

void tick_all(QListWidget* list, bool on)
{
    if (!list)
        return;
    // Rows that can't be ticked must be skipped: setting a check state on one would give it a tick
    // box and make ticked_ids collect it.
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->flags() & Qt::ItemIsUserCheckable)
            list->item(i)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

QString dialog_style(const TaskPalette& p, int group_radius)
{
    // The five colours replace %1 to %5 in a single pass, wherever each marker is repeated. The
    // radius goes in with a second call, which fills the lowest marker left, %6.
    return QStringLiteral("QDialog { background: %1; color: %2; }"
                          "QGroupBox { background: %3; border: 1px solid %4; border-radius: %6px; padding: 15px;"
                          " margin-top: 12px; font-size: 13px; font-weight: 600; color: %2; }"
                          "QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 4px; }"
                          "QLineEdit, QPlainTextEdit, QComboBox, QSpinBox, QDateTimeEdit { border: 1px solid %4;"
                          " border-radius: 6px; padding: 8px; font-size: 13px; background: %3; color: %2; }"
                          "QLineEdit:focus, QPlainTextEdit:focus, QComboBox:focus, QSpinBox:focus,"
                          " QDateTimeEdit:focus { border-color: %5; }"
                          "QListWidget { border: 1px solid %4; border-radius: 6px; background: %3; color: %2; }")
        .arg(p.background, p.text, p.card, p.border, p.accent)
        .arg(group_radius);
}

// Reads a number that may arrive as a JSON number or as text. 42 and " 42 " both give 42, while
// 42.5, "42a" and an empty text give nothing.
std::optional<qint64> whole_number(const QJsonValue& v)
{
    if (v.isDouble()) {
        const double d = v.toDouble();
        // A value equals its floor only when it has no fraction: 3.0 passes, 3.5 has the floor 3
        // and is rejected. Infinity would equal its own floor, hence the finite test first.
        if (std::isfinite(d) && d == std::floor(d))
            return qint64(d);
        return std::nullopt;
    }
    bool ok = false;
    const qint64 n = json_text(v).trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

QPushButton* small_button(const QString& text, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setStyleSheet(QStringLiteral("font-size: 11px; padding: 3px 8px;"));
    return b;
}

} // namespace

// For a new task the same code runs over an empty record, so lookups yield nothing and the widgets
// keep their defaults. Stored values go in before the handlers that react to changes are
// connected, so prefilling does not set those handlers off.
TaskDialog::TaskDialog(QWidget* parent, const QJsonArray& users, const QJsonArray& groups,
                       const std::optional<QJsonObject>& task)
    : unsaved::InputDialog(parent), editing_(task.has_value()), task_(task.value_or(QJsonObject())), groups_(groups)
{
    const TaskPalette p = TaskPalette::pick(appearance::is_dark());
    setWindowTitle(editing_ ? quendal::tr("Aufgabe bearbeiten") : quendal::tr("Aufgabe erstellen"));
    // Where the screen is lower, the dialog takes its height and the
    // fields scroll; the buttons stay in view.
    setMinimumSize(fit_to_screen(QSize(700, 800), parent));
    setStyleSheet(dialog_style(p, 8));
    search_ = new PatientSearch(this, 50);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(15);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* column = new QVBoxLayout(body);
    column->setSpacing(15);
    // The body needs its layout before it is handed to the scroll area; with a layout added later,
    // Qt would not show it.
    scroll->setWidget(body);
    outer->addWidget(scroll, 1);

    // Titel
    auto* title_group = new QGroupBox(quendal::tr("Titel"), body);
    auto* tl = new QVBoxLayout(title_group);
    tl->addWidget(new QLabel(quendal::tr("Titel:"), title_group));
    title_ = new QLineEdit(json_text(task_, "title"), title_group);
    tl->addWidget(title_);
    column->addWidget(title_group);

    // Patient
    if (const auto n = whole_number(task_.value(QStringLiteral("patnum")));
        n && !task_.value(QStringLiteral("patnum")).isNull()) {
        // Set directly rather than through set_patient, because that redraws the patient group,
        // whose widgets are only created below. The redraw follows at the end of the constructor.
        patnum_ = n;
        patient_ = task_.value(QStringLiteral("patient")).toObject();
    }
    auto* patient_group = new QGroupBox(quendal::tr("Patient"), body);
    auto* pl = new QVBoxLayout(patient_group);
    auto* prow = new QHBoxLayout;
    patient_label_ = new QLabel(patient_group);
    // Names come from records, so the label must show them literally instead of reading characters
    // such as < as markup.
    patient_label_->setTextFormat(Qt::PlainText);
    patient_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    patient_label_->setWordWrap(true);
    prow->addWidget(patient_label_, 1);
    open_record_ = new QPushButton(quendal::tr("Akte öffnen"), patient_group);
    open_record_->setToolTip(quendal::tr("Schließt diesen Dialog (ohne Speichern) und öffnet die Patientenakte"));
    remove_patient_ = new QPushButton(quendal::tr("Entfernen"), patient_group);
    remove_patient_->setToolTip(quendal::tr("Zuordnung zum Patienten aufheben"));
    prow->addWidget(open_record_);
    prow->addWidget(remove_patient_);
    pl->addLayout(prow);
    patient_field_ = new QLineEdit(patient_group);
    patient_field_->setClearButtonEnabled(true);
    pl->addWidget(patient_field_);
    hits_ = new QListWidget(patient_group);
    hits_->setMaximumHeight(160);
    hits_->hide();
    pl->addWidget(hits_);
    column->addWidget(patient_group);
    connect(open_record_, &QPushButton::clicked, this, &TaskDialog::open_patient_record);
    connect(remove_patient_, &QPushButton::clicked, this, [this] { set_patient(std::nullopt); });
    // Typing leads from search_patient through the search object to show_patient_hits, and a click
    // on a hit leads to pick_patient, which is where the assignment changes.
    connect(patient_field_, &QLineEdit::textChanged, this, &TaskDialog::search_patient);
    connect(search_, &PatientSearch::results, this, &TaskDialog::show_patient_hits);
    connect(hits_, &QListWidget::itemClicked, this, &TaskDialog::pick_patient);

    // Beschreibung
    auto* description_group = new QGroupBox(quendal::tr("Beschreibung"), body);
    auto* dl = new QVBoxLayout(description_group);
    description_ = new QPlainTextEdit(description_group);
    description_->setPlainText(json_text(task_, "description"));
    description_->setMaximumHeight(120);
    dl->addWidget(description_);
    column->addWidget(description_group);

    // Status und Priorität
    auto* pair = new QHBoxLayout;
    auto* status_group = new QGroupBox(quendal::tr("Status"), body);
    auto* sl = new QVBoxLayout(status_group);
    sl->addWidget(new QLabel(quendal::tr("Status:"), status_group));
    status_ = new QComboBox(status_group);
    // The untranslated word is kept as item data and only the shown text is translated.
    // get_task_data writes the data, so the stored status does not depend on the interface
    // language.
    for (const char* w : {tr_noop("Offen"), tr_noop("In Bearbeitung"), tr_noop("Erledigt")})
        status_->addItem(quendal::tr(w), QString::fromUtf8(w));
    sl->addWidget(status_);
    auto* priority_group = new QGroupBox(quendal::tr("Priorität"), body);
    auto* rl = new QVBoxLayout(priority_group);
    rl->addWidget(new QLabel(quendal::tr("Priorität:"), priority_group));
    priority_ = new QComboBox(priority_group);
    for (const char* w : {tr_noop("Niedrig"), tr_noop("Mittel"), tr_noop("Hoch")})
        priority_->addItem(quendal::tr(w), QString::fromUtf8(w));
    rl->addWidget(priority_);
    pair->addWidget(status_group);
    pair->addWidget(priority_group);
    column->addLayout(pair);
    // Only an edited task gets these fallbacks for empty values. A new one keeps the first entry
    // of each box, "Offen" and "Niedrig".
    if (editing_) {
        const QString st = json_text(task_, "status").isEmpty() ? QStringLiteral("Offen") : json_text(task_, "status");
        const QString pr = json_text(task_, "priority").isEmpty() ? QStringLiteral("Mittel") : json_text(task_, "priority");
        // findData gives -1 for a word not in the box, and max turns that into index 0, so an
        // entry is always selected.
        status_->setCurrentIndex(std::max(0, status_->findData(st)));
        priority_->setCurrentIndex(std::max(0, priority_->findData(pr)));
    }

    // Deadline
    auto* deadline_group = new QGroupBox(quendal::tr("Deadline"), body);
    auto* del = new QHBoxLayout(deadline_group);
    deadline_box_ = new QCheckBox(quendal::tr("Deadline festlegen"), deadline_group);
    deadline_edit_ = new QDateTimeEdit(deadline_group);
    deadline_edit_->setCalendarPopup(true);
    deadline_edit_->setDisplayFormat(QStringLiteral("dd.MM.yyyy HH:mm"));
    const QDateTime now = dates::now_clock_time();
    // Rebuilding the value from date and time keeps the digits on the clock and drops any time
    // zone, so the edit does not convert them.
    deadline_edit_->setDateTime(QDateTime(now.date(), now.time()));
    del->addWidget(deadline_box_);
    del->addWidget(deadline_edit_, 1);
    column->addWidget(deadline_group);
    const QJsonValue stored_deadline = task_.value(QStringLiteral("deadline"));
    // A missing key reads as undefined and a stored null as null. These are different values in
    // Qt's JSON, so both are tested, along with the empty text.
    if (editing_ && !stored_deadline.isNull() && !stored_deadline.isUndefined() && !json_text(stored_deadline).isEmpty()) {
        deadline_box_->setChecked(true);
        if (const auto due = dashboard::parse_dt(stored_deadline))
            deadline_edit_->setDateTime(QDateTime(due->date(), due->time()));
    }
    // The toggled signal reports changes only, so the starting state has to be copied by hand; the
    // connection below keeps the two in step afterwards.
    deadline_edit_->setEnabled(deadline_box_->isChecked());
    connect(deadline_box_, &QCheckBox::toggled, deadline_edit_, &QWidget::setEnabled);

    // Wiederholung
    auto* repeat_group = new QGroupBox(quendal::tr("Wiederholung"), body);
    auto* wl = new QHBoxLayout(repeat_group);
    recurring_ = new QCheckBox(quendal::tr("Aufgabe wiederholen"), repeat_group);
    interval_ = new QSpinBox(repeat_group);
    interval_->setRange(1, 365);
    interval_->setValue(1);
    unit_ = new QComboBox(repeat_group);
    for (const char* w : {tr_noop("Tage"), tr_noop("Wochen"), tr_noop("Monate")})
        unit_->addItem(quendal::tr(w), QString::fromUtf8(w));
    wl->addWidget(recurring_);
    wl->addWidget(interval_);
    wl->addWidget(unit_);
    wl->addStretch();
    column->addWidget(repeat_group);
    if (json_truthy(task_.value(QStringLiteral("is_recurring")))) {
        recurring_->setChecked(true);
        // The interval is stored as a number and a unit in one text. "2 Wochen" splits into "2"
        // and "Wochen", which sets the spin box to 2 and selects the second unit. get_task_data
        // joins them again in the same form.
        QString stored = json_text(task_, "recurrence_interval");
        if (stored.isEmpty())
            stored = QStringLiteral("1 Tage");
        static const QRegularExpression blanks(QStringLiteral("\\s+"));
        const QStringList parts = stored.split(blanks, Qt::SkipEmptyParts);
        if (parts.size() >= 2) {
            bool ok = false;
            const int n = parts[0].toInt(&ok);
            // An unusable number leaves the box at 1. Without the range test, setValue would
            // clamp, so that 400 would turn into 365.
            if (ok && n >= 1 && n <= 365)
                interval_->setValue(n);
            // The unit is looked up independently of the number, so "x Monate" still selects
            // months, with the interval at 1.
            if (const int i = unit_->findData(parts[1]); i >= 0)
                unit_->setCurrentIndex(i);
        }
    }
    interval_->setEnabled(recurring_->isChecked());
    unit_->setEnabled(recurring_->isChecked());
    connect(recurring_, &QCheckBox::toggled, interval_, &QWidget::setEnabled);
    connect(recurring_, &QCheckBox::toggled, unit_, &QWidget::setEnabled);

    // E-Mail Erinnerungen
    auto* reminder_group = new QGroupBox(quendal::tr("E-Mail Erinnerungen"), body);
    auto* ml = new QVBoxLayout(reminder_group);
    reminder_ = new QCheckBox(quendal::tr("E-Mail-Erinnerung senden"), reminder_group);
    ml->addWidget(reminder_);
    auto* mrow = new QHBoxLayout;
    mrow->addWidget(new QLabel(quendal::tr("Erinnern"), reminder_group));
    reminder_days_ = new QSpinBox(reminder_group);
    reminder_days_->setRange(1, 30);
    reminder_days_->setValue(1);
    mrow->addWidget(reminder_days_);
    mrow->addWidget(new QLabel(quendal::tr("Tage vor Deadline"), reminder_group));
    mrow->addStretch();
    ml->addLayout(mrow);
    column->addWidget(reminder_group);
    if (json_truthy(task_.value(QStringLiteral("reminder_enabled")))) {
        reminder_->setChecked(true);
        const auto days = whole_number(task_.value(QStringLiteral("reminder_days_before")));
        // A day count that is missing or outside 1 to 30 becomes 1. Passing 45 straight to
        // setValue would clamp it to 30 instead.
        reminder_days_->setValue(days && *days >= 1 && *days <= 30 ? int(*days) : 1);
    }
    reminder_days_->setEnabled(reminder_->isChecked());
    connect(reminder_, &QCheckBox::toggled, reminder_days_, &QWidget::setEnabled);

    // Zuweisung
    auto* assign_group = new QGroupBox(quendal::tr("Zuweisung"), body);
    auto* al = new QVBoxLayout(assign_group);
    auto* urow = new QHBoxLayout;
    auto* ulabel = new QLabel(quendal::tr("Benutzer zuweisen:"), assign_group);
    ulabel->setStyleSheet(QStringLiteral("font-weight: bold;"));
    urow->addWidget(ulabel);
    urow->addStretch();
    auto* all_users = small_button(quendal::tr("Alle auswählen"), assign_group);
    auto* no_users = small_button(quendal::tr("Alle abwählen"), assign_group);
    urow->addWidget(all_users);
    urow->addWidget(no_users);
    al->addLayout(urow);
    user_list_ = new QListWidget(assign_group);
    user_list_->setMaximumHeight(150);
    // Active users to choose from; an assignee who left or is not listed
    // stays ticked with a marked row of their own.
    for (const QJsonValue& v : people::active(users)) {
        const QJsonObject u = v.toObject();
        check_row(user_list_, user_row_text(u), u.value(QStringLiteral("id")), false);
    }
    // Has to follow the loop above, so that the rows of active users already exist. The label
    // function gets the full user list, not just the active part, to describe an assignee who has
    // no row.
    people::keep_ticked(user_list_, dashboard::_ids(task_.value(QStringLiteral("assigned_users"))), kIdRole,
                        [&users](const QJsonValue& id) {
                            return people::stored_label(id, users, user_row_text, QStringLiteral("id"));
                        });
    al->addWidget(user_list_);
    connect(all_users, &QPushButton::clicked, this, &TaskDialog::select_all_users);
    connect(no_users, &QPushButton::clicked, this, &TaskDialog::deselect_all_users);
    // Without groups no group list is built, and get_task_data leaves the group key out of its
    // result.
    if (!groups.isEmpty()) {
        auto* grow = new QHBoxLayout;
        auto* glabel = new QLabel(quendal::tr("Gruppen zuweisen:"), assign_group);
        glabel->setStyleSheet(QStringLiteral("font-weight: bold;"));
        grow->addWidget(glabel);
        grow->addStretch();
        auto* all_groups = small_button(quendal::tr("Alle Gruppen"), assign_group);
        auto* no_groups = small_button(quendal::tr("Keine Gruppen"), assign_group);
        grow->addWidget(all_groups);
        grow->addWidget(no_groups);
        al->addLayout(grow);
        group_list_ = new QListWidget(assign_group);
        group_list_->setMaximumHeight(100);
        for (const QJsonValue& v : groups) {
            const QJsonObject g = v.toObject();
            check_row(group_list_, json_text(g, "name"), g.value(QStringLiteral("id")), false);
        }
        people::keep_ticked(group_list_, dashboard::_ids(task_.value(QStringLiteral("assigned_groups"))), kIdRole,
                            [](const QJsonValue& id) { return people::mark_unknown(json_text(id)); });
        al->addWidget(group_list_);
        connect(all_groups, &QPushButton::clicked, this, &TaskDialog::select_all_groups);
        connect(no_groups, &QPushButton::clicked, this, &TaskDialog::deselect_all_groups);
        // connected after the rows were built: the stored ticks tick no members
        connect(group_list_, &QListWidget::itemChanged, this, &TaskDialog::on_group_selection_changed);
    }
    column->addWidget(assign_group);

    // Unteraufgaben
    auto* sub_group = new QGroupBox(quendal::tr("Unteraufgaben"), body);
    auto* ul = new QVBoxLayout(sub_group);
    subtask_list_ = new QListWidget(sub_group);
    subtask_list_->setMaximumHeight(200);
    ul->addWidget(subtask_list_);
    auto* srow = new QHBoxLayout;
    subtask_input_ = new QLineEdit(sub_group);
    subtask_input_->setPlaceholderText(quendal::tr("Neue Unteraufgabe..."));
    auto* add = new QPushButton(quendal::tr("Hinzufügen"), sub_group);
    srow->addWidget(subtask_input_, 1);
    srow->addWidget(add);
    ul->addLayout(srow);
    column->addWidget(sub_group);
    connect(add, &QPushButton::clicked, this, &TaskDialog::add_subtask);
    connect(subtask_input_, &QLineEdit::returnPressed, this, &TaskDialog::add_subtask);
    subtasks_ = task_.value(QStringLiteral("subtasks")).toArray();
    // Draws the stored subtasks. From here on subtasks_ is the master copy, and the rows only
    // mirror it.
    display_subtasks();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* save = new QPushButton(quendal::tr("Speichern"), this);
    save->setDefault(true);
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"), this);
    buttons->addWidget(save);
    buttons->addWidget(cancel);
    outer->addLayout(buttons);
    // Accept and reject both end in done(), which stops the patient search, so neither button
    // needs clean-up of its own.
    connect(save, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    // Needs the label, both buttons and the search field, and patnum_ already taken from the
    // record, so it can't run any earlier than the patient section's end.
    refresh_patient_group();
    // Comes last, after all fields hold their starting values, so that prefilling is over before
    // the watching begins.
    watch_user_edits();
}

TaskDialog::~TaskDialog() = default;

// Every regular way of closing a QDialog passes through done(), which makes it the one place to
// shut the search down. It happens before the base class hides the dialog and reports the result.
void TaskDialog::done(int result)
{
    search_->shutdown(3000);
    QDialog::done(result);
}

// Collects the current state without changing the dialog. Deadline, interval and patient number
// are written as explicit nulls when unset, so an edit can express that a value was removed. The
// remaining conditional keys are added below only when they apply.
QJsonObject TaskDialog::get_task_data() const
{
    // Combo boxes are read through their data, not their shown text, to get the untranslated
    // words. The deadline is written without a zone, as wall-clock time such as T14:30:00. A
    // repeat of 3 with weeks selected gives "3 Wochen".
    QJsonObject data{
        {QStringLiteral("title"), title_->text()},
        {QStringLiteral("description"), description_->toPlainText()},
        {QStringLiteral("status"), status_->currentData().toString()},
        {QStringLiteral("priority"), priority_->currentData().toString()},
        {QStringLiteral("deadline"), deadline_box_->isChecked()
                                         ? QJsonValue(deadline_edit_->dateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")))
                                         : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("is_recurring"), recurring_->isChecked()},
        {QStringLiteral("recurrence_interval"),
         recurring_->isChecked() ? QJsonValue(QString::number(interval_->value()) + QLatin1Char(' ') + unit_->currentData().toString())
                                 : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("reminder_enabled"), reminder_->isChecked()},
        {QStringLiteral("assigned_users"), ticked_ids(user_list_)},
        {QStringLiteral("subtasks"), subtasks_},
        {QStringLiteral("patnum"), patnum_ ? QJsonValue(*patnum_) : QJsonValue(QJsonValue::Null)},
    };
    // The creator is set once, for a new task; an edit sends no created_by.
    if (!editing_) {
        const QJsonObject me = config::user();
        const std::optional<qint64> id = dashboard::_user_id(me); // the session keeps it as text
        // The numeric id is preferred; if none can be read, the session's own value is passed on
        // unchanged.
        data.insert(QStringLiteral("created_by"), id ? QJsonValue(*id) : me.value(QStringLiteral("id")));
    }
    if (reminder_->isChecked())
        data.insert(QStringLiteral("reminder_days_before"), reminder_days_->value());
    // A missing list means groups were never offered. Leaving the key out keeps that apart from an
    // empty array, which says that no group is ticked.
    if (group_list_)
        data.insert(QStringLiteral("assigned_groups"), ticked_ids(group_list_));
    return data;
}

// Replaces the assigned patient in the dialog only; the change counts when get_task_data is read.
// No hit, or a hit whose number is not whole, leaves the task without a patient. The old values
// are cleared first, so number and name can't come from two different patients.
void TaskDialog::set_patient(const std::optional<QJsonObject>& hit)
{
    patnum_.reset();
    patient_ = {};
    if (hit) {
        patnum_ = whole_number(hit->value(QStringLiteral("patnum")));
        // Only the fields needed to show the patient are copied, not the whole search hit.
        if (patnum_)
            patient_ = {{QStringLiteral("patnum"), *patnum_},
                        {QStringLiteral("name"), hit->value(QStringLiteral("name"))},
                        {QStringLiteral("prename"), hit->value(QStringLiteral("prename"))},
                        {QStringLiteral("birthday"), hit->value(QStringLiteral("birthday"))}};
    }
    refresh_patient_group();
}

// Brings the label, the buttons and the placeholder in line with patnum_ and patient_. It must run
// after every change to these two members.
void TaskDialog::refresh_patient_group()
{
    const TaskPalette p = TaskPalette::pick(appearance::is_dark());
    if (patnum_) {
        patient_label_->setText(patient_label({{QStringLiteral("patnum"), *patnum_}, {QStringLiteral("patient"), patient_}}));
        patient_label_->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600; color: %1;").arg(p.text));
    } else {
        patient_label_->setText(quendal::tr("Kein Patient zugeordnet"));
        patient_label_->setStyleSheet(QStringLiteral("font-size: 13px; color: %1;").arg(p.secondary));
    }
    const auto stored = whole_number(task_.value(QStringLiteral("patnum")));
    // The record button shows only while the patient is the one stored with the task. With 120
    // stored, picking 85 hides it and picking 120 again brings it back. A new task has no stored
    // number, so the button stays hidden.
    open_record_->setVisible(patnum_ && stored && *stored == *patnum_ && !task_.value(QStringLiteral("patnum")).isNull());
    remove_patient_->setVisible(patnum_.has_value());
    patient_field_->setPlaceholderText(patnum_ ? quendal::tr("Anderen Patienten zuordnen …")
                                               : quendal::tr("Patient suchen (Name, Vorname) …"));
}

// Runs on every change of the field. Surrounding blanks do not count, so " M " has one character
// and starts no search.
void TaskDialog::search_patient(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.size() < 2) {
        // A request for the earlier, longer text may still be running; cancelling it keeps its
        // answer from reopening the list just hidden.
        search_->cancel();
        hits_->clear();
        hits_->hide();
        return;
    }
    search_->request(trimmed);
}

void TaskDialog::show_patient_hits(const QString& text, const QJsonArray& hits)
{
    if (text != patient_field_->text().trimmed())
        return; // an answer to an older text
    // The full hits are kept because pick_patient reads only the number from a row and then needs
    // the name and birthday that belong to it.
    hits_data_ = hits;
    hits_->clear();
    fill_hit_list(
        hits_, hits,
        [](const QJsonObject& hit) {
            return patient_name(hit) + QStringLiteral("  ·  Nr. ") + json_text(hit.value(QStringLiteral("patnum")));
        },
        QSize(400, 28));
    if (hits_->count() == 0) {
        auto* none = new QListWidgetItem(quendal::tr("Kein Patient gefunden"), hits_);
        // The notice stays enabled but not selectable. A click on it still reaches pick_patient,
        // which tells it from a real hit by its item type.
        none->setFlags(Qt::ItemIsEnabled);
    }
    hits_->show();
}

// Finds the clicked row's record in hits_data_ by its number, assigns it, and then resets the
// search field and the list for the next search.
void TaskDialog::pick_patient(QListWidgetItem* item)
{
    if (!item || item->type() != PatientHitItem::Type)
        return; // "Kein Patient gefunden"
    // The number is copied out first, since clearing the list at the end deletes the item.
    const QString number = hit_patnum(item);
    for (const QJsonValue& v : std::as_const(hits_data_))
        if (json_text(v.toObject().value(QStringLiteral("patnum"))) == number) {
            set_patient(v.toObject());
            break;
        }
    search_->cancel();
    {
        // Clearing the field would otherwise emit textChanged and run search_patient again in the
        // middle of this handler. The list is therefore emptied by hand below.
        const QSignalBlocker quiet(patient_field_);
        patient_field_->clear();
    }
    hits_->clear();
    hits_->hide();
}

// Closes the dialog first and opens the record afterwards. What was typed is not saved on this
// path, because it goes through reject().
void TaskDialog::open_patient_record()
{
    if (!patnum_)
        return;
    // Number and parent are copied into locals, as the delayed call may run when this dialog no
    // longer exists. The guarded pointer also covers a parent that has gone in the meantime.
    const qint64 number = *patnum_;
    QPointer<QWidget> from = parentWidget();
    reject();
    if (isVisible())
        return; // "Weiter bearbeiten": the task stays with what was typed
    // The delay lets the dialog's own event handling finish before the record opens. The timer is
    // tied to the parent, or to the application without one, because tying it to the dialog would
    // drop the call once the dialog is deleted.
    QTimer::singleShot(0, from ? static_cast<QObject*>(from.data()) : qApp, [from, number] {
        open_patient(from.data(), QJsonValue(number));
    });
}

void TaskDialog::select_all_users()
{
    tick_all(user_list_, true);
}

// Ticked groups stay ticked and do not bring their members back, since members are ticked only
// when a group row itself changes.
void TaskDialog::deselect_all_users()
{
    tick_all(user_list_, false);
}

// Each group row that changes to ticked also runs on_group_selection_changed, so the members of
// those groups end up ticked in the user list too.
void TaskDialog::select_all_groups()
{
    tick_all(group_list_, true);
}

// Only the group ticks go. Users who were ticked through a group stay ticked, because the handler
// ignores rows that become unticked.
void TaskDialog::deselect_all_groups()
{
    tick_all(group_list_, false);
}

// Ticking a group ticks its members. For a group with members 3 and 5, rows 3 and 5 get a tick and
// row 4 stays as it is. Unticking changes no user, as a member may also be ticked individually or
// through another group.
void TaskDialog::on_group_selection_changed(QListWidgetItem* item)
{
    if (!item || item->checkState() != Qt::Checked)
        return;
    const QString id = json_text(QJsonValue::fromVariant(item->data(kIdRole)));
    QSet<QString> members;
    for (const QJsonValue& g : std::as_const(groups_))
        if (json_text(g.toObject().value(QStringLiteral("id"))) == id)
            members = id_set(g.toObject().value(QStringLiteral("members")));
    // The walk goes over the rows, not over the members, so a member without a row is passed over.
    for (int i = 0; i < user_list_->count(); ++i)
        if (members.contains(json_text(QJsonValue::fromVariant(user_list_->item(i)->data(kIdRole)))))
            user_list_->item(i)->setCheckState(Qt::Checked);
}

// Serves both the button and the return key. Blank input adds no subtask but still empties the
// field. The new entry goes to the end and starts as not completed.
void TaskDialog::add_subtask()
{
    const QString title = subtask_input_->text().trimmed();
    if (!title.isEmpty())
        subtasks_.append(QJsonObject{{QStringLiteral("title"), title}, {QStringLiteral("completed"), false}});
    subtask_input_->clear();
    display_subtasks();
}

// Writes the tick into subtasks_ without redrawing, since the box already shows the new state.
void TaskDialog::toggle_subtask(int index, bool state)
{
    if (index < 0 || index >= subtasks_.size())
        return;
    // The array hands out a copy, so the changed object has to be put back with replace. Other
    // keys of the entry survive this way.
    QJsonObject sub = subtasks_.at(index).toObject();
    sub.insert(QStringLiteral("completed"), state);
    subtasks_.replace(index, sub);
}

// The rows must be rebuilt afterwards, because each one holds its index. After removing entry 1 of
// 0, 1 and 2, the former entry 2 sits at 1, and its new row is bound to 1.
void TaskDialog::remove_subtask(int index)
{
    if (index < 0 || index >= subtasks_.size())
        return;
    subtasks_.removeAt(index);
    display_subtasks();
}

// Throws away all rows and builds them anew from subtasks_, which also renews the indexes bound to
// their handlers.
void TaskDialog::display_subtasks()
{
    subtask_list_->clear();
    for (int i = 0; i < subtasks_.size(); ++i) {
        const QJsonObject sub = subtasks_.at(i).toObject();
        auto* row = new QWidget;
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(4, 0, 4, 0);
        auto* box = new QCheckBox(json_text(sub, "title"), row);
        // Set before toggled is connected, so drawing a completed subtask does not count as a
        // click.
        box->setChecked(json_truthy(sub.value(QStringLiteral("completed"))));
        auto* remove = new QPushButton(QStringLiteral("×"), row);
        remove->setFixedSize(25, 25);
        remove->setFlat(true);
        remove->setStyleSheet(QStringLiteral("border: none;"));
        remove->setToolTip(quendal::tr("Unteraufgabe entfernen"));
        remove->setAccessibleName(quendal::tr("Unteraufgabe entfernen"));
        h->addWidget(box, 1);
        h->addWidget(remove);
        connect(box, &QCheckBox::toggled, this, [this, i](bool on) { toggle_subtask(i, on); });
        // the rows are rebuilt inside: leave the click handler first
        connect(remove, &QPushButton::clicked, this, [this, i] {
            QTimer::singleShot(0, this, [this, i] { remove_subtask(i); });
        });
        auto* item = new QListWidgetItem(subtask_list_);
        item->setFlags(Qt::ItemIsEnabled);
        // The item has no text of its own to give it a size, so the width comes from the row
        // widget and the height is fixed at 30.
        item->setSizeHint(QSize(row->sizeHint().width(), 30));
        // The row was created without a parent; here the list takes ownership of it, and clear()
        // removes it along with its item.
        subtask_list_->setItemWidget(item, row);
    }
}

// ---- ShareTaskDialog

ShareTaskDialog::ShareTaskDialog(QWidget* parent, const QJsonObject& task, const QJsonArray& users, const QJsonArray& groups)
    : QDialog(parent)
{
    const TaskPalette p = TaskPalette::pick(appearance::is_dark());
    QString title = json_text(task, "title");
    if (title.isEmpty())
        title = quendal::tr("Unbekannt");
    // The title goes in after translation, so the text looked up stays the same for every task.
    setWindowTitle(quendal::tr("Aufgabe teilen: {0}").replace(QStringLiteral("{0}"), title));
    setMinimumSize(500, 400);
    setStyleSheet(dialog_style(p, 6));
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(quendal::tr("Wählen Sie Benutzer oder Gruppen aus, mit denen Sie diese Aufgabe teilen möchten:"), this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    // Builds one titled box with its two buttons and returns the empty list for the caller to
    // fill. The buttons may be connected before user_list_ or group_list_ is set, because the
    // slots read these members only when clicked.
    const auto section = [&](const QString& name, auto select_all, auto deselect_all, int height) {
        auto* group = new QGroupBox(name, this);
        auto* v = new QVBoxLayout(group);
        auto* row = new QHBoxLayout;
        row->addStretch();
        auto* all = small_button(quendal::tr("Alle auswählen"), group);
        auto* none = small_button(quendal::tr("Alle abwählen"), group);
        row->addWidget(all);
        row->addWidget(none);
        v->addLayout(row);
        auto* list = new QListWidget(group);
        list->setMaximumHeight(height);
        v->addWidget(list);
        layout->addWidget(group);
        connect(all, &QPushButton::clicked, this, select_all);
        connect(none, &QPushButton::clicked, this, deselect_all);
        return list;
    };
    // Rows to tick for the records not yet assigned; the assigned ones are
    // listed greyed, an assignee who left marked, one not listed at the end.
    const auto fill_rows = [&](QListWidget* list, const QJsonArray& records, const QJsonValue& assigned_value,
                               const std::function<QString(const QJsonObject&)>& text_of, bool persons) {
        // The row gets neither the checkable flag nor a check state, so tick_all passes over it
        // and ticked_ids does not return it.
        const auto assigned_row = [&](const QString& text, const QJsonValue& id) {
            auto* item = new QListWidgetItem(text + quendal::tr(" [Bereits zugewiesen]"), list);
            item->setFlags(Qt::ItemIsEnabled);
            item->setData(kIdRole, id.toVariant());
            item->setForeground(QColor(p.secondary));
        };
        // With 1, 2 and 9 assigned and the records 1, 2 (inactive) and 3, rows 1 and 2 appear
        // greyed, 2 with its mark, 3 can be ticked, and 9 follows at the end as unknown. An
        // inactive person who is not assigned gets no row.
        const QSet<QString> assigned = id_set(assigned_value);
        QSet<QString> listed;
        for (const QJsonValue& v : records) {
            const QJsonObject r = v.toObject();
            // Groups are never treated as inactive; the test is made for persons only.
            const bool inactive = persons && people::is_inactive(r);
            if (assigned.contains(json_text(r, "id"))) {
                assigned_row(inactive ? people::mark_inactive(text_of(r)) : text_of(r), r.value(QStringLiteral("id")));
                listed.insert(json_text(r, "id"));
            } else if (!inactive) {
                check_row(list, text_of(r), r.value(QStringLiteral("id")), false);
            }
        }
        for (const QJsonValue& id : dashboard::_ids(assigned_value))
            if (!listed.contains(json_text(id)))
                assigned_row(people::mark_unknown(json_text(id)), id);
    };

    user_list_ = section(quendal::tr("Benutzer"), &ShareTaskDialog::select_all_users, &ShareTaskDialog::deselect_all_users, 150);
    fill_rows(user_list_, users, task.value(QStringLiteral("assigned_users")), user_row_text, true);
    if (!groups.isEmpty()) {
        group_list_ = section(quendal::tr("Gruppen"), &ShareTaskDialog::select_all_groups, &ShareTaskDialog::deselect_all_groups, 100);
        fill_rows(group_list_, groups, task.value(QStringLiteral("assigned_groups")),
                  [](const QJsonObject& g) { return json_text(g, "name"); }, false);
    }

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* share = new QPushButton(quendal::tr("Teilen"), this);
    share->setDefault(true);
    share->setStyleSheet(QStringLiteral("background: %1; color: #ffffff; padding: 6px 14px; border-radius: 6px;").arg(p.accent));
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"), this);
    buttons->addWidget(share);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(share, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Holds only the newly ticked ids. Those already assigned are missing, so this is an addition and
// not the complete assignment. Without a group list the groups come out as an empty array, whereas
// get_task_data omits the key.
QJsonObject ShareTaskDialog::get_share_data() const
{
    return {{QStringLiteral("assigned_users"), ticked_ids(user_list_)},
            {QStringLiteral("assigned_groups"), ticked_ids(group_list_)}};
}

void ShareTaskDialog::select_all_users()
{
    tick_all(user_list_, true);
}

void ShareTaskDialog::deselect_all_users()
{
    tick_all(user_list_, false);
}

// Unlike in the task dialog, no handler is connected to the group list, so ticking groups here
// leaves the user list untouched.
void ShareTaskDialog::select_all_groups()
{
    tick_all(group_list_, true);
}

// Does nothing when no groups were passed in, as tick_all accepts a null list.
void ShareTaskDialog::deselect_all_groups()
{
    tick_all(group_list_, false);
}

} // namespace quendal::tasks
