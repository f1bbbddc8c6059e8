#include "archive/viewer/pdfdocument.h"

#include "core/i18n/i18n.h"
#include "core/process/logging.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>

#include <malloc.h>
#ifdef __linux__
#include <sys/mman.h>
#endif
#include <vector>

// fz_try/fz_catch are setjmp/longjmp: no object with a destructor may live
// inside those blocks, and no C++ exception may leave them. The code below
// keeps plain C values there and throws only after the block has ended.

namespace quendal {

namespace {

const Logger& pdfdocument_log()
{
    static const Logger l("fileviewer");
    return l;
}

void on_mupdf_warning(void*, const char* message)
{
    pdfdocument_log().debug(QStringLiteral("MuPDF: %1").arg(QString::fromUtf8(message)));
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

std::atomic<size_t> g_memory_limit{PdfDocument::kDefaultMemoryLimit};

bool is_cancelled(const fz_cookie* cookie)
{
    return cookie && std::atomic_ref<int>(const_cast<int&>(cookie->abort)).load(std::memory_order_relaxed) != 0;
}

// MuPDF's allocations for one document: counted, bounded, and refused once
// the operation under way is cancelled, which ends loops the cookie does not
// reach (MuPDF's repair, image decoders) at their next allocation. A refused
// allocation makes MuPDF drop what its store holds and try again before it
// gives up, so the cache gives way first.
struct MemoryGuard {
    size_t used = 0;
    size_t limit = 0;
    fz_cookie* cookie = nullptr; // of the operation under way
    bool refused = false;        // past the limit during it
    bool stops_reads = false;    // the cancellation fails the file's reads too (see read_slice)

    bool admit(size_t more)
    {
        if (is_cancelled(cookie))
            return false;
        if (more > limit || used > limit - more) {
            refused = true;
            return false;
        }
        return true;
    }
};

void* guard_malloc(void* user, size_t size)
{
    auto* g = static_cast<MemoryGuard*>(user);
    if (!g->admit(size))
        return nullptr;
    void* p = std::malloc(size);
    if (p)
        g->used += malloc_usable_size(p);
    return p;
}

void* guard_realloc(void* user, void* old, size_t size)
{
    auto* g = static_cast<MemoryGuard*>(user);
    const size_t before = old ? malloc_usable_size(old) : 0;
    if (size > before && !g->admit(size - before))
        return nullptr;
    void* p = std::realloc(old, size);
    if (p || size == 0)
        g->used = g->used - before + (p ? malloc_usable_size(p) : 0);
    return p;
}

void guard_free(void* user, void* p)
{
    if (!p)
        return;
    static_cast<MemoryGuard*>(user)->used -= malloc_usable_size(p);
    std::free(p);
}

// The file's bytes as MuPDF reads them, in slices, so that an opening that
// reads through the whole file (the repair of a damaged one) sees the
// cancellation between two slices. Only an opening: MuPDF takes a failed
// read for the file's end, and a rendering's read cut short would make it
// rebuild the open document's table of objects from what it could read,
// dropping every object (the document is kept; an opening's is not).
struct SliceReader {
    const unsigned char* data;
    size_t size;
    size_t next; // where the next slice starts
    MemoryGuard* guard;
};

constexpr size_t kSliceBytes = size_t(64) << 10;

int read_slice(fz_context* ctx, fz_stream* stm, size_t)
{
    auto* r = static_cast<SliceReader*>(stm->state);
    if (r->guard->stops_reads && is_cancelled(r->guard->cookie))
        fz_throw(ctx, FZ_ERROR_ABORT, "reading cancelled");
    if (r->next >= r->size)
        return EOF;
    const size_t end = std::min(r->size, r->next + kSliceBytes);
    stm->rp = const_cast<unsigned char*>(r->data + r->next);
    stm->wp = const_cast<unsigned char*>(r->data + end);
    stm->pos = int64_t(end);
    r->next = end;
    return *stm->rp++;
}

// The next read starts a slice where the seek went: no copy, only pointers.
void seek_slice(fz_context*, fz_stream* stm, int64_t offset, int whence)
{
    auto* r = static_cast<SliceReader*>(stm->state);
    const int64_t here = stm->pos - (stm->wp - stm->rp);
    int64_t to = whence == SEEK_CUR ? here + offset : whence == SEEK_END ? int64_t(r->size) + offset : offset;
    to = std::clamp<int64_t>(to, 0, int64_t(r->size));
    stm->rp = stm->wp = const_cast<unsigned char*>(r->data + to);
    stm->pos = to;
    r->next = size_t(to);
}

void drop_slice(fz_context* ctx, void* state)
{
    fz_free(ctx, state);
}

fz_stream* open_slices(fz_context* ctx, const unsigned char* data, size_t size, MemoryGuard* guard)
{
    auto* r = static_cast<SliceReader*>(fz_malloc(ctx, sizeof(SliceReader)));
    *r = SliceReader{data, size, 0, guard};
    // Where it fails, fz_new_stream has dropped the state itself.
    fz_stream* stm = fz_new_stream(ctx, r, read_slice, drop_slice);
    stm->seek = seek_slice;
    return stm;
}

PdfErrorKind kind_of(int code, bool structural)
{
    if (code == FZ_ERROR_MEMORY)
        return PdfErrorKind::Memory;
    if (code == FZ_ERROR_ABORT)
        return PdfErrorKind::Cancelled;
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
// `locked`: encrypted, and the empty password does not open it.
int open_pdf(fz_context* ctx, const unsigned char* data, size_t size, MemoryGuard* guard, pdf_document** out,
             bool* locked)
{
    fz_stream* stm = nullptr;
    pdf_document* doc = nullptr;
    fz_var(stm);
    fz_var(doc);
    *locked = false;
    fz_try(ctx)
    {
        stm = open_slices(ctx, data, size, guard);
        doc = pdf_open_document_with_stream(ctx, stm);
        if (pdf_needs_password(ctx, doc) && !pdf_authenticate_password(ctx, doc, ""))
            *locked = true;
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

// One node of the page tree as the walk needs it.
struct TreeNode {
    enum Kind { None, Page, Pages } kind = None;
    int num = 0;            // object number, 0 for a direct object
    pdf_obj* kids = nullptr; // borrowed from the document
    int kid_count = 0;
};

// Kind as MuPDF's own lookup decides it: /Type, else a node when it has kids.
int read_node(fz_context* ctx, pdf_obj* obj, TreeNode* out)
{
    fz_try(ctx)
    {
        out->num = pdf_is_indirect(ctx, obj) ? pdf_to_num(ctx, obj) : 0;
        pdf_obj* dict = pdf_resolve_indirect(ctx, obj);
        if (!pdf_is_dict(ctx, dict)) {
            out->kind = TreeNode::None;
        } else {
            pdf_obj* type = pdf_dict_get(ctx, dict, PDF_NAME(Type));
            pdf_obj* kids = pdf_dict_get(ctx, dict, PDF_NAME(Kids));
            if (pdf_name_eq(ctx, type, PDF_NAME(Pages)) || (!pdf_name_eq(ctx, type, PDF_NAME(Page)) && kids)) {
                out->kind = TreeNode::Pages;
                out->kids = pdf_is_array(ctx, kids) ? kids : nullptr;
                out->kid_count = out->kids ? pdf_array_len(ctx, kids) : 0;
            } else {
                out->kind = TreeNode::Page;
            }
        }
    }
    fz_catch(ctx)
    {
        return fz_caught(ctx);
    }
    return FZ_ERROR_NONE;
}

int root_pages(fz_context* ctx, pdf_document* doc, pdf_obj** out)
{
    fz_try(ctx)
    {
        *out = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/Pages");
    }
    fz_catch(ctx)
    {
        return fz_caught(ctx);
    }
    return FZ_ERROR_NONE;
}

int array_item(fz_context* ctx, pdf_obj* array, int i, pdf_obj** out)
{
    fz_try(ctx)
    {
        *out = pdf_array_get(ctx, array, i);
    }
    fz_catch(ctx)
    {
        return fz_caught(ctx);
    }
    return FZ_ERROR_NONE;
}

// The page table: object numbers of the pages in order, found by walking the
// tree once, each node at most once (a loop ends the walk). MuPDF's own page
// tree cache is not used: in this MuPDF it leaks the page dictionaries, and
// it sizes its table by the /Count the file claims.
struct PageWalk {
    std::vector<int> pages;
    QString problem; // German, for the user; empty when the tree is sound
    QString detail;  // MuPDF's text, for the log
    int code = FZ_ERROR_NONE;
};

PageWalk walk_page_tree(fz_context* ctx, pdf_document* doc, const fz_cookie* cancel)
{
    PageWalk w;
    auto fail = [&](int code, const QString& problem) {
        w.code = code;
        w.problem = problem;
        w.detail = code != FZ_ERROR_NONE ? QString::fromUtf8(fz_caught_message(ctx)) : QString();
    };
    pdf_obj* root = nullptr;
    if (int code = root_pages(ctx, doc, &root)) {
        fail(code, quendal::tr("Das Seitenverzeichnis des PDFs ist nicht lesbar."));
        return w;
    }
    TreeNode top;
    if (int code = read_node(ctx, root, &top)) {
        fail(code, quendal::tr("Das Seitenverzeichnis des PDFs ist nicht lesbar."));
        return w;
    }
    if (top.kind != TreeNode::Pages) {
        fail(FZ_ERROR_NONE, quendal::tr("Das PDF hat kein Seitenverzeichnis."));
        return w;
    }
    std::unordered_set<int> seen;
    if (top.num)
        seen.insert(top.num);
    struct Level {
        pdf_obj* kids;
        int count;
        int next;
    };
    std::vector<Level> stack{{top.kids, top.kid_count, 0}};
    for (size_t step = 0; !stack.empty(); ++step) {
        if (step % 1024 == 0 && is_cancelled(cancel)) {
            w.code = FZ_ERROR_ABORT;
            return w;
        }
        Level& level = stack.back();
        if (level.next >= level.count) {
            stack.pop_back();
            continue;
        }
        pdf_obj* item = nullptr;
        TreeNode node;
        if (int code = array_item(ctx, level.kids, level.next++, &item); code || (code = read_node(ctx, item, &node))) {
            if (code == FZ_ERROR_MEMORY) {
                fail(code, {});
                return w;
            }
            continue; // an unreadable kid is left out, as MuPDF's lookup skips it
        }
        if (node.kind == TreeNode::Page) {
            if (!node.num)
                continue; // a page must be an object of its own to be found again
            if (w.pages.size() >= size_t(PdfDocument::kMaxPages)) {
                fail(FZ_ERROR_NONE, quendal::tr("Das PDF hat mehr als %1 Seiten und kann nicht angezeigt werden.")
                                        .arg(PdfDocument::kMaxPages));
                return w;
            }
            w.pages.push_back(node.num);
        } else if (node.kind == TreeNode::Pages) {
            if (node.num && !seen.insert(node.num).second) {
                fail(FZ_ERROR_NONE, quendal::tr("Das Seitenverzeichnis des PDFs verweist auf sich selbst."));
                return w;
            }
            stack.push_back({node.kids, node.kid_count, 0});
        }
    }
    return w;
}

// The page's bounds from its dictionary (boxes, rotation, user unit), as
// loading the page would give them, but without loading its resources and
// annotations: the view needs every page's size before it draws the first.
int bound_page(fz_context* ctx, pdf_document* doc, int num, fz_rect* out)
{
    pdf_obj* obj = nullptr;
    fz_var(obj);
    fz_try(ctx)
    {
        obj = pdf_new_indirect(ctx, doc, num, 0);
        fz_rect mediabox;
        fz_matrix ctm;
        pdf_page_obj_transform(ctx, obj, &mediabox, &ctm);
        *out = fz_transform_rect(mediabox, ctm);
    }
    fz_always(ctx)
    {
        pdf_drop_obj(ctx, obj);
    }
    fz_catch(ctx)
    {
        return fz_caught(ctx);
    }
    return FZ_ERROR_NONE;
}

// Samples an image decodes, weighted by how its decoder works (see
// PdfDocument::ImageLoad).
qint64 image_samples(fz_context* ctx, pdf_obj* dict)
{
    const qint64 w = std::max(0, pdf_dict_get_int(ctx, dict, PDF_NAME(Width)));
    const qint64 h = std::max(0, pdf_dict_get_int(ctx, dict, PDF_NAME(Height)));
    qint64 n = 3;
    if (pdf_dict_get_bool(ctx, dict, PDF_NAME(ImageMask))) {
        n = 1;
    } else {
        pdf_obj* cs = pdf_dict_get(ctx, dict, PDF_NAME(ColorSpace));
        if (pdf_is_array(ctx, cs)) {
            pdf_obj* family = pdf_array_get(ctx, cs, 0);
            if (pdf_name_eq(ctx, family, PDF_NAME(Indexed)) || pdf_name_eq(ctx, family, PDF_NAME(Separation)))
                n = 1;
            else if (pdf_name_eq(ctx, family, PDF_NAME(ICCBased)))
                n = std::clamp(pdf_dict_get_int(ctx, pdf_array_get(ctx, cs, 1), PDF_NAME(N)), 1, 4);
            else if (pdf_name_eq(ctx, family, PDF_NAME(DeviceN)))
                n = std::clamp(pdf_array_len(ctx, pdf_array_get(ctx, cs, 1)), 1, 32);
        } else if (pdf_name_eq(ctx, cs, PDF_NAME(DeviceGray)) || pdf_name_eq(ctx, cs, PDF_NAME(G))) {
            n = 1;
        } else if (pdf_name_eq(ctx, cs, PDF_NAME(DeviceCMYK)) || pdf_name_eq(ctx, cs, PDF_NAME(CMYK))) {
            n = 4;
        }
    }
    // Width and height are ints: the product fits, the weights too.
    qint64 samples = w * h * n;
    pdf_obj* filter = pdf_dict_get(ctx, dict, PDF_NAME(Filter));
    if (pdf_is_array(ctx, filter))
        filter = pdf_array_get(ctx, filter, pdf_array_len(ctx, filter) - 1);
    if (pdf_name_eq(ctx, filter, PDF_NAME(DCTDecode)) || pdf_name_eq(ctx, filter, PDF_NAME(DCT)))
        samples /= 4;
    else if (pdf_name_eq(ctx, filter, PDF_NAME(JPXDecode)))
        samples *= 4;
    return samples;
}

// Runs `f`, which calls MuPDF on plain values only, and returns the caught
// error code (0: none).
template <typename F>
int mupdf_call(fz_context* ctx, F&& f)
{
    fz_try(ctx)
    {
        f();
    }
    fz_catch(ctx)
    {
        return fz_caught(ctx);
    }
    return FZ_ERROR_NONE;
}

// The page's resources, borrowed from the document; the reference to the
// page is let go also when the lookup fails (a loop of parents).
int page_resources(fz_context* ctx, pdf_document* doc, int num, pdf_obj** out)
{
    pdf_obj* page = nullptr;
    fz_var(page);
    fz_try(ctx)
    {
        page = pdf_new_indirect(ctx, doc, num, 0);
        *out = pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources));
    }
    fz_always(ctx)
    {
        pdf_drop_obj(ctx, page);
    }
    fz_catch(ctx)
    {
        return fz_caught(ctx);
    }
    return FZ_ERROR_NONE;
}

// The images a page draws, found through its resources and those of its
// forms and patterns, each object once and at most kMaxNodes of them.
int walk_images(fz_context* ctx, pdf_document* doc, int num, PdfDocument::ImageLoad* out)
{
    constexpr int kMaxNodes = 4096;
    pdf_obj* top = nullptr;
    int code = page_resources(ctx, doc, num, &top);
    std::vector<pdf_obj*> pending{top};
    std::unordered_set<int> seen;
    int visited = 0;
    while (code == FZ_ERROR_NONE && !pending.empty()) {
        pdf_obj* resources = pending.back();
        pending.pop_back();
        for (pdf_obj* category : {PDF_NAME(XObject), PDF_NAME(Pattern)}) {
            pdf_obj* dict = nullptr;
            int count = 0;
            code = mupdf_call(ctx, [&] {
                dict = pdf_dict_get(ctx, resources, category);
                count = pdf_dict_len(ctx, dict);
            });
            for (int i = 0; code == FZ_ERROR_NONE && i < count; ++i) {
                int item_num = 0;
                int mask_num = 0; // -1: a direct mask
                qint64 samples = 0;
                qint64 mask_samples = 0;
                pdf_obj* inner = nullptr;
                code = mupdf_call(ctx, [&] {
                    pdf_obj* item = pdf_dict_get_val(ctx, dict, i);
                    item_num = pdf_is_indirect(ctx, item) ? pdf_to_num(ctx, item) : 0;
                    if (pdf_name_eq(ctx, pdf_dict_get(ctx, item, PDF_NAME(Subtype)), PDF_NAME(Image))) {
                        samples = image_samples(ctx, item);
                        pdf_obj* smask = pdf_dict_get(ctx, item, PDF_NAME(SMask));
                        if (pdf_is_dict(ctx, smask)) {
                            mask_num = pdf_is_indirect(ctx, smask) ? pdf_to_num(ctx, smask) : -1;
                            mask_samples = image_samples(ctx, smask);
                        }
                    } else {
                        inner = pdf_dict_get(ctx, item, PDF_NAME(Resources));
                    }
                });
                if (code != FZ_ERROR_NONE)
                    break;
                if (item_num && !seen.insert(item_num).second)
                    continue; // drawn again from the store
                if (++visited > kMaxNodes) {
                    out->complete = false;
                    return FZ_ERROR_NONE;
                }
                out->samples += samples;
                if (mask_num < 0 || (mask_num > 0 && seen.insert(mask_num).second))
                    out->samples += mask_samples;
                if (inner)
                    pending.push_back(inner);
            }
        }
    }
    return code;
}

// Memory for page images. A screen page takes some megabytes; fresh from the
// system, such memory is zeroed and mapped page by page on first touch, which
// costs about as much as drawing the page. So the memory of dropped page
// images is kept (up to a bound) for the next pages, of this document or of
// the next one, and is asked for in huge pages where the system has them.
// A thread of the pool paints what comes back white meanwhile, so that the
// next page is drawn on it without clearing it first.
class PageMemoryPool {
public:
    struct Block {
        void* mem;
        size_t capacity;
        enum State { Dirty, Whitening, White } state = Dirty; // while in the pool, under its mutex
        size_t used = 0; // bytes of the last image in it: only those are painted white (the rest may be untouched)
    };

    static PageMemoryPool& instance()
    {
        static PageMemoryPool* pool = new PageMemoryPool; // never destroyed: images may outlive statics
        return *pool;
    }

    // A block of at least `bytes`, reused when one fits without wasting
    // more than half of it: the smallest such, the last given back of those
    // (its memory is the likeliest still in the caches). `*white`: all its
    // bytes are 0xFF.
    Block* take(size_t bytes, bool* white)
    {
        *white = false;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                auto best = free_.rend();
                for (auto it = free_.rbegin(); it != free_.rend(); ++it)
                    if ((*it)->capacity >= bytes && (*it)->capacity / 2 <= bytes &&
                        (best == free_.rend() || (*it)->capacity < (*best)->capacity))
                        best = it;
                if (best == free_.rend())
                    break;
                Block* b = *best;
                if (b->state == Block::Whitening) {
                    // Ready sooner than if it were cleared here; meanwhile
                    // another thread may take it, so the choice is made anew.
                    whitened_.wait(lock);
                    continue;
                }
                free_.erase(std::next(best).base());
                held_ -= b->capacity;
                *white = b->state == Block::White && b->used >= bytes;
                b->used = bytes;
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
        Block* b = new (std::nothrow) Block{mem, capacity, Block::Dirty, bytes};
        if (!b)
            std::free(mem);
        return b;
    }

    void give(Block* b)
    {
        {
            std::lock_guard lock(mutex_);
            bool kept = false;
            if (held_ + b->capacity <= kMaxHeld) {
                try {
                    free_.push_back(b); // called from an image's destructor: nothing may escape
                    kept = true;
                } catch (const std::bad_alloc&) {
                }
            }
            if (kept) {
                b->state = Block::Dirty;
                held_ += b->capacity;
                if (!painter_started_) {
                    try {
                        std::thread([this] { paint_white(); }).detach();
                        painter_started_ = true;
                    } catch (const std::exception&) { // no thread (or no memory for one)
                        // without the thread the blocks are cleared when drawn on
                    }
                }
                dirty_.notify_one();
                return;
            }
        }
        std::free(b->mem);
        delete b;
    }

private:
    void paint_white()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            Block* b = nullptr;
            dirty_.wait(lock, [&] {
                for (auto it = free_.rbegin(); it != free_.rend() && !b; ++it)
                    if ((*it)->state == Block::Dirty)
                        b = *it;
                return b != nullptr;
            });
            b->state = Block::Whitening;
            const size_t bytes = b->used;
            lock.unlock();
            std::memset(b->mem, 0xFF, bytes);
            lock.lock();
            b->state = Block::White;
            whitened_.notify_all();
        }
    }

    static constexpr size_t kHuge = size_t(2) << 20;
    static constexpr size_t kMaxHeld = size_t(64) << 20;
    std::mutex mutex_;
    std::condition_variable dirty_;
    std::condition_variable whitened_;
    std::vector<Block*> free_;
    size_t held_ = 0;
    bool painter_started_ = false;
};

void give_back_page_memory(void* block)
{
    PageMemoryPool::instance().give(static_cast<PageMemoryPool::Block*>(block));
}

constexpr qsizetype kPooledBytes = qsizetype(256) << 10; // smaller images come from the heap as usual

// `*white`: every byte of the image's memory is 0xFF (white, opaque).
QImage new_page_image(int w, int h, QImage::Format format, bool* white)
{
    *white = false;
    const int depth = format == QImage::Format_RGB32 ? 4 : 3;
    const qsizetype line = (qsizetype(w) * depth + 3) & ~qsizetype(3); // 32-bit aligned lines, as QImage has them
    if (w <= 0 || h <= 0 || h > std::numeric_limits<qsizetype>::max() / line)
        return QImage();
    const qsizetype bytes = line * h;
    if (bytes < kPooledBytes)
        return QImage(w, h, format);
    PageMemoryPool::Block* b = PageMemoryPool::instance().take(size_t(bytes), white);
    if (!b)
        return QImage();
    return QImage(static_cast<uchar*>(b->mem), w, h, line, format, give_back_page_memory, b);
}

// A composite font's ToUnicode table serves text extraction; to draw, MuPDF
// needs it only for a font it has to replace (not embedded or unusable),
// whose glyphs it then finds through it. Loading it costs a tenth of a
// typical page's first drawing (MuPDF maps it through the font's encoding
// code by code), so it is taken out of the page's embedded composite fonts
// before they are loaded; a font MuPDF replaces gets it back and is loaded
// anew. `kept`: the fonts that keep it, by object number, tried once.
// The fonts are loaded here, whether the page draws with them or not: where
// a page lists more new ones than kMaxPageFonts (a dictionary shared by all
// pages of a long document), nothing is changed.
constexpr int kMaxPageFonts = 8;

void drop_to_unicode(fz_context* ctx, pdf_document* doc, int num, std::vector<int>& kept)
{
    pdf_obj* resources = nullptr;
    if (page_resources(ctx, doc, num, &resources) != FZ_ERROR_NONE || !resources)
        return;
    pdf_obj* candidates[kMaxPageFonts + 1];
    int count = 0;
    fz_var(count);
    fz_try(ctx)
    {
        pdf_obj* fonts = pdf_dict_get(ctx, resources, PDF_NAME(Font));
        const int n = pdf_dict_len(ctx, fonts);
        for (int i = 0; i < n && count <= kMaxPageFonts; ++i) {
            pdf_obj* font = pdf_dict_get_val(ctx, fonts, i);
            if (!pdf_is_indirect(ctx, font) || !pdf_dict_get(ctx, font, PDF_NAME(ToUnicode)) ||
                !pdf_name_eq(ctx, pdf_dict_get(ctx, font, PDF_NAME(Subtype)), PDF_NAME(Type0)) ||
                std::find(kept.begin(), kept.end(), pdf_to_num(ctx, font)) != kept.end())
                continue;
            pdf_obj* descriptor = pdf_dict_get(
                ctx, pdf_array_get(ctx, pdf_dict_get(ctx, font, PDF_NAME(DescendantFonts)), 0), PDF_NAME(FontDescriptor));
            if (pdf_dict_get(ctx, descriptor, PDF_NAME(FontFile2)) || pdf_dict_get(ctx, descriptor, PDF_NAME(FontFile3)) ||
                pdf_dict_get(ctx, descriptor, PDF_NAME(FontFile)))
                candidates[count++] = font;
        }
    }
    fz_catch(ctx)
    {
        count = 0; // a damaged resource dictionary: left as it is
    }
    if (count > kMaxPageFonts)
        return;
    for (int i = 0; i < count; ++i) {
        pdf_obj* font = candidates[i];
        const int font_num = pdf_to_num(ctx, font);
        pdf_obj* table = nullptr;
        pdf_font_desc* desc = nullptr;
        bool taken_out = false;
        bool keep = true;
        fz_var(table);
        fz_var(desc);
        fz_var(taken_out);
        fz_var(keep);
        fz_try(ctx)
        {
            table = pdf_keep_obj(ctx, pdf_dict_get(ctx, font, PDF_NAME(ToUnicode)));
            if (table) {
                pdf_dict_del(ctx, font, PDF_NAME(ToUnicode));
                taken_out = true;
                // Loaded here as the page's drawing would load it, and kept
                // in the store for that.
                desc = pdf_load_font(ctx, doc, resources, font);
                keep = !desc->is_embedded || !desc->font || desc->font->flags.ft_substitute;
                if (keep)
                    pdf_remove_item(ctx, desc->storable.drop, font);
            }
        }
        fz_always(ctx)
        {
            pdf_drop_font(ctx, desc);
        }
        fz_catch(ctx)
        {
            keep = true;
        }
        if (keep && taken_out) {
            fz_try(ctx)
                pdf_dict_put(ctx, font, PDF_NAME(ToUnicode), table);
            fz_catch(ctx)
            {
                // past the memory bound: the page's drawing fails as well
            }
        }
        pdf_drop_obj(ctx, table);
        if (keep) {
            try {
                kept.push_back(font_num);
            } catch (const std::bad_alloc&) {
                // tried again next time
            }
        }
    }
}

// Renders straight into the image's memory: RGB888 as MuPDF's RGB, RGB32 as
// B, G, R, A bytes (its layout on this byte order). No copy, and for the
// screen no conversion before the page is painted.
// `announced`, where valid, is the size pixel_size() gave for the page.
int render_page_into(fz_context* ctx, fz_document* doc, int index, int num, float scale, QSize announced,
                     QImage::Format format, fz_cookie* cookie, QImage* image, bool* structural)
{
    fz_page* page = nullptr;
    fz_pixmap* pix = nullptr;
    fz_device* dev = nullptr;
    pdf_obj* dict = nullptr;
    int refs_before = 0;
    fz_var(page);
    fz_var(pix);
    fz_var(dev);
    fz_var(dict);
    fz_var(refs_before); // read in fz_always after a throw: without it the longjmp may lose the count
    *structural = true;
    fz_try(ctx)
    {
        // Through the table, this MuPDF's page lookup returns the page with
        // one reference it never gives back (pdf_lookup_page_obj hands on
        // pdf_load_object's own), also when loading fails later on; every
        // page drawn would keep its dictionary past the document. The count
        // is taken before and settled after the page is gone.
        if (num > 0 && reinterpret_cast<pdf_document*>(doc)->fwd_page_map) {
            dict = pdf_load_object(ctx, reinterpret_cast<pdf_document*>(doc), num);
            refs_before = pdf_obj_refs(ctx, dict);
        }
        page = fz_load_page(ctx, doc, index);
        // MuPDF finds the page through the walk's table (see set_page_map):
        // it must be the page the walk found.
        pdf_obj* found = reinterpret_cast<pdf_page*>(page)->obj;
        if ((pdf_is_indirect(ctx, found) ? pdf_to_num(ctx, found) : pdf_obj_parent_num(ctx, found)) != num)
            fz_throw(ctx, FZ_ERROR_SYNTAX, "page %d is not where the page tree counts say", index + 1);
        *structural = false;
        const fz_matrix ctm = fz_scale(scale, scale);
        const fz_irect bbox = fz_round_rect(fz_transform_rect(fz_bound_page(ctx, page), ctm));
        const int w = bbox.x1 - bbox.x0;
        const int h = bbox.y1 - bbox.y0;
        // A repair of the file since the page's size was read (an object that
        // is not where the table says) may have put another object under the
        // page's number. Its image would not fit the frame laid out for the
        // page, and could be far beyond the frame's pixel budget.
        if (announced.isValid() && (std::max(0, w) != announced.width() || std::max(0, h) != announced.height())) {
            *structural = true;
            fz_throw(ctx, FZ_ERROR_SYNTAX, "page %d is no longer the size read for it", index + 1);
        }
        if (w <= 0 || h <= 0) { // a page without area
            *image = QImage();
        } else {
            bool white = false;
            *image = new_page_image(w, h, format, &white);
            if (image->isNull())
                fz_throw(ctx, FZ_ERROR_MEMORY, "Zu wenig Speicher für das Seitenbild");
            const bool rgb32 = format == QImage::Format_RGB32;
            pix = fz_new_pixmap_with_data(ctx, rgb32 ? fz_device_bgr(ctx) : fz_device_rgb(ctx), w, h, nullptr,
                                          rgb32 ? 1 : 0, int(image->bytesPerLine()), image->bits());
            pix->x = bbox.x0;
            pix->y = bbox.y0;
            if (!white)
                fz_clear_pixmap_with_value(ctx, pix, 0xFF); // opaque white, alpha included
            dev = fz_new_draw_device(ctx, ctm, pix);
            fz_run_page(ctx, page, dev, fz_identity, cookie);
            fz_close_device(ctx, dev);
            if (cookie && cookie->abort)
                fz_throw(ctx, FZ_ERROR_ABORT, "rendering cancelled");
        }
    }
    fz_always(ctx)
    {
        fz_drop_device(ctx, dev);
        fz_drop_pixmap(ctx, pix);
        fz_drop_page(ctx, page);
        if (dict) {
            if (pdf_obj_refs(ctx, dict) == refs_before + 1)
                pdf_drop_obj(ctx, dict);
            pdf_drop_obj(ctx, dict);
        }
    }
    fz_catch(ctx)
    {
        *image = QImage();
        return fz_caught(ctx);
    }
    return FZ_ERROR_NONE;
}

QString user_text(PdfErrorKind kind, bool opening)
{
    switch (kind) {
    case PdfErrorKind::Memory:
        return opening ? quendal::tr("Zu wenig Speicher, um das PDF zu öffnen.")
                       : quendal::tr("Zu wenig Speicher, um die Seite darzustellen.");
    case PdfErrorKind::Password:
        return quendal::tr("Das PDF ist kennwortgeschützt.");
    case PdfErrorKind::Cancelled:
        return opening ? quendal::tr("Das PDF braucht zu lange zum Öffnen; das Öffnen wurde abgebrochen.")
                       : quendal::tr("Die Seite braucht zu lange und wurde nicht fertig dargestellt.");
    case PdfErrorKind::Limit:
        return opening ? quendal::tr("Das PDF braucht zu viel Speicher und kann nicht angezeigt werden.")
                       : quendal::tr("Die Seite braucht zu viel Speicher und kann nicht dargestellt werden.");
    case PdfErrorKind::FileData:
        return opening ? quendal::tr("Die PDF-Datei ist beschädigt oder ungültig.")
                       : quendal::tr("Die Seite ist beschädigt.");
    case PdfErrorKind::Other:
        break;
    }
    return opening ? quendal::tr("Das PDF konnte nicht geöffnet werden.")
                   : quendal::tr("Die Seite konnte nicht dargestellt werden.");
}

// MuPDF's text to the log, ours to the user.
[[noreturn]] void raise(PdfErrorKind kind, bool opening, const QString& detail)
{
    if (!detail.isEmpty())
        pdfdocument_log().warning(QStringLiteral("MuPDF: %1").arg(detail));
    throw PdfError(kind, user_text(kind, opening));
}

// A failed allocation is the cancellation or our bound where one of those
// refused it.
[[noreturn]] void raise_caught(fz_context* ctx, const MemoryGuard& guard, int code, bool structural, bool opening)
{
    PdfErrorKind kind = kind_of(code, structural);
    if (code == FZ_ERROR_ABORT || is_cancelled(guard.cookie))
        kind = PdfErrorKind::Cancelled;
    else if (guard.refused && code == FZ_ERROR_MEMORY)
        kind = PdfErrorKind::Limit;
    raise(kind, opening, caught_text(ctx));
}

} // namespace

PdfError::PdfError(PdfErrorKind kind, const QString& message)
    : std::runtime_error(message.toStdString()), kind_(kind), message_(message)
{
}

struct RenderCookie::Impl {
    fz_cookie cookie{};
};

RenderCookie::RenderCookie() : d_(std::make_unique<Impl>()) {}
RenderCookie::~RenderCookie() = default;

// MuPDF reads the flag without atomics; ours are so that the write is seen.
void RenderCookie::cancel()
{
    std::atomic_ref<int>(d_->cookie.abort).store(1, std::memory_order_relaxed);
}

bool RenderCookie::cancelled() const
{
    return std::atomic_ref<int>(d_->cookie.abort).load(std::memory_order_relaxed) != 0;
}

void* RenderCookie::mupdf() const
{
    return &d_->cookie;
}

struct PdfDocument::Impl {
    QByteArray bytes;
    MemoryGuard guard; // outlives the context, whose allocator it is
    fz_alloc_context alloc{&guard, guard_malloc, guard_realloc, guard_free};
    fz_context* ctx = nullptr;
    pdf_document* doc = nullptr;
    std::shared_ptr<const std::vector<int>> pages; // object number of each page; shared with twins
    const std::vector<int>& page_objects() const { return *pages; }
    mutable std::vector<QRectF> bounds; // page bounds, filled on first use
    mutable std::vector<char> bounds_known;
    // The page last weighed: the view weighs a page just before drawing it,
    // and drawing would walk its resources again for the same answer.
    mutable int weighed_index = -1;
    mutable ImageLoad weighed_load;
    mutable std::vector<int> fonts_kept; // see drop_to_unicode

