/*
 * Keeps mails filed to patients in memory and serves them to logged-in users. Each filing is one
 * JSON object in a list ordered by filing time, and that order decides which filing of a mail
 * counts as its assignment. The routes share one store through a shared pointer, and each store
 * method takes the same mutex itself, so none may call another while holding it. Setup seeds one
 * mail, then hooks the store into the kept state, then adds the routes.
 */
#include "tools/demo_server/demo_patientmail.h"
#include "tools/demo_server/demo_store.h"

#include <QDateTime>
#include <QMutexLocker>

#include <algorithm>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// Ids may arrive as JSON numbers or strings, so both are compared as text: 1001 and "1001" both
// give "1001". Null or a missing key gives an empty string.
QString demo_patientmail_text(const QJsonValue& v)
{
    return v.isDouble() ? QString::number(v.toInteger()) : v.toString();
}

} // namespace

// Takes the record by value and sets id and patnum over whatever the caller put there. A patnum
// that is not a number is stored as 0.
int PatientMailStore::file(const QString& patnum, QJsonObject record)
{
    QMutexLocker lock(&mutex_);
    const int id = next_id_++;
    record.insert(QStringLiteral("id"), id);
    record.insert(QStringLiteral("patnum"), patnum.toInt());
    // The notes of a filed record are always a string, so readers need not handle a missing key.
    if (!record.value(QStringLiteral("notes")).isString())
        record.insert(QStringLiteral("notes"), QString());
    // Appending keeps the list in filing order, which assignment() relies on.
    filings_.append(record);
    return id;
}

QJsonObject PatientMailStore::assignment(const QString& email_id) const
{
    QMutexLocker lock(&mutex_);
    // Searched from the back, so the latest filing wins. If filings 1 and 3 hold the same mail, 3
    // answers; once 3 is removed, 1 answers again.
    for (auto it = filings_.crbegin(); it != filings_.crend(); ++it)
        if (demo_patientmail_text(it->value(QStringLiteral("email_id"))) == email_id)
            return QJsonObject{{QStringLiteral("patnum"), demo_patientmail_text(it->value(QStringLiteral("patnum")))},
                               {QStringLiteral("account_email"), it->value(QStringLiteral("account_email"))},
                               {QStringLiteral("folder"), it->value(QStringLiteral("folder"))}};
    return {};
}

QJsonArray PatientMailStore::of_patient(const QString& patnum) const
{
    // Matches are copied out under the lock and sorted after it is released, so parsing dates does
    // not hold up other requests.
    QList<QJsonObject> found;
    {
        QMutexLocker lock(&mutex_);
        for (const QJsonObject& f : filings_)
            if (demo_patientmail_text(f.value(QStringLiteral("patnum"))) == patnum)
                found.append(f);
    }
    // Dates are parsed rather than compared as text, because their offsets may differ: 09:05+01:00
    // is earlier than 08:30Z. An unreadable date sorts last.
    const auto when = [](const QJsonObject& f) {
        return QDateTime::fromString(f.value(QStringLiteral("date")).toString(), Qt::ISODate);
    };
    // The stable sort leaves mails of the same instant in filing order.
    std::stable_sort(found.begin(), found.end(), [&when](const QJsonObject& a, const QJsonObject& b) { return when(a) > when(b); });
    QJsonArray out;
    for (const QJsonObject& f : std::as_const(found))
        out.append(f);
    return out;
}

// Returns a copy of the changed record. An empty object can only mean an unknown id, as a changed
// record holds at least its notes.
QJsonObject PatientMailStore::set_notes(int id, const QString& notes)
{
    QMutexLocker lock(&mutex_);
    for (QJsonObject& f : filings_)
        if (f.value(QStringLiteral("id")).toInt() == id) {
            f.insert(QStringLiteral("notes"), notes);
            return f;
        }
    return {};
}

// The counter is not taken back, so the id of a removed filing is not given to the next one.
bool PatientMailStore::remove(int id)
{
    QMutexLocker lock(&mutex_);
    for (qsizetype i = 0; i < filings_.size(); ++i)
        if (filings_.at(i).value(QStringLiteral("id")).toInt() == id) {
            filings_.removeAt(i);
            return true;
        }
    return false;
}

