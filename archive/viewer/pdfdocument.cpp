#include "archive/viewer/pdfdocument.h"

#include "core/process/logging.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif
#include <vector>

// fz_try/fz_catch are setjmp/longjmp: no object with a destructor may live
// inside those blocks, and no C++ exception may leave them. The code below
// keeps plain C values there and throws only after the block has ended.

namespace quendal {

namespace {

const Logger& logger()
{
    static const Logger l("fileviewer");
    return l;
}

void on_mupdf_warning(void*, const char* message)
{
    logger().debug(QStringLiteral("MuPDF: %1").arg(QString::fromUtf8(message)));
}

// Each document has a context of its own, without locks: nothing in it is
// shared with another context, and one document is used by one thread at a
// time. Locks would be taken on every glyph and every cached object (a
// tenth of the drawing time), and one shared store would let documents on
// different threads wait for each other.
//
// The store (decoded images, fonts) is bounded per document, so that several
// open documents together stay within what one used to take.
constexpr size_t kStoreBytes = FZ_STORE_DEFAULT / 4;

PdfErrorKind kind_of(int code, bool structural)
{
    if (code == FZ_ERROR_MEMORY)
        return PdfErrorKind::Memory;
    if (structural || code == FZ_ERROR_SYNTAX || code == FZ_ERROR_REPAIRED)
        return PdfErrorKind::FileData;
    return PdfErrorKind::Other;
}

QString caught_text(fz_context* ctx)
{
    const char* m = fz_caught_message(ctx);
    return (m && *m) ? QString::fromUtf8(m) : QStringLiteral("Unbekannter Fehler");
}

// The MuPDF calls proper, each returning the caught error code (0: none).
int open_pdf(fz_context* ctx, const unsigned char* data, size_t size, pdf_document** out, int* pages)
{
    fz_stream* stm = nullptr;
    pdf_document* doc = nullptr;
    fz_var(stm);
    fz_var(doc);
    fz_try(ctx)
    {
        stm = fz_open_memory(ctx, data, size);
        doc = pdf_open_document_with_stream(ctx, stm);
        *pages = pdf_count_pages(ctx, doc);
    }
    fz_always(ctx)
    {
        fz_drop_stream(ctx, stm);
    }
    fz_catch(ctx)
    {
        pdf_drop_document(ctx, doc);
        return fz_caught(ctx);
    }
    *out = doc;
    return FZ_ERROR_NONE;
}

// Keeps the page tree as a table, so that finding a page costs the same for
// the last as for the first (a flat tree is otherwise searched from its
// start for every page). A tree MuPDF cannot cache is searched as before.
bool cache_page_tree(fz_context* ctx, pdf_document* doc)
{
    fz_try(ctx)
    {
        pdf_load_page_tree(ctx, doc);
    }
    fz_catch(ctx)
    {
        return false;
    }
    return true;
}

// The page's bounds from its dictionary (boxes, rotation, user unit), as
// loading the page would give them, but without loading its resources and
// annotations: the view needs every page's size before it draws the first.
int bound_page(fz_context* ctx, pdf_document* doc, int index, fz_rect* out)
{
    fz_try(ctx)
    {
        pdf_obj* obj = pdf_lookup_page_obj(ctx, doc, index);
        fz_rect mediabox;
        fz_matrix ctm;
        pdf_page_obj_transform(ctx, obj, &mediabox, &ctm);
        *out = fz_transform_rect(mediabox, ctm);
    }
    fz_catch(ctx)
    {
        return fz_caught(ctx);
    }
    return FZ_ERROR_NONE;
}

// Memory for page images. A screen page takes some megabytes; fresh from the
// system, such memory is zeroed and mapped page by page on first touch, which
// costs about as much as drawing the page. So the memory of dropped page
// images is kept (up to a bound) for the next pages, of this document or of
// the next one, and is asked for in huge pages where the system has them.
class PageMemoryPool {
public:
    struct Block {
        void* mem;
        size_t capacity;
    };

    static PageMemoryPool& instance()
    {
        static PageMemoryPool* pool = new PageMemoryPool; // never destroyed: images may outlive statics
        return *pool;
    }

