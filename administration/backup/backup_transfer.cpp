/*
 * Sends the backup requests, turns their results into Answers and German box texts, and streams a
 * backup download to disk. get(), post_json() and upload() build a request and pass it to
 * exchange(), which blocks until the transfer ends and classifies the result through
 * from_result(). The text helpers then read the decoded body, and the raw one where key order
 * matters. Downloads take their own path: BackupDownloadWorker::start() copies its inputs into a
 * WorkerKeeper job, run_download() streams the body through an AtomicFileWriter and returns an
 * Outcome, and progress and result are posted back to the GUI thread.
 */
#include "administration/backup/backup_transfer.h"

#include "core/net/servcon.h"

#include "core/clock.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/net/direct_api.h"
#include "core/paths.h"
#include "core/process/logging.h"
#include "core/worker_keeper.h"
#include "forms/submissions/submission_model.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

#include <cstdio>

namespace quendal::backup {

namespace {

const Logger& backup_transfer_log()
{
    static const Logger l("quendal.backup");
    return l;
}

constexpr qint64 kPiece = 1024 * 1024;        // written to disk at a time
constexpr qint64 kProgressStep = 16 * kPiece; // a progress report per 16 MiB
constexpr qint64 kJsonCap = kPiece;           // a JSON answer is small

QString two_decimals(const QJsonValue& v)
{
    // A missing or non-numeric value counts as 0 and gives "0.00"; 12.5 gives "12.50".
    return QString::number(v.toDouble(), 'f', 2);
}

} // namespace

std::chrono::milliseconds timeout(const char* name)
{
    using namespace std::chrono;
    int fallback = 10000;
    // The QByteArray makes the comparisons below work on the characters; comparing two `const
    // char*` would only compare addresses.
    const QByteArray n(name);
    if (n == kCreateConnectTimeout)
        fallback = 15000;
    else if (n == kReadTimeout)
        fallback = int(duration_cast<milliseconds>(BackupDownloadWorker::READ_TIMEOUT).count());
    else if (n == kVerifyTimeout)
        fallback = 60000;
    else if (n == kRestoreTimeout)
        fallback = 300000;
    else if (n == kWriteTimeout)
        fallback = 30000;
    // The fallback is in milliseconds: the read limit of 21,600 s becomes 21,600,000, which still
    // fits an int. A name not listed above, kRequestTimeout among them, falls back to 10,000.
    return milliseconds(interval_ms(name, fallback));
}

QString http_failure_text(int status, const QByteArray& body)
{
    QString text = QStringLiteral("HTTP %1").arg(status);
    const std::optional<QJsonValue> json = parse_json(body);
    if (json && json->isObject()) {
        // With status 422 and {"detail": "abc"} the text is "HTTP 422: abc". A body that is no
        // JSON object, or a detail of blanks only, leaves "HTTP 422".
        const QString detail = json_text(json->toObject().value(QStringLiteral("detail")));
        if (!detail.trimmed().isEmpty())
            text += QStringLiteral(": ") + detail;
    }
    return text;
}

QString default_folder()
{
    const QString folder = data_dir() + QStringLiteral("/backups");
    // The folder has to exist before its permissions can be set. Both steps run on each call, so a
    // folder that already existed with wider rights is narrowed as well.
    ensure_private_dir(folder);
    // Backups hold every patient's data: the folder stays the owner's.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return folder;
}

QString default_file_path()
{
    // The stamp runs from the year down to the second, so names sort by time, and calls within the
    // same second give the same path. Only the folder is created here, not the file.
    return default_folder() + QStringLiteral("/quendal_backup_")
           + clock().now().toString(QStringLiteral("yyyyMMdd_HHmmss")) + QStringLiteral(".enc");
}

namespace {

// A transport failure is settled first and returns without status or body; only a completed
// exchange goes on to have its status and content judged. `unanswered` is filled in for both.
Answer from_result(const http::Result& res)
{
    Answer a;
    a.unanswered = res.unanswered();
    switch (res.failure) {
    case http::Failure::None:
        break;
    case http::Failure::Timeout:
        a.kind = Answer::Kind::Timeout;
        a.error = quendal::tr("Der Server hat nicht rechtzeitig geantwortet.");
        return a;
    case http::Failure::Connect:
        a.kind = Answer::Kind::Unreachable;
        a.error = direct::unreachable_text();
        return a;
    default:
        a.kind = Answer::Kind::Error;
        a.error = http::failure_text(res);
        return a;
    }
    a.status = res.response.status;
    // The raw bytes are kept beside the decoded value because QJsonObject sorts its keys, and
    // metadata_lines() needs the server's order.
    a.raw = res.response.content;
    // Undefined marks a body that is not JSON. A default QJsonValue would be null, which the check
    // below could not tell from a literal `null` sent by the server.
    if (const std::optional<QJsonValue> json = res.response.json())
        a.json = *json;
    else
        a.json = QJsonValue(QJsonValue::Undefined);
    if (a.status == 200 && a.json.isUndefined() && !a.raw.trimmed().isEmpty()) {
        // A page in place of the server's answer (a proxy's login) confirms
        // nothing and holds no values; an empty one is a bare confirmation.
        a.kind = Answer::Kind::Error;
        a.error = servcon::unexpected_answer_text();
    } else if (a.status == 200) {
        // Ok covers only the status and the form of the body. An answer of {"success": false}
        // lands here too, so callers have to look at `success` themselves.
        a.kind = Answer::Kind::Ok;
    } else {
        a.kind = Answer::Kind::Http;
        a.error = http_failure_text(a.status, a.raw);
    }
    return a;
}

} // namespace

Answer exchange(const http::Request& request)
{
    return from_result(http::perform(request));
}

Answer get(const QString& path)
{
    return exchange(direct::request("GET", path, std::nullopt, timeout(kRequestTimeout)));
}

Answer post_json(const QString& path, const QJsonObject& body, std::chrono::milliseconds limit)
{
    return exchange(direct::request("POST", path, QJsonValue(body), limit));
}

Answer upload(const QString& path, const QString& file, const QString& password, std::chrono::milliseconds limit,
              const QString& filename, const std::atomic<bool>* cancel, std::function<void()> sending)
{
    const QFileInfo info(file);
    // Both early returns in this function leave status 0 and `unanswered` false, which tells the
    // caller that nothing was sent.
    if (!info.exists() || !info.isFile()) {
        Answer a;
        a.kind = Answer::Kind::NotFound;
        a.error = quendal::tr("Die Backup-Datei wurde nicht gefunden.");
        return a;
    }
    auto body = std::make_shared<http::MultipartBody>();
    if (!body->add_file_from_disk(QStringLiteral("file"), filename.isEmpty() ? info.fileName() : filename, file,
                                  "application/octet-stream")) {
        Answer a;
        a.kind = Answer::Kind::Error;
        a.error = quendal::tr("Die Backup-Datei kann nicht gelesen werden.");
        return a;
    }
    body->add_field(QStringLiteral("password"), password.toUtf8());
    http::Request r = direct::request("POST", path, std::nullopt, limit);
    r.multipart = body;
    r.cancel = cancel;
    // The progress callback refers to `announced` and `sending` by reference, which holds because
    // exchange() returns only after the transfer, while both still exist. Reports of 0, 65536 and
    // 131072 bytes sent call `sending` once, at 65536.
    bool announced = false;
    if (sending)
        r.progress = [&announced, &sending](qint64, qint64 sent) {
            if (sent > 0 && !announced) {
                announced = true;
                sending();
            }
        };
    return exchange(r);
}

QString metadata_lines(const Answer& answer)
{
    // A `metadata` that is missing or no object becomes an empty object here and gives an empty
    // text.
    const QJsonObject metadata = answer.object().value(QStringLiteral("metadata")).toObject();
    if (metadata.isEmpty())
        return {};
    QStringList order;
    // The answer is wrapped as a one-element array, so the first text found is this answer's
    // `metadata`. For {"version": 2, "created": 1} it yields version before created, where keys()
    // would give created first.
    const QList<QByteArray> texts =
        forms::submissions::member_texts(QByteArray('[' + answer.raw + ']'), u"metadata");
    if (!texts.isEmpty())
        order = forms::submissions::object_key_order(texts.first());
    // Keys the raw text did not yield are added at the end, and the loop below skips keys the
    // decoded object lacks. The decoded object thus decides which lines appear, the raw text only
    // their order.
    for (const QString& key : metadata.keys())
        if (!order.contains(key))
            order << key;
    QStringList lines;
    for (const QString& key : std::as_const(order))
        if (metadata.contains(key))
            lines << QStringLiteral("• %1: %2").arg(key, json_text(metadata.value(key)));
    return lines.join(QLatin1Char('\n'));
}

QString verify_success_text(const Answer& answer)
{
    const QJsonObject o = answer.object();
    // The numbers go in after translation, so the catalogue needs just one entry with {0} for each
    // sentence.
    QString text = quendal::tr("Backup ist gültig!") + QStringLiteral("\n\n")
                   + quendal::tr("Größe: {0} MB").replace(QStringLiteral("{0}"), two_decimals(o.value("size_mb")))
                   + QLatin1Char('\n')
                   + quendal::tr("Dateien: {0}").replace(QStringLiteral("{0}"), json_text(o.value("files_count")));
    const QString lines = metadata_lines(answer);
    if (!lines.isEmpty())
        text += QStringLiteral("\n\n") + quendal::tr("Backup-Informationen:") + QLatin1Char('\n') + lines;
    return text;
}

QString restore_success_text(const Answer& answer, bool restart_line)
{
    const QJsonObject o = answer.object();
    // Database and files are judged separately, so a restore reported as successful can still show
    // "Dateien: Fehler".
    QString text = quendal::tr("Backup erfolgreich wiederhergestellt!") + QStringLiteral("\n\n")
                   + (json_truthy(o.value("database_restored")) ? quendal::tr("Datenbank: OK")
                                                                 : quendal::tr("Datenbank: Fehler"))
                   + QLatin1Char('\n')
                   + (json_truthy(o.value("files_restored")) ? quendal::tr("Dateien: OK") : quendal::tr("Dateien: Fehler"));
    const QString lines = metadata_lines(answer);
    if (!lines.isEmpty())
        text += QStringLiteral("\n\n") + quendal::tr("Wiederhergestellte Daten:") + QLatin1Char('\n') + lines;
    if (restart_line)
        text += QStringLiteral("\n\n") + quendal::tr("Wichtig: Bitte starten Sie die Anwendung neu!");
    return text;
}

} // namespace quendal::backup

