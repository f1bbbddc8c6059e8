/*
 * Gives generated form fields ids that continue past the numbered ones already in the form, and
 * words the note that tells the user how a template was read. Both functions take JSON, return a
 * new value and share no state. Renumbering runs in two passes, first the ids and then the
 * references to them; the note is put together sentence by sentence in a fixed order.
 */
#include "forms/assistant/ai_takeover.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "forms/model/form_model.h"

#include <QHash>
#include <QRegularExpression>

namespace quendal::forms {

QJsonArray _renumber_fields(QJsonArray new_fields, const QJsonArray& existing)
{
    static const QRegularExpression numbered(QStringLiteral("^field_(\\d+)\\z"));
    // Existing ids field_2, field_7 and "name" leave `next` at 8, so the new fields become
    // field_8, field_9 and so on; gaps are not filled. Without a numbered id it starts at 0.
    qlonglong next = 0;
    for (const QJsonValue& v : existing) {
        const QRegularExpressionMatch m = numbered.match(field_id(v.toObject()));
        if (m.hasMatch())
            next = std::max(next, m.captured(1).toLongLong() + 1);
    }
    QHash<QString, QString> ids;
    for (qsizetype i = 0; i < new_fields.size(); ++i) {
        QJsonObject f = new_fields.at(i).toObject();
        const QString fresh = QStringLiteral("field_%1").arg(next++);
        ids.insert(field_id(f), fresh);
        f.insert(QStringLiteral("id"), fresh);
        new_fields[i] = f;
    }
    // A condition may point to a field further down, so references are moved only once `ids` holds
    // every new field.
    for (qsizetype i = 0; i < new_fields.size(); ++i)
        new_fields[i] = remap_field_references(new_fields.at(i).toObject(), ids);
    return new_fields;
}

QString template_note(const QJsonObject& result)
{
    const QJsonObject t = result.value(QLatin1String("template")).toObject();
    if (t.isEmpty())
        return {};
    int pages = t.value(QLatin1String("pages")).toInt();
    // A missing or non-numeric page count reads as 0 and is shown as one page.
    if (pages == 0)
        pages = 1;
    QString note = QStringLiteral("\n\n")
                   + (pages == 1 ? quendal::tr("Gelesen: {0} Seite") : quendal::tr("Gelesen: {0} Seiten"))
                         .replace("{0}", QString::number(pages));
    const QString source = json_text(t.value(QLatin1String("source")));
    const int pdf_fields = t.value(QLatin1String("pdf_fields")).toInt();
    // The first match wins: the external service outranks text recognition, which outranks the
    // count of PDF fields.
    if (json_text(t.value(QLatin1String("engine"))) == QLatin1String("extern"))
        note += quendal::tr(", ausgewertet vom KI-Dienst (mittwald).");
    else if (source == QLatin1String("ocr") || source == QLatin1String("mixed"))
        note += quendal::tr(" per Texterkennung (Foto/Scan). Bitte Beschriftungen und Auswahlwerte prüfen.");
    else if (pdf_fields != 0)
        note += quendal::tr(", {0} ausfüllbare PDF-Felder berücksichtigt.").replace("{0}", QString::number(pdf_fields));
    else
        note += QStringLiteral(".");
    QStringList signals_;
    for (const QJsonValue& s : t.value(QLatin1String("filled_signals")).toArray())
        signals_ << json_text(s);
    if (!signals_.isEmpty())
        note += QStringLiteral("\n")
                + quendal::tr("Die Vorlage sieht ausgefüllt aus ({0}). Sie wurde deshalb nur auf Ihrem Praxis-Server ausgewertet.")
                      .replace("{0}", signals_.join(QStringLiteral("; ")));
    else if (t.value(QLatin1String("external_failed")).toBool())
        note += QStringLiteral("\n") + quendal::tr("Der KI-Dienst war nicht erreichbar; ausgewertet auf Ihrem Praxis-Server.");
    if (t.value(QLatin1String("truncated")).toBool())
        note += QStringLiteral("\n") + quendal::tr("Die Vorlage war sehr lang; der hintere Teil wurde nicht berücksichtigt.");
    // Three cases: without a boolean nothing is added, while true and false each add their own
    // sentence.
    const QJsonValue hint = result.value(QLatin1String("hint_applied"));
    if (hint.isBool())
        note += QStringLiteral("\n")
                + (hint.toBool() ? quendal::tr("Ihre Hinweise wurden berücksichtigt; bitte das Ergebnis kurz prüfen.")
                                 : quendal::tr("Ihre Hinweise konnten nicht angewendet werden – bitte die Felder von Hand anpassen."));
    return note;
}

} // namespace quendal::forms
