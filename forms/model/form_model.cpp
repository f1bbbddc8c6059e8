/*
 * Keeps the tables that describe field types, palette groups, condition operators and alert rules,
 * and the functions that test and rewrite field records held as JSON. Lookups walk a table and
 * compare keys exactly, so the tables also decide which types and operators count as known. The id
 * functions work on whole field lists: one finds a free id for a new field, the other copies a
 * block of fields under new ids and passes the old-to-new map on, so that conditions follow the
 * copies. Records go in by const reference and come back as changed copies.
 */
#include "forms/model/form_model.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"

#include <QSet>

namespace quendal::forms {

// The array size is fixed by hand. If an entry is removed without lowering the 16, the last one is
// filled with null pointers, and its null type would then match an empty type text in
// field_type_info. The texts are source strings marked for translation, so whoever displays them
// has to translate them.
const std::array<FieldTypeInfo, 16> FIELD_TYPE_INFO{{
    {"text", "📝", tr_noop("Text"), tr_noop("Text-Eingabe"), tr_noop("Einzeilige Texteingabe, z. B. Name oder Telefon")},
    {"textarea", "📄", tr_noop("Mehrzeilig"), tr_noop("Mehrzeiliger Text"), tr_noop("Freitext über mehrere Zeilen")},
    {"number", "🔢", tr_noop("Zahl"), tr_noop("Zahl"), tr_noop("Zahleneingabe, z. B. Größe oder Gewicht")},
    {"date", "📅", tr_noop("Datum"), tr_noop("Datum"), tr_noop("Datumsauswahl")},
    {"checkbox", "☑️", tr_noop("Checkbox"), tr_noop("Checkbox"), tr_noop("Ein Häkchen oder mehrere ankreuzbare Optionen")},
    {"radio", "🔘", tr_noop("Auswahl"), tr_noop("Einfachauswahl"), tr_noop("Genau eine von mehreren Optionen (Radio-Buttons)")},
    {"select", "📋", tr_noop("Dropdown"), tr_noop("Dropdown"), tr_noop("Auswahlliste zum Aufklappen")},
    {"heading", "🔠", tr_noop("Überschrift"), tr_noop("Überschrift"), tr_noop("Zwischenüberschrift zur Gliederung")},
    {"textbaustein", "💬", tr_noop("Textbaustein"), tr_noop("Textbaustein"), tr_noop("Erklärender Text ohne Eingabe")},
    {"image", "🖼️", tr_noop("Bild"), tr_noop("Bild"), tr_noop("Bild oder Grafik einfügen")},
    {"separator", "➖", tr_noop("Trennlinie"), tr_noop("Trennlinie"), tr_noop("Horizontale Linie zwischen Abschnitten")},
    {"block", "📦", tr_noop("Block"), tr_noop("Block"), tr_noop("Gruppiert alle folgenden Felder bis zum nächsten Block")},
    {"signature", "✍️", tr_noop("Unterschrift"), tr_noop("Unterschrift"), tr_noop("Feld für die Unterschrift")},
    {"photo", "📷", tr_noop("Fotos"), tr_noop("Fotos"), tr_noop("Patient fotografiert und lädt Bilder hoch, z. B. Impfpass")},
    {"calculation", "🧮", tr_noop("Berechnung"), tr_noop("Berechnung"), tr_noop("Wert aus anderen Feldern berechnen, z. B. BMI")},
    {"score", "📊", tr_noop("Score"), tr_noop("Score"), tr_noop("Punktesumme mit Auswertung, z. B. PHQ-9")},
}};

const FieldTypeInfo* field_type_info(const QString& type)
{
    // The pointer returned leads into the constant table, so it stays valid while the program runs
    // and must not be freed.
    for (const FieldTypeInfo& info : FIELD_TYPE_INFO)
        if (type == QLatin1String(info.type))
            return &info;
    return nullptr;
}

// Holds the same types as FIELD_TYPE_INFO in another order. A new type has to be entered here, in
// that table and in a palette group, since nothing derives one list from another.
const QStringList FIELD_TYPES{"text", "textarea", "heading", "image", "textbaustein", "block", "separator", "number",
                              "date", "checkbox", "radio", "select", "signature", "photo", "calculation", "score"};

const QList<PaletteGroup> FIELD_PALETTE_GROUPS{
    {tr_noop("Eingabe"), {"text", "textarea", "number", "date"}},
    {tr_noop("Auswahl"), {"checkbox", "radio", "select"}},
    {tr_noop("Gestaltung"), {"heading", "textbaustein", "image", "separator", "block"}},
    {tr_noop("Spezial"), {"signature", "photo", "calculation", "score"}},
};

const QStringList _DECORATIVE_TYPES{"heading", "separator", "textbaustein", "image", "block"};
const QStringList INPUT_TYPES{"text", "textarea", "number", "date", "checkbox", "radio", "select", "signature", "photo"};
// The placeholder and default lists are both subsets of INPUT_TYPES but differ from each other:
// photo takes a placeholder and no default, radio a default and no placeholder.
const QStringList PLACEHOLDER_TYPES{"text", "textarea", "number", "date", "select", "checkbox", "photo"};
const QStringList DEFAULT_TYPES{"text", "textarea", "number", "date", "select", "radio", "checkbox"};
// calculation is itself a source, so one calculation can be offered as a variable of another;
// score is not in the list.
const QStringList FORMULA_SOURCE_TYPES{"number", "calculation", "text", "select", "radio"};
const QStringList SCORE_SOURCE_TYPES{"radio", "select", "number", "checkbox"};

bool is_decorative(const QString& type)
{
    return _DECORATIVE_TYPES.contains(type);
}

bool is_input(const QString& type)
{
    return INPUT_TYPES.contains(type);
}

// The keys are compared with the operators stored in conditions. Renaming or removing one makes
// is_simple_condition answer false for stored conditions that use it.
const std::array<LabelledKey, 14> LOGIC_OPERATORS{{
    {"equals", tr_noop("ist gleich")},
    {"not_equals", tr_noop("ist ungleich")},
    {"contains", tr_noop("enthält")},
    {"not_contains", tr_noop("enthält nicht")},
    {"empty", tr_noop("ist leer")},
    {"not_empty", tr_noop("ist nicht leer")},
    {"greater_than", tr_noop("größer als")},
    {"less_than", tr_noop("kleiner als")},
    {"greater_or_equal", tr_noop("größer/gleich")},
    {"less_or_equal", tr_noop("kleiner/gleich")},
    {"in_list", tr_noop("ist einer von (CSV)")},
    {"not_in_list", tr_noop("ist keiner von (CSV)")},
    {"starts_with", tr_noop("beginnt mit")},
    {"ends_with", tr_noop("endet mit")},
}};

const char* logic_operator_label(const QString& op)
{
    for (const LabelledKey& o : LOGIC_OPERATORS)
        if (op == QLatin1String(o.key))
            return o.label;
    return nullptr;
}

// remap_field_references walks this table, so a slot added here is remapped without further code.
// MANAGED_KEYS names the slots separately and needs the new key as well.
const std::array<LogicSlot, 3> LOGIC_SLOTS{{
    {"show_if", tr_noop("Sichtbar, wenn"), tr_noop("Das Feld wird nur angezeigt, wenn die Bedingung erfüllt ist.")},
    {"required_if", tr_noop("Pflicht, wenn"),
     tr_noop("Das Feld muss nur ausgefüllt werden, wenn die Bedingung erfüllt ist.")},
    {"enable_if", tr_noop("Bearbeitbar, wenn"), tr_noop("Das Feld ist nur bearbeitbar, wenn die Bedingung erfüllt ist.")},
}};

const QStringList MANAGED_KEYS{
    "id",        "type",          "label",           "required",    "placeholder", "default",   "options",
    "max_selections", "content",  "heading_level",   "image_url",   "image_alt",   "image_width", "max_photos",
    "purpose",   "block_title",   "block_description", "formula",   "decimals",    "unit",      "sources",
    "value_map", "interpretation", "hidden_text",    "show_if",     "required_if", "enable_if"};

// These keys and labels also occur in LOGIC_OPERATORS with the same wording. The two tables are
// independent, so a changed label has to be changed in both.
const std::array<LabelledKey, 7> ALERT_CONDITIONS{{
    {"equals", tr_noop("ist gleich")},
    {"not_equals", tr_noop("ist ungleich")},
    {"contains", tr_noop("enthält")},
    {"empty", tr_noop("ist leer")},
    {"not_empty", tr_noop("ist nicht leer")},
    {"greater_than", tr_noop("größer als")},
    {"less_than", tr_noop("kleiner als")},
}};

const std::array<Severity, 3> ALERT_SEVERITIES{{
    {"info", tr_noop("Info"), "ℹ️"},
    {"warning", tr_noop("Warnung"), "⚠️"},
    {"critical", tr_noop("Kritisch"), "🚨"},
}};

bool is_simple_condition(const QJsonValue& condition)
{
    if (!condition.isObject())
        return false;
    const QJsonObject c = condition.toObject();
    // The value is not looked at: {"field": "a", "operator": "empty"} passes. The operator must be
    // a JSON string found in the table, while for "field" its presence is enough.
    return c.contains(QLatin1String("field")) && c.value(QLatin1String("operator")).isString()
        && logic_operator_label(c.value(QLatin1String("operator")).toString()) != nullptr;
}

bool is_condition_set(const QJsonValue& condition)
{
    // An absent key reads as Undefined and counts as not set, and so does false. Numbers fall to
    // the default branch, so even 0 counts as set.
    switch (condition.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return false;
    case QJsonValue::String:
        return !condition.toString().isEmpty();
    case QJsonValue::Array:
        return !condition.toArray().isEmpty();
    case QJsonValue::Object:
        return !condition.toObject().isEmpty();
    case QJsonValue::Bool:
        return condition.toBool();
    default:
        return true;
    }
}

QString field_id(const QJsonObject& field)
{
    return json_text(field.value(QLatin1String("id")));
}

QString _unique_field_id(const QJsonArray& fields)
{
    QSet<QString> ids;
    bool without_id = false;
    for (const QJsonValue& f : fields) {
        // An entry that is not an object becomes an empty object here and so counts as a field
        // without an id.
        const QJsonObject field = f.toObject();
        if (!field.contains(QLatin1String("id")) || field.value(QLatin1String("id")).isNull())
            without_id = true;
        else
            ids.insert(field_id(field));
    }
    // Ids field_0 and field_2 plus one field without an id give n = 3 and the result field_3. With
    // field_1 alone, n starts at 1, finds that id taken and moves on to field_2. The loop ends
    // because the set of ids is finite.
    qsizetype n = ids.size() + (without_id ? 1 : 0);
    QString id;
    do {
        id = QStringLiteral("field_%1").arg(n++);
    } while (ids.contains(id));
    return id;
}

namespace {

// Rebuilds the value recursively, so conditions nested in lists or objects are reached at any
// depth. Texts, numbers and other scalars come back as they are.
QJsonValue remap_value(const QJsonValue& v, const QHash<QString, QString>& ids)
{
    if (v.isArray()) {
        QJsonArray out;
        for (const QJsonValue& e : v.toArray())
            out.append(remap_value(e, ids));
        return out;
    }
    if (!v.isObject())
        return v;
    QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
        // A "field" entry that holds something other than text takes the else branch and is
        // searched like any other value.
        if (it.key() == QLatin1String("field") && it.value().isString()) {
            const auto found = ids.constFind(it.value().toString());
            if (found != ids.constEnd())
                it.value() = *found;
        } else {
            it.value() = remap_value(it.value(), ids);
        }
    }
    return o;
}

} // namespace

