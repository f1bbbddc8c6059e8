#pragma once

#include "archive/scanner/scanner_backend.h"

namespace quendal::scan {

// The scanner layer on SANE. SANE is not thread-safe: it is initialised once
// per process, and every SANE call runs on the one thread this backend owns;
// callers wait for their call with the time-out they were given.
class SaneBackend : public ScannerBackend {
public:
    bool available() override;
    QString interface_name() const override { return QStringLiteral("SANE"); }
    QList<ScanDevice> devices() override;
    std::unique_ptr<ScannerSession> open(const QString& device_id, std::chrono::milliseconds wait) override;
};

} // namespace quendal::scan
