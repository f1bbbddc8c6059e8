/*
 * Lets a user choose, week by week, which doctor takes each office hour instead of the standard
 * one. The constructor builds the fixed controls once and ends by loading the current week; each
 * load rebuilds one row per office hour from the assignments map. Saving turns the rows back into
 * a map entry and closes the dialog, while deleting drops the entry and reloads. Rows, combo boxes
 * and the "oh_<i>" keys are tied together only by the office hour's position in the array, so its
 * order carries meaning.
 */
#include "organisation/calendar_settings/weekly_planning_dialog.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/time/datetime.h"
#include "core/ui/person_choice.h"
#include "core/wheel_guard.h"
#include "organisation/calendar/calendar_rules.h"
#include "organisation/calendar_settings/calendar_settings_rules.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>


namespace quendal::calendar_settings {

namespace {


// Replaces one numbered placeholder: index 0 turns into the search text "{0}". Nested calls fill
// several.
QString fill(QString text, int index, const QString& value)
{
    return text.replace(QStringLiteral("{%1}").arg(index), value);
}

} // namespace

WeeklyPlanningDialog::WeeklyPlanningDialog(QWidget* parent, const QJsonArray& office_hours, const QJsonArray& users,
                                           const QJsonObject& weekly_assignments)
    : QDialog(parent), office_hours_(office_hours), users_(users), assignments_(weekly_assignments)
{
    setWindowTitle(quendal::tr("Wochenplanung - Arzt-Zuordnung"));
    setMinimumSize(900, 600);
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(quendal::tr("Plane spezifische Wochen mit individuellen Arzt-Zuordnungen. Wenn keine Planung für "
                                         "eine Woche existiert, gelten die Standard-Zuordnungen."));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* pick = new QGroupBox(quendal::tr("Woche auswählen"));
    auto* pick_row = new QHBoxLayout(pick);
    int year = 0;
    const QDate today = dates::today();
    // weekNumber also returns the year the ISO week belongs to, which can differ from the calendar
    // year: 1 January 2027 lies in week 53 of 2026. The year box must take this value and not
    // today.year().
    const int week = today.weekNumber(&year);
    week_ = new QSpinBox;
    week_->setRange(1, 53);
    week_->setValue(week);
    year_ = new QSpinBox;
    // Up to five years ahead, so the planning does not stop at a fixed year.
    year_->setRange(2024, today.year() + 5);
    year_->setValue(year);
    load_ = new QPushButton(quendal::tr("Woche laden"));
    pick_row->addWidget(new QLabel(quendal::tr("KW:")));
    pick_row->addWidget(week_);
    pick_row->addWidget(new QLabel(quendal::tr("Jahr:")));
    pick_row->addWidget(year_);
    pick_row->addWidget(load_);
    pick_row->addStretch();
    layout->addWidget(pick);

    auto* plan = new QGroupBox(quendal::tr("Arzt-Zuordnungen für ausgewählte Woche"));
    auto* plan_layout = new QVBoxLayout(plan);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    auto* inner = new QWidget;
    rows_ = new QVBoxLayout(inner);
    // This stretch stays the last item for the dialog's whole life. It pushes the rows to the top,
    // and load_week relies on it when clearing and inserting.
    rows_->addStretch();
    scroll->setWidget(inner);
    plan_layout->addWidget(scroll);
    layout->addWidget(plan, 1);

    auto* buttons = new QHBoxLayout;
    save_ = new QPushButton(quendal::tr("Speichern"));
    delete_ = new QPushButton(quendal::tr("Wochenplanung löschen"));
    delete_->setStyleSheet(QStringLiteral("QPushButton { background-color: #dc3545; color: white; padding: 6px 12px; }"));
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"));
    buttons->addWidget(save_);
    buttons->addWidget(delete_);
    buttons->addStretch();
    buttons->addWidget(cancel);
    layout->addLayout(buttons);

    // Administrators and doctors plan the doctors' weeks.
    if (!calendar::_can_approve()) {
        save_->setEnabled(false);
        save_->setToolTip(quendal::tr("nur für Administratoren und Ärzte"));
    }

    connect(load_, &QPushButton::clicked, this, &WeeklyPlanningDialog::load_week);
    connect(save_, &QPushButton::clicked, this, &WeeklyPlanningDialog::save_and_accept);
    connect(delete_, &QPushButton::clicked, this, &WeeklyPlanningDialog::delete_week);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Must come last, since it reads both spin boxes and fills rows_.
    load_week();
}

QString WeeklyPlanningDialog::current_key() const
{
    return week_key(year_->value(), week_->value());
}

void WeeklyPlanningDialog::load_week()
{
    // Emptied before the widgets go, because the list holds plain pointers to combo boxes that the
    // loop below deletes.
    choices_.clear();
    // Stops at one item, the trailing stretch. takeAt hands over the layout item but not its
    // widget, so both are deleted; deleting the row widget takes its labels and combo box along.
    while (rows_->count() > 1) {
        QLayoutItem* item = rows_->takeAt(0);
        if (QWidget* w = item->widget())
            delete w;
        delete item;
    }
    // A week without a plan gives an empty object, so its rows have no planned doctor to show.
    const QJsonObject week = assignments_.value(current_key()).toObject();
    for (int i = 0; i < office_hours_.size(); ++i) {
        const QJsonObject oh = office_hours_.at(i).toObject();
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        auto* text = new QVBoxLayout;
        auto* head = new QLabel(json_text(oh, "start") + QStringLiteral(" - ") + json_text(oh, "end") + QStringLiteral(" | ") + json_text(oh, "days"));
        head->setTextFormat(Qt::PlainText);
        head->setStyleSheet(QStringLiteral("font-weight: bold;"));
        auto* standard = new QLabel(fill(quendal::tr("(Standard: {0})"), 0, office_hour_standard(oh, users_)));
        standard->setTextFormat(Qt::PlainText);
        standard->setStyleSheet(QStringLiteral("color: #7f8c8d;"));
        text->addWidget(head);
        text->addWidget(standard);
        line->addLayout(text, 1);
        line->addWidget(new QLabel(quendal::tr("Diese Woche:")));
        auto* choice = new QComboBox;
        // The invalid QVariant marks "use the standard"; save_and_accept skips such rows.
        choice->addItem(quendal::tr("-- Standard verwenden --"), QVariant());
        for (const QJsonValue& u : people::active(users_))
            choice->addItem(display_name(u.toObject()), u.toObject().value(QStringLiteral("id")).toVariant());
        // A planned doctor stays planned, also one who left or is not listed.
        people::keep_owner(choice, week.value(QStringLiteral("oh_%1").arg(i)), users_, display_name, QStringLiteral("id"));
        choice->setMinimumWidth(260);
        line->addWidget(choice);
        // Inserts just before the stretch: with only the stretch present the index is 0, then 1,
        // and so on, which keeps the office hours in order.
        rows_->insertWidget(rows_->count() - 1, row);
        choices_ << choice;
    }
    guard_wheel(this);
}

void WeeklyPlanningDialog::save_and_accept()
{
    // The rows on screen belong to the week the spin boxes show now.
    const QString key = current_key();
    // Built from scratch, so the new entry replaces the old one whole. With three rows set to
    // standard, doctor 7 and standard, the result is {"oh_1": 7}.
    QJsonObject week;
    for (int i = 0; i < choices_.size(); ++i) {
        const QVariant id = choices_.at(i)->currentData();
        if (id.isValid() && !id.isNull())
            week.insert(QStringLiteral("oh_%1").arg(i), QJsonValue::fromVariant(id));
    }
    // A week with only standard choices is removed and not stored empty, so a key in the map means
    // at least one doctor is planned.
    if (week.isEmpty())
        assignments_.remove(key);
    else
        assignments_.insert(key, week);
    accept();
}

void WeeklyPlanningDialog::delete_week()
{
    const QString key = current_key();
    if (!assignments_.contains(key))
        return;
    QString question = quendal::tr("Möchtest du die Planung für KW {0}/{1} wirklich löschen?");
    question = fill(fill(question, 0, QString::number(week_->value())), 1, QString::number(year_->value()));
    if (!msg::ask(this, quendal::tr("Löschen bestätigen"), question))
        return;
    assignments_.remove(key);
    // Rebuilds the rows, which would otherwise still show the deleted doctors and write them back
    // on the next save.
    load_week();
    msg::info(this, quendal::tr("Wochenplanung wurde gelöscht."), quendal::tr("Gelöscht"));
}

} // namespace quendal::calendar_settings
