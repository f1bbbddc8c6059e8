/*
 * Builds the calendar tab and draws day, week, month, quarter or year from a model that a
 * background worker fills. A read goes through start_load, on_loaded and apply_load; the last
 * refreshes the model, then the calendar list, which also sets the selection, and draws the view
 * at the end. Navigation changes date_ or view_ and replaces the whole view widget, so no pointer
 * into a view may outlive a redraw. Writes go to the writer, which holds a callback that asks for
 * a new read. Clicks reach the tab through event filters that run their action only after the
 * mouse event is over.
 */
#include "organisation/calendar/calendar_tab.h"

#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "core/shell/appearance.h"
#include "core/time/datetime.h"
#include "core/ui/dialogs.h"
#include "core/session/connection_monitor.h"
#include "core/ui/load_slot.h"
#include "organisation/absence/team_absence_dialog.h"
#include "organisation/absence/vacation_dialog.h"
#include "organisation/calendar/calendar_data_worker.h"
#include "organisation/calendar/calendar_rules.h"
#include "organisation/calendar/calendar_views.h"
#include "organisation/calendar/calendar_writer.h"
#include "organisation/calendar/elided_label.h"
#include "organisation/calendar/holiday_feed.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace quendal::calendar {

namespace {

// A scroll area asks for little room of its own: the side panel gets the
// width its buttons, list and legend need (within its 300 px) each time its
// contents are laid out anew, so no label is cut.
class SideWidthFit : public QObject {
public:
    // The area is the parent, so the filter lives as long as the area. It is not installed here:
    // the caller has to install it on `inner`.
    SideWidthFit(QScrollArea* area, QWidget* inner) : QObject(area), area_(area), inner_(inner) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A LayoutRequest arrives when the contents were changed, for example after the list or
        // legend was refilled, and Show covers the first display. Other events leave the width
        // alone.
        if (watched == inner_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show)) {
            // The contents need their own minimum plus room for the vertical scroll bar and the
            // frame on both sides. With 230 for the contents, 14 for the bar and a frame of 1,
            // that is 230 + 14 + 2 = 246.
            const int needed = inner_->minimumSizeHint().width() + area_->verticalScrollBar()->sizeHint().width()
                + 2 * area_->frameWidth();
            // The area's maximum width stays the upper limit: a need of 340 gives 300.
            area_->setMinimumWidth(std::min(area_->maximumWidth(), needed));
        }
        // Only listens: the event must still reach the widget, or its layout would not be carried
        // out.
        return false;
    }

private:
    QScrollArea* area_;
    QWidget* inner_;
};

// The period label names what the view shows: where the row of buttons
// leaves it less than its whole width, it takes a row of its own above them.
class PeriodPlace : public QObject {
public:
    // Construct it after the bar is filled and while the label is still in it, because index_ is
    // read here and later tells where the label goes back to.
    PeriodPlace(QWidget* host, QHBoxLayout* bar, QHBoxLayout* own_row, ElidingLabel* label)
        : QObject(host), host_(host), bar_(bar), own_row_(own_row), label_(label), index_(bar->indexOf(label))
    {
        host->installEventFilter(this);
    }

    // Watches the host and not the label, because the room depends on the host's width and on the
    // size hints of the rows inside it.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == host_ && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest
                                 || event->type() == QEvent::Show))
            place();
        return false;
    }

private:
    // Compares the width the bar needs with the label inside to the width the host offers, and
    // moves the label only if the answer differs from where it is now.
    void place()
    {
        // The label's place is read from the layout itself, so there is no separate flag that
        // could disagree with it.
        const bool in_bar = bar_->indexOf(label_) >= 0;
        // The need is worked out as if the label were in the bar, wherever it is. With 600 for the
        // buttons, 200 for the label and a spacing of 6, it is 806 in both states; without the
        // addition the label would jump back as soon as it had left.
        int need = bar_->sizeHint().width();
        if (!in_bar)
            need += label_->sizeHint().width() + bar_->spacing();
        // The rows get the host's width less the margins of its layout; a host without a layout
        // counts with margins of zero.
        const QMargins m = host_->layout() ? host_->layout()->contentsMargins() : QMargins();
        const bool fits = need <= host_->width() - m.left() - m.right();
        // Moving the label causes a new LayoutRequest, which leads back here. Stopping when
        // nothing changes is what ends that circle.
        if (fits == in_bar)
            return;
        // removeWidget takes the label out of the layout without deleting it, so the same widget
        // can be put into the other row.
        if (fits) {
            own_row_->removeWidget(label_);
            bar_->insertWidget(index_, label_);
        } else {
            bar_->removeWidget(label_);
            own_row_->addWidget(label_);
        }
    }

    QWidget* host_;
    QHBoxLayout* bar_;
    QHBoxLayout* own_row_;
    ElidingLabel* label_;
    // Position of the label among the bar's items, spacings included. With three buttons and one
    // spacing before it, this is 4.
    int index_;
};

// A weekday heading of the week grid: the name in full where the column
// has room for it, else its short form ("Do").
class WeekdayFit : public QObject {
public:
    // The label is the parent, so the filter goes with it. Both texts carry the date on a second
    // line, such as "Donnerstag" or "Do" above "31.12.", and the tooltip has the full name in
    // either case.
    WeekdayFit(QLabel* label, int day_of_week, const QString& date)
        : QObject(label), label_(label), long_(dates::weekday_name(day_of_week) + QLatin1Char('\n') + date),
          short_(dates::weekday_short(day_of_week) + QLatin1Char('\n') + date)
    {
        label->setText(long_);
        label->setToolTip(dates::weekday_name(day_of_week) + QLatin1Char(' ') + date);
        label->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        // Font and style changes count as well as resizes, since they change how wide the same
        // text is.
        if (event->type() == QEvent::Resize || event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
            const int room = label_->contentsRect().width() - 2 * label_->margin();
            // Measures the long text even while the short one is shown, so the heading can grow
            // back when the column widens. The huge rectangle keeps the text from being wrapped,
            // which makes the result the width of its widest line.
            const QString& text = label_->fontMetrics().boundingRect(QRect(0, 0, 1 << 20, 1 << 20), 0, long_).width() <= room
                ? long_
                : short_;
            // Setting a text makes the label ask for a new layout, so it is set only when it
            // differs.
            if (label_->text() != text)
                label_->setText(text);
        }
        return false;
    }

private:
    QLabel* label_;
    QString long_, short_;
};

} // namespace

namespace {

// Key of the home visit box, in the same form as the keys of the other boxes: {"user", name} and
// {"ical", id}. unchecked_ and boxes_ hold such pairs.
const QPair<QString, QString> kHomeVisits{QStringLiteral("homevisits"), QStringLiteral("all")};

// One runner for the whole process, made on first use. While it is empty, show_appointment_menu
// opens its menu with exec.
MenuRunner& menu_runner()
{
    static MenuRunner runner;
    return runner;
}

// Calls `fn` on a mouse press on the widget and consumes the press, so that
// the cell below an entry does not see it.
class ClickFilter : public QObject {
public:
    // The filter is a child of the widget and is deleted with it, so callers create it with a bare
    // new. With left_only false a press of another button, such as the right one, runs `fn` too.
    ClickFilter(QWidget* w, std::function<void(QMouseEvent*)> fn, bool left_only)
        : QObject(w), fn_(std::move(fn)), left_only_(left_only)
    {
        w->installEventFilter(this);
    }
    // Runs `fn` from the event loop and not from within the press. The filter's parent is the
    // timer's context, so a call still waiting is dropped when that widget is deleted first. The
    // second press of a double click has a type of its own and does not run `fn` again.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::MouseButtonPress)
            return false;
        auto* me = static_cast<QMouseEvent*>(event);
        // An unwanted button is not consumed: the press goes on to the widget and, if that ignores
        // it, to its parent.
        if (left_only_ && me->button() != Qt::LeftButton)
            return false;
        // The widget may go with a redraw that the action starts.
        QTimer::singleShot(0, parent(), [fn = fn_, pos = me->globalPosition().toPoint(), b = me->button()] {
            // The original event no longer exists when the timer fires, so a new one is made from
            // the saved position and button. Only its global position is meaningful; the local one
            // is zero.
            QMouseEvent copy(QEvent::MouseButtonPress, QPointF(), QPointF(pos), b, b, Qt::NoModifier);
            const auto call = fn; // the widget may go while the action runs
            call(&copy);
        });
        return true;
    }

private:
    std::function<void(QMouseEvent*)> fn_;
    bool left_only_;
};

