#include "archive/viewer/fileviewer_pageview.h"

#include "core/i18n/i18n.h"
#include "core/clock.h"
#include "core/fileutil.h"
#include "core/process/logging.h"
#include "core/paths.h"
#include "core/session/user_prefs.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QPaintEvent>
#include <QRegion>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <utility>

namespace quendal::fileviewer {

namespace {

const Logger& fileviewer_pageview_log()
{
    static const Logger l("fileviewer");
    return l;
}

constexpr int kFitMargin = 60;     // content margins and page padding beside a fitted page
constexpr int kBorders = 2;        // the page frame's borders, which the 60 px do not cover
constexpr int kMargin = 20;        // around all pages
constexpr int kSpacingVertical = 10;
constexpr int kSpacingHorizontal = 20;
constexpr int kChrome = 11;        // 1 px frame and 10 px padding around each page image
constexpr int kNoteBand = 18;      // above the image of a reduced page, for the note
constexpr int kMinNoteWidth = 180;
constexpr int kMinZoomTenths = 5;
constexpr int kMaxZoomTenths = 30;
constexpr int kZoomStepTenths = 2;
constexpr int kPagesAhead = 2;
constexpr qint64 kDefaultCacheBudget = 48LL * 1024 * 1024;
const char* const kFirstRenderTimer = "fileviewer.first_render";
const char* const kResizeRenderTimer = "fileviewer.resize_render";
// The background starts (a thread and a second document) once the first
// page is on screen, not before.
const char* const kAheadStartTimer = "fileviewer.ahead_start";
// How long a page may take: on the GUI thread before it is handed to the
// background, and there before it is given up.
// The GUI thread's is for all it draws in one turn of the event loop.
const char* const kRenderBudget = "fileviewer.render_budget";
const char* const kRenderBudgetAhead = "fileviewer.render_budget_ahead";
// How long the GUI thread may take to open the file before a worker opens it
// (the view says so meanwhile), and how long the worker may take.
const char* const kOpenWait = "fileviewer.open_wait";
const char* const kOpenBudget = "fileviewer.open_budget";
// How long closing waits for the page the background is drawing; a page
// still busy then (an image MuPDF decodes deaf to the cookie) is left to
// finish alone, and the thread is deleted when it is done.
const char* const kCloseWait = "fileviewer.close_wait";

// Cancels renderings through their cookies when they run past their time.
// One thread for all, started on first use: a thread per rendering would
// cost the first page a part of its time.
class RenderWatchdog {
public:
    using Clock = std::chrono::steady_clock;

    static RenderWatchdog& instance()
    {
        static RenderWatchdog* dog = new RenderWatchdog; // never destroyed: renderings may run at exit
        return *dog;
    }

    void arm(RenderCookie* cookie, Clock::time_point deadline)
    {
        bool sooner = false;
        {
            std::lock_guard lock(mutex_);
            armed_.emplace(deadline, cookie);
            sooner = deadline < wakes_at_;
        }
        // A later deadline is seen when the thread wakes for the one it
        // waits for: waking it now would cost the caller a thread switch.
        if (sooner)
            changed_.notify_one();
    }

    // After it returns the cookie is not touched again.
    void disarm(RenderCookie* cookie)
    {
        std::lock_guard lock(mutex_);
        for (auto it = armed_.begin(); it != armed_.end(); ++it)
            if (it->second == cookie) {
                armed_.erase(it);
                return;
            }
    }

private:
    RenderWatchdog()
    {
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (armed_.empty()) {
                wakes_at_ = Clock::time_point::max();
                changed_.wait(lock);
                continue;
            }
            const auto first = armed_.begin();
            if (Clock::now() >= first->first) {
                first->second->cancel();
                armed_.erase(first);
                continue;
            }
            // A copy: the wait lets go of the lock, and a disarm meanwhile
            // frees the entry that holds the deadline.
            const Clock::time_point until = first->first;
            wakes_at_ = until;
            changed_.wait_until(lock, until);
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<Clock::time_point, RenderCookie*> armed_;
    // When the thread looks at armed_ next, at the latest.
    Clock::time_point wakes_at_ = Clock::time_point::max();
};

class RenderDeadline {
public:
    RenderDeadline(RenderCookie& cookie, int ms) : cookie_(cookie)
    {
        RenderWatchdog::instance().arm(&cookie, RenderWatchdog::Clock::now() + std::chrono::milliseconds(ms));
    }
    ~RenderDeadline() { RenderWatchdog::instance().disarm(&cookie_); }

private:
    RenderCookie& cookie_;
};

// Renders page `index` within `budget_ms`; a page past it is a Cancelled
// PdfError.
QImage render_within(const PdfDocument& doc, int index, double scale, int budget_ms, RenderCookie& cookie)
{
    RenderDeadline deadline(cookie, budget_ms);
    return doc.render_rgb32(index, scale, &cookie);
}

QImage render_within(const PdfDocument& doc, int index, double scale, int budget_ms)
{
    RenderCookie cookie;
    return render_within(doc, index, scale, budget_ms, cookie);
}

using Steady = std::chrono::steady_clock;

int ms_left(Steady::time_point deadline)
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count());
}

const QString kVertical = QStringLiteral("vertical");
const QString kHorizontal = QStringLiteral("horizontal");
const QString kLayoutKey = QStringLiteral("pdf_layout");

// The logged-in user's preferences, once they are loaded.
class UserLayoutPreferences : public PdfLayoutPreferences {
public:
    bool loaded() const override { return user_prefs::is_loaded(); }
    QJsonValue get(const QString& key) const override { return user_prefs::get(key); }
    void set(const QString& key, const QJsonValue& value) override { user_prefs::set(key, value); }
};

PdfLayoutPreferences& default_prefs()
{
    static UserLayoutPreferences prefs;
    return prefs;
}

std::atomic<PdfLayoutPreferences*> g_prefs{nullptr};

PdfLayoutPreferences& prefs()
{
    PdfLayoutPreferences* p = g_prefs.load();
    return p ? *p : default_prefs();
}

bool is_layout_word(const QString& s)
{
    return s == kVertical || s == kHorizontal;
}

// Flat scroll bars without arrow buttons, painted with solid rectangles only:
// the bars are repainted on every scroll step, and the usual styles' lines
// and gradients go through Qt's thread pool (see the class comment). Hints
// such as click behaviour, and hit tests (through these rectangles), come
// from the platform's own style.
class FlatScrollBarStyle : public QProxyStyle {
public:
    FlatScrollBarStyle(QColor groove, QColor handle, QColor active)
        : groove_(groove), handle_(handle), active_(active)
    {
    }

    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        if (metric == PM_ScrollBarExtent)
            return 12;
        if (metric == PM_ScrollBarSliderMin)
            return 24;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget) const override
    {
        const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
        if (control != CC_ScrollBar || !bar)
            return QProxyStyle::subControlRect(control, option, sub, widget);
        const QRect r = bar->rect;
        const bool horizontal = bar->orientation == Qt::Horizontal;
        const int length = horizontal ? r.width() : r.height();
        const qint64 range = qint64(bar->maximum) - bar->minimum;
        int slider = length;
        if (range > 0) {
            slider = int(qint64(length) * bar->pageStep / (range + bar->pageStep));
            slider = std::clamp(slider, std::min(length, pixelMetric(PM_ScrollBarSliderMin, bar, widget)), length);
        }
        const int start =
            sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition, length - slider, bar->upsideDown);
        auto along = [&](int from, int len) {
            return horizontal ? QRect(r.left() + from, r.top(), len, r.height())
                              : QRect(r.left(), r.top() + from, r.width(), len);
        };
        switch (sub) {
        case SC_ScrollBarGroove:
            return r;
        case SC_ScrollBarSlider:
            return visualRect(bar->direction, r, along(start, slider));
        case SC_ScrollBarSubPage:
            return visualRect(bar->direction, r, along(0, start));
        case SC_ScrollBarAddPage:
            return visualRect(bar->direction, r, along(start + slider, length - start - slider));
        default: // no arrow buttons
            return {};
        }
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override
    {
        if (control != CC_ScrollBar)
            return QProxyStyle::drawComplexControl(control, option, painter, widget);
        painter->fillRect(option->rect, groove_);
        const bool active = (option->activeSubControls & SC_ScrollBarSlider) &&
                            (option->state & (State_MouseOver | State_Sunken));
        painter->fillRect(subControlRect(control, option, SC_ScrollBarSlider, widget), active ? active_ : handle_);
    }

private:
    QColor groove_;
    QColor handle_;
    QColor active_;
};