    // A block of at least `bytes`, reused when one fits without wasting
    // more than half of it: the smallest such, the last given back of those
    // (its memory is the likeliest still in the caches).
    Block* take(size_t bytes)
    {
        {
            std::lock_guard lock(mutex_);
            auto best = free_.rend();
            for (auto it = free_.rbegin(); it != free_.rend(); ++it)
                if ((*it)->capacity >= bytes && (*it)->capacity / 2 <= bytes &&
                    (best == free_.rend() || (*it)->capacity < (*best)->capacity))
                    best = it;
            if (best != free_.rend()) {
                Block* b = *best;
                free_.erase(std::next(best).base());
                held_ -= b->capacity;
                return b;
            }
        }
        const size_t capacity = (bytes + kHuge - 1) & ~(kHuge - 1);
        void* mem = std::aligned_alloc(kHuge, capacity);
        if (!mem)
            return nullptr;
#ifdef MADV_HUGEPAGE
        madvise(mem, capacity, MADV_HUGEPAGE); // a hint; without it the memory serves as well
#endif
        // No exception may leave here: this runs inside MuPDF's error handling.
        Block* b = new (std::nothrow) Block{mem, capacity};
        if (!b)
            std::free(mem);
        return b;
    }

    void give(Block* b)
    {
        {
            std::lock_guard lock(mutex_);
            if (held_ + b->capacity <= kMaxHeld) {
                try {
                    free_.push_back(b); // called from an image's destructor: nothing may escape
                    held_ += b->capacity;
                    return;
                } catch (const std::bad_alloc&) {
                }
            }
        }
        std::free(b->mem);
        delete b;
    }

private:
    static constexpr size_t kHuge = size_t(2) << 20;
    static constexpr size_t kMaxHeld = size_t(64) << 20;
    std::mutex mutex_;
    std::vector<Block*> free_;
    size_t held_ = 0;
};

void give_back_page_memory(void* block)
{
    PageMemoryPool::instance().give(static_cast<PageMemoryPool::Block*>(block));
}

constexpr qsizetype kPooledBytes = qsizetype(256) << 10; // smaller images come from the heap as usual

QImage new_page_image(int w, int h, QImage::Format format)
{
    const int depth = format == QImage::Format_RGB32 ? 4 : 3;
    const qsizetype line = (qsizetype(w) * depth + 3) & ~qsizetype(3); // 32-bit aligned lines, as QImage has them
    if (w <= 0 || h <= 0 || h > std::numeric_limits<qsizetype>::max() / line)
        return QImage();
    const qsizetype bytes = line * h;
    if (bytes < kPooledBytes)
        return QImage(w, h, format);
    PageMemoryPool::Block* b = PageMemoryPool::instance().take(size_t(bytes));
    if (!b)
        return QImage();
    return QImage(static_cast<uchar*>(b->mem), w, h, line, format, give_back_page_memory, b);
}

// Renders straight into the image's memory: RGB888 as MuPDF's RGB, RGB32 as
// B, G, R, A bytes (its layout on this byte order). No copy, and for the
// screen no conversion before the page is painted.
int render_page_into(fz_context* ctx, fz_document* doc, int index, float scale, QImage::Format format,
                     QImage* image, bool* structural)
{
    fz_page* page = nullptr;
    fz_pixmap* pix = nullptr;
    fz_device* dev = nullptr;
    fz_var(page);
    fz_var(pix);
    fz_var(dev);
    *structural = true;
    fz_try(ctx)
    {
        page = fz_load_page(ctx, doc, index);
        *structural = false;
        const fz_matrix ctm = fz_scale(scale, scale);
        const fz_irect bbox = fz_round_rect(fz_transform_rect(fz_bound_page(ctx, page), ctm));
        const int w = bbox.x1 - bbox.x0;
        const int h = bbox.y1 - bbox.y0;
        if (w <= 0 || h <= 0) { // a page without area
            *image = QImage();
        } else {
            *image = new_page_image(w, h, format);
            if (image->isNull())
                fz_throw(ctx, FZ_ERROR_MEMORY, "Zu wenig Speicher für das Seitenbild");
            const bool rgb32 = format == QImage::Format_RGB32;
            pix = fz_new_pixmap_with_data(ctx, rgb32 ? fz_device_bgr(ctx) : fz_device_rgb(ctx), w, h, nullptr,
                                          rgb32 ? 1 : 0, int(image->bytesPerLine()), image->bits());
            pix->x = bbox.x0;
            pix->y = bbox.y0;
            fz_clear_pixmap_with_value(ctx, pix, 0xFF); // opaque white, alpha included
            dev = fz_new_draw_device(ctx, ctm, pix);
            fz_run_page(ctx, page, dev, fz_identity, nullptr);
            fz_close_device(ctx, dev);
        }
    }
    fz_always(ctx)
    {
        fz_drop_device(ctx, dev);
        fz_drop_pixmap(ctx, pix);
        fz_drop_page(ctx, page);
    }
    fz_catch(ctx)
    {
        *image = QImage();
        return fz_caught(ctx);
    }
    return FZ_ERROR_NONE;
}

} // namespace

PdfError::PdfError(PdfErrorKind kind, const QString& message)
    : std::runtime_error(message.toStdString()), kind_(kind), message_(message)
{
}

struct PdfDocument::Impl {
    QByteArray bytes;
    fz_context* ctx = nullptr;
    pdf_document* doc = nullptr;
    int pages = 0;
    mutable std::vector<QRectF> bounds; // page bounds, filled on first use
    mutable std::vector<char> bounds_known;

