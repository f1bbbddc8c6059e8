/*
 * Sends the requests of a patient's vaccination record and hands back the server's reply or an
 * object with a German error text. The plain calls put together a method, a path, a JSON body and
 * a time limit and pass them to the session layer. The upload is the long path: it checks the
 * files, builds a multipart body, sends it, renews the session after a first 401 and sends once
 * more. The calls return the finished reply, so the calling thread waits for the network. No
 * patient data is kept between calls.
 */
#include "patient/vaccination/vaccination_api.h"

#include "core/clock.h"
#include "core/fileutil.h"
#include "core/i18n/i18n_base.h"
#include "core/net/urlcodec.h"
#include "core/session/config.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMimeDatabase>

#include <chrono>
#include <memory>

namespace quendal::servcon {

using namespace std::chrono_literals;

namespace {

const QString kGet = QStringLiteral("GET");
const QString kPost = QStringLiteral("POST");

// The tail is joined without a separator, so it is either empty or starts with a slash: 7 and
// "/scan" give "patients/7/vaccinations/scan". It is filled in last, so a percent escape inside an
// encoded key is not taken for a place marker by a later arg().
QString patient_path(qint64 patnum, const QString& tail)
{
    return QStringLiteral("patients/%1/vaccinations%2").arg(patnum).arg(tail);
}

ApiReply error_of(const QString& text, int status = 0)
{
    ApiReply r;
    r.value = QJsonObject{{QStringLiteral("error"), text}};
    r.http_status = status;
    return r;
}

QByteArray content_type_of(const QString& path)
{
    // Shared by all calls. MatchExtension goes by the file name alone, so the content is not read
    // here; a name without a known ending yields the default type and falls to octet-stream below.
    static const QMimeDatabase db;
    const QMimeType t = db.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    if (!t.isValid() || t.isDefault())
        return QByteArrayLiteral("application/octet-stream");
    return t.name().toLatin1();
}

} // namespace

ApiReply vaccinations(qint64 patnum)
{
    return _impfpass_api(kGet, patient_path(patnum, {}), QJsonValue(), 20s);
}

ApiReply vaccination_create(qint64 patnum, const QJsonObject& data)
{
    return _impfpass_api(kPost, patient_path(patnum, {}), data, 20s);
}

ApiReply vaccination_update(qint64 id, const QJsonObject& data)
{
    return _impfpass_api(QStringLiteral("PATCH"), QStringLiteral("vaccinations/%1").arg(id), data, 20s);
}

ApiReply vaccination_delete(qint64 id)
{
    return _impfpass_api(QStringLiteral("DELETE"), QStringLiteral("vaccinations/%1").arg(id), QJsonValue(), 20s);
}

ApiReply vaccination_upload(qint64 patnum, const QStringList& paths, const QString& source)
{
    TransferOptions options;
    options.timeout = milliseconds(interval_ms("vaccination.UPLOAD_TIMEOUT", 120000));
    const QString endpoint = patient_path(patnum, QStringLiteral("/scan"));
    static const QString kUnreadable = QStringLiteral("Die Datei konnte nicht gelesen werden: %1");
    static const QString kSession = QStringLiteral("Die Sitzung ist abgelaufen. Bitte neu anmelden.");
    // Read before the loop mutes anything itself: it tells whether the caller has switched off the
    // renewal.
    const bool road = !unauthorized_muted();
    const quint64 person = config::user_generation();

    UploadReply out;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Built anew for each try: its file parts are opened for this send
        // and closed when the body goes, whatever the outcome.
        auto body = std::make_shared<http::MultipartBody>();
        for (const QString& path : paths) {
            // Opened once just for the system's error text, which add_file_from_disk() does not
            // give. One unreadable file ends the whole upload before anything is sent.
            QFile probe(path);
            if (!probe.open(QIODevice::ReadOnly))
                return error_of(kUnreadable.arg(probe.errorString()));
            probe.close();
            const QString name = QFileInfo(path).fileName();
            if (!body->add_file_from_disk(QStringLiteral("files"), name, path, content_type_of(path)))
                return error_of(kUnreadable.arg(name));
        }
        body->add_field(QStringLiteral("source"), source.toUtf8());
        {
            // The road is run here, once, so a failed renewal has its own text.
            MuteUnauthorized quiet;
            // The mute ends with this block, so handle_unauthorized() below runs without it. The
            // body is moved away, which is why a second try needs its own.
            out = send_upload("POST", endpoint, std::move(body), options, Expect::Object);
        }
        // First try 401: renew, then go round again. Second try 401: the loop ends and the check
        // further down answers with the session text.
        if (attempt == 0 && out.http_status == 401) {
            // The order counts. A muted caller gets no renewal, and the user generation is
            // compared after the renewal, since a login in between may have brought another user,
            // under whose name these files must not go out.
            if (!road || handle_unauthorized() == AuthResult::LoginRequired || config::user_generation() != person)
                return error_of(kSession, 401);
            continue;
        }
        break;
    }

