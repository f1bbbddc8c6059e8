/*
 * Serves travel advice from fixed data and keeps the consultations that clients save. A
 * consultation starts as a draft through POST, can be listed, fetched and approved, and is stored
 * together with the id counter through keepState. Evaluations are computed from the request alone
 * and leave no trace in the state. One PDF, rendered before any route exists, answers both PDF
 * routes. Handlers share a TravelState and lock it for the consultations and the counter.
 */
#include "tools/demo_server/demo_travel.h"

#include "tools/demo_server/demo_store.h"

#include <QBuffer>
#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QPainter>
#include <QPdfWriter>

#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// The mutex guards `protocols` and `next_id`. `pdf` is read without it, because it is filled
// before the routes are added and does not change afterwards.
struct TravelState {
    QMutex mutex;
    // In order of creation, which the list route relies on to show the newest first.
    QList<QJsonObject> protocols;
    qint64 next_id = 1;
    QByteArray pdf;
};

// German name and ISO code. The names are UTF-8 bytes, so read them with fromUtf8.
const char* const kCountries[][2] = {{"Kenia", "KE"},    {"Kambodscha", "KH"}, {"Kamerun", "CM"}, {"Peru", "PE"},
                                     {"Thailand", "TH"}, {"Tansania", "TZ"},   {"Indien", "IN"},  {"Brasilien", "BR"}};

QByteArray render_pdf()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setTitle(QStringLiteral("Reiseberatung"));
    QPainter painter(&writer);
    painter.setFont(QFont(QStringLiteral("Sans"), 14));
    // In device units: at the writer's default 1200 dpi, 400 by 800 is about 8 by 17 mm from the
    // corner of the printable area.
    painter.drawText(QPointF(400, 800), QStringLiteral("Reisemedizinische Beratung (Demo)"));
    // Ending the painter makes the writer finish the document. Bytes taken before that would be an
    // incomplete PDF.
    painter.end();
    return bytes;
}

// The name goes into the quoted header as it is, so pass plain names: the callers use a fixed one
// or one built from digits.
Reply pdf_reply(const QByteArray& pdf, const QString& name)
{
    return Reply::raw(pdf, "application/pdf")
        .withHeader("Content-Disposition", "attachment; filename=\"" + name.toUtf8() + "\"");
}

// Gives each destination the same advice under its own country name. The arrays get one entry per
// destination, while `advisories` is keyed by country: Kenia listed twice yields two vaccination
// entries but one advisory.
QJsonObject evaluation_for(const QJsonObject& request)
{
    QJsonArray vaccinations, malaria, risks;
    QJsonObject advisories;
    for (const QJsonValue& v : request.value("destinations").toArray()) {
        const QString country = v.toObject().value("country").toString();
        vaccinations << QJsonObject{{"impfung", "Hepatitis A"}, {"empfehlung", "empfohlen"}, {"status", "fehlend"},
                                    {"fuer_laender", QJsonArray{country}}, {"hinweise", "Lebensmittel und Wasser"}};
        malaria << QJsonObject{{"land", country}, {"risiko", "mittel"}, {"prophylaxe_typ", "notfall_selbstbehandlung"},
                               {"medikamente", QJsonArray{QJsonObject{{"name", "Atovaquon/Proguanil"}}}}};
        risks << QJsonObject{{"land", country}, {"erkrankung", "Dengue-Fieber"}, {"uebertragung", "Mücken"},
                             {"schutz", "Mückenschutz"}, {"impfbar", false}};
        advisories.insert(country, QJsonObject{{"warning_level", "keine"}, {"security_summary", "Keine Reisewarnung."}});
    }
    return {{"vaccinations", vaccinations},
            {"malaria", malaria},
            {"infection_risks", risks},
            {"advisories", advisories},
            {"alerts", QJsonArray{QJsonObject{{"severity", "warning"}, {"message", "Impfungen rechtzeitig beginnen"}}}},
            {"travel_pharmacy", QJsonObject{{"empfohlen", QJsonArray{"Mückenschutz", "Sonnenschutz"}}}}};
}

// Decides who may approve; "admin" counts as well. Case and outer blanks do not matter, so " Arzt
// " passes.
bool is_doctor(const QJsonObject& user)
{
    const QString role = user.value("role").toString().trimmed().toLower();
    // "ärztin" needs QStringLiteral: read as Latin-1, the two UTF-8 bytes of the "ä" would become
    // two characters and the comparison would fail.
    return role == QLatin1String("arzt") || role == QStringLiteral("ärztin") || role == QLatin1String("admin");
}

} // namespace

