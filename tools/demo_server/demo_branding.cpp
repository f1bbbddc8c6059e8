/*
 * Keeps the practice's logo and two colours in memory and serves them to signed-in users. A PUT by
 * an administrator is checked, reduced to three known fields and then replaces the whole look;
 * keepState() is given functions to save and load it. Both routes and these functions share one
 * BrandingState and its lock.
 */
#include "tools/demo_server/demo_branding.h"
#include "tools/demo_server/demo_store.h"

#include <QJsonObject>
#include <QMutex>

#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

struct BrandingState {
    QMutex lock;
    // The look until the first PUT or until a kept one is loaded; an empty logo means there is
    // none.
    QJsonObject look{{QStringLiteral("logo_data"), QString()},
                     {QStringLiteral("primary_color"), QStringLiteral("#0a7e8c")},
                     {QStringLiteral("secondary_color"), QStringLiteral("#14532d")}};
};

// What the server keeps of a colour: "#rrggbb" in lower case, else empty.
QString stored_color(const QJsonValue& v)
{
    // Trimmed and lowered before the test, so " #0A7E8C " is kept as "#0a7e8c", while "#abc" and
    // "red" become empty.
    const QString c = v.toString().trimmed().toLower();
    if (c.size() != 7 || !c.startsWith(QLatin1Char('#')))
        return {};
    for (qsizetype i = 1; i < 7; ++i)
        if (!QStringLiteral("0123456789abcdef").contains(c.at(i)))
            return {};
    return c;
}

} // namespace

void addBrandingRoutes(FakeServer& server)
{
    auto state = std::make_shared<BrandingState>();
    keepState(
        server, QStringLiteral("forms_branding"),
        [state]() -> QJsonValue {
            QMutexLocker l(&state->lock);
            return state->look;
        },
        [state](const QJsonValue& v) {
            QMutexLocker l(&state->lock);
            // Taken over whole, without the checks of the PUT route.
            state->look = v.toObject();
        });
    server.on(QStringLiteral("GET"), QStringLiteral("forms/branding"), [state](const RecordedRequest&) {
              QMutexLocker l(&state->lock);
              return Reply::json(state->look);
          }).requireAuth();
    server.on(QStringLiteral("PUT"), QStringLiteral("forms/branding"), [state, &server](const RecordedRequest& req) {
              const QString user = server.authorizedUser(req);
              // The stored role must read exactly "admin"; this comparison does not ignore case.
              if (server.userRecord(user).value(QStringLiteral("role")).toString() != QLatin1String("admin"))
                  return Reply::error(403, QStringLiteral("Only administrators may change the practice branding"));
              if (!req.jsonValid || !req.json.isObject())
                  return Reply::error(422, QStringLiteral("Invalid body"));
              const QJsonObject body = req.jsonObject();
              const QString logo = body.value(QStringLiteral("logo_data")).toString();
              // An empty logo is allowed and removes the current one.
              if (!logo.isEmpty() && !logo.startsWith(QLatin1String("data:image/")))
                  return Reply::error(422, QStringLiteral("logo_data must be an image data URL"));
              // Built from these keys alone, so others in the request are dropped. A field that is
              // not sent ends up empty, because the old look is not merged in.
              const QJsonObject look{{QStringLiteral("logo_data"), logo},
                                     {QStringLiteral("primary_color"), stored_color(body.value(QStringLiteral("primary_color")))},
                                     {QStringLiteral("secondary_color"),
                                      stored_color(body.value(QStringLiteral("secondary_color")))}};
              // Locked only for the exchange; the checks above work on the request's own data.
              QMutexLocker l(&state->lock);
              state->look = look;
              return Reply::json(look);
          }).requireAuth();
}

} // namespace quendal::demo
