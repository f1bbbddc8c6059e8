/*
 * Keeps an address book in memory and serves it through routes on the fake server: list, search,
 * fetch, create, change, delete, look for duplicates, and read a contact from an uploaded file.
 * One shared book holds the contacts as raw JSON objects together with the id counter, and the
 * route handlers lock it for as long as they read or change it. The same book is handed to
 * keepState under "contacts", so its content can be taken out and put back as JSON. Every route is
 * registered with requireAuth.
 */
#include "tools/demo_server/demo_contacts.h"
#include "tools/demo_server/demo_store.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <memory>
#include <mutex>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// The mutex guards the list and the counter together, so an id is handed out and its contact
// appended in one step. next_id is the id the next new contact gets.
struct Book {
    std::mutex mutex;
    QJsonArray contacts;
    int next_id = 1;
};

// The text must lie within a single field, ignoring case: "Jana Lorenz" does not find a contact
// with prename "Jana" and name "Lorenz", while "lor" does. An empty text matches every contact.
bool matches(const QJsonObject& c, const QString& demo_contacts_text)
{
    for (const char* key : {"title", "prename", "name", "name_praxis", "specialization"})
        if (c.value(QLatin1String(key)).toString().contains(demo_contacts_text, Qt::CaseInsensitive))
            return true;
    return false;
}

// Gives the position in the list, not the id, or -1 if there is none. Positions shift when a
// contact is removed, so use the result under the same lock that covered the lookup. An entry
// without a numeric id counts as id 0.
int index_of(const QJsonArray& list, int id)
{
    for (int i = 0; i < list.size(); ++i)
        if (list.at(i).toObject().value("id").toInt() == id)
            return i;
    return -1;
}

// A missing field or one that is not a string comes back empty, so callers need only one check for
// absent and blank values.
QString demo_contacts_text(const QJsonObject& c, const char* key)
{
    return c.value(QLatin1String(key)).toString().trimmed();
}

} // namespace