// Style sheet notation of a colour with an alpha from 0 to 255: "#ffcccc" with 140 becomes
// "rgba(255,204,204,140)". The colour has to be a valid name, since the parts of an invalid QColor
// are zero and would give black.
QString rgba(const QString& color, int alpha)
{
    const QColor c(color);
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

// Pads to two digits: 8 gives "08:00".
QString hour_text(int h)
{
    return QStringLiteral("%1:00").arg(h, 2, 10, QLatin1Char('0'));
}

// Comes without a parent; the layout it is added to hands it to its widget.
QFrame* line_widget()
{
    auto* f = new QFrame;
    f->setFrameShape(QFrame::HLine);
    f->setFrameShadow(QFrame::Sunken);
    return f;
}

const QStringList& month_short_names()
{
    static const QStringList names = {"Jan", "Feb", "Mär", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};
    return names;
}

} // namespace

// The values are matched to the members of CalendarPalette by position, so both lists must keep
// the order in which the struct declares them.
CalendarPalette CalendarPalette::of(bool dark)
{
    if (dark)
        return {"#1a1a1a", "#2d2d2d", "#3d3d3d", "#e0e0e0", "#9e9e9e", "#4a4a4a", "#252525", "#757575", "#8a8a8a", "#5a5a5a"};
    return {"#f5f5f5", "#ffffff", "#fafafa", "#2c2c2c", "#757575", "#e0e0e0", "#fafafa", "#9e9e9e", "#757575", "#bdbdbd"};
}

// Replaces the way entry menus are run for the whole process. An empty runner brings back the
// normal menu.
void set_menu_runner(MenuRunner runner)
{
    menu_runner() = std::move(runner);
}

// colors_ is built from dark_, so dark_ has to be declared before it in the class. With load_now
// false nothing is read until load_data_async is called, but the period label is set and the first
// show still draws a view.
CalendarTabUI::CalendarTabUI(QWidget* parent, bool load_now)
    : QWidget(parent), date_(dates::today()), dark_(appearance::is_dark()), colors_(CalendarPalette::of(dark_))
{
    worker_ = new CalendarDataWorker(this);
    worker_->set_holiday_loader(&load_holiday_ical);
    connect(worker_, &CalendarDataWorker::data_loaded, this, &CalendarTabUI::on_loaded);
    connect(worker_, &CalendarDataWorker::error_occurred, this, [this](quint64 token, const QString& error) { on_failed(token, error); });
    // The writer works on the tab's own model and asks for a new read through the callback. That
    // goes by load_data_async, so a request during a running read is queued and not started beside
    // it.
    writer_ = new CalendarWriter(this, &model_, [this] { load_data_async(); });

    auto* row = new QHBoxLayout(this);
    auto* side_scroll = new QScrollArea;
    // SideWidthFit takes its upper limit from this value.
    side_scroll->setMaximumWidth(300);
    side_scroll->setWidgetResizable(true);
    auto* side = new QWidget;
    auto* sl = new QVBoxLayout(side);
    auto* heading = new QLabel(quendal::tr("Kalenderauswahl"));
    heading->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 15px;"));
    sl->addWidget(heading);
    // `fn` may be a lambda or a member function of the tab, as connect accepts both with `this` as
    // receiver. The captures by reference hold because the helper is used only while the
    // constructor runs.
    auto add_button = [&](const QString& text, const QString& tip, auto fn) {
        auto* b = new QPushButton(text);
        if (!tip.isEmpty())
            b->setToolTip(tip);
        connect(b, &QPushButton::clicked, this, fn);
        sl->addWidget(b);
        return b;
    };
    // date_ is read at the click and not here, so the dialog starts on the day the calendar has
    // moved to by then.
    auto* create = add_button(quendal::tr("+ Neuer Termin"), {}, [this] { create_appointment(booking::AppointmentPreset::on(date_)); });
    create->setDefault(true);
    create->setStyleSheet(QStringLiteral("font-weight: bold;"));
    add_button(quendal::tr("+ Patiententermin"), quendal::tr("Termin für einen Patienten vergeben – mit Suche nach dem nächsten freien Termin"),
               [this] { create_appointment(booking::AppointmentPreset::on(date_), true); });
    add_button(quendal::tr("+ Hausbesuch"), {}, &CalendarTabUI::create_home_visit);
    add_button(quendal::tr("Urlaub / Abwesenheit"), {}, &CalendarTabUI::create_vacation);
    // Kept in a member because update_team_button rewrites its text after a load.
    team_ = add_button(quendal::tr("Urlaubsplanung Team"), quendal::tr("Jahresplan, Urlaubskonten, offene Anträge und Sprechstunden ohne Arzt"),
                       &CalendarTabUI::show_team_absences);
    add_button(quendal::tr("iCal importieren"), {}, &CalendarTabUI::import_ical);
    add_button(quendal::tr("Öffentlicher iCal"), {}, &CalendarTabUI::import_public_ical);

    // A section with a fold button: "▶" folded, "▼" open.
    auto section = [&](const QString& title, QWidget* body, bool open) {
        sl->addWidget(line_widget());
        auto* head = new QHBoxLayout;
        auto* fold = new QPushButton(open ? QStringLiteral("▼") : QStringLiteral("▶"));
        fold->setFlat(true);
        fold->setFixedSize(22, 22);
        fold->setToolTip(quendal::tr("Ein-/ausklappen"));
        fold->setAccessibleName(title);
        auto* label = new QLabel(title);
        label->setStyleSheet(QStringLiteral("font-weight: bold; color: %1;").arg(colors_.secondary));
        head->addWidget(fold);
        head->addWidget(label);
        head->addStretch();
        sl->addLayout(head);
        sl->addWidget(body);
        // Set after the body was added to the layout: a widget shown while it still has no parent
        // would open as a window of its own.
        body->setVisible(open);
        connect(fold, &QPushButton::clicked, this, [fold, body] {
            // isVisibleTo asks for the body's own state. isVisible would also be false when the
            // side panel or the tab is hidden, and the fold would then go the wrong way.
            body->setVisible(!body->isVisibleTo(body->parentWidget()));
            fold->setText(body->isVisibleTo(body->parentWidget()) ? QStringLiteral("▼") : QStringLiteral("▶"));
        });
        return fold;
    };
    auto* list_scroll = new QScrollArea;
    list_scroll->setWidgetResizable(true);
    list_scroll->setMinimumHeight(160);
    auto* list = new QWidget;
    // This layout stays for the life of the tab; update_calendar_list empties and refills it.
    list_layout_ = new QVBoxLayout(list);
    list_scroll->setWidget(list);
    list_area_ = list_scroll;
    list_fold_ = section(quendal::tr("KALENDER"), list_scroll, false);
    auto* legend = new QWidget;
    legend_layout_ = new QVBoxLayout(legend);
    legend_layout_->setSpacing(2);
    section(quendal::tr("LEGENDE"), legend, true);
    sl->addStretch();
    side_scroll->setWidget(side);
    // Without a horizontal bar, contents wider than the panel could not be reached, so the panel
    // depends on the filter below for enough width.
    side_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    side->installEventFilter(new SideWidthFit(side_scroll, side));
    row->addWidget(side_scroll);

    auto* toggle = new QPushButton(QStringLiteral("◀"));
    toggle->setFixedSize(22, 44);
    toggle->setToolTip(quendal::tr("Seitenleiste ein-/ausblenden"));
    toggle->setAccessibleName(toggle->toolTip());
    connect(toggle, &QPushButton::clicked, this, [side_scroll, toggle] {
        // isVisible is enough here: the button can only be clicked while the tab is on screen, so
        // the result is the panel's own state.
        side_scroll->setVisible(!side_scroll->isVisible());
        toggle->setText(side_scroll->isVisible() ? QStringLiteral("◀") : QStringLiteral("▶"));
    });
    row->addWidget(toggle);

    auto* mainw = new QWidget;
    auto* ml = new QVBoxLayout(mainw);
    auto* bar = new QHBoxLayout;
    auto* back = new QPushButton(QStringLiteral("‹"));
    back->setFixedSize(36, 36);
    back->setToolTip(quendal::tr("Zurück"));
    back->setAccessibleName(back->toolTip());
    connect(back, &QPushButton::clicked, this, [this] { navigate(-1); });
    // Buttons no wider than their text where the row is short, so that the
    // period label keeps its whole text.
    const auto compact = [](QPushButton* b) { b->setMinimumWidth(b->fontMetrics().horizontalAdvance(b->text()) + 24); };
    auto* today = new QPushButton(quendal::tr("Heute"));
    today->setFixedHeight(36);
    // The minimum width is measured from the text, so the text has to be set before this call.
    compact(today);
    connect(today, &QPushButton::clicked, this, &CalendarTabUI::go_today);
    auto* fwd = new QPushButton(QStringLiteral("›"));
    fwd->setFixedSize(36, 36);
    fwd->setToolTip(quendal::tr("Weiter"));
    fwd->setAccessibleName(fwd->toolTip());
    connect(fwd, &QPushButton::clicked, this, [this] { navigate(1); });
    // Whole: where the row of buttons is short it takes a row of its own.
    period_ = new ElidingLabel;
    period_->set_heading(true);
    period_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    period_->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: bold;"));
    bar->addWidget(back);
    bar->addWidget(today);
    bar->addWidget(fwd);
    bar->addSpacing(14);
    // The fifth item of the bar, after three buttons and a spacing. PeriodPlace remembers this
    // position.
    bar->addWidget(period_);
    bar->addStretch();
    const QList<QPair<QString, QString>> views = {{quendal::tr("Tag"), "day"}, {quendal::tr("Woche"), "week"}, {quendal::tr("Monat"), "month"},
                                                  {quendal::tr("Quartal"), "quarter"}, {quendal::tr("Jahr"), "year"}};
    for (const auto& [label, key] : views) {
        auto* b = new QPushButton(label);
        b->setCheckable(true);
        b->setFixedHeight(30);
        // change_view reads this property to find the button that belongs to a view. The keys are
        // the words render_calendar compares with.
        b->setProperty("view", key);
        b->setChecked(key == view_);
        compact(b);
        // A structured binding cannot be captured by its plain name in C++17, so the lambda takes
        // its own copy of the key, which also outlives the loop.
        connect(b, &QPushButton::clicked, this, [this, key = key] { change_view(key); });
        view_buttons_ << b;
        bar->addWidget(b);
    }
    // Stays empty while the label fits into the bar. It is added first so that the label appears
    // above the buttons once it moves here.
    auto* period_row = new QHBoxLayout;
    ml->addLayout(period_row);
    ml->addLayout(bar);
    // Created when the bar is complete, since the label's position is read in the constructor. The
    // host `mainw` owns it.
    new PeriodPlace(mainw, bar, period_row, period_);
    // The dialog closes before the server answers: the view says that the
    // entry is on its way until it is stored or refused.
    saving_ = new QLabel(quendal::tr("Termin wird gespeichert …"), mainw);
    saving_->setObjectName(QStringLiteral("savingNote"));
    saving_->setStyleSheet(QStringLiteral("color: %1; font-style: italic;").arg(colors_.secondary));
    saving_->hide();
    ml->addWidget(saving_);
    // Where the entries will be: "Wird geladen …" until the first read came,
    // the reason with "Erneut laden" when a read failed.
    load_slot_ = new LoadSlot(mainw);
    load_status_ = load_slot_->findChild<QLabel*>();
    ml->addWidget(load_slot_);
    connect(load_slot_, &LoadSlot::retry, this, &CalendarTabUI::load_data_async);
    // Read again when the server is back after a failed read (the main
    // window does so only after its connection notice).
    connect(connection::get_signal_emitter(), &connection::ConnectionSignals::connection_changed, this, [this](bool connected) {
        // A connection that comes back after a successful read starts nothing; the entries on
        // screen then stay as they are.
        if (connected && load_slot_->state() == LoadSlot::State::Failed)
            load_data_async();
    });
    main_ = new QScrollArea;
    main_->setWidgetResizable(true);
    ml->addWidget(main_);
    row->addWidget(mainw, 1);

    period_->set_full_text(period_label(view_, date_));
    if (load_now)
        load_data_async();
}

