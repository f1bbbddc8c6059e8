/*
 * Searches patients on the server as the user types and offers the hits in a floating list.
 * QuickSearch passes the trimmed field text to PatientSearch, which runs one server call at a time
 * on a worker thread; the answer is posted back to the GUI thread, comes out as results or failed,
 * and fills the popup's list. A SearchCall is shared by the search, the worker and the module-wide
 * set, so a running call outlives its window. Clicking a hit clears the field and then reports the
 * patient number.
 */
#include "core/shell/patient_search.h"

#include "core/shell/appearance.h"
#include "core/clock.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/worker_keeper.h"

#include <QCheckBox>
#include <QDeadlineTimer>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMutex>
#include <QVBoxLayout>
#include <QWaitCondition>

#include <set>

namespace quendal {

namespace detail {

// One background search. Kept in the module-wide set until its thread has
// delivered, so a search (or its window) can go away while it runs.
struct SearchCall {
    // Text and limit are set before the worker starts and not changed afterwards, so the worker
    // reads them without the lock.
    QString text;
    int limit = 200;
    // Read and cleared on the GUI thread only; the worker passes the call along without looking at
    // it.
    QPointer<PatientSearch> owner;

    // Guards finished alone, the one field that both threads touch while the call runs.
    QMutex lock;
    QWaitCondition ended;
    bool finished = false;

    void mark_finished()
    {
        QMutexLocker l(&lock);
        finished = true;
        ended.wakeAll();
    }
    bool wait(int ms)
    {
        // The deadline is fixed once, so a spurious wake-up goes back to waiting without extending
        // the total time. After a timeout the flag is still read under the lock, since the worker
        // may have set it at the last moment.
        QDeadlineTimer deadline(ms);
        QMutexLocker l(&lock);
        while (!finished) {
            if (!ended.wait(&lock, deadline))
                return finished;
        }
        return true;
    }
};

} // namespace detail

namespace {

// GUI thread only.
std::set<std::shared_ptr<detail::SearchCall>>& running_calls()
{
    static std::set<std::shared_ptr<detail::SearchCall>> calls;
    return calls;
}

// The hits, or the failure: a search that failed found nothing only in
// appearance.
servcon::ApiReply fetch_hits(const QString& text, int limit)
{
    // Every character but A-Z a-z 0-9 _ . - ~ is escaped, so "a/b c" stays one segment.
    return servcon::get_data(QStringLiteral("patpaged/") + encode_segment(text)
                             + QStringLiteral("?skip=0&limit=") + QString::number(limit))
        .expect(servcon::Expect::Array);
}

// Painting of a widget stays off for the life of the guard.
class PaintPause {
public:
    // Remembers the earlier state instead of switching painting on at the end, so a list whose
    // updates were already off stays off and guards can nest.
    explicit PaintPause(QWidget* w) : w_(w), was_(w->updatesEnabled()) { w_->setUpdatesEnabled(false); }
    ~PaintPause() { w_->setUpdatesEnabled(was_); }
    PaintPause(const PaintPause&) = delete;
    PaintPause& operator=(const PaintPause&) = delete;

private:
    QWidget* w_;
    bool was_;
};

struct PopupColors {
    const char* background;
    const char* card;
    const char* card_hover;
    const char* text;
    const char* border;
    const char* accent;
};

// Read once, when the popup is built; a popup that exists already keeps its colours when the theme
// changes.
PopupColors popup_colors()
{
    if (appearance::is_dark())
        return {"rgb(45, 45, 45)", "rgb(55, 55, 55)", "rgb(65, 65, 65)", "rgb(240, 240, 240)", "rgb(80, 80, 80)",
                "rgb(100, 180, 255)"};
    return {"rgb(248, 248, 248)", "rgb(255, 255, 255)", "rgb(245, 245, 245)", "rgb(40, 40, 40)", "rgb(200, 200, 200)",
            "rgb(50, 120, 220)"};
}

} // namespace

// ------------------------------------------------------------------ PatientSearch

PatientSearch::PatientSearch(QObject* parent, int limit, int delay_ms)
    : QObject(parent), limit_(limit), delay_ms_(interval_ms("patient_search.DELAY", delay_ms))
{
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer); // a coarse timer may fire up to 5 % late
    connect(&timer_, &QTimer::timeout, this, &PatientSearch::on_timer);
}

