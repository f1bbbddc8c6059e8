/*
 * Builds requests to the current base address and turns answers into text for display. request
 * assembles address, headers and body, and send passes that straight to http::perform and returns
 * the result as it is. detail_text is for an answer that arrived, unreachable_text for when there
 * was none.
 */
#include "core/net/direct_api.h"

#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/session/config.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace quendal::direct {

http::Request request(const QByteArray& method, const QString& path, const std::optional<QJsonValue>& body,
                      std::chrono::milliseconds timeout)
{
    http::Request r;
    r.method = method;
    r.url = config::base_url() + path;
    r.timeout = timeout;
    r.headers = servcon::_auth_headers();
    if (body) {
        // The body has to be an array or an object; toObject turns any other value into an empty
        // object, sent as "{}".
        const QJsonValue& v = *body;
        r.body = v.isArray() ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact)
                             : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
        r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    }
    return r;
}

http::Result send(const QByteArray& method, const QString& path, const std::optional<QJsonValue>& body,
                  std::chrono::milliseconds timeout)
{
    return http::perform(request(method, path, body, timeout));
}

QString detail_text(const HttpResponse& response)
{
    const std::optional<QJsonValue> json = response.json();
    const QJsonValue detail = json && json->isObject() ? json->toObject().value(QStringLiteral("detail")) : QJsonValue();
    // QJsonDocument takes only an array or object as its root, so a number or boolean is wrapped
    // and the brackets are cut off again: 42 gives "[42]", then "42".
    QString text;
    if (detail.isString())
        text = detail.toString();
    else if (detail.isArray())
        text = QString::fromUtf8(QJsonDocument(detail.toArray()).toJson(QJsonDocument::Compact));
    else if (detail.isObject())
        text = QString::fromUtf8(QJsonDocument(detail.toObject()).toJson(QJsonDocument::Compact));
    else if (detail.isDouble() || detail.isBool())
        text = QJsonDocument(QJsonArray{detail}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    // Also covers a null detail and one of blanks only. The status goes in after translation, so
    // one text serves all codes.
    if (text.trimmed().isEmpty())
        text = quendal::tr("Fehler {0}").replace(QStringLiteral("{0}"), QString::number(response.status));
    return text;
}

QString unreachable_text()
{
    return quendal::tr("Der {app}-Server ist nicht erreichbar.");
}

} // namespace quendal::direct
