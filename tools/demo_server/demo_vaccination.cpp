/*
 * Keeps vaccination entries, scans and suggestions per patient in memory and answers the routes
 * that read and change them, mostly with a fresh overview of the patient's record. A scan moves on
 * by being read, not by time: reads of the patient's vaccinations take it from "wartet" through
 * "laeuft" to "fertig", when it leaves an entry carrying its scan_id. Retry and delete use that id
 * to find the entries of a scan. The handlers share one state behind a mutex; it is seeded first
 * and may then be replaced by a kept one. The travel check works out protection from the same
 * entries and changes nothing.
 */
#include "tools/demo_server/demo_vaccination.h"

#include "tools/demo_server/demo_store.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>

#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// Entries store antigen codes, and names_of turns these into names through the "antigens" list.
// The travel rules are matched against those names, so a name changed here must change in
// travel_rules too: code "TBE" counts for the rule "FSME" only because its name here is "FSME".
const char kCatalog[] = R"json({
  "products": [
    {"name": "Boostrix", "antigens": ["T", "D", "aP"]},
    {"name": "Revaxis", "antigens": ["T", "D", "IPV"]},
    {"name": "Priorix", "antigens": ["M", "Mu", "R"]},
    {"name": "Influsplit Tetra", "antigens": ["Flu"]},
    {"name": "Comirnaty", "antigens": ["COVID"]},
    {"name": "Shingrix", "antigens": ["HZ"]},
    {"name": "Pneumovax 23", "antigens": ["Pnc"]},
    {"name": "Havrix 1440", "antigens": ["HepA"]},
    {"name": "Engerix-B", "antigens": ["HepB"]},
    {"name": "FSME-Immun", "antigens": ["TBE"]},
    {"name": "Menveo", "antigens": ["MenACWY"]},
    {"name": "Ixiaro", "antigens": ["JE"]}
  ],
  "antigens": [
    {"code": "T", "name": "Tetanus"}, {"code": "D", "name": "Diphtherie"}, {"code": "aP", "name": "Pertussis"},
    {"code": "IPV", "name": "Poliomyelitis"}, {"code": "Hib", "name": "Haemophilus influenzae Typ b"},
    {"code": "HepA", "name": "Hepatitis A"}, {"code": "HepB", "name": "Hepatitis B"},
    {"code": "M", "name": "Masern"}, {"code": "Mu", "name": "Mumps"}, {"code": "R", "name": "Röteln"},
    {"code": "V", "name": "Varizellen"}, {"code": "Flu", "name": "Influenza"}, {"code": "COVID", "name": "COVID-19"},
    {"code": "HZ", "name": "Herpes zoster"}, {"code": "Pnc", "name": "Pneumokokken"},
    {"code": "MenC", "name": "Meningokokken C"}, {"code": "MenACWY", "name": "Meningokokken ACWY"},
    {"code": "MenB", "name": "Meningokokken B"}, {"code": "TBE", "name": "FSME"},
    {"code": "JE", "name": "Japanische Enzephalitis"}
  ]
})json";

// Reads of the overview after which a waiting scan is finished.
constexpr int kReadsUntilDone = 2;

// The record is the part clients get to see. The counter beside it never goes out with an overview
// but is saved with the state.
struct Scan {
    QJsonObject record;
    // Overview reads since the scan was added or last retried; advance compares it with
    // kReadsUntilDone.
    int reads = 0;
};

// One patient's data. Entries and suggestions are kept as the JSON that is sent out, so a field
// added to them appears in the replies without further code.
struct Record {
    QJsonArray vaccinations;
    QList<Scan> scans;
    QJsonArray suggestions;
};

// The handlers hold the mutex while they use the other members. The catalogue is parsed once and
// is not part of what is saved, so a kept state works with the catalogue of the running program.
struct State {
    QMutex mutex;
    QJsonObject catalog = QJsonDocument::fromJson(kCatalog).object();
    // The key is the patient number as text, just as it is captured from the path.
    QHash<QString, Record> records;
    // Both counters start above the seeded ids (entries 401 to 404, scan 41). Ids must be unique
    // across patients, not just within one, because the edit and delete routes name an entry or
    // scan by its id alone.
    int next_id = 500;
    int next_scan = 50;
};

