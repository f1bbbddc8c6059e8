#pragma once

#include "core/net/http_client.h"

#include <QJsonValue>
#include <QString>

#include <chrono>
#include <optional>

// Requests that go to the current base address on their own, outside the
// request layer: no response cache, no silent re-login, no login dialog on
// 401. For the device registration and the practice's data exchange, whose
// answers are shown to an administrator as they stand.
namespace quendal::direct {

// base + path with "accept: application/json", the bearer token when there
// is one, and a JSON body when given; `send` performs it at once, `request`
// hands it over for a caller that adds a sink, a cancel flag or progress.
http::Request request(const QByteArray& method, const QString& path, const std::optional<QJsonValue>& body,
                      std::chrono::milliseconds timeout);
http::Result send(const QByteArray& method, const QString& path, const std::optional<QJsonValue>& body,
                  std::chrono::milliseconds timeout);

// The answer's `detail` as text (non-text details as compact JSON); when it
// is missing or empty, or the body is not JSON, "Fehler <status>".
QString detail_text(const HttpResponse& response);

// "Der Kalvoria-Server ist nicht erreichbar."
QString unreachable_text();

} // namespace quendal::direct
