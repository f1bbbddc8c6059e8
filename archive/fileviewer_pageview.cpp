/*
 * Shows a PDF as a column or row of page sheets in a scroll area and keeps the images near the
 * visible part in memory. A one-shot timer started by show and resize events leads to render_all,
 * which scales the pages and computes their offsets without drawing them. It then calls
 * update_visible, as scrolling does, which renders the missing pages within reach and lets evict
 * drop the longest unused ones above a byte budget. Dropped images go to a small spare list, from
 * which render_page takes its next buffer. The rendered extent marks that a first layout exists;
 * until then scrolling, zooming and switching the layout draw nothing.
 */
#include "archive/fileviewer_pageview.h"

#include "core/i18n.h"
#include "core/clock.h"
#include "core/fileutil.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/user_prefs.h"

#include <QBoxLayout>
#include <QEvent>
#include <QFile>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QPaintEvent>
#include <QRegion>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace quendal::fileviewer {

namespace {

const Logger& logger()
{
    static const Logger l("fileviewer");
    return l;
}

constexpr int kFitMargin = 60;     // content margins and page padding beside a fitted page
constexpr int kBorders = 2;        // the page frame's borders, which the 60 px do not cover
// Zoom is counted in whole tenths, so steps add up exactly and the equality tests in zoom_in and
// zoom_out can recognise the limits.
constexpr int kMinZoomTenths = 5;
constexpr int kMaxZoomTenths = 30;
constexpr int kZoomStepTenths = 2;
// An image of 1000 x 1400 pixels at 4 bytes each takes 5,600,000 bytes: eight fit into these
// 50,331,648 bytes, a ninth goes over.
constexpr qint64 kDefaultCacheBudget = 48LL * 1024 * 1024;
// Spare buffers no longer count in cached_bytes_, so this cap is what bounds their number.
constexpr size_t kMaxSpareImages = 4;
// These names are looked up through interval_ms, which also gets the default in milliseconds at
// each call.
const char* const kFirstRenderTimer = "fileviewer.first_render";
const char* const kResizeRenderTimer = "fileviewer.resize_render";

// The words and the key are what the preferences and the local file hold; changing one makes
// layouts stored earlier unreadable.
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

// Built on first use and kept until the program ends, so the reference stays valid for callers.
PdfLayoutPreferences& default_prefs()
{
    static UserLayoutPreferences prefs;
    return prefs;
}

// Null stands for the user's own preferences. The object is not owned here and must stay alive as
// long as it is set.
std::atomic<PdfLayoutPreferences*> g_prefs{nullptr};

PdfLayoutPreferences& prefs()
{
    PdfLayoutPreferences* p = g_prefs.load();
    return p ? *p : default_prefs();
}

// Filters stored values: a missing key or a value that is not a string fails here, and the reader
// moves on to its next source.
bool is_layout_word(const QString& s)
{
    return s == kVertical || s == kHorizontal;
}

QPushButton* nav_button(const QString& text, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setFixedSize(28, 28);
    return b;
}

} // namespace

// Null switches back to the logged-in user's preferences. An open viewer keeps its direction, as
// it reads the preference in its constructor, but its next toggle_layout writes to the new object.
void set_layout_preferences(PdfLayoutPreferences* p)
{
    g_prefs.store(p);
}

QString local_settings_path()
{
    return config_dir() + QStringLiteral("/settings.json");
}

PdfPageWidget::PdfPageWidget(QWidget* parent) : QWidget(parent), frame_(QColor("#d0d0d0"))
{
    // Not marked opaque, on purpose: see NativePdfViewer::paint_background.
}

void PdfPageWidget::set_frame_color(const QColor& color)
{
    frame_ = color;
    update();
}

// Leaves the widget's size alone: render_all has already fixed it to the image plus kChrome on
// each side.
void PdfPageWidget::set_image(QImage image)
{
    image_ = std::move(image);
    error_.clear();
    update();
}

// Hands the pixels over without keeping a reference, so that drop_image can find them unshared and
// reuse them. The sheet paints white until it gets an image again.
QImage PdfPageWidget::take_image()
{
    QImage out = std::move(image_);
    image_ = QImage();
    update();
    return out;
}

