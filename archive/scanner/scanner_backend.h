#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

#include <chrono>
#include <memory>

namespace quendal::scan {

// A scanner as the backend lists it: `id` opens it, `name` is shown.
struct ScanDevice {
    QString id;
    QString name;
    bool operator==(const ScanDevice&) const = default;
};

// A paper sensor reads yes or no; a scanner without one reads unknown.
enum class Paper { Yes, No, Unknown };

// What one page is scanned with. A setting the device refuses is skipped.
struct PageSettings {
    int dpi = 300;
    bool color = true;
    bool feeder = false; // scan from the document feeder
    bool duplex = false; // both sides, where the feeder can
};

// The outcome of one page request: a file, or an error text, or neither
// (the feeder was empty, or the wait ran out without a page).
struct PageResult {
    QString file;
    QString error;
    bool no_documents = false;
    bool timed_out = false;
};

// One open session on a device; closing it ends the session. Used by one
// thread at a time.
class ScannerSession {
public:
    virtual ~ScannerSession() = default;
    virtual Paper paper_loaded() = 0;
    virtual bool has_feeder() = 0;
    virtual bool supports_duplex() = 0;
    virtual void apply(const PageSettings& settings) = 0;
    // Scans one page into `folder` (PNG), waiting at most `wait`.
    virtual PageResult scan_page(const QString& folder, std::chrono::milliseconds wait) = 0;
};

// The scanner layer of the platform. Every call may block; none may run on
// the GUI thread.
class ScannerBackend {
public:
    virtual ~ScannerBackend() = default;
    // False when the platform's scanner interface cannot be used at all.
    virtual bool available() = 0;
    // The interface's name, for "<name> nicht verfügbar".
    virtual QString interface_name() const = 0;
    // The scanners present now, in the order the platform reports them.
    virtual QList<ScanDevice> devices() = 0;
    // Opens a session, waiting at most `wait`; nullptr when it did not open.
    virtual std::unique_ptr<ScannerSession> open(const QString& device_id, std::chrono::milliseconds wait) = 0;
};

// The backend in use: SANE unless a test installed another.
std::shared_ptr<ScannerBackend> backend();
void set_backend(std::shared_ptr<ScannerBackend> b);

// "<interface> nicht verfügbar".
QString unavailable_text(const ScannerBackend& b);

} // namespace quendal::scan

Q_DECLARE_METATYPE(quendal::scan::ScanDevice)