    ~Impl()
    {
        if (ctx) {
            if (doc) {
                fz_free(ctx, doc->fwd_page_map);
                doc->fwd_page_map = nullptr;
                doc->map_page_count = 0;
                doc->page_map_nesting = 0;
            }
            pdf_drop_document(ctx, doc);
            fz_drop_context(ctx);
        }
    }

    // Watches `cookie` during one operation; past it MuPDF may keep the
    // document, but no longer the cookie.
    struct Operation {
        Operation(const Impl& d, RenderCookie* cookie, bool opening = false)
            : guard(const_cast<MemoryGuard&>(d.guard))
        {
            guard.cookie = cookie ? static_cast<fz_cookie*>(cookie->mupdf()) : nullptr;
            guard.refused = false;
            guard.stops_reads = opening;
        }
        ~Operation()
        {
            guard.cookie = nullptr;
            guard.stops_reads = false;
        }
        MemoryGuard& guard;
    };

    void open(RenderCookie* cancel)
    {
        fz_set_warning_callback(ctx, on_mupdf_warning, nullptr);
        fz_set_error_callback(ctx, on_mupdf_warning, nullptr);
        Operation op(*this, cancel, true);
        bool locked = false;
        const int code = open_pdf(ctx, reinterpret_cast<const unsigned char*>(bytes.constData()),
                                  size_t(bytes.size()), &guard, &doc, &locked);
        if (code != FZ_ERROR_NONE)
            raise_caught(ctx, guard, code, true, true);
        if (locked)
            raise(PdfErrorKind::Password, true, {});
        if (pages) { // a twin: the walk was done by the first document
            bounds.assign(pages->size(), QRectF());
            bounds_known.assign(pages->size(), 0);
            set_page_map();
            forget_objects();
            return;
        }
        PageWalk walk = walk_page_tree(ctx, doc, guard.cookie);
        if (walk.code == FZ_ERROR_MEMORY || walk.code == FZ_ERROR_ABORT)
            raise_caught(ctx, guard, walk.code, true, true);
        // MuPDF's dictionary lookups swallow a refused allocation and answer
        // "no such key"; the tree, or some of its pages, then look missing
        // though it was our bound or the cancellation that stopped the read.
        if (guard.refused || is_cancelled(guard.cookie))
            raise_caught(ctx, guard, FZ_ERROR_MEMORY, true, true);
        if (!walk.problem.isEmpty()) {
            if (!walk.detail.isEmpty())
                pdfdocument_log().warning(QStringLiteral("MuPDF: %1").arg(walk.detail));
            throw PdfError(PdfErrorKind::FileData, walk.problem);
        }
        pages = std::make_shared<const std::vector<int>>(std::move(walk.pages));
        bounds.assign(pages->size(), QRectF());
        bounds_known.assign(pages->size(), 0);
        set_page_map();
    }

