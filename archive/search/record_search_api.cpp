/*
 * Builds the requests for search, questions, briefing and index status and hands each to
 * _record_api with its own time limit. Optional arguments that are empty are left out, so the
 * server sees a missing key and not an empty value. The GET calls pass their reply through
 * expect(Expect::Object); the POST calls return it as it came, so their caller has to check its
 * shape.
 */
#include "archive/search/record_search_api.h"

#include "core/net/urlcodec.h"

#include <QJsonObject>

#include <chrono>

namespace quendal::servcon {

namespace {

// Patient numbers travel as numbers where they are one, else as given.
QJsonValue patnum_value(const QString& patnum)
{
    // " 0042 " becomes the number 42; "A12" or a value beyond 64 bits fails the conversion and
    // goes out as the untrimmed text.
    bool ok = false;
    const qint64 n = patnum.trimmed().toLongLong(&ok);
    return ok ? QJsonValue(n) : QJsonValue(patnum);
}

QString patient_path(const QString& patnum, const char* leaf)
{
    // Encoded as one segment, since a slash in the number would otherwise change the route.
    return QStringLiteral("patients/") + encode_segment(patnum.trimmed()) + QLatin1Char('/') + QLatin1String(leaf);
}

} // namespace

ApiReply search_documents(const QString& query, const QString& patnum, const QString& scope, int limit,
                          const QJsonValue& before_id)
{
    QJsonObject body{{QStringLiteral("q"), query}, {QStringLiteral("limit"), limit}};
    if (!patnum.trimmed().isEmpty())
        body.insert(QStringLiteral("patnum"), patnum_value(patnum));
    if (!scope.isEmpty())
        body.insert(QStringLiteral("scope"), scope);
    // Null and undefined both ask for the first page.
    if (!before_id.isNull() && !before_id.isUndefined())
        body.insert(QStringLiteral("before_id"), before_id);
    return _record_api(QStringLiteral("POST"), QStringLiteral("search/documents"), {}, body, std::chrono::seconds(40));
}

ApiReply ask_record(const QString& patnum, const QString& question)
{
    return _record_api(QStringLiteral("POST"), patient_path(patnum, "ask"), {},
                       QJsonObject{{QStringLiteral("question"), question}}, std::chrono::seconds(300));
}

ApiReply get_briefing(const QString& patnum, const QString& since, bool ai)
{
    QJsonObject params{{QStringLiteral("ai"), ai}};
    if (!since.isEmpty())
        params.insert(QStringLiteral("since"), since);
    return _record_api(QStringLiteral("GET"), patient_path(patnum, "briefing"), params, QJsonValue(),
                       std::chrono::seconds(300)).expect(Expect::Object);
}

ApiReply search_index_status(const QString& patnum)
{
    QJsonObject params;
    if (!patnum.trimmed().isEmpty())
        params.insert(QStringLiteral("patnum"), patnum.trimmed());
    return _record_api(QStringLiteral("GET"), QStringLiteral("search/index/status"), params, QJsonValue(),
                       std::chrono::seconds(15)).expect(Expect::Object);
}

} // namespace quendal::servcon
