/*
 * Runs the search for a free time in one calendar and hands the chosen one to the caller. All
 * searches go through search(), which empties the list, turns the accept button off and asks the
 * server on a worker; show_slots() then fills the list or shows the reason of a failure.
 * searching_ spans the time between the two and makes take() do nothing. take() puts start, end
 * and user name into result_ before it accepts, so result_slot is meant to be read after
 * acceptance.
 */
#include "organisation/calendar/free_slot_dialog.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/net/api_request.h"
#include "core/net/servcon.h"
#include "core/time/datetime.h"
#include "core/ui/load_slot.h"
#include "core/wheel_guard.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace quendal::calendar {

namespace {

using namespace std::chrono_literals;

// Start and end lie on the slot rows alone; a heading has neither, and take() knows it by that.
constexpr int kStartRole = Qt::UserRole;
constexpr int kEndRole = Qt::UserRole + 1;

} // namespace

// The fields are filled before the signals are connected, so setting the first values starts no
// search; the one at the end runs when all the widgets it touches exist. A user name that is not
// in the list leaves the first calendar chosen.
FreeSlotDialog::FreeSlotDialog(QWidget* parent, const QJsonArray& users, const QString& username, int duration,
                               const QDate& start, const QString& kind, const QString& patient_number)
    : QDialog(parent), kind_(kind.isEmpty() ? QStringLiteral("office") : kind), patient_(patient_number)
{
    setWindowTitle(quendal::tr("Freien Termin suchen"));
    setMinimumSize(460, 480);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    users_ = new QComboBox(this);
    for (const QJsonValue& v : users) {
        const QJsonObject u = v.toObject();
        const QString name = json_text(u.value(QStringLiteral("username")));
        QString shown = (json_text(u.value(QStringLiteral("prename"))) + QLatin1Char(' ')
                         + json_text(u.value(QStringLiteral("name"))))
                            .trimmed();
        users_->addItem(shown.isEmpty() ? name : shown, name);
    }
    if (const int i = users_->findData(username); i >= 0)
        users_->setCurrentIndex(i);
    duration_ = new QSpinBox(this);
    duration_->setRange(5, 480);
    duration_->setSingleStep(5);
    duration_->setSuffix(QStringLiteral(" min"));
    // A duration of 0 or less means 15 minutes, and one below 5 becomes 5: 0 gives 15, 3 gives 5.
    // The range set above cuts 600 to 480.
    duration_->setValue(std::max(5, duration > 0 ? duration : 15));
    start_ = new QDateEdit(this);
    start_->setCalendarPopup(true);
    start_->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    start_->setDate(start.isValid() ? start : dates::today());
    for (QWidget* w : {static_cast<QWidget*>(users_), static_cast<QWidget*>(duration_), static_cast<QWidget*>(start_)})
        guard_wheel(w);
    form->addRow(quendal::tr("Arzt / Kalender:"), users_);
    form->addRow(quendal::tr("Dauer:"), duration_);
    form->addRow(quendal::tr("Ab:"), start_);
    layout->addLayout(form);
    search_button_ = new QPushButton(quendal::tr("Suchen"), this);
    layout->addWidget(search_button_);
    hint_ = new QLabel(this);
    hint_->setWordWrap(true);
    hint_->setTextFormat(Qt::PlainText);
    hint_->setStyleSheet(QStringLiteral("color: #b9770e;"));
    layout->addWidget(hint_);
    quarter_ = new QPushButton(quendal::tr("Trotzdem im laufenden Quartal suchen"), this);
    quarter_->hide();
    layout->addWidget(quarter_);
    slot_ = new LoadSlot(this);
    layout->addWidget(slot_);
    list_ = new QListWidget(this);
    layout->addWidget(list_, 1);
    auto* buttons = new QDialogButtonBox(this);
    take_ = buttons->addButton(quendal::tr("Übernehmen"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Cancel)->setText(quendal::tr("Abbrechen"));
    layout->addWidget(buttons);

    connect(search_button_, &QPushButton::clicked, this, &FreeSlotDialog::search);
    connect(users_, &QComboBox::currentIndexChanged, this, [this] { search(); });
    connect(quarter_, &QPushButton::clicked, this, [this] {
        ignore_quarter_ = true; // for every later search of this dialog
        search();
    });
    connect(slot_, &LoadSlot::retry, this, &FreeSlotDialog::search);
    connect(take_, &QPushButton::clicked, this, &FreeSlotDialog::take);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(list_, &QListWidget::itemDoubleClicked, this, [this] { take(); });
    search();
}

void FreeSlotDialog::search()
{
    list_->clear();
    hint_->clear();
    quarter_->hide();
    take_->setEnabled(false);
    QJsonObject params{{QStringLiteral("user"), users_->currentData().toString()},
                       {QStringLiteral("start"), start_->date().toString(Qt::ISODate)},
                       {QStringLiteral("days"), 28},
                       {QStringLiteral("duration"), duration_->value()},
                       {QStringLiteral("limit"), 60},
                       {QStringLiteral("kind"), kind_}};
    // The quarter rule is bound to a patient here: without a number, ignore_quarter is not sent
    // even after its button was pressed.
    if (!patient_.isEmpty()) {
        params.insert(QStringLiteral("patient_number"), patient_);
        if (ignore_quarter_)
            params.insert(QStringLiteral("ignore_quarter"), QStringLiteral("true"));
    }
    // Goes up before the request and comes down in show_slots(), so nothing can be taken while an
    // answer is still on its way.
    searching_ = true;
    slot_->loading();
    // The newest search wins: slots of a calendar or a day the user has left never show.
    read_newest<servcon::ApiAnswer>(
        this, searches_,
        [params] { return servcon::_api(QStringLiteral("GET"), QStringLiteral("calendar/free-slots"), params, std::nullopt, 30s); },
        [this](const servcon::ApiAnswer& answer) { show_slots(answer); });
}

// Works on the list as search() left it, empty and with the accept button off, so a failure has
// just its reason to show. searched() is emitted on both ways out.
void FreeSlotDialog::show_slots(const servcon::ApiAnswer& answer)
{
    searching_ = false;
    if (answer.status != 200) {
        slot_->failed(servcon::_error_text(answer.status, answer.body));
        Q_EMIT searched();
        return;
    }
    slot_->done();
    const QJsonObject reply = answer.body.toObject();
    const QString hint = json_text(reply.value(QStringLiteral("hint")));
    hint_->setText(hint);
    quarter_->setVisible(reply.value(QStringLiteral("quarter_shifted")).toBool());
    // Starts as a null date, which differs from every real one, so the first slot gets a heading.
    // Another heading comes whenever the date changes: two slots on Monday and one on Tuesday make
    // five rows. The server's order is kept, so slots of one day have to come together to share a
    // heading.
    QDate day;
    QListWidgetItem* first = nullptr;
    for (const QJsonValue& v : reply.value(QStringLiteral("slots")).toArray()) {
        const auto start = dates::parse_server_datetime(v.toObject().value(QStringLiteral("start")));
        const auto end = dates::parse_server_datetime(v.toObject().value(QStringLiteral("end")));
        if (!start || !end)
            continue;
        if (start->date() != day) {
            day = start->date();
            auto* heading = new QListWidgetItem(dates::weekday_short(day.dayOfWeek()) + QStringLiteral(", ")
                                                + day.toString(QStringLiteral("dd.MM.yyyy")));
            QFont bold = heading->font();
            bold.setBold(true);
            heading->setFont(bold);
            heading->setFlags(Qt::ItemIsEnabled); // a heading is never a choice
            list_->addItem(heading);
        }
        auto* item = new QListWidgetItem(QStringLiteral("    ") + start->toString(QStringLiteral("HH:mm")) + QStringLiteral(" – ")
                                         + end->toString(QStringLiteral("HH:mm")));
        item->setData(kStartRole, *start);
        item->setData(kEndRole, *end);
        list_->addItem(item);
        if (!first)
            first = item;
    }
    // The server's own hint has precedence; the general line fills in when there is neither a slot
    // nor a hint.
    if (!first && hint.isEmpty())
        hint_->setText(quendal::tr("In den nächsten vier Wochen ist nichts frei."));
    if (first)
        list_->setCurrentItem(first);
    take_->setEnabled(first != nullptr);
    Q_EMIT searched();
}

// Reached by the button and by a double click on any row, so it checks for itself: a heading, a
// row that is current but not selected, or a search still running gives nothing.
void FreeSlotDialog::take()
{
    QListWidgetItem* item = searching_ ? nullptr : list_->currentItem();
    if (!item || !item->isSelected() || !item->data(kStartRole).isValid())
        return;
    // The user name is the one in the box now. It fits the slot, because choosing another calendar
    // starts a new search and clears the list.
    result_ = {item->data(kStartRole).toDateTime(), item->data(kEndRole).toDateTime(), users_->currentData().toString()};
    accept();
}

} // namespace quendal::calendar
