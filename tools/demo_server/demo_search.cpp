/*
 * Answers searches, questions about a patient and briefings by plain text matching over the
 * documents and patient entries that the SearchSource callbacks deliver. Nothing is stored between
 * calls: each request reads the source afresh, and a long search continues only through the id the
 * client sends back. A search splits the query into lower-case terms, keeps the records that
 * contain all of them and marks the places found. Questions and briefings instead build a text
 * whose bracketed numbers point into the list of sources sent with it.
 */
#include "tools/demo_server/demo_search.h"

#include <QDate>
#include <QJsonArray>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

constexpr int kBatch = 10; // documents read per call

// Gives numbers and strings one form, so that a patnum compares equal whichever way it was stored.
// Any other value gives an empty string.
QString text(const QJsonValue& v)
{
    if (v.isDouble())
        return QString::number(v.toInteger());
    return v.toString();
}

// Empty when the key is missing. A "0" is passed on as it is; callers that ask whether a document
// is assigned must treat both as unassigned.
QString patnumOf(const QJsonObject& o, const char* key = "patnum")
{
    return text(o.value(QLatin1String(key)));
}

// Words and "quoted phrases", lower case.
QStringList terms(const QString& query)
{
    // The quoted form is tried first, so "kleines blutbild" in quotes stays one term while the
    // same words without quotes give two. A quote that is never closed falls to the second form
    // and stays part of its word.
    static const QRegularExpression re(QStringLiteral("\"([^\"]+)\"|(\\S+)"));
    QStringList out;
    auto it = re.globalMatch(query);
    while (it.hasNext()) {
        const auto m = it.next();
        // Only one of the two groups is filled per match. A phrase of nothing but spaces is
        // trimmed to empty and dropped, which ranges() depends on.
        const QString t = (m.captured(1).isEmpty() ? m.captured(2) : m.captured(1)).trimmed().toLower();
        if (!t.isEmpty())
            out << t;
    }
    return out;
}

// Qt counts in UTF-16 units, while the highlights are sent in code points. After one emoji (two
// units) and a space, the next letter has UTF-16 offset 3 but code point offset 2.
qint64 codePoints(const QString& s, qsizetype utf16)
{
    return QStringView(s).left(utf16).toUcs4().size();
}

// Every place of every term, as code point ranges without overlaps.
QJsonArray ranges(const QString& field, const QStringList& words)
{
    QList<std::pair<qsizetype, qsizetype>> found;
    const QString lower = field.toLower();
    // The terms must be lower case and not empty: an empty one would match without moving forward,
    // and the loop would not end.
    for (const QString& w : words)
        for (qsizetype at = lower.indexOf(w); at >= 0; at = lower.indexOf(w, at + w.size()))
            found.append({at, at + w.size()});
    std::sort(found.begin(), found.end());
    QJsonArray out;
    // A range that starts inside the last one kept is dropped; one that starts right at its end
    // stays. For "Blutbild" with the terms blut and blutbild, (0,4) sorts before (0,8), so only 0
    // to 4 is marked.
    qsizetype end = -1;
    for (const auto& [a, b] : found) {
        if (a < end)
            continue;
        out.append(QJsonArray{codePoints(field, a), codePoints(field, b)});
        end = b;
    }
    return out;
}

// A piece of searchable text with its zone: "text" for the summary, "meta" for the descriptive
// fields.
struct Field {
    QString zone;
    QString text;
};

// The order here is also the order of a hit's snippets. Missing values become empty fields, which
// match no term and so yield no snippet.
QList<Field> fieldsOf(const QJsonObject& doc)
{
    QStringList keywords;
    for (const QJsonValue& k : doc.value(QStringLiteral("keywords")).toArray())
        keywords << k.toString();
    QList<Field> out;
    out.append({QStringLiteral("text"), doc.value(QStringLiteral("summary")).toString()});
    for (const char* key : {"doc_type", "client", "specialization", "diagnose", "desc"})
        out.append({QStringLiteral("meta"), doc.value(QLatin1String(key)).toString()});
    // All keywords form one field, so several matching keywords share one snippet.
    out.append({QStringLiteral("meta"), keywords.join(QStringLiteral(", "))});
    return out;
}

