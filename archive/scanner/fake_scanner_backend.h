#pragma once

#include "archive/scanner/scanner_backend.h"

#include <QColor>
#include <QHash>
#include <QMap>

#include <functional>
#include <mutex>
#include <optional>

namespace quendal::scan {

// A scripted scanner layer for tests and the road: devices that appear and
// go at times on the client's clock, sheets in a feeder, failing page
// requests, paper-sensor readings. Pages are small PNGs whose colour tells
// their number.
class FakeScannerBackend : public ScannerBackend {
public:
    struct Device {
        ScanDevice device;
        qint64 appears_ms = 0; // after the start of the timeline
        qint64 gone_ms = -1;   // -1: stays
        bool sensor = true;    // has a paper sensor
        bool feeder = true;
        bool duplex = false;
        bool opens = true; // a session opens
    };

    FakeScannerBackend(); // the timeline starts now (quendal::clock())

    bool available() override;
    QString interface_name() const override { return QStringLiteral("SANE"); }
    QList<ScanDevice> devices() override;
    std::unique_ptr<ScannerSession> open(const QString& device_id, std::chrono::milliseconds wait) override;

    void set_available(bool on);
    void add(const Device& d);
    void load_paper(const QString& id, int sheets);
    // A sensor that reads this whatever the feeder holds; nullopt: the feeder.
    void hold_sensor(const QString& id, std::optional<bool> reading);
    // The n-th page request of the device (from 1, over its whole life) fails.
    void fail_request(const QString& id, int n, const QString& error);
    // Each page request takes this long (real time), for stops during a scan.
    void set_scan_delay(std::chrono::milliseconds d);

    int requests(const QString& id) const;
    int sessions(const QString& id) const;
    int sheets(const QString& id) const;
    QList<PageSettings> applied(const QString& id) const;
    int device_listings() const;

    // The colour of page n as the fake draws it.
    static QRgb page_color(int n);

private:
    friend class FakeSession;
    struct State {
        Device d;
        int sheets = 0;
        std::optional<bool> held;
        QMap<int, QString> failures;
        int requests = 0;
        int sessions = 0;
        QList<PageSettings> applied;
    };
    mutable std::mutex m_;
    qint64 start_ms_ = 0;
    bool available_ = true;
    std::chrono::milliseconds delay_{0};
    int listings_ = 0;
    QList<QString> order_;
    QHash<QString, State> states_;
};

} // namespace quendal::scan
