/*
 * Reads a patient's diagnoses, medication and own form entries into one JSON result, then writes
 * that result into empty questionnaire fields and unticked contraindication boxes. The work is
 * split in two: collect does the reads and the text clean-up without a widget, apply does the
 * widget work afterwards. The JSON object is what passes between them, so the keys apply looks up
 * must be the ones collect writes. Box names travel the same way, from the stem table through
 * "contra" to the boxes map of Target.
 */
#include "patient/travel/travel_prefill.h"

#include "core/i18n/i18n.h"
#include "patient/travel/travel_api.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>

#include <exception>

namespace quendal::travel_prefill {

namespace {

// One row of the search table: a check box name and the word parts that point to it.
struct Contra {
    const char* box;
    std::initializer_list<const char*> stems;
};
// Stems are lower-case because they are looked up as substrings of lower-cased text: "Epilepsie"
// becomes "epilepsie", which contains "epilep". A box name must equal a key of Target::boxes, or
// apply finds no check box for it.
const Contra kContra[] = {
    {"health_epilepsy", {"epilep", "krampfanfall", "g40"}},
    {"health_hiv",
     {"hiv", "immunsuppress", "immundefekt", "transplant", "chemotherap", "b20", "b24", "methotrexat", "rituximab",
      "tacrolimus", "ciclosporin", "azathioprin"}},
    {"health_psych", {"depress", "psychos", "schizo", "bipolar", "angststörung", "f20", "f31", "f32", "f33"}},
    {"health_egg_allergy", {"hühnerei", "huehnerei", "eiweißallergie", "ei-allergie", "eiallergie"}},
};

QString collapsed(const QString& s)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    return QString(s).replace(blanks, QStringLiteral(" ")).trimmed();
}

// First occurrences, case-insensitive with blanks collapsed, at most 12.
QStringList unique(const QStringList& items)
{
    QStringList out;
    QSet<QString> seen;
    for (const QString& raw : items) {
        const QString form = collapsed(raw);
        if (form.isEmpty())
            continue;
        // Duplicates are compared in lower case but the first spelling is kept: "Asthma" followed
        // by "asthma" yields just "Asthma".
        const QString key = form.toLower();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        out << form;
        if (out.size() == MAX_ITEMS)
            break;
    }
    return out;
}

// No answer, a non-object and an object with "error" all count as failed. "detail" counts as a
// failure when none of the three known lists comes with it: {"detail": "x"} fails, {"detail": "x",
// "current": []} does not.
bool failed(const std::optional<QJsonValue>& answer)
{
    if (!answer || !answer->isObject())
        return true;
    const QJsonObject o = answer->toObject();
    if (o.contains(QStringLiteral("error")))
        return true;
    return o.contains(QStringLiteral("detail")) && !o.contains(QStringLiteral("chronic")) &&
           !o.contains(QStringLiteral("current")) && !o.contains(QStringLiteral("medications"));
}

// Uses the product when the name is blank, and appends the strength unless the name already has
// it: "Ramipril" with "5 mg" gives "Ramipril 5 mg", and "Ramipril 5 mg" stays as it is. Commas
// become blanks because apply joins the entries with commas.
QString medication_label(const QJsonObject& m)
{
    QString name = m.value("name").toVariant().toString();
    if (name.trimmed().isEmpty())
        name = m.value("product").toVariant().toString();
    const QString strength = m.value("strength").toVariant().toString().trimmed();
    if (!strength.isEmpty() && !name.contains(strength))
        name += QLatin1Char(' ') + strength;
    name.replace(QLatin1Char(','), QLatin1Char(' '));
    return collapsed(name);
}

// A missing key or a value that is no array gives an empty list, so callers need no check of their
// own.
QStringList strings(const QJsonValue& v)
{
    QStringList out;
    for (const QJsonValue& e : v.toArray())
        out << e.toVariant().toString();
    return out;
}

} // namespace

QStringList contraindications(const QStringList& texts)
{
    // One search text for all entries. No stem contains a blank, so a match cannot span two joined
    // entries.
    const QString all = texts.join(QLatin1Char(' ')).toLower();
    QStringList out;
    for (const Contra& c : kContra)
        for (const char* stem : c.stems)
            if (all.contains(QString::fromUtf8(stem))) {
                out << QLatin1String(c.box);
                // One hit is enough; going on would list the same box twice.
                break;
            }
    return out;
}

