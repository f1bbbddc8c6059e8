/*
 * Shows the team's absences of one year as a day grid, leave accounts, requests and hints, and
 * lets users enter, change, decide and delete them. _set_year() requests the year's report; the
 * answer goes through show_report(), which keeps it in report_ and fills all four tabs from it.
 * Clicks and menu actions lead to the calendar's save, the edit dialog or write_entry(), and a
 * successful change ends in after_change(), which reloads the calendar and reads the year again.
 * Grid cells only point into looks_ and carry indexes into entries_, so these three must be
 * replaced together.
 */
#include "organisation/absence/team_absence_dialog.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/edit/record_edit.h"
#include "core/messages.h"
#include "core/net/api_request.h"
#include "core/net/urlcodec.h"
#include "core/session/config.h"
#include "core/shell/appearance.h"
#include "core/time/datetime.h"
#include "core/ui/dialogs.h"
#include "core/ui/load_slot.h"
#include "core/worker_keeper.h"
#include "organisation/absence/vacation_dialog.h"
#include "organisation/absence/vacation_rules.h"
#include "organisation/calendar/calendar_model.h"
#include "organisation/calendar/calendar_rules.h"
#include "organisation/calendar/calendar_writer.h"

#include <QDialogButtonBox>
#include <QFrame>
#include <QHash>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <algorithm>

namespace quendal::absence {

namespace {

using namespace std::chrono_literals;

constexpr int kEntryRole = Qt::UserRole; // index into entries_, -1 for none

// A missing key, null or a boolean gives the dash, while a 0 is a real value and is shown as a
// number.
QString number_or_dash(const QJsonValue& v)
{
    return v.isDouble() || v.isString() ? json_text(v) : QStringLiteral("–");
}

// The result goes into HTML. 2026-03-02 to 2026-03-06 gives "02.03.–06.03.2026", and a single day
// is written once. If either date is unreadable, both texts are shown as they came, and only then
// is escaping needed.
QString period(const QString& start, const QString& end)
{
    const QDate a = QDate::fromString(start, Qt::ISODate);
    const QDate b = QDate::fromString(end, Qt::ISODate);
    if (!a.isValid() || !b.isValid())
        return (start + QStringLiteral("–") + end).toHtmlEscaped();
    if (a == b)
        return b.toString(QStringLiteral("dd.MM.yyyy"));
    return a.toString(QStringLiteral("dd.MM.")) + QStringLiteral("–") + b.toString(QStringLiteral("dd.MM.yyyy"));
}

// The month must be 1 to 12, as QDate::month() gives it for a valid date; there is no range check
// before the array is read.
QString month_short(int month)
{
    static const char* const names[] = {"Jan", "Feb", "Mär", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};
    return quendal::tr(names[month - 1]);
}

} // namespace

// The look of year-plan cells, shared by all days of one absence and by
// all free days instead of being stored in every cell.
struct CellLook {
    // _fill_grid() fills an absence's look by position in one braced list, so a field added or
    // moved here has to be added or moved there too.
    QVariant background;
    QVariant foreground;
    QVariant text;
    QVariant tip;
    // Stays invalid for the free-day and today looks, which entry_at() takes as "no absence here".
    QVariant entry;
    // An absence's days: the tooltip is written when it is asked for.
    QString user_name;
    QJsonObject absence;
    // A valid from is also the mark by which tooltip() tells an absence from the other looks.
    QDate from, to;
    QString status;

    // Looks without an absence return their fixed tip. Otherwise the title is used, or the type if
    // there is no title, giving for example "Name: Urlaub", then on a second line "02.03.2026 –
    // 06.03.2026 · Genehmigt".
    QVariant tooltip() const
    {
        if (!from.isValid())
            return tip;
        QString title = json_text(absence, "title");
        if (title.isEmpty())
            title = type_of(absence);
        return user_name + QStringLiteral(": ") + title + QLatin1Char('\n') + from.toString(QStringLiteral("dd.MM.yyyy"))
             + QStringLiteral(" – ") + to.toString(QStringLiteral("dd.MM.yyyy")) + QStringLiteral(" · ") + status;
    }
};

namespace {

// A cell that answers from its shared look; a role set on the cell itself
// comes first.
class PlanCell : public QTableWidgetItem {
public:
    // Only the pointer is kept, so the look must stay at its address for as long as the cell
    // exists.
    explicit PlanCell(const CellLook* look) : QTableWidgetItem(UserType), look_(look) {}