// Every term must occur, in any order and also inside longer words: blut finds Blutbild. The words
// must already be lower case. An empty list would accept everything, so search() refuses empty
// queries first.
bool containsAll(const QString& hay, const QStringList& words)
{
    const QString lower = hay.toLower();
    return std::all_of(words.begin(), words.end(), [&](const QString& w) { return lower.contains(w); });
}

QJsonArray snippets(const QList<Field>& fields, const QStringList& words)
{
    QJsonArray out;
    for (const Field& f : fields) {
        // A field without a match is left out, so a hit shows only the fields that explain it.
        const QJsonArray r = ranges(f.text, words);
        if (r.isEmpty())
            continue;
        QJsonObject s{{QStringLiteral("zone"), f.zone}, {QStringLiteral("text"), f.text}, {QStringLiteral("highlights"), r}};
        // Only the summary counts as page text; meta fields carry no page.
        if (f.zone == QLatin1String("text"))
            s.insert(QStringLiteral("page"), 1);
        out.append(s);
    }
    return out;
}

QJsonObject documentHit(const QJsonObject& doc, const SearchSource& source, const QStringList& words)
{
    QJsonObject hit{{QStringLiteral("kind"), QStringLiteral("document")},
                    {QStringLiteral("file"), doc.value(QStringLiteral("file"))},
                    {QStringLiteral("date"), doc.value(QStringLiteral("date"))},
                    {QStringLiteral("doc_type"), doc.value(QStringLiteral("doc_type"))},
                    {QStringLiteral("client"), doc.value(QStringLiteral("client"))},
                    {QStringLiteral("specialization"), doc.value(QStringLiteral("specialization"))},
                    {QStringLiteral("indexed"), true},
                    {QStringLiteral("snippets"), snippets(fieldsOf(doc), words)}};
    const QString patnum = patnumOf(doc);
    // Both an empty patnum and 0 mean unassigned, and such a hit has neither patnum nor patient.
    // If the patient is not found, the patnum is sent without a name.
    if (!patnum.isEmpty() && patnum != QLatin1String("0")) {
        hit.insert(QStringLiteral("patnum"), doc.value(QStringLiteral("patnum")));
        const QJsonObject p = source.patient(patnum);
        if (!p.isEmpty())
            hit.insert(QStringLiteral("patient"), QJsonObject{{QStringLiteral("name"), p.value(QStringLiteral("name"))},
                                                             {QStringLiteral("prename"), p.value(QStringLiteral("prename"))}});
    }
    return hit;
}

QString entryText(const QJsonObject& e)
{
    return e.value(QStringLiteral("content")).toString();
}

// Entries without a date of their own use the day part of their creation time:
// "2026-03-05T08:00:00" gives "2026-03-05".
QString entryDate(const QJsonObject& e)
{
    const QString d = e.value(QStringLiteral("entry_date")).toString();
    return d.isEmpty() ? e.value(QStringLiteral("created_at")).toString().left(10) : d;
}

QString entryLabel(const QJsonObject& e)
{
    const QString title = e.value(QStringLiteral("title")).toString();
    return title.isEmpty() ? e.value(QStringLiteral("category")).toString() : title;
}

// Empty parts are skipped, so no dash is left hanging when only one of the two is set.
QString docLabel(const QJsonObject& doc)
{
    QStringList parts;
    for (const char* key : {"doc_type", "client"})
        if (const QString t = doc.value(QLatin1String(key)).toString(); !t.isEmpty())
            parts << t;
    return parts.join(QStringLiteral(" – "));
}

// Turns "2026-12-13" into "13.12.2026"; text that is not such a date comes back unchanged.
QString german(const QString& iso)
{
    const QDate d = QDate::fromString(iso.left(10), QStringLiteral("yyyy-MM-dd"));
    return d.isValid() ? d.toString(QStringLiteral("dd.MM.yyyy")) : iso;
}

// The number n must be the one the answer text puts in brackets, since that is the only link
// between a statement and its source.
QJsonObject sourceOf(const QJsonObject& doc, int n, bool cited)
{
    return {{QStringLiteral("n"), n},
            {QStringLiteral("cited"), cited},
            {QStringLiteral("page"), 1},
            {QStringLiteral("is_summary"), false},
            {QStringLiteral("date"), doc.value(QStringLiteral("date"))},
            {QStringLiteral("label"), docLabel(doc)},
            {QStringLiteral("excerpt"), doc.value(QStringLiteral("summary"))},
            {QStringLiteral("kind"), QStringLiteral("document")},
            {QStringLiteral("file"), doc.value(QStringLiteral("file"))},
            {QStringLiteral("id"), doc.value(QStringLiteral("id"))}};
}

