/*
 * Holds the process-wide scanner backend behind a mutex and creates the SANE one on the first
 * request when none is installed.
 */
#include "archive/scanner/scanner_backend.h"

#include "archive/scanner/sane_backend.h"
#include "core/i18n/i18n.h"

#include <mutex>

namespace quendal::scan {

namespace {
std::mutex backend_mutex;
std::shared_ptr<ScannerBackend>& current()
{
    static std::shared_ptr<ScannerBackend> b;
    return b;
}
} // namespace

std::shared_ptr<ScannerBackend> backend()
{
    std::lock_guard lock(backend_mutex);
    if (!current())
        current() = std::make_shared<SaneBackend>();
    return current();
}

void set_backend(std::shared_ptr<ScannerBackend> b)
{
    std::lock_guard lock(backend_mutex);
    // Holders of the old backend keep it alive through their own shared_ptr; after a null,
    // backend() builds a new SANE one.
    current() = std::move(b);
}

QString unavailable_text(const ScannerBackend& b)
{
    return quendal::tr("{0} nicht verfügbar").replace(QLatin1String("{0}"), b.interface_name());
}

} // namespace quendal::scan
