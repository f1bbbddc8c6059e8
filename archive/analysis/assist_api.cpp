/*
 * Builds the server requests for machine translation and for suggestions on incoming faxes. Each
 * function turns its arguments into a path and, where needed, a JSON body, and returns the reply
 * of servcon to the caller unchanged. Nothing is kept between calls, and the durations passed
 * along range from 15 seconds for lookups to 600 for a translation.
 */
#include "archive/analysis/assist_api.h"

#include "core/i18n/i18n.h"
#include "core/net/urlcodec.h"

#include <QJsonObject>
#include <QRegularExpression>

namespace quendal::assist {

using namespace std::chrono_literals;

namespace {

// Uses \z because $ would also accept a line break at the end, as in "12\n". An empty string does
// not match.
bool all_digits(const QString& text)
{
    static const QRegularExpression digits(QStringLiteral("^\\d+\\z"));
    return digits.match(text).hasMatch();
}

}  // namespace

const QList<QPair<QString, QString>>& languages()
{
    static const QList<QPair<QString, QString>> list = {
        {"de", "Deutsch"},       {"en", "Englisch"},   {"fr", "Französisch"},    {"it", "Italienisch"},
        {"es", "Spanisch"},      {"pt", "Portugiesisch"}, {"nl", "Niederländisch"}, {"pl", "Polnisch"},
        {"cs", "Tschechisch"},   {"ro", "Rumänisch"},  {"hr", "Kroatisch"},      {"tr", "Türkisch"},
        {"el", "Griechisch"},    {"ru", "Russisch"},   {"uk", "Ukrainisch"},     {"ar", "Arabisch"},
        {"fa", "Persisch"},
    };
    return list;
}

servcon::ApiReply translate(const QString& text, const QString& filename, const QString& fax_id, const QString& target)
{
    // The target is sent in every case; if text, file name and fax id are all empty, it is the
    // only entry.
    QJsonObject body{{QStringLiteral("target"), target.isEmpty() ? QStringLiteral("de") : target}};
    if (!text.isEmpty())
        body[QStringLiteral("text")] = text;
    else if (!filename.isEmpty())
        body[QStringLiteral("filename")] = filename;
    else if (!fax_id.isEmpty())
        body[QStringLiteral("fax_id")] = fax_id.toLongLong();
    return servcon::_record_api(QStringLiteral("POST"), QStringLiteral("ai/translate"), {}, body, 600s);
}

servcon::ApiReply translate_languages()
{
    return servcon::_record_api(QStringLiteral("GET"), QStringLiteral("ai/translate/languages"), {}, QJsonValue(), 15s).expect(servcon::Expect::Array);
}

servcon::ApiReply fax_suggestions(const QStringList& fax_ids)
{
    QJsonArray ids;
    for (const QString& id : fax_ids) {
        // Counts accepted ids, so entries that are skipped do not use up any of the 100 places.
        if (ids.size() >= 100)
            break;
        if (all_digits(id))
            ids.append(id.toLongLong());
    }
    if (ids.isEmpty()) {
        // Looks like a successful lookup without hits, so callers need no special case for an
        // empty list.
        servcon::ApiReply none;
        none.value = QJsonObject();
        none.ok = true;
        return none;
    }
    return servcon::_record_api(QStringLiteral("POST"), QStringLiteral("fax-triage/lookup"), {},
                                QJsonObject{{QStringLiteral("ids"), ids}}, 15s);
}

// Unlike the lookup, the id is not checked for digits here; it goes into the path encoded.
servcon::ApiReply fax_suggestion_refresh(const QString& fax_id)
{
    return servcon::_record_api(QStringLiteral("POST"),
                                QStringLiteral("fax-triage/") + encode_segment(fax_id), {}, QJsonObject(), 300s);
}

}  // namespace quendal::assist