// List and counter are read under one lock so that they fit together. The counter cannot be
// derived from the list: with filings 1 and 2 and 2 removed, it must still be 3.
QJsonObject PatientMailStore::saved() const
{
    QMutexLocker lock(&mutex_);
    return QJsonObject{{QStringLiteral("filings"), keep::of(filings_)}, {QStringLiteral("next"), next_id_}};
}

// Replaces the whole list, seed included, rather than merging into it.
void PatientMailStore::restore(const QJsonObject& kept)
{
    QMutexLocker lock(&mutex_);
    filings_ = keep::list(kept.value(QStringLiteral("filings")));
    // Without a numeric "next" the current counter stays.
    next_id_ = kept.value(QStringLiteral("next")).toInt(next_id_);
}

void addPatientMailRoutes(FakeServer& server, std::shared_ptr<PatientMailStore> store,
                          std::function<QJsonObject(const QString&)> patient)
{
    // Seeded before the state is hooked up, because restore() replaces the list; a seed filed
    // after a restore would be added to the kept filings as one more copy.
    store->file(QStringLiteral("1001"),
                QJsonObject{{QStringLiteral("email_id"), QStringLiteral("demo-labor-1")},
                            {QStringLiteral("account_email"), QStringLiteral("praxis@demo-praxis.example")},
                            {QStringLiteral("subject"), QStringLiteral("Befund Blutbild Anna Müller")},
                            {QStringLiteral("sender"), QStringLiteral("Labor Dr. Brenner <befunde@labor-brenner.example>")},
                            {QStringLiteral("recipient"), QStringLiteral("praxis@demo-praxis.example")},
                            {QStringLiteral("cc"), QString()},
                            {QStringLiteral("date"), QStringLiteral("2026-12-14T09:05:00+01:00")},
                            {QStringLiteral("body"), QString()},
                            {QStringLiteral("body_html"),
                             QStringLiteral("<html><body><p>Sehr geehrte Kolleginnen und Kollegen,</p>"
                                            "<p>anbei der Befund des kleinen Blutbilds vom 13.12.: alle Werte im "
                                            "Normbereich, Ferritin leicht erniedrigt (18 µg/l).</p>"
                                            "<p>Mit freundlichen Grüßen<br>Labor Dr. Brenner</p></body></html>")},
                            {QStringLiteral("is_read"), true},
                            {QStringLiteral("has_attachments"), false},
                            {QStringLiteral("folder"), QStringLiteral("INBOX")},
                            {QStringLiteral("notes"), QStringLiteral("Ferritin in 3 Monaten kontrollieren.")}});
    keepState(
        server, QStringLiteral("patient_mails"), [store]() -> QJsonValue { return store->saved(); },
        [store](const QJsonValue& v) { store->restore(v.toObject()); });

    server.onRegex(QStringLiteral("GET"), QStringLiteral("patient/([^/]+)/emails"),
                   [store, patient](const RecordedRequest& req) {
                       const QString patnum = req.captures.value(0);
                       // Checked first to tell an unknown patient (404) from a known one without
                       // mails, who gets an empty array.
                       if (patient(patnum).isEmpty())
                           return Reply::error(404, QStringLiteral("Patient nicht gefunden"));
                       return Reply::json(store->of_patient(patnum));
                   })
        .requireAuth();
    server.onRegex(QStringLiteral("PATCH"), QStringLiteral("patient/emails/(\\d+)"), [store](const RecordedRequest& req) {
              const QJsonValue notes = req.jsonObject().value(QStringLiteral("notes"));
              // The body is checked before the id, so a bad body answers 422 even for an unknown
              // filing. An empty string is valid and clears the notes.
              if (!req.jsonValid || !notes.isString())
                  return Reply::error(422, QStringLiteral("notes fehlt"));
              const QJsonObject changed = store->set_notes(req.captures.value(0).toInt(), notes.toString());
              if (changed.isEmpty())
                  return Reply::error(404, QStringLiteral("Zuordnung nicht gefunden"));
              return Reply::json(changed);
          })
        .requireAuth();
    server.onRegex(QStringLiteral("DELETE"), QStringLiteral("patient/emails/(\\d+)"), [store](const RecordedRequest& req) {
              // A second DELETE of the same id finds nothing and answers 404.
              if (!store->remove(req.captures.value(0).toInt()))
                  return Reply::error(404, QStringLiteral("Zuordnung nicht gefunden"));
              return Reply::json(QJsonObject{{QStringLiteral("success"), true}});
          })
        .requireAuth();
}

} // namespace quendal::demo