CalendarTabUI::~CalendarTabUI() = default;

void CalendarTabUI::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Only the first show draws; coming back to the tab later keeps the view that is there. The
    // drawing does not wait for a load, so the grid also appears while the entries are still on
    // their way.
    if (!shown_once_) {
        shown_once_ = true;
        QTimer::singleShot(100, this, &CalendarTabUI::render_calendar);
    }
}

void CalendarTabUI::load_data_async()
{
    // Never wait here: a load that meets a 401 needs this thread for the login.
    if (running_) {
        // Requests made during a read are merged: three calls while one read runs lead to a single
        // further read.
        pending_ = true;
        return;
    }
    start_load();
}

void CalendarTabUI::start_load()
{
    // Both flags are set before the worker starts. The new read answers the requests that came
    // before it, so pending_ is cleared here, and a call from now on is queued.
    running_ = true;
    pending_ = false;
    // A reload after a save keeps its entries without a notice.
    if (!loaded_once_ || load_slot_->state() == LoadSlot::State::Failed)
        load_slot_->loading();
    // The result comes back as a signal with a token, in on_loaded or on_failed. Until one of them
    // accepts it, running_ stays true and further requests wait.
    worker_->start();
}

void CalendarTabUI::on_loaded(quint64 token, const CalendarLoad& data)
{
    // A result that is no longer current must not touch running_, which by then belongs to a newer
    // read.
    if (!worker_->is_current(token))
        return;
    running_ = false;
    // A result that is already outdated is dropped without being shown. loaded_once_ is left as it
    // is, so during the very first reads the loading notice stays up.
    if (pending_) {
        start_load(); // this result is older than the request that waits
        return;
    }
    loaded_once_ = true;
    load_slot_->done();
    // The user is looked up when the data arrives, so the model gets the user of this moment and
    // not the one at the start of the read.
    apply_load(data, config::user().value(QStringLiteral("username")).toString());
}

void CalendarTabUI::on_failed(quint64 token, const QString& error)
{
    // As in on_loaded, a failure of an outdated read is ignored and leaves the state of the
    // current one alone.
    if (!worker_->is_current(token))
        return;
    running_ = false;
    // The entries shown stay; an empty calendar would tell of a free practice.
    load_slot_->failed(quendal::tr("Kalender nicht geladen: {0}").replace(QStringLiteral("{0}"), error));
    // A waiting request is tried at once, without the user having to press the retry button.
    if (pending_)
        start_load();
}

// The order matters: the list is built from the users and calendars in the model, and building it
// sets the selection, so both have to happen before the drawing. The data comes in as arguments,
// so this step does not depend on the worker.
void CalendarTabUI::apply_load(const CalendarLoad& data, const QString& current_user)
{
    model_.load(data, current_user);
    update_calendar_list();
    update_legend();
    update_team_button();
    render_calendar();
}

void CalendarTabUI::save_appointment(const QJsonObject& record, std::function<void(bool saved)> done)
{
    // Counted up before the writer is called, so that an answer finds the save already counted.
    // Saves may overlap: with two running, the first answer brings the count to 1 and the note
    // stays, the second brings it to 0 and hides it.
    ++saves_running_;
    saving_->show();
    // The answer may come after the tab was closed; the guarded pointer is null then and the tab's
    // members are not touched.
    QPointer<CalendarTabUI> self(this);
    writer_->save_appointment(record, [self, done = std::move(done)](bool saved) {
        if (self && --self->saves_running_ <= 0) {
            self->saves_running_ = 0;
            self->saving_->hide();
        }
        // Called even when the tab is gone, so the callback has to check the objects it uses
        // itself. An empty function is allowed.
        if (done)
            done(saved);
    });
}

namespace {

// A dialog that saves after it closed: run, save on a worker, and open it
// again with its input when the entry was not stored.
void save_until_stored(QPointer<QDialog> dialog, std::function<QJsonObject()> data,
                       std::function<void(const QJsonObject&, std::function<void(bool)>)> save)
{
    // The pointer turns null when the dialog is deleted from elsewhere, which ends the chain
    // without a save.
    if (!dialog)
        return;
    // The dialog lives on the heap across several turns of the event loop, so each way out has to
    // delete it: here after a cancel, below after a successful save.
    if (dialogs::run_modal(dialog) != QDialog::Accepted) {
        dialog->deleteLater();
        return;
    }
    // The input is read once per attempt, right after the dialog was accepted. After a refusal
    // this line runs again with what the user has changed since.
    save(data(), [dialog, data, save](bool stored) {
        if (!dialog)
            return;
        if (stored) {
            dialog->deleteLater();
            return;
        }
        // Opening the dialog blocks until it is closed. Doing that from the event loop lets the
        // writer's callback return first and keeps repeated attempts from nesting.
        QTimer::singleShot(0, dialog, [dialog, data, save] { save_until_stored(dialog, data, save); });
    });
}

} // namespace

// ---- actions

void CalendarTabUI::create_appointment(const booking::AppointmentPreset& preset, bool patient_mode)
{
    // Works on a copy because two fields are filled in here. The argument replaces the preset's
    // own patient_mode.
    booking::AppointmentPreset p = preset;
    p.patient_mode = patient_mode;
    // With exactly one user ticked in the list, that user is entered and replaces the one in the
    // preset. With none or several there is no clear choice and the preset's user stays.
    if (model_.selection.users.size() == 1)
        p.user = *model_.selection.users.cbegin();
    // Not stored (the reason was said): the dialog opens again with its input.
    QPointer<booking::AppointmentDialog> d = new booking::AppointmentDialog(this, p, this);
    // The dialog is captured as a guarded pointer, so reading the input of a deleted dialog gives
    // an empty record and not a crash.
    save_until_stored(
        d.data(), [d] { return d ? d->get_data() : QJsonObject(); },
        [this](const QJsonObject& r, std::function<void(bool)> done) { save_appointment(r, std::move(done)); });
}

