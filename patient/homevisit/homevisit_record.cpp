/*
 * Turns the JSON record of a home visit into the words, texts and colours that lists and dialogs
 * show. The functions are free and keep no state between calls: a visit, word or status goes in, a
 * string, list or colour set comes out. Record fields are read through text_of(), and status_of()
 * and priority_of() put their default in place of an empty field. Comparisons work on the stored
 * German words, while label() gives the translated form for display, so its result must not be
 * compared or stored.
 */
#include "patient/homevisit/homevisit_record.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"

#include <QDate>

namespace quendal::homevisit {

QString text_of(const QJsonObject& o, const char* key)
{
    return json_text(o.value(QLatin1String(key))).trimmed();
}

QString full_name(const QJsonObject& o)
{
    // Trimmed again after joining: with an empty prename and the name "Muster" the join gives "
    // Muster", and the leading blank must go.
    return (text_of(o, "prename") + QLatin1Char(' ') + text_of(o, "name")).trimmed();
}

QStringList status_words()
{
    return {QStringLiteral("Geplant"), QStringLiteral("In Bearbeitung"), QStringLiteral("Abgeschlossen"),
            QStringLiteral("Abgesagt")};
}

QStringList priority_words()
{
    return {QStringLiteral("Niedrig"), QStringLiteral("Normal"), QStringLiteral("Hoch"), QStringLiteral("Dringend")};
}

QStringList todo_words()
{
    return {QStringLiteral("Blutabnahme"),     QStringLiteral("Rezept"),         QStringLiteral("Überweisung"),
            QStringLiteral("EKG"),             QStringLiteral("Impfung"),        QStringLiteral("Verbandswechsel"),
            QStringLiteral("Wundversorgung"),  QStringLiteral("Infusion"),       QStringLiteral("Kontrolle"),
            QStringLiteral("Sonstiges")};
}

QString label(const QString& word)
{
    // The words are the German texts themselves; the catalogue holds each.
    static const char* const words[] = {
        tr_noop("Geplant"),     tr_noop("In Bearbeitung"), tr_noop("Abgeschlossen"),   tr_noop("Abgesagt"),
        tr_noop("Niedrig"),     tr_noop("Normal"),         tr_noop("Hoch"),            tr_noop("Dringend"),
        tr_noop("Blutabnahme"), tr_noop("Rezept"),         tr_noop("Überweisung"),     tr_noop("EKG"),
        tr_noop("Impfung"),     tr_noop("Verbandswechsel"), tr_noop("Wundversorgung"), tr_noop("Infusion"),
        tr_noop("Kontrolle"),   tr_noop("Sonstiges")};
    // A linear search over the marked words; fromUtf8 is needed because "Überweisung" is not
    // ASCII. A word added to one of the lists above must be added here too, or it is shown
    // untranslated.
    for (const char* w : words)
        if (word == QString::fromUtf8(w))
            return quendal::tr(w);
    // An unknown word, such as one stored by hand, is shown as it is rather than lost.
    return word;
}

QString no_todo_label()
{
    return quendal::tr("-- Kein ToDo --");
}

QString status_of(const QJsonObject& visit)
{
    const QString s = text_of(visit, "status");
    return s.isEmpty() ? QStringLiteral("Geplant") : s;
}

QString priority_of(const QJsonObject& visit)
{
    const QString p = text_of(visit, "priority");
    return p.isEmpty() ? QStringLiteral("Normal") : p;
}

QString todo_of(const QJsonObject& visit)
{
    return text_of(visit, "todo_status");
}

QString date_text(const QJsonObject& visit)
{
    const QString raw = text_of(visit, "visit_date");
    if (raw.isEmpty())
        return quendal::tr("Kein Datum");
    // Only the part before a "T" is parsed, so a time of day behind the date does not make it
    // unreadable.
    const QDate d = QDate::fromString(raw.section(QLatin1Char('T'), 0, 0), QStringLiteral("yyyy-MM-dd"));
    return d.isValid() ? d.toString(QStringLiteral("dd.MM.yyyy")) : raw;
}

QString doctor_text(const QJsonObject& visit)
{
    return QStringLiteral("Dr. ") + text_of(visit, "doctor_prename") + QLatin1Char(' ') + text_of(visit, "doctor_name");
}

QString patient_text(const QJsonObject& visit)
{
    return text_of(visit, "patient_prename") + QLatin1Char(' ') + text_of(visit, "patient_name") +
           QStringLiteral(" (") + text_of(visit, "patient_number") + QLatin1Char(')');
}

Colours status_badge(const QString& status, bool dark)
{
    if (status == QLatin1String("Abgeschlossen"))
        return {dark ? QStringLiteral("#2D5016") : QStringLiteral("#28a745")};
    // The one badge here with its own text colour: black on amber, where the others take the white
    // default of Colours.
    if (status == QLatin1String("In Bearbeitung"))
        return {dark ? QStringLiteral("#5C4A1F") : QStringLiteral("#ffc107"), QStringLiteral("black")};
    if (status == QLatin1String("Abgesagt"))
        return {dark ? QStringLiteral("#5C1F1F") : QStringLiteral("#dc3545")};
    if (status == QLatin1String("Geplant"))
        return {dark ? QStringLiteral("#3A3A3A") : QStringLiteral("#6c757d")};
    // A word outside the four statuses gets the light look's grey, in the dark look as well.
    return {QStringLiteral("#6c757d")};
}

Colours todo_badge(const QString& status, bool dark)
{
    if (status == QLatin1String("Abgeschlossen"))
        return {dark ? QStringLiteral("#2D5016") : QStringLiteral("#28a745")};
    if (status == QLatin1String("In Bearbeitung"))
        return {dark ? QStringLiteral("#5C4A1F") : QStringLiteral("#ffc107")};
    return {dark ? QStringLiteral("#5C1F1F") : QStringLiteral("#dc3545")};
}

Colours priority_badge(const QString& priority)
{
    if (priority == QLatin1String("Dringend"))
        return {QStringLiteral("#e74c3c")};
    if (priority == QLatin1String("Hoch"))
        return {QStringLiteral("#e67e22")};
    if (priority == QLatin1String("Niedrig"))
        return {QStringLiteral("#7f8c8d")};
    return {QStringLiteral("#95a5a6")};
}

QString row_background(const QJsonObject& visit, bool dark)
{
    const QString status = status_of(visit);
    if (status == QLatin1String("Abgeschlossen"))
        return dark ? QStringLiteral("#1B3A1B") : QStringLiteral("#D4EDDA");
    if (todo_of(visit).isEmpty())
        return {};
    if (status == QLatin1String("In Bearbeitung"))
        return dark ? QStringLiteral("#3A3520") : QStringLiteral("#FFF3CD");
    return dark ? QStringLiteral("#3A1B1B") : QStringLiteral("#F8D7DA");
}

} // namespace quendal::homevisit