PatientSearch::~PatientSearch()
{
    // A running call finishes on its own; its answer finds no owner.
    if (in_flight_)
        in_flight_->owner = nullptr;
}

// Starting an active timer restarts its countdown. With a delay of 180 ms and keys at 0, 100 and
// 150 ms, one timeout comes at about 330 ms, with the last text. current_ decides which answer may
// be reported, wanted_ which text still has to be sent.
void PatientSearch::request(const QString& text)
{
    current_ = text;
    wanted_ = text;
    timer_.start(delay_ms_);
}

// The server call itself is not interrupted and in_flight_ stays set, so a request made right
// after this still waits for it to end.
void PatientSearch::cancel()
{
    current_.reset();
    wanted_.reset();
    timer_.stop();
}

// Blocks the GUI thread while it waits, so the answer posted meanwhile is handled only when the
// event loop runs again. By then current_ is empty and nothing is reported.
void PatientSearch::shutdown(int wait_ms)
{
    cancel();
    if (in_flight_)
        in_flight_->wait(wait_ms);
}

// While a call is running, the text stays in wanted_ and call_done() picks it up.
void PatientSearch::on_timer()
{
    if (!wanted_ || in_flight_)
        return;
    const QString text = *wanted_;
    wanted_.reset();
    start_call(text);
}

void PatientSearch::start_call(const QString& text)
{
    auto call = std::make_shared<detail::SearchCall>();
    call->text = text;
    call->limit = limit_;
    call->owner = this;
    in_flight_ = call;
    // This entry must exist before the worker starts, because the posted answer erases it.
    running_calls().insert(call);
    WorkerKeeper::instance().start(
        [call] {
            const servcon::ApiReply read = fetch_hits(call->text, call->limit);
            // An empty error is what call_done() takes as success.
            WorkerKeeper::post_to_gui([call, hits = read.value.toArray(), error = read.ok ? QString() : read.error()] {
                running_calls().erase(call);
                if (call->owner)
                    call->owner->call_done(call, call->text, hits, error);
            });
            // Comes after the posting, so a wait() that returns true means that the answer is
            // already queued for the GUI thread.
            call->mark_finished();
        },
        QStringLiteral("patient_search"));
}

// Example: "mei" is on its way when the user types "meie" and the timer fires. on_timer() leaves
// "meie" waiting; the answer for "mei" no longer matches current_ and is dropped, and the call for
// "meie" starts here. If the timer is still counting, the start is left to it, so the typing pause
// is kept.
void PatientSearch::call_done(const std::shared_ptr<detail::SearchCall>& call, const QString& text,
                              const QJsonArray& hits, const QString& error)
{
    if (in_flight_ == call)
        in_flight_.reset();
    if (current_ && *current_ == text) {
        if (error.isEmpty())
            Q_EMIT results(text, hits);
        else
            Q_EMIT failed(text, error);
    }
    // Tested after the signals, because a slot may have called request() or cancel() and changed
    // all three.
    if (wanted_ && !timer_.isActive() && !in_flight_) {
        const QString next = *wanted_;
        wanted_.reset();
        start_call(next);
    }
}

int running_search_calls()
{
    return int(running_calls().size());
}

// ------------------------------------------------------------------ hit lists

PatientHitItem::PatientHitItem(const QString& patnum, const QString& text)
    : QListWidgetItem(text, nullptr, Type), patnum_(patnum)
{
    setData(Qt::UserRole, patnum);
}

// The other item may be of a plain type, so its number is looked up through hit_patnum() rather
// than by a cast.
bool PatientHitItem::operator<(const QListWidgetItem& other) const
{
    return patnum_ < hit_patnum(&other);
}

QString hit_patnum(const QListWidgetItem* item)
{
    if (!item)
        return {};
    // The type number marks the class, which is what permits the static cast without a dynamic
    // one.
    if (item->type() == PatientHitItem::Type)
        return static_cast<const PatientHitItem*>(item)->patnum();
    const QVariant stored = item->data(Qt::UserRole);
    if (stored.isValid() && !stored.isNull())
        return stored.toString();
    return item->text();
}

