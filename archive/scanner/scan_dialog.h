#pragma once

#include "archive/scanner/scanner_backend.h"

#include <QDateTime>
#include <QDialog>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace quendal::scan {

// Searches for scanners on the GUI thread's timer; the listing itself runs
// on a worker, because the platform's listing blocks. The search ends about
// a second after the first scanner shows up, and after five seconds at most.
class DiscoveryWorker : public QObject {
    Q_OBJECT
public:
    explicit DiscoveryWorker(QObject* parent = nullptr);
    void start();
    // One check (the timer's); tests call it with a fixed clock.
    void tick();
    bool listing() const { return listing_; }
    bool searching() const { return searching_; }

Q_SIGNALS:
    void finished(const QList<quendal::scan::ScanDevice>& scanners);

private:
    void arrived(const QList<ScanDevice>& now);
    void end();

    QTimer timer_;
    QList<ScanDevice> found_;
    qint64 started_ms_ = 0;
    qint64 first_seen_ms_ = -1;
    bool listing_ = false;
    bool searching_ = false;
};

// Scans one page on a worker thread. Lives until its scan has ended, also
// when the dialog that started it is gone; an abandoned page is deleted.
class PageScanWorker : public QObject {
    Q_OBJECT
public:
    PageScanWorker(ScanDevice device, int dpi, bool color);
    // Blocks; runs on the worker thread.
    void run();
    void abandon() { abandoned_ = true; }

Q_SIGNALS:
    void finished(const QString& file);
    void error(const QString& text);
    void progress(int percent);
    void adfHasDocument(bool loaded);

private:
    std::shared_ptr<ScannerBackend> backend_;
    ScanDevice device_;
    int dpi_;
    bool color_;
    std::atomic<bool> abandoned_{false};
};

// Deletes a page file, and its folder when the scan made it.
void remove_page_file(const QString& file);

// The scan workflow: choose a scanner, scan page by page into one PDF per
// document, upload each with optional metadata into the inbox.
class ScanProgressDialog : public QDialog {
    Q_OBJECT
public:
    explicit ScanProgressDialog(QWidget* parent = nullptr);
    ~ScanProgressDialog() override;

    static constexpr int COUNTDOWN_SECONDS = 3;

    // For tests and the assembly.
    QComboBox* scanner_box() const { return scanners_; }
    QComboBox* dpi_box() const { return dpi_; }
    QComboBox* mode_box() const { return mode_; }
    QPushButton* start_button() const { return start_; }
    QPushButton* more_button() const { return more_; }
    QPushButton* upload_button() const { return upload_now_; }
    QPushButton* finish_button() const { return finish_; }
    QLabel* symbol_label() const { return symbol_; }
    QLabel* status_label() const { return status_; }
    QLabel* detail_label() const { return detail_; }
    QLabel* countdown_label() const { return countdown_; }
    QLabel* feeder_label() const { return feeder_; }
    QWidget* setup_view() const { return setup_; }
    QWidget* status_view() const { return status_view_; }
    const QStringList& pages() const { return pages_; }
    int uploaded_count() const { return uploaded_; }
    bool busy() const { return scanning_ || uploading_; }

Q_SIGNALS:
    void scanUploaded(const QString& response);

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void reject() override;

private:
    enum class More { AnotherPage, Retry, NextDocument };

    void discovered(const QList<ScanDevice>& scanners);
    void start_scanning();
    void new_document();
    void scan_page();
    void page_scanned(const QString& file);
    void page_failed(const QString& text);
    void feeder_state(bool loaded);
    void start_countdown();
    void countdown_step();
    void stop_countdown();
    void more_clicked();
    void upload(bool close_after);
    // `response`: the confirmation's text when the server stored the PDF;
    // else `title` and `error` say why not.
    // The PDF of these pages whose upload got no answer: a retry sends the
    // same file under the same key after looking for it, so the pages are
    // one document however often they are tried.
    struct Unanswered {
        QStringList pages;
        QString folder;
        QString pdf;
        QString key;
        QJsonObject metadata;
        QDateTime sent_utc;
    };
    void uploaded(const QString& pdf_folder, const std::optional<QString>& response, const QString& title,
                  const QString& error, bool close_after, std::optional<Unanswered> unclear);
    void offer_next();
    void finish_clicked();
    void discard_pages();
    void set_status(const QString& symbol, const QString& status, const QString& detail);
    void set_more(More mode);

    DiscoveryWorker discovery_;
    QList<ScanDevice> devices_;
    ScanDevice device_;
    QStringList pages_;
    std::optional<Unanswered> unanswered_;
    void drop_unanswered();
    int uploaded_ = 0;
    int remaining_ = COUNTDOWN_SECONDS;
    bool feeder_loaded_ = false;
    bool scanning_ = false;
    bool uploading_ = false;
    bool discovery_started_ = false;
    bool closing_ = false;
    More more_mode_ = More::AnotherPage;
    std::shared_ptr<PageScanWorker> worker_;
    QTimer countdown_timer_;

    QWidget* setup_ = nullptr;
    QWidget* status_view_ = nullptr;
    QComboBox* scanners_ = nullptr;
    QComboBox* dpi_ = nullptr;
    QComboBox* mode_ = nullptr;
    QPushButton* start_ = nullptr;
    QLabel* symbol_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* detail_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* countdown_ = nullptr;
    QLabel* feeder_ = nullptr;
    QPushButton* more_ = nullptr;
    QPushButton* upload_now_ = nullptr;
    QPushButton* finish_ = nullptr;
};

} // namespace quendal::scan
