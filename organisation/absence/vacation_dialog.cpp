/*
 * Form for one absence, new or edited: person, type, title, first and last day, and a note. The
 * constructor fills the fields from the given record or the presets and connects the change
 * handlers only afterwards. From then on a change of person, type or dates ends in recompute(),
 * which refreshes the working-day count, the vacation account and the team line together.
 * _validate_and_accept() guards the way out through the save button, and get_data() turns the
 * fields into a record; nothing is sent from here. Without a calendar, empty lists and sets stand
 * in for its data.
 */
#include "organisation/absence/vacation_dialog.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "core/time/datetime.h"
#include "core/wheel_guard.h"
#include "organisation/absence/vacation_rules.h"
#include "core/ui/person_choice.h"
#include "organisation/calendar/calendar_model.h"
#include "organisation/calendar/calendar_rules.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quendal::absence {

namespace {

// First name and surname, else the user name.
QString vacation_user_label(const QJsonObject& u)
{
    // Trimming drops the joining space when one part is missing: "" and "Meyer" give "Meyer", and
    // two empty parts give an empty text, which selects the user name.
    const QString shown = (json_text(u, "prename") + QLatin1Char(' ') + json_text(u, "name")).trimmed();
    return shown.isEmpty() ? json_text(u, "username") : shown;
}

} // namespace