QString patient_name(const QJsonObject& hit)
{
    return json_text(hit.value(QStringLiteral("name"))) + QStringLiteral(", ")
        + json_text(hit.value(QStringLiteral("prename")));
}

// Hits that are no object, or whose patnum is missing or null, are skipped without notice; two
// hits with the same number give two rows. text_of must hold a function, as an empty one throws
// when called.
void fill_hit_list(QListWidget* list, const QJsonArray& hits, const HitText& text_of, const QSize& size,
                   const std::optional<QFont>& font, const std::optional<Qt::Alignment>& alignment)
{
    PaintPause pause(list);
    list->clear();
    for (const QJsonValue& v : hits) {
        if (!v.isObject())
            continue;
        const QJsonObject hit = v.toObject();
        const QJsonValue patnum = hit.value(QStringLiteral("patnum"));
        if (patnum.isNull() || patnum.isUndefined())
            continue;
        auto* item = new PatientHitItem(json_text(patnum), text_of(hit));
        item->setSizeHint(size);
        if (font)
            item->setFont(*font);
        if (alignment)
            item->setTextAlignment(*alignment);
        // The list takes ownership here and sorts at once, so the item must already carry its
        // number.
        list->addItem(item); // a sorting list puts it in place
    }
}

// ------------------------------------------------------------------ popup

QuickSearchPopup::QuickSearchPopup(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("quickSearchPopup"));
    setAttribute(Qt::WA_TranslucentBackground);
    // Showing the popup must not take the keyboard away from the search field.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedWidth(500);
    setMaximumHeight(600);

    const PopupColors c = popup_colors();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("quickSearchFrame"));
    outer->addWidget(frame);

    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(15, 15, 15, 15);
    layout->setSpacing(12);

    auto* heading = new QLabel(quendal::tr("🔍 Patienten suchen"), frame);
    heading->setObjectName(QStringLiteral("quickSearchHeading"));
    layout->addWidget(heading);

    list_ = new QListWidget(frame);
    // With sorting enabled, items added later are inserted in the order that sortItems() set last.
    list_->setSortingEnabled(true);
    list_->sortItems(Qt::AscendingOrder);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setSpacing(2);
    layout->addWidget(list_);

    ascending_ = new QCheckBox(quendal::tr("⬆️ Aufsteigend sortieren"), frame);
    ascending_->setChecked(true);
    layout->addWidget(ascending_);

    frame->setStyleSheet(QStringLiteral(
        "QFrame#quickSearchFrame { background: %1; border: 2px solid %2; border-radius: 12px; }"
        "QLabel#quickSearchHeading { font-size: 16px; font-weight: bold; color: %3; border: none; }"
        "QListWidget { background: transparent; border: none; color: %3; }"
        "QListWidget::item { background: %4; border: 1px solid %2; border-radius: 8px; padding: 4px; }"
        "QListWidget::item:hover { background: %5; border: 2px solid %6; }"
        "QListWidget::item:selected { background: %5; color: %3; border: 2px solid %6; }"
        "QCheckBox { color: %3; border: none; }")
                             .arg(QLatin1String(c.background), QLatin1String(c.border), QLatin1String(c.text),
                                  QLatin1String(c.card), QLatin1String(c.card_hover), QLatin1String(c.accent)));
}

// Three hits of 44 px with a spacing of 2 need 3 * (44 + 4) = 144 px, an empty list counts as one
// row of 48. chrome is what the popup needs besides the list: heading, check box and margins.
void QuickSearchPopup::fit_to_hits()
{
    int rows = 0;
    for (int i = 0; i < list_->count(); ++i)
        rows += list_->sizeHintForRow(i) + 2 * list_->spacing();
    if (rows == 0)
        rows = 44 + 2 * list_->spacing();
    const int chrome = sizeHint().height() - list_->sizeHint().height();
    const int list_height = rows + 2 * list_->frameWidth() + 4;
    resize(width(), qMin(maximumHeight(), chrome + list_height));
}

// ------------------------------------------------------------------ QuickSearch