void CalendarTabUI::create_vacation()
{
    // Takes the same path as a new appointment: the record goes through save_appointment, and a
    // refusal opens the dialog again with its input.
    QPointer<absence::VacationDialog> d = new absence::VacationDialog(this, this);
    save_until_stored(
        d.data(), [d] { return d ? d->get_data() : QJsonObject(); },
        [this](const QJsonObject& r, std::function<void(bool)> done) { save_appointment(r, std::move(done)); });
}

void CalendarTabUI::create_home_visit()
{
    writer_->create_home_visit();
}

void CalendarTabUI::show_team_absences()
{
    // Starts on the year the calendar shows. The dialog is a local object, so its changed() can
    // still be asked after it closed, and one read then covers whatever was changed in it.
    absence::TeamAbsenceDialog d(this, this, date_.year());
    dialogs::run_modal(&d);
    if (d.changed())
        load_data_async();
}

void CalendarTabUI::import_ical()
{
    // The flag is the only difference between the two import buttons: true here, false for the
    // public calendar.
    writer_->import_ical(true);
}

void CalendarTabUI::import_public_ical()
{
    writer_->import_ical(false);
}

void CalendarTabUI::edit_appointment(const CalendarEntry& entry)
{
    // A home visit is stored as a record of its own, which the entry carries under "visit". It
    // goes to the writer and skips the comparison made for appointments below.
    if (entry.kind == QLatin1String("home_visit")) {
        writer_->edit_home_visit(entry.data.value(QStringLiteral("visit")).toObject());
        return;
    }
    // Only what the dialog changed is sent, after a look at the entry as
    // stored now (a colleague may have saved it meanwhile).
    const bool vacation = entry.data.value(QStringLiteral("is_vacation")).toBool();
    // The dialog is made by a function because it has to show the record passed in as `shown`, not
    // the one the view was drawn from. Which of the two dialogs it is was settled above from the
    // drawn entry.
    edit::edit_in_dialog(
        this, entry.data,
        [this, vacation](const QJsonObject& shown) {
            if (vacation) {
                auto d = std::make_shared<absence::VacationDialog>(this, this, shown);
                // Both functions and the third field share ownership of the dialog, so it exists
                // as long as some copy of the editor does and can be read after it has closed.
                return edit::Editor{[d] { return dialogs::run_modal(d.get()); }, [d] { return d->get_data(); }, d};
            }
            booking::AppointmentPreset p;
            p.appointment = shown;
            auto d = std::make_shared<booking::AppointmentDialog>(this, p, this);
            return edit::Editor{[d] { return dialogs::run_modal(d.get()); }, [d] { return d->get_data(); }, d};
        },
        writer_->appointment_route(entry.data.value(QStringLiteral("id"))), calendar::CalendarWriter::appointment_labels(),
        [this](const edit::Outcome& out) { writer_->finish_save(out); });
}

void CalendarTabUI::show_appointment_details(const CalendarEntry& entry)
{
    msg::Request r;
    r.kind = msg::Kind::Information;
    r.title = quendal::tr("Termin-Details");
    r.text = details_html(entry, model_);
    r.rich_text = true;
    // Asked once and used twice, so the button offered and the action taken rest on the same
    // answer.
    const bool editable = model_._can_edit(entry.data, _can_approve());
    r.buttons = editable ? (QMessageBox::Yes | QMessageBox::Close) : QMessageBox::StandardButtons(QMessageBox::Close);
    // Enter closes the box; editing takes a deliberate choice.
    r.default_button = QMessageBox::Close;
    const auto answer = msg::show(this, r, {{QMessageBox::Yes, quendal::tr("Bearbeiten")}});
    if (editable && answer == QMessageBox::Yes)
        edit_appointment(entry);
}

void CalendarTabUI::show_appointment_menu(const CalendarEntry& entry, const QPoint& at)
{
    QMenu menu(this);
    // Ties each menu item to its meaning, so the choice does not depend on the translated text or
    // the position in the menu.
    QHash<QAction*, MenuAction> actions;
    const QList<MenuAction> items = entry_menu_actions(entry, model_, _can_approve());
    for (MenuAction a : items) {
        // Starts a new group before Approve and before Edit, but not at the top of the menu.
        // Details, Approve, Reject, Edit, Delete would get two lines: one after Details and one
        // after Reject.
        if ((a == MenuAction::Approve || a == MenuAction::Edit) && !menu.actions().isEmpty())
            menu.addSeparator();
        actions.insert(menu.addAction(menu_action_text(a)), a);
    }
    QAction* chosen = menu_runner() ? menu_runner()(menu, at) : menu.exec(at);
    // Null means the menu was closed without a choice. An action that is not in the table, which a
    // replaced runner could return, is ignored as well.
    if (!chosen || !actions.contains(chosen))
        return;
    // An empty object for entries other than home visits; only the two visit actions use it.
    const QJsonObject visit = entry.data.value(QStringLiteral("visit")).toObject();
    switch (actions.value(chosen)) {
    case MenuAction::OpenVisit: writer_->edit_home_visit(visit); break;
    case MenuAction::VisitDone: writer_->_set_home_visit_status(visit, QStringLiteral("Abgeschlossen")); break;
    case MenuAction::Details: show_appointment_details(entry); break;
    case MenuAction::Approve: writer_->decide_absence(entry.data, QStringLiteral("Genehmigt")); break;
    case MenuAction::Reject: writer_->decide_absence(entry.data, QStringLiteral("Abgelehnt")); break;
    case MenuAction::Edit: edit_appointment(entry); break;
    case MenuAction::Delete: writer_->delete_appointment(entry); break;
    }
}

void CalendarTabUI::on_day_clicked(const QDate& day)
{
    // A free day goes straight to a new appointment, since a list would have nothing to show.
    if (model_._get_appointments_for_day(day).isEmpty())
        create_appointment(booking::AppointmentPreset::on(day));
    else
        show_day_appointments(day);
}

void CalendarTabUI::show_day_appointments(const QDate& day)
{
    // QDialog itself uses 0 for rejected and 1 for accepted, so the own results start at 2.
    enum { kEntryChosen = 2, kNewAppointment = 3 };
    // A copy that lasts for the whole method. A reload while the dialog is open may replace the
    // model's entries, but the index chosen below still refers to this list.
    const QList<CalendarEntry> entries = model_._get_appointments_for_day(day);
    QDialog d(this);
    d.setWindowTitle(quendal::tr("Termine am {0}").replace(QStringLiteral("{0}"), day.toString(QStringLiteral("dd.MM.yyyy"))));
    d.setMinimumWidth(460);
    auto* l = new QVBoxLayout(&d);
    auto* scroll = new QScrollArea(&d);
    scroll->setWidgetResizable(true);
    auto* body = new QWidget;
    auto* bl = new QVBoxLayout(body);
    int chosen = -1;
    for (int i = 0; i < entries.size(); ++i) {
        const CalendarEntry& e = entries.at(i);
        auto* block = new QFrame;
        block->setObjectName(QStringLiteral("day_entry"));
        block->setCursor(Qt::PointingHandCursor);
        // The selector with the object name keeps the background on the block itself; the labels
        // inside get only the text colour.
        block->setStyleSheet(QStringLiteral("QFrame#day_entry { background: %1; border-radius: 4px; } QLabel { color: white; }").arg(e.color));
        auto* v = new QVBoxLayout(block);
        auto* title = new QLabel(e.title);
        // Titles come from stored data, and a label left to itself would treat text that looks
        // like HTML as markup.
        title->setTextFormat(Qt::PlainText);
        title->setStyleSheet(QStringLiteral("font-weight: bold;"));
        v->addWidget(title);
        auto* time = new QLabel(entry_time_text(e.data));
        time->setTextFormat(Qt::PlainText);
        v->addWidget(time);
        const QString description = e.data.value(QStringLiteral("description")).toString();
        // A description is left out where the current user may not read it, and cut to 200
        // characters otherwise. day_view makes the same check before it shows one.
        if (!description.isEmpty() && !description_hidden(e.data, model_.current_user())) {
            auto* desc = new QLabel(description.left(200));
            desc->setTextFormat(Qt::PlainText);
            desc->setWordWrap(true);
            v->addWidget(desc);
        }
        // The references to locals hold because run_modal does not return before the dialog is
        // closed, and a late call is dropped with its block. The labels inside ignore the press,
        // so it reaches the block wherever the click lands.
        new ClickFilter(block, [&d, &chosen, i](QMouseEvent*) {
            chosen = i;
            d.done(kEntryChosen);
        }, false);
        bl->addWidget(block);
    }
    bl->addStretch();
    scroll->setWidget(body);
    l->addWidget(scroll);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &d);
    auto* fresh = buttons->addButton(quendal::tr("Neuer Termin"), QDialogButtonBox::ActionRole);
    connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
    connect(fresh, &QPushButton::clicked, &d, [&d] { d.done(kNewAppointment); });
    l->addWidget(buttons);
    // The follow-up starts only when the list has closed, so the next dialog or menu does not open
    // on top of it. The click position was not kept, so the menu opens at the mouse pointer.
    const int result = dialogs::run_modal(&d);
    if (result == kNewAppointment)
        create_appointment(booking::AppointmentPreset::on(day));
    else if (result == kEntryChosen && chosen >= 0 && chosen < entries.size())
        show_appointment_menu(entries.at(chosen), QCursor::pos());
}

