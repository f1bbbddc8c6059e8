/*
 * Requests the AI analysis of one document and brings the server's answer into the form the
 * sidebar shows. AiAnalysisThread::start runs request_analysis on a worker, which posts the
 * request and lets map_analysis_answer reduce the reply to either data or an error text; the
 * outcome then comes back to the object and leaves as a signal. An error named by the server still
 * travels through the result signal, while exceptions and unreadable answers use the error signal.
 * A single table supplies the field names, their order and their labels.
 */
#include "archive/analysis/ai_analysis.h"

#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/worker_keeper.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <exception>

namespace quendal::assist {

using namespace std::chrono_literals;

namespace {

// Pairs the server's field name with the untranslated label. The label is only marked for
// translation here and is translated in field_label, so it follows the language in use at that
// time.
struct Field {
    const char* key;
    const char* label;
};

// The order of the rows is the order analysed_fields returns.
const Field kFields[] = {
    {"client", tr_noop("Absender")},         {"sender", tr_noop("von/an")},
    {"specialization", tr_noop("Fachrichtung")}, {"diagnose", tr_noop("Diagnose")},
    {"desc", tr_noop("Anmerkungen")},        {"icd_codes", tr_noop("ICD-10")},
    {"doc_type", tr_noop("Dokumenttyp")},    {"keywords", tr_noop("Schlagworte")},
    {"summary", tr_noop("Zusammenfassung")},
};

// Numbers are written with up to 15 significant digits and without trailing zeros: 12.0 becomes
// "12", while 1e15 needs 16 digits and becomes "1e+15". Lists and objects turn into compact JSON,
// null and undefined into an empty string.
QString scalar_text(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(v.toDouble(), 'g', 15);
    if (v.isBool())
        return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    if (v.isArray() || v.isObject())
        return QString::fromUtf8(QJsonDocument::fromVariant(v.toVariant()).toJson(QJsonDocument::Compact));
    return QString();
}

}  // namespace

const QStringList& analysed_fields()
{
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    static const QStringList fields = [] {
        QStringList out;
        for (const Field& f : kFields)
            out << QString::fromLatin1(f.key);
        return out;
    }();
    return fields;
}

QString field_label(const QString& field)
{
    for (const Field& f : kFields)
        if (field == QLatin1String(f.key))
            return quendal::tr(f.label);
    return field;
}

QString display_text(const QString& field, const QJsonValue& value)
{
    if (value.isNull() || value.isUndefined())
        return QString();
    // An entry may be an object with a "code" or a bare value. Entries without text are left out,
    // so [{"code": "E11.9"}, " I10 ", null] gives "E11.9, I10". A value that is no list falls
    // through to the plain text below.
    if (field == QLatin1String("icd_codes") && value.isArray()) {
        QStringList codes;
        for (const QJsonValue& e : value.toArray()) {
            const QString code =
                (e.isObject() ? scalar_text(e.toObject().value(QStringLiteral("code"))) : scalar_text(e)).trimmed();
            if (!code.isEmpty())
                codes << code;
        }
        return codes.join(QStringLiteral(", "));
    }
    if (field == QLatin1String("keywords") && value.isArray()) {
        QStringList words;
        for (const QJsonValue& e : value.toArray()) {
            const QString word = scalar_text(e).trimmed();
            if (!word.isEmpty())
                words << word;
        }
        return words.join(QStringLiteral(", "));
    }
    return scalar_text(value).trimmed();
}

// The first match decides: "data" comes before "detail", and "detail" before "error". An answer
// with none of them, or one that is no object, becomes an error that quotes it.
QJsonObject map_analysis_answer(const QJsonValue& answer)
{
    const QString error = QStringLiteral("error");
    if (answer.isNull() || answer.isUndefined())
        return {{error, QStringLiteral("Keine Antwort vom Server")}};
    const QJsonObject a = answer.toObject();
    if (answer.isObject() && a.contains(QStringLiteral("data"))) {
        QJsonObject out{{QStringLiteral("data"), a.value(QStringLiteral("data")).toObject()}};
        // The three underscore keys appear together or not at all, depending on "values" alone. A
        // missing list then becomes an empty array, so readers need to test only for "_values".
        if (a.contains(QStringLiteral("values"))) {
            out[QStringLiteral("_values")] = a.value(QStringLiteral("values")).toObject();
            out[QStringLiteral("_kept_manual")] = a.value(QStringLiteral("kept_manual")).toArray();
            out[QStringLiteral("_kept_filled")] = a.value(QStringLiteral("kept_filled")).toArray();
        }
        return out;
    }
    if (answer.isObject() && a.contains(QStringLiteral("detail")))
        return {{error, scalar_text(a.value(QStringLiteral("detail")))}};
    if (answer.isObject() && a.contains(error))
        return {{error, scalar_text(a.value(error))}};
    // Cuts the quoted answer to 200 characters to keep the message short.
    return {{error, QStringLiteral("Unerwartete Antwort: %1").arg(scalar_text(answer).left(200))}};
}

QJsonObject request_analysis(const QString& file, const QString& mode)
{
    const QString req = encode_segment(file) + QueryBuilder().add(QStringLiteral("mode"), mode).withQuestionMark();
    return map_analysis_answer(servcon::post_jsondata_long(QStringLiteral("ai/analyze"), QJsonValue(req), QJsonValue(), 180s));
}

AiAnalysisThread::AiAnalysisThread(const QString& file, const QString& mode, QObject* parent)
    : QObject(parent), file_(file), mode_(mode)
{
}

// The worker gets copies of file and mode and not the object, which may be destroyed while the
// request is still running.
void AiAnalysisThread::start()
{
    struct Outcome {
        QJsonObject result;
        QString exception;
        bool failed = false;
    };
    WorkerKeeper::instance().run<Outcome>(
        this,
        [file = file_, mode = mode_] {
            Outcome out;
            // Exceptions are caught on the worker and carried as text, so that the signal can be
            // emitted by the callback on the object's side.
            try {
                out.result = request_analysis(file, mode);
            } catch (const std::exception& e) {
                out.failed = true;
                out.exception = QString::fromUtf8(e.what());
            } catch (...) {
                out.failed = true;
                out.exception = QStringLiteral("unbekannter Fehler");
            }
            return out;
        },
        [this](Outcome out) {
            // A 2xx answer that is no JSON (a proxy's page) is a failure of
            // the request, warned as in every window; the server's own
            // `error` stays the analysis' note.
            const QString unexpected = servcon::unexpected_answer_text();
            // Compared by its text, because the mapping has already reduced this failure to an
            // ordinary "error" string.
            if (!out.failed && out.result.value(QStringLiteral("error")).toString() == unexpected) {
                out.failed = true;
                out.exception = unexpected;
            }
            // A delivered outcome emits exactly one of the two signals.
            if (out.failed)
                Q_EMIT error(out.exception);
            else
                Q_EMIT result(out.result);
        });
}

}  // namespace quendal::assist
