/*
 * Answers three routes for logged-in callers: it takes mails into an in-memory outbox, derives
 * role names from the user list and searches users by text. The outbox lives in a shared pointer
 * held by the mail handler, with a mutex around each append. The other two handlers keep no state:
 * they call `users` on each request, so a changed user shows up at once.
 */
#include "tools/demo_server/demo_send.h"

#include <QJsonObject>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>

#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

void addSendRoutes(FakeServer& server, std::function<QJsonArray()> users)
{
    struct Outbox {
        QMutex mutex;
        QList<QJsonObject> mails;
    };
    auto outbox = std::make_shared<Outbox>();

    server.on("POST", "email/email", [outbox](const RecordedRequest& req) {
              // One "@" with text on both sides and no white space: "a@b" passes, "a@b@c" and
              // "a@b, c@d" do not.
              static const QRegularExpression address("^[^@\\s]+@[^@\\s]+\\z");
              const QJsonObject body = req.jsonObject();
              if (!address.match(body.value("to").toString().trimmed()).hasMatch())
                  return Reply::json(QJsonObject{{"error", "Invalid recipient"}});
              QJsonObject kept = body;
              kept.remove("password"); // the relay does not keep credentials
              QMutexLocker lock(&outbox->mutex);
              outbox->mails.append(kept);
              return Reply::raw(R"({"200":"Mail was send!"})", "application/json");
          }).requireAuth();

    server.on("GET", "roles", [users](const RecordedRequest&) {
              QJsonObject roles;
              QSet<QString> seen;
              for (const QJsonValue& u : users()) {
                  const QString role = u.toObject().value("role").toString();
                  if (role.isEmpty() || seen.contains(role.toLower()))
                      continue;
                  // Lower case for comparing only, so the first spelling wins: admin, Admin, Arzt
                  // give {"1": "admin", "2": "Arzt"}.
                  seen.insert(role.toLower());
                  roles.insert(QString::number(roles.size() + 1), role);
              }
              return Reply::json(roles);
          }).requireAuth();

    server.onRegex("GET", "usr/(.+)", [users](const RecordedRequest& req) {
              const QString needle = req.captures.value(0).trimmed();
              QJsonArray hits;
              for (const QJsonValue& v : users()) {
                  const QJsonObject u = v.toObject();
                  // Only an explicit false drops the user; a record without "is_active" compares
                  // unequal and stays.
                  if (u.value("is_active") == QJsonValue(false))
                      continue; // no mail to a deactivated user
                  bool match = false;
                  // An empty needle, left when the text is only blanks, matches every user still
                  // in the loop.
                  for (const char* key : {"username", "prename", "name"})
                      match = match || u.value(QLatin1String(key)).toString().contains(needle, Qt::CaseInsensitive);
                  if (match)
                      hits.append(QJsonObject{{"id", u.value("id")}, {"username", u.value("username")},
                                              {"prename", u.value("prename")}, {"name", u.value("name")}});
              }
              return Reply::json(hits);
          }).requireAuth();
}

} // namespace quendal::demo