// One style per palette for every page view, deleted with the application
// (widgets hold their style guarded, so a late widget does not reach it).
QStyle& flat_scroll_bars(bool dark)
{
    static QPointer<FlatScrollBarStyle> styles[2];
    QPointer<FlatScrollBarStyle>& style = styles[dark ? 1 : 0];
    if (!style) {
        style = dark ? new FlatScrollBarStyle(QColor("#2a2a2a"), QColor("#5c5c5c"), QColor("#7a7a7a"))
                     : new FlatScrollBarStyle(QColor("#e0e0e0"), QColor("#b4b4b4"), QColor("#8c8c8c"));
        style->setParent(qApp);
    }
    return *style;
}

// Of a fixed size, so its hints are that size: the layout would otherwise
// measure the text for a hint the fixed size overrides anyway.
class NavButton : public QPushButton {
public:
    using QPushButton::QPushButton;
    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSizeHint() const override { return minimumSize(); }
};

QPushButton* nav_button(const QString& text, QWidget* parent)
{
    auto* b = new NavButton(text, parent);
    b->setFixedSize(28, 28);
    return b;
}

} // namespace

void set_layout_preferences(PdfLayoutPreferences* p)
{
    g_prefs.store(p);
}

QString local_settings_path()
{
    return config_dir() + QStringLiteral("/settings.json");
}

// A MuPDF document serves one thread at a time, so the background thread
// renders from a document of its own. The view takes finished pages from
// `done` as it needs them, waits for the page being drawn rather than drawing
// it twice, and marks queued pages it drew itself as `taken`.
struct NativePdfViewer::RenderAhead {
    struct Done {
        quint64 generation;
        int index;
        QImage image; // null: skipped or failed
        QString error; // why it failed, for the page's error text
    };

    QThread thread;
    QObject* context = nullptr; // lives on the thread; the jobs run there
    QObject* reaper = nullptr;  // in the GUI thread: deletes all this once the thread ends after its view
    bool abandoned = false;     // the view is gone; the GUI thread's alone
    PdfDocument::Twin twin;           // of the view's document
    std::unique_ptr<PdfDocument> doc; // the thread's alone while it runs
    bool open_failed = false;         // the thread's alone
    QString open_error;               // the thread's alone
    std::atomic<quint64> generation{0};
    std::atomic<int> first{0}; // pages still wanted
    std::atomic<int> last{-1};

    std::mutex mutex; // guards what follows
    std::condition_variable drawn;
    std::vector<Done> done;
    std::set<std::pair<quint64, int>> taken; // generation, index
    int busy_index = -1;
    quint64 busy_generation = 0;
    RenderCookie* busy_cookie = nullptr; // of the opening or drawing under way
    NativePdfViewer* viewer = nullptr;   // told of finished pages; null once it is gone
};

// The worker opening the file and the view share this; either may go first.
struct NativePdfViewer::Opening {
    QByteArray bytes;
    RenderCookie cookie;
    std::mutex mutex; // guards what follows
    bool finished = false;
    std::unique_ptr<PdfDocument> doc;
    // One per page, made here: a document's first layout on the GUI thread
    // then finds its memory ready (fresh memory costs the system more than
    // the layout itself).
    std::vector<Page> pages;
    QString error;
    NativePdfViewer* viewer = nullptr; // told when it is done; null once the view is gone
};