// Drops the image as well, since paintEvent shows an error only without one. An empty text gives a
// blank white sheet, which render_all uses as its reset.
void PdfPageWidget::set_error(const QString& text)
{
    image_ = QImage();
    error_ = text;
    update();
}

// Has to cover the whole widget itself, because paint_background leaves out the area of the
// sheets.
void PdfPageWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const int w = width();
    const int h = height();
    p.fillRect(QRect(0, 0, w, 1), frame_);
    p.fillRect(QRect(0, h - 1, w, 1), frame_);
    // The side lines start below the top line and end above the bottom one, so no corner is
    // painted twice.
    p.fillRect(QRect(0, 1, 1, h - 2), frame_);
    p.fillRect(QRect(w - 1, 1, 1, h - 2), frame_);
    const QRect sheet(1, 1, w - 2, h - 2);
    if (image_.isNull()) {
        p.fillRect(sheet, Qt::white);
        if (!error_.isEmpty()) {
            p.setPen(Qt::red);
            // The sheet already starts 1 px in, so kChrome - 1 more puts the text into the same
            // inner area that an image would take.
            p.drawText(sheet.adjusted(kChrome - 1, kChrome - 1, 1 - kChrome, 1 - kChrome),
                       Qt::AlignCenter | Qt::TextWordWrap, error_);
        }
        return;
    }
    // The padding around the image, then the image: each pixel once.
    const QRect img(QPoint(kChrome, kChrome), image_.size());
    // Subtracting the image leaves the plain rectangles around it, which also covers an image
    // smaller than the sheet's inner area.
    const QRegion padding = QRegion(sheet).subtracted(QRegion(img));
    for (const QRect& r : padding)
        p.fillRect(r, Qt::white);
    p.drawImage(img.topLeft(), image_);
}

// A document that cannot be opened does not make the constructor throw: doc_ stays null, the error
// text takes the place of the pages, and the methods that need a document return early.
NativePdfViewer::NativePdfViewer(const QByteArray& pdf, QWidget* parent, bool embed_nav)
    : QWidget(parent), bytes_(pdf), cache_budget_(kDefaultCacheBudget)
{
    // Lightness runs from 0 to 255, so a window colour in the lower half counts as dark. It is
    // read once, and a later palette change does not recolour the viewer.
    dark_ = palette().color(QPalette::Window).lightness() < 128;
    frame_color_ = QColor(dark_ ? "#555555" : "#d0d0d0");
    horizontal_ = read_layout_preference() == kHorizontal;

    try {
        doc_ = std::make_unique<PdfDocument>(bytes_);
    } catch (const PdfError& e) {
        open_error_ = e.message();
        logger().warning(QStringLiteral("PDF konnte nicht geöffnet werden: %1").arg(open_error_));
    }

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
    const int n = page_count();
    // Both places take the same number: 5 pages give "Seite 1-5 von 5".
    page_label_->setText(n > 0 ? quendal::tr("Seite 1-%1 von %1").arg(n) : quendal::tr("Keine Seiten"));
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
    // Flat bars: the style's gradient bars are repainted on every scroll
    // step, and their gradients go through Qt's thread pool (see the page
    // sheet), which made them cost more than drawing the page.
    const QString bar_style =
        QStringLiteral("QScrollBar { background: %1; border: none; margin: 0; }"
                       "QScrollBar:vertical { width: 12px; }"
                       "QScrollBar:horizontal { height: 12px; }"
                       "QScrollBar::handle { background: %2; }"
                       "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %3; }"
                       "QScrollBar::handle:vertical { min-height: 24px; }"
                       "QScrollBar::handle:horizontal { min-width: 24px; }"
                       "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }"
                       "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
            .arg(dark_ ? QStringLiteral("#2a2a2a") : QStringLiteral("#e0e0e0"),
                 dark_ ? QStringLiteral("#5c5c5c") : QStringLiteral("#b4b4b4"),
                 dark_ ? QStringLiteral("#7a7a7a") : QStringLiteral("#8c8c8c"));
    scroll_->verticalScrollBar()->setStyleSheet(bar_style);
    scroll_->horizontalScrollBar()->setStyleSheet(bar_style);

    content_ = new QWidget;
    // The background is painted around the pages only (see paint_background),
    // so nothing beneath the content needs painting.
    content_->setAttribute(Qt::WA_OpaquePaintEvent);
    // The filter paints the background in place of the widget's own painting. It has to cope with
    // paint events before page_area_ exists.
    content_->installEventFilter(this);
    content_layout_ = new QVBoxLayout(content_);
    content_layout_->setContentsMargins(20, 20, 20, 20);
    content_layout_->setSpacing(10);
    scroll_->setWidget(content_);
    root->addWidget(scroll_, 1);

    // Creates just the empty container. Page sizes depend on the viewport, which has its real
    // extent only once the widget is laid out, so the sheets wait for the timer.
    if (doc_) {
        build_page_area();
    } else {
        error_label_ = new QLabel(content_);
        error_label_->setTextFormat(Qt::PlainText);
        error_label_->setWordWrap(true);
        error_label_->setAlignment(Qt::AlignCenter);
        error_label_->setStyleSheet(QStringLiteral("color: red;"));
        error_label_->setText(quendal::tr("Fehler beim Laden des PDFs:\n%1").arg(open_error_));
        content_layout_->addWidget(error_label_);
    }

    // Each start during a resize begins the wait anew, so a series of resize events ends in one
    // rendering.
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &NativePdfViewer::on_timer);

    scroll_->viewport()->installEventFilter(this);
    for (QScrollBar* bar : {scroll_->verticalScrollBar(), scroll_->horizontalScrollBar()}) {
        connect(bar, &QScrollBar::valueChanged, this, &NativePdfViewer::update_visible);
        // The layout settles after render_all has returned; the changed range then triggers
        // another look at which pages are in reach.
        connect(bar, &QScrollBar::rangeChanged, this, &NativePdfViewer::update_visible);
    }
}

