#pragma once

#include "archive/viewer/pdfdocument.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QRect>
#include <QJsonValue>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QPainter;
class QScrollArea;

namespace quendal::fileviewer {

// The user's preferences as far as the page view needs them. This base
// answers "not loaded", so the local settings file is used; the default in
// use is core/session/user_prefs.h.
class PdfLayoutPreferences {
public:
    virtual ~PdfLayoutPreferences() = default;
    virtual bool loaded() const { return false; }
    virtual QJsonValue get(const QString& key) const { return {}; }
    virtual void set(const QString& key, const QJsonValue& value) {}
};

// The preferences every new page view reads; nullptr restores the default.
// The caller keeps ownership.
void set_layout_preferences(PdfLayoutPreferences* prefs);

// "~/.quendal/settings.json", which mirrors `pdf_layout`.
QString local_settings_path();

// One PDF as a scroll area of page images, one under the other (fitted to
// the width) or side by side (fitted to the height).
//
// The file is opened within a moment's time budget, so that a sound file is
// there at once; a file that takes longer (a damaged one MuPDF repairs, a
// huge one) is opened anew on a worker thread while the view says that it
// is opening, and shows the pages (or why there are none) when the worker
// is done. The window is never held, and the worker gives up past its own
// time budget.
//
// Pages are rendered as they come into reach: those in view at once, those
// within a margin ahead of it on a background thread, so that scrolling finds
// them ready. Every page has a placeholder of its final size, so the scroll
// extents are right at once, and rendered images beyond a memory budget are
// dropped again, the pages farthest back in use first.
//
// All pages are painted by one content widget: each page is a white sheet
// with a 1 px frame and 10 px of padding around its image. Only solid
// rectangles and the images are painted, each pixel once: Qt's raster engine
// fills those directly, while lines, gradients and clip regions with holes
// go line by line through its thread pool, which on each repaint cost more
// than drawing the page.
class NativePdfViewer : public QWidget {
    Q_OBJECT
public:
    explicit NativePdfViewer(const QByteArray& pdf, QWidget* parent = nullptr, bool embed_nav = true);
    ~NativePdfViewer() override;

    // "vertical" or "horizontal".
    QString layout_mode() const { return horizontal_ ? QStringLiteral("horizontal") : QStringLiteral("vertical"); }
    double zoom_level() const { return zoom_tenths_ / 10.0; }
    int page_count() const { return doc_ ? doc_->page_count() : 0; }
    bool has_document() const { return bool(doc_); }
    // True while the worker is still opening the file.
    bool is_opening() const { return bool(opening_); }

    // Navigation controls; with embed_nav false the caller places them.
    QPushButton* prev_button() const { return prev_.data(); }
    QPushButton* next_button() const { return next_.data(); }
    QPushButton* zoom_out_button() const { return zoom_out_btn_.data(); }
    QPushButton* zoom_in_button() const { return zoom_in_btn_.data(); }
    QLabel* page_label() const { return page_label_.data(); }
    QScrollArea* scroll_area() const { return scroll_; }
    // The loading error in place of the pages, or nullptr.
    QLabel* error_label() const { return error_label_; }
    // "Das PDF wird geöffnet …" while the file opens, or nullptr.
    QLabel* opening_label() const { return opening_label_; }
    // Page `index`'s sheet (frame included) in the coordinates of the scroll
    // area's widget; empty before the first rendering.
    QRect page_rect(int index) const;
    // The image shown for page `index`, null while it is not rendered.
    QImage page_image(int index) const;
    bool page_is_rendered(int index) const;
    // The red error text in place of page `index`, empty without one.
    QString page_error(int index) const;
    // True when page `index` is shown smaller than its zoom asks, to keep
    // within kMaxPagePixels; its frame says so.
    bool page_is_reduced(int index) const;
    // No page image has more pixels than this (RGB32: 64 MB; A4 at the
    // highest zoom on a 1,000 px wide view takes 12 million).
    static constexpr qint64 kMaxPagePixels = 16LL * 1024 * 1024;
    // Pages whose images decode more samples than this are drawn in the
    // background only: MuPDF decodes an image without looking at the
    // cookie, so the GUI thread's time budget could not stop it.
    static constexpr qint64 kMaxGuiImageSamples = 12LL * 1000 * 1000;
    // Larger page images are drawn in the background only (A4 fitted to
    // 900 px is 1.1 million pixels, at the highest zoom 10 million).
    static constexpr qint64 kMaxGuiPagePixels = 6LL * 1000 * 1000;