NativePdfViewer::NativePdfViewer(const QByteArray& pdf, QWidget* parent, bool embed_nav)
    : QWidget(parent), bytes_(pdf), cache_budget_(kDefaultCacheBudget)
{
    dark_ = palette().color(QPalette::Window).lightness() < 128;
    frame_color_ = QColor(dark_ ? "#555555" : "#d0d0d0");
    horizontal_ = read_layout_preference() == kHorizontal;

    // Without an own row the controls start parentless; the caller's toolbar
    // takes them over.
    QWidget* nav_parent = embed_nav ? this : nullptr;
    prev_ = nav_button(QStringLiteral("‹"), nav_parent);
    page_label_ = new QLabel(nav_parent);
    next_ = nav_button(QStringLiteral("›"), nav_parent);
    zoom_out_btn_ = nav_button(QStringLiteral("−"), nav_parent);
    zoom_in_btn_ = nav_button(QStringLiteral("+"), nav_parent);
    // Every page is always shown, so there is nothing to page through.
    prev_->setEnabled(false);
    next_->setEnabled(false);
    connect(zoom_out_btn_.data(), &QPushButton::clicked, this, &NativePdfViewer::zoom_out);
    connect(zoom_in_btn_.data(), &QPushButton::clicked, this, &NativePdfViewer::zoom_in);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    if (embed_nav) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(6, 4, 6, 4);
        row->setSpacing(6);
        row->addWidget(prev_.data());
        row->addWidget(page_label_.data());
        row->addWidget(next_.data());
        row->addSpacing(12);
        row->addWidget(zoom_out_btn_.data());
        row->addWidget(zoom_in_btn_.data());
        row->addStretch(1);
        root->addLayout(row);
    }

    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    background_ = QColor(dark_ ? "#1e1e1e" : "#eaeaea");
    QPalette bg = scroll_->viewport()->palette();
    bg.setColor(QPalette::Window, background_);
    scroll_->viewport()->setPalette(bg);
    scroll_->viewport()->setAutoFillBackground(true);
    for (QScrollBar* bar : {scroll_->verticalScrollBar(), scroll_->horizontalScrollBar()})
        bar->setStyle(&flat_scroll_bars(dark_));

    // The content paints every pixel of itself (background and pages), so
    // nothing beneath it is painted and scrolling moves what is on screen.
    content_ = new QWidget;
    content_->setAttribute(Qt::WA_OpaquePaintEvent);
    content_->installEventFilter(this);
    scroll_->setWidget(content_);
    root->addWidget(scroll_, 1);

    auto* layout = new QVBoxLayout(content_);
    layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);

    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &NativePdfViewer::on_timer);
    ahead_start_.setSingleShot(true);
    connect(&ahead_start_, &QTimer::timeout, this, [this] {
        ahead_allowed_ = true;
        update_visible();
    });

    scroll_->viewport()->installEventFilter(this);
    for (QScrollBar* bar : {scroll_->verticalScrollBar(), scroll_->horizontalScrollBar()}) {
        connect(bar, &QScrollBar::valueChanged, this, [this] {
            // A virtual range moves the pages by more than the bar: all anew.
            if (along_total_ > kMaxContentExtent)
                content_->update();
            update_visible();
        });
        connect(bar, &QScrollBar::rangeChanged, this, &NativePdfViewer::update_visible);
    }

    start_opening();
}

// The GUI thread opens the file within a moment's budget, which is all a
// sound file takes; past it (MuPDF's cookie and the document's reading stop
// a repair too), the worker opens it anew with a budget of its own.
void NativePdfViewer::start_opening()
{
    if (const int wait_ms = interval_ms(kOpenWait, 150); wait_ms > 0) {
        RenderCookie cookie;
        try {
            RenderDeadline deadline(cookie, wait_ms);
            auto doc = std::make_unique<PdfDocument>(bytes_, &cookie);
            doc->read_all_bounds(&cookie);
            doc_ = std::move(doc);
            show_opened();
            return;
        } catch (const PdfError& e) {
            if (e.kind() != PdfErrorKind::Cancelled) {
                open_error_ = e.message();
                show_opened();
                return;
            }
        } catch (const std::bad_alloc&) {
            open_error_ = quendal::tr("Zu wenig Speicher, um das PDF zu öffnen.");
            show_opened();
            return;
        }
    }

    auto job = std::make_shared<Opening>();
    job->bytes = bytes_;
    job->viewer = this;
    const int budget_ms = interval_ms(kOpenBudget, 30000);
    std::thread([job, budget_ms] {
        std::unique_ptr<PdfDocument> doc;
        std::vector<Page> pages;
        QString error;
        try {
            RenderDeadline deadline(job->cookie, budget_ms);
            doc = std::make_unique<PdfDocument>(job->bytes, &job->cookie);
            // The view lays out every page by its size: read here, they are
            // cached for it.
            doc->read_all_bounds(&job->cookie);
            pages.resize(size_t(doc->page_count()));
        } catch (const PdfError& e) {
            error = e.message();
        } catch (const std::bad_alloc&) {
            error = quendal::tr("Zu wenig Speicher, um das PDF zu öffnen.");
        }
        std::lock_guard lock(job->mutex);
        job->doc = std::move(doc);
        job->pages = std::move(pages);
        job->error = error;
        job->finished = true;
        if (job->viewer)
            QMetaObject::invokeMethod(job->viewer, &NativePdfViewer::take_opened, Qt::QueuedConnection);
    }).detach();

    opening_ = job;
    page_label_->setText(quendal::tr("Wird geöffnet …"));
    opening_label_ = new QLabel(content_);
    opening_label_->setTextFormat(Qt::PlainText);
    opening_label_->setAlignment(Qt::AlignCenter);
    opening_label_->setText(quendal::tr("Das PDF wird geöffnet …"));
    content_->layout()->addWidget(opening_label_);
}