// A literal that does not parse gives an empty object without any error, so a typo in a seed shows
// up as an entry without fields.
QJsonObject obj(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

// Keeps the order of the codes and drops those the catalogue does not know: ["T", "XX", "D"] gives
// Tetanus and Diphtherie. The result can therefore be shorter than the input, and the two must not
// be matched up by index.
QJsonArray names_of(const State& s, const QJsonArray& codes)
{
    QJsonArray out;
    for (const QJsonValue& c : codes)
        for (const QJsonValue& a : s.catalog.value(QStringLiteral("antigens")).toArray())
            if (a.toObject().value(QStringLiteral("code")) == c)
                out.append(a.toObject().value(QStringLiteral("name")));
    return out;
}

// Runs before the routes exist, hence without the lock. It needs the catalogue, which State has
// already filled by its initializer.
void seed(State& s)
{
    Record anna;
    // The three entries cover different cases. 401 and 402 are dated and reviewed; 403 comes from
    // scan 41, has no usable date, just the text as read, and still waits for review. It therefore
    // counts in review_count and gives the travel check a dose without a date.
    for (const char* json : {
             R"j({"id": 401, "date": "2016-03-14", "product": "Boostrix", "antigens": ["T", "D", "aP"], "batch": "AC37B112A",
                 "doctor": "Hausarztpraxis am Lindenhof", "note": "", "source": "manuell", "review": false})j",
             R"j({"id": 402, "date": "2024-10-21", "product": "Influsplit Tetra", "antigens": ["Flu"], "batch": "FL2417",
                 "doctor": "Hausarztpraxis am Lindenhof", "note": "", "source": "manuell", "review": false})j",
             R"j({"id": 403, "date": "", "date_text": "Mai 98", "product": "Priorix", "antigens": ["M", "Mu", "R"], "batch": "",
                 "doctor": "Dr. Weiß, Kinderarzt", "note": "", "source": "scan", "page": 2, "scan_id": 41, "review": true,
                 "review_reasons": ["Datum unvollständig"]})j"}) {
        QJsonObject v = obj(json);
        v.insert(QStringLiteral("antigen_names"), names_of(s, v.value(QStringLiteral("antigens")).toArray()));
        anna.vaccinations.append(v);
    }
    // Already finished, so advance skips it by its status. Its single entry is 403 above, tied to
    // it by scan_id 41.
    anna.scans.append({obj(R"j({"id": 41, "created": "2025-01-08T10:12:00", "source": "praxis", "status": "fertig",
                               "entries": 1, "pages_kept": [{"page": 1, "reason": "Deckblatt ohne Impfungen"}],
                               "engine": "lokal"})j"),
                       kReadsUntilDone});
    // Status and due date are fixed texts and are not worked out from the entries, so they must be
    // kept in step by hand: 2026-03-14 is ten years after entry 401. The key "influenza/saison"
    // contains a slash, which the suggestion routes have to cope with, and "masern-info" has no
    // due date, so a reminder for it needs one in the request.
    anna.suggestions = QJsonArray{
        obj(R"j({"key": "td-auffrischung", "title": "Tetanus/Diphtherie/Pertussis auffrischen", "kind": "faellig",
                "status": "ueberfaellig", "due_date": "2026-03-14",
                "reason": "Letzte Td-Impfung 14.03.2016; Auffrischung alle 10 Jahre."})j"),
        obj(R"j({"key": "influenza/saison", "title": "Influenza (Saison)", "kind": "faellig", "status": "faellig",
                "due_date": "2026-10-01", "reason": "Jährlich im Herbst empfohlen für Menschen ab 60 Jahren."})j"),
        obj(R"j({"key": "masern-info", "title": "Masernschutz", "kind": "info", "status": "geplant",
                "reason": "Nach 1970 geboren: zwei Impfungen gegen Masern nachweisen."})j")};
    s.records.insert(QStringLiteral("1001"), anna);

    // The second patient has one dose on 2019-06-03, and five years on gives the suggestion's due
    // date 2024-06-03. The note calls it the third dose, but the travel check counts entries, so
    // FSME comes out there as "1 von 3 Impfungen".
    Record klaus;
    QJsonObject v = obj(R"j({"id": 404, "date": "2019-06-03", "product": "FSME-Immun", "antigens": ["TBE"], "batch": "VNR1A2",
                            "doctor": "Hausarztpraxis am Lindenhof", "note": "3. Dosis", "source": "manuell", "review": false})j");
    v.insert(QStringLiteral("antigen_names"), names_of(s, v.value(QStringLiteral("antigens")).toArray()));
    klaus.vaccinations.append(v);
    klaus.suggestions = QJsonArray{obj(R"j({"key": "fsme-auffrischung", "title": "FSME auffrischen", "kind": "faellig",
                                           "status": "ueberfaellig", "due_date": "2024-06-03",
                                           "reason": "Auffrischung 5 Jahre nach der Grundimmunisierung (unter 60 Jahren)."})j")};
    s.records.insert(QStringLiteral("1002"), klaus);
}

