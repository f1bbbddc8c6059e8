/*
 * Turns the server's fax JSON into the texts, colours and small decisions that a fax list, a send
 * dialog and a suggestion view need. Nothing here sends a request or keeps state between calls;
 * each result depends on the arguments and, for labels, on the current translation. Fields are
 * read through text_of and its helpers, so a missing or oddly typed value becomes empty text or 0
 * instead of an error. Patient suggestions pass through patients_of and sure_patient, which keeps
 * the summary line and the preselected patient in agreement.
 */
#include "communication/fax/fax_rules.h"

#include "core/i18n/i18n.h"
#include "core/time/datetime.h"

#include <QRegularExpression>

#include <cmath>

namespace quendal::fax {

namespace {

// A missing key gives an undefined value, which text_of turns into empty text, so callers need no
// separate check for presence.
QString str(const QJsonObject& o, const char* key)
{
    return text_of(o.value(QLatin1String(key)));
}

// Trimming only decides whether a part counts; the part itself is joined as it is, so callers that
// want clean edges trim beforehand.
QString join_nonempty(const QStringList& parts, const QString& sep)
{
    QStringList kept;
    for (const QString& p : parts)
        if (!p.trimmed().isEmpty())
            kept << p;
    return kept.join(sep);
}

QString without_blanks(QString s)
{
    s.remove(QRegularExpression(QStringLiteral("\\s")));
    return s;
}

// Accepts numbers and numeric strings. Fractions of a number are cut off, so 2.9 gives 2, and text
// that is no integer gives 0.
int int_of(const QJsonValue& v)
{
    if (v.isDouble())
        return int(v.toDouble());
    if (v.isString())
        return v.toString().trimmed().toInt();
    return 0;
}

} // namespace

// Gives ids and numbers one text form whether the server sends them as a number or a string: 12
// and "12" both become "12".
QString text_of(const QJsonValue& value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble()) {
        const double d = value.toDouble();
        // Whole numbers go through qint64 because QString::number on a double keeps six
        // significant digits and would turn 1234567 into "1.23457e+06". The bound lies just below
        // 2^53, up to which a double holds every integer exactly.
        if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 9e15)
            return QString::number(qint64(d));
        return QString::number(d);
    }
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // Null, undefined, arrays and objects have no text form here and count as empty.
    return {};
}

// The comparison is exact and case-sensitive. Several words share a look: "queued" and "pending"
// read the same.
StatusLook status_look(const QString& status)
{
    struct Entry {
        const char* word;
        const char* label;
        const char* colour;
    };
    // The labels are only marked for translation here. The table is built once, so translating at
    // lookup lets a label follow the language in force at that moment.
    static const Entry table[] = {
        {"queued", tr_noop("wartet"), "#8a8a8a"},
        {"retry", tr_noop("neuer Versuch geplant"), "#d9822b"},
        {"sending", tr_noop("wird gesendet …"), "#2b7bd9"},
        {"sent", tr_noop("gesendet"), "#2e9e4f"},
        {"failed", tr_noop("fehlgeschlagen"), "#d64545"},
        {"cancelled", tr_noop("abgebrochen"), "#8a8a8a"},
        {"received", tr_noop("empfangen"), "#2e9e4f"},
        {"pending", tr_noop("wartet"), "#8a8a8a"},
    };
    for (const Entry& e : table)
        if (status == QLatin1String(e.word))
            return {quendal::tr(e.label), QLatin1String(e.colour)};
    // An unknown status is shown as the server wrote it, in neutral grey, so a new server status
    // stays visible.
    return {status, QStringLiteral("#8a8a8a")};
}

int page_count(int count)
{
    if (count <= 0)
        return 0;
    // Rounds up in integer arithmetic: exactly kPageSize entries make one page, and one entry more
    // makes two.
    return (count + kPageSize - 1) / kPageSize;
}

// Accepts a bare array or an object that wraps one. An object without a list still counts as a
// valid, empty answer, while any other type gives a default FaxList.
FaxList fax_list(const QJsonValue& answer)
{
    if (answer.isArray())
        return {true, answer.toArray(), {}};
    if (!answer.isObject())
        return {};
    const QJsonObject o = answer.toObject();
    // The order decides when several keys hold arrays: the first match wins, and a key with
    // another type is passed over.
    for (const char* key : {"data", "items", "faxes"}) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isArray())
            return {true, v.toArray(), {}};
    }
    return {true, {}, {}};
}