void NativePdfViewer::abandon_opening()
{
    if (!opening_)
        return;
    {
        std::lock_guard lock(opening_->mutex);
        opening_->viewer = nullptr;
        opening_->cookie.cancel(); // nobody waits for it any more
    }
    opening_.reset();
}

void NativePdfViewer::take_opened()
{
    if (!opening_)
        return;
    {
        std::lock_guard lock(opening_->mutex);
        if (!opening_->finished)
            return;
        doc_ = std::move(opening_->doc);
        spare_pages_ = std::move(opening_->pages); // for render_all
        open_error_ = opening_->error;
        opening_->viewer = nullptr;
    }
    opening_.reset();
    delete opening_label_;
    opening_label_ = nullptr;
    show_opened();
}

void NativePdfViewer::show_opened()
{
    const int n = page_count();
    page_label_->setText(n > 0 ? quendal::tr("Seite 1-%1 von %1").arg(n) : quendal::tr("Keine Seiten"));
    if (!doc_) {
        fileviewer_pageview_log().warning(QStringLiteral("PDF konnte nicht geöffnet werden: %1").arg(open_error_));
        error_label_ = new QLabel(content_);
        error_label_->setTextFormat(Qt::PlainText);
        error_label_->setWordWrap(true);
        error_label_->setAlignment(Qt::AlignCenter);
        error_label_->setStyleSheet(QStringLiteral("color: red;"));
        error_label_->setText(quendal::tr("Fehler beim Laden des PDFs:\n%1").arg(open_error_));
        content_->layout()->addWidget(error_label_);
        return;
    }
    // The layout that held the notes would size the content: the pages set
    // its size themselves.
    delete content_->layout();
    if (isVisible() && !rendered_extent_)
        timer_.start(interval_ms(kFirstRenderTimer, 50));
}

NativePdfViewer::~NativePdfViewer()
{
    abandon_opening();
    timer_.stop();
    ahead_start_.stop();
    stop_rendering_ahead();
    // Controls that no toolbar took over are still ours.
    for (QWidget* w : std::initializer_list<QWidget*>{prev_.data(), page_label_.data(), next_.data(),
                                                      zoom_out_btn_.data(), zoom_in_btn_.data()}) {
        if (w && !w->parent())
            delete w;
    }
}

QString NativePdfViewer::read_layout_preference() const
{
    PdfLayoutPreferences& p = prefs();
    if (p.loaded()) {
        const QString v = p.get(kLayoutKey).toString();
        if (is_layout_word(v))
            return v;
    }
    const QString path = local_settings_path();
    if (QFile::exists(path)) {
        const QString v = read_json_object(path).value(kLayoutKey).toString();
        if (is_layout_word(v))
            return v;
    }
    return kVertical;
}

void NativePdfViewer::store_layout_preference(const QString& mode)
{
    PdfLayoutPreferences& p = prefs();
    try {
        if (p.loaded())
            p.set(kLayoutKey, mode);
    } catch (...) {
        fileviewer_pageview_log().debug(QStringLiteral("pdf_layout konnte nicht in den Einstellungen gespeichert werden"));
    }
    ensure_private_dir(config_dir());
    if (!update_json_file(local_settings_path(), kLayoutKey, mode))
        fileviewer_pageview_log().debug(QStringLiteral("pdf_layout konnte nicht lokal gespeichert werden"));
}

void NativePdfViewer::clear_pages()
{
    pages_.clear(); // the images' memory goes back for the next pages
    cached_bytes_ = 0;
    along_total_ = 0;
}

// Content coordinates are the pages' own up to Qt's widget size limit. A
// longer document maps the bar's range onto its own, so that the bar's end
// is the last page: the pages are drawn shifted by this much.
qint64 NativePdfViewer::virtual_shift() const
{
    if (along_total_ <= kMaxContentExtent)
        return 0;
    const QScrollBar* bar = horizontal_ ? scroll_->horizontalScrollBar() : scroll_->verticalScrollBar();
    const qint64 view = horizontal_ ? scroll_->viewport()->width() : scroll_->viewport()->height();
    const qint64 bar_max = bar->maximum();
    if (bar_max <= 0)
        return 0;
    const qint64 page_max = std::max<qint64>(0, along_total_ - view);
    const qint64 value = bar->value();
    return qint64(static_cast<long double>(value) * page_max / bar_max) - value;
}

QRect NativePdfViewer::page_rect(int index) const
{
    if (index < 0 || size_t(index) >= pages_.size())
        return {};
    const Page& p = pages_[size_t(index)];
    const int along = int(std::clamp<qint64>(p.offset - virtual_shift(), std::numeric_limits<int>::min() / 2,
                                             std::numeric_limits<int>::max() / 2));
    // Centred across the scroll direction, as a box layout would place it.
    if (horizontal_)
        return {QPoint(along, kMargin + (content_->height() - 2 * kMargin - p.outer.height()) / 2), p.outer};
    return {QPoint(kMargin + (content_->width() - 2 * kMargin - p.outer.width()) / 2, along), p.outer};
}

QImage NativePdfViewer::page_image(int index) const
{
    return index >= 0 && size_t(index) < pages_.size() ? pages_[size_t(index)].image : QImage();
}

bool NativePdfViewer::page_is_rendered(int index) const
{
    return index >= 0 && size_t(index) < pages_.size() && pages_[size_t(index)].rendered;
}

QString NativePdfViewer::page_error(int index) const
{
    return index >= 0 && size_t(index) < pages_.size() ? pages_[size_t(index)].error : QString();
}

bool NativePdfViewer::page_is_reduced(int index) const
{
    return index >= 0 && size_t(index) < pages_.size() && pages_[size_t(index)].reduced;
}

int NativePdfViewer::cached_page_count() const
{
    return int(std::count_if(pages_.begin(), pages_.end(), [](const Page& p) { return p.rendered; }));
}

