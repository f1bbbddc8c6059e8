/*
 * Turns a travel consultation's JSON into request bodies, plain text and rich text, without
 * storing anything between calls. The questionnaire goes out through `consultation_request`;
 * country hits, the protection status, the evaluation, the PDF and saved protocols come back
 * through their own readers. The readers for country search and PDF report failure in an `error`
 * string instead of throwing. Rich text is built from small escaped pieces, with colours taken
 * from the `Palette` the caller passes in, so the functions can be called in any order.
 */
#include "patient/travel/travel_model.h"

#include "core/i18n/i18n.h"
#include "core/fileutil.h"
#include "core/net/urlcodec.h"

#include <QJsonDocument>
#include <QRegularExpression>

namespace quendal::travel {

namespace {

QString esc(const QString& s) { return s.toHtmlEscaped(); }
// Going through a variant lets numbers and booleans show as text, where `QJsonValue::toString`
// would give an empty string. An object or array comes out empty.
QString esc(const QJsonValue& v) { return v.toVariant().toString().toHtmlEscaped(); }

// `html` goes in as it is, so callers escape their text before they wrap it. Both values are
// filled by one `arg` call, so a "%1" inside the text is not taken for a placeholder.
QString span(const QString& colour, const QString& html)
{
    return QStringLiteral("<span style=\"color:%1\">%2</span>").arg(colour, html);
}

// An empty first value counts as missing: {"vorname": "", "prename": "Anna"} gives "Anna". `alt`
// below differs, since there an empty string under the first key is accepted.
QString pick(const QJsonObject& o, const char* first, const char* second)
{
    const QString a = o.value(QLatin1String(first)).toVariant().toString();
    if (!a.isEmpty())
        return a;
    return o.value(QLatin1String(second)).toVariant().toString();
}

// The first key present wins, as the server's two vocabularies have it.
QJsonValue alt(const QJsonObject& o, std::initializer_list<const char*> names)
{
    for (const char* n : names) {
        // A key holding null is passed over like an absent one, but an empty string, 0 or false
        // ends the search. With no match the result is a null value, which `alt_text` turns into
        // an empty string.
        const QJsonValue v = o.value(QLatin1String(n));
        if (!v.isUndefined() && !v.isNull())
            return v;
    }
    return {};
}
QString alt_text(const QJsonObject& o, std::initializer_list<const char*> names)
{
    return alt(o, names).toVariant().toString();
}

// Underscores to blanks, first letter upper case, the rest lower case.
QString capitalised(const QString& raw)
{
    QString s = raw;
    s.replace(QLatin1Char('_'), QLatin1Char(' '));
    if (s.isEmpty())
        return s;
    // "bei_risiko" becomes "Bei risiko": the blank does not start a new capital, and upper case
    // later in the word is lost.
    return s.left(1).toUpper() + s.mid(1).toLower();
}

// A value that is no array gives an empty list, so callers can test `isEmpty()` without checking
// the type first. Elements are turned into text but not escaped.
QStringList texts(const QJsonValue& v)
{
    QStringList out;
    for (const QJsonValue& e : v.toArray())
        out << e.toVariant().toString();
    return out;
}

} // namespace

QString fill(const QString& text, const QStringList& values)
{
    // One digit between the braces is matched, so {0} to {9} work and "{10}" stays as ordinary
    // text. Being static, the pattern is compiled once.
    static const QRegularExpression placeholder(QStringLiteral("\\{(\\d)\\}"));
    QString out;
    qsizetype at = 0;
    for (auto it = placeholder.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // Copies the literal text between the previous placeholder and this one. Inserted values
        // go straight to `out` and are not scanned again, which is why a value holding "{1}"
        // survives.
        out += text.mid(at, m.capturedStart() - at);
        const int i = m.captured(1).toInt();
        // A placeholder without a matching value is kept as written: with one value, "{0} – {1}"
        // keeps its "{1}".
        out += i < values.size() ? values.at(i) : m.captured(0);
        at = m.capturedEnd();
    }
    return out + text.mid(at);
}

Palette palette(bool dark)
{
    // The colours are assigned by position, in the order `Palette` declares its fields:
    // background, card, border, text, secondary, accent, success, warning, danger, muted.
    // Reordering the struct means reordering both lists here, and the compiler would not notice a
    // mismatch.
    if (dark)
        return {"#1a1a1a", "#2d2d2d", "#4a4a4a", "#e0e0e0", "#9e9e9e", "#757575", "#5a9a5a", "#c49550", "#c45050", "#9e9e9e"};
    return {"#f5f5f5", "#ffffff", "#e0e0e0", "#2c2c2c", "#757575", "#9e9e9e", "#4a8a4a", "#c08840", "#b84040", "#757575"};
}

QString first_name(const QJsonObject& p) { return pick(p, "vorname", "prename"); }
QString family_name(const QJsonObject& p) { return pick(p, "nachname", "name"); }
QString birth_date(const QJsonObject& p) { return pick(p, "geburtsdatum", "birthday"); }
QString gender(const QJsonObject& p) { return pick(p, "geschlecht", "gender"); }
QString patient_number(const QJsonObject& p) { return pick(p, "patnum", "nr"); }

QString display_birth(const QString& birth)
{
    // "1980-05-07T00:00:00" is cut at the T, split into 1980, 05 and 07, and returned as
    // "07.05.1980". The test looks at the number of parts and the length of the first, not at
    // whether they form a real date. "07.05.1980" has no dash and passes through unchanged.
    const QStringList parts = birth.section(QLatin1Char('T'), 0, 0).split(QLatin1Char('-'));
    if (parts.size() == 3 && parts[0].size() == 4)
        return parts[2] + QLatin1Char('.') + parts[1] + QLatin1Char('.') + parts[0];
    return birth;
}

std::optional<int> age_on(const QString& birth, const QDate& today)
{
    // The ISO form is tried first, with a time part cut off; if that fails, the whole trimmed text
    // must read as day, month and year with dots.
    QDate d = QDate::fromString(birth.section(QLatin1Char('T'), 0, 0).left(10), QStringLiteral("yyyy-MM-dd"));
    if (!d.isValid())
        d = QDate::fromString(birth.trimmed(), QStringLiteral("dd.MM.yyyy"));
    if (!d.isValid())
        return std::nullopt;
    // The year difference is one too high until this year's birthday is reached. Born 2000-06-15,
    // on 2024-06-14: 24, less 1, gives 23; a day later it is 24. Someone born on 29 February turns
    // a year older on 1 March in common years. A birth date after `today` gives a negative number.
    int years = today.year() - d.year();
    if (today.month() < d.month() || (today.month() == d.month() && today.day() < d.day()))
        --years;
    return years;
}

bool is_female(const QString& g)
{
    // Blanks and case are removed first, so " W " matches. Any other text, an empty one included,
    // gives false.
    const QString s = g.trimmed().toLower();
    return s == QLatin1String("w") || s == QLatin1String("weiblich") || s == QLatin1String("female") ||
           s == QLatin1String("f") || s == QLatin1String("2");
}

QStringList split_list(const QString& text)
{
    // "Penicillin, ,Nüsse" gives two entries, and an empty field gives an empty list. In the
    // request this becomes an empty array, not an array holding one empty string.
    QStringList out;
    for (const QString& part : text.split(QLatin1Char(','))) {
        const QString t = part.trimmed();
        if (!t.isEmpty())
            out << t;
    }
    return out;
}

QString destination_line(const QJsonObject& d)
{
    // The result is plain text and is not escaped, so it has to be escaped before it goes into
    // rich text. Fields that are missing or not strings leave their place empty.
    QString line = QStringLiteral("%1 – %2 bis %3 [%4]")
                       .arg(d.value("country").toString(), d.value("arrival").toString(),
                            d.value("departure").toString(), d.value("conditions").toString());
    if (d.value("transit").toBool())
        line += QStringLiteral(" (Transit)");
    return line;
}

QJsonObject vaccination_details(const QJsonArray& items)
{
    QJsonObject out;
    for (const QJsonValue& v : items) {
        const QJsonObject it = v.toObject();
        const QString status = it.value("status").toString();
        // Items with another status, such as "keine", are left out of the request.
        if (status != QLatin1String("geschuetzt") && status != QLatin1String("auffrischen") &&
            status != QLatin1String("unvollstaendig"))
            continue;
        // The name is the key, so a second item of the same name replaces the first. A field
        // missing from the item is undefined, and inserting an undefined value leaves the key out
        // instead of writing null.
        out.insert(it.value("name").toString(),
                   QJsonObject{{"status", status}, {"last", it.value("last")},
                               {"valid_until", it.value("valid_until")}, {"note", it.value("note")}});
    }
    return out;
}

QString travel_period(const QDate& from, const QDate& to)
{
    // 1 to 15 March 2025 reads "01.03.2025 bis 15.03.2025". An invalid date formats as an empty
    // string, so its side of " bis " stays blank.
    return from.toString(QStringLiteral("dd.MM.yyyy")) + QStringLiteral(" bis ") +
           to.toString(QStringLiteral("dd.MM.yyyy"));
}

QJsonObject consultation_request(const Questionnaire& q)
{
    QJsonArray destinations;
    for (const QJsonValue& v : q.destinations) {
        // `d` is a copy, so removing `iso_code` affects what is sent and leaves the
        // questionnaire's own destinations intact.
        QJsonObject d = v.toObject();
        d.remove(QStringLiteral("iso_code"));
        destinations << d;
    }
    // The three comma-separated text fields become arrays here. The vaccination data goes out
    // twice in different forms: as the plain list of names and as details keyed by name.
    const QJsonObject health{
        {"age", q.age},
        {"pregnant", q.pregnant},
        {"chronic_diseases", QJsonArray::fromStringList(split_list(q.chronic))},
        {"allergies", QJsonArray::fromStringList(split_list(q.allergies))},
        {"medications", QJsonArray::fromStringList(split_list(q.medications))},
        {"existing_vaccinations", QJsonArray::fromStringList(q.existing_vaccinations)},
        {"vaccination_details", vaccination_details(q.protection_items)},
    };
    return {{"destinations", destinations},
            {"travel_period", travel_period(q.from, q.to)},
            {"travel_type", q.travel_type},
            {"health", health},
            {"fetch_advisories", true}};
}

SearchOutcome read_country_answer(const QJsonValue& answer)
{
    SearchOutcome out;
    // The order of the tests matters: a list is a success, an object with `detail` is the server's
    // own message, and what is left counts as no answer or an unexpected one. An empty list leaves
    // `lines` and `error` both empty, which means the search worked but found nothing.
    if (answer.isArray()) {
        const QJsonArray list = answer.toArray();
        // Each pass appends to `records` and `lines` together, so the index of a shown line is
        // also the index of its record. Hits after the tenth are dropped from both.
        for (qsizetype i = 0; i < list.size() && i < 10; ++i) {
            const QJsonObject c = list.at(i).toObject();
            out.records << c;
            out.lines << QStringLiteral("%1 (%2)").arg(c.value("name_de").toString(), c.value("iso_code").toString());
        }
        return out;
    }
    if (answer.isObject() && answer.toObject().contains(QStringLiteral("detail"))) {
        out.error = answer.toObject().value("detail").toVariant().toString();
        return out;
    }
    // An undefined value, null and an empty object are treated alike as a server that did not
    // answer. This must come before the type naming below, which would otherwise report null as
    // "number" and {} as "object".
    if (answer.isUndefined() || answer.isNull() || (answer.isObject() && answer.toObject().isEmpty())) {
        out.error = quendal::tr("Server nicht erreichbar oder Endpunkt antwortet nicht");
        return out;
    }
    // Arrays, null and undefined have returned by now, so a value that is no object, string or
    // boolean must be a number.
    const char* type = answer.isObject() ? "object" : answer.isString() ? "string" : answer.isBool() ? "bool" : "number";
    out.error = quendal::tr("Unerwartete Antwort: ") + QLatin1String(type);
    return out;
}

AutoTicks protection_ticks(const QJsonArray& items)
{
    AutoTicks t;
    // If a name occurs twice, the later status is the one kept for the two flags below. `vaccines`
    // is filled directly from the items and takes each protected entry.
    QHash<QString, QString> status;
    for (const QJsonValue& v : items) {
        const QJsonObject it = v.toObject();
        status.insert(it.value("name").toString(), it.value("status").toString());
        if (it.value("status").toString() == QLatin1String("geschuetzt"))
            t.vaccines << it.value("name").toString();
    }
    // A vaccine not among the items reads as an empty status and so counts as neither covered nor
    // protected.
    const auto covered = [&](const char* name) {
        const QString s = status.value(QLatin1String(name));
        return s == QLatin1String("geschuetzt") || s == QLatin1String("auffrischen");
    };
    const auto protectedBy = [&](const char* name) { return status.value(QLatin1String(name)) == QLatin1String("geschuetzt"); };
    // With Tetanus and Poliomyelitis "geschuetzt" and Diphtherie "auffrischen", `basic` is true,
    // since a due refresher still implies the basic course, while `booster` is false because
    // Diphtherie is not currently protected.
    t.basic = covered("Tetanus") && covered("Diphtherie") && covered("Poliomyelitis");
    t.booster = protectedBy("Tetanus") && protectedBy("Diphtherie");
    return t;
}

bool has_record(const QJsonObject& protection)
{
    // The field is accepted as a list, count, object, flag or text, and each type has its own test
    // for being empty. [], 0, {}, false and "" mean no record. A text "0" is not empty and counts
    // as one.
    const QJsonValue v = protection.value(QStringLiteral("vaccinations"));
    if (v.isUndefined() || v.isNull())
        return false;
    if (v.isArray())
        return !v.toArray().isEmpty();
    if (v.isDouble())
        return v.toDouble() != 0;
    if (v.isObject())
        return !v.toObject().isEmpty();
    if (v.isBool())
        return v.toBool();
    return !v.toString().isEmpty();
}

QString protection_summary(const QJsonObject& protection, const QDate& start, const Palette& p)
{
    // The translated text carries its own <b> markup and therefore must not be escaped; the
    // inserted date holds just digits and dots.
    QString html = quendal::tr("<b>Laut Impfpass</b> (zum Reisebeginn {0}; abgehakt, was geschützt ist):")
                       .replace(QStringLiteral("{0}"), start.toString(QStringLiteral("dd.MM.yyyy")));
    const int review = protection.value("review_count").toInt();
    if (review > 0)
        html += span(p.warning, quendal::tr(" ⚠ {0} Eintrag/Einträge im Impfpass sind noch zu prüfen.")
                                    .replace(QStringLiteral("{0}"), QString::number(review)));
    QStringList lines;
    for (const QJsonValue& v : protection.value("items").toArray()) {
        const QJsonObject it = v.toObject();
        const QString status = it.value("status").toString();
        // Skipped items leave no line, so a list made up of "keine" entries ends in the "keine
        // Reiseimpfungen erfasst" text below.
        if (status == QLatin1String("keine"))
            continue;
        QString word;
        QString colour = p.muted;
        if (status == QLatin1String("geschuetzt")) {
            word = quendal::tr("geschützt");
            colour = p.success;
        } else if (status == QLatin1String("auffrischen")) {
            word = quendal::tr("auffrischen");
            colour = p.warning;
        } else if (status == QLatin1String("unvollstaendig")) {
            word = quendal::tr("unvollständig");
            colour = p.warning;
        } else {
            // An unknown status is shown as received, in the muted colour set above, so a new
            // server value stays visible.
            word = status;
        }
        QString line = QStringLiteral("<b>%1</b>: ").arg(esc(it.value("name"))) + span(colour, esc(word));
        const int doses = it.value("doses").toInt();
        // A last dose without a readable date is left out, not shown empty.
        const QDate last = QDate::fromString(it.value("last").toString().left(10), Qt::ISODate);
        // Two doses with a readable date give " (2×, zuletzt 03.05.2021)", without one " (2×)".
        // The note is used when no doses are counted, so an item with doses does not show it.
        QString extra = doses > 0 ? (last.isValid() ? QStringLiteral(" (%1×, %2 %3)")
                                                          .arg(QString::number(doses), quendal::tr("zuletzt"),
                                                               last.toString(QStringLiteral("dd.MM.yyyy")))
                                                    : QStringLiteral(" (%1×)").arg(doses))
                                  : (it.value("note").toString().isEmpty() ? QString()
                                                                           : QStringLiteral(" (%1)").arg(it.value("note").toString()));
        if (it.value("review").toInt() > 0)
            extra += quendal::tr(" · {0} Eintrag/Einträge im Impfpass noch prüfen")
                         .replace(QStringLiteral("{0}"), QString::number(it.value("review").toInt()));
        // `extra` is collected as plain text and escaped once here, note included. Escaping its
        // parts earlier would show entities such as &amp;amp; to the reader.
        if (!extra.isEmpty())
            line += span(p.muted, esc(extra));
        lines << line;
    }
    if (lines.isEmpty())
        return html + QStringLiteral("<br>") + quendal::tr("keine Reiseimpfungen erfasst");
    return html + QStringLiteral("<br>") + lines.join(QStringLiteral("<br>"));
}

// Builds the cards in a fixed order: vaccinations, malaria, infection risks, advisories, alerts,
// pharmacy. A section that is missing, empty or of the wrong type reads as an empty array or
// object and gives no card. Many fields exist under a German and an English key, and `alt_text`
// takes the German one first.
QList<Card> evaluation_cards(const QJsonObject& ev, const Palette& p)
{
    QList<Card> cards;
    const QJsonArray vaccinations = ev.value("vaccinations").toArray();
    if (!vaccinations.isEmpty()) {
        Card c{quendal::tr("Impfempfehlungen ({0})").replace(QStringLiteral("{0}"), QString::number(vaccinations.size())), {}};
        for (const QJsonValue& v : vaccinations) {
            const QJsonObject e = v.toObject();
            const QString rec = alt_text(e, {"empfehlung", "priority"});
            QString badge;
            QString colour;
            // The comparison ignores case, while `rec` keeps its spelling for the fallback. That
            // fallback shows an unknown level through `capitalised`, so "nach_bedarf" appears as
            // "Nach bedarf" in the secondary colour.
            const QString r = rec.toLower();
            if (rec.isEmpty()) {
                badge = quendal::tr("Info");
                colour = p.secondary;
            } else if (r == QLatin1String("vorgeschrieben") || r == QLatin1String("pflicht")) {
                badge = quendal::tr("Pflicht");
                colour = p.danger;
            } else if (r == QLatin1String("empfohlen")) {
                badge = quendal::tr("Empfohlen");
                colour = p.warning;
            } else if (r == QLatin1String("bei_risiko")) {
                badge = quendal::tr("Bei Risiko");
                colour = p.accent;
            } else {
                badge = capitalised(rec);
                colour = p.secondary;
            }
            QString html = span(colour, QStringLiteral("<b>%1</b>").arg(esc(alt_text(e, {"impfung", "vaccine", "name"})))) +
                           QStringLiteral(" [%1]").arg(esc(badge));
            const QString status = e.value("status").toVariant().toString();
            if (!status.isEmpty()) {
                // Any status other than "vorhanden" or "fehlend" gets the ↻ sign, with its own
                // word beside it.
                const QString icon = status == QLatin1String("vorhanden") ? QStringLiteral("✓")
                                     : status == QLatin1String("fehlend") ? QStringLiteral("✗")
                                                                          : QStringLiteral("↻");
                html += QStringLiteral(" (%1 %2)").arg(icon, esc(status));
            }
            // Each part is escaped as it is added, so the joined line goes into `span` without a
            // second escape.
            QStringList parts;
            if (!e.value("impfen").toVariant().toString().isEmpty())
                parts << quendal::tr("Impfen: ") + esc(e.value("impfen"));
            if (!e.value("impfstoff").toVariant().toString().isEmpty())
                parts << quendal::tr("Impfstoff: ") + esc(e.value("impfstoff"));
            const QStringList countries = texts(e.value("fuer_laender"));
            if (!countries.isEmpty())
                parts << quendal::tr("Für: ") + esc(countries.join(QStringLiteral(", ")));
            if (!parts.isEmpty())
                html += QStringLiteral("<br>") + span(p.secondary, parts.join(QStringLiteral(" · ")));
            const QString notes = alt_text(e, {"hinweise", "reason"});
            if (!notes.isEmpty())
                html += QStringLiteral("<br>") + esc(notes);
            if (!e.value("impfpass").toVariant().toString().isEmpty())
                html += QStringLiteral("<br>") + span(p.secondary, quendal::tr("Impfpass: ") + esc(e.value("impfpass")));
            if (!e.value("kontraindikation").toVariant().toString().isEmpty())
                html += QStringLiteral("<br>") + span(p.danger, QStringLiteral("⚠ ") + esc(e.value("kontraindikation")));
            c.entries << html;
        }
        cards << c;
    }
    const QJsonArray malaria = ev.value("malaria").toArray();
    if (!malaria.isEmpty()) {
        Card c{quendal::tr("Malariaprophylaxe"), {}};
        for (const QJsonValue& v : malaria) {
            const QJsonObject e = v.toObject();
            QString html = QStringLiteral("<b>%1</b>").arg(esc(alt_text(e, {"land", "country"})));
            if (!e.value("region").toVariant().toString().isEmpty())
                html += QStringLiteral(" – ") + esc(e.value("region"));
            const QString risk = alt_text(e, {"risiko", "risk_level"});
            const QString rl = risk.toLower();
            // "hoch" and "mittel" have colours of their own; any other text takes the success
            // colour, and the risk word itself is still printed.
            const QString rc = rl == QLatin1String("hoch") ? p.danger : rl == QLatin1String("mittel") ? p.warning : p.success;
            html += QStringLiteral(": ") + span(rc, quendal::tr("Risiko ") + esc(risk));
            const QString type = alt_text(e, {"prophylaxe_typ", "prophylaxis"});
            if (!type.isEmpty())
                html += QStringLiteral(" · ") + esc(capitalised(type));
            QStringList drugs;
            for (const QJsonValue& m : e.value("medikamente").toArray()) {
                const QJsonObject d = m.toObject();
                // A drug without a `suitable` flag, or with one that is no boolean, is listed;
                // just an explicit false hides it.
                if (d.value("suitable").toBool(true))
                    drugs << d.value("name").toVariant().toString();
            }
            if (!drugs.isEmpty())
                html += QStringLiteral("<br>") + span(p.secondary, quendal::tr("Medikamente: ") + esc(drugs.join(QStringLiteral(", "))));
            if (!e.value("hinweise").toVariant().toString().isEmpty())
                html += QStringLiteral("<br>") + esc(e.value("hinweise"));
            c.entries << html;
        }
        cards << c;
    }
    const QJsonArray risks = ev.value("infection_risks").toArray();
    if (!risks.isEmpty()) {
        Card c{quendal::tr("Infektionsrisiken ({0})").replace(QStringLiteral("{0}"), QString::number(risks.size())), {}};
        for (const QJsonValue& v : risks) {
            const QJsonObject e = v.toObject();
            QString html = QStringLiteral("<b>%1</b> (%2)").arg(esc(alt_text(e, {"erkrankung", "disease"})),
                                                               esc(alt_text(e, {"land", "country"})));
            if (!e.value("uebertragung").toVariant().toString().isEmpty())
                html += quendal::tr(" · Übertragung: ") + esc(e.value("uebertragung"));
            if (e.value("impfbar").toBool())
                html += span(p.success, quendal::tr(" · impfbar"));
            const QString info = alt_text(e, {"beschreibung", "info"});
            if (!info.isEmpty())
                html += QStringLiteral("<br>") + esc(info);
            if (!e.value("schutz").toVariant().toString().isEmpty())
                html += QStringLiteral("<br>") + span(p.secondary, quendal::tr("Schutz: ") + esc(e.value("schutz")));
            c.entries << html;
        }
        cards << c;
    }
    const QJsonObject advisories = ev.value("advisories").toObject();
    if (!advisories.isEmpty()) {
        Card c{quendal::tr("Reisewarnungen (Auswärtiges Amt / WHO)"), {}};
        // The key of each entry is its heading. `QJsonObject` keeps its keys sorted, so the
        // entries appear in key order, not in the order the server wrote them.
        for (auto it = advisories.begin(); it != advisories.end(); ++it) {
            const QJsonObject a = it.value().toObject();
            QString level = a.value("warning_level").toString();
            if (level.isEmpty())
                level = QStringLiteral("keine");
            const QString l = level.toLower();
            // The exact test has to come first because "reisewarnung" also contains "warnung".
            // "Reisewarnung" gets the danger colour and "Teilreisewarnung" the warning colour; a
            // level without that word, such as the default "keine", gets the success colour.
            const QString colour = l == QLatin1String("reisewarnung") ? p.danger
                                   : l.contains(QLatin1String("warnung")) ? p.warning
                                                                         : p.success;
            QString html = span(colour, QStringLiteral("<b>%1</b>").arg(esc(it.key()))) + QStringLiteral(": ") +
                           esc(level.toUpper());
            const QString summary = alt_text(a, {"security_summary", "current_info"});
            if (!summary.isEmpty())
                html += QStringLiteral("<br>") + esc(summary.left(300));
            c.entries << html;
        }
        cards << c;
    }
    const QJsonArray alerts = ev.value("alerts").toArray();
    if (!alerts.isEmpty()) {
        Card c{quendal::tr("Warnhinweise"), {}, true};
        for (const QJsonValue& v : alerts) {
            // An alert may be a bare text or an object with `message`, `severity` and `action`.
            // The bare form has no severity and is shown as a warning, the same default an object
            // without `severity` gets.
            if (!v.isObject()) {
                c.entries << span(p.warning, QStringLiteral("<b>⚠ %1</b>").arg(esc(v)));
                continue;
            }
            const QJsonObject a = v.toObject();
            const QString severity = a.value("severity").toString(QStringLiteral("warning"));
            QString html = span(severity == QLatin1String("critical") ? p.danger : p.warning,
                                QStringLiteral("<b>⚠ %1</b>").arg(esc(a.value("message"))));
            if (!a.value("action").toVariant().toString().isEmpty())
                html += QStringLiteral("<br>") + span(p.secondary, esc(a.value("action")));
            c.entries << html;
        }
        cards << c;
    }
    const QJsonObject pharmacy = ev.value("travel_pharmacy").toObject();
    if (!pharmacy.isEmpty()) {
        Card c{quendal::tr("Reiseapotheke"), {}};
        // The table fixes the order of the rows and their labels. Iterating over the object would
        // instead give the sorted keys: empfohlen, individuell, pflicht.
        const std::pair<const char*, QString> rows[] = {{"pflicht", quendal::tr("Pflicht:")},
                                                        {"empfohlen", quendal::tr("Empfohlen:")},
                                                        {"individuell", quendal::tr("Individuell:")}};
        for (const auto& [key, label] : rows) {
            const QStringList items = texts(pharmacy.value(QLatin1String(key)));
            if (!items.isEmpty())
                c.entries << QStringLiteral("<b>%1</b> %2").arg(esc(label), esc(items.join(QStringLiteral(", "))));
        }
        // The object can be non-empty and still hold no usable list under these three keys; then
        // no card with a bare title is added.
        if (!c.entries.isEmpty())
            cards << c;
    }
    return cards;
}

QString pdf_file_name(const QByteArray& header)
{
    const QString name = disposition_file_name(header);
    if (name.isEmpty())
        return QStringLiteral("reiseberatung.pdf");
    // The comparison ignores case: "Bericht.PDF" stays as it is, while "Bericht" becomes
    // "Bericht.pdf".
    if (!name.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
        return name + QStringLiteral(".pdf");
    return name;
}

PdfAnswer read_pdf_answer(const http::Result& result)
{
    PdfAnswer out;
    // A request that got no answer has no status or body worth reading, so this test precedes any
    // use of `response`.
    if (!result.answered()) {
        out.error = http::failure_text(result);
        return out;
    }
    const HttpResponse& r = result.response;
    // Read before the status is checked because both the 200 branch and the error branch look for
    // a `detail` message in it.
    const std::optional<QJsonValue> json = r.json();
    const QString type = QString::fromLatin1(r.header("Content-Type"));
    if (r.status == 200) {
        // Status 200 alone does not make a PDF: the content type decides, and `ok` is set on this
        // path and no other. A 200 answer with JSON is treated as a failure whose reason is in
        // `detail`.
        if (type.contains(QLatin1String("pdf"), Qt::CaseInsensitive)) {
            out.ok = true;
            out.bytes = r.content;
            out.name = pdf_file_name(r.header("Content-Disposition"));
            return out;
        }
        if (!json) {
            out.error = quendal::tr("Unerwartete Antwort: ") + type;
            return out;
        }
        out.error = json->toObject().value("detail").toVariant().toString();
        if (out.error.isEmpty())
            out.error = quendal::tr("Unbekannter Fehler");
        return out;
    }
    if (!json) {
        out.error = quendal::tr("Server-Fehler: {0}").replace(QStringLiteral("{0}"), QString::number(r.status));
        return out;
    }
    out.error = json->toObject().value("detail").toVariant().toString();
    // A `detail` that is missing, or is a list or object, gives empty text, so the status number
    // stands in and `error` does not stay empty.
    if (out.error.isEmpty())
        out.error = quendal::tr("Server-Fehler {0}").replace(QStringLiteral("{0}"), QString::number(r.status));
    return out;
}

QString pdf_label(const QString& file_name)
{
    const int dot = file_name.lastIndexOf(QLatin1Char('.'));
    // The last dot counts, so "reise.v2.pdf" gives "reise.v2". A dot in first place is not taken
    // as the start of an extension, and ".pdf" stays whole.
    const QString base = dot > 0 ? file_name.left(dot) : file_name;
    return base.isEmpty() ? quendal::tr("Reiseberatung") : base;
}

// `label` is for display and `value` is the status used in the query. One value contains "ü", so
// it has to be read as UTF-8 and not as Latin-1. The array size is repeated in the header and must
// change with the entries.
const StatusFilter kStatusFilters[5] = {
    {quendal::tr_noop("Alle"), ""},
    {quendal::tr_noop("KI-Entwurf (nicht freigegeben)"), "ki_entwurf"},
    {quendal::tr_noop("Freigegeben"), "freigegeben"},
    {quendal::tr_noop("Durchgeführt"), "durchgeführt"},
    {quendal::tr_noop("Nachkontrolle"), "nachkontrolle"},
};

QString consultations_query(const QString& status)
{
    // The empty result can be appended to a path as it is, with no stray question mark.
    if (status.isEmpty())
        return {};
    QueryBuilder q;
    q.add(QStringLiteral("status"), status);
    return q.withQuestionMark();
}

QString protocol_date(const QJsonObject& p)
{
    QString d = p.value("consultation_date").toString();
    if (d.isEmpty())
        d = p.value("created_at").toString();
    // Keeps the date part of an ISO date-time: "2025-03-01T09:30:00" gives "2025-03-01". The
    // creation time is used when no consultation date is set.
    return d.left(10);
}

QString destinations_text(const QJsonValue& v)
{
    if (!v.isArray())
        return v.toVariant().toString();
    QStringList names;
    // Elements may be objects or bare names, even mixed: [{"country": "Kenia"}, "Peru"] gives
    // "Kenia, Peru". The result is not escaped; `detail_html` does that.
    for (const QJsonValue& d : v.toArray())
        names << (d.isObject() ? d.toObject().value("country").toVariant().toString() : d.toVariant().toString());
    return names.join(QStringLiteral(", "));
}

// Two states have display words of their own; any other status is returned unchanged,
// untranslated.
QString status_label(const QString& s)
{
    if (s == QLatin1String("ki_entwurf"))
        return quendal::tr("KI-Entwurf");
    if (s == QLatin1String("freigegeben"))
        return quendal::tr("Freigegeben");
    return s;
}

QString status_colour(const QString& s, const Palette& p)
{
    if (s == QLatin1String("ki_entwurf"))
        return p.warning;
    if (s == QLatin1String("freigegeben"))
        return p.success;
    // `QStringLiteral` is needed for the "ü": `QLatin1String` would read its UTF-8 bytes as two
    // characters and the comparison would fail.
    if (s == QStringLiteral("durchgeführt"))
        return p.accent;
    if (s == QLatin1String("nachkontrolle"))
        return p.danger;
    return p.text;
}

QString detail_title(const QJsonObject& p)
{
    // `fill` replaces both places in one pass, so a patient name containing "{1}" cannot pull in
    // the date. The title is plain text, with nothing escaped.
    return fill(quendal::tr("Beratung – {0} – {1}"),
                {p.value("patient_name").toVariant().toString(), p.value("consultation_date").toVariant().toString()});
}

QString detail_html(const QJsonObject& p)
{
    QString html = QStringLiteral("<h2>%1</h2>").arg(esc(p.value("patient_name")));
    // The values are collected as plain text and escaped once in the loop below. A missing field
    // still gets its row, with nothing after the label.
    const std::pair<QString, QString> rows[] = {
        {quendal::tr("Datum:"), p.value("consultation_date").toVariant().toString()},
        {quendal::tr("Reiseziel(e):"), destinations_text(p.value("destinations"))},
        {quendal::tr("Zeitraum:"), p.value("travel_period").toVariant().toString()},
        {quendal::tr("Reiseart:"), p.value("travel_type").toVariant().toString()},
        {quendal::tr("Status:"), p.value("status").toVariant().toString()},
        {quendal::tr("Arzt:"), p.value("doctor_name").toVariant().toString()},
    };
    for (const auto& [label, value] : rows)
        html += QStringLiteral("<b>%1</b> %2<br>").arg(esc(label), esc(value));
    // Shorter than `evaluation_cards` but dependent on the same key pairs, so a key renamed or
    // added there has to be followed here as well.
    const QJsonObject ev = p.value("evaluation_result").toObject();
    const QJsonArray vacc = ev.value("vaccinations").toArray();
    if (!vacc.isEmpty()) {
        html += QStringLiteral("<h3>%1</h3>").arg(quendal::tr("Impfempfehlungen"));
        for (const QJsonValue& v : vacc) {
            const QJsonObject e = v.toObject();
            // The three values are filled by a single `arg` call; chained calls would replace a
            // "%2" that happens to occur in a vaccine name.
            html += QStringLiteral("• <b>%1</b> [%2] – %3<br>")
                        .arg(esc(alt_text(e, {"impfung", "vaccine", "name"})), esc(alt_text(e, {"empfehlung", "priority"})),
                             esc(alt_text(e, {"hinweise", "reason"})));
        }
    }
    const QJsonArray malaria = ev.value("malaria").toArray();
    if (!malaria.isEmpty()) {
        html += QStringLiteral("<h3>%1</h3>").arg(quendal::tr("Malariaprophylaxe"));
        for (const QJsonValue& v : malaria) {
            const QJsonObject e = v.toObject();
            html += QStringLiteral("• <b>%1</b>: %2 – %3<br>")
                        .arg(esc(alt_text(e, {"land", "country"})), esc(alt_text(e, {"risiko", "risk_level"})),
                             esc(alt_text(e, {"prophylaxe_typ", "prophylaxis"})));
        }
    }
    return html;
}

bool may_approve(const QString& role)
{
    // Case and outer blanks are ignored, so " Arzt " passes. An empty or unknown role gives false.
    const QString r = role.trimmed().toLower();
    return r == QLatin1String("arzt") || r == QStringLiteral("ärztin") || r == QLatin1String("admin");
}

} // namespace quendal::travel