// Condenses a list to what tells two answers apart: id, status and error text, in list order. A
// change in another field, such as the page count, leaves the signature equal, whereas a
// reordering changes it.
Signature signature(const QJsonArray& faxes)
{
    Signature s;
    for (const QJsonValue& v : faxes) {
        const QJsonObject f = v.toObject();
        s.append({text_of(f.value(QStringLiteral("id"))), str(f, "status"), str(f, "error_message")});
    }
    return s;
}

// Returns the id only if it is made of ASCII digits, else empty text. A numeric 12 gives "12";
// 12.5 and -5 fail on the point and the sign.
QString fax_id(const QJsonObject& fax)
{
    const QString id = text_of(fax.value(QStringLiteral("id"))).trimmed();
    if (id.isEmpty())
        return {};
    // isDigit also accepts digits of other scripts, hence the second test for ASCII.
    for (QChar c : id)
        if (!c.isDigit() || c.unicode() > 127)
            return {};
    return id;
}

// Keeps the date part of an ISO timestamp without parsing it: "2024-05-17T08:30:00" gives
// "2024-05-17".
QString short_date(const QJsonObject& fax)
{
    return str(fax, "date").left(10);
}

// Builds the texts of one list row. The direction comes from the caller, not from the fax's own
// `direction` field.
RowTexts row_texts(const QJsonObject& fax, bool outbound)
{
    RowTexts r;
    const QString date = str(fax, "date").trimmed();
    // A missing date and one that can't be parsed end alike, as "Unbekannt".
    const std::optional<QDateTime> when = date.isEmpty() ? std::nullopt : dates::parse_server_datetime(date);
    if (!when) {
        r.date = quendal::tr("Unbekannt");
    } else {
        r.date = when->date().toString(QStringLiteral("dd.MM.yyyy"));
        // A date alone, "2024-05-17", has ten characters; only longer text carries a time. Without
        // this test a bare date would show a time the server never gave.
        if (outbound && date.size() > 10)
            r.date += QLatin1Char(' ') + when->time().toString(QStringLiteral("HH:mm"));
    }

    QString number = str(fax, "fax_number").trimmed();
    if (number.isEmpty())
        number = quendal::tr("Unbekannt");
    if (outbound) {
        const QString recipient = str(fax, "recipient").trimmed();
        r.text = recipient.isEmpty()
                     ? quendal::tr("An: {0}").replace(QStringLiteral("{0}"), number)
                     : quendal::tr("An: {0} ({1})").replace(QStringLiteral("{0}"), recipient).replace(QStringLiteral("{1}"), number);
    } else {
        r.text = quendal::tr("Von: {0}").replace(QStringLiteral("{0}"), number);
        const QString station = str(fax, "remote_station").trimmed();
        // The station is added only when it tells more than the number. Blanks are ignored, so
        // "030 123" and "030123" count as the same and are not shown twice.
        if (!station.isEmpty() && without_blanks(station) != without_blanks(number))
            r.text += QStringLiteral("  ·  ") + station;
    }

    const QString error = str(fax, "error_message");
    r.tooltip = error;
    // Outbound rows show their sending status. Inbound rows get a status only when an error text
    // came with the fax, which marks it as incomplete.
    if (outbound) {
        const StatusLook look = status_look(str(fax, "status"));
        r.status = look.label;
        r.status_colour = look.colour;
    } else if (!error.isEmpty()) {
        r.status = quendal::tr("unvollständig");
        r.status_colour = QStringLiteral("#d9822b");
    }
    // A missing or unreadable page count shows as 0.
    r.pages = quendal::tr("{0} Seiten").replace(QStringLiteral("{0}"), QString::number(int_of(fax.value(QStringLiteral("pages")))));
    return r;
}

QString viewer_label(const QJsonObject& fax, const QString& date)
{
    QString number = str(fax, "fax_number").trimmed();
    if (number.isEmpty())
        number = quendal::tr("Unbekannt");
    // Every direction other than "outbound", a missing one included, reads as an incoming fax.
    const QString text = str(fax, "direction") == QLatin1String("outbound") ? quendal::tr("Fax an {0} ({1})")
                                                                            : quendal::tr("Fax von {0} ({1})");
    // QString::replace changes the string in place, so it works on a copy of the const text.
    return QString(text).replace(QStringLiteral("{0}"), number).replace(QStringLiteral("{1}"), date);
}

