/*
 * Reads submissions and form definitions from the server and turns their JSON into texts, images
 * and PDF bytes for display. QJsonObject sorts its keys, so the order in which a form was filled
 * in survives only in the raw reply. read_list therefore passes that reply to keep_data_order,
 * which stores each "data" member as its original text, and ordered_answers later takes the order
 * from this text. Scanner does the walking for both steps, while the values themselves come from
 * Qt's parser. The remaining functions choose titles, labels and answer texts with fixed
 * fallbacks.
 */
#include "forms/submissions/submission_model.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/net/urlcodec.h"

#include <QJsonDocument>
#include <QSet>

namespace quendal::forms::submissions {
namespace {

// Walks JSON text without building values; enough to see where members
// begin and end. Anything malformed stops the walk.
class Scanner {
public:
    explicit Scanner(QByteArrayView text) : s_(text) {}

    void ws()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }
    // Skips white space even when the answer is false, so afterwards the position is at the next
    // significant character or at the end. take() and skip_string() build on this.
    bool at(char c)
    {
        ws();
        return i_ < s_.size() && s_[i_] == c;
    }
    bool take(char c)
    {
        if (!at(c))
            return false;
        ++i_;
        return true;
    }
    qsizetype pos() const { return i_; }

    // At '"': past the closing quote.
    bool skip_string()
    {
        if (!at('"'))
            return false;
        for (++i_; i_ < s_.size(); ++i_) {
            // Steps over the escaped character as well, so the inner quote in "a\"b" does not end
            // the string.
            if (s_[i_] == '\\')
                ++i_;
            else if (s_[i_] == '"') {
                ++i_;
                return true;
            }
        }
        return false;
    }

    // A key at the current place, decoded; nullopt when there is none.
    std::optional<QString> key()
    {
        ws();
        const qsizetype start = i_;
        if (!skip_string())
            return std::nullopt;
        QByteArray wrapped = "[";
        wrapped += QByteArrayView(s_.data() + start, i_ - start);
        wrapped += ']';
        const QJsonDocument doc = QJsonDocument::fromJson(wrapped);
        if (!doc.isArray())
            return std::nullopt;
        return doc.array().at(0).toString();
    }

    // Moves past one value of any kind, calling itself for nested ones. After false the position
    // is somewhere inside the malformed text, and the walk cannot be resumed.
    bool skip_value(int depth = 0)
    {
        // Bounds the recursion, so deeply nested input ends the walk instead of exhausting the
        // stack. Callers then fall back to the order Qt gives.
        if (depth > 256)
            return false;
        ws();
        if (i_ >= s_.size())
            return false;
        const char c = s_[i_];
        if (c == '"')
            return skip_string();
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++i_;
            if (take(close))
                return true;
            for (;;) {
                if (c == '{') {
                    if (!skip_string() || !take(':'))
                        return false;
                }
                if (!skip_value(depth + 1))
                    return false;
                if (take(','))
                    continue;
                // Neither a comma nor the matching bracket means malformed text, which take()
                // reports as false.
                return take(close);
            }
        }
        // Numbers, true, false and null are passed over up to the next delimiter without checking
        // their spelling. At least one character is required, so {"a":} fails.
        const qsizetype start = i_;
        while (i_ < s_.size() && !QByteArrayView(",]} \t\r\n:").contains(s_[i_]))
            ++i_;
        return i_ > start;
    }

    // Calls `member(key, value_start, value_end)` for each member of the
    // object at the current place.
    template <class F>
    bool object(F&& member)
    {
        // The callback may already have run for some members when a later one turns out malformed,
        // so callers must discard what they collected if this returns false.
        if (!take('{'))
            return false;
        if (take('}'))
            return true;
        for (;;) {
            const std::optional<QString> k = key();
            if (!k || !take(':'))
                return false;
            // White space is skipped before the start is noted, so the range covers the bare
            // value: in {"a": 12 } it runs from 6 to 8 and the slice is 12.
            ws();
            const qsizetype start = i_;
            if (!skip_value(1))
                return false;
            member(*k, start, i_);
            if (take(','))
                continue;
            return take('}');
        }
    }

    // Copies the bytes, so the result may outlive the text being scanned.
    QByteArray slice(qsizetype from, qsizetype to) const { return QByteArray(s_.data() + from, to - from); }

private:
    QByteArrayView s_;
    qsizetype i_ = 0;
};

