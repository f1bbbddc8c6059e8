/*
 * Builds the request for an AI-written letter, sends it to the server and afterwards puts record
 * data into the answer. run() posts what body() assembles; body() gets its main text from
 * prompt(), which takes its wording from ton_text() and anrede_block(). The model is told to write
 * placeholders such as [Patientenname], and platzhalter_ersetzen() swaps them for values from the
 * patient, doctor and practice records. Both ends therefore have to spell the placeholders alike.
 * Record fields go through feld() and titel(), so a missing value arrives as an empty string and
 * is left out.
 */
#include "forms/letterai/ki_brief.h"

#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/time/datetime.h"

#include <QRegularExpression>
#include <QStringList>

#include <exception>

namespace quendal::kibrief {

namespace {

const Logger& ki_brief_log()
{
    // Built on the first call, which C++ guarantees to happen once even when several threads
    // arrive together.
    static const Logger logger("quendal.kibrief");
    return logger;
}

// Holds umlauts as UTF-8 bytes, which is why body() decodes it with fromUtf8; reading it as
// Latin-1 would garble them.
const char kSystemPrompt[] =
    "Du bist ein professioneller Assistent für medizinische Korrespondenz. Erstelle präzise, strukturierte und "
    "professionelle medizinische Briefe. WICHTIG: Verwende KEINE echten Patientendaten oder identifizierende "
    "Informationen. Erstelle NIEMALS Absender- oder Empfängeradressen - beginne immer direkt mit dem Betreff oder "
    "der Anrede.";

// Skips empty parts, so no doubled or dangling separator appears: "", "Eva", "Muster" with a space
// gives "Eva Muster". If nothing is left the result is empty, which callers can test. A part made
// of blanks would be kept, so parts should come in trimmed.
QString joined(const QStringList& parts, const QString& sep)
{
    QStringList kept;
    for (const QString& p : parts)
        if (!p.isEmpty())
            kept << p;
    return kept.join(sep);
}

// Lets a field be stored as text or as a number. With 15 significant digits 4711.0 becomes "4711",
// with neither decimals nor an exponent. Booleans, null, arrays, objects and missing keys give an
// empty string.
QString text_of(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(v.toDouble(), 'g', 15);
    return {};
}

} // namespace

QString feld(const QJsonObject& record, const char* key)
{
    return text_of(record.value(QLatin1String(key))).trimmed();
}

// A title of "0", "none" or "null", in upper or lower case, counts as no title, and so does the
// number 0, which text_of() turns into "0". Other titles keep their own spelling, since the
// lower-case copy serves only the comparison.
QString titel(const QJsonValue& value)
{
    const QString t = text_of(value).trimmed();
    const QString low = t.toLower();
    if (low == QLatin1String("0") || low == QLatin1String("none") || low == QLatin1String("null"))
        return {};
    return t;
}

QString anzeigename(const QJsonObject& c)
{
    return joined({titel(c.value(QStringLiteral("title"))), feld(c, "prename"), feld(c, "name")}, QStringLiteral(" "));
}

// One line for each filled part; a missing street closes the gap instead of leaving a blank line.
QString adressblock(const QJsonObject& c)
{
    return joined({anzeigename(c), feld(c, "name_praxis"), feld(c, "street"), feld(c, "location")},
                  QStringLiteral("\n"));
}

// The match is exact, including case; other values fall through to "neutral". "Höflich" needs
// QStringLiteral because QLatin1String would read the two UTF-8 bytes of the ö as two characters.
QString ton_text(const QString& ton)
{
    if (ton == QStringLiteral("Höflich"))
        return QStringLiteral("höflich und professionell");
    if (ton == QLatin1String("Sachlich"))
        return QStringLiteral("sachlich und präzise");
    if (ton == QLatin1String("Einfach"))
        return QStringLiteral("einfach und gut verständlich");
    return QStringLiteral("neutral");
}

// The name is only checked for being there and is not written out: "w", "Dr.", "Muster" gives the
// form "Frau Dr. [Name],". An empty result adds nothing to the prompt, and the model then has only
// the general salutation rules to go by.
QString anrede_block(const QString& gender, const QString& title, const QString& name)
{
    if (gender.trimmed().isEmpty() || name.trimmed().isEmpty())
        return {};
    const QString g = gender.trimmed().toLower();
    QString form;
    if (g == QLatin1String("w") || g == QLatin1String("weiblich") || g == QLatin1String("female") ||
        g == QLatin1String("f"))
        form = QStringLiteral("Frau");
    else if (g == QLatin1String("m") || g == QStringLiteral("männlich") || g == QLatin1String("male") ||
             g == QLatin1String("maennlich"))
        form = QStringLiteral("Herr");
    else {
        ki_brief_log().log(LogLevel::Info, QStringLiteral("Anrede: unbekanntes Geschlecht \"%1\"").arg(gender));
        return {};
    }
    const QString t = title.trimmed();
    // Both values go into one arg() call, so a "%1" or "%2" inside the title is not taken for a
    // marker. The title brings its own trailing space, so none is left over without a title.
    const QString anrede = QStringLiteral("Sehr geehrte/r %1 %2[Name],").arg(form, t.isEmpty() ? QString() : t + QLatin1Char(' '));
    return QStringLiteral("\n\nEMPFÄNGER-ANREDE (verwende genau diese Anrede):\n\"%1\"").arg(anrede);
}

QString prompt(const QString& typ, const QString& sprache, const QString& ton, const QString& stichpunkte,
               const QString& gender, const QString& title, const QString& name)
{
    // Anything but exactly "Deutsch" asks for an English letter; the instructions themselves stay
    // German.
    const QString language = sprache == QLatin1String("Deutsch") ? QStringLiteral("Deutsch") : QStringLiteral("English");
    QStringList l;
    // Typ and stichpunkte are appended with + rather than arg(), so percent signs typed by the
    // user stay as they are. The salutation block starts with its own two line breaks and can
    // follow the key points directly. Of the placeholders listed below, platzhalter_ersetzen()
    // fills the patient's name, birthday and number and [Arztname]; [Name], [Datum], [Befund] and
    // [Diagnose] stay in the text.
    l << QStringLiteral("Erstelle einen professionellen medizinischen Brief auf %1.").arg(language) << QString()
      << QStringLiteral("Typ des Briefes: ") + typ << QStringLiteral("Tonalität: ") + ton_text(ton)
      << QStringLiteral("Wichtige Informationen: ") + stichpunkte + anrede_block(gender, title, name) << QString()
      << QStringLiteral("WICHTIG: Erstelle NUR den reinen Briefinhalt OHNE:")
      << QStringLiteral("- Absenderadresse (keine Praxis-/Klinikinformationen oben)")
      << QStringLiteral("- Empfängeradresse (keine Adresszeilen)") << QStringLiteral("- Briefkopf oder Header")
      << QString() << QStringLiteral("Der Brief sollte folgende Struktur haben und direkt beginnen mit:") << QString()
      << QStringLiteral("1. Betreff zum Brieftyp (z.B. \"Betreff: Überweisung zur...\")")
      << QStringLiteral("2. Angemessene professionelle Begrüßung (z.B. \"Sehr geehrte Frau Dr./Herr Dr. [Name]\")")
      << QStringLiteral("3. Einleitungssatz mit Patientenerwähnung")
      << QStringLiteral("4. Strukturierte Darstellung der medizinischen Informationen basierend auf den angegebenen "
                        "Stichpunkten")
      << QStringLiteral("5. Zusammenfassung mit Anamnese, klinischen Befunden, Diagnosen und Therapie – nur soweit in "
                        "den Stichpunkten genannt; keine eigenen Diagnosen oder Therapievorschläge ergänzen")
      << QStringLiteral("6. Passender Schlusssatz")
      << QStringLiteral("7. Professionelle Grußformel (z.B. \"Mit freundlichen kollegialen Grüßen\")") << QString()
      << QStringLiteral("WICHTIG - Verwende EXAKT diese Platzhalter (nicht abwandeln!):")
      << QStringLiteral("- Für Patientennamen: [Patientenname]") << QStringLiteral("- Für Geburtsdatum: [Geburtsdatum]")
      << QStringLiteral("- Für Patientennummer: [Patientennummer]")
      << QStringLiteral("- Für absendenden Arzt in Unterschrift: [Arztname]")
      << QStringLiteral("- Für Empfänger in Anrede: [Name] (wird automatisch ersetzt, z.B. \"Sehr geehrte Frau Dr. "
                        "[Name]\")")
      << QStringLiteral("- Für Datum: [Datum]") << QStringLiteral("- Für sonstige fehlende Infos: [Befund], [Diagnose], etc.")
      << QString()
      << QStringLiteral("Beispiel für Anrede: \"Sehr geehrte Frau Dr. [Name],\" oder \"Sehr geehrter Herr [Name],\"")
      << QString()
      << QStringLiteral("Beispiel für Einleitung: \"Ich überweise Ihnen die Patientin/den Patienten [Patientenname], "
                        "geb. [Geburtsdatum], zur weiteren Diagnostik.\"")
      << QString() << QStringLiteral("Beispiel für Unterschrift: \"Mit freundlichen kollegialen Grüßen") << QString()
      << QStringLiteral("[Arztname]\"") << QString()
      << QStringLiteral("Verwende diese Platzhalter konsistent im gesamten Brief.");
    return l.join(QLatin1Char('\n'));
}

// The patnum key is sent even without a patient, then as JSON null.
QJsonObject KIWorkerThread::body() const
{
    return QJsonObject{
        {QStringLiteral("prompt"),
         prompt(typ, sprache, ton, stichpunkte, empfaenger_gender, empfaenger_title, empfaenger_name)},
        {QStringLiteral("system_prompt"), QString::fromUtf8(kSystemPrompt)},
        {QStringLiteral("max_tokens"), 2000},
        {QStringLiteral("temperature"), 0.4},
        {QStringLiteral("patnum"), patnum ? QJsonValue(*patnum) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("include_context"), include_context},
        {QStringLiteral("context_count"), 5},
    };
}

// Reports failure through the result: a std::exception becomes e.text, so the caller looks at ok
// to tell a letter from an error message.
KIWorkerThread::Ergebnis KIWorkerThread::run() const
{
    Ergebnis e;
    try {
        const QJsonObject b = body();
        QJsonValue answer = servcon::post_jsondata_long(QStringLiteral("ai/letter"), b, QJsonValue(), std::chrono::seconds(300));
        // Only a detail of exactly "Not Found" leads to the second route, with the same body;
        // other errors go straight to the message below. Each request gets its own 300 seconds, so
        // both together can take far longer than one.
        if (answer.isObject() && answer.toObject().value(QStringLiteral("detail")).toString() == QLatin1String("Not Found"))
            answer = servcon::post_jsondata_long(QStringLiteral("proxy/ollama/chat"), b, QJsonValue(),
                                                 std::chrono::seconds(300));
        // An answer that is not an object turns into an empty one here and ends in the "Keine
        // Antwort" message.
        const QJsonObject a = answer.toObject();
        const QString content = a.value(QStringLiteral("content")).toString();
        // success has to be a real JSON true, as toBool() gives false for 1 or "true". Blank
        // content counts as failure even with success set.
        if (a.value(QStringLiteral("success")).toBool() && !content.trimmed().isEmpty()) {
            e.ok = true;
            e.text = content.trimmed();
            const QJsonValue praxis = servcon::get_jsondata(QStringLiteral("settings/praxis/1"), QString());
            e.praxis = praxis.toObject();
            return e;
        }
        const QString prefix = quendal::tr("Der Brief konnte nicht erstellt werden:\n");
        if (a.contains(QStringLiteral("error")))
            e.text = prefix + text_of(a.value(QStringLiteral("error")));
        else if (a.contains(QStringLiteral("detail")))
            e.text = prefix + text_of(a.value(QStringLiteral("detail")));
        else
            e.text = quendal::tr(
                "Keine Antwort vom {app}-Server. Bitte die Verbindung prüfen und es erneut versuchen.");
    } catch (const std::exception& ex) {
        // ok can already be true here, when fetching the practice record threw after the letter
        // had arrived.
        e.ok = false;
        e.text = quendal::tr("Fehler beim Generieren des Briefes:\n{0}\n\nMögliche Ursachen:\n• Keine Verbindung zum "
                             "{app}-Server\n• KI-Server der Praxis nicht erreichbar (später erneut versuchen)")
                     .replace(QStringLiteral("{0}"), QString::fromUtf8(ex.what()));
    }
    return e;
}

// Works on its own copy of the text. A placeholder whose value is empty stays visible in the
// letter, so the gap can be seen and filled by hand. Besides the names set in prompt(), a few
// variants such as [Ihr Name] are accepted.
QString platzhalter_ersetzen(QString text, const QJsonObject& patient, const QJsonObject& arzt,
                             const QJsonObject& praxis)
{
    const QString full = joined({titel(patient.value(QStringLiteral("title"))), feld(patient, "prename"),
                                 feld(patient, "name")},
                                QStringLiteral(" "));
    if (!full.isEmpty()) {
        text.replace(QStringLiteral("[Patientenname]"), full);
        text.replace(QStringLiteral("[Patient/in Name]"), full);
    }
    const QString birthday = feld(patient, "birthday");
    if (!birthday.isEmpty()) {
        // "1980-03-07" becomes "07.03.1980"; a date that does not split into three parts goes in
        // as stored.
        const QStringList p = birthday.split(QLatin1Char('-'));
        text.replace(QStringLiteral("[Geburtsdatum]"),
                     p.size() == 3 ? QStringList{p[2], p[1], p[0]}.join(QLatin1Char('.')) : birthday);
    }
    const QString patnum = feld(patient, "patnum");
    if (!patnum.isEmpty())
        text.replace(QStringLiteral("[Patientennummer]"), patnum);

    const QString t = titel(arzt.value(QStringLiteral("title")));
    const QString pre = feld(arzt, "prename");
    const QString name = feld(arzt, "name");
    // Nothing is filled in without a surname, and the title appears only together with a first
    // name: "Dr.", "", "Muster" gives "Muster".
    QString doctor;
    if (!t.isEmpty() && !pre.isEmpty() && !name.isEmpty())
        doctor = t + QLatin1Char(' ') + pre + QLatin1Char(' ') + name;
    else if (!pre.isEmpty() && !name.isEmpty())
        doctor = pre + QLatin1Char(' ') + name;
    else if (!name.isEmpty())
        doctor = name;
    if (!doctor.isEmpty()) {
        text.replace(QStringLiteral("[Arztname]"), doctor);
        text.replace(QStringLiteral("[Ihr Name]"), doctor);
    }
    const QString practice = feld(praxis, "name");
    if (!practice.isEmpty())
        text.replace(QStringLiteral("[Arztpraxis/Klinik]"), practice);
    return text;
}

// Gives place and date, for instance "Musterstadt, den 7. …" from "12345 Musterstadt", or the date
// alone without a place. An invalid date gives an empty string.
QString datumszeile(const QJsonObject& praxis, const QDate& heute)
{
    if (!heute.isValid())
        return {};
    QString place = feld(praxis, "location");
    const QString low = place.toLower();
    if (low == QLatin1String("none") || low == QLatin1String("null") || low == QLatin1String("0"))
        place.clear();
    // Strips five leading digits only when blanks follow, so a location that is just a postcode
    // stays. Being static, the pattern is compiled once.
    static const QRegularExpression postcode(QStringLiteral("^\\d{5}\\s+"));
    place.remove(postcode);
    const QString date = QStringLiteral("den %1. %2 %3")
                             .arg(heute.day())
                             .arg(dates::month_name(heute.month()))
                             .arg(heute.year());
    return place.isEmpty() ? date : place + QStringLiteral(", ") + date;
}

} // namespace quendal::kibrief