// ---- side panel

QList<QPair<QString, QStringList>> CalendarTabUI::users_by_role() const
{
    QStringList doctors, staff, others;
    for (const QJsonValue& v : model_.users_list()) {
        const QJsonObject u = v.toObject();
        // Only an explicit false leaves a user out; a record without this field counts as active.
        if (u.value(QStringLiteral("is_active")) == QJsonValue(false))
            continue;
        const QString name = u.value(QStringLiteral("username")).toString();
        // Names without a colour in the model are skipped, so the list and the legend can look up
        // the colour without checking.
        if (name.isEmpty() || !model_.user_colors().contains(name))
            continue;
        // _role has already trimmed the text and made it lower case, so plain comparisons are
        // enough. "arzt" goes to the doctors, "helfer" and "mfa" to the staff, and any other role,
        // "admin" or an empty one included, to the last group.
        const QString role = _role(u);
        (role == QLatin1String("arzt") ? doctors : (role == QLatin1String("helfer") || role == QLatin1String("mfa")) ? staff : others) << name;
    }
    return {{quendal::tr("Ärzte:"), doctors}, {quendal::tr("Mitarbeiter:"), staff}, {quendal::tr("Weitere:"), others}};
}

void CalendarTabUI::update_calendar_list()
{
    // takeAt only unlinks an item. The widget behind it has to be deleted too, or the old boxes
    // would remain on the panel behind the new ones.
    while (QLayoutItem* item = list_layout_->takeAt(0)) {
        delete item->widget();
        delete item->layout();
        delete item;
    }
    // The pointers in it refer to the boxes just deleted, so it is emptied before anything can
    // read it.
    boxes_.clear();
    auto add_box = [this](const QString& text, const QPair<QString, QString>& key, const QString& dot) {
        auto* box = new QCheckBox(text);
        // The state is set before the signal is connected. Otherwise restoring an unticked box
        // could call selection_changed, which would rebuild unchecked_ from a half-filled boxes_.
        // A calendar seen for the first time is not in unchecked_ and starts ticked.
        box->setChecked(!unchecked_.contains(key));
        connect(box, &QCheckBox::toggled, this, &CalendarTabUI::selection_changed);
        boxes_ << qMakePair(box, key);
        if (dot.isEmpty()) {
            list_layout_->addWidget(box);
            return;
        }
        auto* row = new QWidget;
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        auto* d = new QLabel;
        d->setObjectName(QStringLiteral("color_dot"));
        d->setFixedSize(10, 10);
        d->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;").arg(dot));
        h->addWidget(d);
        h->addWidget(box, 1);
        list_layout_->addWidget(row);
    };
    auto heading = [this](const QString& text) {
        auto* l = new QLabel(text);
        l->setStyleSheet(QStringLiteral("font-weight: bold; color: %1;").arg(colors_.secondary));
        list_layout_->addWidget(l);
    };
    add_box(quendal::tr("🏠 Hausbesuche"), kHomeVisits, {});
    for (const auto& [title, names] : users_by_role()) {
        if (names.isEmpty())
            continue;
        heading(title);
        for (const QString& n : names)
            add_box(model_._display_name(n), {QStringLiteral("user"), n}, model_.user_colors().value(n).color);
    }
    const QJsonArray icals = model_.ical_calendars();
    const QString me = config::user().value(QStringLiteral("username")).toString();
    bool headed = false;
    for (int i = 0; i < icals.size(); ++i) {
        const QJsonObject c = icals.at(i).toObject();
        const QJsonValue p = c.value(QStringLiteral("is_private"));
        // A missing or null flag counts as private, so a calendar whose record says nothing is
        // shown to its owner alone.
        const bool priv = p.isUndefined() || p.isNull() ? true : p.toBool();
        // The holiday calendar is public; a private subscription only for its owner.
        if (priv && c.value(QStringLiteral("user")).toString() != me)
            continue;
        // The heading is added with the first calendar that passes the check above, so it does not
        // stand over an empty section.
        if (!headed) {
            heading(quendal::tr("Importierte iCal-Kalender:"));
            headed = true;
        }
        // A number and digit text give the same key, so the tick survives a change of form between
        // two reads. Without an id the position in the list serves instead, such as "ical_2" for
        // the third record, and the tick then belongs to that position.
        QString id = id_key(c.value(QStringLiteral("id")));
        if (id.isEmpty())
            id = QStringLiteral("ical_%1").arg(i);
        QString name = c.value(QStringLiteral("name")).toString();
        if (name.isEmpty())
            name = quendal::tr("Unbenannt");
        add_box((priv ? QStringLiteral("🔒 ") : QStringLiteral("🌐 ")) + name, {QStringLiteral("ical"), id}, {});
    }
    list_layout_->addStretch();
    // Has to come last, because the selection is read from the boxes created above.
    apply_selection();
}

void CalendarTabUI::selection_changed()
{
    // Rebuilt from the boxes that exist now, so the unticked state of a calendar that has left the
    // list is forgotten at the next click.
    unchecked_.clear();
    for (const auto& [box, key] : boxes_)
        if (!box->isChecked())
            unchecked_.insert(key);
    apply_selection();
    render_calendar();
}

void CalendarTabUI::apply_selection()
{
    // Starts from an empty selection and replaces the old one as a whole, so a user or calendar
    // that is no longer listed also disappears from the model's selection.
    CalendarModel::Selection s;
    s.home_visits = !unchecked_.contains(kHomeVisits);
    for (const auto& [box, key] : boxes_) {
        if (!box->isChecked())
            continue;
        if (key.first == QLatin1String("user"))
            s.users.insert(key.second);
        else if (key.first == QLatin1String("ical"))
            s.icals.insert(key.second);
    }
    model_.selection = s;
}