void addTravelRoutes(FakeServer& server)
{
    auto state = std::make_shared<TravelState>();
    // Rendered once here and not in a handler, so requests need no painting and can share the
    // bytes without a lock.
    state->pdf = render_pdf();
    // The saved consultations outlive a restart.
    keepState(
        server, QStringLiteral("travel"),
        [state]() -> QJsonValue {
            QMutexLocker lock(&state->mutex);
            // The PDF is left out, as it is rendered anew at each start.
            return QJsonObject{{"protocols", keep::of(state->protocols)}, {"next", state->next_id}};
        },
        [state](const QJsonValue& v) {
            // Replaces the list as a whole. The counter is restored with it, so new consultations
            // do not reuse saved ids; without a saved value it stays as it is.
            QMutexLocker lock(&state->mutex);
            state->protocols = keep::list(v["protocols"]);
            state->next_id = v["next"].toInteger(state->next_id);
        });
    FakeServer* srv = &server;
    const QString base = QStringLiteral("api/tropenmedizin/");

    server.on("GET", base + "status", Reply::json(QJsonObject{{"ai_available", false}, {"db_available", true}}));
    server.on("GET", base + "countries/search", [](const RecordedRequest& req) {
        // Both sides are lowered, and the text may sit anywhere in the name: "KA" finds Kambodscha
        // and Kamerun. An empty search finds nothing rather than every country, since each name
        // contains the empty string.
        const QString q = req.queryValue("q").trimmed().toLower();
        QJsonArray hits;
        for (const auto& c : kCountries)
            if (!q.isEmpty() && QString::fromUtf8(c[0]).toLower().contains(q))
                hits << QJsonObject{{"name_de", QString::fromUtf8(c[0])}, {"iso_code", c[1]}};
        return Reply::json(hits);
    });
    server.on("POST", base + "evaluate", [](const RecordedRequest& req) {
        // A missing `destinations`, or one that is not an array, reads as an empty array and is
        // refused the same way.
        if (!req.jsonValid || req.jsonObject().value("destinations").toArray().isEmpty())
            return Reply::error(422, "Keine Reiseziele angegeben");
        return Reply::json(evaluation_for(req.jsonObject()));
    });
    // The request is not looked at: each evaluation gets the same document.
    server.on("POST", base + "evaluate/pdf",
              [state](const RecordedRequest&) { return pdf_reply(state->pdf, QStringLiteral("reiseberatung_demo.pdf")); });
    server.on("GET", base + "consultations", [state](const RecordedRequest& req) {
        const QString status = req.queryValue("status");
        QMutexLocker lock(&state->mutex);
        QJsonArray list;
        // Backwards, so the newest comes first. An empty or absent `status` lists all, otherwise
        // it must match exactly, as in "ki_entwurf" or "freigegeben".
        for (auto it = state->protocols.crbegin(); it != state->protocols.crend(); ++it)
            if (status.isEmpty() || it->value("status").toString() == status)
                list << *it;
        return Reply::json(list);
    });
    server.on("POST", base + "consultations", [state](const RecordedRequest& req) {
        if (!req.jsonValid || !req.json.isObject())
            return Reply::error(422, "Ungültige Beratung");
        QMutexLocker lock(&state->mutex);
        QJsonObject p = req.jsonObject();
        // These three are set after the body is copied and so replace whatever the client sent
        // under the same keys. A new consultation therefore starts as a draft, even if the body
        // says "freigegeben".
        p.insert("id", state->next_id++);
        p.insert("status", "ki_entwurf");
        p.insert("created_at", QDateTime::currentDateTime().toString(Qt::ISODate));
        state->protocols << p;
        return Reply::json(p, 201);
    });
    server.onRegex("GET", base + "consultations/([0-9]+)", [state](const RecordedRequest& req) {
        QMutexLocker lock(&state->mutex);
        for (const QJsonObject& p : state->protocols)
            if (p.value("id").toInteger() == req.captures.value(0).toLongLong())
                return Reply::json(p);
        return Reply::error(404, "Beratung nicht gefunden");
    });
    // The id goes into the file name only and is not looked up, so 7 gives "reiseprotokoll_7.pdf"
    // with the shared PDF.
    server.onRegex("GET", base + "consultations/([0-9]+)/pdf", [state](const RecordedRequest& req) {
        return pdf_reply(state->pdf, QStringLiteral("reiseprotokoll_%1.pdf").arg(req.captures.value(0)));
    });
    server.onRegex("PUT", base + "consultations/([0-9]+)/approve", [state, srv](const RecordedRequest& req) {
        // The order decides the answer: no login gives 401, a login without a doctor's role 403,
        // and just a doctor learns by a 404 that the id is unknown. The user lookups run before
        // the mutex is taken.
        const QString user = srv->authorizedUser(req);
        if (user.isEmpty())
            return Reply::error(401, "Nicht angemeldet");
        if (!is_doctor(srv->userRecord(user)))
            return Reply::error(403, "Nur Ärztinnen und Ärzte dürfen freigeben");
        QMutexLocker lock(&state->mutex);
        // By reference, so the stored consultation itself changes and the next list or save shows
        // the approval.
        for (QJsonObject& p : state->protocols)
            if (p.value("id").toInteger() == req.captures.value(0).toLongLong()) {
                p.insert("status", "freigegeben");
                p.insert("approved_by", user); // from the token, not the body
                return Reply::json(QJsonObject{{"success", true}, {"archiving", true}});
            }
        return Reply::error(404, "Beratung nicht gefunden");
    });
    server.onRegex("GET", QStringLiteral("patients/([0-9]+)/reported"), [](const RecordedRequest& req) {
        // Other patients get the same four keys with empty arrays, so a client can read both
        // answers alike.
        if (req.captures.value(0) != QLatin1String("1001"))
            return Reply::json(QJsonObject{{"conditions", QJsonArray()}, {"allergies", QJsonArray()},
                                           {"medications", QJsonArray()}, {"vaccinations", QJsonArray()}});
        return Reply::json(QJsonObject{{"conditions", QJsonArray()},
                                       {"allergies", QJsonArray{QJsonObject{{"text", "Penicillin"}}}},
                                       {"medications", QJsonArray()},
                                       {"vaccinations", QJsonArray{QJsonObject{{"text", "Gelbfieber 2015"}}}}});
    });
}

} // namespace quendal::demo
