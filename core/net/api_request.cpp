/*
 * Runs a server call and reduces its outcome to an ApiAnswer, then words a failed one for the
 * user. _api sorts the outcome in a fixed order: a write whose fate is unclear, no response, a 2xx
 * answer checked by read_json, and other statuses with their JSON body. For failures it finds
 * itself it puts its own text under "detail", the key where _error_text also looks for the
 * server's explanation.
 */
#include "core/net/api_request.h"

#include "core/net/urlcodec.h"

#include <QJsonArray>
#include <QStringList>

namespace quendal::servcon {

// send_request_once with the answer as it came (servcon.cpp).
Outcome send_once_raw(const QByteArray& method, const QString& endpoint, const std::optional<QJsonValue>& data,
                      milliseconds timeout);

ApiAnswer _api(const QString& method, const QString& path, const QJsonObject& params,
               const std::optional<QJsonValue>& data, milliseconds timeout)
{
    QueryBuilder query;
    for (auto it = params.begin(); it != params.end(); ++it)
        query.add(it.key(), it.value().toVariant());
    const Outcome out = send_once_raw(method.toUtf8().toUpper(), path + query.withQuestionMark(), data, timeout);
    // Comes before the test for a missing response: reporting such a write as "not reached" would
    // invite a repeat of something the server may already have done. The last flag makes outcome()
    // Unknown.
    if (out.unknown())
        return {0, QJsonObject{{QStringLiteral("detail"), unknown_outcome_text()}}, false, true};
    // Not reached at all; an answer that trickled or broke off says so.
    if (!out.response)
        return {0, QJsonObject{{QStringLiteral("detail"),
                                out.failure == http::Failure::Connect || out.failure == http::Failure::None
                                    ? QStringLiteral("Der Server ist nicht erreichbar.")
                                    : read_json(out).error()}}};
    const int status = out.response->status;
    if (status >= 200 && status < 300) {
        const QByteArray m = method.toUtf8().toUpper();
        const ApiReply read = read_json(*out.response, Expect::Any, empty_body_for(m, status));
        // The real status is kept, so the unreadable flag is what keeps ok() false: a 200 with an
        // HTML page ends up as Refused.
        if (!read.ok)
            return {status, QJsonObject{{QStringLiteral("detail"), unexpected_answer_text()}}, true};
        return {status, out.response->content.trimmed().isEmpty() ? QJsonValue() : read.value};
    }
    // A body that is not JSON becomes null, and _error_text then falls back on the status.
    const std::optional<QJsonValue> json = out.response->json();
    return {status, json ? *json : QJsonValue()};
}

QString _error_text(const ApiAnswer& answer)
{
    if (answer.unknown())
        return unknown_outcome_text();
    return _error_text(answer.status, answer.body);
}

QString _error_text(int status, const QJsonValue& body)
{
    if (status == 0) { // no answer: the layer's own text (an Unknown write says so)
        const QString own = body.toObject().value(QStringLiteral("detail")).toString();
        return own.isEmpty() ? QStringLiteral("Der Server ist nicht erreichbar.") : own;
    }
    const QJsonValue detail = body.isObject() ? body.toObject().value(QStringLiteral("detail")) : QJsonValue();
    const auto text_of = [](const QJsonValue& v) {
        if (v.isString())
            return v.toString();
        if (v.isDouble())
            return QString::number(v.toDouble());
        if (v.isBool())
            return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
        return QString();
    };
    // A missing key gives Undefined and a body that is no object gives Null; both count as no
    // detail.
    const bool has_detail = !detail.isUndefined() && !detail.isNull();
    if (status == 403)
        return has_detail && !text_of(detail).isEmpty() ? text_of(detail) : QStringLiteral("Dafür fehlt die Berechtigung.");
    // A 404 that carries a detail goes on to the code below, which shows the server's own text.
    if (status == 404 && !has_detail)
        return QStringLiteral("Der Server kennt diese Funktion noch nicht. Bitte den Server aktualisieren.");
    if (detail.isArray()) {
        QStringList parts;
        for (const QJsonValue& item : detail.toArray()) {
            // Entries may be objects with "msg" or plain values: [{"msg": "A"}, "B"] becomes "A;
            // B".
            const QJsonValue msg = item.isObject() ? item.toObject().value(QStringLiteral("msg")) : QJsonValue(QJsonValue::Undefined);
            parts << (msg.isUndefined() ? text_of(item) : text_of(msg));
        }
        return parts.join(QStringLiteral("; "));
    }
    if (const QString t = text_of(detail); !t.isEmpty())
        return t;
    // Left for a detail that is absent, empty or an object, for example "Fehler 500 vom Server."
    return QStringLiteral("Fehler %1 vom Server.").arg(status);
}

} // namespace quendal::servcon