void addContactRoutes(FakeServer& server, const QJsonArray& seeds)
{
    // The handlers capture this pointer by value and so keep the book alive after this function
    // returns.
    auto book = std::make_shared<Book>();
    book->contacts = seeds;
    // Starts the counter above the highest seeded id: seeds 3 and 7 give 8, no seeds leave it at
    // 1.
    for (const QJsonValue& v : seeds)
        book->next_id = std::max(book->next_id, v.toObject().value("id").toInt() + 1);
    keepState(
        server, QStringLiteral("contacts"),
        [book]() -> QJsonValue {
            std::lock_guard lock(book->mutex);
            // The counter is kept as well because the list alone cannot give it back: after
            // deleting contact 3 of 3 it stays 4, whereas the highest remaining id would lead to 3
            // again.
            return QJsonObject{{"contacts", book->contacts}, {"next", book->next_id}};
        },
        [book](const QJsonValue& v) {
            std::lock_guard lock(book->mutex);
            book->contacts = v["contacts"].toArray();
            // State without a usable "next" leaves the counter as it is.
            book->next_id = v["next"].toInt(book->next_id);
        });

    server.on("GET", "contacts/", [book](const RecordedRequest&) {
              std::lock_guard lock(book->mutex);
              return Reply::json(book->contacts);
          }).requireAuth();
    server.onRegex("GET", "contactssearch/(.+)", [book](const RecordedRequest& req) {
              const QString t = req.captures.value(0).trimmed();
              std::lock_guard lock(book->mutex);
              QJsonArray found;
              for (const QJsonValue& v : book->contacts)
                  if (matches(v.toObject(), t))
                      found.append(v);
              return Reply::json(found);
          }).requireAuth();
    server.onRegex("GET", "cont/([0-9]+)", [book](const RecordedRequest& req) {
              std::lock_guard lock(book->mutex);
              const int i = index_of(book->contacts, req.captures.value(0).toInt());
              return i < 0 ? Reply::error(404, QStringLiteral("Kontakt nicht gefunden")) : Reply::json(book->contacts.at(i));
          }).requireAuth();
    server.on("POST", "contact/", [book](const RecordedRequest& req) {
              QJsonObject c = req.jsonObject();
              if (!req.jsonValid || (demo_contacts_text(c, "name").isEmpty() && demo_contacts_text(c, "name_praxis").isEmpty()))
                  return Reply::error(422, QStringLiteral("Name oder Praxis fehlt"));
              std::lock_guard lock(book->mutex);
              // Replaces any id the client sent, so a new contact cannot take over an existing
              // number.
              c.insert("id", book->next_id++);
              book->contacts.append(c);
              return Reply::json(c, 201);
          }).requireAuth();
    server.onRegex("PATCH", "contact/([0-9]+)", [book](const RecordedRequest& req) {
              std::lock_guard lock(book->mutex);
              const int id = req.captures.value(0).toInt();
              const int i = index_of(book->contacts, id);
              if (i < 0)
                  return Reply::error(404, QStringLiteral("Kontakt nicht gefunden"));
              QJsonObject c = book->contacts.at(i).toObject();
              const QJsonObject change = req.jsonObject();
              // Merges field by field: keys absent from the request keep their values. The id is
              // skipped because the other routes find the contact by it.
              for (auto it = change.begin(); it != change.end(); ++it)
                  if (it.key() != QLatin1String("id"))
                      c.insert(it.key(), it.value());
              // c is a copy, so the change reaches the book only through this call.
              book->contacts.replace(i, c);
              return Reply::json(c);
          }).requireAuth();
    server.onRegex("DELETE", "contact/([0-9]+)", [book](const RecordedRequest& req) {
              std::lock_guard lock(book->mutex);
              const int i = index_of(book->contacts, req.captures.value(0).toInt());
              if (i < 0)
                  return Reply::error(404, QStringLiteral("Kontakt nicht gefunden"));
              book->contacts.removeAt(i);
              return Reply::empty(204);
          }).requireAuth();
    server.on("POST", "contacts/matches", [book](const RecordedRequest& req) {
              const QJsonObject c = req.jsonObject().value("contact").toObject();
              const QJsonValue exclude = req.jsonObject().value("exclude_id");
              std::lock_guard lock(book->mutex);
              QJsonArray found;
              for (const QJsonValue& v : book->contacts) {
                  const QJsonObject o = v.toObject();
                  // A null exclude_id compares against the whole book; a number leaves out that
                  // contact, which would otherwise match itself.
                  if (!exclude.isNull() && o.value("id").toInt() == exclude.toInt())
                      continue;
                  QJsonArray why;
                  if (!demo_contacts_text(c, "name").isEmpty() && demo_contacts_text(c, "name").compare(demo_contacts_text(o, "name"), Qt::CaseInsensitive) == 0)
                      why.append(QStringLiteral("gleicher Name"));
                  // Phone numbers are compared as written, apart from outer blanks: "0761 5552060"
                  // and "07615552060" do not match. Blank fields give no reason, or contacts
                  // lacking a number would all match each other.
                  if (!demo_contacts_text(c, "phone").isEmpty() && demo_contacts_text(c, "phone") == demo_contacts_text(o, "phone"))
                      why.append(QStringLiteral("gleiche Telefonnummer"));
                  // Dropping empty parts before joining avoids stray spaces: no prename gives "Dr.
                  // med. Lorenz".
                  if (!why.isEmpty())
                      found.append(QJsonObject{{"label", QStringList{demo_contacts_text(o, "title"), demo_contacts_text(o, "prename"), demo_contacts_text(o, "name")}
                                                             .filter(QRegularExpression(".")).join(' ')},
                                               {"praxis", demo_contacts_text(o, "name_praxis")},
                                               {"why", why}});
              }
              return Reply::json(QJsonObject{{"matches", found}});
          }).requireAuth();
    server.on("POST", "contacts/extract", [](const RecordedRequest& req) {
              const test::MultipartPart* file = req.part("file");
              if (!file || file->data.isEmpty())
                  return Reply::error(422, QStringLiteral("Datei fehlt"));
              // The file's content is not read; the contact is the same for any upload that is not
              // empty. Only the kind alters the answer: "brief" reports "lokal" and kept_local
              // true, anything else "extern" and false. Nothing is added to the book.
              const bool letter = req.part("kind") && req.part("kind")->data == "brief";
              return Reply::json(QJsonObject{
                  {"contact", QJsonObject{{"title", "Dr. med."},
                                          {"prename", "Jana"},
                                          {"name", "Lorenz"},
                                          {"name_praxis", "Praxis für Neurologie Lorenz"},
                                          {"specialization", "Neurologie"},
                                          {"street", "Kaiser-Joseph-Straße 200"},
                                          {"location", "79098 Freiburg im Breisgau"},
                                          {"phone", "0761 5552060"}}},
                  {"engine", letter ? "lokal" : "extern"},
                  {"kept_local", letter},
                  {"matches", QJsonArray()}});
          }).requireAuth();
}

} // namespace quendal::demo
