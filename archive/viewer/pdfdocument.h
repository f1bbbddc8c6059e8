#pragma once

#include <QByteArray>
#include <QImage>
#include <QRectF>
#include <QSize>
#include <QString>

#include <memory>
#include <stdexcept>
#include <vector>

namespace quendal {

// What went wrong, in the classes callers tell apart.
enum class PdfErrorKind {
    FileData, // damaged or not a PDF: the file itself is at fault
    Memory,   // MuPDF or the image copy ran out of memory
    Password, // encrypted with a password we do not have
    Cancelled, // the opening or rendering was stopped through its RenderCookie
    Limit,    // past one of our bounds: the document's memory or a page's images
    Other,
};

class PdfError : public std::runtime_error {
public:
    PdfError(PdfErrorKind kind, const QString& message);
    PdfErrorKind kind() const { return kind_; }
    bool is_file_data() const { return kind_ == PdfErrorKind::FileData; }
    // A German text for the user; MuPDF's own text goes to the log only.
    QString message() const { return message_; }

private:
    PdfErrorKind kind_;
    QString message_;
};

// Lets another thread stop an opening or a rendering: MuPDF polls it while
// it draws, and once it is set the document's allocations fail, and the
// reading of the file too while it opens.
class RenderCookie {
public:
    RenderCookie();
    ~RenderCookie();
    RenderCookie(const RenderCookie&) = delete;
    RenderCookie& operator=(const RenderCookie&) = delete;
    void cancel();
    bool cancelled() const;
    void* mupdf() const; // the fz_cookie

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// One PDF opened by MuPDF from memory.
//
// Threads: every PdfDocument owns a MuPDF context of its own that shares
// nothing, so documents may live on different threads at once. One document
// is not thread-safe: use it from one thread at a time (it may be handed on).
//
// Errors raised while opening the file, counting its pages or loading a page's
// structure count as FileData: they come from the bytes, not from the machine.
//
// The pages are those the document's own walk of its page tree finds, never
// a /Count the file claims; a tree that loops or holds no readable page is a
// FileData error. More than kMaxPages pages are refused (memory stays bounded).
//
// MuPDF's allocations for one document are bounded by memory_limit(): past
// it opening or drawing fails with a Limit error instead of taking the
// machine's memory (a damaged file's repair grows with the file). Opening
// can be stopped through a cookie, also within MuPDF's repair.
class PdfDocument {
public:
    // Opens the bytes (kept alive, implicitly shared, as MuPDF reads them
    // lazily). `cancel`, if given, is watched while the file is opened.
    // Throws PdfError.
    explicit PdfDocument(const QByteArray& bytes, RenderCookie* cancel = nullptr);
    static constexpr int kMaxPages = 1000000;
    // What a second document of the same bytes takes from this one, so that
    // it skips the walk of the page tree and the memory the walk leaves in
    // MuPDF's cache (a tenth of a kilobyte and more a page). Copyable, for
    // any thread.
    struct Twin {
        QByteArray bytes;
        std::shared_ptr<const std::vector<int>> pages;
    };
    Twin twin() const;
    explicit PdfDocument(const Twin& twin, RenderCookie* cancel = nullptr);
    static constexpr size_t kDefaultMemoryLimit = size_t(192) << 20;
    // The bound for documents opened from now on; 0 restores the default.
    static void set_memory_limit(size_t bytes);
    static size_t memory_limit();
    // MuPDF decodes each image of a page in full, without looking at the
    // cookie, and for pages with more image samples than this longer than
    // any time budget: such pages are refused (a Limit error) before drawing.
    static constexpr qint64 kMaxImageSamples = 400000000;
    ~PdfDocument();
    PdfDocument(PdfDocument&&) noexcept;
    PdfDocument& operator=(PdfDocument&&) noexcept;
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    int page_count() const;
    // The page's bounds in points (1/72 inch); cached. Throws PdfError.
    QRectF page_bounds(int index) const;
    QSizeF page_size(int index) const { return page_bounds(index).size(); }
    // Reads and caches the bounds of all pages, then lets MuPDF forget the
    // objects it parsed for them and for the open (a repair parses every
    // object of the file); a page whose bounds cannot be read is left for
    // page_bounds() to report. Throws a Cancelled PdfError once `cancel` is
    // set.
    void read_all_bounds(RenderCookie* cancel = nullptr) const;
    // What drawing page `index` decodes: the samples (width x height x
    // components) of the images it draws, each once, through its forms, read
    // from its resources without decoding. JPEG counts a quarter (decoded at
    // the size drawn), JPEG 2000 four times (decoded in full, 32 bits a
    // sample). `complete` is false where the walk stopped at its bound.
    struct ImageLoad {
        qint64 samples = 0;
        bool complete = true;
    };
    ImageLoad image_load(int index) const;
    // Size in pixels of render(index, scale), without rendering. Once given
    // out it holds: a page that a later repair of the file changed in size is
    // not drawn but a FileData error.
    QSize pixel_size(int index, double scale) const;
    // The page at `scale` in both directions, RGB without alpha
    // (QImage::Format_RGB888). Throws PdfError.
    QImage render(int index, double scale, RenderCookie* cookie = nullptr) const;
    // The same page for the screen, as QImage::Format_RGB32 (opaque), drawn
    // by MuPDF straight into the image. The memory of page images that are
    // dropped serves later pages. Throws PdfError.
    QImage render_rgb32(int index, double scale, RenderCookie* cookie = nullptr) const;

private:
    PdfDocument(const QByteArray& bytes, RenderCookie* cancel, std::shared_ptr<const std::vector<int>> pages);
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// True when the bytes open as a PDF with at least one page.
bool is_valid_pdf(const QByteArray& bytes);

} // namespace quendal
