/*
 * Brings over the data of an older installation: a database dump first, then the PDFs below a
 * folder, each filed under a patient number read from its name or folders. ImportThread::start()
 * copies the job to a worker, where run_import() restores the dump, collects the files and passes
 * each to file_patfile() or file_document(). Both ask the server about the patient and return a
 * Filing, which becomes a counter and a message line. Events go back as functions posted to the
 * GUI thread, which clear running_ and emit the signals; the stop flag travels the other way.
 */
#include "archive/legacyimport/import_thread.h"

#include "archive/legacyimport/container_runner.h"
#include "archive/legacyimport/legacy_restore.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/process/logging.h"
#include "core/worker_keeper.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QMutex>
#include <QPointer>

#include <algorithm>

namespace quendal {

namespace {

const Logger import_thread_logger("quendal.legacy_import");

// Python's int() on ASCII text: blanks around, an optional sign, digits.
std::optional<qint64> whole_number(QStringView text)
{
    const QString t = text.trimmed().toString();
    if (t.isEmpty())
        return std::nullopt;
    qsizetype i = 0;
    if (t[0] == QLatin1Char('+') || t[0] == QLatin1Char('-'))
        i = 1;
    // A sign alone is not a number.
    if (i >= t.size())
        return std::nullopt;
    // Only ASCII digits pass, so "12a" and "1 2" are rejected. Digits that exceed the qint64 range
    // get through here and fail in toLongLong() below.
    for (qsizetype k = i; k < t.size(); ++k)
        if (t[k] < QLatin1Char('0') || t[k] > QLatin1Char('9'))
            return std::nullopt;
    bool ok = false;
    const qint64 n = t.toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

} // namespace

// "0815_brief.pdf" gives 815 from the name. For "/alt/2021/4711/brief.pdf" the name has no number,
// so the folders are tried from the innermost outwards and 4711 wins over 2021. The name may yield
// zero or a negative number; a folder must be above 0.
std::optional<qint64> extract_patnum(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    const qsizetype underscore = name.indexOf(QLatin1Char('_'));
    // Without an underscore the whole name is tested, extension included, so "4711.pdf" gives
    // nothing here and the folders decide.
    if (auto n = whole_number(underscore < 0 ? QStringView(name) : QStringView(name).left(underscore)))
        return n;
    const QStringList parts = QDir::fromNativeSeparators(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (auto it = parts.crbegin(); it != parts.crend(); ++it)
        if (auto n = whole_number(*it); n && *n > 0)
            return n;
    return std::nullopt;
}

namespace legacy {

namespace {

// Guards folder_override, which the worker reads while another thread may set it.
QMutex folder_mutex;
QString folder_override;

QString now_iso()
{
    return clock().now().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

// Failed is kept apart from Unknown so that an unreachable server does not read as a missing
// patient. Unknown ends up among the skipped files, Failed among the errors.
enum class PatientCheck { Known, Unknown, Failed };

// GET "patients/num/<n>": a 404 or an empty answer is an unknown patient,
// any other failure a failed check.
PatientCheck check_patient(qint64 patnum, QString& reason)
{
    const servcon::ApiReply read =
        servcon::send_request("GET", QStringLiteral("patients/num/") + encode_segment(QString::number(patnum)));
    // "No content" names no patient either; a page that is not JSON (a
    // proxy's HTML) says nothing either way.
    if (!read.ok && (read.http_status == 404 || read.http_status == 204))
        return PatientCheck::Unknown;
    if (!read.ok) {
        // From 400 upwards the status itself is the reason; below that, as when no HTTP answer
        // came, the reply's own error text is used.
        reason = read.http_status >= 400 ? QStringLiteral("HTTP %1").arg(read.http_status) : read.error();
        return PatientCheck::Failed;
    }
    const QJsonValue* v = &read.value;
    // Null, {}, [] and "" count as empty. Another value, even 0 or false, makes the patient Known.
    const bool empty = v->isNull() || (v->isObject() && v->toObject().isEmpty())
                       || (v->isArray() && v->toArray().isEmpty()) || (v->isString() && v->toString().isEmpty());
    return empty ? PatientCheck::Unknown : PatientCheck::Known;
}

// The outcome of one file. A default Filing means Imported, which is why the filing functions
// return empty braces on success.
struct Filing {
    enum class Kind { Imported, Skipped, Error };
    Kind kind = Kind::Imported;
    QString line; // the problem, without the file name
};

Filing skipped(const QString& line)
{
    return {Filing::Kind::Skipped, line};
}

QString unknown_patient(qint64 patnum)
{
    return quendal::tr("Patient {0} nicht auf dem Server").replace(QStringLiteral("{0}"), QString::number(patnum));
}

// The reason is inserted last, so a "{0}" within it stays as it is.
Filing check_failed(qint64 patnum, const QString& reason)
{
    return {Filing::Kind::Error, quendal::tr("Patient {0} konnte nicht geprüft werden ({1})")
                                     .replace(QStringLiteral("{0}"), QString::number(patnum))
                                     .replace(QStringLiteral("{1}"), reason)};
}

// "<name> (2).pdf" for the second copy of a name, keeping the extension's case.
QString numbered(const QString& name, int k)
{
    if (k == 1)
        return name;
    // Takes the last four characters as the extension. This holds because collect_pdfs() passes
    // only names that end in ".pdf"; "a.PDF" with k = 3 becomes "a (3).PDF".
    const qsizetype dot = name.size() - 4;
    return name.left(dot) + QStringLiteral(" (%1)").arg(k) + name.mid(dot);
}

// Copies `source` under `name` into `folder` without replacing a file; the
// copy keeps the source's timestamps. Empty on failure.
QString copy_unique(const QString& source, const QString& folder, const QString& name)
{
    const QFileInfo info(source);
    for (int k = 1; k <= 1000; ++k) {
        const QString target = folder + QLatin1Char('/') + numbered(name, k);
        if (QFileInfo::exists(target))
            continue;
        // QFile::copy() does not overwrite, so it also fails when the name was taken after the
        // test above. If the target now exists the next number is tried; otherwise the failure is
        // final.
        if (!QFile::copy(source, target)) {
            if (QFileInfo::exists(target))
                continue; // taken meanwhile
            return {};
        }
        QFile copy(target);
        // File times can be set only on an open file. If opening fails, the copy still counts but
        // keeps its own times.
        if (copy.open(QIODevice::ReadWrite)) {
            copy.setFileTime(info.lastModified(), QFileDevice::FileModificationTime);
            copy.setFileTime(info.lastRead(), QFileDevice::FileAccessTime);
        }
        return target;
    }
    return {};
}

// A failed check returns before anything is written. An unknown patient is acted on only after the
// copy, so that file lies in the folder without a record and counts as skipped. A record the
// server rejects leaves its copy in place too.
Filing file_patfile(const QString& path, qint64 patnum)
{
    QString reason;
    const PatientCheck known = check_patient(patnum, reason);
    if (known == PatientCheck::Failed)
        return check_failed(patnum, reason);
    const QString folder = patfiles_folder();
    if (!QDir().mkpath(folder)) {
        console(QStringLiteral("[Import] Ordner nicht anlegbar: ") + folder);
        return skipped(quendal::tr("Ordner {0} nicht anlegbar").replace(QStringLiteral("{0}"), folder));
    }
    // One clock reading serves the file name and the record, so the two agree. The name starts
    // with the patient number and an underscore, the form extract_patnum() reads.
    const QDateTime now = clock().now();
    const QString name = QStringLiteral("%1_%2_%3")
                             .arg(QString::number(patnum), now.toString(QStringLiteral("yyyyMMdd_HHmmss")),
                                  QFileInfo(path).fileName());
    const QString copy = copy_unique(path, folder, name);
    if (copy.isEmpty()) {
        console(QStringLiteral("[Import] Kopieren fehlgeschlagen: ") + path);
        return skipped(quendal::tr("Kopieren in den Patientenordner fehlgeschlagen"));
    }
    if (known == PatientCheck::Unknown)
        return skipped(unknown_patient(patnum));
    const QString stamp = now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    // Carries the path of the copy, not its content, and the patient number as a JSON number;
    // file_document() sends the number as a string.
    const QJsonObject record{{QStringLiteral("patnum"), patnum},
                             {QStringLiteral("file"), copy},
                             {QStringLiteral("diagnose"), QString()},
                             {QStringLiteral("sender"), QString()},
                             {QStringLiteral("specialization"), QString()},
                             {QStringLiteral("doctor"), QString()},
                             {QStringLiteral("opendev"), QString()},
                             {QStringLiteral("password"), QString()},
                             {QStringLiteral("client"), QStringLiteral("Import aus altem System")},
                             {QStringLiteral("date"), stamp},
                             {QStringLiteral("created"), stamp},
                             {QStringLiteral("modified"), stamp},
                             {QStringLiteral("source"), QStringLiteral("Import")},
                             {QStringLiteral("desc"), QStringLiteral("Importiert aus: ") + path},
                             {QStringLiteral("rating"), 0},
                             {QStringLiteral("checked"), false},
                             {QStringLiteral("opened"), false}};
    if (const servcon::ApiReply r = servcon::create_jsondata(QString(), QStringLiteral("patfiles/import"), record); !r.ok) {
        console(QStringLiteral("[Import] Server hat die Datei nicht angenommen: %1 (%2)").arg(path, r.error()));
        return skipped(quendal::tr("Der Server hat die Datei nicht angenommen"));
    }
    return {};
}

// Returns for an unknown patient before reading the file, and writes nothing on this machine: the
// content itself travels in the record.
Filing file_document(const QString& path, qint64 patnum)
{
    QString reason;
    const PatientCheck known = check_patient(patnum, reason);
    if (known == PatientCheck::Failed)
        return check_failed(patnum, reason);
    if (known == PatientCheck::Unknown)
        return skipped(unknown_patient(patnum));
    QFile f(path);
    QByteArray bytes;
    if (f.open(QIODevice::ReadOnly))
        bytes = f.readAll();
    // readAll() cannot report an error, so a read that breaks off shows only in error(). Without
    // this test a truncated file would be sent as complete.
    if (!f.isOpen() || f.error() != QFileDevice::NoError) {
        console(QStringLiteral("[Import] Datei nicht lesbar: ") + path);
        return skipped(quendal::tr("Datei nicht lesbar"));
    }
    // The file is held in memory whole and again as Base64, which turns every 3 bytes into 4
    // characters.
    const QJsonObject record{{QStringLiteral("patnum"), QString::number(patnum)},
                             {QStringLiteral("documentname"), QFileInfo(path).fileName()},
                             {QStringLiteral("file"), QString::fromLatin1(bytes.toBase64())},
                             {QStringLiteral("filetype"), QStringLiteral("application/pdf")},
                             {QStringLiteral("source"), QStringLiteral("Import aus altem System")},
                             {QStringLiteral("created"), now_iso()}};
    if (const servcon::ApiReply r = servcon::create_jsondata(QString(), QStringLiteral("documents/import"), record); !r.ok) {
        console(QStringLiteral("[Import] Server hat die Datei nicht angenommen: %1 (%2)").arg(path, r.error()));
        return skipped(quendal::tr("Der Server hat die Datei nicht angenommen"));
    }
    return {};
}

} // namespace

QString patfiles_folder()
{
    QMutexLocker lock(&folder_mutex);
    // An empty override stands for the default, so setting an empty folder restores it.
    return folder_override.isEmpty() ? QStringLiteral("/storage/quendal/patfiles") : folder_override;
}

void set_patfiles_folder(const QString& folder)
{
    QMutexLocker lock(&folder_mutex);
    folder_override = folder;
}

QStringList collect_pdfs(const QString& dir)
{
    QStringList files;
    // Hidden files are included. The suffix is tested in the loop to accept any case.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
            files << path;
    }
    // The iterator promises no order; sorting gives the same files the same sequence in each run.
    std::sort(files.begin(), files.end());
    return files;
}

void run_import(const ImportJob& job, const ImportEvents& events)
{
    try {
        int imported = 0, skipped_files = 0, errors = 0;
        QJsonArray lines;
        bool restored = false;
        QString restore_error;

        // A path that does not exist is treated like an empty one. A failed restore does not end
        // the run: it is logged, noted among the lines, and the PDFs still follow.
        if (!job.db_backup_path.isEmpty() && QFileInfo::exists(job.db_backup_path)) {
            events.progress(0, 100, quendal::tr("Importiere Datenbank-Backup..."));
            // The returned shared_ptr lives to the end of this statement, so the runner survives
            // the restore even if another one is set meanwhile.
            const Restore r = restore_dump(*container_runner(), job.db_backup_path);
            if (r.ok) {
                restored = true;
                events.progress(25, 100, quendal::tr("Datenbank erfolgreich importiert"));
            } else {
                restore_error = r.error;
                import_thread_logger.error(QStringLiteral("Datenbank-Import: ") + r.error);
                lines.append(quendal::tr("Datenbank-Import: {0}").replace(QStringLiteral("{0}"), r.error));
            }
        }

        QStringList files;
        if (!job.import_dir.isEmpty() && QFileInfo(job.import_dir).isDir()) {
            events.progress(30, 100, quendal::tr("Sammle PDF-Dateien..."));
            files = collect_pdfs(job.import_dir);
        }
        const int total = int(files.size());
        // Captures by reference, so the counters are read at the time of the call. After a stop,
        // imported, skipped and errors add up to less than total.
        const auto stats = [&] {
            return QJsonObject{{QStringLiteral("total"), total},
                               {QStringLiteral("imported"), imported},
                               {QStringLiteral("skipped"), skipped_files},
                               {QStringLiteral("errors"), errors},
                               {QStringLiteral("error_files"), lines},
                               {QStringLiteral("db_restored"), restored},
                               {QStringLiteral("files_copied"), imported}};
        };
        // Without PDFs the restore alone decides: if it succeeded the run finishes with zero
        // counts, otherwise it ends in an error that includes the restore's message, if there is
        // one.
        if (total == 0) {
            if (!restored) {
                QString text = quendal::tr("Keine PDF-Dateien im angegebenen Verzeichnis gefunden.");
                if (!restore_error.isEmpty())
                    text += QLatin1Char('\n') + quendal::tr("Datenbank-Import: {0}").replace(QStringLiteral("{0}"), restore_error);
                events.error(text);
                return;
            }
            events.progress(100, 100, quendal::tr("Import abgeschlossen"));
            events.finished(stats());
            return;
        }

        const bool patfiles = job.import_mode == QLatin1String("patfiles");
        for (int i = 0; i < total; ++i) {
            // Asked between files, so a file that has been started is handled to its end.
            // stop_asked may be unset; the other three events are called untested and must be set.
            if (events.stop_asked && events.stop_asked())
                break;
            const QString& path = files[i];
            const QString name = QFileInfo(path).fileName();
            // Files share the range from 30 up to just below 100: four files report 30, 47, 65 and
            // 82. The product is formed in qint64 so that a large count cannot overflow int.
            events.progress(30 + int(qint64(i) * 70 / total), 100,
                            quendal::tr("Importiere: {0}").replace(QStringLiteral("{0}"), name));
            // An exception costs only the current file, which counts as an error, and the loop
            // goes on.
            try {
                const std::optional<qint64> patnum = extract_patnum(path);
                if (!patnum) {
                    ++skipped_files;
                    lines.append(name + QStringLiteral(": ") + quendal::tr("Keine Patientennummer gefunden"));
                    continue;
                }
                const Filing f = patfiles ? file_patfile(path, *patnum) : file_document(path, *patnum);
                switch (f.kind) {
                case Filing::Kind::Imported:
                    ++imported;
                    break;
                case Filing::Kind::Skipped:
                    ++skipped_files;
                    if (!f.line.isEmpty())
                        lines.append(name + QStringLiteral(": ") + f.line);
                    break;
                case Filing::Kind::Error:
                    ++errors;
                    lines.append(name + QStringLiteral(": ") + f.line);
                    break;
                }
            } catch (...) {
                ++errors;
                lines.append(name + QStringLiteral(": ") + what_of_current());
            }
        }
        // A stopped run ends here as well, as finished and not as an error.
        events.finished(stats());
    } catch (...) {
        // Takes exceptions from outside the per-file block, such as from the restore or the
        // collecting, and ends the run.
        events.error(quendal::tr("Kritischer Fehler: {0}").replace(QStringLiteral("{0}"), what_of_current()));
    }
}

} // namespace legacy

// job_ is filled by position, so the three values must follow the field order of ImportJob.
ImportThread::ImportThread(const QString& import_dir, const QString& import_mode, bool /*overwrite_existing*/,
                           const QString& db_backup_path, const QVariantMap& /*db_config*/, bool /*is_old_version*/,
                           QObject* parent)
    : QObject(parent), job_{import_dir, import_mode, db_backup_path}
{
}

void ImportThread::start()
{
    // running_ is a plain bool that the posted functions clear on the GUI thread, so start()
    // belongs on that thread too. A second call during a run does nothing.
    if (running_)
        return;
    running_ = true;
    // Clears a stop left from an earlier run, which would otherwise end this one before its first
    // file. It also means that a stop() before start() has no effect.
    stop_->store(false);
    // The object may be deleted while the worker runs. The pointer is therefore tested inside the
    // posted function, on the GUI thread, and not on the worker.
    QPointer<ImportThread> self(this);
    const auto post = [self](std::function<void(ImportThread*)> fn) {
        WorkerKeeper::post_to_gui([self, fn = std::move(fn)] {
            if (self)
                fn(self);
        });
    };
    legacy::ImportEvents events;
    events.progress = [post](int current, int total, const QString& message) {
        post([=](ImportThread* t) { Q_EMIT t->progress(current, total, message); });
    };
    events.finished = [post](const QJsonObject& stats) {
        post([=](ImportThread* t) {
            // Cleared before the signal, so that a slot connected to it can call start() again at
            // once. The error event below keeps the same order.
            t->running_ = false;
            Q_EMIT t->finished(stats);
        });
    };
    events.error = [post](const QString& message) {
        post([=](ImportThread* t) {
            t->running_ = false;
            Q_EMIT t->error(message);
        });
    };
    // Holds its own reference to the flag, so it stays valid after the object is gone. Deleting
    // the object does not set the flag.
    events.stop_asked = [flag = stop_] { return flag->load() || stop_requested(); };
    // Job and events are captured by value; the worker never touches the object's members
    // directly.
    WorkerKeeper::instance().start([job = job_, events] { legacy::run_import(job, events); },
                                   QStringLiteral("ImportThread"));
}

// Only sets the flag and returns at once; is_running() stays true until the closing event has
// reached the GUI thread.
void ImportThread::stop()
{
    stop_->store(true);
}

} // namespace quendal