void NativePdfViewer::set_cache_budget(qint64 bytes)
{
    cache_budget_ = std::max<qint64>(0, bytes);
    evict();
}

int NativePdfViewer::fit_width() const
{
    int w = scroll_->viewport()->width();
    // Reserve the vertical bar's room even before it appears, so its arrival
    // after the first rendering does not force a second one.
    QScrollBar* bar = scroll_->verticalScrollBar();
    if (!bar->isVisible() && !scroll_->style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, bar))
        w -= bar->sizeHint().width();
    return w;
}

int NativePdfViewer::fit_height() const
{
    // Side by side the horizontal bar is all but certain; without its room
    // the fitted pages would always overflow and bring a vertical bar too.
    int h = scroll_->viewport()->height();
    QScrollBar* bar = scroll_->horizontalScrollBar();
    if (!bar->isVisible() && !scroll_->style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, bar))
        h -= bar->sizeHint().height();
    return h;
}

int NativePdfViewer::fit_extent() const
{
    return horizontal_ ? fit_height() : fit_width();
}

double NativePdfViewer::page_scale(const QSizeF& size) const
{
    const double zoom = zoom_level();
    const double page_extent = horizontal_ ? size.height() : size.width();
    // Without the borders' 2 px a fitted page would be 2 px too large and
    // bring a scroll bar across the fitted direction.
    const double room = fit_extent() - kFitMargin - kBorders;
    if (page_extent <= 0 || room <= 0)
        return zoom;
    return room / page_extent * zoom;
}

void NativePdfViewer::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (doc_ && !rendered_extent_ && !timer_.isActive())
        timer_.start(interval_ms(kFirstRenderTimer, 50));
}

void NativePdfViewer::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (!rendered_extent_)
        timer_.start(interval_ms(kFirstRenderTimer, 50));
    else if (!horizontal_)
        timer_.start(interval_ms(kResizeRenderTimer, 300));
}

bool NativePdfViewer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == content_ && event->type() == QEvent::Paint) {
        paint_pages(static_cast<QPaintEvent*>(event)->rect());
        return true;
    }
    // A larger viewport brings more pages into reach, also where the layout
    // does not re-render on resizes.
    if (scroll_ && watched == scroll_->viewport() && event->type() == QEvent::Resize)
        update_visible();
    return QWidget::eventFilter(watched, event);
}

// Each pixel once: the sheets in reach of the exposed rectangle, then the
// background around them.
void NativePdfViewer::paint_pages(const QRect& exposed)
{
    QPainter p(content_);
    QRegion rest(exposed);
    if (!pages_.empty()) {
        const qint64 shift = virtual_shift();
        const qint64 lo = (horizontal_ ? exposed.left() : exposed.top()) + shift;
        const qint64 hi = (horizontal_ ? exposed.right() : exposed.bottom()) + shift;
        auto it = std::partition_point(pages_.begin(), pages_.end(),
                                       [lo](const Page& page) { return page.offset + page.extent <= lo; });
        for (; it != pages_.end() && it->offset <= hi; ++it) {
            const QRect sheet = page_rect(int(it - pages_.begin()));
            if (!sheet.intersects(exposed))
                continue;
            paint_sheet(p, *it, sheet);
            rest -= sheet;
        }
    }
    for (const QRect& r : rest)
        p.fillRect(r, background_);
}

void NativePdfViewer::paint_sheet(QPainter& p, const Page& page, const QRect& r) const
{
    p.fillRect(QRect(r.left(), r.top(), r.width(), 1), frame_color_);
    p.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), frame_color_);
    p.fillRect(QRect(r.left(), r.top() + 1, 1, r.height() - 2), frame_color_);
    p.fillRect(QRect(r.right(), r.top() + 1, 1, r.height() - 2), frame_color_);
    const QRect inner = r.adjusted(1, 1, -1, -1);
    if (page.image.isNull()) {
        p.fillRect(inner, Qt::white);
        if (page.reduced && page.error.isEmpty()) {
            p.setPen(QColor("#555555"));
            p.drawText(QRect(r.left() + kChrome, r.top() + kChrome, r.width() - 2 * kChrome, kNoteBand),
                       Qt::AlignLeft | Qt::AlignTop, quendal::tr("Verkleinert dargestellt"));
        }
        if (!page.error.isEmpty()) {
            p.setPen(Qt::red);
            p.drawText(r.adjusted(kChrome, kChrome, -kChrome, -kChrome), Qt::AlignCenter | Qt::TextWordWrap,
                       page.error);
        }
        return;
    }
    const QRect image(r.topLeft() + QPoint(kChrome, kChrome + (page.reduced ? kNoteBand : 0)), page.image.size());
    for (const QRect& pad : QRegion(inner).subtracted(QRegion(image)))
        p.fillRect(pad, Qt::white);
    p.drawImage(image.topLeft(), page.image);
    if (page.reduced) {
        p.setPen(QColor("#555555"));
        p.drawText(QRect(r.left() + kChrome, r.top() + kChrome, r.width() - 2 * kChrome, kNoteBand),
                   Qt::AlignLeft | Qt::AlignTop, quendal::tr("Verkleinert dargestellt"));
    }
}

void NativePdfViewer::on_timer()
{
    if (!doc_)
        return;
    const int extent = fit_extent();
    if (extent <= kFitMargin)
        return;
    if (rendered_extent_ && std::abs(extent - *rendered_extent_) <= 3)
        return;
    render_all();
}