NativePdfViewer::~NativePdfViewer()
{
    timer_.stop();
    // Controls that no toolbar took over are still ours.
    for (QWidget* w : std::initializer_list<QWidget*>{prev_.data(), page_label_.data(), next_.data(),
                                                      zoom_out_btn_.data(), zoom_in_btn_.data()}) {
        // A control with a parent belongs to that parent and must not be deleted here.
        if (w && !w->parent())
            delete w;
    }
}

// Asks the loaded preferences first, then the local settings file, and falls back to vertical. An
// unusable word in one source counts as no entry.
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

// Writes to both places, so the local file can answer while the preferences are not loaded. A
// failure is logged and the layout change still goes ahead.
void NativePdfViewer::store_layout_preference(const QString& mode)
{
    PdfLayoutPreferences& p = prefs();
    try {
        if (p.loaded())
            p.set(kLayoutKey, mode);
    } catch (...) {
        logger().debug(QStringLiteral("pdf_layout konnte nicht in den Einstellungen gespeichert werden"));
    }
    // Comes before the write, which needs the directory to be there.
    ensure_private_dir(config_dir());
    if (!update_json_file(local_settings_path(), kLayoutKey, mode))
        logger().debug(QStringLiteral("pdf_layout konnte nicht lokal gespeichert werden"));
}

void NativePdfViewer::build_page_area()
{
    // Must come before the container is deleted: the sheets are its children, and deleting them
    // afterwards would free them twice. The old layout goes with its container.
    clear_pages();
    delete page_area_;
    page_area_ = new QWidget(content_);
    if (horizontal_) {
        page_layout_ = new QHBoxLayout(page_area_);
        page_layout_->setSpacing(20);
        page_layout_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    } else {
        page_layout_ = new QVBoxLayout(page_area_);
        page_layout_->setSpacing(10);
        page_layout_->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    }
    page_layout_->setContentsMargins(0, 0, 0, 0);
    content_layout_->addWidget(page_area_);
}