// Newest first.
QList<QJsonObject> documentsOf(const SearchSource& source, const QString& patnum)
{
    QList<QJsonObject> docs;
    for (const QJsonObject& d : source.documents())
        if (patnumOf(d) == patnum)
            docs.append(d);
    // ISO dates sort correctly as plain text. The order among equal dates is not fixed.
    std::sort(docs.begin(), docs.end(), [](const QJsonObject& a, const QJsonObject& b) {
        return a.value(QStringLiteral("date")).toString() > b.value(QStringLiteral("date")).toString();
    });
    return docs;
}

// Filters and sorts all documents, takes one batch, and only then looks for the terms. A call can
// therefore return no hits although later batches hold some; the client goes on until "complete"
// is true.
Reply search(const SearchSource& source, const RecordedRequest& req)
{
    if (!req.jsonValid || !req.json.isObject())
        return Reply::error(422, QStringLiteral("Invalid body"));
    const QJsonObject body = req.jsonObject();
    const QStringList words = terms(body.value(QStringLiteral("q")).toString());
    if (words.isEmpty())
        return Reply::error(422, QStringLiteral("Empty query"));
    // A missing limit gives 50, 0 gives 1 and 1000 gives 200.
    const int limit = std::clamp(int(body.value(QStringLiteral("limit")).toInteger(50)), 1, 200);
    const QString patnum = patnumOf(body);
    const QString scope = body.value(QStringLiteral("scope")).toString();
    const QJsonValue before = body.value(QStringLiteral("before_id"));

    QList<QJsonObject> docs;
    for (const QJsonObject& d : source.documents()) {
        const QString owner = patnumOf(d);
        const bool assigned = !owner.isEmpty() && owner != QLatin1String("0");
        // With a patnum only that patient's documents count and the scope is ignored. Without one,
        // the scope "inbox" leaves out assigned documents, and any other scope takes all.
        if (!patnum.isEmpty() ? owner != patnum : (scope == QLatin1String("inbox") && assigned))
            continue;
        // The id is exclusive: it is the last one already read, so including it would return that
        // document twice.
        if (before.isDouble() && d.value(QStringLiteral("id")).toInteger() >= before.toInteger())
            continue;
        docs.append(d);
    }
    // The continuation needs falling ids, because the last id of a batch marks where the next
    // begins.
    std::sort(docs.begin(), docs.end(), [](const QJsonObject& a, const QJsonObject& b) {
        return a.value(QStringLiteral("id")).toInteger() > b.value(QStringLiteral("id")).toInteger();
    });
    // With ids 1 to 23, the calls read 23 to 14, then 13 to 4 (before_id 14), then 3 to 1
    // (before_id 4), and the third is complete.
    const QList<QJsonObject> batch = docs.mid(0, kBatch);
    QJsonArray results;
    qint64 matched = 0;
    for (const QJsonObject& d : batch) {
        QStringList hay;
        for (const Field& f : fieldsOf(d))
            hay << f.text;
        // The fields are joined so that the terms may be spread over several of them. The line
        // break keeps a phrase written with spaces from matching across two fields.
        if (!containsAll(hay.join(QLatin1Char('\n')), words))
            continue;
        // Counted even when the limit is reached, so that the total below is right.
        ++matched;
        if (results.size() < limit)
            results.append(documentHit(d, source, words));
    }
    // A patient's own entries are searched with the first batch.
    if (!patnum.isEmpty() && !before.isDouble()) {
        // Entries take no part in the before_id paging; searching them on later calls would return
        // the same hits again.
        for (const QJsonObject& e : source.entries(patnum)) {
            if (!containsAll(entryText(e), words))
                continue;
            ++matched;
            if (results.size() < limit)
                results.append(QJsonObject{
                    {QStringLiteral("kind"), e.value(QStringLiteral("kind"))},
                    {QStringLiteral("date"), entryDate(e)},
                    {QStringLiteral("title"), entryLabel(e)},
                    {QStringLiteral("patnum"), patnum.toLongLong()},
                    {QStringLiteral("snippets"),
                     QJsonArray{QJsonObject{{QStringLiteral("zone"), QStringLiteral("text")},
                                            {QStringLiteral("text"), entryText(e)},
                                            {QStringLiteral("highlights"), ranges(entryText(e), words)}}}}});
        }
    }
    const bool complete = docs.size() <= kBatch;
    QJsonObject answer{{QStringLiteral("results"), results},
                       {QStringLiteral("scanned"), batch.size()},
                       {QStringLiteral("complete"), complete},
                       {QStringLiteral("index"), QJsonObject{{QStringLiteral("pending"), 0}, {QStringLiteral("waiting_ocr"), 0}}}};
    // The batch cannot be empty here, as more than kBatch documents were left.
    if (!complete)
        answer.insert(QStringLiteral("next_before_id"), batch.last().value(QStringLiteral("id")));
    // With a limit of 5 and 8 matches, 5 results and a total_hits of 8 are sent. The total covers
    // this call only, not the batches still to come.
    if (matched > results.size()) {
        answer.insert(QStringLiteral("truncated"), true);
        answer.insert(QStringLiteral("total_hits"), matched);
    }
    return Reply::json(answer);
}

