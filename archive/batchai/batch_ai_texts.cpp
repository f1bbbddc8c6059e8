/*
 * Turns the server's JSON into the German texts of the keywording window. The functions keep no
 * state and do no input or output: the same object gives the same text, apart from the translation
 * in use. Small helpers format numbers, amounts and dates, and the larger ones build the
 * statistics, the AI status and the progress lines from them. Fields a server does not send are
 * expected: they lead to a fallback, a shorter text or an omitted block. Empty results carry
 * meaning for the dialog, such as an empty older_check, which hides the checkbox.
 */
#include "archive/batchai/batch_ai_texts.h"

#include "core/i18n/i18n.h"

#include <QDate>
#include <QJsonValue>
#include <QLocale>

namespace quendal::batchai {

namespace {

// Numbers lose their decimals (12.9 gives "12"), strings pass through unchanged, and a missing,
// null or other value gives the fallback. JSON numbers are doubles, so going through qint64 avoids
// the exponent form for large counts.
QString num(const QJsonValue& v, const QString& fallback = QStringLiteral("0"))
{
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    if (v.isString())
        return v.toString();
    return fallback;
}

// Puts the values in by position: the first replaces each "{0}", the second each "{1}" and so on.
// The order in the list has to match the numbers in the text, while a translation may arrange the
// markers freely.
QString fill(QString text, std::initializer_list<QString> values)
{
    int i = 0;
    for (const QString& v : values)
        text.replace(QStringLiteral("{%1}").arg(i++), v);
    return text;
}

} // namespace

// Writes two decimals with a German comma and no thousands separator, whatever the system's
// language: 1234.5 without a unit becomes "ca. 1234,50 €".
QString amount(double value, const QString& unit)
{
    QLocale german(QLocale::German);
    german.setNumberOptions(QLocale::OmitGroupSeparator);
    return QStringLiteral("ca. ") + german.toString(value, 'f', 2) + QLatin1Char(' ')
        + (unit.isEmpty() ? QStringLiteral("€") : unit);
}

// The note on a provisional estimate is added only when the caller wants it and the server has
// marked the estimate so.
QString estimate_amount(const QJsonObject& estimate, bool mark_provisional)
{
    QString text = amount(estimate.value(QStringLiteral("cost")).toDouble(), estimate.value(QStringLiteral("unit")).toString());
    if (mark_provisional && estimate.value(QStringLiteral("provisional")).toBool())
        text += quendal::tr(", vorläufiger Schätzwert");
    return text;
}

// Splits the cost into tagging and text recognition for the tooltip. Without "cost_ocr" there is
// nothing to split, and the empty result leaves the label without a tooltip. A cost of 0 is a real
// value and is shown.
QString estimate_split(const QJsonObject& estimate)
{
    const QJsonValue ocr = estimate.value(QStringLiteral("cost_ocr"));
    if (ocr.isUndefined() || ocr.isNull())
        return {};
    const QString unit = estimate.value(QStringLiteral("unit")).toString();
    return fill(quendal::tr("Verschlagwortung: {0}\nTexterkennung: {1} (etwa {2} Seiten ohne Text)"),
                {amount(estimate.value(QStringLiteral("cost_tagging")).toDouble(), unit), amount(ocr.toDouble(), unit),
                 num(estimate.value(QStringLiteral("ocr_pages")))});
}

// Reads only the first ten characters, so a time after the date does no harm:
// "2019-03-01T08:00:00" becomes "01.03.2019". Text that is no date is returned as it came.
QString german_date(const QString& iso)
{
    const QDate d = QDate::fromString(iso.left(10), Qt::ISODate);
    return d.isValid() ? d.toString(QStringLiteral("dd.MM.yyyy")) : iso;
}

// Builds the statistics text, its tooltip and the label of the checkbox for older documents. The
// block of counts comes first; estimate, year limit and incoming documents follow, each only if
// the server sent it.
StatsText stats_text(const QJsonObject& s)
{
    StatsText out;
    // The key "pending" decides between two forms of the reply. Without it only the basic counts
    // are shown, and tooltip and older_check stay empty.
    if (!s.contains(QStringLiteral("pending"))) {
        out.text = fill(quendal::tr("Gesamt: {0} Dateien\nBereits analysiert: {1}\nNoch nicht analysiert: {2}\n\n"
                                    "Fehlende Zusammenfassung: {3}\nFehlende Diagnose: {4}\nFehlende ICD-Codes: {5}"),
                        {num(s.value(QStringLiteral("total"))), num(s.value(QStringLiteral("analyzed"))),
                         num(s.value(QStringLiteral("not_analyzed"))), num(s.value(QStringLiteral("missing_desc"))),
                         num(s.value(QStringLiteral("missing_diagnose"))), num(s.value(QStringLiteral("missing_icd")))});
        return out;
    }
    // For the two fields that use it, a question mark tells "not reported" from a real 0.
    const QString unknown = QStringLiteral("?");
    QString text = fill(quendal::tr("Gesamt: {0} Dateien\nBereits analysiert: {1}\nNoch zu verarbeiten (nur fehlende): {2}\n"
                                    "Ohne erkennbaren Text: {3}\n\nFehlende Zusammenfassung: {4}\nFehlender Dokumenttyp: {5}\n"
                                    "Fehlende Diagnose: {6}\nFehlende ICD-Codes: {7}"),
                        {num(s.value(QStringLiteral("total"))), num(s.value(QStringLiteral("analyzed"))),
                         num(s.value(QStringLiteral("pending"))), num(s.value(QStringLiteral("no_text"))),
                         num(s.value(QStringLiteral("missing_summary")), unknown),
                         num(s.value(QStringLiteral("missing_doc_type")), unknown),
                         num(s.value(QStringLiteral("missing_diagnose"))), num(s.value(QStringLiteral("missing_icd")))});
    const QJsonObject estimate = s.value(QStringLiteral("estimate")).toObject();
    // With no open documents there is no cost to show, so the credit line is left out as well.
    if (estimate.value(QStringLiteral("documents")).toDouble() >= 1) {
        text += quendal::tr("\n\nVerbrauch für die offenen Dokumente: ") + estimate_amount(estimate, true);
        out.tooltip = estimate_split(estimate);
        const QJsonValue remaining = estimate.value(QStringLiteral("remaining"));
        if (remaining.isDouble()) {
            QLocale german(QLocale::German);
            german.setNumberOptions(QLocale::OmitGroupSeparator);
            const QString unit = estimate.value(QStringLiteral("unit")).toString();
            text += QLatin1Char('\n')
                + fill(quendal::tr("KI-Guthaben: {0} {1} übrig"),
                       {german.toString(remaining.toDouble(), 'f', 2), unit.isEmpty() ? QStringLiteral("€") : unit});
            // The hint appears only if the server says outright that the credit is not enough; a
            // missing "enough" is not read as a no.
            if (estimate.contains(QStringLiteral("enough")) && !estimate.value(QStringLiteral("enough")).toBool())
                text += fill(quendal::tr(" – reicht für ca. {0} Dokumente"), {num(estimate.value(QStringLiteral("affordable")))});
        }
    }
    const QJsonValue years = s.value(QStringLiteral("years_limit"));
    // A missing or null limit means that no cutoff applies. older_check then stays empty, and the
    // dialog offers no checkbox.
    if (!years.isUndefined() && !years.isNull()) {
        const QString cutoff = german_date(s.value(QStringLiteral("cutoff")).toString());
        text += fill(quendal::tr("\n\nAutomatisch nur Dokumente ab {0} (letzte {1} Jahre): {2} zu verarbeiten, {3} ältere bleiben "
                                 "ohne KI"),
                     {cutoff, num(years), num(s.value(QStringLiteral("pending_recent"))),
                      num(s.value(QStringLiteral("pending_older")))});
        // The bracket opened here is closed further down, after the optional cost. With 120 older
        // documents and a cost of 3.5 the label ends in "(120 weitere, ca. 3,50 €)", without an
        // estimate in "(120 weitere)".
        out.older_check = fill(quendal::tr("Auch Dokumente vor dem {0} einbeziehen ({1} weitere"),
                               {cutoff, num(s.value(QStringLiteral("pending_older")))});
        const QJsonValue older = s.value(QStringLiteral("estimate_older"));
        if (older.isObject())
            out.older_check += QStringLiteral(", ") + estimate_amount(older.toObject(), false);
        out.older_check += QLatin1Char(')');
    }
    const QJsonValue catchup = s.value(QStringLiteral("catchup"));
    if (catchup.isObject()) {
        const QJsonObject c = catchup.toObject();
        text += c.value(QStringLiteral("enabled")).toBool()
            ? fill(quendal::tr("\n\nEingang: wird automatisch verschlagwortet ({0} ausstehend)"),
                   {num(c.value(QStringLiteral("pending")))})
            : quendal::tr("\n\nEingang: automatisches Nachholen ist auf dem Server abgeschaltet");
    }
    out.text = text;
    return out;
}

// Gives text, colour and whether the AI can be used. No answer, an answer that is no object and a
// missing "ollama_running" all count as not reachable.
StatusLine status_line(const std::optional<QJsonValue>& status)
{
    const QJsonObject o = status ? status->toObject() : QJsonObject();
    if (!o.value(QStringLiteral("ollama_running")).toBool())
        return {quendal::tr("KI-Server nicht erreichbar"), QStringLiteral("#c94040"), false};
    const QString model = o.value(QStringLiteral("model")).toString();
    QString text = quendal::tr("KI aktiv — Modell: ") + (model.isEmpty() ? QStringLiteral("?") : model);
    bool missing = false;
    // Only a reported false is a warning; a server that doesn't send the field gets none. The same
    // holds for the ICD catalogue below.
    if (o.contains(QStringLiteral("ocr_available")) && !o.value(QStringLiteral("ocr_available")).toBool()) {
        text += QLatin1Char('\n') + quendal::tr("OCR (Tesseract) fehlt auf dem Server: gescannte Dokumente werden übersprungen");
        missing = true;
    }
    if (o.contains(QStringLiteral("icd_index_available")) && !o.value(QStringLiteral("icd_index_available")).toBool()) {
        text += QLatin1Char('\n') + quendal::tr("ICD-10-Katalog fehlt: ICD-Codes werden nicht geprüft");
        missing = true;
    }
    // A missing part changes the colour but not the last value: the AI still counts as running and
    // a start stays possible.
    return {text, missing ? QStringLiteral("#c98a20") : QStringLiteral("#4a9e4a"), true};
}

// Names the run on display when it is not the one this window stands for. A window for patient 12
// gets no prefix for its own run, but one for patient 7 or for the whole archive.
QString run_prefix(const QJsonObject& progress, std::optional<qint64> own_patnum)
{
    if (!progress.contains(QStringLiteral("patnum")))
        return {};
    const QJsonValue p = progress.value(QStringLiteral("patnum"));
    const std::optional<qint64> run = p.isNull() ? std::nullopt : std::optional<qint64>(qint64(p.toDouble()));
    if (run == own_patnum)
        return {};
    if (!run)
        return quendal::tr("Es läuft gerade der Lauf für das gesamte Archiv: ");
    return fill(quendal::tr("Es läuft gerade der Lauf für Patient Nr. {0}: "), {QString::number(*run)});
}

// The line for each poll of a running analysis. The file name is cut to 40 characters so that the
// line stays short.
QString poll_line(const QJsonObject& p, const QString& prefix)
{
    const qint64 current = qint64(p.value(QStringLiteral("current")).toDouble());
    const qint64 total = qint64(p.value(QStringLiteral("total")).toDouble());
    // Whole percent, rounded down: 7 of 9 gives 700 / 9 = 77. A total of 0, possible before the
    // files are counted, gives 0 instead of a division by zero.
    const qint64 percent = total > 0 ? current * 100 / total : 0;
    return prefix
        + fill(quendal::tr("{0}/{1} ({2}%) — {3}... ({4} Fehler)"),
               {QString::number(current), QString::number(total), QString::number(percent),
                p.value(QStringLiteral("current_file")).toString().left(40), num(p.value(QStringLiteral("errors")))});
}

// The first line for a run found on loading, with the full file name and no percentage;
// poll_line() takes over with the next poll.
QString running_line(const QJsonObject& p, const QString& prefix)
{
    return prefix
        + fill(quendal::tr("{0}/{1} — {2} ({3} Fehler)"),
               {num(p.value(QStringLiteral("current"))), num(p.value(QStringLiteral("total"))),
                p.value(QStringLiteral("current_file")).toString(), num(p.value(QStringLiteral("errors")))});
}

// Tells a finished run from one halted for lack of credit, which also gets a hint on how to go on.
// Any other "stopped_reason" reads as finished, so a run stopped early shows it only in its
// counts, such as 12/30.
QString end_line(const QJsonObject& p)
{
    const bool budget = p.value(QStringLiteral("stopped_reason")).toString() == QLatin1String("budget");
    QString text = fill(budget ? quendal::tr("Angehalten: {0}/{1} Dateien, {2} Fehler")
                               : quendal::tr("Abgeschlossen: {0}/{1} Dateien, {2} Fehler"),
                        {num(p.value(QStringLiteral("current"))), num(p.value(QStringLiteral("total"))),
                         num(p.value(QStringLiteral("errors")))});
    const qint64 no_text = qint64(p.value(QStringLiteral("no_text")).toDouble());
    // Mentioned only when there are such files; a missing field reads as 0.
    if (no_text != 0)
        text += fill(quendal::tr(", {0} ohne erkennbaren Text"), {QString::number(no_text)});
    if (budget)
        text += quendal::tr("\nDas KI-Guthaben ist bis auf die Reserve für Diktat und Eingang verbraucht. Nach dem Nachbuchen "
                            "setzt „Nur fehlende“ hier fort.");
    return text;
}

// The explanation under the question in start_batch(). One, several and no files each need their
// own sentence because of the German grammar; 0 falls into the last case.
QString manual_informative(int with_manual)
{
    QString first;
    if (with_manual == 1)
        first = quendal::tr("1 Datei enthält von Hand gepflegte Angaben.");
    else if (with_manual > 1)
        first = fill(quendal::tr("{0} Dateien enthalten von Hand gepflegte Angaben."), {QString::number(with_manual)});
    else
        first = quendal::tr("Bisher enthält keine dieser Dateien von Hand gepflegte Angaben.");
    return first + QStringLiteral("\n\n")
        + quendal::tr("Behalten: Die KI ersetzt nur ihre eigenen früheren Ergebnisse und füllt leere Felder.\n"
                      "Alles neu analysieren: Auch von Hand gepflegte Angaben werden ersetzt. Das lässt sich nicht "
                      "rückgängig machen.\n\nHinweis: Bei Dokumenten aus der Zeit vor diesem Update gilt jedes bereits "
                      "ausgefüllte Feld als von Hand gepflegt, weil sich die Herkunft nicht mehr feststellen lässt.");
}

} // namespace quendal::batchai