// A waiting scan that has been read often enough is finished with one entry.
// True when a scan moved on.
bool advance(State& s, Record& r)
{
    bool moved = false;
    for (Scan& scan : r.scans) {
        // Finished scans, and those with any other status, stay as they are, so reading a record
        // again adds no second entry.
        const QString status = scan.record.value(QStringLiteral("status")).toString();
        if (status != QLatin1String("wartet") && status != QLatin1String("laeuft"))
            continue;
        moved = true;
        // With the limit at 2, a new scan goes from 0 to 1 on the first read and shows "laeuft";
        // the second read makes it 2 and finishes it. The first read already counts as a move, so
        // the caller reports that change as well.
        ++scan.reads;
        if (scan.reads < kReadsUntilDone) {
            scan.record.insert(QStringLiteral("status"), QStringLiteral("laeuft"));
            continue;
        }
        const int scan_id = scan.record.value(QStringLiteral("id")).toInt();
        // The entry is the same whatever was uploaded; just its own id and the scan's id vary. It
        // takes its id from the counter that manual entries use, so the two kinds cannot collide.
        QJsonObject e{{QStringLiteral("id"), s.next_id++},
                      {QStringLiteral("date"), QStringLiteral("2021-05-17")},
                      {QStringLiteral("date_text"), QStringLiteral("17.05.21")},
                      {QStringLiteral("product"), QStringLiteral("Comirnaty")},
                      {QStringLiteral("antigens"), QJsonArray{QStringLiteral("COVID")}},
                      {QStringLiteral("batch"), QStringLiteral("EW2239")},
                      {QStringLiteral("doctor"), QStringLiteral("Impfzentrum Freiburg")},
                      {QStringLiteral("note"), QString()},
                      {QStringLiteral("source"), QStringLiteral("scan")},
                      {QStringLiteral("page"), 1},
                      {QStringLiteral("scan_id"), scan_id},
                      {QStringLiteral("review"), false}};
        // Added after the object is built, because the names are looked up from the codes stored
        // in it.
        e.insert(QStringLiteral("antigen_names"), names_of(s, e.value(QStringLiteral("antigens")).toArray()));
        r.vaccinations.append(e);
        // Entry and status change in the same call under the caller's lock, so no reader sees a
        // finished scan without its entry.
        scan.record.insert(QStringLiteral("status"), QStringLiteral("fertig"));
        scan.record.insert(QStringLiteral("entries"), 1);
        scan.record.insert(QStringLiteral("engine"), QStringLiteral("lokal"));
    }
    return moved;
}

// The picture of a record that most routes answer with. It takes the record as const and does not
// advance scans, so replies to changes leave their progress alone.
QJsonObject overview(const Record& r)
{
    QJsonArray scans;
    for (const Scan& s : r.scans)
        scans.append(s.record);
    // Counted afresh on each call instead of being stored, so edits and deletions need no
    // bookkeeping. A missing flag counts as reviewed.
    int review = 0;
    for (const QJsonValue& v : r.vaccinations)
        if (v.toObject().value(QStringLiteral("review")).toBool())
            ++review;
    return {{QStringLiteral("vaccinations"), r.vaccinations},
            {QStringLiteral("scans"), scans},
            {QStringLiteral("suggestions"), r.suggestions},
            {QStringLiteral("review_count"), review},
            {QStringLiteral("ai"), QJsonObject{{QStringLiteral("mode"), QStringLiteral("lokal")}}},
            {QStringLiteral("hint"), QStringLiteral("Vorschläge nach den Empfehlungen der STIKO; die Entscheidung trifft die Ärztin oder der Arzt.")},
            {QStringLiteral("rules_version"), QStringLiteral("STIKO 2025")}};
}

// Blank text such as "  " becomes null. Other strings come back untrimmed, and values that are not
// strings come back unchanged.
QJsonValue null_if_empty(const QJsonValue& v)
{
    return v.isString() && v.toString().trimmed().isEmpty() ? QJsonValue(QJsonValue::Null) : v;
}

// The entry of a create or edit body; null texts become empty ones.
void take_body(const State& s, QJsonObject& e, const QJsonObject& body)
{
    // The request calls the date "vaccinated_on", the entry stores it as "date". A null clears it.
    // The format is not checked here; travel_protection later ignores dates it cannot read as
    // yyyy-MM-dd.
    if (body.contains(QStringLiteral("vaccinated_on"))) {
        const QJsonValue d = body.value(QStringLiteral("vaccinated_on"));
        e.insert(QStringLiteral("date"), d.isString() ? d.toString() : QString());
    }
    // Keys that are absent stay untouched, which lets PATCH send just the changed fields:
    // {"batch": "X1"} leaves product, doctor and note alone. Present values that are blank or not
    // strings are stored as an empty string.
    for (const char* key : {"product", "batch", "doctor", "note"}) {
        const QString k = QLatin1String(key);
        if (body.contains(k)) {
            const QJsonValue v = null_if_empty(body.value(k));
            e.insert(k, v.isString() ? v.toString() : QString());
        }
    }
    // Codes and names are written together, since clients get both and the names are never looked
    // up again when a record is read.
    if (body.contains(QStringLiteral("antigens"))) {
        e.insert(QStringLiteral("antigens"), body.value(QStringLiteral("antigens")).toArray());
        e.insert(QStringLiteral("antigen_names"), names_of(s, body.value(QStringLiteral("antigens")).toArray()));
    }
    // Works in one direction: true clears the flag and its reasons, while false or a missing key
    // leaves both. Clearing entry 403 this way lowers review_count by one.
    if (body.value(QStringLiteral("reviewed")).toBool()) {
        e.insert(QStringLiteral("review"), false);
        e.remove(QStringLiteral("review_reasons"));
    }
}

