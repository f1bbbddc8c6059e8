/*
 * Shows the home visits as a filtered, sorted table and creates, edits and deletes them, singly or
 * for a patient group. load() reads on a worker, show_read() takes the result into visits_,
 * apply_filters() picks and sorts shown_ from it, and fill_table() builds the rows; a filter
 * change starts at apply_filters() and asks the server nothing. Writes run asynchronously and end
 * in load() when they came through, so the table follows the server and is not patched locally.
 * Their callbacks hold a QPointer, since the window or dialog may be gone when the answer arrives.
 */
#include "patient/homevisit/homevisit_window.h"

#include "core/clock.h"
#include "core/edit/create_once.h"
#include "core/edit/delete_once.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/session/config.h"
#include "core/shell/appearance.h"
#include "core/ui/dialogs.h"
#include "core/ui/failure_label.h"
#include "core/worker_keeper.h"
#include "patient/homevisit/homevisit_api.h"
#include "patient/homevisit/homevisit_dialog.h"
#include "patient/homevisit/homevisit_record.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QIcon>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace quendal {

namespace {

using homevisit::full_name;
using homevisit::text_of;

// One colour role in both looks. The constants below fill it by position, so the order of the
// fields (background light, dark, then text light, dark) must not change.
struct Set {
    const char* light_bg;
    const char* dark_bg;
    const char* light_fg;
    const char* dark_fg;
};
// In the table, green stands for finished.
const Set kGreen{"#D4EDDA", "#2D5016", "#155724", "#7BC043"};
// Amber marks a visit in progress and the priority "Hoch".
const Set kAmber{"#FFF3CD", "#5C4A1F", "#856404", "#FFD54F"};
const Set kRed{"#F8D7DA", "#5C1F1F", "#721C24", "#EF5350"};
const Set kGrey{"#E9ECEF", "#3A3A3A", "#6C757D", "#B0B0B0"};

// A colour set's brushes in the current look, made once per table fill and
// shared by its items rather than parsed again for each cell.
struct Brushes {
    Brushes(const Set& s, bool dark)
        : bg(QColor(QLatin1String(dark ? s.dark_bg : s.light_bg))),
          fg(QColor(QLatin1String(dark ? s.dark_fg : s.light_fg)))
    {
    }
    QBrush bg, fg;
};

// Sets both colours of an item; fill_table() calls it while the item is still outside the table.
void paint(QTableWidgetItem* item, const Brushes& b)
{
    item->setBackground(b.bg);
    item->setForeground(b.fg);
}

const char* row_colour(const QString& status, bool dark)
{
    if (status == QLatin1String("Abgeschlossen"))
        return dark ? "#1B3A1B" : "#D4EDDA";
    if (status == QLatin1String("In Bearbeitung"))
        return dark ? "#3A3520" : "#FFF3CD";
    return dark ? "#3A1B1B" : "#F8D7DA";
}

// A rounded grey border around the table, painted rather than styled.
class RoundedFrame : public QFrame {
public:
    RoundedFrame(QColor border, QWidget* parent) : QFrame(parent), border_(border) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        // QFrame's own painting is not called, so only this border is drawn. The layout inside
        // must leave a margin, or the table would cover it.
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(border_, 1));
        // A pen one pixel wide is centred on its path, so the path is moved in by half a pixel: a
        // frame 100 wide is drawn from 0.5 to 99.5, and the line is neither cut at the edge nor
        // smeared over two pixels.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }

private:
    QColor border_;
};

// Starts from the given palette so that the roles other than button and button text keep the
// table's look.
QPalette button_palette(const QPalette& base, const char* text, const char* background)
{
    QPalette p = base;
    p.setColor(QPalette::ButtonText, QColor(QString::fromLatin1(text)));
    p.setColor(QPalette::Button, QColor(QString::fromLatin1(background)));
    return p;
}

QJsonArray read_users()
{
    // Returns when the server has answered, in the thread of the caller: load() uses it on its
    // worker, the constructor of GroupVisitDialog calls it directly. A reply that is not an array
    // gives an empty list.
    return servcon::get_jsondata(QStringLiteral("users/all"), QString()).toArray();
}

} // namespace