    // Figures for tests and diagnostics.
    int render_pass_count() const { return render_passes_; }
    int pages_rendered_total() const { return pages_rendered_; }
    // Of those, the pages rendered in the background before they came into view.
    int pages_rendered_ahead() const { return pages_rendered_ahead_; }
    int cached_page_count() const;
    qint64 cached_bytes() const { return cached_bytes_; }
    // Upper bound for the rendered images held beyond the pages in reach.
    void set_cache_budget(qint64 bytes);

public Q_SLOTS:
    void toggle_layout();
    void zoom_in();
    void zoom_out();
    // Stops the timer and closes the document.
    void cleanup();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Page {
        QSize outer;       // the sheet: image, padding and frame
        double scale = 1.0;
        qint64 offset = 0; // start along the scroll direction, in the pages' own coordinates
        int extent = 0;    // length along the scroll direction
        bool rendered = false;
        bool failed = false;
        bool queued = false; // asked of the background thread
        bool reduced = false; // scaled down to kMaxPagePixels
        bool slow = false;    // ran past the GUI thread's time budget: drawn in the background only
        bool weighed = false; // its images were looked at (slow when heavy)
        QString error;
        QImage image;
        qint64 bytes = 0;
        quint64 used = 0;  // last time in reach, for the eviction order
    };

    struct Opening;
    void start_opening();
    void take_opened();
    void abandon_opening();
    void show_opened();
    QString read_layout_preference() const;
    void store_layout_preference(const QString& mode);
    void clear_pages();
    void on_timer();
    void paint_pages(const QRect& exposed);
    void paint_sheet(QPainter& p, const Page& page, const QRect& sheet) const;
    int fit_width() const;
    int fit_height() const;
    int fit_extent() const;
    double page_scale(const QSizeF& page_size) const;
    void render_all();
    void update_visible();
    bool weigh(int index);
    bool render_page(int index, int budget_ms);
    struct RenderAhead;
    void render_in_view(int index, int budget_ms);
    void render_ahead(int index, int first, int last);
    void harvest_ahead();
    bool finished_ahead(int index) const;
    int next_queued(int index) const;
    void take_rendered_ahead(quint64 generation, int index, QImage image, const QString& error);
    void stop_rendering_ahead();
    void show_page_error(Page& page, int index, const QString& error);
    void drop_image(Page& page);
    void evict();
    bool fits_budget(int index, int first, int last) const;
    qint64 virtual_shift() const;
    static constexpr qint64 kMaxContentExtent = 16000000; // below Qt's 16,777,215 px per widget

    QByteArray bytes_;
    std::unique_ptr<PdfDocument> doc_;
    std::shared_ptr<Opening> opening_; // while the worker opens the file
    QString open_error_;
    bool dark_ = false;
    bool horizontal_ = false;
    int zoom_tenths_ = 10; // integer steps keep the zoom free of drift
    std::optional<int> rendered_extent_;
    QTimer timer_;

    // Guarded: a caller's toolbar may own and delete them first.
    QPointer<QPushButton> prev_;
    QPointer<QPushButton> next_;
    QPointer<QPushButton> zoom_out_btn_;
    QPointer<QPushButton> zoom_in_btn_;
    QPointer<QLabel> page_label_;
    QColor frame_color_;
    QColor background_;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QLabel* error_label_ = nullptr;
    QLabel* opening_label_ = nullptr;

    std::vector<Page> pages_;
    std::vector<Page> spare_pages_; // made by the worker that opened the file
    int render_passes_ = 0;
    int pages_rendered_ = 0;
    int pages_rendered_ahead_ = 0;
    quint64 generation_ = 0; // counts the renderings of all pages
    std::unique_ptr<RenderAhead> ahead_;
    QTimer ahead_start_;
    bool ahead_allowed_ = false;
    qint64 cached_bytes_ = 0;
    qint64 cache_budget_;
    quint64 use_clock_ = 0;
    int in_view_first_ = 0; // the pages on screen at the last update
    int in_view_last_ = -1;
    qint64 along_total_ = 0; // the pages' length with margins, along the scroll direction
};

} // namespace quendal::fileviewer