void CalendarTabUI::update_legend()
{
    // As in the calendar list, the old rows are deleted along with their layout items, since a
    // load may bring other users or colours.
    while (QLayoutItem* item = legend_layout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto row = [this](const QString& color, const QString& text) {
        auto* w = new QWidget;
        auto* h = new QHBoxLayout(w);
        h->setContentsMargins(0, 0, 0, 0);
        auto* square = new QLabel;
        square->setFixedSize(12, 12);
        square->setStyleSheet(QStringLiteral("background: %1; border-radius: 2px;").arg(color));
        auto* l = new QLabel(text);
        l->setTextFormat(Qt::PlainText);
        h->addWidget(square);
        h->addWidget(l, 1);
        legend_layout_->addWidget(w);
    };
    // Uses the same groups and order as the calendar list, so the two sections agree about who is
    // shown.
    for (const auto& [title, names] : users_by_role()) {
        if (names.isEmpty())
            continue;
        auto* l = new QLabel(title);
        l->setStyleSheet(QStringLiteral("font-weight: bold; color: %1;").arg(colors_.secondary));
        legend_layout_->addWidget(l);
        for (const QString& n : names)
            row(model_.user_colors().value(n).color, model_._display_name(n));
    }
    legend_layout_->addWidget(line_widget());
    row(QString::fromLatin1(kAppointmentColor), quendal::tr("Termin (Farbe des Kalenders)"));
    row(QString::fromLatin1(kPatientColor), quendal::tr("👤 Patiententermin"));
    row(QString::fromLatin1(kHomeVisitColor), quendal::tr("🏠 Hausbesuch (Farbe des Arztes)"));
    row(absence_color(QStringLiteral("Urlaub")), quendal::tr("Urlaub"));
    row(absence_color(QStringLiteral("Krankheit")), quendal::tr("Krankheit"));
    row(absence_color(QStringLiteral("Fortbildung")), quendal::tr("Fortbildung"));
    row(QString::fromLatin1(kRequestedColor), quendal::tr("⏳ Urlaub beantragt"));
    row(QString::fromLatin1(kRejectedColor), quendal::tr("Privat (gebucht)"));
}

void CalendarTabUI::update_team_button()
{
    // For users who may not approve, the count is 0 and the button keeps its plain text. With
    // three open requests an approver reads "Urlaubsplanung Team (3 offen)".
    const int open = _can_approve() ? model_._open_requests().size() : 0;
    team_->setText(open > 0 ? quendal::tr("Urlaubsplanung Team ({0} offen)").replace(QStringLiteral("{0}"), QString::number(open))
                            : quendal::tr("Urlaubsplanung Team"));
}

// ---- navigation and drawing

void CalendarTabUI::change_view(const QString& view)
{
    view_ = view;
    // The buttons form no exclusive group. A click on the active one would leave it unticked, so
    // the state of each button is set anew from the view.
    for (QPushButton* b : view_buttons_)
        b->setChecked(b->property("view").toString() == view);
    render_calendar();
}

void CalendarTabUI::navigate(int dir)
{
    // `dir` is -1 or 1 from the arrow buttons. How far the date moves is left to step, which is
    // given the view.
    date_ = step(view_, date_, dir);
    render_calendar();
}

void CalendarTabUI::go_today()
{
    date_ = dates::today();
    render_calendar();
}

QString CalendarTabUI::closed_background() const
{
    // A missing or unreadable setting gives the default, so the result is a valid colour name and
    // callers can build a QColor from it without a check.
    QString c = model_.calendar_settings().value(QStringLiteral("closed_day_color")).toString();
    if (!QColor::isValidColorName(c))
        c = QStringLiteral("#ffcccc");
    return c;
}

void CalendarTabUI::render_calendar()
{
    // Draws from date_, view_ and the model as they are now and starts no read, so it can be
    // called after any change of these. A view name not listed below is drawn as a month.
    period_->set_full_text(period_label(view_, date_));
    QWidget* w = nullptr;
    if (view_ == QLatin1String("week"))
        w = week_view();
    else if (view_ == QLatin1String("day"))
        w = day_view();
    else if (view_ == QLatin1String("year"))
        w = year_view();
    else if (view_ == QLatin1String("quarter")) {
        w = new QWidget;
        auto* l = new QVBoxLayout(w);
        // Integer division finds the first month of the quarter: for November (11 - 1) / 3 is 3,
        // and 3 * 3 + 1 gives October.
        const QDate first(date_.year(), ((date_.month() - 1) / 3) * 3 + 1, 1);
        for (int i = 0; i < 3; ++i) {
            const QDate m = first.addMonths(i);
            auto* head = new QLabel(QStringLiteral("%1 %2").arg(dates::month_name(m.month())).arg(m.year()));
            head->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 16px;"));
            l->addWidget(head);
            l->addWidget(month_view(m));
        }
    } else
        w = month_view(date_);
    main_->setWidget(w); // deletes the previous view
    // Has to follow directly: the old pointer refers to a view that setWidget has just deleted.
    view_widget_ = w;
}

QLabel* CalendarTabUI::more_label(const QString& text, const QDate& day)
{
    // The rest of a full cell: a click lists the day's entries, as a month cell does.
    auto* more = new QLabel(text);
    more->setObjectName(QStringLiteral("more"));
    more->setTextFormat(Qt::PlainText);
    more->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colors_.secondary));
    more->setCursor(Qt::PointingHandCursor);
    QPointer<CalendarTabUI> self(this);
    // The filter takes the left press before the hour cell or row below can see it; that one would
    // open a new appointment instead of the list.
    new ClickFilter(more, [self, day](QMouseEvent*) {
        if (self)
            self->show_day_appointments(day);
    }, true);
    return more;
}

void CalendarTabUI::clickable_entry(QWidget* w, const CalendarEntry& e)
{
    w->setProperty("entry_id", e.id);
    w->setCursor(Qt::PointingHandCursor);
    QPointer<CalendarTabUI> self(this);
    // The entry is captured by value because the views hold their entries in local lists that are
    // gone when the click comes. A press of any button opens the menu, the right one included.
    new ClickFilter(w, [self, e](QMouseEvent* me) {
        if (self)
            self->show_appointment_menu(e, me->globalPosition().toPoint());
    }, false);
}

QWidget* CalendarTabUI::entry_widget(const CalendarEntry& e, const QString& text, int height)
{
    // The fill is a translucent form of the entry's colour, stronger in the dark theme. The full
    // colour is passed separately. A height of 0 leaves the label its natural height.
    QColor tint(e.color);
    tint.setAlpha(dark_ ? 90 : 60);
    auto* l = new EntryLabel(text, tint, QColor(), QColor(e.color), QColor(colors_.text));
    l->setObjectName(QStringLiteral("entry"));
    l->set_tip(e.title);
    if (height > 0)
        l->setFixedHeight(height);
    clickable_entry(l, e);
    return l;
}

QWidget* CalendarTabUI::month_view(const QDate& month)
{
    auto* w = new QWidget;
    auto* g = new QGridLayout(w);
    g->setSpacing(4);
    const char* heads[] = {"MO", "DI", "MI", "DO", "FR", "SA", "SO"};
    for (int c = 0; c < 7; ++c) {
        auto* h = new QLabel(QString::fromLatin1(heads[c]));
        h->setStyleSheet(QStringLiteral("font-weight: bold; color: %1;").arg(colors_.secondary));
        g->addWidget(h, 0, c, Qt::AlignCenter);
        g->setColumnStretch(c, 1);
    }
    const QDate first(month.year(), month.month(), 1);
    // The grid runs from the Monday on or before the first to the Sunday on or after the last day.
    // March 2026 starts on a Sunday, so start is six days earlier, 23 February; it ends on a
    // Tuesday, so end is five days later, 5 April: 42 days in six rows.
    const QDate start = first.addDays(1 - first.dayOfWeek());
    const QDate last = first.addMonths(1).addDays(-1);
    const QDate end = last.addDays(7 - last.dayOfWeek());
    const QDate today = dates::today();
    const QString closed = closed_background();
    QPointer<CalendarTabUI> self(this);
    int r = 1;
    for (QDate d = start; d <= end; d = d.addDays(1)) {
        auto* cell = new QFrame;
        cell->setObjectName(QStringLiteral("day_cell"));
        cell->setProperty("date", d);
        cell->setMinimumWidth(0);
        // The width hint is ignored so that a long title cannot widen its column; the equal
        // stretch factors share the width instead.
        cell->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        auto* cl = new QVBoxLayout(cell);
        cl->setContentsMargins(3, 3, 3, 3);
        cl->setSpacing(2);
        auto* num = new QLabel(QString::number(d.day()));
        num->setObjectName(QStringLiteral("day_number"));
        cl->addWidget(num, 0, Qt::AlignRight);
        // Days of a neighbouring month get only their number and a dashed frame, without entries
        // or click. In the quarter view they would otherwise appear twice.
        if (d.month() != month.month()) {
            num->setStyleSheet(QStringLiteral("color: %1;").arg(colors_.secondary));
            cell->setStyleSheet(QStringLiteral("QFrame#day_cell { border: 1px dashed %1; }").arg(colors_.border));
        } else {
            const bool off = d.dayOfWeek() >= 6 || model_._is_holiday(d) || model_._is_closed_day(d);
            cell->setStyleSheet(QStringLiteral("QFrame#day_cell { border: 1px solid %1; border-radius: 4px; background: %2; }")
                                    .arg(d == today ? QStringLiteral("#e5484d") : colors_.border,
                                         off ? rgba(closed, dark_ ? 80 : 140) : colors_.card));
            if (d == today) {
                // A square of 26 with a corner radius of 13 makes the mark for today a circle.
                num->setFixedSize(26, 26);
                num->setAlignment(Qt::AlignCenter);
                num->setStyleSheet(QStringLiteral("color: white; background: #e5484d; border-radius: 13px; font-weight: bold;"));
            }
            if (const QString h = model_._get_holiday_title(d); !h.isEmpty()) {
                auto* hl = new ElidingLabel(h);
                hl->setObjectName(QStringLiteral("holiday"));
                hl->setStyleSheet(QStringLiteral("color: %1;").arg(dark_ ? "#ff9b9e" : "#c4383d"));
                cl->addWidget(hl);
            }
            const MonthCell mc = month_cell(model_._get_appointments_for_day(d));
            for (const CalendarEntry& e : mc.shown)
                cl->addWidget(entry_widget(e, e.title, 19));
            if (!mc.more.isEmpty()) {
                // A plain label without a filter: it ignores the press, which reaches the cell,
                // and on_day_clicked opens the list of the day.
                auto* more = new QLabel(mc.more);
                more->setObjectName(QStringLiteral("more"));
                more->setStyleSheet(QStringLiteral("color: %1;").arg(colors_.secondary));
                cl->addWidget(more);
            }
            cell->setCursor(Qt::PointingHandCursor);
            new ClickFilter(cell, [self, d](QMouseEvent*) {
                if (self)
                    self->on_day_clicked(d);
            }, true);
        }
        cl->addStretch();
        // Never lower than its entries: a short grid scrolls instead.
        cell->setMinimumHeight(std::max(92, cl->totalMinimumSize().height()));
        g->addWidget(cell, r, d.dayOfWeek() - 1);
        // A row ends with Sunday. Since the loop starts on a Monday, each row is filled
        // completely.
        if (d.dayOfWeek() == 7)
            ++r;
    }
    return w;
}