// Inside a list false reads "Nein", whereas answer_text shows a lone false as "-".
QString scalar_text(const QJsonValue& v)
{
    if (v.isBool())
        return v.toBool() ? quendal::tr("Ja") : quendal::tr("Nein");
    return json_text(v);
}

} // namespace

// Lists the keys as they appear in the text, a repeated key at its first place only. Malformed
// text yields an empty list, never a partial one.
QStringList object_key_order(QByteArrayView json)
{
    QStringList keys;
    QSet<QString> seen;
    Scanner sc(json);
    const bool ok = sc.object([&](const QString& k, qsizetype, qsizetype) {
        if (!seen.contains(k)) {
            seen.insert(k);
            keys << k;
        }
    });
    return ok ? keys : QStringList();
}

// Returns one entry per array element so that indexes match the parsed array; elements that are no
// objects or lack the member give an empty text. For [{"data":{"b":1}},5] and "data" the result is
// {"b":1} followed by an empty entry. Malformed input empties the whole list.
QList<QByteArray> member_texts(QByteArrayView array_json, QStringView member)
{
    QList<QByteArray> out;
    Scanner sc(array_json);
    if (!sc.take('['))
        return out;
    if (sc.take(']'))
        return out;
    for (;;) {
        QByteArray text;
        if (sc.at('{')) {
            if (!sc.object([&](const QString& k, qsizetype from, qsizetype to) {
                    if (k == member)
                        text = sc.slice(from, to);
                }))
                return {};
        } else if (!sc.skip_value()) {
            return {};
        }
        out << text;
        if (sc.take(','))
            continue;
        if (!sc.take(']'))
            return {};
        return out;
    }
}

// Accepts "data" as an object or as JSON text, and only the text carries the original order:
// {"z":1,"a":2} as text gives z, a, but as an object a, z. Any other type, or text that holds no
// object, gives no answers.
QList<QPair<QString, QJsonValue>> ordered_answers(const QJsonObject& submission)
{
    QList<QPair<QString, QJsonValue>> out;
    const QJsonValue data = submission.value(QStringLiteral("data"));
    if (data.isObject()) {
        const QJsonObject o = data.toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
            out.append({it.key(), it.value()});
        return out;
    }
    if (!data.isString())
        return out;
    const QByteArray text = data.toString().toUtf8();
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    if (!doc.isObject())
        return out;
    const QJsonObject o = doc.object();
    QSet<QString> taken;
    for (const QString& k : object_key_order(text)) {
        if (o.contains(k)) {
            out.append({k, o.value(k)});
            taken.insert(k);
        }
    }
    // Adds whatever the scan did not name. If the scan gave up, its key list is empty and all
    // answers still appear here, in Qt's order.
    for (auto it = o.begin(); it != o.end(); ++it)
        if (!taken.contains(it.key()))
            out.append({it.key(), it.value()});
    return out;
}

// raw must be the reply that list was parsed from, since elements and texts are matched by index.
QJsonArray keep_data_order(const QJsonArray& list, const QByteArray& raw)
{
    const QList<QByteArray> texts = member_texts(raw, u"data");
    // Different lengths mean the scan failed or raw is not this array; pairing by index would then
    // attach answers to the wrong submission, so the list is returned as it came.
    if (texts.size() != list.size())
        return list;
    QJsonArray out;
    for (qsizetype i = 0; i < list.size(); ++i) {
        QJsonObject o = list.at(i).toObject();
        const QJsonValue data = o.value(QStringLiteral("data"));
        // Kept as text only where the text reads back as the same answers:
        // bytes that are no UTF-8 would not survive the text.
        if (data.isObject() && !texts.at(i).isEmpty()) {
            const QString text = QString::fromUtf8(texts.at(i));
            // Object comparison ignores the order of keys, so a text that differs from the parsed
            // data in order alone passes.
            if (QJsonDocument::fromJson(text.toUtf8()).object() == data.toObject())
                o.insert(QStringLiteral("data"), text);
        }
        out.append(list.at(i).isObject() ? QJsonValue(o) : list.at(i));
    }
    return out;
}