// Ranks the patient's documents by how many words of the question they contain, and quotes the
// summaries of the best ones as the answer.
Reply ask(const SearchSource& source, const RecordedRequest& req)
{
    const QString patnum = req.captures.value(0);
    if (source.patient(patnum).isEmpty())
        return Reply::error(404, QStringLiteral("Patient not found"));
    const QString question = req.jsonObject().value(QStringLiteral("question")).toString();
    QStringList words;
    for (const QString& w : terms(question)) {
        // Strips punctuation so that "ferritin?" can match, then drops short words: "Wie hoch war
        // Ferritin?" leaves hoch and ferritin.
        const QString bare = QString(w).remove(QRegularExpression(QStringLiteral("[^\\w-]")));
        if (bare.size() >= 4)
            words << bare;
    }
    QList<std::pair<int, QJsonObject>> scored;
    for (const QJsonObject& d : documentsOf(source, patnum)) {
        QStringList hay;
        for (const Field& f : fieldsOf(d))
            hay << f.text;
        const QString lower = hay.join(QLatin1Char('\n')).toLower();
        int score = 0;
        // One point for each question word found, however often the document repeats it.
        for (const QString& w : words)
            score += lower.contains(w) ? 1 : 0;
        scored.append({score, d});
    }
    // The stable sort keeps documents of equal score newest first, as documentsOf() delivered
    // them.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    QJsonArray sources;
    QStringList lines;
    // Up to three documents are listed even if they score 0; those are marked as not cited and add
    // no line. Scores of 2, 1 and 0 give three sources and the lines [1] and [2].
    for (const auto& [score, d] : scored.mid(0, 3)) {
        const int n = int(sources.size()) + 1;
        const bool cited = score > 0;
        sources.append(sourceOf(d, n, cited));
        if (cited)
            lines << QStringLiteral("Laut %1 vom %2: %3 [%4]")
                         .arg(d.value(QStringLiteral("doc_type")).toString(), german(d.value(QStringLiteral("date")).toString()),
                              d.value(QStringLiteral("summary")).toString())
                         .arg(n);
    }
    // Without any matching document the answer is a fixed sentence, but the uncited sources are
    // still sent.
    const bool grounded = !lines.isEmpty();
    if (!grounded)
        lines << QStringLiteral("In der Akte findet sich dazu keine eindeutige Angabe.");
    return Reply::json(QJsonObject{{QStringLiteral("answer"), lines.join(QLatin1Char('\n'))},
                                   {QStringLiteral("grounded"), grounded},
                                   {QStringLiteral("unverified"), QJsonArray()},
                                   {QStringLiteral("uncited"), QJsonArray()},
                                   {QStringLiteral("ai_available"), true},
                                   {QStringLiteral("sources"), sources}});
}