HomeVisitWindow::HomeVisitWindow(QWidget* parent) : QWidget(parent), dark_(appearance::is_dark())
{
    // dark_ is read before this body runs, as the frame colour below and the brushes in
    // fill_table() depend on it.
    setObjectName(QStringLiteral("HomeVisitWindow"));
    setWindowTitle(quendal::tr("Hausbesuchsliste"));
    setWindowIcon(QIcon(config::resource_path(QStringLiteral("img/light/home-visit-20.svg"))));
    setMinimumSize(1200, 700);
    auto* v = new QVBoxLayout(this);

    auto* header = new QHBoxLayout();
    auto* title = new QLabel(quendal::tr("Hausbesuchsliste"), this);
    QFont f = title->font();
    f.setPointSize(18);
    f.setBold(true);
    title->setFont(f);
    header->addWidget(title);
    header->addStretch(1);
    auto* create = new QPushButton(quendal::tr("Neuer Hausbesuch"), this);
    create->setObjectName(QStringLiteral("newVisitButton"));
    auto* group = new QPushButton(quendal::tr("Gruppen-Hausbesuch"), this);
    group->setObjectName(QStringLiteral("groupVisitButton"));
    group->setToolTip(quendal::tr("Hausbesuche für eine Patientengruppe (z.B. Altenheim) erstellen"));
    auto* reload = new QPushButton(quendal::tr("Aktualisieren"), this);
    header->addWidget(create);
    header->addWidget(group);
    header->addWidget(reload);
    v->addLayout(header);

    auto* filters = new QHBoxLayout();
    filters->addWidget(new QLabel(quendal::tr("Arzt:"), this));
    doctors_ = new QComboBox(this);
    doctors_->addItem(quendal::tr("Alle Ärzte"), QVariant()); // the doctors come with the first load
    filters->addWidget(doctors_);
    filters->addWidget(new QLabel(quendal::tr("Datum:"), this));
    date_ = new QDateEdit(clock().today(), this);
    date_->setCalendarPopup(true);
    date_->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    filters->addWidget(date_);
    filters->addWidget(new QLabel(quendal::tr("Status:"), this));
    status_ = new QComboBox(this);
    // An empty QVariant reads as an empty string in apply_filters(), which means no filter on this
    // field. The same holds for the first entry of the doctors.
    status_->addItem(quendal::tr("Alle Status"), QVariant());
    // The label is for the eye, the item data holds the stored word that the filter compares; the
    // filter thus works in any language.
    for (const QString& w : homevisit::status_words())
        status_->addItem(homevisit::label(w), w);
    filters->addWidget(status_);
    today_ = new QPushButton(quendal::tr("Heute"), this);
    week_ = new QPushButton(quendal::tr("Diese Woche"), this);
    all_ = new QPushButton(quendal::tr("Alle"), this);
    filters->addWidget(today_);
    filters->addWidget(week_);
    filters->addWidget(all_);
    filters->addStretch(1);
    v->addLayout(filters);

    // Eight text columns and the actions as column 8. fill_table() counts on this number and on
    // the order of the headings.
    table_ = new QTableWidget(0, 9, this);
    table_->setHorizontalHeaderLabels({quendal::tr("Datum / Zeit"), quendal::tr("Patient"), quendal::tr("Arzt"),
                                       quendal::tr("Grund"), quendal::tr("ToDo"), quendal::tr("Status"),
                                       quendal::tr("Priorität"), quendal::tr("Dauer"), quendal::tr("Aktionen")});
    // This call sets the mode of all sections at once, so it has to come before the one that fixes
    // column 8.
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // The actions as wide as their two buttons (a stretched ninth cut
    // them); the other columns share the rest.
    {
        // A throwaway row of the same two buttons and margins as in fill_table(), never shown,
        // just measured. It has to change along with the real one, or the column gets the wrong
        // width. Its buttons are its children and go with it at the end of the block.
        QWidget sample;
        auto* h = new QHBoxLayout(&sample);
        h->setContentsMargins(2, 2, 2, 2);
        h->addWidget(new QPushButton(QIcon(config::resource_path(QStringLiteral("img/light/user_edit.svg"))),
                                     quendal::tr(" Bearbeiten"), &sample));
        h->addWidget(new QPushButton(QIcon(config::resource_path(QStringLiteral("img/light/user_delete.svg"))),
                                     quendal::tr(" Löschen"), &sample));
        table_->horizontalHeader()->setSectionResizeMode(8, QHeaderView::Fixed);
        // The measured width and 8 pixels to spare.
        table_->horizontalHeader()->resizeSection(8, sample.sizeHint().width() + 8);
    }
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setAlternatingRowColors(true);
    table_->verticalHeader()->hide();
    // One height for every row: setting it per row moves all cell widgets
    // below each time.
    table_->verticalHeader()->setDefaultSectionSize(44);
    // No style sheet on the table or above it: it would route every cell
    // widget of a thousand rows through the style-sheet style on each fill.
    QFont bold = table_->horizontalHeader()->font();
    bold.setBold(true);
    table_->horizontalHeader()->setFont(bold);
    table_->setFrameShape(QFrame::NoFrame);
    auto* frame = new RoundedFrame(dark_ ? QColor(0x55, 0x55, 0x55) : QColor(0xcc, 0xcc, 0xcc), this);
    auto* fl = new QVBoxLayout(frame);
    // The margin keeps the table off the painted border of RoundedFrame.
    fl->setContentsMargins(4, 4, 4, 4);
    fl->addWidget(table_);
    failure_ = quendal::failure_label(this);
    v->addWidget(failure_);
    v->addWidget(frame, 1);

    connect(create, &QPushButton::clicked, this, &HomeVisitWindow::create_visit);
    connect(group, &QPushButton::clicked, this, &HomeVisitWindow::group_visit);
    connect(reload, &QPushButton::clicked, this, &HomeVisitWindow::load);
    connect(doctors_, &QComboBox::currentIndexChanged, this, [this] {
        week_view_ = false;
        apply_filters();
    });
    connect(status_, &QComboBox::currentIndexChanged, this, [this] {
        week_view_ = false;
        apply_filters();
    });
    // Picking a day ends both wider views, as the field would otherwise show a date that the rows
    // do not follow.
    connect(date_, &QDateEdit::userDateChanged, this, [this] {
        all_dates_ = false;
        week_view_ = false;
        apply_filters();
    });
    connect(today_, &QPushButton::clicked, this, [this] {
        all_dates_ = false;
        week_view_ = false;
        // The signal of setDate() comes only when the date differs. When the field already shows
        // today, for instance after "Alle", nothing would be signalled, so the filters are applied
        // here explicitly.
        date_->setDate(clock().today());
        apply_filters();
    });
    // The date field keeps its day; it is merely ignored until all_dates_ is reset.
    connect(all_, &QPushButton::clicked, this, [this] {
        all_dates_ = true;
        week_view_ = false;
        apply_filters();
    });
    // The week is the current one by the clock, not the week of the day in the date field.
    connect(week_, &QPushButton::clicked, this, [this] {
        all_dates_ = false;
        week_view_ = true;
        apply_filters();
    });

    // Called last, when the table, the filters and the failure label that show_read() touches
    // exist.
    load();
    // Centred by the available area, which leaves out task bars and the like. Without a screen the
    // window stays where it is.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = geometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

bool HomeVisitWindow::earlier(const QJsonObject& a, const QJsonObject& b)
{
    // Compared as text, which orders ISO dates (year, month, day, zero-padded) by time without
    // parsing them.
    const QString da = text_of(a, "visit_date"), db = text_of(b, "visit_date");
    if (da != db)
        return da < db;
    const QString ta = text_of(a, "visit_time"), tb = text_of(b, "visit_time");
    // Within a day, visits with a time come before those without. When just one of the two has a
    // time, the answer depends on which; when both or neither have one, the texts decide, and two
    // empty ones are equal, as the sort requires.
    if (ta.isEmpty() != tb.isEmpty())
        return !ta.isEmpty();
    return ta < tb;
}

// The list with what its rows show, read together on a worker: the users
// for the doctors' names, one search per patient number without a name.
struct HomeVisitWindow::Read {
    // When this reply is not ok, the other fields stay empty and must not be used.
    servcon::ApiReply list;
    QJsonArray users;
    // By patient number, with just those numbers whose visit carries no name.
    QHash<QString, QString> patient_names;
    QJsonObject calendar_settings; // the dialogs take them from their parent
};

void HomeVisitWindow::load()
{
    // A reload leaves the week view; which days are shown then depends on all_dates_ and the date
    // field.
    week_view_ = false;
    loading_ = true;
    read_newest<Read>(
        this, reads_,
        [] {
            // This part captures nothing and touches no widget, since it runs off the GUI thread.
            // All it finds goes back in the Read.
            Read r;
            r.list = servcon::get_json(QStringLiteral("home-visits"), QString(), servcon::Expect::Array);
            // Without the list the names are of no use, so the further requests are saved.
            if (!r.list.ok)
                return r;
            r.users = read_users();
            r.calendar_settings =
                servcon::get_jsondata(QStringLiteral("settings/calendar/1"), QString()).toObject();
            for (const QJsonValue& v : r.list.value.toArray()) {
                const QJsonObject visit = v.toObject();
                const QString number = text_of(visit, "patient_number");
                // Skips visits that bring a prename or a name, and numbers already looked up. Ten
                // nameless visits of one patient thus cost one request.
                if (!(text_of(visit, "patient_prename") + text_of(visit, "patient_name")).trimmed().isEmpty()
                    || r.patient_names.contains(number))
                    continue;
                QString found;
                // An empty number is not searched for; it would leave the path without its last
                // part.
                if (!number.isEmpty()) {
                    const QJsonArray hits =
                        servcon::get_jsondata(QStringLiteral("pat/") + encode_segment(number), QString()).toArray();
                    if (!hits.isEmpty())
                        found = full_name(hits.first().toObject());
                }
                // A search without result is stored too, as "Pat. " and the number, so that the
                // next visit with this number does not ask again.
                r.patient_names.insert(number, found.isEmpty() ? QStringLiteral("Pat. ") + number : found);
            }
            return r;
        },
        [this](const Read& r) { show_read(r); });
}

// Takes over what the worker read. The names have to be in place before apply_filters(), because
// fill_table() looks them up while it builds the rows.
void HomeVisitWindow::show_read(const Read& read)
{
    loading_ = false;
    // A failed read is no day without visits: it says why, the rows stay.
    failure_->setVisible(!read.list.ok);
    if (!read.list.ok) {
        failure_->setText(read.list.error());
        // Sent after a failure as well, so whoever waits for the end of a load is not left
        // waiting.
        Q_EMIT loaded();
        return;
    }
    // Holds all users, not only doctors, so a visit whose doctor has since changed role still
    // shows a name.
    doctor_names_.clear();
    for (const QJsonValue& u : read.users)
        doctor_names_.insert(text_of(u.toObject(), "id"), full_name(u.toObject()));
    // A count of 1 means that only "Alle Ärzte" is there. The doctors are added once and the
    // choice survives later loads; a load that brought none is made up for by the next. As the
    // first entry is already current, adding more does not trigger the filters.
    if (doctors_->count() == 1)
        for (const QJsonValue& u : read.users)
            if (text_of(u.toObject(), "role").toLower() == QLatin1String("arzt"))
                doctors_->addItem(full_name(u.toObject()), text_of(u.toObject(), "id"));
    patient_names_ = read.patient_names;
    // Empty settings are not taken over, so those of an earlier load stay. The property sits on
    // this window because it is the parent of the dialogs.
    if (!read.calendar_settings.isEmpty())
        setProperty("calendar_settings", QVariant(read.calendar_settings));
    visits_.clear();
    for (const QJsonValue& v : read.list.value.toArray())
        if (v.isObject())
            visits_ << v.toObject();
    apply_filters();
    // Comes after the table is filled, so a listener finds the new rows.
    Q_EMIT loaded();
}

void HomeVisitWindow::apply_filters()
{
    const QString doctor = doctors_->currentData().toString();
    const QString status = status_->currentData().toString();
    const QString day = date_->date().toString(Qt::ISODate);
    const QDate today = clock().today();
    // dayOfWeek() runs from 1 for Monday to 7 for Sunday. On a Wednesday (3) the offsets are -2
    // and +4, on a Sunday (7) they are -6 and 0, so the range always runs from Monday to Sunday.
    const QString monday = today.addDays(1 - today.dayOfWeek()).toString(Qt::ISODate);
    const QString sunday = today.addDays(7 - today.dayOfWeek()).toString(Qt::ISODate);
    shown_.clear();
    for (const QJsonObject& v : std::as_const(visits_)) {
        if (!doctor.isEmpty() && text_of(v, "doctor_id") != doctor)
            continue;
        const QString date = text_of(v, "visit_date");
        // The week view goes first and ignores both all_dates_ and the date field. Both ends of
        // the week belong to it; a visit without a date sorts below Monday and is left out.
        if (week_view_) {
            if (date < monday || date > sunday)
                continue;
        } else if (!all_dates_ && date != day) {
            continue;
        }
        if (!status.isEmpty() && text_of(v, "status") != status)
            continue;
        shown_ << v;
    }
    // Stable, so visits with equal date and time keep the order the server gave them and do not
    // jump about between reloads.
    std::stable_sort(shown_.begin(), shown_.end(), &HomeVisitWindow::earlier);
    fill_table();
}

// Rebuilds the whole table from shown_. Icons, texts, palettes and brushes are made once before
// the loop and shared, as the list may run to a thousand rows.
void HomeVisitWindow::fill_table()
{
    // Drops the old rows with their items and buttons, so no button stays bound to a visit no
    // longer shown.
    table_->setRowCount(0);
    if (shown_.isEmpty())
        return;
    const QHash<QString, QString>& doctor_names = doctor_names_;
    const QIcon edit_icon(config::resource_path(QStringLiteral("img/light/user_edit.svg")));
    const QIcon delete_icon(config::resource_path(QStringLiteral("img/light/user_delete.svg")));
    const QString edit_text = quendal::tr(" Bearbeiten"), delete_text = quendal::tr(" Löschen");
    const QString edit_tip = quendal::tr("Hausbesuch bearbeiten"), delete_tip = quendal::tr("Hausbesuch löschen");
    const QPalette edit_palette = button_palette(table_->palette(), "#0d6efd", "#e7f1ff");
    const QPalette delete_palette = button_palette(table_->palette(), "#dc3545", "#fdecee");
    const Brushes green(kGreen, dark_), amber(kAmber, dark_), red(kRed, dark_), grey(kGrey, dark_);
    const QBrush row_done(QColor(QLatin1String(row_colour(QStringLiteral("Abgeschlossen"), dark_))));
    const QBrush row_busy(QColor(QLatin1String(row_colour(QStringLiteral("In Bearbeitung"), dark_))));
    const QBrush row_open(QColor(QLatin1String(row_colour(QString(), dark_))));
    // Holds back repainting until the rows are complete. No return may be put between here and the
    // call that turns it on again, or the table would stay frozen.
    table_->setUpdatesEnabled(false);
    table_->setRowCount(static_cast<int>(shown_.size()));
    for (int row = 0; row < shown_.size(); ++row) {
        const QJsonObject& v = shown_.at(row);
        const QString raw_date = text_of(v, "visit_date");
        const QDate d = QDate::fromString(raw_date, QStringLiteral("yyyy-MM-dd"));
        QString when = d.isValid() ? d.toString(QStringLiteral("dd.MM.yyyy")) : raw_date;
        if (const QString t = text_of(v, "visit_time"); !t.isEmpty())
            when += QStringLiteral("  ") + t;
        // The visit's own name goes first, then the one looked up by load(), then the bare number.
        QString patient = (text_of(v, "patient_prename") + QLatin1Char(' ') + text_of(v, "patient_name")).trimmed();
        if (patient.isEmpty()) {
            const QString number = text_of(v, "patient_number");
            patient = patient_names_.value(number, QStringLiteral("Pat. ") + number);
        }
        QString reason = text_of(v, "reason");
        // The cell text is cut, not the record: a reason of 60 characters shows its first 50 and
        // three dots, while the edit dialog gets the full one.
        if (reason.size() > 50)
            reason = reason.left(50) + QStringLiteral("...");
        const QString todo = homevisit::todo_of(v);
        const QString status = homevisit::status_of(v);
        const QString priority = homevisit::priority_of(v);
        const QJsonValue minutes = v.value(QStringLiteral("estimated_duration"));
        // Only a whole JSON number other than 0 is shown: 30 gives "30 min"; 0, a missing value or
        // a number sent as text gives "-".
        const QString duration = minutes.isDouble() && minutes.toInt() != 0
                                     ? QStringLiteral("%1 min").arg(minutes.toInt())
                                     : QStringLiteral("-");
        // In the order of the headings set in the constructor; the column numbers used for the
        // colours below rely on it.
        const QStringList cells{when, patient, doctor_names.value(text_of(v, "doctor_id"), quendal::tr("Unbekannt")),
                                reason, todo.isEmpty() ? QStringLiteral("-") : todo, status, priority, duration};
        // Coloured before they enter the table: a change afterwards is a
        // model signal per item.
        QTableWidgetItem* items[8];
        for (int c = 0; c < 8; ++c)
            items[c] = new QTableWidgetItem(cells.at(c));
        if (!todo.isEmpty()) {
            const bool done = status == QLatin1String("Abgeschlossen");
            const bool busy = status == QLatin1String("In Bearbeitung");
            const QBrush& row_bg = done ? row_done : busy ? row_busy : row_open;
            for (int c = 0; c <= 4; ++c)
                items[c]->setBackground(row_bg);
            items[4]->setForeground((done ? green : busy ? amber : red).fg);
        } else {
            paint(items[4], grey);
        }
        paint(items[5],
              status == QLatin1String("Abgeschlossen")    ? green
              : status == QLatin1String("In Bearbeitung") ? amber
              : status == QLatin1String("Abgesagt")       ? red
                                                          : grey);
        paint(items[6], priority == QLatin1String("Dringend") ? red : priority == QLatin1String("Hoch") ? amber : grey);
        for (int c = 0; c < 8; ++c)
            table_->setItem(row, c, items[c]);

        auto* actions = new QWidget(table_);
        auto* h = new QHBoxLayout(actions);
        h->setContentsMargins(2, 2, 2, 2);
        auto* edit = new QPushButton(edit_icon, edit_text, actions);
        edit->setObjectName(QStringLiteral("editButton"));
        edit->setToolTip(edit_tip);
        // 36 and the two margins of 2 make 40, which fits the row height of 44 set in the
        // constructor.
        edit->setFixedHeight(36);
        edit->setPalette(edit_palette);
        auto* remove = new QPushButton(delete_icon, delete_text, actions);
        remove->setObjectName(QStringLiteral("deleteButton"));
        remove->setToolTip(delete_tip);
        remove->setFixedHeight(36);
        remove->setPalette(delete_palette);
        // Bound to the visit itself, not to a row number that a reload may change.
        connect(edit, &QPushButton::clicked, this, [this, v] { edit_visit(v); });
        // The button goes along because delete_visit() passes it on to the deletion.
        connect(remove, &QPushButton::clicked, this, [this, v, remove] { delete_visit(v, remove); });
        h->addWidget(edit);
        h->addWidget(remove);
        table_->setCellWidget(row, 8, actions);
    }
    table_->setUpdatesEnabled(true);
}

void HomeVisitWindow::send_todo(const std::optional<std::pair<QString, QJsonValue>>& todo, const QJsonValue& id)
{
    bool ok = false;
    // Accepts the id as a number or as numeric text: 17 and "17" both give 17. Anything else
    // clears ok.
    const qint64 number = id.toVariant().toLongLong(&ok);
    if (!todo || !ok)
        return;
    // On a worker: the reception's task is one more write.
    const QJsonObject body{{QStringLiteral("todo_status"), todo->first}, {QStringLiteral("details"), todo->second}};
    // The worker gets copies of the number and the body; only the callback looks at the window,
    // after checking that it still exists.
    QPointer<HomeVisitWindow> self(this);
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this,
        [number, body] {
            return servcon::_record_api(QStringLiteral("POST"), QStringLiteral("home-visits/%1/todo-task").arg(number), {},
                                        body, std::chrono::seconds(20));
        },
        [self](const servcon::ApiReply& reply) {
            // A failure here does not undo the visit, which is already stored, so the message
            // speaks of the task alone.
            if (self && reply.is_error())
                msg::warning(self, quendal::tr("Aufgabe an die Rezeption nicht gesendet:") + QLatin1Char('\n') + reply.error(),
                             quendal::tr("Rezeption"));
        });
}

