// Opening a PDF as the viewer does: the document, its page count, every
// page's size, and the first page drawn small within a time budget.

#include "archive/viewer/pdfdocument.h"
#include "fuzz/fuzz_target.h"
#include "tests/archive/viewer/pageview/pdf_fixtures.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace quendal;

constexpr auto kRenderBudget = std::chrono::seconds(2);
constexpr int kThumbPixels = 96;
// Limits the loop over the page sizes, as a small file can claim a great many pages.
constexpr int kBoundedPages = 64;

// Cancels the cookie of a rendering that runs past its budget, as the page
// view does.
class Watchdog {
public:
    // The thread starts inside the constructor, so thread_ must stay the last member: the mutex,
    // the condition and the cookie have to exist before watch() uses them. As the thread is
    // detached and loops for good, the object must never be destroyed.
    Watchdog() : thread_([this] { watch(); }) { thread_.detach(); }

    // The cookie must stay alive until stop() has returned. The notification is needed because an
    // idle watch() waits without a time limit.
    void start(RenderCookie* cookie)
    {
        std::lock_guard lock(mutex_);
        cookie_ = cookie;
        deadline_ = std::chrono::steady_clock::now() + kRenderBudget;
        wake_.notify_one();
    }
    // Takes the lock under which watch() cancels, so the cookie is not touched after this returns.
    // No wake-up is needed: at the old deadline the thread finds no cookie and goes idle.
    void stop()
    {
        std::lock_guard lock(mutex_);
        cookie_ = nullptr;
    }

private:
    void watch()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!cookie_) {
                wake_.wait(lock);
            } else if (wake_.wait_until(lock, deadline_) == std::cv_status::timeout && cookie_
                       && std::chrono::steady_clock::now() >= deadline_) {
                // A timeout alone is not enough: stop() and start() may have run meanwhile, and a
                // new rendering with a later deadline must not be cancelled for the old one.
                cookie_->cancel();
                cookie_ = nullptr;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    RenderCookie* cookie_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
    std::thread thread_;
};

// A PdfError at any step is a valid outcome as long as it carries a message. Other exceptions
// leave the function and count as a crash.
void run(const uint8_t* bytes, size_t size)
{
    static Watchdog* watchdog = new Watchdog; // runs until the process ends
    const QByteArray data(reinterpret_cast<const char*>(bytes), qsizetype(size));
    try {
        const PdfDocument doc(data);
        const int pages = doc.page_count();
        QUENDAL_FUZZ_CHECK(pages >= 0 && pages <= PdfDocument::kMaxPages);
        if (pages == 0)
            return; // the view says "Keine Seiten"
        // Each page has its own try, so one broken page does not keep the next ones from being
        // measured.
        for (int i = 0; i < std::min(pages, kBoundedPages); ++i) {
            try {
                (void)doc.page_bounds(i);
            } catch (const PdfError& e) {
                QUENDAL_FUZZ_CHECK(!e.message().isEmpty());
            }
        }
        const QRectF b = doc.page_bounds(0);
        const double longest = std::max(b.width(), b.height());
        if (!std::isfinite(longest) || longest <= 0)
            return;
        // Only shrinks: a page 14400 long gets 96 / 14400, about 0.0067, while one 50 long stays
        // at 1.0. The test above keeps zero and infinity out of the division.
        const double scale = std::min(1.0, kThumbPixels / longest);
        const QSize expected = doc.pixel_size(0, scale);
        RenderCookie cookie;
        watchdog->start(&cookie);
        QImage image;
        try {
            image = doc.render_rgb32(0, scale, &cookie);
        } catch (...) {
            // The cookie is a local variable, so the watchdog has to let go of it before the
            // exception unwinds this block.
            watchdog->stop();
            throw;
        }
        watchdog->stop();
        if (!image.isNull()) {
            QUENDAL_FUZZ_CHECK(image.format() == QImage::Format_RGB32);
            QUENDAL_FUZZ_CHECK(image.size() == expected);
        }
    } catch (const PdfError& e) {
        QUENDAL_FUZZ_CHECK(!e.message().isEmpty());
    }
}

QList<quendal::fuzz::Seed> seeds()
{
    QList<quendal::fuzz::Seed> out{
        {QStringLiteral("three-pages"), fixtures::three_pages()},
        {QStringLiteral("boxed-pages"), fixtures::boxed_pages()},
        {QStringLiteral("no-pages"), fixtures::no_pages()},
        {QStringLiteral("garbage"), fixtures::garbage()},
        {QStringLiteral("truncated"), fixtures::truncated()},
        {QStringLiteral("claimed-count"), fixtures::claimed_count()},
        {QStringLiteral("page-tree-loop"), fixtures::page_tree_loop()},
        {QStringLiteral("tall-narrow"), fixtures::sized_pages(10, 14400)},
        {QStringLiteral("xobject-fan-out"), fixtures::xobject_fan_out(2)},
    };
    // The fixture may come back empty; the seed is then left out.
    const QByteArray encrypted = fixtures::encrypted();
    if (!encrypted.isEmpty())
        out.append({QStringLiteral("encrypted"), encrypted});
    return out;
}

} // namespace

QUENDAL_FUZZ_TARGET(pdf_document, run, seeds);