void NativePdfViewer::render_all()
{
    if (!doc_)
        return;
    ++render_passes_;
    ++generation_; // images still coming from the background are of the old pages
    if (ahead_) {
        ahead_->generation = generation_;
        std::lock_guard lock(ahead_->mutex);
        ahead_->taken.clear();
    }
    rendered_extent_ = fit_extent();

    const int n = doc_->page_count();
    clear_pages();
    if (pages_.capacity() < size_t(n) && spare_pages_.capacity() >= size_t(n)) {
        pages_ = std::move(spare_pages_);
        pages_.clear();
    }
    spare_pages_ = {};
    pages_.resize(size_t(n));

    const int spacing = horizontal_ ? kSpacingHorizontal : kSpacingVertical;
    qint64 offset = kMargin;
    int across = 0;
    for (int i = 0; i < n; ++i) {
        Page& p = pages_[size_t(i)];
        QSize pixels;
        try {
            p.scale = page_scale(doc_->page_size(i));
            pixels = doc_->pixel_size(i, p.scale);
            // Scaled down to the pixel budget; rounding may leave it a
            // pixel over, hence the loop.
            for (int round = 0; round < 8 && qint64(pixels.width()) * pixels.height() > kMaxPagePixels; ++round) {
                p.scale *= std::sqrt(double(kMaxPagePixels) / (double(pixels.width()) * pixels.height())) * 0.999;
                pixels = doc_->pixel_size(i, p.scale);
                p.reduced = true;
            }
        } catch (const PdfError& e) {
            // An A4-sized frame keeps the scroll extents right.
            p.scale = page_scale(QSizeF(595, 842));
            pixels = QSize(int(595 * p.scale), int(842 * p.scale));
            show_page_error(p, i, e.message());
        }
        p.outer = pixels + QSize(2 * kChrome, 2 * kChrome);
        if (p.reduced)
            p.outer = QSize(std::max(p.outer.width(), kMinNoteWidth), p.outer.height() + kNoteBand);
        p.offset = offset;
        p.extent = horizontal_ ? p.outer.width() : p.outer.height();
        offset += p.extent + spacing;
        across = std::max(across, horizontal_ ? p.outer.height() : p.outer.width());
    }
    along_total_ = (n > 0 ? offset - spacing : offset) + kMargin;
    // Qt caps a widget's size; beyond that the bar's range stands for the
    // pages' (see virtual_shift).
    const int along = int(std::min<qint64>(along_total_, kMaxContentExtent));
    across += 2 * kMargin;
    content_->setMinimumSize(horizontal_ ? QSize(along, across) : QSize(across, along));
    // The scroll area sizes its widget and its bars now, not on a later turn;
    // the request the new minimum size posted is answered with that.
    QEvent relayout(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(scroll_, &relayout);
    QCoreApplication::removePostedEvents(scroll_, QEvent::LayoutRequest);
    content_->update();
    update_visible();
}

void NativePdfViewer::update_visible()
{
    if (!doc_ || pages_.empty() || !rendered_extent_)
        return;
    harvest_ahead();
    QScrollBar* bar = horizontal_ ? scroll_->horizontalScrollBar() : scroll_->verticalScrollBar();
    const int view = horizontal_ ? scroll_->viewport()->width() : scroll_->viewport()->height();
    const qint64 view_lo = bar->value() + virtual_shift();
    const qint64 view_hi = view_lo + view;
    // In reach: a screen before and after the view, and at least the two
    // pages on either side, so that the background has the next pages ready
    // and the view can share the work when it must wait.
    const qint64 lo = view_lo - std::max(view, 100);
    const qint64 hi = view_hi + std::max(view, 100);
    // Pages are sorted by offset.
    auto first_ending_after = [this](qint64 at) {
        return int(std::partition_point(pages_.begin(), pages_.end(),
                                        [at](const Page& p) { return p.offset + p.extent <= at; }) -
                   pages_.begin());
    };
    auto last_starting_before = [this](qint64 at) {
        return int(std::partition_point(pages_.begin(), pages_.end(), [at](const Page& p) { return p.offset < at; }) -
                   pages_.begin()) - 1;
    };
    const int in_view_first = first_ending_after(view_lo);
    const int in_view_last = last_starting_before(view_hi);
    in_view_first_ = in_view_first;
    in_view_last_ = in_view_last;
    const int first = std::max(0, std::min(first_ending_after(lo), in_view_first - kPagesAhead));
    const int last = std::min(int(pages_.size()) - 1, std::max(last_starting_before(hi), in_view_last + kPagesAhead));

    ++use_clock_;
    for (int index = first; index <= last; ++index)
        pages_[size_t(index)].used = use_clock_;
    if (ahead_) {
        ahead_->first = first;
        ahead_->last = last;
    }
    // What is on screen is drawn now, what is about to come in the background.
    // All that the GUI thread draws here shares one time budget; what does
    // not fit in it goes to the background.
    evict();
    const auto deadline = Steady::now() + std::chrono::milliseconds(interval_ms(kRenderBudget, 150));
    for (int index = first; index <= last; ++index) {
        Page& p = pages_[size_t(index)];
        if (p.rendered || p.failed)
            continue;
        const bool in_view = index >= in_view_first && index <= in_view_last;
        if (in_view)
            weigh(index);
        if (p.slow) {
            if (!p.queued && in_view)
                render_ahead(index, first, last);
        } else if (in_view) {
            if (ms_left(deadline) > 0)
                render_in_view(index, ms_left(deadline));
            else if (!p.queued)
                render_ahead(index, first, last); // not slow: a later turn may draw it here
        } else if (!p.queued && ahead_allowed_ && fits_budget(index, first, last))
            render_ahead(index, first, last);
        else if (!p.queued && !ahead_start_.isActive())
            ahead_start_.start(interval_ms(kAheadStartTimer, 20));
    }
    evict();
}

void NativePdfViewer::render_in_view(int index, int budget_ms)
{
    Page& p = pages_[size_t(index)];
    const auto deadline = Steady::now() + std::chrono::milliseconds(budget_ms);
    if (p.queued && ahead_) {
        RenderAhead* a = ahead_.get();
        {
            std::unique_lock lock(a->mutex);
            if (!finished_ahead(index)) {
                if (a->busy_index == index && a->busy_generation == generation_) {
                    // Meanwhile draw the next page the background has not
                    // started: it is the one needed after this.
                    const int helper = next_queued(index);
                    if (helper >= 0 && weigh(helper)) {
                        a->taken.insert({generation_, helper});
                        lock.unlock();
                        render_page(helper, std::max(1, ms_left(deadline)));
                        lock.lock();
                    }
                    if (!a->drawn.wait_for(lock, std::chrono::milliseconds(std::max(0, ms_left(deadline))),
                                           [&] { return a->busy_index != index; }))
                        return; // it comes when the background is done
                } else {
                    a->taken.insert({generation_, index}); // not started: drawn here, skipped there
                }
            }
        }
        harvest_ahead();
        if (p.rendered || p.failed)
            return;
    }
    render_page(index, std::max(1, ms_left(deadline)));
}

// Whether the background has finished page `index` of the current pages and
// the view has not taken it yet. Called with the background's mutex held.
bool NativePdfViewer::finished_ahead(int index) const
{
    return std::any_of(ahead_->done.begin(), ahead_->done.end(), [&](const RenderAhead::Done& d) {
        return d.generation == generation_ && d.index == index;
    });
}

// The queued page nearest to `index` (after it first) that the background
// has neither started nor finished; -1 if there is none. Called with the
// background's mutex held.
int NativePdfViewer::next_queued(int index) const
{
    auto free = [&](int i) {
        const Page& p = pages_[size_t(i)];
        return p.queued && !p.rendered && !p.failed && i != ahead_->busy_index && !finished_ahead(i);
    };
    const int first = std::max(0, ahead_->first.load());
    const int last = std::min(int(pages_.size()) - 1, ahead_->last.load());
    for (int i = index + 1; i <= last; ++i)
        if (free(i))
            return i;
    for (int i = index - 1; i >= first; --i)
        if (free(i))
            return i;
    return -1;
}

void NativePdfViewer::render_ahead(int index, int first, int last)
{
    if (!ahead_) {
        ahead_ = std::make_unique<RenderAhead>();
        RenderAhead* a = ahead_.get();
        a->generation = generation_;
        a->twin = doc_->twin();
        a->viewer = this;
        a->context = new QObject;
        a->context->moveToThread(&a->thread);
        a->reaper = new QObject;
        // Only for a thread left to finish alone (see stop_rendering_ahead);
        // otherwise the reaper goes first and takes this along.
        connect(&a->thread, &QThread::finished, a->reaper, [a] {
            if (!a->abandoned)
                return;
            a->thread.wait();
            delete a->context;
            a->reaper->deleteLater();
            delete a;
        });
        a->thread.setObjectName(QStringLiteral("pdf-ahead"));
        a->thread.start();
    }
    RenderAhead* a = ahead_.get();
    a->first = first;
    a->last = last;
    Page& p = pages_[size_t(index)];
    p.queued = true;
    const quint64 generation = generation_;
    const double scale = p.scale;
    const int budget_ms = interval_ms(kRenderBudgetAhead, 10000);
    const int open_budget_ms = interval_ms(kOpenBudget, 30000);
    QMetaObject::invokeMethod(
        a->context,
        [a, generation, index, scale, budget_ms, open_budget_ms] {
            RenderCookie cookie;
            bool skip = generation != a->generation || index < a->first || index > a->last;
            {
                std::lock_guard lock(a->mutex);
                skip = a->taken.erase({generation, index}) > 0 || skip || !a->viewer;
                if (!skip) {
                    a->busy_index = index;
                    a->busy_generation = generation;
                    a->busy_cookie = &cookie;
                }
            }
            QImage image;
            QString error;
            if (!skip && a->open_failed) {
                error = a->open_error;
            } else if (!skip) {
                try {
                    if (!a->doc) {
                        RenderDeadline deadline(cookie, open_budget_ms);
                        a->doc = std::make_unique<PdfDocument>(a->twin, &cookie);
                    }
                    image = render_within(*a->doc, index, scale, budget_ms, cookie);
                } catch (const PdfError& e) {
                    // The view's own document opened: this one failed for
                    // the machine or the budget, and says so on the page.
                    a->open_failed = !a->doc;
                    error = e.message();
                    if (a->open_failed)
                        a->open_error = error;
                }
            }
            std::lock_guard lock(a->mutex);
            a->busy_index = -1;
            a->busy_cookie = nullptr;
            a->done.push_back({generation, index, std::move(image), std::move(error)});
            a->drawn.notify_all();
            if (a->viewer)
                QMetaObject::invokeMethod(a->viewer, &NativePdfViewer::harvest_ahead, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void NativePdfViewer::harvest_ahead()
{
    if (!ahead_)
        return;
    std::vector<RenderAhead::Done> done;
    {
        std::lock_guard lock(ahead_->mutex);
        done.swap(ahead_->done);
    }
    for (RenderAhead::Done& d : done)
        take_rendered_ahead(d.generation, d.index, std::move(d.image), d.error);
}

void NativePdfViewer::take_rendered_ahead(quint64 generation, int index, QImage image, const QString& error)
{
    if (generation != generation_ || !doc_ || index < 0 || size_t(index) >= pages_.size())
        return;
    Page& p = pages_[size_t(index)];
    p.queued = false;
    if (p.rendered || p.failed)
        return; // the image's memory goes back for the next page
    if (!error.isEmpty()) {
        show_page_error(p, index, error);
        content_->update(page_rect(index));
        return;
    }
    if (image.isNull())
        return;
    ++pages_rendered_;
    ++pages_rendered_ahead_;
    p.bytes = image.sizeInBytes();
    p.image = std::move(image);
    p.rendered = true;
    cached_bytes_ += p.bytes;
    content_->update(page_rect(index));
    evict();
}

void NativePdfViewer::stop_rendering_ahead()
{
    if (!ahead_)
        return;
    RenderAhead* a = ahead_.get();
    a->generation = ~quint64(0); // whatever is still queued is skipped
    {
        std::lock_guard lock(a->mutex);
        a->viewer = nullptr;
        if (a->busy_cookie)
            a->busy_cookie->cancel();
    }
    a->thread.quit();
    if (!a->thread.wait(QDeadlineTimer(interval_ms(kCloseWait, 50)))) {
        a->abandoned = true; // the reaper deletes it when the thread ends
        ahead_.release();
        return;
    }
    delete a->reaper; // with the pending call, if any
    delete a->context;
    ahead_.reset();
}

// Whether page `index` may be drawn on the GUI thread: not when its images
// are more than the time budget could stop (it is then slow).
bool NativePdfViewer::weigh(int index)
{
    Page& p = pages_[size_t(index)];
    if (!p.weighed) {
        p.weighed = true;
        // Fresh memory for a large image costs the system as much time as
        // drawing it.
        const QSize image = p.outer - QSize(2 * kChrome, 2 * kChrome);
        p.slow = p.slow || qint64(image.width()) * image.height() > kMaxGuiPagePixels;
        try {
            const PdfDocument::ImageLoad load = doc_->image_load(index);
            p.slow = p.slow || !load.complete || load.samples > kMaxGuiImageSamples;
        } catch (const PdfError&) {
            // drawing it tells what is wrong
        }
    }
    return !p.slow;
}

// Draws page `index` on the GUI thread within `budget_ms`; false when it
// went to the background instead.
bool NativePdfViewer::render_page(int index, int budget_ms)
{
    Page& p = pages_[size_t(index)];
    QImage image;
    try {
        // RGB32 is what the screen holds: painted without conversion.
        image = render_within(*doc_, index, p.scale, budget_ms);
    } catch (const PdfError& e) {
        if (e.kind() == PdfErrorKind::Cancelled) {
            // Too slow for the GUI thread: the background draws it with more time.
            p.slow = true;
            if (!p.queued) // keeps the reach the background has, if any
                render_ahead(index, ahead_ ? std::min(ahead_->first.load(), index) : index,
                             ahead_ ? std::max(ahead_->last.load(), index) : index);
            return false;
        }
        show_page_error(p, index, e.message());
        content_->update(page_rect(index));
        return true;
    }
    ++pages_rendered_;
    p.bytes = image.sizeInBytes();
    p.image = std::move(image);
    p.rendered = true;
    cached_bytes_ += p.bytes;
    content_->update(page_rect(index));
    return true;
}

// The page keeps its frame and size, so the scroll extents stay as they are.
void NativePdfViewer::show_page_error(Page& p, int index, const QString& error)
{
    p.failed = true;
    p.error = quendal::tr("Fehler beim Rendern von Seite %1:\n%2").arg(index + 1).arg(error);
    fileviewer_pageview_log().warning(QStringLiteral("Seite %1 nicht darstellbar: %2").arg(index + 1).arg(error));
}

void NativePdfViewer::drop_image(Page& p)
{
    if (!p.rendered)
        return;
    p.image = QImage(); // its memory goes back for the next page
    p.rendered = false;
    cached_bytes_ -= p.bytes;
    p.bytes = 0;
}

void NativePdfViewer::evict()
{
    if (cached_bytes_ <= cache_budget_)
        return;
    std::vector<Page*> out_of_reach;
    for (Page& p : pages_)
        if (p.rendered && p.used != use_clock_)
            out_of_reach.push_back(&p);
    std::sort(out_of_reach.begin(), out_of_reach.end(), [](const Page* a, const Page* b) { return a->used < b->used; });
    for (Page* p : out_of_reach) {
        if (cached_bytes_ <= cache_budget_)
            break;
        drop_image(*p);
    }
    // Still over (large pages): the pages in reach but not in view go too,
    // the farthest from the view first. Only what is on screen may exceed
    // the budget.
    for (int step = int(pages_.size()); step > 0 && cached_bytes_ > cache_budget_; --step) {
        const int before = in_view_first_ - step;
        const int after = in_view_last_ + step;
        if (before >= 0)
            drop_image(pages_[size_t(before)]);
        if (after < int(pages_.size()) && cached_bytes_ > cache_budget_)
            drop_image(pages_[size_t(after)]);
    }
}

// Whether page `index`, drawn ahead, keeps the images within the budget
// together with those drawn or queued in [first, last] (the images out of
// reach give way to it).
bool NativePdfViewer::fits_budget(int index, int first, int last) const
{
    auto estimate = [this](int i) {
        const Page& p = pages_[size_t(i)];
        return qint64(p.outer.width() - 2 * kChrome) * (p.outer.height() - 2 * kChrome) * 4;
    };
    qint64 bytes = estimate(index);
    for (int i = first; i <= last; ++i) {
        const Page& p = pages_[size_t(i)];
        if (p.rendered)
            bytes += p.bytes;
        else if (p.queued)
            bytes += estimate(i);
    }
    return bytes <= cache_budget_;
}

void NativePdfViewer::toggle_layout()
{
    horizontal_ = !horizontal_;
    store_layout_preference(layout_mode());
    if (!doc_)
        return;
    clear_pages();
    content_->setMinimumSize(0, 0);
    content_->update();
    if (rendered_extent_)
        render_all();
}

void NativePdfViewer::zoom_in()
{
    const int t = std::min(zoom_tenths_ + kZoomStepTenths, kMaxZoomTenths);
    if (t == zoom_tenths_)
        return;
    zoom_tenths_ = t;
    if (rendered_extent_)
        render_all();
}

void NativePdfViewer::zoom_out()
{
    const int t = std::max(zoom_tenths_ - kZoomStepTenths, kMinZoomTenths);
    if (t == zoom_tenths_)
        return;
    zoom_tenths_ = t;
    if (rendered_extent_)
        render_all();
}

void NativePdfViewer::cleanup()
{
    abandon_opening();
    timer_.stop();
    ahead_start_.stop();
    stop_rendering_ahead();
    doc_.reset();
}

} // namespace quendal::fileviewer
