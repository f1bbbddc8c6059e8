#pragma once

#include "archive/scanner/scanner_backend.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace quendal::scan {

// Watches a feeder's paper sensor on a worker thread: a reading of paper
// after one of none is a new document.
class AdfPollingWorker : public QObject {
    Q_OBJECT
public:
    AdfPollingWorker(std::shared_ptr<ScannerBackend> backend, ScanDevice device, int poll_interval_s);
    void run(); // blocks until stopped
    void stop() { running_ = false; }
    // Waits until run() has returned, at most `bound`.
    bool wait_ended(std::chrono::milliseconds bound);
    bool ended() const { return ended_; }
    // How many pause steps of 0.1 s lie between two checks.
    int pause_steps() const { return poll_interval_s_ * 10; }

Q_SIGNALS:
    void documentDetected();
    void statusUpdate(const QString& text);
    void error(const QString& text);
    void noSensor();
    void finishedRunning();

private:
    std::shared_ptr<ScannerBackend> backend_;
    ScanDevice device_;
    int poll_interval_s_;
    std::atomic<bool> running_{true};
    std::atomic<bool> ended_{false};
    std::mutex m_;
    std::condition_variable cv_;
};

// Scans every sheet in the feeder and joins the pages into one PDF.
class AutoScanWorker : public QObject {
    Q_OBJECT
public:
    AutoScanWorker(std::shared_ptr<ScannerBackend> backend, ScanDevice device, int dpi, bool color);
    void run();

Q_SIGNALS:
    void finished(const QString& pdf);
    void error(const QString& text);
    void statusUpdate(const QString& text);
    void pageScanned(int page);

private:
    std::shared_ptr<ScannerBackend> backend_;
    ScanDevice device_;
    int dpi_;
    bool color_;
};

// Uploads one auto-scanned PDF into the inbox.
class AutoUploadWorker : public QObject {
    Q_OBJECT
public:
    explicit AutoUploadWorker(QString pdf);
    void run();

Q_SIGNALS:
    void finished(bool success, const QString& message);

private:
    QString pdf_;
};

// Where a PDF whose upload failed is kept: "~/.quendal/autoscan", owner-only.
QString autoscan_keep_dir();

// The unattended intake: finds the scanner, watches its feeder, scans what is
// put in and uploads it. Lives on the GUI thread; the workers report by
// queued signals.
class AutoScanService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool is_active READ is_active)
    Q_PROPERTY(int scan_count READ scan_count)
public:
    enum class State { Off, Discovering, Monitoring, Scanning, Uploading, Waiting };

    explicit AutoScanService(QObject* parent = nullptr);
    ~AutoScanService() override;

    void configure(const std::optional<QString>& scanner_name = std::nullopt, int dpi = 300, bool color = true,
                   int poll_interval = 3);
    void start();
    void stop();

    bool is_active() const { return active_; }
    int scan_count() const { return scan_count_; }
    State state() const { return state_; }
    std::optional<ScanDevice> selected() const { return selected_; }

Q_SIGNALS:
    void statusChanged(const QString& text);
    void scanCompleted(const QString& text);
    void errorOccurred(const QString& text);

private:
    void list_devices();
    void listed(quint64 generation, const QList<ScanDevice>& now);
    void found(const ScanDevice& d);
    void discovery_timeout();
    void select(const ScanDevice& d);
    void start_monitoring();
    void launch_poller();
    void detected();
    void launch_scan();
    void scan_finished(const QString& pdf);
    void scan_failed(const QString& text);
    void upload_finished(bool success, const QString& message);
    void wait_then_monitor(int ms);

    bool active_ = false;
    bool scanning_ = false;
    int scan_count_ = 0;
    State state_ = State::Off;
    QString scanner_name_;
    int dpi_ = 300;
    bool color_ = true;
    int poll_interval_ = 3;

    quint64 generation_ = 0; // bumped by start and stop: late answers of an older run are dropped
    QList<ScanDevice> seen_;
    std::optional<ScanDevice> selected_;
    ScanDevice scan_device_; // of the scan under way
    QTimer discovery_timer_;
    bool listing_ = false;
    bool monitor_pending_ = false;
    bool scan_pending_ = false;
    std::shared_ptr<AdfPollingWorker> poller_;
    std::shared_ptr<ScannerBackend> backend_; // the one of this run, from start()
};

} // namespace quendal::scan