QJsonObject remap_field_references(const QJsonObject& field, const QHash<QString, QString>& ids)
{
    QJsonObject out = field;
    for (const LogicSlot& slot : LOGIC_SLOTS) {
        const QString key = QLatin1String(slot.key);
        if (out.contains(key))
            out.insert(key, remap_value(out.value(key), ids));
    }
    return out;
}

QJsonArray copy_block_fields(const QJsonArray& fields, qsizetype count)
{
    // Works in two passes, because a condition may refer to a field that comes later in the block.
    // The first pass gives out all new ids, the second rewrites the references with the finished
    // map.
    QList<QJsonObject> copies;
    QHash<QString, QString> ids;
    for (const QJsonValue& v : fields) {
        if (!v.isObject())
            continue;
        QJsonObject copy = v.toObject();
        const QString old_id = field_id(copy);
        // The number counts copies made, not entries read, so a skipped entry leaves no gap. With
        // count 3, the ids a, b and a missing one become field_3_a, field_4_b and field_5_new. The
        // old id is inserted last, so percent signs in it are not taken for place markers.
        const QString new_id = QStringLiteral("field_%1_%2").arg(count + copies.size()).arg(old_id.isEmpty() ? QStringLiteral("new") : old_id);
        // If an old id occurs twice, both copies get distinct new ids, but references go to the
        // first.
        if (!old_id.isEmpty() && !ids.contains(old_id))
            ids.insert(old_id, new_id);
        copy.insert(QStringLiteral("id"), new_id);
        copies.append(copy);
    }
    QJsonArray out;
    for (const QJsonObject& c : copies)
        out.append(remap_field_references(c, ids));
    return out;
}

} // namespace quendal::forms