QuickSearch::QuickSearch(QWidget* window, QLineEdit* field, int limit)
    : QObject(window), window_(window), popup_(new QuickSearchPopup(window)), search_(new PatientSearch(this, limit))
{
    popup_->hide();
    connect(search_, &PatientSearch::results, this, &QuickSearch::hits_arrived);
    connect(search_, &PatientSearch::failed, this, &QuickSearch::search_failed);
    connect(popup_->list(), &QListWidget::itemClicked, this, &QuickSearch::item_clicked);
    connect(popup_->ascending(), &QCheckBox::clicked, this, &QuickSearch::sort_changed);
    if (field)
        attach(field);
}

QuickSearch::~QuickSearch()
{
    // Only a popup made without a window has no parent; otherwise the window deletes it, possibly
    // first, which the QPointer notices.
    if (popup_ && !popup_->parent())
        delete popup_;
}

void QuickSearch::attach(QLineEdit* field)
{
    // Drops the old connections first, so attaching the same field twice still gives one call per
    // change. A null field just detaches.
    if (field_)
        disconnect(field_, nullptr, this, nullptr);
    field_ = field;
    if (field_)
        connect(field_, &QLineEdit::textChanged, this, &QuickSearch::text_changed);
}

void QuickSearch::shutdown()
{
    search_->shutdown();
    if (popup_)
        popup_->close();
}

QString QuickSearch::item_text(const QJsonObject& hit)
{
    return QStringLiteral("🔢 %1  •  👤 %2").arg(json_text(hit.value(QStringLiteral("patnum"))), patient_name(hit));
}

// "7" may be searched at once, "m" may not. Empty text counts as not numeric and needs 2, so it
// always falls below the minimum.
int QuickSearch::minimum_length(const QString& trimmed)
{
    bool digits = !trimmed.isEmpty();
    for (QChar ch : trimmed) {
        if (ch < u'0' || ch > u'9') {
            digits = false;
            break;
        }
    }
    return digits ? 1 : 2;
}

void QuickSearch::text_changed(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.size() < minimum_length(trimmed)) {
        search_->cancel();
        popup_->list()->clear();
        popup_->hide();
        return;
    }
    if (!popup_->isVisible() && field_) {
        popup_->move(field_->mapToGlobal(QPoint(0, field_->height())) + QPoint(0, 5));
        popup_->show();
        // Activating the window and then focusing the field keeps the typing where it was after
        // the popup appeared.
        if (window_)
            window_->activateWindow();
    }
    if (field_)
        field_->setFocus();
    search_->request(trimmed);
}

void QuickSearch::hits_arrived(const QString& text, const QJsonArray& hits)
{
    // The field may have been replaced or the popup hidden since the request, so the answer is
    // checked against what is on screen now.
    if (!field_ || text != field_->text().trimmed() || !popup_->isVisible())
        return;
    QFont font;
    font.setPointSize(12);
    font.setBold(true);
    fill_hit_list(popup_->list(), hits, &QuickSearch::item_text, QSize(445, 44), font);
    popup_->fit_to_hits();
}

void QuickSearch::search_failed(const QString& text, const QString& error)
{
    if (!field_ || text != field_->text().trimmed() || !popup_->isVisible())
        return;
    // One line that cannot be chosen: why there are no hits.
    QListWidget* list = popup_->list();
    list->clear();
    auto* line = new QListWidgetItem(quendal::tr("Suche fehlgeschlagen: {0}").replace(QStringLiteral("{0}"), error), list);
    line->setFlags(Qt::NoItemFlags);
    popup_->fit_to_hits();
}

void QuickSearch::item_clicked(QListWidgetItem* item)
{
    // Copied now, because the item is deleted before the queued call reports the number.
    const QString patnum = hit_patnum(item);
    // Clearing the field empties the list, so not while the list is still
    // handling the click on one of its items.
    QMetaObject::invokeMethod(
        this,
        [this, patnum] {
            if (field_)
                field_->clear(); // hides the popup
            Q_EMIT patient_chosen(patnum);
        },
        Qt::QueuedConnection);
}

void QuickSearch::sort_changed(bool ascending)
{
    // Also sets the order in which the next hits are inserted.
    popup_->list()->sortItems(ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

} // namespace quendal