// Texts are written as UTF-8 literals, so they are converted with fromUtf8 to keep umlauts whole.
Reply not_found(const char* what)
{
    return Reply::error(404, QString::fromUtf8(what));
}

// How long a vaccine protects and how many doses make it whole, by the
// name the travel questionnaire uses (STIKO's usual values, simplified).
struct TravelRule {
    // A UTF-8 literal used for display. Doses are matched by the antigens below, not by this name.
    const char* name;
    QStringList antigens; // any of them counts as a dose
    int doses;            // for full protection
    int years;            // validity after the last dose; 0: lifelong
};

// Built on the first call and then shared, so the returned reference stays valid for the rest of
// the program. The antigen texts must equal the catalogue's names exactly. A rule whose antigen
// the catalogue lacks, such as Typhus, finds no dose and is listed as "keine".
const QList<TravelRule>& travel_rules()
{
    static const QList<TravelRule> rules{
        {"Tetanus", {QStringLiteral("Tetanus")}, 1, 10},
        {"Diphtherie", {QStringLiteral("Diphtherie")}, 1, 10},
        {"Poliomyelitis", {QStringLiteral("Poliomyelitis")}, 1, 10},
        {"Hepatitis A", {QStringLiteral("Hepatitis A")}, 2, 25},
        {"Hepatitis B", {QStringLiteral("Hepatitis B")}, 3, 0},
        {"Typhus", {QStringLiteral("Typhus")}, 1, 3},
        {"Tollwut", {QStringLiteral("Tollwut")}, 3, 0},
        {"Gelbfieber", {QStringLiteral("Gelbfieber")}, 1, 0},
        {"Japanische Enzephalitis", {QStringLiteral("Japanische Enzephalitis")}, 2, 10},
        {"Meningokokken ACWY", {QStringLiteral("Meningokokken ACWY")}, 1, 5},
        {"Cholera", {QStringLiteral("Cholera")}, 2, 2},
        {"Masern/Mumps/Röteln", {QStringLiteral("Masern"), QStringLiteral("Mumps"), QStringLiteral("Röteln")}, 2, 0},
        {"Influenza", {QStringLiteral("Influenza")}, 1, 1},
        {"COVID-19", {QStringLiteral("COVID-19")}, 1, 1},
        {"FSME", {QStringLiteral("FSME")}, 3, 5},
    };
    return rules;
}

// TravelProtection on the first travel day: per vaccine its status, last
// dose, dose count, entries still to check and how long it holds.
QJsonObject travel_protection(const State& s, const Record& r, const QDate& on)
{
    QJsonArray items;
    // Each entry counts once here. In the items an entry counts under each rule it matches, so
    // their review numbers need not add up to this total.
    int review_total = 0;
    for (const QJsonValue& v : r.vaccinations)
        if (v.toObject().value(QStringLiteral("review")).toBool())
            ++review_total;
    for (const TravelRule& rule : travel_rules()) {
        int doses = 0, review = 0;
        QDate last;
        for (const QJsonValue& v : r.vaccinations) {
            const QJsonObject e = v.toObject();
            // A flag and not a count, so an entry gives a rule one dose however many of its
            // antigens match. Entry 403 holds measles, mumps and rubella and is one dose of the
            // combined rule, not three. An entry with T and D, on the other hand, is one dose for
            // each of those two rules.
            bool counts = false;
            for (const QJsonValue& n : names_of(s, e.value(QStringLiteral("antigens")).toArray()))
                counts = counts || rule.antigens.contains(n.toString());
            if (!counts)
                continue;
            ++doses;
            if (e.value(QStringLiteral("review")).toBool())
                ++review;
            // An entry with an empty or unreadable date still counts as a dose but cannot set the
            // last date. Entries are not sorted by date, so the latest one is searched for.
            const QDate d = QDate::fromString(e.value(QStringLiteral("date")).toString(), QStringLiteral("yyyy-MM-dd"));
            if (d.isValid() && (!last.isValid() || d > last))
                last = d;
        }
        QJsonObject item{{QStringLiteral("name"), QString::fromUtf8(rule.name)},
                         {QStringLiteral("doses"), doses},
                         {QStringLiteral("review"), review}};
        QString status = QStringLiteral("keine");
        if (doses > 0) {
            // Stays invalid for lifelong rules (0 years) and when no dose is dated. The tests
            // below then skip expiry, so a complete lifelong vaccination never becomes due.
            const QDate until = rule.years > 0 && last.isValid() ? last.addYears(rule.years) : QDate();
            if (last.isValid())
                item.insert(QStringLiteral("last"), last.toString(QStringLiteral("yyyy-MM-dd")));
            if (until.isValid())
                item.insert(QStringLiteral("valid_until"), until.toString(QStringLiteral("yyyy-MM-dd")));
            // The order of the tests matters. Too few doses win over an expired date, and expiry
            // needs a dated dose, so it comes before the missing date. The last day itself still
            // counts as covered: entry 401 from 2016-03-14 with ten years holds on 2026-03-14, and
            // a trip on 2026-03-15 gives "auffrischen". Entry 403 alone gives "1 von 2 Impfungen"
            // without a last date.
            if (doses < rule.doses) {
                status = QStringLiteral("unvollstaendig");
                item.insert(QStringLiteral("note"), QStringLiteral("%1 von %2 Impfungen").arg(doses).arg(rule.doses));
            } else if (until.isValid() && until < on) {
                status = QStringLiteral("auffrischen");
                item.insert(QStringLiteral("note"), QStringLiteral("abgelaufen am %1").arg(until.toString(QStringLiteral("dd.MM.yyyy"))));
            } else if (!last.isValid()) {
                // Enough doses, but none with a readable date, so the protection cannot be
                // confirmed.
                status = QStringLiteral("unvollstaendig");
                item.insert(QStringLiteral("note"), QStringLiteral("Datum der letzten Impfung fehlt"));
            } else {
                // Reached with enough doses, at least one of them dated, and no expiry before the
                // travel day.
                status = QStringLiteral("geschuetzt");
            }
        }
        item.insert(QStringLiteral("status"), status);
        items.append(item);
    }
    // Here "vaccinations" is the number of entries, whereas overview sends the entries themselves
    // under that key.
    return {{QStringLiteral("items"), items},
            {QStringLiteral("vaccinations"), r.vaccinations.size()},
            {QStringLiteral("review_count"), review_total},
            {QStringLiteral("hint"), QStringLiteral("Stand des Impfpasses zum %1; Gültigkeiten nach den üblichen "
                                                    "Empfehlungen, die Entscheidung trifft die Ärztin oder der Arzt.")
                                         .arg(on.toString(QStringLiteral("dd.MM.yyyy")))}};
}

} // namespace

