/*
 * Talks to the server's "admin/aw" interface in three ways: short JSON calls, streamed file
 * transfers and the polling of a running job. _call() and the two transfer functions block and
 * report failure as a German text, so they belong on a worker thread. _Download and _Upload wrap
 * the transfers in such a worker and bring progress and the outcome back to the GUI thread as
 * signals. _JobWatcher repeats _call() on a timer until the job's state is "done" or "error" and
 * then hands over the last status.
 */
#include "archive/exchange/aw_api.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/net/direct_api.h"
#include "core/net/http_client.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"

#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QTimer>
#include <QWidget>

#include <cmath>
#include <cstdio>

namespace quendal::aw {

namespace {

constexpr qint64 kMiB = 1024 * 1024;

// The path is appended to the base URL and compared with a prefix in _call(), so "/admin/aw/info"
// and "admin/aw/info" must come out the same.
QString strip_slashes(QString path)
{
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    return path;
}

// The read time-out is the caller's and can be hours long; the separate connect limit of 15
// seconds still lets a server that can't be reached fail soon.
http::Request streamed_request(const QByteArray& method, const QString& path, std::chrono::seconds read_timeout)
{
    http::Request r;
    r.method = method;
    r.url = config::base_url() + strip_slashes(path);
    r.headers = servcon::_auth_headers();
    r.timeout = read_timeout;
    r.connect_timeout = std::chrono::seconds(15);
    return r;
}

QString transfer_failure(const http::Result& r, const QString& write_error)
{
    switch (r.failure) {
    case http::Failure::Cancelled:
        return quendal::tr("Abgebrochen.");
    case http::Failure::Refused:
        return write_error.isEmpty() ? quendal::tr("Die Datei konnte nicht geschrieben werden.") : write_error;
    case http::Failure::Truncated:
        return quendal::tr("Die Verbindung zum Server wurde vor dem Ende der Übertragung getrennt.");
    case http::Failure::Other:
        // The beginning of the text is what tells a local file error from a network one here;
        // other texts of this kind are replaced by the general message.
        if (!r.error.isEmpty() && r.error.startsWith(QStringLiteral("Datei")))
            return r.error; // the upload's own file could not be read
        return unreachable_text();
    default:
        return unreachable_text();
    }
}

} // namespace

QString unreachable_text()
{
    return quendal::tr("Der Server ist nicht erreichbar.");
}

// Checks in stages: no answer at all, an error status, then a body that is not the expected JSON
// object. `ok` is set only after the last stage, and each earlier exit leaves a message in
// `error`.
CallResult _call(const QByteArray& method, const QString& path, const std::optional<QJsonValue>& body,
                 std::chrono::milliseconds timeout)
{
    const QString clean = strip_slashes(path);
    const http::Result r = direct::send(method, clean, body, timeout);
    CallResult out;
    if (!r.answered()) {
        out.error = unreachable_text();
        // Set for writing methods only: a lost GET has changed nothing, while a lost POST may have
        // been carried out. The export start passes this on to the creation helper.
        out.unanswered = r.unanswered() && http::is_write(method);
        return out;
    }
    const int status = r.response.status;
    // On this path a 404 is read as a server without the interface; on other paths it keeps the
    // server's own detail text.
    if (status == 404 && clean.startsWith(QStringLiteral("admin/aw/info"))) {
        out.error = quendal::tr("Der Server kennt die Archiv- und Wechselschnittstelle noch nicht. Bitte den Server aktualisieren.");
        return out;
    }
    if (status != 200 && status != 201) {
        out.error = direct::detail_text(r.response);
        return out;
    }
    const servcon::ApiReply read = servcon::read_json(r.response, servcon::Expect::Object,
                                                      servcon::empty_body_for(method, status));
    if (!read.ok) {
        out.error = read.error();
        return out;
    }
    out.ok = true;
    out.data = read.object();
    return out;
}

// Cuts toward zero: 12.9 gives 12 and -12.9 gives -12, and a string or null gives 0. The range
// test is written negated so that NaN fails it too, and its upper bound is exclusive because 2^63
// itself doesn't fit.
qint64 json_whole(const QJsonValue& value)
{
    const double d = std::trunc(value.toDouble(0));
    // Outside qint64 the conversion would be undefined.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        return 0;
    return qint64(d);
}

// Uses a fixed German locale whatever the system's is: 1572864 bytes are 1.5 MiB and give "1,5
// MB".
QString _mb(qint64 bytes)
{
    static const QLocale german(QLocale::German, QLocale::Germany);
    return german.toString(double(bytes) / double(kMiB), 'f', 1) + QStringLiteral(" MB");
}

QString _mb(const QJsonValue& bytes)
{
    return _mb(json_whole(bytes));
}

QString download_to(const QString& path, const QString& target, const std::function<void(qint64)>& progress,
                    const std::atomic<bool>* cancel)
{
    // The chosen file is replaced only by a whole download; until then it
    // stays as it was, and a cancel, a cut or a full disk leave nothing beside it.
    AtomicFileWriter out(target);
    if (!out.open())
        return quendal::tr("Die Datei {0} lässt sich nicht anlegen: {1}").replace(QStringLiteral("{0}"), target).replace(QStringLiteral("{1}"), out.error());
    http::Request r = streamed_request("GET", path, std::chrono::seconds(3600));
    r.cancel = cancel;
    // Starts at -1 so that the first chunk already reports 0 MiB.
    qint64 reported = -1;
    QString write_error;
    // Returning false ends the transfer. The writer's error is kept in write_error because the
    // request's result doesn't carry it. Progress is reported only when the whole MiB changes:
    // 2621440 bytes report 2, and the next call comes at 3145728 with 3.
    r.sink = [&](const char* data, qsizetype size) {
        if (!out.write(data, size)) {
            write_error = quendal::tr("Die Datei konnte nicht geschrieben werden: {0}").replace(QStringLiteral("{0}"), out.error());
            return false;
        }
        if (progress && out.size() / kMiB != reported) {
            reported = out.size() / kMiB;
            progress(reported);
        }
        return true;
    };
    const http::Result res = http::perform(r);
    // Looked at before the transfer's result, since a stopped sink also shows up there, but with a
    // less exact reason.
    if (!write_error.isEmpty())
        return write_error;
    if (!res.answered())
        return transfer_failure(res, write_error);
    if (res.response.status != 200)
        return direct::detail_text(res.response);
    if (!out.commit())
        return quendal::tr("Die Datei {0} lässt sich nicht speichern: {1}").replace(QStringLiteral("{0}"), target).replace(QStringLiteral("{1}"), out.error());
    return {};
}

QString upload_from(const QString& file, QJsonObject* answer, const std::function<void(qint64, qint64)>& progress,
                    const std::atomic<bool>* cancel)
{
    auto body = http::MultipartBody::whole_file(file, "application/zip");
    if (!body)
        return quendal::tr("Die Datei {0} lässt sich nicht lesen.").replace(QStringLiteral("{0}"), file);
    http::Request r = streamed_request("PUT", QStringLiteral("admin/aw/import/upload"), std::chrono::seconds(21600));
    r.multipart = body;
    r.cancel = cancel;
    // Whole MiB, cut off: a file of 5.9 MiB is announced as 5.
    const qint64 total_mib = body->size() / kMiB;
    qint64 reported = -1;
    // The total is reported before the first byte leaves, and `reported` is set to 0 so that this
    // step isn't reported twice.
    if (progress) {
        progress(0, total_mib);
        reported = 0;
        r.progress = [&](qint64, qint64 sent) {
            if (sent / kMiB != reported) {
                reported = sent / kMiB;
                progress(reported, total_mib);
            }
        };
    }
    const http::Result res = http::perform(r);
    if (!res.answered())
        return transfer_failure(res, {});
    if (res.response.status != 200)
        return direct::detail_text(res.response);
    // Taken only with the server's record (or nothing, as a PUT may answer):
    // a proxy's page is "Unerwartete Antwort des Servers.".
    const servcon::ApiReply read =
        servcon::read_json(res.response, servcon::Expect::Object, servcon::empty_body_for(r.method, 200));
    if (!read.ok)
        return read.error();
    if (answer)
        *answer = read.object();
    return {};
}

// ---- workers

_Download::_Download(const QString& path, const QString& target, QObject* parent)
    : QObject(parent), path_(path), target_(target), cancel_(std::make_shared<std::atomic<bool>>(false))
{
}

// The worker holds its own reference to the flag, so it can still read it after this object is
// gone.
_Download::~_Download()
{
    cancel_->store(true);
}

// The worker gets copies of the paths and the flag and never touches the object itself. `self` is
// dereferenced only in the functions posted to the GUI thread.
void _Download::start()
{
    QPointer<_Download> self(this);
    WorkerKeeper::instance().start(
        [self, path = path_, target = target_, cancel = cancel_] {
            const QString error = download_to(path, target, [self](qint64 mib) {
                WorkerKeeper::post_to_gui([self, mib] {
                    if (self)
                        Q_EMIT self->progress(mib);
                });
            }, cancel.get());
            // Either done or failed is emitted, once, and neither if the object was destroyed
            // meanwhile.
            WorkerKeeper::post_to_gui([self, error, target] {
                if (!self)
                    return;
                if (error.isEmpty())
                    Q_EMIT self->done(target);
                else
                    Q_EMIT self->failed(error);
            });
        },
        QStringLiteral("aw-download"));
}

_Upload::_Upload(const QString& file, QObject* parent)
    : QObject(parent), file_(file), cancel_(std::make_shared<std::atomic<bool>>(false))
{
}

_Upload::~_Upload()
{
    cancel_->store(true);
}

// Follows the same pattern as _Download::start(); the server's answer is filled on the worker and
// copied into the posted function.
void _Upload::start()
{
    QPointer<_Upload> self(this);
    WorkerKeeper::instance().start(
        [self, file = file_, cancel = cancel_] {
            QJsonObject answer;
            const QString error = upload_from(file, &answer, [self](qint64 sent, qint64 total) {
                WorkerKeeper::post_to_gui([self, sent, total] {
                    if (self)
                        Q_EMIT self->progress(sent, total);
                });
            }, cancel.get());
            WorkerKeeper::post_to_gui([self, error, answer] {
                if (!self)
                    return;
                if (error.isEmpty())
                    Q_EMIT self->done(answer);
                else
                    Q_EMIT self->failed(error);
            });
        },
        QStringLiteral("aw-upload"));
}

// ---- job watcher

QString job_status_text(const QJsonObject& status)
{
    // A kind_label "Export" with phase "Dokumente", done 3 and total 10 gives "Export: Dokumente –
    // 3 von 10". Without a positive total the count is left out.
    QString text = status.value(QStringLiteral("kind_label")).toString() + QStringLiteral(": ")
        + status.value(QStringLiteral("phase")).toString();
    const qint64 total = json_whole(status.value(QStringLiteral("total")));
    if (total > 0)
        text += quendal::tr(" – {0} von {1}")
                    .replace(QStringLiteral("{0}"), QString::number(json_whole(status.value(QStringLiteral("done")))))
                    .replace(QStringLiteral("{1}"), QString::number(total));
    return text;
}

_JobWatcher::_JobWatcher(QWidget* owner, QProgressBar* bar, QLabel* status,
                         std::function<void(const QJsonObject&)> on_done)
    : QObject(owner), bar_(bar), status_(status), on_done_(std::move(on_done)), timer_(new QTimer(owner))
{
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &_JobWatcher::poll);
}