QWidget* CalendarTabUI::week_view()
{
    auto* w = new QWidget;
    auto* outer = new QVBoxLayout(w);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // Back to the Monday of the week: on a Thursday, day 4, this adds 1 - 4 = -3 days.
    const QDate monday = date_.addDays(1 - date_.dayOfWeek());
    const auto range = model_._hour_range();
    const QDate today = dates::today();
    const QString closed = closed_background();
    // Heading and band stand outside the scroll area. They leave this width free on the right so
    // that their columns line up with the hour columns beside the scroll bar.
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    // Collected once per day and used twice: all-day entries go to the band, the others to the
    // hour cells.
    QList<QList<CalendarEntry>> entries;
    bool has_band = false;
    for (int c = 0; c < 7; ++c) {
        entries << model_._get_appointments_for_day(monday.addDays(c));
        has_band = has_band || model_._is_holiday(monday.addDays(c));
        for (const CalendarEntry& e : entries.last())
            has_band = has_band || e.data.value(QStringLiteral("is_all_day")).toBool();
    }

    // Heading and band share this frame: a corner as wide as the hour labels and the same spacing
    // of 1 as the grid. A change to either number has to be made in the grid below too.
    auto make_row = [&] {
        auto* row = new QWidget;
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(1);
        auto* corner = new QWidget;
        corner->setFixedWidth(70);
        h->addWidget(corner);
        return std::pair{row, h};
    };
    auto [head, hl] = make_row();
    for (int c = 0; c < 7; ++c) {
        const QDate d = monday.addDays(c);
        auto* l = new QLabel;
        new WeekdayFit(l, d.dayOfWeek(), d.toString(QStringLiteral("dd.MM.")));
        l->setObjectName(QStringLiteral("week_heading"));
        l->setAlignment(Qt::AlignCenter);
        // The label takes the width of its column and not that of its text, so WeekdayFit can tell
        // whether the full name has room.
        l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // Today comes first, so a Sunday or holiday that is today gets the mark for today and not
        // the closed colour.
        if (d == today)
            l->setStyleSheet(QStringLiteral("font-weight: bold; background: %1; color: %2; border-bottom: 3px solid %3;")
                                 .arg(colors_.accent, colors_.card, colors_.accent_hover));
        else if (d.dayOfWeek() >= 6 || model_._is_holiday(d))
            l->setStyleSheet(QStringLiteral("background: %1; border-bottom: 1px solid %2;").arg(closed, colors_.border));
        else
            l->setStyleSheet(QStringLiteral("background: %1; border-bottom: 1px solid %2;").arg(colors_.header, colors_.border));
        hl->addWidget(l, 1);
    }
    hl->addSpacing(bar);
    outer->addWidget(head);

    if (has_band) {
        auto [band, bl] = make_row();
        for (int c = 0; c < 7; ++c) {
            const QDate d = monday.addDays(c);
            auto* col = new QWidget;
            col->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            auto* v = new QVBoxLayout(col);
            v->setContentsMargins(0, 0, 0, 0);
            v->setSpacing(1);
            // The column is narrow: 15 characters are shown and the tooltip has the whole name.
            if (const QString h = model_._get_holiday_title(d); !h.isEmpty()) {
                auto* hl2 = new QLabel(QStringLiteral("🎉 ") + h.left(15));
                hl2->setObjectName(QStringLiteral("holiday"));
                hl2->setTextFormat(Qt::PlainText);
                hl2->setToolTip(h);
                hl2->setStyleSheet(QStringLiteral("background: %1; border-left: 3px solid #d32f2f; color: #2c2c2c;").arg(closed));
                v->addWidget(hl2);
            }
            for (const CalendarEntry& e : entries.at(c)) {
                if (!e.data.value(QStringLiteral("is_all_day")).toBool())
                    continue;
                auto* l = new EntryLabel(e.title.left(15), QColor(e.color), QColor(), QColor(e.color), Qt::white);
                l->setObjectName(QStringLiteral("entry"));
                l->set_tip(e.title);
                clickable_entry(l, e);
                v->addWidget(l);
            }
            v->addStretch();
            bl->addWidget(col, 1);
        }
        bl->addSpacing(bar);
        outer->addWidget(band);
    }

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Kept on even when the hours fit, because the heading has reserved the bar's width in any
    // case.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* grid_w = new QWidget;
    auto* g = new QGridLayout(grid_w);
    g->setContentsMargins(0, 0, 0, 0);
    g->setSpacing(1);
    g->setColumnMinimumWidth(0, 70);
    for (int c = 0; c < 7; ++c)
        g->setColumnStretch(c + 1, 1);
    QPointer<CalendarTabUI> self(this);
    const QString office = model_.calendar_settings().value(QStringLiteral("office_hours_color")).toString();
    const QColor office_color(QColor::isValidColorName(office) ? office : QStringLiteral("#90EE90"));
    const QColor text_color(dark_ ? QStringLiteral("white") : QStringLiteral("#2c2c2c"));
    // Both ends of the range get a row: 7 to 18 makes twelve rows, and hour h stands in row h - 7.
    for (int h = range.first; h <= range.second; ++h) {
        auto* t = new QLabel(hour_text(h));
        t->setFixedWidth(70);
        t->setAlignment(Qt::AlignRight | Qt::AlignTop);
        t->setStyleSheet(QStringLiteral("color: %1; padding-right: 4px;").arg(colors_.secondary));
        g->addWidget(t, h - range.first, 0);
    }
    for (int c = 0; c < 7; ++c) {
        const QDate d = monday.addDays(c);
        const bool off = d.dayOfWeek() >= 6 || model_._is_holiday(d);
        // The layouts of this day's cells, indexed by h - range.first. The entries are added in a
        // second pass below.
        QList<QVBoxLayout*> cells;
        for (int h = range.first; h <= range.second; ++h) {
            auto* cell = new GridCell;
            cell->setObjectName(QStringLiteral("hour_cell"));
            cell->setMinimumHeight(50);
            cell->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            cell->setProperty("date", d);
            cell->setProperty("hour", h);
            auto* cl = new QVBoxLayout(cell);
            cl->setContentsMargins(1, 1, 1, 1);
            cl->setSpacing(1);
            QColor top(colors_.card), bottom;
            // Weekends and holidays win over office hours, so no doctor's name appears on them.
            // `bottom` stays an invalid colour unless the row has office hours.
            if (off) {
                top = QColor(closed);
            } else if (const auto oh = model_.office_hour_for_row(d, h)) {
                top = office_color;
                top.setAlphaF(0.25);
                bottom = office_color;
                // The name stands only in the row where the office hour begins: a start of "08:30"
                // gives hour 8. The following rows show the colour alone.
                if (oh->start.section(QLatin1Char(':'), 0, 0).toInt() == h && !oh->doctor.isEmpty()) {
                    auto* doc = new ElidingLabel(oh->doctor); // a narrow column shows it cut, whole in the tooltip
                    doc->setObjectName(QStringLiteral("doctor"));
                    doc->setStyleSheet(QStringLiteral("font-size: 10px; color: #2c2c2c; background: transparent;"));
                    cl->addWidget(doc);
                }
            }
            cell->set_background(top, bottom, QColor(colors_.border));
            // The hour is built as UTC, where no hour is skipped or repeated by a change to summer
            // time. The date and hour are copied, since the click comes long after the loop has
            // ended.
            new ClickFilter(cell, [self, d, h](QMouseEvent*) {
                if (self)
                    self->create_appointment(booking::AppointmentPreset::on(QDateTime(d, QTime(h, 0), Qt::UTC)));
            }, true);
            cells << cl;
            g->addWidget(cell, h - range.first, c + 1);
        }
        QList<QList<CalendarEntry>> per_hour(cells.size());
        for (const CalendarEntry& e : entries.at(c)) {
            // The range ends one past the last row: rows 7 to 18 are passed as 7 and 19.
            const EntryRows rows = rows_for_entry(e.data, d, {range.first, range.second + 1});
            if (rows.all_day)
                continue;
            // An entry that lasts several hours is listed in each of its rows. The index relies on
            // the hours staying within the range passed above.
            for (int h : rows.hours)
                per_hour[h - range.first] << e;
        }
        // Done after the entries were sorted into hours, because the text for the rest needs the
        // full number of a row.
        for (int r = 0; r < cells.size(); ++r) {
            const MonthCell mc = month_cell(per_hour.at(r), kWeekCellEntries);
            for (const CalendarEntry& e : mc.shown) {
                auto* l = new EntryLabel(e.title.left(18), QColor(e.color), QColor(colors_.card), QColor(e.color), text_color);
                l->setObjectName(QStringLiteral("entry"));
                l->set_tip(e.title);
                clickable_entry(l, e);
                cells[r]->addWidget(l);
            }
            if (!mc.more.isEmpty())
                cells[r]->addWidget(more_label(mc.more, d));
            cells[r]->addStretch();
        }
    }
    scroll->setWidget(grid_w);
    outer->addWidget(scroll, 1);
    return w;
}

