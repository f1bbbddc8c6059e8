/*
 * Converts between the JSON of the reception settings and the text a person edits or reads, as
 * plain functions without shared state. Booking types go out through booking_types_text() and come
 * back through parse_booking_types(), which either accepts the whole text or reports the first bad
 * line. The hint, sending and status functions turn server flags into display sentences, and
 * text_of() holds the common rule for showing a JSON value as text.
 */
#include "communication/online/reception_rules.h"

#include "core/i18n/i18n.h"

#include <QRegularExpression>
#include <QSet>

namespace quendal::online {

BookingTypes parse_booking_types(const QString& text)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]+\\z"));
    BookingTypes out;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines.at(i);
        if (line.trimmed().isEmpty())
            continue;
        // The last semicolon separates, so a name may contain semicolons itself: "Kontrolle; kurz;
        // 15" gives the name "Kontrolle; kurz" and 15 minutes.
        const int cut = line.lastIndexOf(QLatin1Char(';'));
        const QString name = cut < 0 ? QString() : line.left(cut).trimmed();
        const QString minutes = cut < 0 ? QString() : line.mid(cut + 1).trimmed();
        bool ok = false;
        const int value = minutes.toInt(&ok);
        // toInt() alone would accept a sign such as "+15", and the pattern alone would accept
        // "99999999999", which overflows int, so both tests are needed. One bad line discards the
        // types read so far: callers get the full list or none.
        if (name.isEmpty() || !digits.match(minutes).hasMatch() || !ok) {
            out.types = {};
            out.bad_line = i + 1;
            return out;
        }
        out.types.append(QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("minutes"), value}});
    }
    return out;
}

QString booking_types_text(const QJsonArray& types)
{
    QStringList lines;
    for (const QJsonValue& v : types) {
        const QJsonObject t = v.toObject();
        lines << text_of(t.value(QStringLiteral("name"))) + QStringLiteral("; ") + text_of(t.value(QStringLiteral("minutes")));
    }
    return lines.join(QLatin1Char('\n'));
}

QJsonArray lines_of(const QString& text)
{
    QJsonArray out;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString t = line.trimmed();
        if (!t.isEmpty())
            out.append(t);
    }
    return out;
}

QList<KnobTopic> knob_topics(const QJsonArray& topics, const QJsonArray& stored)
{
    QList<KnobTopic> known;
    for (const QJsonValue& v : topics) {
        const QJsonObject t = v.toObject();
        known.append({t.value(QStringLiteral("key")).toString(), t.value(QStringLiteral("label")).toString(), false});
    }
    QList<KnobTopic> out;
    QSet<QString> taken;
    for (const QJsonValue& v : stored) {
        const QString key = v.toString();
        // With topics a, b, c and stored keys c, x, c, a the result is c and a ticked, then b
        // unticked: the unknown x matches nothing below and the second c is dropped here.
        if (taken.contains(key))
            continue;
        for (const KnobTopic& t : known)
            if (t.key == key) {
                out.append({t.key, t.label, true});
                taken.insert(key);
                break;
            }
    }
    for (const KnobTopic& t : known)
        if (!taken.contains(t.key)) {
            out.append(t);
            taken.insert(t.key);
        }
    return out;
}

// Red is kept for the stored mode "buchung" without a named doctor; in other modes the missing
// hours are plain information.
Hint booking_hint(const QJsonArray& doctors, const QString& stored_mode)
{
    QStringList names;
    for (const QJsonValue& v : doctors)
        if (!text_of(v).isEmpty())
            names << text_of(v);
    if (!names.isEmpty())
        return {quendal::tr("Buchbar bei: ") + names.join(QStringLiteral(", "))
                    + quendal::tr(". Freie Zeiten ergeben sich aus den Sprechzeiten (Einstellungen → Kalender) und den "
                                  "eingetragenen Terminen, Abwesenheiten und Hausbesuchen. Gebuchte Termine stehen im "
                                  "Kalender des Arztes."),
                false};
    return {quendal::tr("Für die Online-Buchung fehlen Sprechzeiten mit zugeordneten Ärzten (Einstellungen → Kalender). "
                        "Bis dahin nimmt das Fenster Terminwünsche an."),
            stored_mode == QLatin1String("buchung")};
}

QString sending_line(const QJsonObject& sending)
{
    const bool sms = sending.value(QStringLiteral("sms")).toBool();
    const bool mail = sending.value(QStringLiteral("mail")).toBool();
    QString line = (sms ? quendal::tr("SMS eingerichtet") : quendal::tr("SMS nicht eingerichtet")) + QStringLiteral(" · ")
        + (mail ? quendal::tr("E-Mail eingerichtet") : quendal::tr("E-Mail nicht eingerichtet"));
    if (!sms && !mail)
        line += quendal::tr(" – ohne Versand gibt es keine Codes und keine Antworten per SMS/E-Mail.");
    return line;
}

QString status_text(const QJsonObject& settings)
{
    const bool on = settings.value(QStringLiteral("enabled")).toBool();
    const bool demo = settings.value(QStringLiteral("demo")).toBool();
    return (on ? quendal::tr("Online-Rezeption ist eingeschaltet") : quendal::tr("Online-Rezeption ist ausgeschaltet"))
        + (demo ? quendal::tr(" (Demo-Modus).") : QStringLiteral("."));
}

QString text_of(const QJsonValue& value)
{
    if (value.isDouble()) {
        const double d = value.toDouble();
        // JSON numbers are doubles: 15.0 comes out as "15" and 1.5 as "1.5". Booleans, null and
        // missing values reach toString() below and give an empty text.
        if (d == double(qint64(d)))
            return QString::number(qint64(d));
        return QString::number(d);
    }
    return value.toString();
}

} // namespace quendal::online