    // Asks the base class first, and a valid value from there wins. Otherwise the role is looked
    // up in the shared look; a role not listed gets the base class's invalid value, which makes
    // the view use its default.
    QVariant data(int role) const override
    {
        QVariant own = QTableWidgetItem::data(role);
        if (own.isValid())
            return own;
        switch (role) {
        case Qt::BackgroundRole:
            return look_->background;
        case Qt::ForegroundRole:
            return look_->foreground;
        case Qt::DisplayRole:
        case Qt::EditRole:
            return look_->text;
        case Qt::ToolTipRole:
            return look_->tooltip();
        case kEntryRole:
            return look_->entry;
        default:
            return own;
        }
    }
    // The copy shares the look of the original, so it depends on looks_ in the same way.
    QTableWidgetItem* clone() const override { return new PlanCell(*this); }

private:
    const CellLook* look_; // in the dialog's looks_, which outlive the cells
};

} // namespace

// Builds all widgets first and starts the first read last, because _set_year() already writes to
// the heading, the tabs and the load slot. The calendar may be null; each use of it is guarded by
// a test.
TeamAbsenceDialog::TeamAbsenceDialog(QWidget* parent, booking::CalendarAccess* calendar, int year)
    : QDialog(parent), calendar_(calendar)
{
    setWindowTitle(quendal::tr("Urlaubsplanung Team"));
    resize(1200, 640);
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* back = new QPushButton(QStringLiteral("◀"), this);
    back->setToolTip(quendal::tr("Voriges Jahr"));
    back->setAccessibleName(quendal::tr("Voriges Jahr"));
    year_label_ = new QLabel(this);
    QFont bold = year_label_->font();
    bold.setBold(true);
    year_label_->setFont(bold);
    auto* next = new QPushButton(QStringLiteral("▶"), this);
    next->setToolTip(quendal::tr("Nächstes Jahr"));
    next->setAccessibleName(quendal::tr("Nächstes Jahr"));
    status_ = new QLabel(this);
    status_->setTextFormat(Qt::PlainText);
    status_->setStyleSheet(QStringLiteral("color: gray;"));
    auto* add = new QPushButton(quendal::tr("+ Abwesenheit eintragen"), this);
    top->addWidget(back);
    top->addWidget(year_label_);
    top->addWidget(next);
    top->addWidget(status_, 1);
    top->addWidget(add);
    layout->addLayout(top);
    slot_ = new LoadSlot(this);
    layout->addWidget(slot_);
    // Retrying asks for the year in the heading, which _set_year() sets even when the read then
    // fails.
    connect(slot_, &LoadSlot::retry, this, [this] { _set_year(year_); });

    tabs_ = new QTabWidget(this);
    auto* plan = new QWidget(tabs_);
    auto* plan_layout = new QVBoxLayout(plan);
    grid_ = new QTableWidget(plan);
    grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid_->setSelectionMode(QAbstractItemView::SingleSelection);
    grid_->setSelectionBehavior(QAbstractItemView::SelectItems);
    // Makes the grid emit customContextMenuRequested, which is connected below, instead of
    // handling the right click itself.
    grid_->setContextMenuPolicy(Qt::CustomContextMenu);
    grid_->verticalHeader()->setDefaultSectionSize(26);
    grid_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid_->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The day columns are only 20 or 24 pixels wide; with a larger minimum from the style the
    // header would not let them be that narrow.
    grid_->horizontalHeader()->setMinimumSectionSize(20);
    plan_layout->addWidget(grid_, 1);
    legend_ = new QLabel(plan);
    legend_->setTextFormat(Qt::RichText);
    QStringList parts;
    // The colour is looked up by the untranslated type, as for the cells, and only the label is
    // translated.
    for (const char* t : {"Urlaub", "Krankheit", "Fortbildung", "Sonderurlaub", "Überstundenabbau"})
        parts << QStringLiteral("<span style='color:white; background:%1'>&nbsp;%2&nbsp;</span>")
                     .arg(calendar::absence_color(QString::fromUtf8(t)), quendal::tr(t).toHtmlEscaped());
    // The same red is written out in _fill_grid() for requested days; both must be changed
    // together or the legend no longer fits the plan.
    parts << QStringLiteral("<span style='color:white; background:#f1948a'>&nbsp;%1&nbsp;</span>")
                 .arg(quendal::tr("? beantragt").toHtmlEscaped());
    legend_->setText(parts.join(QStringLiteral(" · "))
                     + quendal::tr(" · Doppelklick: eintragen · Rechtsklick: genehmigen/ändern").toHtmlEscaped());
    plan_layout->addWidget(legend_);
    // The order of the addTab() calls matters: _fill_requests() renames tab 2 and _fill_hints()
    // tab 3, counted from 0.
    tabs_->addTab(plan, quendal::tr("Jahresplan"));

    // Nine columns: the name and the eight values that _fill_accounts() writes in the order of
    // these headings.
    accounts_ = new QTableWidget(0, 9, tabs_);
    accounts_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    accounts_->setHorizontalHeaderLabels({quendal::tr("Mitarbeiter"), quendal::tr("Anspruch"), quendal::tr("Genehmigt"),
                                          quendal::tr("Beantragt"), quendal::tr("Rest"), quendal::tr("Krankheit"),
                                          quendal::tr("Fortbildung"), quendal::tr("Sonderurlaub"), quendal::tr("Überstundenabbau")});
    accounts_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    tabs_->addTab(accounts_, quendal::tr("Urlaubskonten"));

    auto* scroll = new QScrollArea(tabs_);
    scroll->setWidgetResizable(true);
    requests_ = new QWidget(scroll);
    request_rows_ = new QVBoxLayout(requests_);
    scroll->setWidget(requests_);
    tabs_->addTab(scroll, quendal::tr("Anträge"));

    hints_ = new QTextBrowser(tabs_);
    hints_->setOpenLinks(false);
    tabs_->addTab(hints_, quendal::tr("Hinweise"));
    layout->addWidget(tabs_, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(quendal::tr("Schließen"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    connect(back, &QPushButton::clicked, this, [this] { _set_year(year_ - 1); });
    connect(next, &QPushButton::clicked, this, [this] { _set_year(year_ + 1); });
    connect(add, &QPushButton::clicked, this, [this] { open_absence({}, {}, {}); });
    connect(grid_, &QTableWidget::cellDoubleClicked, this, &TeamAbsenceDialog::cell_double_clicked);
    connect(grid_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // For a scroll area the signal gives the position in the viewport, which is what indexAt()
        // expects, and is why the menu is placed through viewport() and not through the grid.
        const QModelIndex at = grid_->indexAt(pos);
        if (!at.isValid())
            return;
        if (std::unique_ptr<QMenu> menu = entry_menu(at.row(), at.column()))
            menu->exec(grid_->viewport()->mapToGlobal(pos));
    });

    // A year of 0 or less means the current one.
    _set_year(year > 0 ? year : dates::today().year());
}

// Members such as looks_ are destroyed before the QWidget base deletes the child widgets. Without
// this the grid would for a moment hold cells whose looks are already gone.
TeamAbsenceDialog::~TeamAbsenceDialog()
{
    grid_->clearContents(); // the cells before the looks they point to
}

// Sets the heading at once and fills the tabs when the answer comes. If the year is the one
// already shown, as after a change, the old plan stays visible until then.
void TeamAbsenceDialog::_set_year(int year)
{
    year_ = year;
    year_label_->setText(QString::number(year));
    // Another year's plan must not stand under this year's heading meanwhile.
    if (year != shown_year_)
        show_report({});
    loading_ = true;
    tabs_->setEnabled(false); // the plan's cells belong to the answer
    slot_->loading();
    // Both functions hold their own copy of the year, since year_ may have moved on by the time
    // they run.
    read_newest<servcon::ApiAnswer>(
        this, reads_,
        [year] {
            return servcon::_api(QStringLiteral("GET"), QStringLiteral("calendar/absences"),
                                 QJsonObject{{QStringLiteral("year"), year}}, std::nullopt, 30s);
        },
        [this, year](const servcon::ApiAnswer& answer) {
            loading_ = false;
            tabs_->setEnabled(true);
            // Set for a failed read too: the tabs are then emptied below, which is the right
            // display for this year until a retry succeeds.
            shown_year_ = year;
            // Only a 200 with a JSON object counts as a report. Anything else empties all tabs and
            // shows the error in the slot, which offers the retry.
            if (answer.status != 200 || !answer.ok() || !answer.body.isObject()) {
                show_report({});
                slot_->failed(servcon::_error_text(answer.status, answer.body));
            } else {
                slot_->done();
                show_report(answer.body.toObject());
            }
            // Sent after success and failure alike, and last, so a listener finds the tabs already
            // filled or emptied.
            Q_EMIT loaded();
        });
}

// An empty report is valid input: it clears the plan and the lists and is used for that while
// another year loads.
void TeamAbsenceDialog::show_report(const QJsonObject& report)
{
    report_ = report;
    // The note appears only if the report says false. A missing key is undefined and not equal to
    // false, so an empty report shows no warning.
    status_->setText(report.value(QStringLiteral("holidays_loaded")) == QJsonValue(false)
                         ? quendal::tr("Feiertage nicht geladen – Arbeitstage zählen nur Mo–Fr")
                         : QString());
    _fill_grid();
    _fill_accounts();
    _fill_requests();
    _fill_hints();
}

// Refills the grid alone. The other tabs keep what they had, and the days are laid out for year_,
// whatever year the report is for.
void TeamAbsenceDialog::fill_plan(const QJsonObject& report)
{
    report_ = report;
    _fill_grid();
}

// Grid rows follow the order of "users" in the report. A row outside the list gives an empty name,
// as the array then returns an undefined value.
QString TeamAbsenceDialog::row_user(int row) const
{
    return json_text(report_.value(QStringLiteral("users")).toArray().at(row).toObject(), "user");
}

// Null for a cell without an absence, a missing cell or an index out of range. The pointer leads
// into entries_ and is good only until the next _fill_grid() clears that list.
const QJsonObject* TeamAbsenceDialog::entry_at(int row, int column) const
{
    const QTableWidgetItem* item = grid_->item(row, column);
    const QVariant v = item ? item->data(kEntryRole) : QVariant();
    const int i = v.isValid() ? v.toInt() : -1;
    return i >= 0 && size_t(i) < entries_.size() ? &entries_[size_t(i)] : nullptr;
}

// Works in two stages. First it collects the entries, their looks and, for each user and day, the
// number of the look to show; then it drops the old cells, swaps in the new looks and creates
// cells that point to them.
void TeamAbsenceDialog::_fill_grid()
{
    const QJsonArray users = report_.value(QStringLiteral("users")).toArray();
    const QDate first(year_, 1, 1);
    const int days = first.daysInYear();
    const QSet<QDate> holidays = calendar_ ? calendar_->holiday_dates() : QSet<QDate>();
    const QDate today = dates::today();
    const QColor grey(appearance::is_dark() ? QStringLiteral("#3a3a3a") : QStringLiteral("#e6e6e6"));
    // Starts with Monday, as QDate::dayOfWeek() does with 1: Sunday is 7 and reads the last S at
    // index 6.
    static const char letters[] = "MDMDFSS";

    // What every cell shows is worked out first, before the old cells go:
    // between freeing them and making the new ones comes no larger
    // allocation, so the new cells reuse the freed blocks. A later entry on
    // the same day is the one shown.
    const QVariant white = QBrush(Qt::white);
    qsizetype entry_count = 0;
    for (const QJsonValue& u : users)
        entry_count += u.toObject().value(QStringLiteral("entries")).toArray().size();
    std::vector<CellLook> looks; // a free day, today, then one per absence shown
    // An upper limit: every entry of the report, also those skipped below, and the two fixed
    // looks. The list therefore never has to grow while it is filled.
    looks.reserve(size_t(entry_count) + 2);
    looks.emplace_back();
    looks.emplace_back();
    // One flat table, row after row, with -1 for a day without absence. With 365 days, row 2 and
    // day 10 are at 2 * 365 + 10 = 740.
    std::vector<int> cell_look(size_t(users.size()) * size_t(days), -1);
    QHash<QString, QVariant> brushes; // by colour: a handful for the whole plan
    QStringList names;
    names.reserve(users.size());
    entries_.clear();
    for (int r = 0; r < users.size(); ++r) {
        const QJsonObject u = users.at(r).toObject();
        QString name = json_text(u, "name");
        if (name.isEmpty())
            name = json_text(u, "user");
        int* row_looks = cell_look.data() + size_t(r) * size_t(days);
        for (const QJsonValue& v : u.value(QStringLiteral("entries")).toArray()) {
            const QJsonObject e = v.toObject();
            const QString status = status_of(e);
            // Rejected requests take no place in the plan; their owner finds them in the requests
            // tab.
            if (status == QLatin1String("Abgelehnt"))
                continue;
            const QDate from = calendar::record_date(e.value(QStringLiteral("start_date")));
            const QDate to = calendar::record_date(e.value(QStringLiteral("end_date")));
            if (!from.isValid() || !to.isValid())
                continue;
            // Taken before the entry is added, so it is the entry's own position. Skipped entries
            // never get a number, and the indexes stay without gaps.
            const int index = int(entries_.size());
            entries_.push_back(e);
            const bool requested = status == QLatin1String("Beantragt");
            const QString color = requested ? QStringLiteral("#f1948a") : calendar::absence_color(type_of(e));
            // The lookup adds an invalid value for a new colour, which the next test fills. The
            // reference holds only until the hash grows, so it is used up before the next entry.
            QVariant& brush = brushes[color];
            if (!brush.isValid())
                brush = QBrush(QColor(color));
            const int look = int(looks.size());
            looks.push_back(CellLook{brush, white, requested ? QStringLiteral("?") : QString(), {}, index, name, e, from, to, status});
            // Cuts the absence to the shown year. One from 2025-12-29 to 2026-01-02 fills columns
            // 0 and 1 of 2026; one that lies wholly in another year fills none. Later entries
            // overwrite the numbers of earlier ones.
            for (QDate d = std::max(from, first); d <= to && d.year() == year_; d = d.addDays(1))
                row_looks[first.daysTo(d)] = look;
        }
        names << name;
    }
    QStringList headings;
    headings.reserve(days);
    QList<bool> free_day(days);
    for (int c = 0; c < days; ++c) {
        const QDate d = first.addDays(c);
        // Three lines: the month on its first day only, the weekday letter and the day. 1 January
        // 2026, a Thursday, gives "Jan", "D" and "1".
        headings << (d.day() == 1 ? month_short(d.month()) : QString()) + QLatin1Char('\n')
                        + QLatin1Char(letters[d.dayOfWeek() - 1]) + QLatin1Char('\n') + QString::number(d.day());
        // Days 6 and 7 are Saturday and Sunday.
        free_day[c] = d.dayOfWeek() > 5 || holidays.contains(d);
    }
    // -1 if another year is shown; no column then matches as today.
    const int today_column = today.year() == year_ ? first.daysTo(today) : -1;
    constexpr int free_look = 0, today_look = 1;
    looks[free_look].background = QBrush(grey);
    // Today's cell uses the today look even on a weekend or holiday, so the grey has to be copied
    // here or that day would look like a workday.
    if (today_column >= 0 && free_day[today_column])
        looks[today_look].background = looks[free_look].background;
    looks[today_look].tip = quendal::tr("Heute");

    grid_->setUpdatesEnabled(false);
    // The heading items stay and take their new texts: an unchanged heading
    // is no change, and the header keeps its measured height instead of
    // laying out every heading text again.
    grid_->selectionModel()->clear();
    grid_->clearContents();
    looks_.swap(looks); // the old looks go with this function, after their cells
    grid_->setColumnCount(days);
    grid_->setRowCount(int(users.size()));
    grid_->setHorizontalHeaderLabels(headings);
    // The first of a month is a little wider, since its heading also holds the month's name.
    for (int c = 0; c < days; ++c)
        grid_->setColumnWidth(c, first.addDays(c).day() == 1 ? 24 : 20);
    for (int r = 0; r < users.size(); ++r) {
        // Row headings are reused like the column headings; a new item is made only for a row that
        // has none yet.
        if (QTableWidgetItem* head = grid_->verticalHeaderItem(r))
            head->setText(names.at(r));
        else
            grid_->setVerticalHeaderItem(r, new QTableWidgetItem(names.at(r)));
    }
    // Each new cell would tell the view of its change, and the view would
    // work out the cell's place to repaint it, while its updates are off and
    // it repaints everything after. One notice for the whole grid instead.
    QAbstractItemModel* model = grid_->model();
    {
        // The block around this must end before dataChanged is sent below, as the blocker would
        // swallow that signal as well.
        const QSignalBlocker quiet(model);
        for (int r = 0; r < users.size(); ++r) {
            const int* row_looks = cell_look.data() + size_t(r) * size_t(days);
            for (int c = 0; c < days; ++c) {
                QTableWidgetItem* item = nullptr;
                // An absence comes before today and today before a free day. An ordinary workday
                // gets a plain item without a look.
                if (const int look = row_looks[c]; look >= 0)
                    item = new PlanCell(&looks_[size_t(look)]);
                else if (c == today_column)
                    item = new PlanCell(&looks_[today_look]);
                else if (free_day[c])
                    item = new PlanCell(&looks_[free_look]);
                else
                    item = new QTableWidgetItem;
                // The table takes ownership of the item and deletes it at the next
                // clearContents().
                grid_->setItem(r, c, item);
            }
        }
    }
    // Without users there is no last row, and the index would be invalid.
    if (!users.isEmpty())
        Q_EMIT model->dataChanged(model->index(0, 0), model->index(int(users.size()) - 1, days - 1));
    // Without rows there is nothing to scroll to, so today is neither made bold nor brought into
    // view.
    const int bold_column = today_column >= 0 && !users.isEmpty() ? today_column : -1;
    for (int c = 0; c < days; ++c) {
        QTableWidgetItem* head = grid_->horizontalHeaderItem(c);
        if (!head)
            continue;
        // The heading items survive from fill to fill, so the bold font of an earlier today has to
        // be taken back when another year is shown or the day has changed.
        if (c == bold_column) {
            QFont f = head->font();
            f.setBold(true);
            head->setFont(f);
        } else if (head->data(Qt::FontRole).isValid()) {
            head->setData(Qt::FontRole, QVariant()); // today of an earlier fill
        }
    }
    // Leaves three days visible before today where there are that many; on 2 January, column 1,
    // the result is held at column 0.
    if (bold_column >= 0)
        grid_->scrollTo(grid_->model()->index(0, std::max(0, today_column - 3)), QAbstractItemView::PositionAtTop);
    grid_->setUpdatesEnabled(true);
}

// One row per user, in the same order as the grid. Cells are replaced by new items, and the table
// deletes the old ones.
void TeamAbsenceDialog::_fill_accounts()
{
    const QJsonArray users = report_.value(QStringLiteral("users")).toArray();
    accounts_->setRowCount(int(users.size()));
    for (int r = 0; r < users.size(); ++r) {
        const QJsonObject u = users.at(r).toObject();
        const QJsonObject by_type = u.value(QStringLiteral("by_type")).toObject();
        QString name = json_text(u, "name");
        if (name.isEmpty())
            name = json_text(u, "user");
        // The order must match the headings set in the constructor: four leave figures, then the
        // days of the four other types.
        const QJsonValue values[] = {u.value(QStringLiteral("entitlement")), u.value(QStringLiteral("taken")),
                                     u.value(QStringLiteral("requested")), u.value(QStringLiteral("remaining")),
                                     by_type.value(QStringLiteral("Krankheit")), by_type.value(QStringLiteral("Fortbildung")),
                                     by_type.value(QStringLiteral("Sonderurlaub")), by_type.value(QStringLiteral("Überstundenabbau"))};
        accounts_->setItem(r, 0, new QTableWidgetItem(name));
        for (int c = 0; c < 8; ++c) {
            auto* item = new QTableWidgetItem(number_or_dash(values[c]));
            item->setTextAlignment(Qt::AlignCenter);
            // Index 3 is the remaining leave. Only a whole number below zero turns red: -2 does,
            // while -1.5 or a text keeps the normal colour.
            if (c == 3 && values[c].isDouble() && values[c].toDouble() < 0 && values[c].toDouble() == std::floor(values[c].toDouble()))
                item->setForeground(QColor(QStringLiteral("#c0392b")));
            accounts_->setItem(r, c + 1, item);
        }
    }
    // A missing key counts as false, so without a report the table also explains why accounts may
    // be absent.
    accounts_->setToolTip(report_.value(QStringLiteral("can_approve")).toBool()
                              ? QString()
                              : quendal::tr("Die Konten anderer sehen Ärzte und Administratoren."));
}

// Rebuilds the list from nothing each time: old rows are deleted, the entries this user may see
// are collected and sorted by start, and each gets a frame, with buttons if it can be decided.
void TeamAbsenceDialog::_fill_requests()
{
    // A layout item does not own its widget, so both are deleted. The loop also removes the
    // stretch at the end, whose widget() is null, which delete accepts.
    while (QLayoutItem* item = request_rows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const bool approver = report_.value(QStringLiteral("can_approve")).toBool();
    const QString me = json_text(config::user(), "username");
    struct Row {
        QJsonObject entry;
        QJsonObject user;
    };
    QList<Row> rows;
    for (const QJsonValue& uv : report_.value(QStringLiteral("users")).toArray()) {
        const QJsonObject u = uv.toObject();
        const bool own = json_text(u, "user") == me;
        for (const QJsonValue& ev : u.value(QStringLiteral("entries")).toArray()) {
            const QString status = status_of(ev.toObject());
            // An approver sees all open requests, others only their own. A rejected one is shown
            // to its owner alone, even if an approver is looking.
            if ((status == QLatin1String("Beantragt") && (approver || own)) || (status == QLatin1String("Abgelehnt") && own))
                rows << Row{ev.toObject(), u};
        }
    }
    // The texts are compared, which is the order of time for dates written year first. Entries
    // with the same start keep the report's order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return json_text(a.entry, "start_date") < json_text(b.entry, "start_date"); });
    int requested = 0;
    for (const Row& row : std::as_const(rows)) {
        const QString status = status_of(row.entry);
        const bool open = status == QLatin1String("Beantragt");
        // Counts open requests only: two open and one rejected give three rows, but "Anträge (2)"
        // on the tab.
        requested += open;
        auto* frame = new QFrame(requests_);
        frame->setFrameShape(QFrame::StyledPanel);
        auto* h = new QHBoxLayout(frame);
        QString name = json_text(row.user, "name");
        if (name.isEmpty())
            name = json_text(row.user, "user");
        const QDate from = calendar::record_date(row.entry.value(QStringLiteral("start_date")));
        const QDate to = calendar::record_date(row.entry.value(QStringLiteral("end_date")));
        const QJsonValue workdays = row.entry.value(QStringLiteral("workdays"));
        // All seven values go into one arg() call, which replaces the places in a single pass. In
        // a chain of calls, a name containing "%2" would be taken for a place itself.
        QString html = QStringLiteral("<b>%1</b> – %2: %3 – %4 (%5 %6) · <i>%7</i>")
                           .arg(name.toHtmlEscaped(), type_of(row.entry).toHtmlEscaped(),
                                from.toString(QStringLiteral("dd.MM.yyyy")), to.toString(QStringLiteral("dd.MM.yyyy")),
                                workdays.isDouble() || workdays.isString() ? json_text(workdays).toHtmlEscaped() : QStringLiteral("?"),
                                quendal::tr("Arbeitstage"), status.toHtmlEscaped());
        // Escaping comes before the line breaks are put in; the other way round the <br> tags
        // would appear as text.
        if (const QString d = json_text(row.entry, "description"); !d.isEmpty())
            html += QStringLiteral("<br><span style='color:gray'>") + d.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"))
                    + QStringLiteral("</span>");
        const QJsonValue remaining = row.user.value(QStringLiteral("remaining"));
        // Shown to approvers for open requests. The number is the report's "remaining" as it
        // stands; nothing is subtracted here.
        if (approver && open && (remaining.isDouble() || remaining.isString()))
            html += QStringLiteral("<br><span style='color:gray'>")
                    + quendal::tr("Urlaubskonto: danach {0} Tage übrig").replace(QStringLiteral("{0}"), json_text(remaining).toHtmlEscaped())
                    + QStringLiteral("</span>");
        auto* label = new QLabel(html, frame);
        label->setTextFormat(Qt::RichText);
        label->setWordWrap(true);
        h->addWidget(label, 1);
        if (approver && open) {
            // The buttons outlive the local list, so their handlers take a copy of the entry.
            const QJsonObject entry = row.entry;
            auto* yes = new QPushButton(quendal::tr("Genehmigen"), frame);
            auto* no = new QPushButton(quendal::tr("Ablehnen"), frame);
            connect(yes, &QPushButton::clicked, this, [this, entry] { decide(entry, QStringLiteral("Genehmigt")); });
            connect(no, &QPushButton::clicked, this, [this, entry] { decide(entry, QStringLiteral("Abgelehnt")); });
            h->addWidget(yes);
            h->addWidget(no);
        }
        request_rows_->addWidget(frame);
    }
    if (rows.isEmpty()) {
        auto* none = new QLabel(quendal::tr("Keine offenen Anträge."), requests_);
        request_rows_->addWidget(none);
    }
    // Takes up the free height, so that a few requests stay at the top instead of spreading over
    // the tab.
    request_rows_->addStretch();
    tabs_->setTabText(2, quendal::tr("Anträge ({0})").replace(QStringLiteral("{0}"), QString::number(requested)));
}

// Writes the two lists as one HTML text. Everything taken from the report is escaped, names one by
// one before they are joined, because the browser reads the whole as markup.
void TeamAbsenceDialog::_fill_hints()
{
    const QJsonArray uncovered = report_.value(QStringLiteral("uncovered")).toArray();
    const QJsonArray overlaps = report_.value(QStringLiteral("overlaps")).toArray();
    QString html = QStringLiteral("<h3>") + quendal::tr("Sprechstunden ohne Arzt").toHtmlEscaped() + QStringLiteral("</h3>");
    if (uncovered.isEmpty()) {
        html += QStringLiteral("<p>") + quendal::tr("Alle Sprechstunden sind besetzt.").toHtmlEscaped() + QStringLiteral("</p>");
    } else {
        html += QStringLiteral("<ul>");
        for (const QJsonValue& v : uncovered) {
            const QJsonObject g = v.toObject();
            QStringList doctors;
            for (const QJsonValue& d : g.value(QStringLiteral("doctors")).toArray())
                doctors << json_text(d).toHtmlEscaped();
            html += QStringLiteral("<li><b>") + period(json_text(g, "start"), json_text(g, "end")) + QStringLiteral("</b> · ")
                    + json_text(g, "office_hours").toHtmlEscaped() + quendal::tr(" · fehlt: ").toHtmlEscaped() + doctors.join(QStringLiteral(", "));
            if (g.value(QStringLiteral("only_requested")).toBool())
                html += QStringLiteral(" <i>") + quendal::tr("(nur beantragt)").toHtmlEscaped() + QStringLiteral("</i>");
            html += QStringLiteral("</li>");
        }
        html += QStringLiteral("</ul><p style='color:gray'>")
                + quendal::tr("Vertretung in Einstellungen → Kalender → wöchentliche Zuordnung eintragen.").toHtmlEscaped()
                + QStringLiteral("</p>");
    }
    html += QStringLiteral("<h3>") + quendal::tr("Gleichzeitig abwesend (2 oder mehr)").toHtmlEscaped() + QStringLiteral("</h3>");
    if (overlaps.isEmpty()) {
        html += QStringLiteral("<p>") + quendal::tr("Keine Überschneidungen.").toHtmlEscaped() + QStringLiteral("</p>");
    } else {
        html += QStringLiteral("<ul>");
        for (const QJsonValue& v : overlaps) {
            const QJsonObject o = v.toObject();
            QStringList names;
            for (const QJsonValue& n : o.value(QStringLiteral("users")).toArray())
                names << json_text(n).toHtmlEscaped();
            html += QStringLiteral("<li><b>") + period(json_text(o, "start"), json_text(o, "end")) + QStringLiteral("</b> · ")
                    + names.join(QStringLiteral(", ")) + QStringLiteral("</li>");
        }
        html += QStringLiteral("</ul>");
    }
    hints_->setHtml(html);
    // Counts the entries of both lists, so one gap and two overlaps give "Hinweise (3)"; with none
    // the tab has no number.
    const int n = int(uncovered.size() + overlaps.size());
    tabs_->setTabText(3, n ? quendal::tr("Hinweise ({0})").replace(QStringLiteral("{0}"), QString::number(n)) : quendal::tr("Hinweise"));
}

// On an absence it opens that entry if the calendar allows editing and otherwise does nothing; on
// an empty day it starts a new one for the row's user. The column counts days from 1 January, so
// column 31 is 1 February.
void TeamAbsenceDialog::cell_double_clicked(int row, int column)
{
    const QDate day = QDate(year_, 1, 1).addDays(column);
    if (const QJsonObject* e = entry_at(row, column)) {
        if (calendar_ && calendar_->can_edit(*e))
            open_absence(*e, {}, {});
        return;
    }
    const QString user = row_user(row);
    // Users without the right to approve may enter absences in their own row only, and are told
    // so.
    if (!calendar::_can_approve() && user != json_text(config::user(), "username")) {
        msg::info(this, quendal::tr("Abwesenheiten für andere tragen Ärzte oder Administratoren ein."), quendal::tr("Abwesenheit"));
        return;
    }
    open_absence({}, user, day);
}

// Gives null when the cell holds no absence or this user can do nothing with it, so the caller
// opens no empty menu. Deciding needs the report's permission and an open request; editing and
// deleting are asked of the calendar.
std::unique_ptr<QMenu> TeamAbsenceDialog::entry_menu(int row, int column)
{
    const QJsonObject* found = entry_at(row, column);
    if (!found)
        return nullptr;
    // A copy, as the actions may run after a new report has replaced entries_.
    const QJsonObject e = *found;
    auto menu = std::make_unique<QMenu>(this);
    if (report_.value(QStringLiteral("can_approve")).toBool() && status_of(e) == QLatin1String("Beantragt")) {
        menu->addAction(quendal::tr("✅ Genehmigen"), this, [this, e] { decide(e, QStringLiteral("Genehmigt")); });
        menu->addAction(quendal::tr("❌ Ablehnen"), this, [this, e] { decide(e, QStringLiteral("Abgelehnt")); });
        menu->addSeparator();
    }
    if (calendar_ && calendar_->can_edit(e)) {
        menu->addAction(quendal::tr("✏️ Bearbeiten"), this, [this, e] { open_absence(e, {}, {}); });
        menu->addAction(quendal::tr("🗑️ Löschen"), this, [this, e] { delete_entry(e); });
    }
    bool any = false;
    for (QAction* a : menu->actions())
        any = any || !a->isSeparator();
    return any ? std::move(menu) : nullptr;
}

// A record that is not empty is handed to edit_absence(), and user and day are then ignored.
// Otherwise a dialog for a new absence opens, with user and day as its starting values if given.
void TeamAbsenceDialog::open_absence(const QJsonObject& record, const QString& user, const QDate& day)
{
    if (!record.isEmpty()) {
        edit_absence(record);
        return;
    }
    VacationDialog dialog(parentWidget(), calendar_, record, user, day);
    if (dialogs::run_modal(&dialog) != QDialog::Accepted || !calendar_)
        return;
    // The save reports back later, when the plan may be closed; the guarded pointer is then null
    // and nothing is refreshed here.
    QPointer<TeamAbsenceDialog> self(this);
    calendar_->save_appointment(dialog.get_data(), [self](bool saved) {
        if (self && saved)
            self->after_change();
    });
}

void TeamAbsenceDialog::edit_absence(const QJsonObject& record)
{
    if (!calendar_)
        return;
    // As the calendar edits an entry: only what the dialog changed is sent,
    // after a look at the entry as stored now (a colleague may have saved it
    // meanwhile, and the plan shows it as read when it opened).
    // The save runs on a worker and ends after this call: the writer stays with it.
    // It belongs to the calendar behind the plan: closing the plan meanwhile
    // does not drop it.
    auto writer = std::make_shared<calendar::CalendarWriter>(this, nullptr, std::function<void()>{});
    writer->setParent(nullptr); // owned by the save alone, not deleted with the plan
    QPointer<TeamAbsenceDialog> self(this);
    edit::edit_in_dialog(
        parentWidget() ? parentWidget() : this, record,
        [this](const QJsonObject& shown) {
            // The dialog is shared by both functions and by the editor itself, so its fields can
            // still be read after it has closed.
            auto d = std::make_shared<VacationDialog>(parentWidget(), calendar_, shown);
            return edit::Editor{[d] { return dialogs::run_modal(d.get()); }, [d] { return d->get_data(); }, d};
        },
        writer->appointment_route(record.value(QStringLiteral("id"))), calendar::CalendarWriter::appointment_labels(),
        [self, writer, calendar = calendar_](const edit::Outcome& out) {
            if (!self) { // the plan closed meanwhile: the calendar (its parent) shows it
                if (out.result == edit::Result::Saved && calendar)
                    calendar->reload();
                return;
            }
            writer->finish_save(out);
            // Any other outcome leaves the plan as it is, since no change was stored.
            if (out.result == edit::Result::Saved)
                self->after_change();
        });
}

// Comes after each successful write. It notes the change, lets the calendar reload and reads the
// shown year again, so figures and hints come from the server and are not worked out here.
void TeamAbsenceDialog::after_change()
{
    changed_ = true;
    if (calendar_)
        calendar_->reload();
    _set_year(year_);
}

// The decision is the status text itself, "Genehmigt" or "Abgelehnt". The id is encoded so that it
// stays one segment of the path whatever characters it has.
void TeamAbsenceDialog::decide(const QJsonObject& entry, const QString& decision)
{
    const QString id = calendar::id_key(entry.value(QStringLiteral("id")));
    write_entry(id, QStringLiteral("POST"), QStringLiteral("calendar/appointments/%1/decision").arg(encode_segment(id)),
                QJsonObject{{QStringLiteral("status"), decision}}, quendal::tr("Urlaub"));
}

// Nothing is sent before the user has confirmed. The request has no body.
void TeamAbsenceDialog::delete_entry(const QJsonObject& entry)
{
    if (!msg::ask(this, quendal::tr("Löschen"), quendal::tr("„{0}“ löschen?").replace(QStringLiteral("{0}"), json_text(entry, "title"))))
        return;
    const QString id = calendar::id_key(entry.value(QStringLiteral("id")));
    write_entry(id, QStringLiteral("DELETE"), QStringLiteral("calendar/appointments/") + encode_segment(id), std::nullopt,
                quendal::tr("Löschen"));
}

// Sends one change on a worker, so the window stays usable, and handles the answer on the GUI
// thread, where widgets may be touched.
void TeamAbsenceDialog::write_entry(const QString& id, const QString& method, const QString& path,
                                    const std::optional<QJsonValue>& data, const QString& title)
{
    // A second click on the same entry is ignored while its first request is under way; other
    // entries can be written meanwhile.
    if (writing_.contains(id))
        return;
    writing_.insert(id);
    QPointer<TeamAbsenceDialog> self(this);
    // The calendar outlives the dialog: closed before the answer, the
    // calendar is still reloaded.
    QPointer<QObject> calendar_alive(dynamic_cast<QObject*>(calendar_));
    // Held in a local so that the lambdas copy the pointer and never go through the dialog, which
    // may be gone. It is used only after calendar_alive has shown that the calendar still exists.
    booking::CalendarAccess* calendar = calendar_;
    WorkerKeeper::instance().start([=] {
        const servcon::ApiAnswer answer = servcon::_api(method, path, {}, data, 30s);
        WorkerKeeper::post_to_gui([=] {
            // 200 means success for both methods; 204, an answer without content, only for
            // deleting.
            const bool done = answer.ok() && (answer.status == 200 || (method == QLatin1String("DELETE") && answer.status == 204));
            if (!self) {
                // Without a clear answer the change may have been stored all the same, so the
                // calendar is reloaded in that case too.
                if ((done || answer.unknown()) && calendar_alive)
                    calendar->reload();
                return;
            }
            // Released before any message is shown, so that a failed change can be tried again.
            self->writing_.remove(id);
            if (!done) {
                msg::warning(self, answer.ok() ? servcon::_error_text(answer.status, answer.body) : servcon::_error_text(answer),
                             title);
                // Without an answer the year read anew shows whether it arrived.
                if (!answer.unknown())
                    return;
            }
            self->after_change();
        });
    });
}

} // namespace quendal::absence