QWidget* CalendarTabUI::day_view()
{
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    const auto range = model_._hour_range();
    const QList<CalendarEntry> entries = model_._get_appointments_for_day(date_);
    const QString closed = closed_background();
    const QString holiday = model_._get_holiday_title(date_);
    // The band appears for a holiday or an all-day entry; without either the hours start at the
    // top.
    bool band = !holiday.isEmpty();
    for (const CalendarEntry& e : entries)
        band = band || e.data.value(QStringLiteral("is_all_day")).toBool();
    if (band) {
        auto* bw = new QWidget;
        auto* bl = new QVBoxLayout(bw);
        bl->setContentsMargins(0, 0, 0, 4);
        if (!holiday.isEmpty()) {
            auto* hl = new QLabel(QStringLiteral("🎉 ") + holiday);
            hl->setObjectName(QStringLiteral("holiday"));
            hl->setTextFormat(Qt::PlainText);
            hl->setStyleSheet(QStringLiteral("font-weight: bold; background: %1; border-left: 4px solid #d32f2f; padding: 4px; color: #2c2c2c;").arg(closed));
            bl->addWidget(hl);
        }
        for (const CalendarEntry& e : entries) {
            if (!e.data.value(QStringLiteral("is_all_day")).toBool())
                continue;
            auto* b = new QLabel(e.title);
            b->setObjectName(QStringLiteral("entry"));
            b->setTextFormat(Qt::PlainText);
            b->setStyleSheet(QStringLiteral("font-weight: bold; color: white; background: %1; padding: 4px; border-radius: 3px;").arg(e.color));
            clickable_entry(b, e);
            bl->addWidget(b);
        }
        l->addWidget(bw);
    }
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* rows_w = new QWidget;
    auto* rl = new QVBoxLayout(rows_w);
    rl->setContentsMargins(0, 0, 0, 0);
    rl->setSpacing(1);
    const bool off = date_.dayOfWeek() >= 6 || model_._is_holiday(date_);
    QString office = model_.calendar_settings().value(QStringLiteral("office_hours_color")).toString();
    if (!QColor::isValidColorName(office))
        office = QStringLiteral("#90EE90");
    QPointer<CalendarTabUI> self(this);
    // A copy for the click handlers, so that they keep the day this view was drawn for.
    const QDate day = date_;
    for (int h = range.first; h <= range.second; ++h) {
        auto* row = new GridCell;
        row->setObjectName(QStringLiteral("hour_row"));
        row->setProperty("hour", h);
        row->setMinimumHeight(60);
        // On a weekend or holiday the office hours are not asked for, so the closed colour applies
        // and no doctor is named. On a working day without office hours the background is an
        // invalid colour.
        const auto oh = off ? std::nullopt : model_.office_hour_for_row(day, h);
        row->set_background(off ? QColor(closed) : oh ? QColor(office) : QColor(), QColor(), QColor(colors_.border));
        auto* h_l = new QHBoxLayout(row);
        h_l->setContentsMargins(2, 2, 2, 2);
        QString time = hour_text(h);
        // Unlike the week view, each row within the office hour names the doctor, on a second line
        // under the time.
        if (oh && !oh->doctor.isEmpty())
            time += QLatin1Char('\n') + oh->doctor;
        auto* t = new QLabel(time);
        t->setObjectName(QStringLiteral("time"));
        t->setTextFormat(Qt::PlainText);
        t->setWordWrap(true); // a long doctor's name takes a second line
        t->setFixedWidth(100);
        t->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        h_l->addWidget(t);
        QList<CalendarEntry> in_hour;
        // Looks at each entry again for this hour, so one that lasts several hours appears in each
        // of its rows.
        for (const CalendarEntry& e : entries)
            if (rows_for_entry(e.data, day, {range.first, range.second + 1}).hours.contains(h))
                in_hour << e;
        const MonthCell mc = month_cell(in_hour, kDayRowEntries);
        for (const CalendarEntry& e : mc.shown) {
            auto* block = new QFrame;
            block->setObjectName(QStringLiteral("entry"));
            block->setStyleSheet(QStringLiteral("QFrame#entry { background: %1; border-radius: 3px; } QLabel { color: white; }").arg(e.color));
            auto* v = new QVBoxLayout(block);
            v->setContentsMargins(4, 2, 4, 2);
            auto* title = new QLabel(e.title);
            title->setTextFormat(Qt::PlainText);
            title->setStyleSheet(QStringLiteral("font-weight: bold;"));
            v->addWidget(title);
            auto* when = new QLabel(entry_time_text(e.data).replace(QStringLiteral(" – "), QStringLiteral(" - ")));
            v->addWidget(when);
            const QString description = e.data.value(QStringLiteral("description")).toString();
            if (!description.isEmpty() && !description_hidden(e.data, model_.current_user())) {
                auto* desc = new QLabel(description.left(50));
                desc->setObjectName(QStringLiteral("description"));
                desc->setTextFormat(Qt::PlainText);
                v->addWidget(desc);
            }
            clickable_entry(block, e);
            // Entries of the same hour stand side by side with equal stretch, so they share the
            // width of the row.
            h_l->addWidget(block, 1);
        }
        if (!mc.more.isEmpty())
            h_l->addWidget(more_label(mc.more, day));
        h_l->addStretch();
        // Reached by presses that no entry block or label for the rest has consumed, that is, in
        // the free part of the row or on the time.
        new ClickFilter(row, [self, day, h](QMouseEvent*) {
            if (self)
                self->create_appointment(booking::AppointmentPreset::on(QDateTime(day, QTime(h, 0), Qt::UTC)));
        }, true);
        rl->addWidget(row);
    }
    rl->addStretch();
    scroll->setWidget(rows_w);
    l->addWidget(scroll, 1);
    return w;
}

QWidget* CalendarTabUI::year_view()
{
    auto* w = new QWidget;
    auto* g = new QGridLayout(w);
    const QDate today = dates::today();
    const QString grey = dark_ ? QStringLiteral("#666666") : QStringLiteral("#999999");
    static const char letters[] = "MDMDFSS";
    for (int m = 1; m <= 12; ++m) {
        const QDate first(date_.year(), m, 1);
        auto* box = new QFrame;
        box->setObjectName(QStringLiteral("year_month"));
        box->setStyleSheet(QStringLiteral("QFrame#year_month { background: %1; border: 1px solid %2; border-radius: 4px; }")
                               .arg(colors_.card, colors_.border));
        auto* bg = new QGridLayout(box);
        bg->setSpacing(1);
        auto* head = new QLabel(QStringLiteral("%1 %2").arg(month_short_names().at(m - 1)).arg(date_.year()));
        head->setStyleSheet(QStringLiteral("font-weight: bold;"));
        bg->addWidget(head, 0, 0, 1, 7);
        for (int c = 0; c < 7; ++c) {
            auto* letter = new QLabel(QString(QLatin1Char(letters[c])));
            letter->setAlignment(Qt::AlignCenter);
            letter->setStyleSheet(QStringLiteral("color: %1;").arg(colors_.secondary));
            bg->addWidget(letter, 1, c);
        }
        // Row 0 holds the month's name and row 1 the weekday letters, so the days start in row 2.
        // The first day goes to the column of its weekday and the cells before it stay empty.
        int r = 2;
        // Stops when the month changes, which also works in December, where the next day belongs
        // to month 1.
        for (QDate d = first; d.month() == m; d = d.addDays(1)) {
            auto* n = new QLabel(QString::number(d.day()));
            n->setObjectName(QStringLiteral("year_day"));
            n->setProperty("date", d);
            n->setFixedSize(20, 20);
            n->setAlignment(Qt::AlignCenter);
            // One mark per day, in this order: today, then the colour of the day's first entry,
            // then grey for weekends and holidays. The holiday's name is set apart from this, so
            // the tooltip is there under each of the marks.
            if (d == today) {
                n->setStyleSheet(QStringLiteral("color: white; background: %1; border-radius: 10px;").arg(colors_.accent));
            } else if (const QList<CalendarEntry> es = model_._get_appointments_for_day(d); !es.isEmpty()) {
                n->setStyleSheet(QStringLiteral("color: white; background: %1; border-radius: 10px;").arg(es.first().color));
            } else if (d.dayOfWeek() >= 6 || model_._is_holiday(d)) {
                n->setStyleSheet(QStringLiteral("color: %1;").arg(grey));
            }
            if (const QString h = model_._get_holiday_title(d); !h.isEmpty())
                n->setToolTip(h);
            bg->addWidget(n, r, d.dayOfWeek() - 1);
            if (d.dayOfWeek() == 7)
                ++r;
        }
        // Three months in a row: November has row 10 / 3 = 3 and column 10 % 3 = 1.
        g->addWidget(box, (m - 1) / 3, (m - 1) % 3);
    }
    return w;
}

} // namespace quendal::calendar