// Deletes the sheets together with their images, so the byte count starts again at zero. The spare
// buffers stay for later renderings.
void NativePdfViewer::clear_pages()
{
    for (Page& p : pages_)
        delete p.sheet;
    pages_.clear();
    cached_bytes_ = 0;
}

// Also null for a valid page number before the first render_all, as the sheets do not exist until
// then.
PdfPageWidget* NativePdfViewer::page_widget(int index) const
{
    return index >= 0 && size_t(index) < pages_.size() ? pages_[size_t(index)].sheet : nullptr;
}

bool NativePdfViewer::page_is_rendered(int index) const
{
    return index >= 0 && size_t(index) < pages_.size() && pages_[size_t(index)].rendered;
}

int NativePdfViewer::cached_page_count() const
{
    return int(std::count_if(pages_.begin(), pages_.end(), [](const Page& p) { return p.rendered; }));
}

// A negative budget counts as zero. Even then the pages reached by the last update_visible stay,
// as evict leaves them out.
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
    // Transient bars lie over the content and take no room. For a hidden bar 12 px wide, a
    // viewport of 812 gives 800, the same as the viewport itself has once the bar is shown.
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

// Fits the page's width, or its height when side by side, to the viewport and multiplies by the
// zoom. With an extent of 657 the room is 657 - 60 - 2 = 595, so a page 595 wide gets scale 1.0 at
// zoom 1 and 1.2 at zoom 1.2.
double NativePdfViewer::page_scale(const QSizeF& size) const
{
    const double zoom = zoom_level();
    const double page_extent = horizontal_ ? size.height() : size.width();
    // Without the borders' 2 px a fitted page would be 2 px too large and
    // bring a scroll bar across the fitted direction.
    const double room = fit_extent() - kFitMargin - kBorders;
    // Without a usable page size or room the zoom alone is the scale, which avoids a division by
    // zero and a negative size.
    if (page_extent <= 0 || room <= 0)
        return zoom;
    return room / page_extent * zoom;
}

void NativePdfViewer::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A timer already started by a resize is left running, so showing does not postpone the first
    // rendering.
    if (doc_ && !rendered_extent_ && !timer_.isActive())
        timer_.start(interval_ms(kFirstRenderTimer, 50));
}

void NativePdfViewer::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Before the first rendering each resize restarts the short wait. Afterwards only the vertical
    // layout is fitted anew; side by side, the scale stays until a zoom or layout change.
    if (!rendered_extent_)
        timer_.start(interval_ms(kFirstRenderTimer, 50));
    else if (!horizontal_)
        timer_.start(interval_ms(kResizeRenderTimer, 300));
}

bool NativePdfViewer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == content_ && event->type() == QEvent::Paint) {
        paint_background(static_cast<QPaintEvent*>(event)->rect());
        // Returning true keeps the event from the widget, so nothing else paints over the
        // background.
        return true;
    }
    // A larger viewport brings more pages into reach, also where the layout
    // does not re-render on resizes.
    if (scroll_ && watched == scroll_->viewport() && event->type() == QEvent::Resize)
        update_visible();
    return QWidget::eventFilter(watched, event);
}

// Each pixel once: the background goes around the pages, which paint
// themselves. The pages are not marked opaque, as Qt would then clip this
// painting to a region with holes, which it fills line by line through its
// thread pool; plain rectangles are filled directly.
void NativePdfViewer::paint_background(const QRect& exposed)
{
    QPainter p(content_);
    QRegion rest(exposed);
    if (page_area_) {
        // Sheet positions are relative to page_area_, while the painter works in the coordinates
        // of content_, hence the added origin.
        const QPoint origin = page_area_->pos();
        for (const Page& page : pages_) {
            const QRect r(origin + page.sheet->pos(), page.sheet->size());
            if (r.intersects(exposed))
                rest -= r;
        }
    }
    for (const QRect& r : rest)
        p.fillRect(r, background_);
}