// The id and the content of the record are tested separately: a record with fields but no id
// prefills the form yet counts as a new absence. Values in the record win over preset_user and
// preset_date, which stay in force where it has no owner or no valid date.
VacationDialog::VacationDialog(QWidget* parent, booking::CalendarAccess* calendar, const QJsonObject& appointment_data,
                               const QString& preset_user, const QDate& preset_date)
    : unsaved::InputDialog(parent), calendar_(calendar), record_(appointment_data),
      edited_id_(calendar::id_key(appointment_data.value(QStringLiteral("id"))))
{
    setWindowTitle(edited_id_.isEmpty() ? quendal::tr("Abwesenheit planen") : quendal::tr("Abwesenheit bearbeiten"));
    setMinimumWidth(520);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;

    const QJsonObject me = config::user();
    const QString my_name = json_text(me, "username");
    users_ = new QComboBox(this);
    const QJsonArray all_users = calendar_ ? calendar_->users_list() : QJsonArray();
    // The label is for display only; the user name in the item data is what findData(),
    // recompute() and get_data() work with.
    const auto add_user = [this](const QJsonObject& u) { users_->addItem(vacation_user_label(u), json_text(u, "username")); };
    if (calendar::_can_approve()) {
        for (const QJsonValue& v : all_users)
            if (v.isObject() && !people::is_inactive(v.toObject()))
                add_user(v.toObject());
        // The user's own entry may be absent from the list, as it is without a calendar. Adding it
        // keeps the box from being empty.
        if (users_->findData(my_name) < 0)
            add_user(me);
    } else {
        add_user(me);
        users_->setEnabled(false);
    }
    // An edited absence keeps its owner, also one who is inactive, missing
    // from the list or (for a creator who cannot approve) somebody else.
    if (const QString owner = json_text(record_, "user"); !owner.isEmpty()) {
        people::keep_owner(users_, owner, all_users, vacation_user_label);
    } else {
        int at = preset_user.isEmpty() ? -1 : users_->findData(preset_user);
        if (at < 0)
            at = users_->findData(my_name);
        // findData() returns -1 for an unknown name, so the choice falls from the preset person to
        // the user and then to the first entry.
        users_->setCurrentIndex(std::max(at, 0));
    }
    form->addRow(quendal::tr("Mitarbeiter:"), users_);

    types_ = new QComboBox(this);
    // The text is translated while the data keeps the plain type name, so comparisons and the
    // saved record do not depend on the language.
    for (const QString& t : calendar::absence_types())
        types_->addItem(quendal::tr(t.toUtf8().constData()), t);
    form->addRow(quendal::tr("Art:"), types_);
    title_ = new QLineEdit(QStringLiteral("Urlaub"), this);
    form->addRow(quendal::tr("Bezeichnung:"), title_);

    const QDate day = preset_date.isValid() ? preset_date : dates::today();
    from_ = new QDateEdit(day, this);
    to_ = new QDateEdit(day, this);
    for (QDateEdit* e : {from_, to_}) {
        e->setCalendarPopup(true);
        e->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    }
    form->addRow(quendal::tr("Von:"), from_);
    form->addRow(quendal::tr("Bis:"), to_);
    workdays_ = new QLabel(this);
    QFont bold = workdays_->font();
    bold.setBold(true);
    workdays_->setFont(bold);
    form->addRow(quendal::tr("Arbeitstage:"), workdays_);
    note_ = new QPlainTextEdit(this);
    note_->setMaximumHeight(70);
    form->addRow(quendal::tr("Notiz:"), note_);
    layout->addLayout(form);

    account_ = new QLabel(this);
    account_->setTextFormat(Qt::RichText);
    account_->setWordWrap(true);
    layout->addWidget(account_);
    team_ = new QLabel(this);
    // Plain text, so that a "<" in a name is shown as it is and not read as markup.
    team_->setTextFormat(Qt::PlainText);
    team_->setWordWrap(true);
    team_->setStyleSheet(QStringLiteral("color: #b9770e;"));
    layout->addWidget(team_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Save)->setText(quendal::tr("Speichern"));
    buttons->button(QDialogButtonBox::Cancel)->setText(quendal::tr("Abbrechen"));
    connect(buttons, &QDialogButtonBox::accepted, this, &VacationDialog::_validate_and_accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    for (QWidget* w : std::initializer_list<QWidget*>{users_, types_, from_, to_})
        guard_wheel(w);

    if (!record_.isEmpty()) {
        if (const int t = types_->findData(json_text(record_, "vacation_type")); t >= 0)
            types_->setCurrentIndex(t); // not yet connected: the title is not renamed
        const QString title = json_text(record_, "title");
        title_->setText(title.isEmpty() ? types_->currentData().toString() : title);
        note_->setPlainText(json_text(record_, "description"));
        // Each date is taken over on its own; an unreadable one leaves the preset day or today in
        // its field.
        if (const QDate first = calendar::record_date(record_.value(QStringLiteral("start_date"))); first.isValid())
            from_->setDate(first);
        if (const QDate last = calendar::record_date(record_.value(QStringLiteral("end_date"))); last.isValid())
            to_->setDate(last);
    }

    connect(types_, &QComboBox::currentIndexChanged, this, &VacationDialog::type_changed);
    connect(users_, &QComboBox::currentIndexChanged, this, &VacationDialog::recompute);
    // Moving the start past the end pulls the end along: with 3 to 5 June, a start of 10 June
    // gives 10 to 10 June. The explicit recompute() covers the moves that leave the end alone.
    connect(from_, &QDateEdit::dateChanged, this, [this](const QDate& d) {
        if (d > to_->date())
            to_->setDate(d);
        recompute();
    });
    connect(to_, &QDateEdit::dateChanged, this, &VacationDialog::recompute);
    // Filling the fields triggered no handler, so the first calculation has to be started here.
    recompute();
    watch_user_edits();
}

// The title follows the type only while it is empty or itself a type name. "Urlaub" is replaced by
// the newly chosen type, whereas "Sommerurlaub" stays.
void VacationDialog::type_changed()
{
    const QString title = title_->text().trimmed();
    if (title.isEmpty() || calendar::absence_types().contains(title))
        title_->setText(types_->currentData().toString());
    recompute();
}

void VacationDialog::recompute()
{
    workdays_->setText(workday_label(from_->date(), to_->date(), calendar_ ? calendar_->holiday_dates() : QSet<QDate>()));
    update_vacation_info();
    update_team_info();
}

// The account concerns only the type "Urlaub". For other types the label is emptied and hidden, so
// show() is needed when the type changes back.
void VacationDialog::update_vacation_info()
{
    if (types_->currentData().toString() != QLatin1String("Urlaub")) {
        account_->clear();
        account_->hide();
        return;
    }
    const VacationAccount a = vacation_account(calendar_ ? calendar_->appointments() : QJsonArray(),
                                               calendar_ ? calendar_->calendar_settings() : QJsonObject(),
                                               calendar_ ? calendar_->holiday_dates() : QSet<QDate>(),
                                               users_->currentData().toString(), from_->date(), to_->date(), edited_id_);
    account_->setText(vacation_info_text(a, calendar::_can_approve()));
    account_->show();
}

void VacationDialog::update_team_info()
{
    team_->setText(team_info_text(calendar_ ? calendar_->appointments() : QJsonArray(),
                                  calendar_ ? calendar_->display_names() : QHash<QString, QString>(),
                                  users_->currentData().toString(), from_->date(), to_->date(), edited_id_));
}

// Equal dates pass as a one-day absence. On a wrong order the dialog stays open with its input; an
// empty title needs no check because get_data() fills it.
void VacationDialog::_validate_and_accept()
{
    if (to_->date() < from_->date()) {
        msg::warning(this, quendal::tr("„Bis“ liegt vor „Von“."), quendal::tr("Abwesenheit"));
        return;
    }
    accept();
}

// Builds a new object from the fields and takes nothing but the id from the edited record. An
// empty title becomes the type name, an empty person the logged-in user.
QJsonObject VacationDialog::get_data() const
{
    const QString type = types_->currentData().toString();
    QString title = title_->text().trimmed();
    if (title.isEmpty())
        title = type;
    QString user = users_->currentData().toString();
    if (user.isEmpty())
        user = json_text(config::user(), "username");
    QJsonObject r{{QStringLiteral("title"), title},
                  {QStringLiteral("description"), note_->toPlainText()},
                  {QStringLiteral("start_date"), dates::to_server_text(QDateTime(from_->date(), QTime(0, 0), Qt::UTC))},
                  {QStringLiteral("end_date"), dates::to_server_text(QDateTime(to_->date(), QTime(23, 59, 59), Qt::UTC))},
                  {QStringLiteral("is_vacation"), true},
                  {QStringLiteral("is_all_day"), true},
                  {QStringLiteral("vacation_type"), type},
                  {QStringLiteral("user"), user}};
    // The id goes back as the original JSON value, not as the text key in edited_id_, and is left
    // out for a new absence.
    if (!edited_id_.isEmpty())
        r.insert(QStringLiteral("id"), record_.value(QStringLiteral("id")));
    return r;
}

} // namespace quendal::absence