// Each read is judged on its own, so a failed diagnosis read is noted under "errors" and the
// medication is still fetched. Entries are gathered raw and cleaned together at the end.
QJsonObject collect(const QString& patnum)
{
    try {
        QStringList conditions, allergies, medications, vaccinations, sources, errors;
        const auto problems = travel::api::prefill_read(patnum, "problems");
        if (failed(problems)) {
            errors << QStringLiteral("Diagnosen");
        } else {
            const QJsonObject o = problems->toObject();
            const qsizetype before = conditions.size();
            for (const char* list : {"chronic", "acute"})
                for (const QJsonValue& e : o.value(QLatin1String(list)).toArray()) {
                    const QString n = e.toObject().value("name").toVariant().toString();
                    if (!n.trimmed().isEmpty())
                        conditions << n;
                }
            if (conditions.size() > before)
                sources << quendal::tr("Diagnosen-Überblick");
        }
        const auto meds = travel::api::prefill_read(patnum, "medications");
        if (failed(meds)) {
            errors << QStringLiteral("Medikation");
        } else {
            const QJsonArray current = meds->toObject().value("current").toArray();
            for (const QJsonValue& e : current) {
                const QString label = medication_label(e.toObject());
                if (!label.isEmpty())
                    medications << label;
            }
            if (!current.isEmpty())
                sources << quendal::tr("Medikationsübersicht");
        }
        const auto reported = travel::api::prefill_read(patnum, "reported");
        if (!failed(reported)) {
            const QJsonObject o = reported->toObject();
            bool any = false;
            // Pairs each key of the patient's form with the list it extends. The pointer also
            // tells the loop when it is handling medication, whose commas must go.
            const std::pair<const char*, QStringList*> lists[] = {
                {"conditions", &conditions}, {"allergies", &allergies}, {"medications", &medications}, {"vaccinations", &vaccinations}};
            for (const auto& [key, target] : lists)
                for (const QJsonValue& e : o.value(QLatin1String(key)).toArray()) {
                    QString text = e.toObject().value("text").toVariant().toString();
                    if (target == &medications)
                        text.replace(QLatin1Char(','), QLatin1Char(' '));
                    if (text.trimmed().isEmpty())
                        continue;
                    *target << text;
                    any = true;
                }
            if (any)
                sources << quendal::tr("Angaben des Patienten (Formular)");
        }
        // Runs after the last read, so an entry found in both the record and the patient's form
        // appears once. The record was added first, so its spelling wins.
        conditions = unique(conditions);
        allergies = unique(allergies);
        medications = unique(medications);
        vaccinations = unique(vaccinations);
        return {{"conditions", QJsonArray::fromStringList(conditions)},
                {"allergies", QJsonArray::fromStringList(allergies)},
                {"medications", QJsonArray::fromStringList(medications)},
                {"vaccinations", QJsonArray::fromStringList(vaccinations)},
                {"sources", QJsonArray::fromStringList(sources)},
                {"errors", QJsonArray::fromStringList(errors)},
                {"contra", QJsonArray::fromStringList(contraindications(conditions + allergies + medications))}};
    } catch (const std::exception& e) {
        // The result then has no lists at all, and apply leaves the fields and boxes untouched.
        return {{"errors", QJsonArray{QString::fromUtf8(e.what())}}};
    }
}

// Collects the labels of what it really changed in filled, from which the hint is built; skipped
// fields and boxes are not mentioned.
QString apply(const Target& t, const QJsonObject& result)
{
    QStringList filled;
    const std::tuple<QLineEdit*, const char*, QString> fields[] = {
        {t.chronic, "conditions", quendal::tr("Vorerkrankungen")},
        {t.allergies, "allergies", quendal::tr("Allergien")},
        {t.medications, "medications", quendal::tr("Dauermedikation")},
    };
    for (const auto& [edit, key, label] : fields) {
        const QStringList items = strings(result.value(QLatin1String(key)));
        // The text is not trimmed here, so even a single blank counts as input and is kept.
        if (!edit || items.isEmpty() || !edit->text().isEmpty())
            continue;
        edit->setText(items.join(QStringLiteral(", ")));
        // Shows the start of a long list instead of its end.
        edit->setCursorPosition(0);
        filled << label;
    }
    for (const QString& name : strings(result.value("contra"))) {
        // A name without an entry in the map gives a null pointer, which the next check skips.
        QCheckBox* box = t.boxes.value(name);
        if (!box || box->isChecked())
            continue;
        box->setChecked(true);
        // Cuts the explanation off the label: "Epilepsie (relevant für ...)" is listed as
        // "Epilepsie".
        filled << box->text().section(QStringLiteral(" ("), 0, 0);
    }
    QString hint;
    if (!filled.isEmpty()) {
        hint = quendal::tr("Aus der Akte übernommen (bitte prüfen): ") + filled.join(QStringLiteral(", "));
        const QStringList sources = strings(result.value("sources"));
        if (!sources.isEmpty())
            hint += quendal::tr(" – Quelle: ") + sources.join(QStringLiteral(", "));
    }
    const QStringList vaccinations = strings(result.value("vaccinations"));
    // Reported vaccinations tick nothing; they appear in the hint alone, on a line of their own if
    // something was filled.
    if (!vaccinations.isEmpty()) {
        if (!hint.isEmpty())
            hint += QLatin1Char('\n');
        hint += quendal::tr("Impfungen laut Patient: {0} – bitte im Impfpass prüfen und unter „Impfstatus“ abhaken.")
                    .replace(QStringLiteral("{0}"), vaccinations.join(QStringLiteral(", ")));
    }
    if (t.label) {
        t.label->setText(hint);
        t.label->setVisible(!hint.isEmpty());
    }
    return hint;
}

} // namespace quendal::travel_prefill