// One entry without a file name disqualifies the whole list, so callers can build a button for
// each entry unchecked. An empty list is no photo list either.
bool is_photo_list(const QJsonValue& answer)
{
    if (!answer.isArray() || answer.toArray().isEmpty())
        return false;
    for (const QJsonValue& v : answer.toArray())
        if (!v.isObject() || json_text(v.toObject().value(QStringLiteral("file"))).isEmpty())
            return false;
    return true;
}

// Treats everything after the first comma as base64 and returns a null image for anything that
// does not decode.
QImage signature_image(const QJsonValue& answer)
{
    if (!answer.isString())
        return {};
    const QString text = answer.toString();
    const qsizetype comma = text.indexOf(QLatin1Char(','));
    if (!text.startsWith(QLatin1String("data:image")) || comma < 0)
        return {};
    // Trimmed first because the strict decoder would reject a trailing line break.
    const auto decoded = QByteArray::fromBase64Encoding(text.mid(comma + 1).trimmed().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return {};
    QImage image;
    image.loadFromData(decoded.decoded);
    return image;
}

// Gives "-" for null, blank text, empty lists or objects, and also for false, so an unticked box
// reads like an unanswered field. The list [true,"x",false] becomes "Ja, x, Nein".
QString answer_text(const QJsonValue& answer)
{
    static const QString none = QStringLiteral("-");
    switch (answer.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return none;
    case QJsonValue::Bool:
        return answer.toBool() ? quendal::tr("Ja") : none;
    case QJsonValue::String:
        return answer.toString().trimmed().isEmpty() ? none : answer.toString();
    case QJsonValue::Double:
        return json_text(answer);
    case QJsonValue::Array: {
        const QJsonArray a = answer.toArray();
        if (a.isEmpty())
            return none;
        QStringList parts;
        for (const QJsonValue& v : a) {
            // A single nested or null element switches the whole list to json_text, since joining
            // by commas would blur its structure.
            if (v.isArray() || v.isObject() || v.isNull())
                return json_text(answer);
            parts << scalar_text(v);
        }
        return parts.join(QStringLiteral(", "));
    }
    case QJsonValue::Object:
        return answer.toObject().isEmpty() ? none : json_text(answer);
    }
    return none;
}

// Maps field ids to captions; an entry without an id is skipped, one without a label maps to its
// own id, and a repeated id keeps the last caption.
QHash<QString, QString> field_labels(const QJsonObject& definition)
{
    QHash<QString, QString> labels;
    QJsonValue fields = definition.value(QStringLiteral("fields"));
    // "fields" may itself be JSON text. Text that holds no array becomes null here, and the loop
    // below then runs over an empty array.
    if (fields.isString()) {
        const QJsonDocument doc = QJsonDocument::fromJson(fields.toString().toUtf8());
        fields = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue();
    }
    for (const QJsonValue& v : fields.toArray()) {
        const QJsonObject f = v.toObject();
        const QString id = json_text(f.value(QStringLiteral("id")));
        if (id.isEmpty())
            continue;
        const QString label = json_text(f.value(QStringLiteral("label")));
        labels.insert(id, label.isEmpty() ? id : label);
    }
    return labels;
}

QString form_id_of(const QJsonObject& submission)
{
    return json_text(submission.value(QStringLiteral("form_id"))).trimmed();
}

QString id_of(const QJsonObject& submission)
{
    return json_text(submission.value(QStringLiteral("id"))).trimmed();
}

namespace {
// A title of blanks counts as none; any other is returned untrimmed.
QString form_title(const QJsonObject& submission)
{
    const QString t = json_text(submission.value(QStringLiteral("form_title")));
    return t.trimmed().isEmpty() ? QString() : t;
}
QString numbered(const QString& form_id)
{
    return quendal::tr("Formular #{0}").replace(QStringLiteral("{0}"), form_id);
}
} // namespace

// Prefers the title stored with the submission, then the one in titles under its form id, then the
// number. "Unbenanntes Formular" is left for submissions with neither title nor form id.
QString patient_card_title(const QJsonObject& submission, const QHash<QString, QString>& titles)
{
    if (const QString t = form_title(submission); !t.isEmpty())
        return t;
    const QString fid = form_id_of(submission);
    if (fid.isEmpty())
        return quendal::tr("Unbenanntes Formular");
    const QString t = titles.value(fid);
    return t.trimmed().isEmpty() ? numbered(fid) : t;
}

QString unassigned_card_title(const QJsonObject& submission)
{
    const QString t = form_title(submission);
    return t.isEmpty() ? quendal::tr("Unbenanntes Formular") : t;
}

// Can be called before the definition is known: without one it falls back to the number, and a
// second call with the definition may give a better heading.
QString view_heading(const QJsonObject& submission, const std::optional<QJsonObject>& definition)
{
    if (const QString t = form_title(submission); !t.isEmpty())
        return t;
    const QString fid = form_id_of(submission);
    if (fid.isEmpty())
        return quendal::tr("Formular");
    const QString t = definition ? json_text(definition->value(QStringLiteral("title"))) : QString();
    return t.trimmed().isEmpty() ? numbered(fid) : t;
}

// Takes the first non-blank value of the three keys and drops leading question marks and slashes:
// "?/ 1234" becomes "1234". Such marks further inside are kept.
QString patient_number(const QJsonObject& patient)
{
    QString n;
    for (const char* key : {"nr", "patnum", "patient_number"}) {
        n = json_text(patient.value(QLatin1String(key))).trimmed();
        if (!n.isEmpty())
            break;
    }
    qsizetype i = 0;
    while (i < n.size() && (n[i] == QLatin1Char('?') || n[i] == QLatin1Char('/')))
        ++i;
    return n.mid(i).trimmed();
}

// Checks length and digits itself because QByteArray::fromHex skips invalid characters without
// reporting them. Empty text is valid and gives empty bytes, which pdf_from_answer reports
// separately.
std::optional<QByteArray> decode_hex(const QString& text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    for (QChar c : text)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')))
            return std::nullopt;
    return QByteArray::fromHex(text.toLatin1());
}

PdfResult pdf_from_answer(const QJsonValue& answer)
{
    PdfResult r;
    const QJsonObject o = answer.toObject();
    if (!answer.isObject() || !o.contains(QStringLiteral("pdf_data")))
        return r;
    const QJsonValue data = o.value(QStringLiteral("pdf_data"));
    // Set ahead of the checks, so each early return below only adds its reason; the kind becomes
    // Ok once all of them have passed. An answer without "pdf_data" has already left with the
    // default result.
    r.kind = PdfResult::Kind::Broken;
    if (!data.isString()) {
        r.reason = quendal::tr("Die PDF-Daten sind kein Text.");
        return r;
    }
    const std::optional<QByteArray> bytes = decode_hex(data.toString());
    if (!bytes) {
        r.reason = quendal::tr("Die PDF-Daten sind kein gültiger Hexadezimaltext.");
        return r;
    }
    if (bytes->isEmpty()) {
        r.reason = quendal::tr("Die PDF-Daten sind leer.");
        return r;
    }
    r.kind = PdfResult::Kind::Ok;
    r.pdf = *bytes;
    return r;
}

// Keeps three outcomes apart: error set and answered false when the request failed, answered with
// broken when the shape is wrong, and answered with a list otherwise. Null counts as an empty
// list.
ListRead read_list(const QString& endpoint)
{
    ListRead r;
    const servcon::ApiReply reply = servcon::get_data(endpoint);
    if (!reply.ok) {
        r.error = reply.error();
        return r;
    }
    r.answered = true;
    const QJsonValue& v = reply.value;
    if (!v.isArray() && !v.isNull()) {
        // An empty object counts as an empty answer, as the server sends {} for none.
        r.broken = !(v.isObject() && v.toObject().isEmpty());
        return r;
    }
    // One element that is no object marks the whole answer as broken, and no partial list is
    // returned.
    for (const QJsonValue& e : v.toArray())
        if (!e.isObject()) {
            r.broken = true;
            return r;
        }
    r.list = keep_data_order(v.toArray(), reply.raw);
    return r;
}

// Blocks until the server has answered, which is why FormViewDialog calls it on a worker. An empty
// id is settled without a request, and an empty object counts as no definition.
std::optional<QJsonObject> read_definition(const QString& form_id)
{
    if (form_id.isEmpty())
        return std::nullopt;
    const QJsonValue v = servcon::get_jsondata(QStringLiteral("forms"), encode_segment(form_id));
    if (!v.isObject() || v.toObject().isEmpty())
        return std::nullopt;
    return v.toObject();
}

} // namespace quendal::forms::submissions