// A failed request or an answer that is no object gives a default, unfilled line.
ServiceLine service_line(const QJsonValue& answer, bool ok)
{
    if (!ok || !answer.isObject())
        return {};
    const QJsonObject s = answer.toObject();
    const QString provider = str(s, "provider");
    const QString message = str(s, "message");
    ServiceLine line;
    // The provider is tested before the state, so "off" and "faxplus" keep their own text even if
    // the service reports "running".
    if (provider == QLatin1String("off"))
        line.text = quendal::tr("Fax nicht eingerichtet");
    else if (provider == QLatin1String("faxplus"))
        line.text = quendal::tr("FaxPlus (nur Empfang)");
    else if (str(s, "state") == QLatin1String("running"))
        line.text = quendal::tr("● Faxdienst bereit");
    else
        line.text = QStringLiteral("● ") + (message.isEmpty() ? quendal::tr("Faxdienst nicht bereit") : message);
    const QJsonObject queue = s.value(QStringLiteral("queue")).toObject();
    // Faxes being sent count as queued too: 2 waiting and 1 sending show 3. A missing queue object
    // gives 0 and adds nothing.
    const int queued = int_of(queue.value(QStringLiteral("waiting"))) + int_of(queue.value(QStringLiteral("sending")));
    if (queued > 0)
        line.text += quendal::tr(" · Warteschlange: {0}").replace(QStringLiteral("{0}"), QString::number(queued));
    line.tooltip = message;
    return line;
}

// Decides what the send dialog shows about the service and whether sending is possible. The cover
// default is marked as known only when a proper status object arrived.
DialogService dialog_service(const QJsonValue& answer, bool ok)
{
    DialogService d;
    if (!ok) {
        // On failure the answer is the error reply, so its `error` text becomes the dialog's
        // message.
        d.text = str(answer.toObject(), "error");
        return d;
    }
    if (!answer.isObject())
        return d;
    const QJsonObject s = answer.toObject();
    d.cover_known = true;
    d.cover = s.value(QStringLiteral("cover_default")).toBool();
    // Only an explicit false blocks sending. The isBool test is needed because toBool gives false
    // for a missing key as well, which would lock the dialog when the server leaves the key out.
    if (s.value(QStringLiteral("can_send")).isBool() && !s.value(QStringLiteral("can_send")).toBool()) {
        d.sendable = false;
        d.text = quendal::tr("Faxversand ist nicht eingerichtet (Einstellungen › FAX).");
        return d;
    }
    if (str(s, "state") == QLatin1String("running")) {
        d.text = quendal::tr("Faxdienst bereit");
        const QString own = str(s, "fax_number").trimmed();
        if (!own.isEmpty())
            d.text += quendal::tr(" – Absender {0}").replace(QStringLiteral("{0}"), own);
    } else {
        // A service that isn't running changes the text but not `sendable`, since the fax is
        // accepted and goes out later.
        const QString message = str(s, "message");
        d.text = message.isEmpty() ? quendal::tr("Faxdienst nicht bereit – das Fax wird gesendet, sobald er läuft.")
                                   : message;
    }
    // Counts waiting faxes only, unlike service_line, which adds those being sent.
    const int waiting = int_of(s.value(QStringLiteral("queue")).toObject().value(QStringLiteral("waiting")));
    if (waiting > 0)
        d.text += quendal::tr(" · {0} Fax(e) in der Warteschlange").replace(QStringLiteral("{0}"), QString::number(waiting));
    return d;
}

// Gives "Pat. 12 Name, Prename". If one name part is empty the comma goes with it, and with
// neither only the number remains.
QString patient_text(const QJsonObject& patient)
{
    QString text = quendal::tr("Pat. {0}").replace(QStringLiteral("{0}"), str(patient, "patnum"));
    const QString name = join_nonempty({str(patient, "name").trimmed(), str(patient, "prename").trimmed()},
                                       QStringLiteral(", "));
    if (!name.isEmpty())
        text += QLatin1Char(' ') + name;
    return text;
}

namespace {

QJsonArray patients_of(const QJsonObject& s)
{
    QJsonArray out;
    for (const QJsonValue& v : s.value(QStringLiteral("patients")).toArray())
        if (v.isObject())
            out.append(v);
    return out;
}

// A patient counts as sure only when the suggestion's own `patnum` is set and also occurs among
// its candidates. Both sides pass through text_of, so 12 and "12" match. An empty object means
// there is none.
QJsonObject sure_patient(const QJsonObject& s)
{
    const QString sure = str(s, "patnum").trimmed();
    if (sure.isEmpty())
        return {};
    for (const QJsonValue& v : patients_of(s))
        if (str(v.toObject(), "patnum").trimmed() == sure)
            return v.toObject();
    return {};
}

} // namespace

