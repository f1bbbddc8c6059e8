#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <array>

// The records of a form as the online form gateway reads them. Records stay
// QJsonObject; keys the server or a generator added are carried along
// unchanged. Labels are German source texts for quendal::tr.
namespace quendal::forms {

struct FieldTypeInfo {
    const char* type;
    const char* icon;
    const char* palette_name;
    const char* dialog_name;
    const char* description;
};

// The 16 field types with icon, palette name, dialog name and description.
extern const std::array<FieldTypeInfo, 16> FIELD_TYPE_INFO;
// Info of a type; nullptr for a type outside the table.
const FieldTypeInfo* field_type_info(const QString& type);

// The order of the field dialog's type choice.
extern const QStringList FIELD_TYPES;

struct PaletteGroup {
    const char* name;
    QStringList types;
};
// The editor's palette, in display order.
extern const QList<PaletteGroup> FIELD_PALETTE_GROUPS;

// Type classes. Decorative types carry no answer; input types may be
// required; calculation and score (computed) are in neither.
extern const QStringList _DECORATIVE_TYPES;
extern const QStringList INPUT_TYPES;
extern const QStringList PLACEHOLDER_TYPES;
extern const QStringList DEFAULT_TYPES;
// Types offered as formula variables and as score sources.
extern const QStringList FORMULA_SOURCE_TYPES;
extern const QStringList SCORE_SOURCE_TYPES;

bool is_decorative(const QString& type);
bool is_input(const QString& type);

struct LabelledKey {
    const char* key;
    const char* label;
};

// Operators of a simple condition, in display order (behind "(keine Bedingung)").
extern const std::array<LabelledKey, 14> LOGIC_OPERATORS;
const char* logic_operator_label(const QString& op); // nullptr when unknown

struct LogicSlot {
    const char* key;
    const char* label;
    const char* tooltip;
};
extern const std::array<LogicSlot, 3> LOGIC_SLOTS;

// The keys a field dialog owns; every other key of a field is carried over.
extern const QStringList MANAGED_KEYS;

// AlertRule conditions (default "equals") and severities (default "info").
extern const std::array<LabelledKey, 7> ALERT_CONDITIONS;
struct Severity {
    const char* key;
    const char* label;
    const char* sign;
};
extern const std::array<Severity, 3> ALERT_SEVERITIES;

// True for a simple condition {field, operator[, value]} with a known
// operator; any other non-empty slot value is a compound condition.
bool is_simple_condition(const QJsonValue& condition);
// A slot value that is neither absent, null nor an empty text/list/object.
bool is_condition_set(const QJsonValue& condition);

// A field's id as text (ids may arrive as numbers from generated forms).
QString field_id(const QJsonObject& field);

// "field_<n>" for a new field: n starts at the number of distinct ids among
// `fields` (fields without an id count together as one) and rises until the
// id is free.
QString _unique_field_id(const QJsonArray& fields);

// The field with every "field" reference inside its three condition slots
// (at any depth) that `ids` names replaced by its new id; others stay.
QJsonObject remap_field_references(const QJsonObject& field, const QHash<QString, QString>& ids);

// Copies of a building block's fields for a form that holds `count` fields:
// each copy's id becomes "field_<n>_<id>" ("new" without one), n the number
// of fields at the moment it is appended; references among the copies are
// remapped to the new ids. Entries that are not objects are skipped.
QJsonArray copy_block_fields(const QJsonArray& fields, qsizetype count);

} // namespace quendal::forms
