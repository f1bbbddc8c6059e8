#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The scan-folder watcher: files that a scanner or another program drops into
// the workstation's scan folder are checked for completeness and uploaded to
// the archive inbox in the background. The local file is deleted only after
// the server confirmed it, and only when it is still the file that was sent
// (where no writer can be known: and it rested for the quiet period after
// the upload too; what an earlier upload of a file changed since stored is
// removed from the inbox once the whole file arrived). An upload left
// without an answer is looked for in the archive (the inbox, and the files of
// a patient it may have been filed to meanwhile) before it is sent again;
// the list of such uploads is kept in ~/.quendal/scan_unanswered.json, so a
// restart after a crash looks first too.
// A file that some process holds open for writing is never taken: a read
// lease tells where the file is ours (or we have CAP_LEASE), else inotify's
// record of writes not yet closed in the watched folder, which knows every
// writer of a file created in a local folder while it was watched. Where
// neither can know (a share, another user's file opened before the watch),
// a file is taken only after it lay still for the quiet period. Watchers on
// several workstations share a folder: a lock decides who sends a file.
//
// Main window use: call check_for_files_async(callback, window) once after the
// workstation settings were read and again on every change of the scan folder
// (QFileSystemWatcher::directoryChanged). A false return means a check is
// still running; do not retry, the next folder change starts one. The
// callback receives the result text on the GUI thread (show it with
// status_message()).
namespace quendal::scanwatch {

inline constexpr int MAX_FILE_CHECK_RETRIES = 5;
// Wait between two size readings and between two attempts to open a locked
// file; tests shorten it through set_interval_override(kCheckInterval, ms).
inline constexpr int FILE_CHECK_INTERVAL_MS = 2000;
inline constexpr const char* kCheckInterval = "scanwatch.FILE_CHECK_INTERVAL";
inline constexpr qint64 MIN_FILE_SIZE = 100;
// Upper bound for the decompressed members of one office ZIP, so that a
// crafted archive cannot keep the check busy without end.
inline constexpr qint64 MAX_ZIP_TOTAL = qint64(1) << 30;
// Images are decoded in pieces (rows, strips, tiles): what one image may
// make the check allocate at once, and the pixels it may claim (a page of
// A3 at 1200 dpi is about 140 million).
inline constexpr qint64 kMaxImageMemory = qint64(1) << 30;
inline constexpr qint64 kMaxImagePixels = qint64(1) << 28;
// Another bound (tests); 0 restores MAX_ZIP_TOTAL.
void set_max_zip_total(qint64 bytes);

// The 21 patterns in the order they are searched ("*.pdf" ... "*.csv").
const QStringList& patterns();

using Callback = std::function<void(const QString& result)>;

// Starts the folder check on a worker thread. False when a check is still
// running (nothing is started then). The callback runs on the GUI thread,
// and only while `context` (when given) still exists.
bool check_for_files_async(Callback callback, QObject* context = nullptr);

// True while a folder check runs.
bool check_running();

// ---- the steps, also used by tests

// What the stability check read of a file that passed it.
struct FileStamp {
    qint64 size = -1;
    qint64 mtime_ns = 0;
    qint64 ctime_ns = 0;
    quint64 device = 0;
    quint64 inode = 0;
    quint64 links = 0;
    bool operator==(const FileStamp&) const = default;
};

struct Stability {
    enum class Failure {
        None,
        Incomplete, // may still be written: looked at again at the next pass
        Refused,    // never taken (a hard link, not a regular file)
        Writing,    // a process holds it open for writing: looked at again
                    // on the recheck timer until it is let go
    };
    bool ok = false;
    Failure failure = Failure::None;
    QString error;   // the console text of a failure
    QString reason;  // short German text of a failure for the status bar
    FileStamp stamp; // valid when ok or incomplete
    // False when nothing here could tell whether a writer holds the file
    // (a share; another user's file opened before the folder was watched).
    bool writer_known = true;
};

// Wait before a pass that looks again at files found incomplete, held by a
// writer, or changed during their upload; tests set it through
// set_interval_override(kRecheckDelay, ms). The pass reports to the callback
// of the latest check.
inline constexpr int RECHECK_DELAY_MS = 10000;
inline constexpr const char* kRecheckDelay = "scanwatch.RECHECK_DELAY";

// A file whose writers cannot be known (a share; another user's file that
// was opened before the folder was watched) is taken, and so deleted after
// its upload, only once it has kept size and times for this long:
// "scan_quiet_seconds" of ~/.quendal/settings.json, else 30 s.
inline constexpr int QUIET_PERIOD_MS = 30000;
inline constexpr const char* kQuietPeriod = "scanwatch.QUIET_PERIOD";

// A file refused as incomplete may be finished in place later: it is looked
// at again every INCOMPLETE_RECHECK_DELAY_MS until it has not changed for
// INCOMPLETE_WATCH_MS (a day). A file whose upload the server did not
// confirm is sent again after the same delay.
inline constexpr int INCOMPLETE_RECHECK_DELAY_MS = 60000;
inline constexpr const char* kIncompleteRecheckDelay = "scanwatch.INCOMPLETE_RECHECK_DELAY";
inline constexpr int INCOMPLETE_WATCH_MS = 24 * 3600 * 1000;
inline constexpr const char* kIncompleteWatch = "scanwatch.INCOMPLETE_WATCH";

// A file the last pass left in the folder, and why (German).
struct HeldBack {
    QString name;
    QString reason;
    bool operator==(const HeldBack&) const = default;
};
// The files the last pass held back, by name; any thread.
QList<HeldBack> held_back();

// Signals of the watcher, on the GUI thread.
class ScanEvents : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void held_back_changed();
};
ScanEvents* events();

// The stability check of one file (writers holding it open, lock, size over
// one interval, minimum size, content). Blocks for at least one interval
// unless a writer holds the file.
Stability check_file_stability(const QString& path);

// The content test by lower-cased extension; empty when the file passes or
// its type has no test, else the failure text.
QString check_content(const QString& path);

// The same with the short German reason for the status bar.
struct ContentVerdict {
    QString error;  // empty: passes
    QString reason;
};
ContentVerdict check_content_verdict(const QString& path);

// Files found incomplete and not yet decided on.
int files_pending();
// Forgets what earlier passes found and stops a pending recheck (tests; GUI
// thread).
void reset_memory();

// The stamp of a regular file (symbolic links are not followed); nullopt for
// anything else or a missing file.
std::optional<FileStamp> stamp_of(const QString& path);
std::optional<FileStamp> stamp_of_fd(int fd);

// Tests: treat the scan folder as a network share, where neither a lease nor
// the folder's watch sees a writer.
void set_share_for_tests(bool share);

// One upload: claims the file against other processes (an exclusive lock
// held until it is deleted; a file another holds is left to it), sends it,
// deletes it when the server confirmed it, it still carries `stamp` and no
// process holds it open for writing. Returns the message for the console.
QString upload_and_remove(const QString& path, const FileStamp& stamp);

// Paths whose upload is in flight.
int uploads_in_flight();
bool upload_in_flight(const QString& path);

// Where "[Scanwatch] ..." and "[Upload] ..." lines go: standard output
// unless a test installs a sink (nullptr restores it). Any thread.
using ConsoleSink = std::function<void(const QString& line)>;
void set_console_sink(ConsoleSink sink);

} // namespace quendal::scanwatch