// One line for the list; empty text means there is nothing to show. Statuses without a finished
// suggestion are answered first, and what remains is treated as a result.
QString summary_line(const QJsonValue& suggestion)
{
    if (!suggestion.isObject())
        return {};
    const QJsonObject s = suggestion.toObject();
    const QString status = str(s, "status");
    if (status == QLatin1String("pending"))
        return quendal::tr("Vorschlag wird erstellt …");
    if (status.isEmpty() || status == QLatin1String("none"))
        return {};
    if (status == QLatin1String("no_text"))
        return quendal::tr("Kein Text erkannt");
    if (status == QLatin1String("error")) {
        const QString message = str(s, "message");
        return message.isEmpty() ? quendal::tr("Vorschlag nicht möglich") : message;
    }
    // Parts may be empty here, because join_nonempty drops them at the end along with their
    // separator.
    QStringList parts{str(s, "label")};
    const QJsonObject sure = sure_patient(s);
    const QJsonArray patients = patients_of(s);
    if (!sure.isEmpty()) {
        parts << quendal::tr("vermutlich {0}").replace(QStringLiteral("{0}"), patient_text(sure));
    } else if (!patients.isEmpty()) {
        QString first = quendal::tr("unsicher: {0}").replace(QStringLiteral("{0}"), patient_text(patients.first().toObject()));
        // The dots tell that more candidates exist than the one named.
        if (patients.size() > 1)
            first += QStringLiteral(" …");
        parts << first;
    }
    parts << str(s.value(QStringLiteral("sender")).toObject(), "contact");
    return quendal::tr("Vorschlag: ") + join_nonempty(parts, QStringLiteral(" · "));
}

// Gives a tooltip only for status "ok"; other statuses and values that are no object give empty
// text.
QString label_tooltip(const QJsonValue& suggestion)
{
    const QJsonObject s = suggestion.toObject();
    if (str(s, "status") != QLatin1String("ok"))
        return {};
    QStringList lines;
    const QString summary = str(s, "summary").trimmed();
    // The tooltip is rich text, so each line is escaped after its placeholder is filled. Otherwise
    // a "<" in server text would be read as markup.
    if (!summary.isEmpty())
        lines << quendal::tr("Satz der KI: {0}").replace(QStringLiteral("{0}"), summary).toHtmlEscaped();
    for (const char* key : {"match_hint", "notice"}) {
        const QString t = str(s, key).trimmed();
        if (!t.isEmpty())
            lines << t.toHtmlEscaped();
    }
    lines << quendal::tr("Details: Rechtsklick → \"Vorschlag anzeigen\"").toHtmlEscaped();
    return QStringLiteral("<qt>") + lines.join(QStringLiteral("<br>")) + QStringLiteral("</qt>");
}