void NativePdfViewer::on_timer()
{
    if (!doc_)
        return;
    const int extent = fit_extent();
    // A viewport this small leaves no room for a page. Nothing is recorded, so the next resize
    // tries again.
    if (extent <= kFitMargin)
        return;
    // Small changes are not worth rendering again: after 800, an extent of 803 is skipped and 804
    // is rendered. The comparison is with the last rendered extent, so several small steps still
    // add up.
    if (rendered_extent_ && std::abs(extent - *rendered_extent_) <= 3)
        return;
    render_all();
}

// Lays out every page for the current extent, zoom and direction, but leaves the drawing to
// update_visible. With an unchanged page count the sheets are kept and resized, and their images
// are dropped because the scale may differ.
void NativePdfViewer::render_all()
{
    if (!doc_ || !page_layout_)
        return;
    ++render_passes_;
    // Has to be set before update_visible, which does nothing while there is no rendered extent.
    rendered_extent_ = fit_extent();

    const int n = doc_->page_count();
    const bool reuse = pages_.size() == size_t(n);
    if (!reuse)
        clear_pages();
    else
        for (Page& p : pages_)
            drop_image(p);
    pages_.resize(size_t(n));

    const int spacing = page_layout_->spacing();
    // Offsets are added up here instead of read from the sheets, as Qt moves those later. With a
    // margin of 20, spacing 10 and sheets 800 high they are 20, 830 and 1640.
    int offset = horizontal_ ? content_layout_->contentsMargins().left() : content_layout_->contentsMargins().top();
    const Qt::Alignment align = horizontal_ ? Qt::AlignVCenter : Qt::AlignHCenter;
    for (int i = 0; i < n; ++i) {
        Page& p = pages_[size_t(i)];
        p.failed = false;
        if (!p.sheet) {
            p.sheet = new PdfPageWidget(page_area_);
            p.sheet->set_frame_color(frame_color_);
            page_layout_->addWidget(p.sheet, 0, align);
        }
        // Clears the message of an earlier pass. It must precede the try block, or it would wipe
        // out an error found there.
        p.sheet->set_error(QString());
        try {
            p.scale = page_scale(doc_->page_size(i));
            p.pixels = doc_->pixel_size(i, p.scale);
        } catch (const PdfError& e) {
            // An A4-sized frame keeps the scroll extents right.
            p.scale = page_scale(QSizeF(595, 842));
            p.pixels = QSize(int(595 * p.scale), int(842 * p.scale));
            show_page_error(p, i, e.message());
        }
        const QSize outer = p.pixels + QSize(2 * PdfPageWidget::kChrome, 2 * PdfPageWidget::kChrome);
        p.sheet->setFixedSize(outer);
        p.offset = offset;
        p.extent = horizontal_ ? outer.width() : outer.height();
        offset += p.extent + spacing;
    }
    update_visible();
}

// Renders what is missing within the viewport plus half its length on both sides, at least 100 px.
// It runs on each scroll step, so pages that already have an image are just marked as used.
void NativePdfViewer::update_visible()
{
    if (!doc_ || pages_.empty() || !rendered_extent_)
        return;
    QScrollBar* bar = horizontal_ ? scroll_->horizontalScrollBar() : scroll_->verticalScrollBar();
    const int view = horizontal_ ? scroll_->viewport()->width() : scroll_->viewport()->height();
    const int margin = std::max(view / 2, 100);
    // With a view of 800 scrolled to 1000 the margin is 400 and the reach 600 to 2200. Sheets 800
    // high at 20, 830 and 1640 are taken; one at 2450 is not.
    const int lo = bar->value() - margin;
    const int hi = bar->value() + view + margin;

    // Pages reached in this pass carry the new number, by which evict tells them from those it may
    // drop.
    ++use_clock_;
    // Pages are sorted by offset: find the first one that ends after `lo`.
    auto it = std::partition_point(pages_.begin(), pages_.end(),
                                   [lo](const Page& p) { return p.offset + p.extent <= lo; });
    for (; it != pages_.end() && it->offset < hi; ++it) {
        it->used = use_clock_;
        // A failed page is not tried again on every scroll step; render_all clears the mark.
        if (!it->rendered && !it->failed)
            render_page(int(it - pages_.begin()));
    }
    evict();
}

