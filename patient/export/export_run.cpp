/*
 * Copies the documents of one patient from the server into a local folder and keeps the last
 * chosen folder in a JSON file in the home directory. run() does the blocking work: it reads the
 * file list, derives a local name for each entry, streams the body to disk through copy_file() and
 * counts the outcome, so one failed file does not end the run. ExportThread puts run() on a worker
 * and turns its hooks into signals on the GUI thread. While the copy runs, the two threads share
 * just the atomic cancel flag.
 */
#include "patient/export/export_run.h"

#include "core/clock.h"
#include "core/console.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/net/http_client.h"
#include "core/net/urlcodec.h"
#include "core/paths.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "patient/window/patient_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

namespace quendal::patient_export {

QString settings_path()
{
    return home_dir() + QStringLiteral("/.quendal_export_settings.json");
}

QString load_last_path()
{
    QFile f(settings_path());
    // No settings file is the normal state before the first save, so it gives no console line,
    // unlike a file that exists but cannot be opened.
    if (!f.exists())
        return {};
    if (!f.open(QIODevice::ReadOnly)) {
        console(QStringLiteral("Fehler beim Laden des Export-Pfads: ") + f.errorString());
        return {};
    }
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    // A JSON array parses without an error, so the object test is separate and brings its own
    // message.
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        console(QStringLiteral("Fehler beim Laden des Export-Pfads: ") +
                (err.error != QJsonParseError::NoError ? err.errorString() : QStringLiteral("kein JSON-Objekt")));
        return {};
    }
    // A missing key or a value that is not a string comes out of toString() empty and ends like
    // "no folder remembered".
    const QString path = doc.object().value(QStringLiteral("last_export_path")).toString();
    return !path.isEmpty() && QFileInfo(path).isDir() ? path : QString();
}

bool save_last_path(const QString& folder)
{
    QString error;
    if (write_json_file(settings_path(), QJsonObject{{QStringLiteral("last_export_path"), folder}}, true, &error))
        return true;
    console(QStringLiteral("Fehler beim Speichern des Export-Pfads: ") + error);
    return false;
}

QString subfolder_name(const QJsonObject& record)
{
    QString n = json_text(record.value(QStringLiteral("name"))) + QLatin1Char('_') +
                json_text(record.value(QStringLiteral("prename")));
    // Keeps the result a single path component: name "A/B" and prename "C" give the folder
    // "A_B_C", not "B_C" inside "A".
    n.replace(QLatin1Char('/'), QLatin1Char('_'));
    n.replace(QLatin1Char('\\'), QLatin1Char('_'));
    n.remove(QChar(0));
    if (n.isEmpty() || n == QLatin1String(".") || n == QLatin1String(".."))
        return {};
    return n;
}

QString export_file_name(const QString& file)
{
    // "a/b/x.pdf" gives "x.pdf"; a name ending in "/" gives an empty one, which run() counts as
    // failed without a request.
    QString n = file.section(QLatin1Char('/'), -1);
    n.remove(QChar(0));
    if (n == QLatin1String(".") || n == QLatin1String(".."))
        return {};
    return n;
}

QString unique_name(const QString& base, const QSet<QString>& taken)
{
    if (!taken.contains(base))
        return base;
    // The extension is what follows the last dot, unless the name starts there.
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    // "a.tar.gz" splits into "a.tar" and ".gz"; ".profile" has its dot at 0 and stays whole, so
    // its second copy is ".profile (2)".
    const QString stem = dot > 0 ? base.left(dot) : base;
    const QString ext = dot > 0 ? base.mid(dot) : QString();
    for (int i = 2;; ++i) {
        const QString candidate = QStringLiteral("%1 (%2)%3").arg(stem).arg(i).arg(ext);
        if (!taken.contains(candidate))
            return candidate;
    }
}

namespace {

// One document into `target`: only a whole 200 body replaces what is there.
// A local write that failed leaves its German reason in `write_error`.
bool copy_file(const QString& file, const QString& target, QString* write_error)
{
    AtomicFileWriter out(target, false);
    if (!out.open()) {
        *write_error = out.error();
        return false;
    }
    http::Request r;
    r.method = "GET";
    // The request carries the full server name, not the shortened local one, encoded to fit into
    // one path segment.
    r.url = config::base_url() + QStringLiteral("file/") + encode_segment(file);
    const QString token = config::get_access_token();
    if (!token.isEmpty())
        r.headers.append({"Authorization", "Bearer " + token.toUtf8()});
    r.timeout = std::chrono::milliseconds(interval_ms("patient_export.FILE_TIMEOUT", 30000));
    // The sink holds `out` by reference, so the writer has to outlive the request; it does, as
    // perform() returns its result before `out` leaves scope.
    r.sink = [&out](const char* data, qsizetype size) { return out.write(data, size); };
    const http::Result res = http::perform(r);
    // Tested before the response, so that a full disk is reported by its reason; a failed download
    // leaves `write_error` empty.
    if (!out.error().isEmpty()) {
        *write_error = out.error();
        return false;
    }
    if (!res.answered() || res.response.status != 200)
        return false; // the writer drops its temporary
    if (!out.commit()) {
        *write_error = out.error();
        return false;
    }
    return true;
}

} // namespace