// Either callback may be empty. The routes test them before use and then go on without an archive
// document or without a reminder on the patient's list.
void addVaccinationRoutes(FakeServer& server, FileImages file_images, AddReminder add_reminder)
{
    auto state = std::make_shared<State>();
    // Seeding comes before keepState, so a kept state that is loaded has the last word and is not
    // overwritten by the seed.
    seed(*state);
    // A kept state replaces the seed whole, counters included.
    keepState(
        server, QStringLiteral("vaccinations"),
        [state]() -> QJsonValue {
            QMutexLocker lock(&state->mutex);
            QJsonObject records;
            for (auto it = state->records.cbegin(); it != state->records.cend(); ++it) {
                QJsonArray scans;
                // The read counter is saved beside the record, so a scan that was halfway goes on
                // from there after a restart instead of starting over.
                for (const Scan& scan : it->scans)
                    scans.append(QJsonObject{{QStringLiteral("record"), scan.record}, {QStringLiteral("reads"), scan.reads}});
                records.insert(it.key(), QJsonObject{{QStringLiteral("vaccinations"), it->vaccinations},
                                                     {QStringLiteral("scans"), scans},
                                                     {QStringLiteral("suggestions"), it->suggestions}});
            }
            return QJsonObject{{QStringLiteral("records"), records},
                               {QStringLiteral("next"), state->next_id},
                               {QStringLiteral("next_scan"), state->next_scan}};
        },
        [state](const QJsonValue& v) {
            QMutexLocker lock(&state->mutex);
            // Without this, seeded patients missing from the kept state would survive next to the
            // loaded ones.
            state->records.clear();
            const QJsonObject records = v[QStringLiteral("records")].toObject();
            for (auto it = records.begin(); it != records.end(); ++it) {
                const QJsonObject o = it.value().toObject();
                Record r;
                r.vaccinations = o.value(QStringLiteral("vaccinations")).toArray();
                r.suggestions = o.value(QStringLiteral("suggestions")).toArray();
                for (const QJsonValue& scan : o.value(QStringLiteral("scans")).toArray())
                    r.scans.append({scan[QStringLiteral("record")].toObject(), scan[QStringLiteral("reads")].toInt()});
                state->records.insert(it.key(), r);
            }
            // The entry counter is stored under the key "next". If a counter is missing, the
            // present value stays, which is still above the seeded ids.
            state->next_id = v[QStringLiteral("next")].toInt(state->next_id);
            state->next_scan = v[QStringLiteral("next_scan")].toInt(state->next_scan);
        });
    const QString GET = QStringLiteral("GET"), POST = QStringLiteral("POST"), PATCH = QStringLiteral("PATCH"),
                  DEL = QStringLiteral("DELETE");

    // The record of the entry or scan with this id.
    const auto owner = [state](const char* list, int id) -> std::pair<Record*, int> {
        // The edit routes carry no patient number, so all records are searched. The caller must
        // hold the mutex, and go on holding it while it uses the result: the pointer leads into
        // the hash and is valid only until records are added or removed.
        for (auto it = state->records.begin(); it != state->records.end(); ++it) {
            // Any name other than "vaccinations" means the scans.
            if (qstrcmp(list, "vaccinations") == 0) {
                for (qsizetype i = 0; i < it->vaccinations.size(); ++i)
                    if (it->vaccinations.at(i).toObject().value(QStringLiteral("id")).toInt() == id)
                        return {&it.value(), int(i)};
            } else {
                for (qsizetype i = 0; i < it->scans.size(); ++i)
                    if (it->scans.at(i).record.value(QStringLiteral("id")).toInt() == id)
                        return {&it.value(), int(i)};
            }
        }
        // Callers test the pointer; the index has no meaning without it.
        return {nullptr, -1};
    };

    server.on(GET, QStringLiteral("vaccines/catalog"), [state](const RecordedRequest&) {
              QMutexLocker lock(&state->mutex);
              return Reply::json(state->catalog);
          })
        .requireAuth();

    server.onRegex(GET, QStringLiteral("patients/([0-9]+)/vaccinations"), [state, &server](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              // The index operator adds an empty record for a number not seen before, so an
              // unknown patient gets an empty overview and not a 404. The record is advanced
              // before the overview is built, so the reply already shows the new status and entry.
              Record& r = state->records[req.captures.value(0)];
              // A read that finishes a scan makes entries: they are kept like any change.
              if (advance(*state, r))
                  if (const auto kept = storeOf(server))
                      kept->changed();
              return Reply::json(overview(r));
          })
        .requireAuth();

    server.onRegex(POST, QStringLiteral("patients/([0-9]+)/vaccinations"), [state](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              const QJsonObject body = req.jsonObject();
              if (null_if_empty(body.value(QStringLiteral("product"))).isNull()
                  && body.value(QStringLiteral("antigens")).toArray().isEmpty())
                  return Reply::error(422, QStringLiteral("Impfstoff oder Antigen fehlt."));
              // Fetched after the body was accepted, because the lookup may create the patient's
              // record and a refused request should leave none behind.
              Record& r = state->records[req.captures.value(0)];
              // Fields the client does not choose. take_body does not touch id or source, and with
              // "review" already false a manual entry never waits for review.
              QJsonObject e{{QStringLiteral("id"), state->next_id++}, {QStringLiteral("source"), QStringLiteral("manuell")},
                            {QStringLiteral("review"), false}};
              take_body(*state, e, body);
              r.vaccinations.append(e);
              // The new entry goes out on its own as well, so the client learns its id without
              // searching the overview.
              return Reply::json(QJsonObject{{QStringLiteral("vaccination"), e}, {QStringLiteral("overview"), overview(r)}},
                                 201);
          })
        .requireAuth();

    server.onRegex(PATCH, QStringLiteral("vaccinations/([0-9]+)"), [state, owner](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              // Both the record pointer and the index stay good because the lock is held to the
              // end of the handler.
              auto [r, i] = owner("vaccinations", req.captures.value(0).toInt());
              if (!r)
                  return not_found("Impfung nicht gefunden");
              // JSON arrays hand out copies, so the entry is changed apart and put back with
              // replace. The overview is built afterwards and includes the edit.
              QJsonObject e = r->vaccinations.at(i).toObject();
              take_body(*state, e, req.jsonObject());
              r->vaccinations.replace(i, e);
              return Reply::json(QJsonObject{{QStringLiteral("vaccination"), e}, {QStringLiteral("overview"), overview(*r)}});
          })
        .requireAuth();

    server.onRegex(DEL, QStringLiteral("vaccinations/([0-9]+)"), [state, owner](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              auto [r, i] = owner("vaccinations", req.captures.value(0).toInt());
              if (!r)
                  return not_found("Impfung nicht gefunden");
              // The reply is built after the removal, so the entry is already gone from the list
              // and from review_count.
              r->vaccinations.removeAt(i);
              return Reply::json(QJsonObject{{QStringLiteral("overview"), overview(*r)}});
          })
        .requireAuth();

    // Shared by the upload and the from-file route. It expects the mutex to be held and does not
    // lock itself; doing so would deadlock, since a QMutex is not recursive.
    const auto add_scan = [state](const QString& patnum, const QString& source, const QString& file) {
        Record& r = state->records[patnum];
        QJsonObject scan{{QStringLiteral("id"), state->next_scan++},
                         {QStringLiteral("created"), QDateTime::currentDateTime().toString(Qt::ISODate)},
                         {QStringLiteral("source"), source},
                         {QStringLiteral("status"), QStringLiteral("wartet")},
                         {QStringLiteral("entries"), 0},
                         {QStringLiteral("file"), file}};
        // The counter starts at 0 and the overview is sent without advancing, so the client first
        // sees "wartet". The next two reads of the patient's vaccinations take it to "laeuft" and
        // "fertig".
        r.scans.append({scan, 0});
        return Reply::json(QJsonObject{{QStringLiteral("overview"), overview(r)}});
    };

    server.onRegex(POST, QStringLiteral("patients/([0-9]+)/vaccinations/scan"),
                   [state, add_scan, file_images](const RecordedRequest& req) {
              // Picks the parts called "files" that came with a file name; other parts, such as
              // "source", are form fields. One request makes one scan, however many images it
              // holds.
              QStringList names;
              for (const test::MultipartPart& p : req.parts)
                  if (p.name == QLatin1String("files") && p.hasFilename)
                      names << p.filename;
              if (names.isEmpty())
                  return Reply::error(422, QStringLiteral("Keine Bilder erhalten."));
              const test::MultipartPart* source = req.part(QStringLiteral("source"));
              // The server files each upload as one archive document.
              const QString file = file_images ? file_images(req.captures.value(0), names) : QString();
              // Locked only now, so the file_images callback has run without the mutex and may
              // take its time or use locks of its own.
              QMutexLocker lock(&state->mutex);
              // Without a "source" part the scan counts as made in the practice.
              return add_scan(req.captures.value(0),
                              source ? QString::fromUtf8(source->data) : QStringLiteral("praxis"), file);
          })
        .requireAuth();

    server.onRegex(POST, QStringLiteral("patients/([0-9]+)/vaccinations/scan-from-file"),
                   [state, add_scan](const RecordedRequest& req) {
                       QMutexLocker lock(&state->mutex);
                       // The document is named by the client and stored as given; nothing is
                       // uploaded and file_images is not called.
                       const QString file = req.jsonObject().value(QStringLiteral("file")).toString();
                       if (file.isEmpty())
                           return Reply::error(422, QStringLiteral("Kein Dokument angegeben."));
                       // The fixed source "akte" tells these scans apart from uploaded ones.
                       return add_scan(req.captures.value(0), QStringLiteral("akte"), file);
                   })
        .requireAuth();

    server.onRegex(POST, QStringLiteral("vaccination-scans/([0-9]+)/retry"), [state, owner](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              auto [r, i] = owner("scans", req.captures.value(0).toInt());
              if (!r)
                  return not_found("Auswertung nicht gefunden");
              // A reference into the list, unlike the JSON entries above, so the changes below
              // reach the stored scan directly.
              Scan& scan = r->scans[i];
              scan.record.insert(QStringLiteral("status"), QStringLiteral("wartet"));
              scan.record.remove(QStringLiteral("error"));
              // Has to be reset together with the status. If the counter stayed at 2, the next
              // read would make it 3 and finish the scan at once, without showing "laeuft".
              scan.reads = 0;
              // Unedited entries of the earlier reading go; the new reading brings its own.
              const int id = scan.record.value(QStringLiteral("id")).toInt();
              // Goes from the back, so a removal shifts just the entries already looked at and
              // none is skipped.
              for (qsizetype k = r->vaccinations.size() - 1; k >= 0; --k)
                  if (r->vaccinations.at(k).toObject().value(QStringLiteral("scan_id")).toInt() == id)
                      r->vaccinations.removeAt(k);
              return Reply::json(QJsonObject{{QStringLiteral("overview"), overview(*r)}});
          })
        .requireAuth();

    server.onRegex(DEL, QStringLiteral("vaccination-scans/([0-9]+)"), [state, owner](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              // Kept in a variable because the entries are still matched against it after the scan
              // itself is gone.
              const int id = req.captures.value(0).toInt();
              auto [r, i] = owner("scans", id);
              if (!r)
                  return not_found("Auswertung nicht gefunden");
              r->scans.removeAt(i);
              // Manual entries have no scan_id, which reads as 0. Scan ids are counted up from 50,
              // with 41 seeded, so such entries are never taken along.
              for (qsizetype k = r->vaccinations.size() - 1; k >= 0; --k)
                  if (r->vaccinations.at(k).toObject().value(QStringLiteral("scan_id")).toInt() == id)
                      r->vaccinations.removeAt(k);
              return Reply::json(QJsonObject{{QStringLiteral("overview"), overview(*r)}});
          })
        .requireAuth();

    // The rule key is one path segment; the fake server matches the decoded path.
    const auto suggestion = [](Record& r, const QString& key) -> qsizetype {
        // Gives the index of the suggestion with this key, or -1. An index and not a reference,
        // because a changed suggestion has to be put back with replace. Dismissed suggestions are
        // still in the list and are found too.
        for (qsizetype i = 0; i < r.suggestions.size(); ++i)
            if (r.suggestions.at(i).toObject().value(QStringLiteral("key")).toString() == key)
                return i;
        return -1;
    };

    server.onRegex(POST, QStringLiteral("patients/([0-9]+)/vaccinations/suggestions/(.+)/reminder"),
                   [state, suggestion, add_reminder, &server](const RecordedRequest& req) {
                       // The role is read from the server's user record and checked before the
                       // lock and the lookup, so other roles get 403 whether or not the suggestion
                       // exists.
                       const QString user = server.authorizedUser(req);
                       const QString role = server.userRecord(user).value(QStringLiteral("role")).toString().trimmed().toLower();
                       // The umlaut is the reason for QStringLiteral here: QLatin1String would
                       // read the UTF-8 bytes of the letter as two characters and never match.
                       if (role != QLatin1String("arzt") && role != QStringLiteral("ärztin") && role != QLatin1String("admin"))
                           return Reply::error(403, QStringLiteral("Impfvorschläge bestätigen dürfen nur Ärztinnen und Ärzte."));
                       QMutexLocker lock(&state->mutex);
                       Record& r = state->records[req.captures.value(0)];
                       // Capture 0 is the patient, capture 1 the key. The pattern (.+) also
                       // matches slashes, so "influenza/saison" arrives whole.
                       const qsizetype i = suggestion(r, req.captures.value(1));
                       if (i < 0)
                           return Reply::error(404, QStringLiteral("Diesen Vorschlag gibt es nicht mehr."));
                       QJsonObject s = r.suggestions.at(i).toObject();
                       const QJsonObject body = req.jsonObject();
                       const QString due = body.value(QStringLiteral("due_date")).toString();
                       // A date in the request wins over the suggestion's own. "masern-info" has
                       // none, so a request without one leaves the text empty and is refused
                       // below. The check covers both sources.
                       const QString due_date = due.isEmpty() ? s.value(QStringLiteral("due_date")).toString() : due;
                       if (!QDate::fromString(due_date, QStringLiteral("yyyy-MM-dd")).isValid())
                           return Reply::error(422, QStringLiteral("Fälligkeitsdatum fehlt oder ist ungültig."));
                       // The reminder itself goes on the patient's list "Erinnerungen".
                       QJsonObject made;
                       // Called with the state's mutex held, so the callback must not reach back
                       // into these routes. The target defaults to "patient" and the lead time to
                       // 14 days; title and note come from the suggestion.
                       if (add_reminder)
                           made = add_reminder(req.captures.value(0),
                                               QJsonObject{{QStringLiteral("title"), s.value(QStringLiteral("title"))},
                                                           {QStringLiteral("due_date"), due_date},
                                                           {QStringLiteral("target"), body.value(QStringLiteral("target")).toString(QStringLiteral("patient"))},
                                                           {QStringLiteral("lead_days"), body.value(QStringLiteral("lead_days")).toInt(14)},
                                                           {QStringLiteral("note"), s.value(QStringLiteral("reason"))}},
                                               user);
                       // An empty result from the callback means it refused. Returning here,
                       // before the suggestion is touched, keeps it from showing as planned
                       // without a reminder behind it. When no callback is set, the result is
                       // empty as well, but the suggestion is still planned.
                       if (add_reminder && made.isEmpty())
                           return Reply::error(422, QStringLiteral("Erinnerung nicht angelegt: Angaben ungültig."));
                       // Kept on the suggestion, so later overviews show the date and state of the
                       // reminder. Without a callback there is no id, and the status falls back to
                       // "offen".
                       s.insert(QStringLiteral("reminder"),
                                QJsonObject{{QStringLiteral("id"), made.value(QStringLiteral("id"))},
                                            {QStringLiteral("due_date"), due_date},
                                            {QStringLiteral("status"), made.value(QStringLiteral("status")).toString(QStringLiteral("offen"))}});
                       s.insert(QStringLiteral("status"), QStringLiteral("geplant"));
                       r.suggestions.replace(i, s);
                       return Reply::json(QJsonObject{{QStringLiteral("overview"), overview(r)}});
                   })
        .requireAuth();

    server.onRegex(POST, QStringLiteral("patients/([0-9]+)/vaccinations/suggestions/(.+)/dismiss"),
                   [state, suggestion](const RecordedRequest& req) {
                       QMutexLocker lock(&state->mutex);
                       Record& r = state->records[req.captures.value(0)];
                       const qsizetype i = suggestion(r, req.captures.value(1));
                       if (i < 0)
                           return Reply::error(404, QStringLiteral("Diesen Vorschlag gibt es nicht mehr."));
                       QJsonObject s = r.suggestions.at(i).toObject();
                       // One route for both directions: a request without "restore" dismisses,
                       // {"restore": true} sets the flag back to false. The suggestion stays in
                       // the list either way, since it could not be restored otherwise.
                       s.insert(QStringLiteral("dismissed"), !req.jsonObject().value(QStringLiteral("restore")).toBool());
                       r.suggestions.replace(i, s);
                       // Sends the overview bare, like the GET, and not under an "overview" key as
                       // the reminder route does.
                       return Reply::json(overview(r));
                   })
        .requireAuth();

    server.onRegex(GET, QStringLiteral("patients/([0-9]+)/vaccinations/travel"), [state](const RecordedRequest& req) {
              // A missing or unreadable day is no error; the check then runs for today.
              QDate on = QDate::fromString(req.queryValue(QStringLiteral("on")), QStringLiteral("yyyy-MM-dd"));
              if (!on.isValid())
                  on = QDate::currentDate();
              QMutexLocker lock(&state->mutex);
              // Looks the record up with value, which adds nothing to the hash. An unknown patient
              // gets the full list of vaccines, each with 0 doses and "keine". Waiting scans do
              // not move on here.
              return Reply::json(travel_protection(*state, state->records.value(req.captures.value(0)), on));
          })
        .requireAuth();
}

} // namespace quendal::demo
