/*
 * Turns fax operations into requests to the server through servcon::_fax_api, each with its own
 * timeout, and hands back the reply as it came. The send body is built by fax_send_body, a
 * function without network access, so its key rules can be checked apart from fax_send. An archive
 * request is checked locally first and may end in a reply built here instead of one from the
 * server.
 */
#include "communication/fax/fax_api.h"
#include "core/clock.h"
#include "core/i18n/i18n.h"

#include <QJsonValue>

using namespace std::chrono_literals;

namespace quendal::fax {

namespace {

// The id goes in as a decimal integer, so id 12 with "retry" gives "faxes/12/retry".
QString id_path(qint64 id, const char* action)
{
    return QStringLiteral("faxes/%1/%2").arg(id).arg(QLatin1String(action));
}

// Carries the text under `error`, the key a caller reads for a failed request, so a local refusal
// can be shown the same way.
servcon::ApiReply refused(const QString& text)
{
    servcon::ApiReply reply;
    reply.value = QJsonObject{{QStringLiteral("error"), text}};
    return reply;
}

// Only ASCII 0 to 9 pass, and empty text fails. A sign fails too, although toLongLong would accept
// it.
bool all_digits(const QString& text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

} // namespace

servcon::ApiReply fax_status()
{
    return servcon::_fax_api(QStringLiteral("GET"), QStringLiteral("fax/status"), QJsonValue(), 15s).expect(servcon::Expect::Object);
}

QJsonObject fax_send_body(const FaxSendRequest& request)
{
    QJsonObject body;
    // The two forms exclude each other: once the list has an entry, the single number and
    // recipient of the request are ignored.
    if (!request.recipients.isEmpty()) {
        QJsonArray numbers;
        for (const FaxRecipient& r : request.recipients)
            numbers.append(QJsonObject{{QStringLiteral("number"), r.number},
                                       {QStringLiteral("recipient"),
                                        r.name.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(r.name)}});
        body.insert(QStringLiteral("fax_numbers"), numbers);
    } else {
        body.insert(QStringLiteral("fax_number"), request.fax_number);
        if (!request.recipient.isEmpty())
            body.insert(QStringLiteral("recipient"), request.recipient);
    }
    if (!request.filename.isEmpty())
        body.insert(QStringLiteral("filename"), request.filename);
    if (!request.pdf_bytes.isEmpty())
        body.insert(QStringLiteral("pdf_base64"), QString::fromLatin1(request.pdf_bytes.toBase64()));
    if (!request.patnum.isEmpty())
        body.insert(QStringLiteral("patnum"), request.patnum);
    if (request.cover)
        body.insert(QStringLiteral("cover"), QJsonObject{{QStringLiteral("subject"), request.cover->subject},
                                                         {QStringLiteral("message"), request.cover->message}});
    return body;
}

servcon::ApiReply fax_send(const FaxSendRequest& request)
{
    return servcon::_fax_api(QStringLiteral("POST"), QStringLiteral("faxes/send"), fax_send_body(request),
                             std::chrono::milliseconds(interval_ms(kSendTimeout, int(SEND_TIMEOUT.count()))));
}

servcon::ApiReply fax_retry(qint64 id)
{
    return servcon::_fax_api(QStringLiteral("POST"), id_path(id, "retry"), QJsonObject(), 40s);
}

servcon::ApiReply fax_cancel(qint64 id)
{
    return servcon::_fax_api(QStringLiteral("POST"), id_path(id, "cancel"), QJsonObject(), 40s);
}

servcon::ApiReply fax_archive(qint64 id, const QString& patnum)
{
    const QString number = patnum.trimmed();
    // The limit of 18 digits keeps toLongLong from overflowing: the largest value,
    // 999999999999999999, fits a qint64, while some 19-digit numbers do not.
    if (!all_digits(number) || number.size() > 18)
        return refused(quendal::tr("Ungültige Patientennummer."));
    return servcon::_fax_api(QStringLiteral("POST"), id_path(id, "archive"),
                             QJsonObject{{QStringLiteral("patnum"), number.toLongLong()}}, 60s);
}

} // namespace quendal::fax