RunResult run(const QString& folder, const QString& patnum, const RunHooks& hooks)
{
    // Hooks are optional, and calling an empty std::function would throw.
    const auto status = [&](const QString& s) {
        if (hooks.status)
            hooks.status(s);
    };
    RunResult result;
    try {
        status(QStringLiteral("Lade Dateiliste..."));
        const servcon::ApiReply read = patient_files::fetch(patnum);
        if (!read.ok) {
            result.message = QStringLiteral("Fehler beim Export: Die Dateiliste konnte nicht geladen werden.");
            return result;
        }
        const QJsonArray files = read.value.toArray();
        // Nothing to copy is a success, so the caller gets a plain message instead of an error.
        if (files.isEmpty()) {
            result.success = true;
            result.message = QStringLiteral("Keine Dateien zum Exportieren gefunden.");
            return result;
        }
        const int n = int(files.size());
        status(QStringLiteral("Exportiere %1 Dateien...").arg(n));
        const QDir dir(folder);
        QSet<QString> taken;
        QStringList write_errors;
        for (int i = 0; i < n; ++i) {
            // Files not reached are neither exported nor failed: a stop after 4 of 10 leaves the
            // two counts adding up to 4.
            if ((hooks.cancel && hooks.cancel->load()) || stop_requested()) {
                result.cancelled = true;
                break;
            }
            const QString file = json_text(files.at(i).toObject().value(QStringLiteral("file")));
            status(QStringLiteral("Lade %1...").arg(file));
            // A server name never leaves the sub-folder: only its last part counts.
            const QString base = export_file_name(file);
            bool ok = false;
            if (!base.isEmpty()) {
                // `taken` knows the names of this run, not those on disk: two "x.pdf" in one list
                // become "x.pdf" and "x (2).pdf", while a second export into the same folder
                // replaces both.
                const QString name = unique_name(base, taken);
                QString why;
                ok = copy_file(file, dir.filePath(name), &why);
                if (!why.isEmpty() && !write_errors.contains(why))
                    write_errors << why;
                // A name is reserved after a successful copy only; if the first "x.pdf" fails, the
                // next one may still use that name.
                if (ok)
                    taken.insert(name);
            }
            ok ? ++result.exported : ++result.failed;
            if (hooks.progress)
                hooks.progress(i + 1, n);
        }
        // Success means that the run came to its end, also with failed files or after a cancel;
        // the message tells the difference.
        result.success = true;
        if (result.failed == 0)
            result.message = QStringLiteral("Export erfolgreich abgeschlossen.\n%1 Dateien exportiert.").arg(result.exported);
        else
            result.message = QStringLiteral("Export abgeschlossen mit Fehlern.\n%1 erfolgreich, %2 fehlgeschlagen.")
                                 .arg(result.exported)
                                 .arg(result.failed);
        // Why files are missing from the folder (a full disk), not only how many.
        // Each reason once (a full disk fails every later file alike).
        constexpr int kShown = 5;
        for (int i = 0; i < qMin(kShown, int(write_errors.size())); ++i)
            result.message += QLatin1Char('\n') + write_errors.at(i);
        // Seven different reasons give five lines and then one line counting the other 2.
        if (write_errors.size() > kShown)
            result.message += QLatin1Char('\n')
                              + quendal::tr("… und {0} weitere")
                                    .replace(QStringLiteral("{0}"), QString::number(write_errors.size() - kShown));
        if (result.cancelled)
            result.message = QStringLiteral("Export abgebrochen.\n") + result.message;
    } catch (...) {
        // Drops counts collected before the exception. Catching it here lets ExportThread still
        // emit `finished`, on which the dialog relies to take down its progress window.
        result = RunResult();
        result.message = QStringLiteral("Fehler beim Export: ") + what_of_current();
    }
    return result;
}

} // namespace quendal::patient_export

namespace quendal {

ExportThread::ExportThread(const QString& folder, const QString& patnum, const QJsonObject& record, QObject* parent)
    : QObject(parent), folder_(folder), patnum_(patnum), record_(record)
{
}

void ExportThread::cancel()
{
    // Nothing sets the flag back, so each run needs a new object.
    cancel_->store(true);
}

void ExportThread::start()
{
    QPointer<ExportThread> self(this);
    // The pointer is tested inside the posted function, on the GUI thread, and not on the worker,
    // where the object could vanish between test and use.
    const auto post = [self](auto fn) {
        WorkerKeeper::post_to_gui([self, fn] {
            if (self)
                fn(self.data());
        });
    };
    // The job captures copies instead of `this`, because the object may be destroyed while files
    // are still being copied.
    WorkerKeeper::instance().start(
        [post, folder = folder_, patnum = patnum_, cancel = cancel_] {
            patient_export::RunHooks hooks;
            // A raw pointer is enough here: the captured shared_ptr keeps the flag alive until
            // run() has returned.
            hooks.cancel = cancel.get();
            hooks.status = [post](const QString& s) { post([s](ExportThread* t) { Q_EMIT t->status(s); }); };
            hooks.progress = [post](int c, int n) { post([c, n](ExportThread* t) { Q_EMIT t->progress(c, n); }); };
            const patient_export::RunResult r = patient_export::run(folder, patnum, hooks);
            post([r](ExportThread* t) { Q_EMIT t->finished(r.success, r.message); });
        },
        QStringLiteral("patient-export"));
}

} // namespace quendal