void HomeVisitWindow::create_visit()
{
    // A creation that did not come through opens the dialog again with what
    // was typed; the list stays usable while the server answers.
    QPointer<HomeVisitDialog> dialog = new HomeVisitDialog(this, {}, QStringLiteral("create"));
    QPointer<HomeVisitWindow> self(this);
    edit::create_in_dialog(
        this,
        [dialog] {
            if (dialog && dialogs::run_modal(dialog) == QDialog::Accepted)
                return true;
            // Cancelled: nothing will be sent, so the dialog can go.
            if (dialog)
                dialog->deleteLater();
            return false;
        },
        [dialog] { return servcon::home_visit_creation(dialog ? dialog->get_visit_data() : QJsonObject()); },
        [self, dialog](const edit::Created& created) {
            if (!self)
                return;
            // A write without answer found stored is Created (settled); one
            // not found or not looked for says so in the reply's text.
            if (created.result == edit::CreateResult::Unknown
                || (created.result == edit::CreateResult::Refused && created.reply.unknown())) {
                // The outcome is open or the reply explains itself, so its own text is shown. The
                // dialog is not deleted on this path, nor on the refusal below.
                msg::warning(self, created.reply.error(), quendal::tr("Fehler"));
                return;
            }
            if (created.result == edit::CreateResult::Refused) {
                msg::warning(self, quendal::tr("Server hat keinen Erfolg zurückgegeben."), quendal::tr("Fehler"));
                return;
            }
            if (dialog) {
                self->send_todo(dialog->todo_request(), created.record.value(QStringLiteral("id")));
                dialog->deleteLater();
            }
            msg::info(self, quendal::tr("Hausbesuch wurde erfolgreich erstellt."), quendal::tr("Erfolg"));
            self->load();
        });
}