// The range 0 to 0 makes the bar show a busy state. The first poll follows one interval later, not
// at once.
void _JobWatcher::start()
{
    if (bar_) {
        bar_->setRange(0, 0);
        bar_->show();
    }
    timer_->start();
}

bool _JobWatcher::active() const
{
    return timer_->isActive();
}

void _JobWatcher::poll()
{
    if (in_flight_)
        return;
    in_flight_ = true;
    WorkerKeeper::instance().run<CallResult>(
        this, [] { return _call("GET", QStringLiteral("admin/aw/status"), std::nullopt, std::chrono::seconds(10)); },
        [this](CallResult r) {
            // Cleared for a failed call as well; otherwise one lost answer would end the polling.
            in_flight_ = false;
            apply(r);
        });
}

void _JobWatcher::apply(const CallResult& r)
{
    // An answer that arrives while the timer stands still is dropped too, so a finished job is not
    // handed over twice.
    if (!r.ok || !timer_->isActive())
        return; // a failed poll is asked again at the next tick
    const QJsonObject& s = r.data;
    const double total = s.value(QStringLiteral("total")).toDouble(0);
    if (bar_ && total > 0) {
        bar_->setRange(0, int(std::min<double>(total, 2147483647.0)));
        bar_->setValue(int(std::min(s.value(QStringLiteral("done")).toDouble(0), total)));
    }
    if (status_)
        status_->setText(job_status_text(s));
    const QString state = s.value(QStringLiteral("state")).toString();
    if (state == QLatin1String("done") || state == QLatin1String("error")) {
        // Stopped before on_done_ runs, so the callback finds the watcher inactive and may start
        // it again.
        timer_->stop();
        if (bar_)
            bar_->hide();
        if (on_done_)
            on_done_(s);
    }
}

} // namespace quendal::aw
