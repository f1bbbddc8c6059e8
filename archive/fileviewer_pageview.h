#pragma once

#include "archive/pdfdocument.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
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

class QBoxLayout;
class QScrollArea;
class QVBoxLayout;

namespace quendal::fileviewer {

// The user's preferences as far as the page view needs them. This base
// answers "not loaded", so the local settings file is used; the default in
// use is core/user_prefs.h.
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

// One page of the view: a white sheet with a thin frame and 10 px of padding
// around the rendered image, or around the error text while the page cannot
// be drawn. It paints solid rectangles and the image only: Qt's raster engine
// fills those directly, while lines and gradients over many rows go through
// its thread pool, which costs more than the page itself on each repaint.
class PdfPageWidget : public QWidget {
public:
    static constexpr int kChrome = 11; // frame and padding on each side

    explicit PdfPageWidget(QWidget* parent = nullptr);

    void set_frame_color(const QColor& color);
    // Shows `image` (held as it is, not copied) and drops any error text.
    void set_image(QImage image);
    // Gives the image back and shows the empty sheet.
    QImage take_image();
    const QImage& image() const { return image_; }
    void set_error(const QString& text);
    QString error_text() const { return error_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
    QString error_;
    QColor frame_;
};

// One PDF as a scroll area of page images, one under the other (fitted to
// the width) or side by side (fitted to the height).
//
// Pages are rendered as they come into view (plus a margin); every page has a
// placeholder of its final size, so the scroll extents are right at once,
// and rendered images beyond a memory budget are dropped again, the pages
// farthest back in use first.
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

    // Navigation controls; with embed_nav false the caller places them.
    QPushButton* prev_button() const { return prev_.data(); }
    QPushButton* next_button() const { return next_.data(); }
    QPushButton* zoom_out_button() const { return zoom_out_btn_.data(); }
    QPushButton* zoom_in_button() const { return zoom_in_btn_.data(); }
    QLabel* page_label() const { return page_label_.data(); }
    QScrollArea* scroll_area() const { return scroll_; }
    // The loading error in place of the pages, or nullptr.
    QLabel* error_label() const { return error_label_; }
    // The sheet of page `index` (placeholder, image or error).
    PdfPageWidget* page_widget(int index) const;
    bool page_is_rendered(int index) const;

    // Figures for tests and diagnostics.
    int render_pass_count() const { return render_passes_; }
    int pages_rendered_total() const { return pages_rendered_; }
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
        PdfPageWidget* sheet = nullptr;
        QSize pixels;      // image size at the current scale
        double scale = 1.0;
        int offset = 0;    // start along the scroll direction, in content coordinates
        int extent = 0;    // length along the scroll direction
        bool rendered = false;
        bool failed = false;
        qint64 bytes = 0;
        quint64 used = 0;  // last time in reach, for the eviction order
    };

    QString read_layout_preference() const;
    void store_layout_preference(const QString& mode);
    void build_page_area();
    void clear_pages();
    void on_timer();
    void paint_background(const QRect& exposed);
    int fit_width() const;
    int fit_height() const;
    int fit_extent() const;
    double page_scale(const QSizeF& page_size) const;
    void render_all();
    void update_visible();
    void render_page(int index);
    void show_page_error(Page& page, int index, const QString& error);
    void drop_image(Page& page);
    void evict();

    QByteArray bytes_;
    std::unique_ptr<PdfDocument> doc_;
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
    QVBoxLayout* content_layout_ = nullptr;
    QWidget* page_area_ = nullptr;
    QBoxLayout* page_layout_ = nullptr;
    QLabel* error_label_ = nullptr;

    std::vector<Page> pages_;
    // Images of dropped pages, drawn over by the next page of their size:
    // fresh memory costs more than the rendering itself on many machines.
    std::vector<QImage> spare_images_;
    int render_passes_ = 0;
    int pages_rendered_ = 0;
    qint64 cached_bytes_ = 0;
    qint64 cache_budget_;
    quint64 use_clock_ = 0;
};

} // namespace quendal::fileviewer