namespace quendal {

namespace {

// With an empty `kind` the worker emits done(result); otherwise it emits failed(kind, message) and
// `result` is not used.
struct Outcome {
    QString kind; // empty: done
    QString message;
    QJsonObject result;
};

// The whole download on the calling thread. Reports progress through
// `report`; the partial file is gone when it returns.
Outcome run_download(const QString& url, const HeaderList& headers, const QString& password, const QString& target,
                     const std::atomic<bool>* cancel, const std::function<void(int)>& report)
{
    // Replaces the chosen file only once the whole backup is there.
    AtomicFileWriter out(target);
    // `pending` collects received bytes until a full piece is there. `written` counts only what
    // the writer accepted; progress and the final length check rest on it.
    QByteArray pending;
    QByteArray json_body;
    qint64 written = 0;
    int status = 0;
    QByteArray announced;
    bool file_body = false;
    QString write_error;

    // With 2.5 MiB pending, flush(false) writes two pieces and keeps 0.5 MiB, while flush(true)
    // writes the rest too. On a failed write the writer's reason is kept in write_error.
    const auto flush = [&](bool all) {
        while (pending.size() >= backup::kPiece || (all && !pending.isEmpty())) {
            const qint64 n = std::min<qint64>(pending.size(), backup::kPiece);
            if (!out.write(pending.constData(), n)) {
                write_error = out.error();
                return false;
            }
            const qint64 before = written;
            written += n;
            pending.remove(0, n);
            // The integer division changes only when a 16 MiB mark is crossed: going from 15 to 16
            // MiB turns 0 into 1 and reports 16, going from 16 to 17 stays at 1 and reports
            // nothing.
            if (written / backup::kProgressStep > before / backup::kProgressStep)
                report(int(written / backup::kPiece));
        }
        return true;
    };

    http::Request r;
    r.method = "POST";
    r.url = url;
    r.headers = headers;
    r.headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
    // `download` asks for the file in the answer, but a JSON answer naming a path on the server is
    // handled as well, at the end of this function.
    r.body = QJsonDocument(QJsonObject{{QStringLiteral("password"), password}, {QStringLiteral("download"), true}})
                 .toJson(QJsonDocument::Compact);
    r.connect_timeout = backup::timeout(backup::kCreateConnectTimeout);
    r.timeout = backup::timeout(backup::kReadTimeout);
    r.cancel = cancel;
    // The headers decide where the body goes before its first byte reaches the sink. Only a 200
    // with the octet-stream type is written to disk; error pages and JSON stay in memory.
    r.on_body_start = [&](int code, const HeaderList& hs) {
        status = code;
        QByteArray type;
        for (const auto& h : hs) {
            if (h.first.compare("Content-Type", Qt::CaseInsensitive) == 0)
                type = h.second.toLower();
            else if (h.first.compare("Content-Length", Qt::CaseInsensitive) == 0)
                announced = h.second.trimmed();
        }
        file_body = code == 200 && type.contains("application/octet-stream");
    };
    r.sink = [&](const char* data, qsizetype size) {
        if (!file_body) {
            // Returning false ends the transfer with Failure::Refused. The cap keeps an endless or
            // oversized answer that is no backup from filling memory.
            if (json_body.size() + size > backup::kJsonCap)
                return false;
            json_body.append(data, size);
            return true;
        }
        // The file is opened with the first backup bytes, so an error or JSON answer creates no
        // partial file.
        if (!out.is_open() && !out.open()) {
            write_error = out.error();
            return false;
        }
        pending.append(data, size);
        return flush(false);
    };

    const http::Result res = http::perform(r);
    Outcome o;
    const QString interrupted = quendal::tr("Die Übertragung wurde unterbrochen (Datei unvollständig).");
    // Every return below goes through finish(), so no exit leaves the partial file behind.
    const auto finish = [&](Outcome result) {
        out.discard(); // nothing once committed
        return result;
    };

    switch (res.failure) {
    case http::Failure::None:
        break;
    case http::Failure::Timeout:
        return finish({QStringLiteral("timeout"), QString(), {}});
    case http::Failure::Truncated:
        return finish({QStringLiteral("error"), interrupted, {}});
    case http::Failure::Connect:
        return finish({QStringLiteral("error"), direct::unreachable_text(), {}});
    case http::Failure::Cancelled:
        return finish({QStringLiteral("error"), quendal::tr("Der Download wurde abgebrochen."), {}});
    case http::Failure::Refused:
        // The sink refuses for two reasons, and write_error tells them apart: set, the disk was
        // the cause; empty, the answer exceeded the JSON cap.
        if (!write_error.isEmpty())
            return finish({QStringLiteral("error"),
                           quendal::tr("Die Datei konnte nicht geschrieben werden: {0}")
                               .replace(QStringLiteral("{0}"), write_error),
                           {}});
        return finish({QStringLiteral("error"), quendal::tr("Unerwartete Antwort des Servers."), {}});
    default:
        return finish({QStringLiteral("error"), http::failure_text(res), {}});
    }

    if (res.response.status != 200) {
        // With a sink in place the error body has usually been collected in json_body, so that is
        // used when the response itself carries none.
        const QByteArray body = res.response.content.isEmpty() ? json_body : res.response.content;
        return finish({QStringLiteral("http"), backup::http_failure_text(res.response.status, body), {}});
    }

    if (file_body) {
        // A backup body of zero bytes never reaches the sink, so the file may still be unopened
        // here.
        if (!out.is_open() && !out.open())
            write_error = out.error();
        // The last part, smaller than a piece, is still in memory and has to be written before the
        // lengths are compared.
        if (write_error.isEmpty())
            flush(true);
        if (!write_error.isEmpty())
            return finish({QStringLiteral("error"),
                           quendal::tr("Die Datei konnte nicht geschrieben werden: {0}")
                               .replace(QStringLiteral("{0}"), write_error),
                           {}});
        // The check applies only if the server announced a purely numeric length. With 1048576
        // announced and 1000000 written the download counts as interrupted, and the chosen file
        // stays as it was.
        bool digits = !announced.isEmpty();
        for (const char c : std::as_const(announced))
            digits = digits && c >= '0' && c <= '9';
        if (digits && announced.toLongLong() != written)
            return finish({QStringLiteral("error"), interrupted, {}});
        // The chosen file is either the old one or the complete new one.
        if (!out.commit())
            return finish({QStringLiteral("error"),
                           quendal::tr("Die Datei konnte nicht geschrieben werden: {0}").replace(QStringLiteral("{0}"), out.error()),
                           {}});
        // The size is counted in units of 1024 * 1024 bytes: 1572864 bytes give 1.5.
        return finish({QString(), QString(),
                       QJsonObject{{QStringLiteral("file"), target},
                                   {QStringLiteral("size_mb"), double(written) / double(backup::kPiece)}}});
    }

    // Reached with status 200 and a body that is no file. On success the result carries
    // `server_path` instead of `file`, which is how a receiver of done() tells the two cases
    // apart.
    const std::optional<QJsonValue> json = parse_json(json_body);
    if (!json || !json->isObject())
        return finish({QStringLiteral("error"), quendal::tr("Unerwartete Antwort des Servers."), {}});
    const QJsonObject answer = json->toObject();
    if (json_truthy(answer.value(QStringLiteral("success"))))
        return finish({QString(), QString(),
                       QJsonObject{{QStringLiteral("server_path"), json_text(answer.value(QStringLiteral("backup_path")))},
                                   {QStringLiteral("size_mb"), answer.value(QStringLiteral("size_mb")).toDouble(0)}}});
    QString error = json_text(answer.value(QStringLiteral("error")));
    if (error.isEmpty())
        error = quendal::tr("Unbekannter Fehler");
    return finish({QStringLiteral("error"), error, {}});
}

} // namespace

BackupDownloadWorker::BackupDownloadWorker(const QString& url, const HeaderList& headers, const QString& password,
                                           const QString& file_path, QObject* parent)
    : QObject(parent), url_(url), headers_(headers), password_(password), file_path_(file_path)
{
}

BackupDownloadWorker::~BackupDownloadWorker()
{
    // This only sets the flag and does not wait for the job, which works on its own copies and
    // finds its QPointer null when it wants to report.
    cancel();
}

void BackupDownloadWorker::start()
{
    if (running_)
        return;
    running_ = true;
    QPointer<BackupDownloadWorker> self(this);
    const auto cancel = cancel_;
    // The job uses these copies and never reads the members, since the object may be deleted on
    // the GUI thread during the download.
    const QString url = url_, target = file_path_, password = password_;
    const HeaderList headers = headers_;
    WorkerKeeper::instance().start(
        [self, cancel, url, target, password, headers] {
            // run_download() calls this on the worker thread, so the pointer is tested and the
            // signal emitted only after the hop to the GUI thread.
            const auto report = [self](int mib) {
                WorkerKeeper::post_to_gui([self, mib] {
                    if (self)
                        Q_EMIT self->progress(mib);
                });
            };
            const Outcome o = run_download(url, headers, password, target, cancel.get(), report);
            // Only the kind is logged; the message goes to the receiver of failed().
            if (!o.kind.isEmpty())
                backup::backup_transfer_log().info(QStringLiteral("Backup-Download fehlgeschlagen (%1)").arg(o.kind));
            WorkerKeeper::post_to_gui([self, o] {
                if (!self)
                    return;
                // Cleared before the signals so that a slot sees is_running() as false and may
                // call start() again. Nothing touches the object after the emit, so a slot may
                // also delete it.
                self->running_ = false;
                if (o.kind.isEmpty())
                    Q_EMIT self->done(o.result);
                else
                    Q_EMIT self->failed(o.kind, o.message);
            });
        },
        QStringLiteral("backup-download"));
}

void BackupDownloadWorker::cancel()
{
    // This is a request, not an immediate stop: the transfer ends when it notices the flag, and
    // failed() then arrives with kind "error" and the text for an aborted download.
    cancel_->store(true);
}

} // namespace quendal
