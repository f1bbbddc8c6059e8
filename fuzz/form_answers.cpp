// The key-order scan over a server's list of form submissions: whatever
// the bytes, no crash, and on valid JSON it agrees with the JSON parser.

#include "forms/submissions/submission_model.h"
#include "fuzz/fuzz_target.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

namespace {

using namespace quendal::forms::submissions;

// Checks the scan that finds JSON keys in their written order against Qt's parser, which does not
// keep that order. run scans the raw bytes first, then parses them and compares both results, with
// key_set dropping the order so that only the names count. For a list it also checks that
// keep_data_order loses no answer.
QSet<QString> key_set(const QStringList& keys)
{
    return QSet<QString>(keys.begin(), keys.end());
}

void run(const uint8_t* bytes, size_t size)
{
    const QByteArray raw(reinterpret_cast<const char*>(bytes), qsizetype(size));
    // Both scans come before the parse, so they also meet bytes that are not JSON.
    const QList<QByteArray> texts = member_texts(raw, u"data");
    const QStringList order = object_key_order(raw);

    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(raw, &error);
    if (error.error != QJsonParseError::NoError)
        return;
    // An empty order is let through, as the scan may have given up.
    if (doc.isObject() && !order.isEmpty())
        QUENDAL_FUZZ_CHECK(key_set(order) == key_set(doc.object().keys()));
    if (!doc.isArray())
        return;
    const QJsonArray list = doc.array();
    // Empty only where the scan gave up (nesting deeper than it walks).
    QUENDAL_FUZZ_CHECK(texts.isEmpty() || texts.size() == list.size());
    for (qsizetype i = 0; i < texts.size(); ++i) {
        if (texts[i].isEmpty())
            continue;
        QUENDAL_FUZZ_CHECK(list[i].isObject());
        // The brackets let a text of any JSON type parse and show that it is exactly one value:
        // "1,2" would give a size of 2.
        const QJsonDocument member = QJsonDocument::fromJson("[" + texts[i] + "]");
        QUENDAL_FUZZ_CHECK(member.isArray() && member.array().size() == 1);
    }
    // Kept as text, every object's answers are still all there.
    const QJsonArray kept = keep_data_order(list, raw);
    QUENDAL_FUZZ_CHECK(kept.size() == list.size());
    for (qsizetype i = 0; i < kept.size(); ++i) {
        // Taken from the parsed list, not from `kept`, as the independent side of the comparison.
        // Elements whose `data` is missing or already text are skipped.
        const QJsonValue data = list[i].toObject().value(QStringLiteral("data"));
        if (!data.isObject())
            continue;
        QSet<QString> answered;
        for (const auto& [id, answer] : ordered_answers(kept[i].toObject()))
            answered.insert(id);
        QUENDAL_FUZZ_CHECK(answered == key_set(data.toObject().keys()));
    }
}

QList<quendal::fuzz::Seed> seeds()
{
    // "cut" ends at the parse error, so only the scans see it; "deep" nests 300 arrays for the
    // case where the scan may give up.
    return {
        {QStringLiteral("list"),
         R"j([{"id": 1, "data": {"field_2": "b", "field_10": [{"file": "a.jpg"}], "x": {"y": [1, 2, {"z": null}]}}},
             {"id": 2, "data": "{\"a\": 1}"}, 7, {"id": 3}])j"},
        {QStringLiteral("escapes"), R"j([{"d\u0061ta": {"\"k\"": "\\", "\u00fc": true}}])j"},
        {QStringLiteral("repeated"), R"j([{"data": {"a": 1, "a": 2, "b": 0}, "data": {"c": false}}])j"},
        {QStringLiteral("object"), R"j({"b": 1, "a": [], "c": {}})j"},
        {QStringLiteral("cut"), R"j([{"data": {"a": "unterbroch)j"},
        {QStringLiteral("deep"), QByteArray("[{\"data\": ") + QByteArray(300, '[') + QByteArray(300, ']') + "}]"},
    };
}

} // namespace

QUENDAL_FUZZ_TARGET(form_answers, run, seeds);