// Expects a valid index, a scale set by render_all and a page without an image; a second call for
// a rendered page would count its bytes twice.
void NativePdfViewer::render_page(int index)
{
    Page& p = pages_[size_t(index)];
    QImage image;
    try {
        // RGB32 is what raster pixmaps hold: no conversion on the way.
        QImage reuse;
        const QSize want = doc_->pixel_size(index, p.scale);
        for (auto it = spare_images_.begin(); it != spare_images_.end(); ++it) {
            // Only a buffer of exactly the wanted size is taken. Leaving the loop right after the
            // erase matters, as the iterator is no longer valid then.
            if (it->size() == want) {
                reuse = std::move(*it);
                spare_images_.erase(it);
                break;
            }
        }
        image = doc_->render_rgb32(index, p.scale, std::move(reuse));
    } catch (const PdfError& e) {
        show_page_error(p, index, e.message());
        return;
    }
    ++pages_rendered_;
    // Read before the image is moved into the sheet, after which it holds nothing to measure.
    p.bytes = image.sizeInBytes();
    p.sheet->set_image(std::move(image));
    p.rendered = true;
    cached_bytes_ += p.bytes;
}

// The page keeps its frame and size, so the scroll extents stay as they are.
void NativePdfViewer::show_page_error(Page& p, int index, const QString& error)
{
    p.failed = true;
    p.sheet->set_error(quendal::tr("Fehler beim Rendern von Seite %1:\n%2").arg(index + 1).arg(error));
    logger().warning(QStringLiteral("Seite %1 nicht darstellbar: %2").arg(index + 1).arg(error));
}

// Takes the image from the sheet and subtracts the size noted at rendering, so cached_bytes_
// matches the pages still marked as rendered. The sheet keeps its place and size.
void NativePdfViewer::drop_image(Page& p)
{
    if (!p.rendered)
        return;
    QImage image = p.sheet->take_image();
    // A buffer whose pixels are shared elsewhere is not kept, as drawing into it would need a copy
    // first.
    if (!image.isNull() && image.isDetached() && spare_images_.size() < kMaxSpareImages)
        spare_images_.push_back(std::move(image));
    p.rendered = false;
    cached_bytes_ -= p.bytes;
    p.bytes = 0;
}

// Brings the images back under the budget, dropping the longest unused first. Pages of the latest
// pass are exempt, so the total can stay above the budget when they alone exceed it.
void NativePdfViewer::evict()
{
    if (cached_bytes_ <= cache_budget_)
        return;
    // The pointers stay valid because drop_image changes the pages but not the vector.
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
}

// The choice is stored even without a document. The new container starts empty, and without an
// earlier rendering it is filled by the first timer run.
void NativePdfViewer::toggle_layout()
{
    horizontal_ = !horizontal_;
    store_layout_preference(layout_mode());
    if (!doc_)
        return;
    build_page_area();
    if (rendered_extent_)
        render_all();
}

void NativePdfViewer::zoom_in()
{
    // The step is cut at the limit: from 29 it goes to 30, and a further click changes nothing and
    // renders nothing.
    const int t = std::min(zoom_tenths_ + kZoomStepTenths, kMaxZoomTenths);
    if (t == zoom_tenths_)
        return;
    zoom_tenths_ = t;
    // Before the first rendering the new value is just kept; render_all picks it up through
    // page_scale.
    if (rendered_extent_)
        render_all();
}

void NativePdfViewer::zoom_out()
{
    // Cut at the lower limit in the same way: from 6 a step leads to 5, not 4.
    const int t = std::max(zoom_tenths_ - kZoomStepTenths, kMinZoomTenths);
    if (t == zoom_tenths_)
        return;
    zoom_tenths_ = t;
    if (rendered_extent_)
        render_all();
}

// Releases the document while the widget may live on. Sheets keep the images they have, and later
// timer, scroll and zoom events find no document and return without drawing.
void NativePdfViewer::cleanup()
{
    timer_.stop();
    doc_.reset();
}

} // namespace quendal::fileviewer
