/*
 * Turns loosely entered or stored patient values into a common form, so that an edit can be
 * compared with the stored record. Text goes through clean first, and the gender, birthday and
 * rating readers build on its result. For text, gender and rating, changes runs both sides through
 * the same reader and reports only differences; a birthday is compared as an ISO date instead. No
 * state is kept beyond constant patterns and tables, and the current day always comes in as a
 * parameter.
 */
#include "core/patient_record.h"

#include "core/fileutil.h"

#include <QRegularExpression>


namespace quendal::patient_record {

namespace {

// The reading shared by the editor and the display; only the editor
// refuses a date after today.
BirthdayReading read(const QString& raw, const QDate& today, bool editing)
{
    BirthdayReading r;
    const QString text = clean(raw);
    if (text.isEmpty()) {
        r.empty = true;
        return r;
    }
    // A time part after "T" or a blank is matched but not captured, so "1980-3-5T00:00:00" reads
    // as 5 March 1980.
    static const QRegularExpression iso(QStringLiteral(R"(^(\d{4})-(\d{1,2})-(\d{1,2})(?:[T ].*)?\z)"));
    static const QRegularExpression dmy(QStringLiteral(R"(^(\d{1,2})[.,/\- ] *(\d{1,2})[.,/\- ] *(\d{4}|\d{2})\z)"));
    static const QRegularExpression compact(QStringLiteral(R"(^(\d{2})(\d{2})(\d{4})\z)"));

    int y = 0, m = 0, d = 0;
    if (const auto mi = iso.match(text); mi.hasMatch()) {
        y = mi.captured(1).toInt();
        m = mi.captured(2).toInt();
        d = mi.captured(3).toInt();
    } else if (const auto md = dmy.match(text); md.hasMatch()) {
        d = md.captured(1).toInt();
        m = md.captured(2).toInt();
        y = md.captured(3).toInt();
        // The current year splits the centuries: with today in 2025, "25" becomes 2025 and "26"
        // becomes 1926.
        if (md.captured(3).size() == 2)
            y += y <= today.year() % 100 ? 2000 : 1900;
    } else if (const auto mc = compact.match(text); mc.hasMatch()) {
        d = mc.captured(1).toInt();
        m = mc.captured(2).toInt();
        y = mc.captured(3).toInt();
    } else {
        r.error = QStringLiteral("Geburtsdatum bitte als TT.MM.JJJJ eingeben.");
        return r;
    }
    // QDate does not roll over impossible dates, so 31.02.2000 becomes an invalid date and is
    // refused below.
    const QDate date(y, m, d);
    if (!date.isValid()) {
        r.error = QStringLiteral("Dieses Geburtsdatum gibt es nicht.");
        return r;
    }
    if (editing && date > today) {
        r.error = QStringLiteral("Das Geburtsdatum liegt in der Zukunft.");
        return r;
    }
    // This limit holds for stored dates too: format_birthday shows a stored "1875-01-01" unchanged
    // instead of as "01.01.1875".
    if (y < 1880) {
        r.error = QStringLiteral("Das Geburtsjahr liegt zu weit zurück.");
        return r;
    }
    r.date = date;
    return r;
}

} // namespace

QString clean(const QString& value)
{
    const QString t = value.trimmed();
    if (t.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0
        || t.compare(QLatin1String("null"), Qt::CaseInsensitive) == 0)
        return {};
    return t;
}

QString clean(const QJsonValue& value)
{
    return clean(json_text(value));
}

QString gender_code(const QJsonValue& value)
{
    const QString c = clean(value);
    const QString l = c.toLower();
    static const QHash<QString, QString> table{
        {"1", "1"}, {"m", "1"}, {"männlich", "1"}, {"maennlich", "1"}, {"male", "1"}, {"mann", "1"},
        {"2", "2"}, {"w", "2"}, {"f", "2"}, {"weiblich", "2"}, {"female", "2"}, {"frau", "2"},
        {"d", "D"}, {"divers", "D"},
        {"x", "X"}, {"unbestimmt", "X"},
        {"0", "0"}, {"u", "0"}, {"unbekannt", "0"},
    };
    // The lookup uses the lower-case form but falls back to c, so an unknown code keeps the case
    // it was entered in.
    return table.value(l, c);
}

BirthdayReading parse_birthday(const QString& text, const QDate& today)
{
    return read(text, today, true);
}

QString format_birthday(const QJsonValue& stored, const QDate& today)
{
    const QString raw = json_text(stored);
    const BirthdayReading r = read(raw, today, false);
    // The fallback is the raw text, not the cleaned one, so a stored "none" is still shown as
    // "none".
    return r.date ? r.date->toString(QStringLiteral("dd.MM.yyyy")) : raw;
}

QString age_text(const QDate& birthday, const QDate& today)
{
    if (!birthday.isValid() || birthday > today)
        return {};
    // Counts calendar months and takes one off while the day of the month has not been reached.
    // Born 2023-03-15, on 2025-03-14 that is 24 - 1 = 23, shown as "23 Monate"; one day later it
    // is 24, shown as "2 Jahre".
    int months = (today.year() - birthday.year()) * 12 + (today.month() - birthday.month());
    if (today.day() < birthday.day())
        --months;
    const int years = months / 12;
    if (years >= 2)
        return QStringLiteral("%1 Jahre").arg(years);
    months = std::max(0, months);
    return months == 1 ? QStringLiteral("1 Monat") : QStringLiteral("%1 Monate").arg(months);
}

int rating_value(const QJsonValue& value)
{
    bool ok = false;
    int n = 0;
    // A JSON number is cut to its whole part, so 3.7 gives 3, while the text "3.7" fails toInt and
    // gives 0.
    if (value.isDouble()) {
        n = int(value.toDouble());
        ok = true;
    } else {
        n = clean(value).toInt(&ok);
    }
    return ok ? std::max(0, n) : 0;
}

const QStringList& text_fields()
{
    static const QStringList fields{"name",     "prename", "title", "nationality", "insurance", "street",
                                    "location", "phone",   "mobil", "fax",         "mail",      "desc"};
    return fields;
}

QJsonObject changes(const QJsonObject& record, const QJsonObject& entries, const QDate& today)
{
    QJsonObject out;
    for (const QString& key : text_fields()) {
        // A key missing from the entries means the field is untouched. A key that is present but
        // blank differs from a filled record value and goes out as an empty string.
        if (!entries.contains(key))
            continue;
        const QString entered = clean(entries.value(key));
        if (entered != clean(record.value(key)))
            out.insert(key, entered);
    }
    if (entries.contains(QStringLiteral("gender"))) {
        const QString code = gender_code(entries.value(QStringLiteral("gender")));
        if (code != gender_code(record.value(QStringLiteral("gender"))))
            out.insert(QStringLiteral("gender"), code);
    }
    if (entries.contains(QStringLiteral("birthday"))) {
        const BirthdayReading r = parse_birthday(entries.value(QStringLiteral("birthday")).toString(), today);
        // Only text that reads as a valid date can add an entry; empty or refused text adds
        // nothing.
        if (r.date) {
            const QString iso = r.date->toString(Qt::ISODate);
            // The stored value may carry a time part, so only its first ten characters, the ISO
            // date, are compared. A stored "1980-03-05T00:00:00" therefore equals an entered
            // "5.3.1980".
            if (iso != json_text(record.value(QStringLiteral("birthday"))).left(10))
                out.insert(QStringLiteral("birthday"), iso);
        }
    }
    if (entries.contains(QStringLiteral("rating"))) {
        const int entered = rating_value(entries.value(QStringLiteral("rating")));
        if (entered != rating_value(record.value(QStringLiteral("rating"))))
            out.insert(QStringLiteral("rating"), entered);
    }
    return out;
}

} // namespace quendal::patient_record
