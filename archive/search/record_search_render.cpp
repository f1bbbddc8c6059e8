/*
 * Turns the JSON of search hits, answers, sources and overview items into the German labels and
 * rich text shown in the search window. The functions keep no state of their own beyond two
 * constant palettes. hit_html assembles a hit from hit_label, patient_suffix and highlight;
 * source_entries and overview_entries rely on source_html and pair the markup with an opening
 * label and the record behind it. Functions ending in _html return markup whose values are already
 * escaped, while labels, headings and status texts are plain text that a caller must escape before
 * placing it in markup.
 */
#include "archive/search/record_search_render.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"

#include <QDate>
#include <QStringList>

#include <algorithm>
#include <vector>

namespace quendal::record_search {

namespace {

// Trims the value, so a field holding only blanks fails the isEmpty tests that choose the
// fallbacks below.
QString text_of(const QJsonObject& o, const char* key)
{
    return json_text(o.value(QLatin1String(key))).trimmed();
}

QString esc(const QString& s)
{
    return s.toHtmlEscaped();
}

// Inserts `html` as finished markup, so callers escape first. Both values go into one arg call,
// which fills the placeholders in a single pass; a "%1" inside the text therefore stays literal.
QString span(const char* color, const QString& html)
{
    return QStringLiteral("<span style=\"color:%1\">%2</span>").arg(QLatin1String(color), html);
}

// Leaves out empty parts together with their separator: a date, an empty type and "Labor" become
// "05.03.2024 · Labor" without a doubled dot.
QString join_present(const QStringList& parts, const QString& sep)
{
    QStringList kept;
    for (const QString& p : parts)
        if (!p.isEmpty())
            kept << p;
    return kept.join(sep);
}

QString number(qint64 n)
{
    return QString::number(n);
}

} // namespace

// The palettes are function-local statics, so the returned reference stays valid while the program
// runs and the dialog can keep it as a member reference.
const Colors& colors(bool dark)
{
    // The values follow the field order of Colors by position, so inserting or reordering a field
    // there means changing both rows here.
    static const Colors d{"#2d2d2d", "#e6e6e6", "#a0a0a0", "#3a3a3a", "#505050", "#8ab4ff", "#ffb454", "#7fce7f"};
    static const Colors l{"#f5f5f5", "#282828", "#707070", "#ffffff", "#cfcfcf", "#1f5fc4", "#b25e00", "#2d8a2d"};
    return dark ? d : l;
}

// Optional pieces bring their own leading dash or full stop, and the return adds the closing one.
// With count 3, scanned 40 and pending 1 the text starts "3 Treffer in 40 Dokumenten. 1 Dokument
// wird gerade noch gelesen".
QString status_text(const SearchStatus& s)
{
    // The plural is in the dative because both branches below place it after "in"; zero documents
    // take this form too.
    const QString documents = s.scanned == 1
        ? quendal::tr("1 Dokument")
        : quendal::tr("{0} Dokumenten").replace(QStringLiteral("{0}"), number(s.scanned));
    QString out;
    if (s.truncated) {
        // With count 10, total_hits 57 and scanned 40 this reads "Die besten 10 von 57 Treffern in
        // 40 Dokumenten".
        out = quendal::tr("Die besten {0} von {1} Treffern in {2}")
                  .replace(QStringLiteral("{0}"), number(s.count))
                  .replace(QStringLiteral("{1}"), number(s.total_hits))
                  .replace(QStringLiteral("{2}"), documents);
    } else {
        out = s.count == 0 ? quendal::tr("Keine Treffer")
                           : quendal::tr("{0} Treffer").replace(QStringLiteral("{0}"), number(s.count));
        out += quendal::tr(" in ") + documents;
    }
    if (s.more)
        out += quendal::tr(" — noch nicht alles durchsucht");
    if (s.pending == 1)
        out += quendal::tr(". 1 Dokument wird gerade noch gelesen und ist noch nicht durchsuchbar");
    else if (s.pending > 1)
        out += quendal::tr(". {0} Dokumente werden gerade noch gelesen und sind noch nicht durchsuchbar")
                   .replace(QStringLiteral("{0}"), number(s.pending));
    // Singular and plural both end in "weil" and share the clause added after them, so a rewording
    // has to keep all three pieces fitting together.
    if (s.waiting_ocr > 0) {
        out += s.waiting_ocr == 1
            ? quendal::tr(". 1 gescanntes Dokument ist nicht lesbar, weil")
            : quendal::tr(". {0} gescannte Dokumente sind nicht lesbar, weil")
                  .replace(QStringLiteral("{0}"), number(s.waiting_ocr));
        out += quendal::tr(" auf dem Server die Texterkennung (OCR) fehlt");
    }
    return out + QLatin1Char('.');
}

// Maps code points to UTF-16 positions, then walks the sorted ranges and escapes plain and bold
// pieces separately. Escaping the whole text first would shift the offsets, since "<" grows to
// "&lt;". `accent` enters the style attribute unescaped, so it has to be a colour constant.
QString highlight(const QString& text, const QJsonArray& ranges, const QString& accent)
{
    // Code point index -> UTF-16 index, with one entry past the end.
    std::vector<qsizetype> at;
    at.reserve(size_t(text.size()) + 1);
    // A surrogate pair is one code point but two QString units, so only its first half is
    // recorded. For "a", an emoji and "b" the table holds 0, 1, 3 and finally 4 as the end entry;
    // range [1, 2] then cuts two units from position 1.
    for (qsizetype i = 0; i < text.size(); ++i) {
        at.push_back(i);
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
    }
    // Counted before the end entry is added, so this is the number of code points, and an `end`
    // equal to it still has a table entry.
    const qint64 points = qint64(at.size());
    at.push_back(text.size());

    std::vector<std::pair<qint64, qint64>> spans;
    for (const QJsonValue& r : ranges) {
        const QJsonArray pair = r.toArray();
        if (pair.size() < 2 || !pair.at(0).isDouble() || !pair.at(1).isDouble())
            continue;
        // A number that is not a whole integer becomes -1, and the loop below then drops the range
        // as negative or empty.
        spans.emplace_back(pair.at(0).toInteger(-1), pair.at(1).toInteger(-1));
    }
    // Output is written left to right, so the ranges must ascend by start, whatever order they
    // arrive in. Equal starts keep the server's order: of [0, 3] and [0, 5] the second is dropped,
    // because 0 lies before `done` = 3.
    std::stable_sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    QString out;
    qint64 done = 0; // code points written so far
    for (const auto& [start, end] : spans) {
        // A range starting exactly at `done` passes, so [0, 3] and [3, 5] give two adjacent bold
        // pieces. The checks also keep the indexes into `at` within its bounds.
        if (start < done || start < 0 || end > points || end <= start)
            continue;
        out += esc(text.mid(at[size_t(done)], at[size_t(start)] - at[size_t(done)]));
        out += QStringLiteral("<b style=\"color:%1\">").arg(accent)
            + esc(text.mid(at[size_t(start)], at[size_t(end)] - at[size_t(start)])) + QStringLiteral("</b>");
        done = end;
    }
    // Without a usable range `done` is still 0 and this writes the whole text; after a range that
    // reaches the end it adds nothing.
    out += esc(text.mid(at[size_t(done)]));
    return out;
}

// Parses only the first ten characters, so "2024-03-05T08:15" gives "05.03.2024". Empty input
// stays empty, which lets join_present drop the date.
QString format_date(const QString& iso)
{
    const QString t = iso.trimmed();
    const QDate d = QDate::fromString(t.left(10), QStringLiteral("yyyy-MM-dd"));
    return d.isValid() ? d.toString(QStringLiteral("dd.MM.yyyy")) : t;
}

// A document without a type gets the generic word, and one without a client falls back to its
// specialization; if that is empty too, the part disappears from the label.
QString hit_label(const QJsonObject& hit)
{
    const QString date = format_date(text_of(hit, "date"));
    if (text_of(hit, "kind") == QLatin1String("document")) {
        QString type = text_of(hit, "doc_type");
        if (type.isEmpty())
            type = quendal::tr("Dokument");
        QString from = text_of(hit, "client");
        if (from.isEmpty())
            from = text_of(hit, "specialization");
        return join_present({date, type, from}, QStringLiteral(" · "));
    }
    return join_present({date, text_of(hit, "title")}, QStringLiteral(" · "));
}

// Covers three cases: a name with an optional number, a number alone, or a note that the hit is
// not assigned yet. Escaping happens after the number is filled in, so it covers the inserted
// value as well.
QString patient_suffix(const QJsonObject& hit)
{
    const QJsonObject p = hit.value(QStringLiteral("patient")).toObject();
    const QString name = join_present({text_of(p, "name"), text_of(p, "prename")}, QStringLiteral(", "));
    const QString patnum = text_of(hit, "patnum");
    if (!name.isEmpty()) {
        QString out = QStringLiteral(" — ") + esc(name);
        if (!patnum.isEmpty())
            out += QStringLiteral(" (") + esc(quendal::tr("Nr. {0}").replace(QStringLiteral("{0}"), patnum))
                + QLatin1Char(')');
        return out;
    }
    if (!patnum.isEmpty())
        return QStringLiteral(" — ") + esc(quendal::tr("Patient Nr. {0}").replace(QStringLiteral("{0}"), patnum));
    return QStringLiteral(" — <i>") + esc(quendal::tr("noch nicht zugeordnet")) + QStringLiteral("</i>");
}

// Each snippet starts a new line. A page number takes precedence as its prefix; "Stammdaten"
// appears only when there is no page and the zone is "meta".
QString hit_html(const QJsonObject& hit, bool archive_wide, const Colors& c)
{
    QString out = QStringLiteral("<b>") + esc(hit_label(hit)) + QStringLiteral("</b>");
    if (archive_wide)
        out += patient_suffix(hit);
    const QString accent = QLatin1String(c.accent);
    for (const QJsonValue& v : hit.value(QStringLiteral("snippets")).toArray()) {
        const QJsonObject s = v.toObject();
        out += QStringLiteral("<br>");
        const QString page = text_of(s, "page");
        if (!page.isEmpty())
            out += span(c.secondary, esc(quendal::tr("S. {0}: ").replace(QStringLiteral("{0}"), page)));
        else if (text_of(s, "zone") == QLatin1String("meta"))
            out += span(c.secondary, esc(quendal::tr("Stammdaten: ")));
        // The text is read without trimming because the highlight ranges count from its first
        // character; removing leading blanks would move the bold parts.
        out += highlight(json_text(s.value(QStringLiteral("text"))), s.value(QStringLiteral("highlights")).toArray(),
                         accent);
    }
    // Only an explicit false adds the note; a missing `indexed` field leaves the hit as it is.
    const QJsonValue indexed = hit.value(QStringLiteral("indexed"));
    if (text_of(hit, "kind") == QLatin1String("document") && indexed.isBool() && !indexed.toBool())
        out += QStringLiteral("<br><i>")
            + span(c.secondary, esc(quendal::tr("Volltext noch nicht gelesen, Treffer nur in den Stammdaten")))
            + QStringLiteral("</i>");
    return out;
}

bool opens_document(const QJsonObject& entry)
{
    return text_of(entry, "kind") == QLatin1String("document") && !text_of(entry, "file").isEmpty();
}

// A document without a file matches none of the kinds below and gets an empty tooltip, as does an
// unknown kind.
QString hit_tooltip(const QJsonObject& hit)
{
    const QString kind = text_of(hit, "kind");
    if (opens_document(hit))
        return quendal::tr("Doppelklick öffnet das Dokument");
    if (kind == QLatin1String("record") || kind == QLatin1String("note"))
        return quendal::tr("Karteieintrag bzw. Notiz: siehe Reiter „Akte“ des Patienten");
    if (kind == QLatin1String("form"))
        return quendal::tr("Ausgefülltes Formular: siehe Reiter „Formulare“ des Patienten");
    if (kind == QLatin1String("email"))
        return quendal::tr("Zugeordnete E-Mail: siehe Reiter „E-Mail“ des Patienten");
    if (kind == QLatin1String("homevisit"))
        return quendal::tr("Hausbesuch: siehe Reiter „Hausbesuche“ des Patienten");
    if (kind == QLatin1String("voicemail"))
        return quendal::tr("Nachricht auf dem Anrufbeantworter: siehe Reiter „Verlauf“ des Patienten");
    return {};
}

// An answer without text returns early with a single message, so the warnings about sources appear
// only beneath actual answer paragraphs.
QString answer_html(const QJsonObject& answer, bool overview, const Colors& c)
{
    QString out;
    QStringList lines;
    for (const QString& line : json_text(answer.value(QStringLiteral("answer"))).split(QLatin1Char('\n')))
        if (!line.trimmed().isEmpty())
            lines << line.trimmed();
    const auto warn = [&c](const QString& bold, const QString& rest) {
        return QStringLiteral("<p style=\"color:%1\"><b>%2</b>%3</p>").arg(QLatin1String(c.warning), esc(bold), esc(rest));
    };
    if (lines.isEmpty()) {
        // The server counts as unreachable only on an explicit false; a missing field leads to the
        // neutral hint instead.
        const QJsonValue ai = answer.value(QStringLiteral("ai_available"));
        if (ai.isBool() && !ai.toBool())
            return warn(quendal::tr("Der KI-Server ist gerade nicht erreichbar."),
                        quendal::tr(" Die passenden Textstellen stehen unten."));
        return hint_html(overview ? quendal::tr("Keine Zusammenfassung.") : quendal::tr("Keine Antwort."), c);
    }
    for (const QString& line : std::as_const(lines))
        out += QStringLiteral("<p style=\"font-size:14px\">") + esc(line) + QStringLiteral("</p>");

    const QJsonValue grounded = answer.value(QStringLiteral("grounded"));
    const bool ungrounded = grounded.isBool() && !grounded.toBool();
    if (ungrounded)
        out += warn(quendal::tr("Diese Antwort nennt keine Quelle."),
                    quendal::tr(" Bitte anhand der Textstellen unten prüfen."));
    // Blank entries are skipped, so a list holding nothing else produces no warning.
    QStringList unverified;
    for (const QJsonValue& v : answer.value(QStringLiteral("unverified")).toArray())
        if (const QString t = json_text(v).trimmed(); !t.isEmpty())
            unverified << t;
    if (!unverified.isEmpty())
        out += warn(quendal::tr("Nicht wörtlich in den genannten Quellen gefunden:"),
                    QLatin1Char(' ') + unverified.join(QStringLiteral(", ")) + quendal::tr(". Bitte im Dokument nachsehen."));
    QStringList uncited;
    for (const QJsonValue& v : answer.value(QStringLiteral("uncited")).toArray())
        if (const QString t = json_text(v).trimmed(); !t.isEmpty())
            uncited << QStringLiteral("„") + t + QStringLiteral("“");
    // The warning about a missing source already concerns the whole answer, so single statements
    // are named only when it was not shown, and then at most the first three.
    if (!uncited.isEmpty() && !ungrounded)
        out += warn(quendal::tr("Ohne Quellenangabe:"), QLatin1Char(' ') + uncited.mid(0, 3).join(QStringLiteral("; "))
                                                            + quendal::tr(". Diese Aussagen sind nicht belegt."));
    return out;
}

QString error_html(const QString& text, const Colors& c)
{
    return QStringLiteral("<p style=\"color:%1\"><b>%2</b></p>").arg(QLatin1String(c.warning), esc(text));
}

QString hint_html(const QString& text, const Colors& c)
{
    return QStringLiteral("<p style=\"color:%1\">%2</p>").arg(QLatin1String(c.secondary), esc(text));
}

QString source_label(const QJsonObject& source)
{
    return join_present({format_date(text_of(source, "date")), text_of(source, "label")}, QStringLiteral(" · "));
}

// `excerpt` overrides by being non-null, not by its content: a pointer to an empty string shows no
// body, while null falls back to the source's own `excerpt` and then its `text`.
QString source_html(const QJsonObject& source, const Colors& c, const QString* excerpt)
{
    const QString badge = QStringLiteral("[") + esc(text_of(source, "n")) + QLatin1Char(']');
    QString out = json_truthy(source.value(QStringLiteral("cited")))
        ? QStringLiteral("<b style=\"color:%1\">%2</b>").arg(QLatin1String(c.success), badge)
        : span(c.secondary, badge);
    QString head = source_label(source);
    const QString page = text_of(source, "page");
    // The page is added to the displayed head only; source_label, which also serves as the opening
    // label, stays without it. A summary shows no page even if the source carries one.
    if (!page.isEmpty() && !json_truthy(source.value(QStringLiteral("is_summary"))))
        head += quendal::tr(", Seite {0}").replace(QStringLiteral("{0}"), page);
    out += QStringLiteral(" <b>") + esc(head) + QStringLiteral("</b>");
    QString body;
    if (excerpt)
        body = *excerpt;
    else {
        body = json_text(source.value(QStringLiteral("excerpt"))).trimmed();
        if (body.isEmpty())
            body = json_text(source.value(QStringLiteral("text"))).trimmed();
    }
    if (!body.isEmpty())
        out += QStringLiteral("<br>") + esc(body);
    return out;
}

// Applies the same `cited` test as the badge in source_html, so the number equals the green badges
// in the list.
QString sources_heading(const QJsonArray& sources)
{
    qsizetype cited = 0;
    for (const QJsonValue& s : sources)
        if (json_truthy(s.toObject().value(QStringLiteral("cited"))))
            ++cited;
    if (cited == 0)
        return quendal::tr("Passende Textstellen");
    return quendal::tr("Quellen ({0} in der Antwort genannt, grün markiert)").replace(QStringLiteral("{0}"), number(cited));
}

QList<Entry> source_entries(const QJsonArray& sources, const Colors& c)
{
    QList<Entry> out;
    for (const QJsonValue& v : sources) {
        const QJsonObject s = v.toObject();
        out.append({source_html(s, c), source_label(s), s});
    }
    return out;
}

// Yields one entry per item, in the server's order; a source without an item is not listed. A
// matching source lends its badge, head and label, but the entry's record stays the item, so
// opening goes by the item's kind and file.
QList<Entry> overview_entries(const QJsonObject& answer, const Colors& c)
{
    const QJsonArray sources = answer.value(QStringLiteral("sources")).toArray();
    QList<Entry> out;
    for (const QJsonValue& v : answer.value(QStringLiteral("items")).toArray()) {
        const QJsonObject item = v.toObject();
        const QString kind = text_of(item, "kind");
        const QString file = text_of(item, "file");
        const QString id = text_of(item, "id");
        const QString text = json_text(item.value(QStringLiteral("text"))).trimmed();
        const QJsonObject* match = nullptr;
        // Declared outside the loop because `match` points to it after the loop's own `s` is gone.
        QJsonObject found;
        for (const QJsonValue& sv : sources) {
            const QJsonObject s = sv.toObject();
            if (text_of(s, "kind") != kind)
                continue;
            // The id counts only when the item has no file. An item with neither matches nothing,
            // so two empty ids do not pair up.
            const bool same = !file.isEmpty() ? text_of(s, "file") == file : (!id.isEmpty() && text_of(s, "id") == id);
            if (same) {
                found = s;
                match = &found;
                break;
            }
        }
        if (match) {
            // Passing the address even of an empty text keeps the source's own excerpt from
            // appearing under the item.
            out.append({source_html(found, c, &text), source_label(found), item});
            continue;
        }
        const QString head = join_present({format_date(text_of(item, "date")), text_of(item, "label")},
                                          QStringLiteral(" · "));
        QString html = QStringLiteral("<b>") + esc(head) + QStringLiteral("</b>");
        if (!text.isEmpty())
            html += QStringLiteral("<br>") + esc(text);
        out.append({html, head, item});
    }
    return out;
}

QString overview_heading(const QString& since, qsizetype items)
{
    return quendal::tr("Neue Einträge seit dem {0} ({1})")
        .replace(QStringLiteral("{0}"), format_date(since))
        .replace(QStringLiteral("{1}"), number(items));
}

QString nothing_new(const QString& since)
{
    return quendal::tr("Seit dem {0} ist nichts Neues in der Akte.").replace(QStringLiteral("{0}"), format_date(since));
}

// `sources` is the number covered and `items` the total: 20 and 35 read "die 20 neuesten von 35
// Einträgen". Both have the same type, so the compiler does not notice swapped arguments.
QString omitted_hint(qsizetype sources, qsizetype items)
{
    return quendal::tr("Die Zusammenfassung berücksichtigt die {0} neuesten von {1} Einträgen.")
        .replace(QStringLiteral("{0}"), number(sources))
        .replace(QStringLiteral("{1}"), number(items));
}

} // namespace quendal::record_search
