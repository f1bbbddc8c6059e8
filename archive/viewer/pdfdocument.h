#pragma once

#include <QByteArray>
#include <QImage>
#include <QRectF>
#include <QSize>
#include <QString>

#include <memory>
#include <stdexcept>

namespace quendal {

// What went wrong, in the classes callers tell apart.
enum class PdfErrorKind {
    FileData, // damaged or not a PDF: the file itself is at fault
    Memory,   // MuPDF or the image copy ran out of memory
    Password, // encrypted with a password we do not have
    Cancelled, // the rendering was stopped through its RenderCookie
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

// Lets another thread stop a rendering: MuPDF polls it while it draws.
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
class PdfDocument {
public:
    // Opens the bytes (kept alive, implicitly shared, as MuPDF reads them
    // lazily). Throws PdfError.
    explicit PdfDocument(const QByteArray& bytes);
    static constexpr int kMaxPages = 1000000;
    ~PdfDocument();
    PdfDocument(PdfDocument&&) noexcept;
    PdfDocument& operator=(PdfDocument&&) noexcept;
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    int page_count() const;
    // The page's bounds in points (1/72 inch); cached. Throws PdfError.
    QRectF page_bounds(int index) const;
    QSizeF page_size(int index) const { return page_bounds(index).size(); }
    // Size in pixels of render(index, scale), without rendering.
    QSize pixel_size(int index, double scale) const;
    // The page at `scale` in both directions, RGB without alpha
    // (QImage::Format_RGB888). Throws PdfError.
    QImage render(int index, double scale, RenderCookie* cookie = nullptr) const;
    // The same page for the screen, as QImage::Format_RGB32 (opaque), drawn
    // by MuPDF straight into the image. The memory of page images that are
    // dropped serves later pages. Throws PdfError.
    QImage render_rgb32(int index, double scale, RenderCookie* cookie = nullptr) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// True when the bytes open as a PDF with at least one page.
bool is_valid_pdf(const QByteArray& bytes);

} // namespace quendal