void HomeVisitWindow::edit_visit(const QJsonObject& visit)
{
    // Only what the dialog changed is sent, after a look at the visit as
    // stored now (a colleague may have saved it meanwhile), on a worker. A
    // save that did not come through opens the dialog again with what was
    // typed; "Neu laden" opens it on the stored visit.
    const QJsonValue id = visit.value(QStringLiteral("id"));
    QPointer<HomeVisitWindow> self(this);
    auto last = std::make_shared<std::optional<std::pair<QString, QJsonValue>>>();
    edit::edit_in_dialog(
        this, visit,
        [self, last](const QJsonObject& shown) {
            const QPointer<HomeVisitDialog> dialog = new HomeVisitDialog(self, shown, QStringLiteral("edit"));
            // Carries no object, only its deleter, which a shared_ptr runs even for a null
            // pointer. When the last copy of the Editor is dropped, the dialog is deleted, however
            // the edit ended.
            const std::shared_ptr<void> keep(nullptr, [dialog](void*) {
                if (dialog)
                    dialog->deleteLater();
            });
            return edit::Editor{[dialog, last] {
                                    const int r = dialog ? dialogs::run_modal(dialog) : int(QDialog::Rejected);
                                    if (dialog)
                                        *last = dialog->todo_request();
                                    return r;
                                },
                                [dialog] { return dialog ? dialog->get_visit_data() : QJsonObject(); }, keep};
        },
        servcon::home_visit_edit_route(servcon::req_text(id)), servcon::home_visit_labels(),
        [self, last, id](const edit::Outcome& out) {
            if (!self)
                return;
            if (out.result == edit::Result::Saved || out.result == edit::Result::Unchanged) {
                self->send_todo(*last, id);
                // Nothing sent for the visit itself: no success to report.
                if (out.result == edit::Result::Saved)
                    msg::info(self, quendal::tr("Hausbesuch wurde aktualisiert."), quendal::tr("Erfolg"));
                self->load();
            } else if (out.result == edit::Result::Unknown || out.reply.unknown()) {
                msg::warning(self, out.reply.error(), quendal::tr("Fehler"));
            } else if (out.result == edit::Result::Failed) {
                // A clear failure. Results not named in this chain end without a message.
                msg::warning(self, quendal::tr("Server hat keinen Erfolg zurückgegeben."), quendal::tr("Fehler"));
            }
        });
}

