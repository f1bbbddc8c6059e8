/*
 * Changes internal messages, the records of "localmail", by blocking servcon requests. The two
 * PATCH functions send a changed copy of the record, while delete_internal_message removes the
 * record itself. An id is required before a request goes out. The two removing functions keep a
 * request without answer apart from a refusal through their unknown flag, because it may still
 * have taken effect.
 */
#include "communication/mailops/internal_operations.h"

#include "core/clock.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/process/logging.h"

namespace quendal::mail {

namespace {

const Logger& internal_operations_log()
{
    static const Logger l("quendal.mailops");
    return l;
}

// Empty for a missing, null or blank id; the callers take that as "no id" and send nothing.
QString id_of(const QJsonObject& message)
{
    const QJsonValue id = message.value(QStringLiteral("id"));
    return id.isNull() || id.isUndefined() ? QString() : json_text(id).trimmed();
}

// Missing, null and the empty string count as no mark; any other value counts as one.
bool has_read(const QJsonObject& message)
{
    const QJsonValue read = message.value(QStringLiteral("read"));
    return !(read.isUndefined() || read.isNull() || (read.isString() && read.toString().isEmpty()));
}

// A refusal's own text as the server wrote it; otherwise the request
// layer's (no answer, or a page that was not the server's).
QString answer_text(const servcon::ApiReply& r)
{
    if (r.http_status >= 400 && !r.raw.isEmpty())
        return QString::fromUtf8(r.raw);
    return r.error();
}

} // namespace

bool mark_internal_mail_as_read(QJsonObject& message)
{
    if (has_read(message))
        return false;
    const QString id = id_of(message);
    if (id.isEmpty())
        return false;
    // The mark goes into a copy first. The caller's message gets it only once the server has
    // accepted, so after a failure the mark can be tried again.
    QJsonObject record = message;
    record.insert(QStringLiteral("read"), clock().now().toString(QStringLiteral("yyyy-MM-dd hh:mm")));
    const servcon::ApiReply resp = servcon::patch_jsondata(QStringLiteral("localmail"), encode_segment(id), record);
    if (!resp.ok) {
        internal_operations_log().warning(QStringLiteral("read mark of internal message %1 failed (status %2): %3")
                                              .arg(id)
                                              .arg(resp.http_status)
                                              .arg(resp.error()));
        return false;
    }
    message = record;
    return true;
}

std::optional<QString> delete_internal_email(const QJsonObject& message, bool* unknown)
{
    const QString id = id_of(message);
    if (id.isEmpty())
        return quendal::tr("E-Mail hat keine ID");
    QJsonObject record = message;
    record.insert(QStringLiteral("delreceiver"), true);
    // The server's answer text is shown, also for a refusal.
    const servcon::ApiReply out =
        servcon::send_request("PATCH", QStringLiteral("localmail/") + encode_segment(id), QJsonValue(record));
    // Tested before ok, since no answer is not a refusal. The flag is not reset here, so callers
    // start it at false.
    if (out.unknown()) {
        if (unknown)
            *unknown = true;
        return out.error();
    }
    if (!out.ok)
        return quendal::tr("Fehler beim Löschen: ") + answer_text(out);
    return std::nullopt;
}

bool delete_internal_message(const QString& id, bool* unknown)
{
    if (id.trimmed().isEmpty())
        return false;
    const servcon::ApiReply resp = servcon::delete_data(QStringLiteral("localmail/") + encode_segment(id.trimmed()));
    // Written for either outcome once a request has gone out.
    if (unknown)
        *unknown = resp.unknown();
    if (!resp.ok)
        internal_operations_log().warning(QStringLiteral("delete of internal message %1 failed (status %2): %3")
                                              .arg(id.trimmed())
                                              .arg(resp.http_status)
                                              .arg(resp.error()));
    return resp.ok && resp.http_status == 200;
}

} // namespace quendal::mail