    bool page_tree_cached = false;

    ~Impl()
    {
        if (ctx) {
            if (page_tree_cached)
                pdf_drop_page_tree(ctx, doc);
            pdf_drop_document(ctx, doc);
            fz_drop_context(ctx);
        }
    }
};

PdfDocument::PdfDocument(const QByteArray& bytes) : d_(std::make_unique<Impl>())
{
    d_->ctx = fz_new_context(nullptr, nullptr, kStoreBytes);
    if (!d_->ctx)
        throw PdfError(PdfErrorKind::Memory, QStringLiteral("MuPDF konnte nicht gestartet werden."));
    fz_set_warning_callback(d_->ctx, on_mupdf_warning, nullptr);
    fz_set_error_callback(d_->ctx, on_mupdf_warning, nullptr);

    d_->bytes = bytes;
    fz_context* ctx = d_->ctx;
    pdf_document* doc = nullptr;
    int pages = 0;
    const int code = open_pdf(ctx, reinterpret_cast<const unsigned char*>(d_->bytes.constData()),
                              size_t(d_->bytes.size()), &doc, &pages);
    if (code != FZ_ERROR_NONE)
        throw PdfError(kind_of(code, true), caught_text(ctx));
    d_->doc = doc;
    if (pages < 0)
        throw PdfError(PdfErrorKind::FileData, QStringLiteral("Ungültige Seitenzahl"));
    d_->page_tree_cached = cache_page_tree(ctx, doc);
    d_->pages = pages;
    d_->bounds.assign(size_t(pages), QRectF());
    d_->bounds_known.assign(size_t(pages), 0);
}

PdfDocument::~PdfDocument() = default;
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;

int PdfDocument::page_count() const
{
    return d_->pages;
}

static void check_index(int index, int pages)
{
    if (index < 0 || index >= pages)
        throw PdfError(PdfErrorKind::Other,
                       QStringLiteral("Seite %1 gibt es nicht (Seiten: %2)").arg(index + 1).arg(pages));
}

QRectF PdfDocument::page_bounds(int index) const
{
    check_index(index, d_->pages);
    if (d_->bounds_known[size_t(index)])
        return d_->bounds[size_t(index)];

    fz_context* ctx = d_->ctx;
    fz_rect r = fz_empty_rect;
    const int code = bound_page(ctx, d_->doc, index, &r);
    if (code != FZ_ERROR_NONE)
        throw PdfError(kind_of(code, true), caught_text(ctx));

    QRectF rect(QPointF(r.x0, r.y0), QPointF(r.x1, r.y1));
    d_->bounds[size_t(index)] = rect;
    d_->bounds_known[size_t(index)] = 1;
    return rect;
}

QSize PdfDocument::pixel_size(int index, double scale) const
{
    const QRectF b = page_bounds(index);
    fz_rect r{float(b.left()), float(b.top()), float(b.right()), float(b.bottom())};
    // The same rounding MuPDF applies when it sizes the pixmap of a page.
    const fz_irect box = fz_round_rect(fz_transform_rect(r, fz_scale(float(scale), float(scale))));
    return QSize(std::max(0, box.x1 - box.x0), std::max(0, box.y1 - box.y0));
}

QImage PdfDocument::render(int index, double scale) const
{
    check_index(index, d_->pages);
    QImage image;
    bool structural = true;
    const int code =
        render_page_into(d_->ctx, &d_->doc->super, index, float(scale), QImage::Format_RGB888, &image, &structural);
    if (code != FZ_ERROR_NONE)
        throw PdfError(kind_of(code, structural), caught_text(d_->ctx));
    return image;
}

QImage PdfDocument::render_rgb32(int index, double scale) const
{
    check_index(index, d_->pages);
    QImage image;
    bool structural = true;
    const int code =
        render_page_into(d_->ctx, &d_->doc->super, index, float(scale), QImage::Format_RGB32, &image, &structural);
    if (code != FZ_ERROR_NONE)
        throw PdfError(kind_of(code, structural), caught_text(d_->ctx));
    return image;
}

bool is_valid_pdf(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return false;
    try {
        return PdfDocument(bytes).page_count() >= 1;
    } catch (const PdfError&) {
        return false;
    }
}

} // namespace quendal