void HomeVisitWindow::delete_visit(const QJsonObject& visit, QWidget* button)
{
    if (edit::deleting(this)) // one delete at a time: a second click sends nothing
        return;
    // Asked only after the check for a running delete, so the user does not confirm something that
    // would then be dropped.
    if (!msg::ask(this, quendal::tr("Hausbesuch löschen"), quendal::tr("Möchten Sie den Hausbesuch wirklich löschen?")))
        return;
    // The id as text for the path; deletion.id below keeps the JSON value as the record holds it.
    const QString id = servcon::req_text(visit.value(QStringLiteral("id")));
    edit::Deletion deletion;
    deletion.remove = [id] {
        return servcon::send_request("DELETE", QStringLiteral("home-visits/") + encode_segment(id));
    };
    // Reads the same list as load(), in which the visit can be looked up by its id.
    deletion.find = [] { return servcon::get_json(QStringLiteral("home-visits"), QString(), servcon::Expect::Array); };
    deletion.id = visit.value(QStringLiteral("id"));
    QPointer<HomeVisitWindow> self(this);
    edit::delete_async(
        this, deletion,
        [self](const edit::Deleted& out) {
            if (!self)
                return;
            // A refusal leaves the visit where it is, so the list is not read again.
            if (out.result == edit::Deleted::Result::Refused) {
                msg::warning(self, edit::delete_failure_text(out, quendal::tr("Hausbesuch wurde nicht gelöscht.")),
                             quendal::tr("Fehler"));
                return;
            }
            // Unclear: said so, and the list read again shows what the server holds.
            if (out.result == edit::Deleted::Result::Unknown)
                msg::warning(self, edit::delete_failure_text(out, {}), quendal::tr("Fehler"));
            else
                msg::info(self, quendal::tr("Hausbesuch wurde gelöscht."), quendal::tr("Erfolg"));
            self->load();
        },
        button);
}