    QImage render_as(int index, double scale, QImage::Format format, RenderCookie* cookie) const;

    // MuPDF finds a page by its index through this table, if there is one,
    // instead of counting through the tree from its root again for every
    // page (which loads all pages before it). Its own would leak the page
    // dictionaries and trust the claimed counts; held at nesting 1 it is
    // never replaced, and freed by us.
    void set_page_map()
    {
        const std::vector<int>& table = *pages;
        if (table.empty())
            return;
        int* map = nullptr;
        const int code = mupdf_call(ctx, [&] { map = static_cast<int*>(fz_malloc(ctx, table.size() * sizeof(int))); });
        if (code != FZ_ERROR_NONE)
            raise_caught(ctx, guard, code, true, true);
        std::memcpy(map, table.data(), table.size() * sizeof(int));
        doc->fwd_page_map = map;
        doc->map_page_count = int(table.size());
        doc->page_map_nesting = 1;
    }

    // The objects MuPDF parsed and keeps, where nothing else holds them: a
    // repair parses every object of the file, the walk every page. They
    // are read again when needed.
    void forget_objects() const
    {
        mupdf_call(ctx, [&] { pdf_clear_xref(ctx, doc); });
    }
};

PdfDocument::PdfDocument(const QByteArray& bytes, RenderCookie* cancel) : PdfDocument(bytes, cancel, nullptr) {}

PdfDocument::PdfDocument(const QByteArray& bytes, RenderCookie* cancel, std::shared_ptr<const std::vector<int>> pages)
    : d_(std::make_unique<Impl>())
{
    d_->pages = std::move(pages);
    d_->guard.limit = memory_limit();
    d_->ctx = fz_new_context(&d_->alloc, nullptr, kStoreBytes);
    if (!d_->ctx)
        raise(PdfErrorKind::Memory, true, QStringLiteral("fz_new_context failed"));
    d_->bytes = bytes;
    try {
        d_->open(cancel);
    } catch (const std::bad_alloc&) {
        raise(PdfErrorKind::Memory, true, QStringLiteral("out of memory while opening"));
    }
}

void PdfDocument::set_memory_limit(size_t bytes)
{
    g_memory_limit = bytes ? bytes : kDefaultMemoryLimit;
}

size_t PdfDocument::memory_limit()
{
    return g_memory_limit;
}

PdfDocument::~PdfDocument() = default;

PdfDocument::Twin PdfDocument::twin() const
{
    return Twin{d_->bytes, d_->pages};
}

PdfDocument::PdfDocument(const Twin& twin, RenderCookie* cancel) : PdfDocument(twin.bytes, cancel, twin.pages) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;

int PdfDocument::page_count() const
{
    return int(d_->page_objects().size());
}

static void check_index(int index, int pages)
{
    if (index < 0 || index >= pages)
        throw PdfError(PdfErrorKind::Other, quendal::tr("Seite %1 gibt es nicht (Seiten: %2)").arg(index + 1).arg(pages));
}

QRectF PdfDocument::page_bounds(int index) const
{
    check_index(index, page_count());
    if (d_->bounds_known[size_t(index)])
        return d_->bounds[size_t(index)];

    fz_context* ctx = d_->ctx;
    fz_rect r = fz_empty_rect;
    const int code = bound_page(ctx, d_->doc, d_->page_objects()[size_t(index)], &r);
    if (code != FZ_ERROR_NONE)
        raise_caught(ctx, d_->guard, code, true, false);

    QRectF rect(QPointF(r.x0, r.y0), QPointF(r.x1, r.y1));
    d_->bounds[size_t(index)] = rect;
    d_->bounds_known[size_t(index)] = 1;
    return rect;
}

void PdfDocument::read_all_bounds(RenderCookie* cancel) const
{
    for (int i = 0; i < page_count(); ++i) {
        if (i % 1024 == 1023 && cancel && cancel->cancelled())
            raise(PdfErrorKind::Cancelled, true, {});
        try {
            page_bounds(i);
        } catch (const PdfError&) {
            // that page says so when it is shown
        }
    }
    d_->forget_objects();
}

// Size in pixels of a page of bounds `b` drawn at `scale`: the same rounding
// MuPDF applies when it sizes the pixmap of a page.
static QSize pixels_at(const QRectF& b, double scale)
{
    fz_rect r{float(b.left()), float(b.top()), float(b.right()), float(b.bottom())};
    const fz_irect box = fz_round_rect(fz_transform_rect(r, fz_scale(float(scale), float(scale))));
    return QSize(std::max(0, box.x1 - box.x0), std::max(0, box.y1 - box.y0));
}

QSize PdfDocument::pixel_size(int index, double scale) const
{
    return pixels_at(page_bounds(index), scale);
}

PdfDocument::ImageLoad PdfDocument::image_load(int index) const
{
    check_index(index, page_count());
    ImageLoad load;
    int code = FZ_ERROR_NONE;
    try {
        code = walk_images(d_->ctx, d_->doc, d_->page_objects()[size_t(index)], &load);
    } catch (const std::bad_alloc&) {
        raise(PdfErrorKind::Memory, false, QStringLiteral("out of memory while reading the page's resources"));
    }
    if (code != FZ_ERROR_NONE)
        raise_caught(d_->ctx, d_->guard, code, true, false);
    d_->weighed_index = index;
    d_->weighed_load = load;
    return load;
}

QImage PdfDocument::Impl::render_as(int index, double scale, QImage::Format format, RenderCookie* cookie) const
{
    const Impl& d = *this;
    check_index(index, int(d.page_objects().size()));
    QImage image;
    bool structural = true;
    int code = FZ_ERROR_NONE;
    {
        // Images MuPDF would decode for longer than any budget, deaf to the
        // cookie, are not begun.
        ImageLoad load;
        if (index == d.weighed_index)
            load = d.weighed_load;
        else
            code = walk_images(d.ctx, d.doc, d.page_objects()[size_t(index)], &load);
        if (code == FZ_ERROR_NONE && load.samples > kMaxImageSamples) {
            pdfdocument_log().warning(QStringLiteral("Seite %1: Bilder mit %2 Millionen Bildpunkten nicht dargestellt")
                                 .arg(index + 1)
                                 .arg(load.samples / 1000000));
            throw PdfError(PdfErrorKind::Limit,
                           quendal::tr("Die Bilder der Seite sind zu groß, um sie darzustellen (%1 Millionen Bildpunkte).")
                               .arg(load.samples / 1000000));
        }
    }
    // Once the page's size has been given out, the image must have it.
    const QSize announced = d.bounds_known[size_t(index)] ? pixels_at(d.bounds[size_t(index)], scale) : QSize();
    Operation op(d, cookie);
    try {
        drop_to_unicode(d.ctx, d.doc, d.page_objects()[size_t(index)], d.fonts_kept);
        code = render_page_into(d.ctx, &d.doc->super, index, d.page_objects()[size_t(index)], float(scale), announced,
                                format, cookie ? static_cast<fz_cookie*>(cookie->mupdf()) : nullptr, &image,
                                &structural);
    } catch (const std::bad_alloc&) {
        raise(PdfErrorKind::Memory, false, QStringLiteral("out of memory while rendering"));
    }
    if (code != FZ_ERROR_NONE)
        raise_caught(d.ctx, d.guard, code, structural, false);
    // MuPDF leaves out what it could not draw; a page without its images
    // would look complete.
    if (d.guard.refused)
        raise(PdfErrorKind::Limit, false, QStringLiteral("memory limit reached while drawing the page"));
    return image;
}

QImage PdfDocument::render(int index, double scale, RenderCookie* cookie) const
{
    return d_->render_as(index, scale, QImage::Format_RGB888, cookie);
}

QImage PdfDocument::render_rgb32(int index, double scale, RenderCookie* cookie) const
{
    return d_->render_as(index, scale, QImage::Format_RGB32, cookie);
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
