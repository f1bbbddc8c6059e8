#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace quendal {

// The patient number a PDF's name or folders carry: the part of the file
// name before the first "_" as a signed whole number, else the innermost
// path component that is a whole number above 0.
std::optional<qint64> extract_patnum(const QString& path);

namespace legacy {

// Where mode "patfiles" copies the PDFs: the server's patient-files folder
// on this machine ("/storage/quendal/patfiles" unless set).
QString patfiles_folder();
void set_patfiles_folder(const QString& folder);

// Every file below `dir` (subfolders included) whose name ends in ".pdf" in
// any case, sorted by path.
QStringList collect_pdfs(const QString& dir);

struct ImportJob {
    QString import_dir;     // empty: no PDF import
    QString import_mode;    // "patfiles", anything else is "documents"
    QString db_backup_path; // empty: no restore
};

struct ImportEvents {
    std::function<void(int current, int total, const QString& message)> progress;
    std::function<void(const QJsonObject& stats)> finished;
    std::function<void(const QString& message)> error;
    std::function<bool()> stop_asked; // read before each PDF file
};

// The whole run on the calling thread; exactly one of finished or error
// ends it.
void run_import(const ImportJob& job, const ImportEvents& events);

} // namespace legacy

// The import of an older installation on a worker thread of the
// WorkerKeeper: the dump first, then every PDF of the folder. Signals arrive
// on the GUI thread and stop when the object is gone.
class ImportThread : public QObject {
    Q_OBJECT
public:
    // overwrite_existing, db_config and is_old_version are taken for the
    // callers and change nothing.
    ImportThread(const QString& import_dir, const QString& import_mode, bool overwrite_existing = false,
                 const QString& db_backup_path = QString(), const QVariantMap& db_config = {},
                 bool is_old_version = false, QObject* parent = nullptr);

    void start();
    // Takes effect before the next PDF file, never during the restore.
    void stop();
    bool is_running() const { return running_; }

Q_SIGNALS:
    // current and total are a position out of 100.
    void progress(int current, int total, const QString& message);
    void finished(const QJsonObject& stats);
    void error(const QString& message);

private:
    legacy::ImportJob job_;
    bool running_ = false;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace quendal
