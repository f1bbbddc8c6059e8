#pragma once

#include "core/net/servcon.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace quendal::servcon {

// As send_request, but a second 401 is returned like any other answer
// instead of running the login road again.
ApiReply send_request_once(const QByteArray& method, const QString& endpoint,
                           const std::optional<QJsonValue>& data = std::nullopt,
                           milliseconds timeout = REQUEST_TIMEOUT);


// The answer of _api: the HTTP status (0 when the server could not be
// reached) and the JSON body (null when the answer is not JSON). A 2xx
// answer that read_json refuses (a proxy's HTML page, an empty body where
// the method needs one) is no success: its body is {"detail": "Unerwartete
// Antwort des Servers."}.
struct ApiAnswer {
    int status = 0;
    QJsonValue body;
    bool unreadable = false;
    // A write that had left got no answer (WriteOutcome::Unknown).
    bool unanswered = false;
    bool ok() const { return status >= 200 && status < 300 && !unreadable; }
    WriteOutcome outcome() const
    {
        return ok() ? WriteOutcome::Done : unanswered ? WriteOutcome::Unknown : WriteOutcome::Refused;
    }
    bool unknown() const { return outcome() == WriteOutcome::Unknown; }
};

// One request to the practice server for the calendar and the home visits:
// query parameters from `params` (null values left out), `data` as a JSON
// body, the bearer token; a 401 runs the login road once and the request is
// repeated once. Without an answer: (0, {"detail": "Der Server ist nicht
// erreichbar."}). Usable from any thread.
ApiAnswer _api(const QString& method, const QString& path, const QJsonObject& params = {},
               const std::optional<QJsonValue>& data = std::nullopt, milliseconds timeout = 30s);

// The German message for a failed _api call (an Unknown write says that it
// is unclear whether it arrived).
QString _error_text(const ApiAnswer& answer);
// The German message for a failed _api call.
QString _error_text(int status, const QJsonValue& body);

} // namespace quendal::servcon