void HomeVisitWindow::group_visit()
{
    // Lives on the stack for the time it is open. create() accepts it once at least one visit was
    // made, and only then is the list read again.
    GroupVisitDialog dialog(this);
    if (dialogs::run_modal(&dialog) == QDialog::Accepted)
        load();
}

// ---- group visits

GroupVisitDialog::GroupVisitDialog(QWidget* parent) : unsaved::InputDialog(parent)
{
    setWindowTitle(quendal::tr("Gruppen-Hausbesuch erstellen"));
    setMinimumSize(700, 600);
    // Kept as whole records, because create() needs the doctor's names as well as the id.
    users_ = read_users();
    auto* v = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    groups_ = new QComboBox(this);
    // Always index 0, which choose_group() takes as no group chosen.
    groups_->addItem(quendal::tr("-- Bitte wählen --"), QVariant());
    for (const QJsonValue& g : servcon::get_jsondata(QStringLiteral("patient-groups"), QString()).toArray())
        groups_->addItem(text_of(g.toObject(), "name"), text_of(g.toObject(), "id"));
    form->addRow(quendal::tr("Patientengruppe:"), groups_);
    doctors_ = new QComboBox(this);
    const QJsonObject me = config::user();
    for (const QJsonValue& u : std::as_const(users_)) {
        const QJsonObject user = u.toObject();
        // Compared in lower case, so "Arzt" and "arzt" both count.
        if (text_of(user, "role").toLower() != QLatin1String("arzt"))
            continue;
        doctors_->addItem(full_name(user), text_of(user, "id"));
        // A doctor who is logged in is preselected; the entry just added is the last, hence
        // count() - 1. For other users the first doctor stays selected.
        if (text_of(me, "role").toLower() == QLatin1String("arzt") && text_of(user, "id") == text_of(me, "id"))
            doctors_->setCurrentIndex(doctors_->count() - 1);
    }
    form->addRow(quendal::tr("Arzt:"), doctors_);
    date_ = new QDateEdit(clock().today(), this);
    date_->setCalendarPopup(true);
    date_->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    form->addRow(quendal::tr("Datum:"), date_);
    reason_ = new QLineEdit(this);
    reason_->setPlaceholderText(quendal::tr("Grund für alle Hausbesuche der Gruppe"));
    form->addRow(quendal::tr("Grund:"), reason_);
    todo_ = new QComboBox(this);
    todo_->addItem(homevisit::no_todo_label(), QVariant());
    for (const QString& w : homevisit::todo_words())
        todo_->addItem(homevisit::label(w), w);
    form->addRow(quendal::tr("ToDo:"), todo_);
    v->addLayout(form);

    auto* members = new QGroupBox(quendal::tr("Patienten der Gruppe"), this);
    auto* mv = new QVBoxLayout(members);
    auto* pick = new QHBoxLayout();
    auto* all = new QPushButton(quendal::tr("Alle auswählen"), members);
    auto* none = new QPushButton(quendal::tr("Alle abwählen"), members);
    pick->addWidget(all);
    pick->addWidget(none);
    pick->addStretch(1);
    mv->addLayout(pick);
    auto* scroll = new QScrollArea(members);
    scroll->setWidgetResizable(true);
    auto* holder = new QWidget(scroll);
    member_layout_ = new QVBoxLayout(holder);
    // The stretch stays the last item for good: members are inserted before it, which keeps them
    // at the top, and choose_group() empties the layout down to it.
    member_layout_->addStretch(1);
    scroll->setWidget(holder);
    mv->addWidget(scroll, 1);
    v->addWidget(members, 1);

    status_ = new QLabel(this);
    status_->setTextFormat(Qt::PlainText);
    v->addWidget(status_);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"), this);
    auto* make = new QPushButton(quendal::tr("Hausbesuche erstellen"), this);
    make->setObjectName(QStringLiteral("createButton"));
    make->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(make);
    v->addLayout(buttons);

    // Connected only now: the first entry added to an empty combo box changes its index, which
    // would have called choose_group() before member_layout_ and status_ existed.
    connect(groups_, &QComboBox::currentIndexChanged, this, &GroupVisitDialog::choose_group);
    connect(all, &QPushButton::clicked, this, [this] {
        for (QCheckBox* b : std::as_const(boxes_))
            b->setChecked(true);
    });
    connect(none, &QPushButton::clicked, this, [this] {
        for (QCheckBox* b : std::as_const(boxes_))
            b->setChecked(false);
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(make, &QPushButton::clicked, this, &GroupVisitDialog::create);
    watch_user_edits();
}

// Replaces the member list by the patients of the chosen group, fetched directly from the server,
// each ticked at first.
void GroupVisitDialog::choose_group(int index)
{
    // Takes from the front until only the stretch is left.
    while (member_layout_->count() > 1) {
        QLayoutItem* item = member_layout_->takeAt(0);
        if (QWidget* w = item->widget()) {
            // deleteLater() acts when control returns to the event loop; hiding keeps the old
            // lines from showing until then.
            w->hide();
            w->deleteLater();
        }
        // takeAt() hands the item to the caller. Deleting it does not delete its widget, which is
        // dealt with above.
        delete item;
    }
    // Cleared together: the boxes are about to be deleted, and boxes_ and members_ must match
    // index by index.
    boxes_.clear();
    members_.clear();
    const QString id = groups_->itemData(index).toString();
    // Also covers -1, an emptied selection.
    if (index <= 0 || id.isEmpty()) {
        status_->setText(quendal::tr("Bitte wählen Sie eine Gruppe aus."));
        status_->setStyleSheet({});
        return;
    }
    for (const QJsonValue& m :
         servcon::get_jsondata(QStringLiteral("patient-groups/") + encode_segment(id) + QStringLiteral("/patients"), QString())
             .toArray())
        if (m.isObject())
            members_ << m.toObject();
    if (members_.isEmpty()) {
        status_->setText(quendal::tr("Keine Patienten in dieser Gruppe."));
        status_->setStyleSheet(QStringLiteral("color: orange;"));
        return;
    }
    for (const QJsonObject& m : std::as_const(members_)) {
        auto* box = new QCheckBox(QStringLiteral("%1 (Nr. %2)").arg(full_name(m), text_of(m, "patnum")),
                                  member_layout_->parentWidget());
        box->setChecked(true);
        // count() - 1 is the place just before the stretch, so members keep the order of the
        // server.
        member_layout_->insertWidget(member_layout_->count() - 1, box);
        // Exactly one box per member, while the line for the last visit is not entered; create()
        // finds the member of box i at members_.at(i).
        boxes_ << box;
        if (QString last = text_of(m, "last_visit_date"); !last.isEmpty()) {
            // A date (or date-time) of the server in the German form; anything else as it came.
            if (const QDate d = QDate::fromString(last.left(10), QStringLiteral("yyyy-MM-dd")); d.isValid())
                last = d.toString(QStringLiteral("dd.MM.yyyy"));
            auto* line = new QLabel(quendal::tr("Letzter Besuch: {0}").replace(QStringLiteral("{0}"), last),
                                    member_layout_->parentWidget());
            // Plain text, so that a server value shown as it came is not read as markup.
            line->setTextFormat(Qt::PlainText);
            line->setStyleSheet(QStringLiteral("color: grey; font-size: 11px;"));
            member_layout_->insertWidget(member_layout_->count() - 1, line);
        }
    }
    status_->setText(quendal::tr("{0} Patient(en) in dieser Gruppe").replace(QStringLiteral("{0}"),
                                                                            QString::number(members_.size())));
    status_->setStyleSheet(QStringLiteral("color: green; font-weight: bold;"));
}

// Checks the entry, builds one visit per ticked patient and has them made on a worker. A failed
// check returns with the dialog open and nothing sent.
void GroupVisitDialog::create()
{
    QJsonObject doctor;
    // Finds the full record for the chosen id. With no doctor in the list the index is -1 and the
    // record stays empty, which the check below reports.
    for (const QJsonValue& u : std::as_const(users_))
        if (doctors_->currentIndex() >= 0 && text_of(u.toObject(), "id") == doctors_->currentData().toString())
            doctor = u.toObject();
    if (doctor.isEmpty()) {
        msg::warning(this, quendal::tr("Bitte wählen Sie einen Arzt aus."), quendal::tr("Fehler"));
        return;
    }
    const QString reason = reason_->text().trimmed();
    if (reason.isEmpty()) {
        msg::warning(this, quendal::tr("Bitte geben Sie einen Grund an."), quendal::tr("Fehler"));
        return;
    }
    QList<QJsonObject> chosen;
    for (int i = 0; i < boxes_.size(); ++i)
        if (boxes_.at(i)->isChecked())
            chosen << members_.at(i);
    if (chosen.isEmpty()) {
        msg::warning(this, quendal::tr("Bitte wählen Sie mindestens einen Patienten aus."), quendal::tr("Fehler"));
        return;
    }
    const QString todo = todo_->currentData().toString();
    QList<QJsonObject> records;
    for (const QJsonObject& m : std::as_const(chosen))
        records << QJsonObject{{QStringLiteral("patient_number"), text_of(m, "patnum")},
                               {QStringLiteral("patient_name"), text_of(m, "name")},
                               {QStringLiteral("patient_prename"), text_of(m, "prename")},
                               {QStringLiteral("patient_street"), text_of(m, "street")},
                               {QStringLiteral("patient_location"), text_of(m, "location")},
                               {QStringLiteral("doctor_id"), doctor.value(QStringLiteral("id"))},
                               {QStringLiteral("doctor_prename"), text_of(doctor, "prename")},
                               {QStringLiteral("doctor_name"), text_of(doctor, "name")},
                               {QStringLiteral("visit_date"), date_->date().toString(Qt::ISODate)},
                               {QStringLiteral("reason"), reason},
                               {QStringLiteral("status"), QStringLiteral("Geplant")},
                               {QStringLiteral("priority"), QStringLiteral("Normal")},
                               {QStringLiteral("todo_status"), todo.isEmpty() ? QJsonValue() : QJsonValue(todo)},
                               {QStringLiteral("needs_check"), true}};
    // One key per visit, kept for a retry of the same visit while the dialog
    // is open; the visits are made on a worker, the dialog stays usable.
    QStringList keys;
    for (const QJsonObject& r : std::as_const(records)) {
        // The compact JSON text is what identifies a visit. QJsonObject keeps its keys sorted, so
        // equal content gives equal text; with another reason or date the text differs and the
        // visit gets a new key.
        const QString k = QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact));
        if (!keys_.contains(k))
            keys_.insert(k, servcon::new_idempotency_key());
        keys << keys_.value(k);
    }
    // Set before the worker starts, so that a second click cannot send the visits twice.
    set_busy(true);
    QPointer<GroupVisitDialog> self(this);
    struct Tally {
        int created = 0, failed = 0, unknown = 0;
        QStringList made; // the records made, their keys done with
    };
    // Works on copies of the records and keys, so changes in the still open dialog do not reach
    // what is being sent.
    WorkerKeeper::instance().run<Tally>(
        this,
        [records, keys] {
            Tally t;
            // One after the other; records and keys were filled in step, so index i fits both. A
            // failed visit does not stop the rest.
            for (qsizetype i = 0; i < records.size(); ++i) {
                const edit::Created c = edit::create_now(servcon::home_visit_creation(records.at(i)), keys.at(i));
                if (c.result == edit::CreateResult::Created) {
                    ++t.created;
                    // Must be written in the same form as the text used as map key above, or the
                    // key would not be found for removal.
                    t.made << QString::fromUtf8(QJsonDocument(records.at(i)).toJson(QJsonDocument::Compact));
                } else if (c.result == edit::CreateResult::Unknown) {
                    ++t.unknown;
                } else {
                    ++t.failed;
                }
            }
            return t;
        },
        [self](const Tally& t) {
            if (!self)
                return;
            self->set_busy(false);
            // The key of a visit made is dropped, so the same entry would count as a new visit.
            // Failed and unanswered ones keep theirs for the retry.
            for (const QString& k : t.made)
                self->keys_.remove(k);
            // With 5 visits, of which 3 were made, 1 failed and 1 got no answer, the message has
            // three parts; parts with a count of 0 are left out, except this first one.
            QString text = quendal::tr("{0} Hausbesuch(e) erfolgreich erstellt.").replace(QStringLiteral("{0}"), QString::number(t.created));
            if (t.failed > 0)
                text += QLatin1Char('\n') + quendal::tr("{0} Fehler aufgetreten.").replace(QStringLiteral("{0}"), QString::number(t.failed));
            if (t.unknown > 0)
                text += QLatin1Char('\n')
                    + quendal::tr("Bei {0} Hausbesuch(en) hat der Server nicht geantwortet; ob sie angelegt wurden, ist unklar. "
                                  "Bitte in der Liste nachsehen, bevor Sie sie noch einmal anlegen.")
                          .replace(QStringLiteral("{0}"), QString::number(t.unknown));
            msg::info(self, text, quendal::tr("Gruppen-Hausbesuche"));
            // With no visit made the dialog stays open with its entries, and another try uses the
            // stored keys.
            if (t.created > 0)
                self->accept();
        });
}

void GroupVisitDialog::set_busy(bool on)
{
    busy_ = on;
    // Reaches the push buttons at any depth, those for ticking all or none included. The input
    // fields stay enabled.
    for (QPushButton* b : findChildren<QPushButton*>())
        b->setEnabled(!on);
}

} // namespace quendal