// Plain text, one entry per line, so nothing is escaped here. The sender comes first and the
// notice last for every status; the middle part depends on whether the status is "ok".
QString details_text(const QJsonObject& s)
{
    QStringList lines;
    const QJsonObject sender = s.value(QStringLiteral("sender")).toObject();
    const QString from = join_nonempty({str(sender, "contact").trimmed(), str(sender, "number").trimmed(),
                                        str(sender, "station").trimmed()},
                                       QStringLiteral(" · "));
    lines << quendal::tr("Absender: {0}").replace(QStringLiteral("{0}"), from.isEmpty() ? quendal::tr("unbekannt") : from);
    if (str(s, "status") == QLatin1String("ok")) {
        const QString label = str(s, "label").trimmed();
        lines << quendal::tr("Anliegen: {0}").replace(QStringLiteral("{0}"), label.isEmpty() ? quendal::tr("Sonstiges") : label);
        for (const QJsonValue& item : s.value(QStringLiteral("items")).toArray())
            if (!text_of(item).trimmed().isEmpty())
                lines << QStringLiteral("  – ") + text_of(item);
        const QString callback = str(s, "callback").trimmed();
        if (!callback.isEmpty())
            lines << quendal::tr("Rückruf unter: {0}").replace(QStringLiteral("{0}"), callback);
        const QString summary = str(s, "summary").trimmed();
        if (!summary.isEmpty())
            lines << quendal::tr("Satz der KI: {0}").replace(QStringLiteral("{0}"), summary);
        const QJsonArray patients = patients_of(s);
        if (!patients.isEmpty()) {
            lines << QString();
            // The heading follows the suggestion's `patnum`: with one set the patient is presumed,
            // without one the list is offered as ambiguous. The candidates are listed with their
            // reasons either way.
            lines << (str(s, "patnum").trimmed().isEmpty() ? quendal::tr("Mögliche Patienten (nicht eindeutig):")
                                                           : quendal::tr("Vermuteter Patient:"));
            for (const QJsonValue& v : patients) {
                const QJsonObject p = v.toObject();
                QString line = QStringLiteral("  – ") + patient_text(p);
                QStringList reasons;
                for (const QJsonValue& r : p.value(QStringLiteral("reasons")).toArray())
                    if (!text_of(r).trimmed().isEmpty())
                        reasons << text_of(r);
                if (!reasons.isEmpty())
                    line += QStringLiteral(" (") + reasons.join(QStringLiteral(", ")) + QLatin1Char(')');
                lines << line;
            }
        } else {
            lines << quendal::tr("Kein Patient erkannt.");
        }
        const QString hint = str(s, "match_hint").trimmed();
        if (!hint.isEmpty())
            lines << hint;
        // The empty string in front makes a blank line that sets the remark apart.
        if (str(s, "source") == QLatin1String("rules"))
            lines << QString() << quendal::tr("Ohne KI vorsortiert (Stichwortliste).");
    } else {
        const QString message = str(s, "message").trimmed();
        lines << (message.isEmpty() ? quendal::tr("Kein Vorschlag möglich.") : message);
    }
    const QString notice = str(s, "notice").trimmed();
    // Without a notice from the server a standard reminder to read the fax stands here, so the
    // text always ends with a notice.
    lines << QString() << (notice.isEmpty() ? quendal::tr("Vorschlag der KI. Bitte das Fax selbst lesen.") : notice);
    return lines.join(QLatin1Char('\n'));
}

// "error" and "no_text" count as usable as well, because details_text can show their message.
bool has_usable_suggestion(const QJsonValue& suggestion)
{
    if (!suggestion.isObject())
        return false;
    const QString status = str(suggestion.toObject(), "status");
    return status != QLatin1String("none") && status != QLatin1String("pending");
}

// A task needs a title or a description; one with only other fields is treated as no task and
// gives an empty object.
QJsonObject proposed_task(const QJsonObject& suggestion)
{
    const QJsonObject task = suggestion.value(QStringLiteral("task")).toObject();
    if (str(task, "title").trimmed().isEmpty() && str(task, "description").trimmed().isEmpty())
        return {};
    return task;
}

// Prefers the sure patient and otherwise falls back to the first candidate. `sure` may be null;
// when given, it is set in both cases, so a caller can tell a match from a mere guess.
QJsonObject suggested_patient(const QJsonObject& suggestion, bool* sure)
{
    const QJsonObject best = sure_patient(suggestion);
    if (sure)
        *sure = !best.isEmpty();
    if (!best.isEmpty())
        return best;
    const QJsonArray patients = patients_of(suggestion);
    return patients.isEmpty() ? QJsonObject() : patients.first().toObject();
}

// Accepts one leading plus, then 3 to 30 characters of digits and the separators listed below.
// "+49 (30) 123-45" passes; a second plus or a letter fails.
bool valid_fax_number(const QString& text)
{
    QString t = text.trimmed();
    if (t.startsWith(QLatin1Char('+')))
        t.remove(0, 1);
    if (t.size() < 3 || t.size() > 30)
        return false;
    int digits = 0;
    for (QChar c : t) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            ++digits;
        else if (!QStringLiteral(" /()-.").contains(c))
            return false;
    }
    // The length check counts separators too, so text like "(-)" gets that far and is turned away
    // here.
    return digits >= 3;
}

// Reduces a number to digits and plus signs: "+49 30/12" gives "+493012". Country prefixes aren't
// converted, so "0049" and "+49" give different keys.
QString number_key(const QString& text)
{
    QString key;
    for (QChar c : text)
        if ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('+'))
            key += c;
    return key;
}

// Compares the keys, so spelling with blanks or dashes makes no difference. Two texts without
// digits or plus both have an empty key and count as equal.
bool same_fax_number(const QString& a, const QString& b)
{
    return number_key(a) == number_key(b);
}

} // namespace quendal::fax