// Collects what was added to a patient's record since a date, documents and entries together. Only
// documents are summed up in the answer text and listed as sources.
Reply briefing(const SearchSource& source, const RecordedRequest& req)
{
    const QString patnum = req.captures.value(0);
    if (source.patient(patnum).isEmpty())
        return Reply::error(404, QStringLiteral("Patient not found"));
    const QString since = req.queryValue(QStringLiteral("since"));
    QList<QJsonObject> items;
    QList<QJsonObject> docs;
    for (const QJsonObject& d : documentsOf(source, patnum)) {
        // Compared as ISO text, so the day itself is included. An empty "since" lets everything
        // through; with a date given, undated documents drop out.
        if (d.value(QStringLiteral("date")).toString() < since)
            continue;
        docs.append(d);
        items.append({{QStringLiteral("kind"), QStringLiteral("document")},
                      {QStringLiteral("file"), d.value(QStringLiteral("file"))},
                      {QStringLiteral("date"), d.value(QStringLiteral("date"))},
                      {QStringLiteral("label"), docLabel(d)},
                      {QStringLiteral("text"), d.value(QStringLiteral("summary"))}});
    }
    for (const QJsonObject& e : source.entries(patnum)) {
        if (entryDate(e) < since)
            continue;
        items.append({{QStringLiteral("kind"), e.value(QStringLiteral("kind"))},
                      {QStringLiteral("id"), e.value(QStringLiteral("id"))},
                      {QStringLiteral("date"), entryDate(e)},
                      {QStringLiteral("label"), entryLabel(e)},
                      {QStringLiteral("text"), entryText(e)}});
    }
    // Documents were appended first, so the stable sort puts them ahead of entries of the same
    // date.
    std::stable_sort(items.begin(), items.end(), [](const QJsonObject& a, const QJsonObject& b) {
        return a.value(QStringLiteral("date")).toString() > b.value(QStringLiteral("date")).toString();
    });
    QJsonObject answer{{QStringLiteral("since"), since},
                       {QStringLiteral("grounded"), true},
                       {QStringLiteral("ai_available"), req.queryValue(QStringLiteral("ai")) == QLatin1String("true")}};
    QJsonArray itemArray;
    for (const QJsonObject& i : items)
        itemArray.append(i);
    answer.insert(QStringLiteral("items"), itemArray);
    // With nothing new, the reply ends here without the keys answer, sources and omitted.
    if (items.isEmpty())
        return Reply::json(answer);
    QJsonArray sources;
    // The count includes entries, while the lines below cover at most five documents. Seven
    // documents and two entries give a count of 9, five lines and "omitted" set to true.
    QStringList lines{QStringLiteral("%1 neue Einträge in der Akte.").arg(items.size())};
    for (const QJsonObject& d : docs.mid(0, 5)) {
        const int n = int(sources.size()) + 1;
        sources.append(sourceOf(d, n, true));
        lines << QStringLiteral("%1: %2 [%3]").arg(docLabel(d), d.value(QStringLiteral("summary")).toString()).arg(n);
    }
    answer.insert(QStringLiteral("answer"), lines.join(QLatin1Char('\n')));
    answer.insert(QStringLiteral("sources"), sources);
    answer.insert(QStringLiteral("omitted"), docs.size() > 5);
    return Reply::json(answer);
}

} // namespace

void addSearchRoutes(FakeServer& server, SearchSource source)
{
    // The handlers share one SearchSource, which lives as long as any of them holds it.
    auto s = std::make_shared<SearchSource>(std::move(source));
    server.on(QStringLiteral("POST"), QStringLiteral("search/documents"),
              [s](const RecordedRequest& req) { return search(*s, req); })
        .requireAuth();
    server.onRegex(QStringLiteral("POST"), QStringLiteral("patients/([^/]+)/ask"),
                   [s](const RecordedRequest& req) { return ask(*s, req); })
        .requireAuth();
    server.onRegex(QStringLiteral("GET"), QStringLiteral("patients/([^/]+)/briefing"),
                   [s](const RecordedRequest& req) { return briefing(*s, req); })
        .requireAuth();
    // Every document counts as searchable at once, so both numbers are equal and nothing is
    // pending. Without a patnum all documents are counted.
    server.on(QStringLiteral("GET"), QStringLiteral("search/index/status"), [s](const RecordedRequest& req) {
              const QString patnum = req.queryValue(QStringLiteral("patnum"));
              qint64 n = 0;
              for (const QJsonObject& d : s->documents())
                  if (patnum.isEmpty() || patnumOf(d) == patnum)
                      ++n;
              return Reply::json(QJsonObject{{QStringLiteral("total"), n},
                                             {QStringLiteral("searchable"), n},
                                             {QStringLiteral("pending"), 0},
                                             {QStringLiteral("waiting_ocr"), 0}});
          })
        .requireAuth();
}

} // namespace quendal::demo
