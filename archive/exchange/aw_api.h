#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QTimer;
class QWidget;

// The client of the server's KBV archive and exchange interface
// ("admin/aw/..."): own requests without the 401 road, the streamed
// transfers of the ZIP files and the watcher of the server's one job.
namespace quendal::aw {

struct CallResult {
    bool ok = false;
    QJsonObject data; // the answer on success (not JSON: empty)
    QString error;    // the German message on failure
    // A write that had left got no answer: whether the server did it is open.
    bool unanswered = false;
};

// One request to base + path; default time-out 60 s.
CallResult _call(const QByteArray& method, const QString& path, const std::optional<QJsonValue>& body = std::nullopt,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A number of the server's as a whole number (cut toward zero); 0 for a
// value that is no number or lies outside qint64.
qint64 json_whole(const QJsonValue& value);

// Bytes as "1.536,0 MB" (MiB, one decimal, German separators).
QString _mb(qint64 bytes);
QString _mb(const QJsonValue& bytes);

// "Der Server ist nicht erreichbar."
QString unreachable_text();

// The streamed download beside the target (AtomicFileWriter), renamed to
// target when complete; `progress` gets the whole MiB written (transfer
// thread). Empty on success, else the German message; no partial file is
// left either way.
QString download_to(const QString& path, const QString& target, const std::function<void(qint64)>& progress = {},
                    const std::atomic<bool>* cancel = nullptr);

// The streamed upload of a ZIP file with its exact length; `progress` gets
// (whole MiB sent, whole MiB of the file) when the first changes. Empty on
// success (answer in *answer), else the German message.
QString upload_from(const QString& file, QJsonObject* answer,
                    const std::function<void(qint64, qint64)>& progress = {},
                    const std::atomic<bool>* cancel = nullptr);

// Download of an export on the worker keeper; signals on the GUI thread.
// Destroying it cancels the transfer (the partial file is removed).
class _Download : public QObject {
    Q_OBJECT
public:
    _Download(const QString& path, const QString& target, QObject* parent = nullptr);
    ~_Download() override;
    void start();

Q_SIGNALS:
    void progress(qint64 mib);
    void done(const QString& target);
    void failed(const QString& message);

private:
    QString path_;
    QString target_;
    std::shared_ptr<std::atomic<bool>> cancel_;
};

// Upload of a foreign export on the worker keeper; signals on the GUI thread.
class _Upload : public QObject {
    Q_OBJECT
public:
    explicit _Upload(const QString& file, QObject* parent = nullptr);
    ~_Upload() override;
    void start();

Q_SIGNALS:
    void progress(qint64 sent_mib, qint64 total_mib);
    void done(const QJsonObject& answer);
    void failed(const QString& message);

private:
    QString file_;
    std::shared_ptr<std::atomic<bool>> cancel_;
};

// The text of the status line for a job status.
QString job_status_text(const QJsonObject& status);

// Follows the server's job: polls "admin/aw/status" every second on a
// worker (a tick is skipped while the last poll is out), shows the bar
// busy until a total is known, and hands the final status to `on_done`.
class _JobWatcher : public QObject {
    Q_OBJECT
public:
    _JobWatcher(QWidget* owner, QProgressBar* bar, QLabel* status, std::function<void(const QJsonObject&)> on_done);
    void start();
    bool active() const;
    // One poll at once (tests).
    void poll();

private:
    void apply(const CallResult& r);

    QPointer<QProgressBar> bar_;
    QPointer<QLabel> status_;
    std::function<void(const QJsonObject&)> on_done_;
    QTimer* timer_;
    bool in_flight_ = false;
};

} // namespace quendal::aw