    // A 2xx that is not the scan's record (a proxy's page) has already
    // become "Unerwartete Antwort des Servers." with its status.
    if (out.ok || (out.http_status >= 200 && out.http_status < 300))
        return out;
    // Status 0 means that no HTTP answer arrived; timed_out separates a slow upload from an
    // unreachable server.
    if (out.http_status == 0) {
        if (out.timed_out)
            return error_of(QStringLiteral("Das Hochladen hat zu lange gedauert."));
        return error_of(QStringLiteral("Der %1-Server ist nicht erreichbar.").arg(QLatin1String(APP_NAME)));
    }
    if (out.http_status == 401)
        return error_of(kSession, 401);
    if (out.http_status == 404)
        return error_of(QStringLiteral("Der Server kennt den Impfpass noch nicht. Bitte den Server aktualisieren."), 404);
    return out; // the server's detail, else "Fehler <code> vom Server."
}

ApiReply vaccination_scan_from_file(qint64 patnum, const QString& file)
{
    return _impfpass_api(kPost, patient_path(patnum, QStringLiteral("/scan-from-file")),
                         QJsonObject{{QStringLiteral("file"), file}}, 30s);
}

ApiReply vaccination_scan_retry(qint64 scan_id)
{
    return _impfpass_api(kPost, QStringLiteral("vaccination-scans/%1/retry").arg(scan_id), QJsonObject(), 30s);
}

ApiReply vaccination_scan_delete(qint64 scan_id)
{
    return _impfpass_api(QStringLiteral("DELETE"), QStringLiteral("vaccination-scans/%1").arg(scan_id), QJsonValue(), 30s);
}

ApiReply vaccination_suggestion_reminder(qint64 patnum, const QString& key, const QJsonObject& data)
{
    return _impfpass_api(kPost,
                         patient_path(patnum, QStringLiteral("/suggestions/%1/reminder").arg(encode_segment(key))),
                         data, 30s);
}

ApiReply vaccination_suggestion_dismiss(qint64 patnum, const QString& key, bool restore)
{
    return _impfpass_api(kPost,
                         patient_path(patnum, QStringLiteral("/suggestions/%1/dismiss").arg(encode_segment(key))),
                         QJsonObject{{QStringLiteral("restore"), restore}}, 30s);
}

ApiReply vaccinations_travel(qint64 patnum, const std::optional<QDate>& on)
{
    QString path = patient_path(patnum, QStringLiteral("/travel"));
    // A missing or invalid date leaves the query out altogether; a valid one gives for example
    // "?on=2024-03-05".
    if (on && on->isValid()) {
        QueryBuilder q;
        q.add(QStringLiteral("on"), on->toString(QStringLiteral("yyyy-MM-dd")));
        path += QLatin1Char('?') + q.toString();
    }
    return _impfpass_api(kGet, path, QJsonValue(), 15s);
}

ApiReply vaccine_catalog()
{
    return _record_api(kGet, QStringLiteral("vaccines/catalog"), {}, QJsonValue(), 15s);
}

} // namespace quendal::servcon
