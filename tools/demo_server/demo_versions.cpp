/*
 * Turns a record's compact JSON into an ETag and checks a write's If-Match against the tag of the
 * current record, so both sides must be given the record in the same form.
 */
#include "tools/demo_server/demo_versions.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace quendal::demo {

QByteArray versionOf(const QJsonValue& record)
{
    // QJsonObject keeps its keys sorted: the same content, the same bytes.
    QJsonDocument doc;
    // Any value that is neither array nor object is hashed as an empty object, so all such values
    // share one version.
    if (record.isArray())
        doc = QJsonDocument(record.toArray());
    else
        doc = QJsonDocument(record.toObject());
    const QByteArray digest = QCryptographicHash::hash(doc.toJson(QJsonDocument::Compact), QCryptographicHash::Sha256);
    // The quotes belong to the tag and take part in the comparison in staleWrite; 24 hex digits
    // are the first 12 digest bytes.
    return '"' + digest.toHex().left(24) + '"';
}

test::Reply withVersion(const test::Reply& reply, const QJsonValue& record)
{
    return reply.withHeader("ETag", versionOf(record));
}

test::Reply versioned(const QJsonValue& record, int status)
{
    return withVersion(test::Reply::json(record, status), record);
}

std::optional<test::Reply> staleWrite(const test::RecordedRequest& request, const QJsonValue& current)
{
    if (!request.hasHeader("If-Match"))
        return std::nullopt;
    const QByteArray wanted = request.header("If-Match").trimmed();
    if (wanted == "*" || wanted == versionOf(current))
        return std::nullopt;
    return test::Reply::error(412, QStringLiteral("Der Eintrag wurde inzwischen geändert."));
}

} // namespace quendal::demo
