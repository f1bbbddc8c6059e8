#pragma once

#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace quendal::patient_export {

// "~/.quendal_export_settings.json".
QString settings_path();
// The remembered folder, only while it still exists as a folder; empty
// otherwise. Read errors go to the console.
QString load_last_path();
// Writes `last_export_path` atomically; false (and a console line) on error.
bool save_last_path(const QString& folder);

// "<name>_<prename>" with "/" and "\" replaced by "_"; empty when the result
// would be empty, "." or "..".
QString subfolder_name(const QJsonObject& record);

// The name a server file gets in the sub-folder: its last part after "/"
// ("\" separates nothing on this system and stays in the name), without
// NUL; empty when that is empty, "." or "..".
QString export_file_name(const QString& file);

// A name not yet taken in this run: "x.pdf", then "x (2).pdf", "x (3).pdf".
QString unique_name(const QString& base, const QSet<QString>& taken);

struct RunResult {
    bool success = false;
    QString message;
    int exported = 0;
    int failed = 0;
    bool cancelled = false;
};

struct RunHooks {
    std::function<void(const QString&)> status;
    std::function<void(int current, int total)> progress;
    const std::atomic<bool>* cancel = nullptr; // checked between files
};

// Copies every document of `patnum` into `folder` (which exists): the list
// through patient_files::fetch, each file by its own GET "file/<file>".
// Blocking; runs on a worker thread.
RunResult run(const QString& folder, const QString& patnum, const RunHooks& hooks);

} // namespace quendal::patient_export

namespace quendal {

// The copy on a WorkerKeeper thread. Its signals arrive on the GUI thread
// and stop when the object is gone.
class ExportThread : public QObject {
    Q_OBJECT
public:
    ExportThread(const QString& folder, const QString& patnum, const QJsonObject& record,
                 QObject* parent = nullptr);
    void start();
    // Stops after the file being copied; the end is reported as usual.
    void cancel();

Q_SIGNALS:
    void progress(int current, int total);
    void status(const QString& text);
    void finished(bool success, const QString& message);

private:
    QString folder_;
    QString patnum_;
    QJsonObject record_;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace quendal
