#pragma once

#include "core/net/http_client.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// The backup requests of the practice server. They go to the base address
// on their own (no response cache, no re-login), with the bearer token only
// when one is held, each with its own time-out.
namespace quendal::backup {

// Time-outs by name, so tests can shorten them.
inline constexpr const char* kCreateConnectTimeout = "backup.CREATE_CONNECT_TIMEOUT"; // 15 s
inline constexpr const char* kReadTimeout = "backup.READ_TIMEOUT";                    // 21,600 s without data
inline constexpr const char* kVerifyTimeout = "backup.VERIFY_TIMEOUT";                // 60 s
inline constexpr const char* kRestoreTimeout = "backup.RESTORE_TIMEOUT";              // 300 s
inline constexpr const char* kRequestTimeout = "backup.REQUEST_TIMEOUT";              // 10 s
inline constexpr const char* kWriteTimeout = "backup.WRITE_TIMEOUT";                  // 30 s (rotate, schedule)

std::chrono::milliseconds timeout(const char* name);

// "HTTP <status>", followed by ": <detail>" when the body is a JSON object
// with a non-empty `detail` (a detail that is no text as compact JSON).
QString http_failure_text(int status, const QByteArray& body);

// "~/quendal/backups", created owner-only when missing.
QString default_folder();
// "<folder>/quendal_backup_<YYYYmmdd_HHMMSS>.enc" at the clock's local time.
QString default_file_path();

// What a request came to, for the pages' boxes.
struct Answer {
    enum class Kind { Ok, Http, Timeout, Unreachable, NotFound, Error };
    Kind kind = Kind::Error;
    int status = 0;
    QJsonValue json;   // the decoded body (undefined when it is not JSON)
    QByteArray raw;    // the body as received (the key order of `metadata`)
    QString error;     // http: the failure text; otherwise a German text
    bool unanswered = false; // the request went out and no answer came: it may have been applied
    bool ok() const { return kind == Kind::Ok; }
    QJsonObject object() const { return json.toObject(); }
};

// Sends a prepared request and reads the answer: 200 with a JSON body (or
// none) is Ok, 200 with another body (a proxy's page) the Error
// "Unerwartete Antwort des Servers."; another status is Http with
// http_failure_text.
Answer exchange(const http::Request& request);

// GET or POST of the small requests (statistics, history, rotation,
// schedule) with their time-outs.
Answer get(const QString& path);
Answer post_json(const QString& path, const QJsonObject& body, std::chrono::milliseconds timeout);

// Verify or restore: the file streamed from disk as part `file` (under
// `filename`, empty: the file's own name, type application/octet-stream),
// then the field `password`. NotFound when the file is not there. `sending`
// is called once, from the transfer's thread, when the first bytes went out.
Answer upload(const QString& path, const QString& file, const QString& password, std::chrono::milliseconds timeout,
              const QString& filename = {}, const std::atomic<bool>* cancel = nullptr,
              std::function<void()> sending = {});

// "• <key>: <value>" per entry of the answer's `metadata`, in the order the
// server wrote them; empty when there is none.
QString metadata_lines(const Answer& answer);

// The texts of the boxes after a verify or restore answered 200.
QString verify_success_text(const Answer& answer);
// Without or with the closing line about restarting the application.
QString restore_success_text(const Answer& answer, bool restart_line);

} // namespace quendal::backup

namespace quendal {

// Makes a backup on the server and downloads it beside the chosen file
// (AtomicFileWriter), renamed onto it only when complete. Runs on a worker of
// the WorkerKeeper; the signals arrive on the GUI thread while the object
// lives. Destroying it cancels a running download (the partial file goes).
class BackupDownloadWorker : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds READ_TIMEOUT{21600};

    BackupDownloadWorker(const QString& url, const HeaderList& headers, const QString& password,
                         const QString& file_path, QObject* parent = nullptr);
    ~BackupDownloadWorker() override;

    void start();
    void cancel();
    bool is_running() const { return running_; }

Q_SIGNALS:
    void progress(int mib);
    // {file, size_mb} or {server_path, size_mb}
    void done(const QJsonObject& result);
    // kind "http", "timeout" or "error"
    void failed(const QString& kind, const QString& message);

private:
    QString url_;
    HeaderList headers_;
    QString password_;
    QString file_path_;
    bool running_ = false;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace quendal
