/*
 * Turns the calendar record's JSON into what the settings page shows and back into stored values,
 * without widgets or requests. A record passes through with_defaults() first, so that later
 * readers find lists, objects and texts of the expected kind; the row and card functions then
 * build one line of text from an entry. Holiday choices travel as slugs and are stored as full
 * addresses, whose front part comes from the environment, the local settings file or a constant.
 * Nothing here changes its arguments: the record functions return new objects, and the static data
 * are constant tables and patterns.
 */
#include "organisation/calendar_settings/calendar_settings_rules.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/ui/person_choice.h"

#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>

namespace quendal::calendar_settings {

namespace {

// Used when neither the environment nor the local settings name a service:
// an unconfigured client asks nothing outside the machine.
constexpr const char* kBuiltInHolidayService = "http://127.0.0.1";

// A text of spaces alone counts as blank; numbers, booleans, lists and objects do not, whatever
// they hold.
bool blank(const QJsonValue& v)
{
    return v.isUndefined() || v.isNull() || (v.isString() && v.toString().trimmed().isEmpty());
}

// Ids may be stored as numbers or as text; both become text here, so 7 and "7" compare equal.
QString id_text(const QJsonValue& v)
{
    if (v.isDouble())
        return QString::number(v.toVariant().toLongLong());
    return v.toString().trimmed();
}

// Names come in the order of the stored ids, not of the users. An id without a matching user is
// skipped, so the result can be empty although *had_ids is true; the callers word these two cases
// differently. had_ids must not be null.
QStringList listed_names(const QJsonObject& office_hour, const QJsonArray& users, bool* had_ids)
{
    const QJsonArray ids = office_hour.value(QStringLiteral("default_doctor_ids")).toArray();
    *had_ids = !ids.isEmpty();
    QStringList names;
    for (const QJsonValue& id : ids)
        for (const QJsonValue& u : users)
            if (id_text(u.toObject().value(QStringLiteral("id"))) == id_text(id)) {
                const QString name = display_name(u.toObject());
                names << (people::is_inactive(u.toObject()) ? people::mark_inactive(name) : name);
                // The first user with the id wins, so a repeated user entry does not repeat the
                // name.
                break;
            }
    return names;
}

} // namespace

// Works on a copy and keeps keys it does not know, so a record sent back later does not lose them.
QJsonObject with_defaults(const QJsonObject& record)
{
    QJsonObject r = record;
    // Replaces blank values only; a text that is no valid time or colour stays as stored.
    const auto text_default = [&r](const char* key, const char* value) {
        if (blank(r.value(QLatin1String(key))))
            r.insert(QLatin1String(key), QLatin1String(value));
    };
    text_default("calendar_start_hour", kDefaultStartHour);
    text_default("calendar_end_hour", kDefaultEndHour);
    text_default("closed_day_color", kDefaultClosedDayColor);
    text_default("office_hours_color", kDefaultOfficeHoursColor);
    // A stored 0 is a number and stays; the text "14" is not and gives way to the default.
    if (!r.value(QStringLiteral("quarter_shift_days")).isDouble())
        r.insert(QStringLiteral("quarter_shift_days"), kDefaultQuarterShiftDays);
    if (!r.value(QStringLiteral("holiday_ical_url")).isString())
        r.insert(QStringLiteral("holiday_ical_url"), QString());
    if (!r.value(QStringLiteral("enable_closed_days")).isBool())
        r.insert(QStringLiteral("enable_closed_days"), false);
    // Lists and objects are checked by type, not by content: an empty list stays, while null or a
    // text in its place becomes an empty one.
    for (const char* key : {"closed_periods", "office_hours", "home_visit_slots", "appointment_templates"})
        if (!r.value(QLatin1String(key)).isArray())
            r.insert(QLatin1String(key), QJsonArray());
    for (const char* key : {"weekly_assignments", "max_vacation_days"})
        if (!r.value(QLatin1String(key)).isObject())
            r.insert(QLatin1String(key), QJsonObject());
    return r;
}

// The entry without a slug must stay first: holiday_choice_index() returns 0 for an empty value
// and starts its searches at 1.
const QList<HolidayChoice>& holiday_choices()
{
    static const QList<HolidayChoice> table = {
        {"-- Kein Feiertagskalender --", ""},
        {"Baden-Württemberg", "baden-wuerttemberg"},
        {"Bayern", "bayern"},
        {"Berlin", "berlin"},
        {"Brandenburg", "brandenburg"},
        {"Bremen", "bremen"},
        {"Hamburg", "hamburg"},
        {"Hessen", "hessen"},
        {"Mecklenburg-Vorpommern", "mecklenburg-vorpommern"},
        {"Niedersachsen", "niedersachsen"},
        {"Nordrhein-Westfalen", "nordrhein-westfalen"},
        {"Rheinland-Pfalz", "rheinland-pfalz"},
        {"Saarland", "saarland"},
        {"Sachsen", "sachsen"},
        {"Sachsen-Anhalt", "sachsen-anhalt"},
        {"Schleswig-Holstein", "schleswig-holstein"},
        {"Thüringen", "thueringen"},
    };
    return table;
}

// Nothing is cached, so a changed settings file counts from the next call on. A file that cannot
// be opened or holds no JSON object leaves the text empty and leads to the built-in address.
QString holiday_service_url()
{
    QString url = qEnvironmentVariable("QUENDAL_HOLIDAY_URL").trimmed();
    if (url.isEmpty()) {
        QFile f(i18n::settings_file());
        if (f.open(QIODevice::ReadOnly))
            url = QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("holiday_service_url")).toString().trimmed();
    }
    if (url.isEmpty())
        url = QLatin1String(kBuiltInHolidayService);
    // holiday_value() appends a path that begins with "/", so a trailing one here would double it
    // and spoil the exact comparison in holiday_choice_index().
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

QString holiday_value(const QString& slug)
{
    if (slug.isEmpty())
        return {};
    return holiday_service_url() + QStringLiteral("/exports/feiertage/2025/de/") + slug;
}

QString holiday_slug(const QString& value)
{
    // Accepts any four-digit year, one closing "/" and a query or fragment:
    // "/feiertage/2024/de/bayern/?x=1" gives "bayern". A further path segment after the slug makes
    // the match fail.
    static const QRegularExpression path(QStringLiteral("/feiertage/[0-9]{4}/de/([^/?#]+)/?(?:[?#].*)?\\z"));
    const QRegularExpressionMatch m = path.match(value.trimmed());
    return m.hasMatch() ? m.captured(1) : QString();
}

int holiday_choice_index(const QString& value)
{
    const QString v = value.trimmed();
    if (v.isEmpty())
        return 0;
    const QList<HolidayChoice>& choices = holiday_choices();
    for (int i = 1; i < choices.size(); ++i)
        if (holiday_value(QLatin1String(choices.at(i).slug)) == v)
            return i;
    // Second try, for values saved under another service address or year: the slug alone still
    // finds the state. A value without such a path gives an empty slug, which equals none of the
    // entries from 1 on, so the result is -1.
    const QString slug = holiday_slug(v);
    for (int i = 1; i < choices.size(); ++i)
        if (slug == QLatin1String(choices.at(i).slug))
            return i;
    return -1;
}

// Empty parts are left out before joining, so a missing title leaves no double or leading blank.
QString display_name(const QJsonObject& user)
{
    QStringList parts;
    for (const char* key : {"title", "prename", "name"})
        if (const QString p = json_text(user, key).trimmed(); !p.isEmpty())
            parts << p;
    return parts.join(QLatin1Char(' '));
}

QString color_row_name(const QJsonObject& user)
{
    return json_text(user, "title") + QLatin1Char(' ') + json_text(user, "prename") + QLatin1Char(' ') + json_text(user, "name");
}

QString user_color(const QJsonObject& user)
{
    const QString c = json_text(user, "calendar_color").trimmed();
    return c.isEmpty() ? QLatin1String(kDefaultUserColor) : c;
}

const QStringList& weekdays()
{
    static const QStringList days = {QStringLiteral("Mo"), QStringLiteral("Di"), QStringLiteral("Mi"), QStringLiteral("Do"),
                                     QStringLiteral("Fr"), QStringLiteral("Sa"), QStringLiteral("So")};
    return days;
}

// A list shorter than the week is allowed, and entries past the seventh are ignored. {true, false,
// true} gives "Mo,Mi".
QString join_days(const QList<bool>& checked)
{
    QStringList out;
    for (int i = 0; i < weekdays().size() && i < checked.size(); ++i)
        if (checked.at(i))
            out << weekdays().at(i);
    return out.join(QLatin1Char(','));
}

// The result has seven entries even for an empty text. Whole parts are compared, with case, after
// trimming: "Mo, Mi" sets positions 0 and 2, and unknown names are dropped.
QList<bool> split_days(const QString& days)
{
    QStringList parts;
    for (const QString& p : days.split(QLatin1Char(',')))
        parts << p.trimmed();
    QList<bool> out;
    for (const QString& d : weekdays())
        out << parts.contains(d);
    return out;
}

QString office_hour_doctors(const QJsonObject& office_hour, const QJsonArray& users)
{
    bool had_ids = false;
    const QStringList names = listed_names(office_hour, users, &had_ids);
    if (!names.isEmpty())
        return quendal::tr("Ärzte: ") + names.join(QStringLiteral(", "));
    return had_ids ? quendal::tr("Ärzte: Alle Ärzte") : quendal::tr("Ärzte: Alle");
}

QString office_hour_standard(const QJsonObject& office_hour, const QJsonArray& users)
{
    bool had_ids = false;
    // had_ids is filled only because listed_names() needs it; here the stored name decides when no
    // listed user matches.
    const QStringList names = listed_names(office_hour, users, &had_ids);
    if (!names.isEmpty())
        return names.join(QStringLiteral(", "));
    const QString stored = json_text(office_hour, "default_doctor_name").trimmed();
    return stored.isEmpty() ? quendal::tr("Alle Ärzte") : stored;
}

QString closed_period_row(const QJsonObject& period)
{
    const QString start = json_text(period, "start");
    const QString end = json_text(period, "end");
    const QString description = json_text(period, "description");
    // The dates are compared as stored text; a period of a single day shows its date once.
    if (start == end)
        return start + QStringLiteral(": ") + description;
    return start + QLatin1Char(' ') + quendal::tr("bis") + QLatin1Char(' ') + end + QStringLiteral(": ") + description;
}

QString home_visit_row(const QJsonObject& slot)
{
    QString doctor = json_text(slot, "doctor_name");
    if (doctor.isEmpty())
        doctor = quendal::tr("Alle");
    return json_text(slot, "start") + QStringLiteral(" - ") + json_text(slot, "end") + QStringLiteral(" | ") + json_text(slot, "days") +
           QStringLiteral(" | ") + quendal::tr("Arzt:") + QLatin1Char(' ') + doctor;
}

QString template_row(const QJsonObject& appointment_template)
{
    QString row = json_text(appointment_template, "title") + QStringLiteral(" (") + json_text(appointment_template, "duration") +
                  quendal::tr(" Min.") + QLatin1Char(')');
    const QString description = json_text(appointment_template, "description");
    if (!description.isEmpty())
        row += QStringLiteral(" - ") + description.left(30) + QStringLiteral("...");
    return row;
}

// The zero padding keeps the weeks of a year in order when keys are sorted as text: week 5 of 2025
// is "2025-W05", before "2025-W10".
QString week_key(int year, int week)
{
    return QStringLiteral("%1-W%2").arg(year).arg(week, 2, 10, QLatin1Char('0'));
}

// Takes one removal at a time. For several, call it once per removal in the order they were made,
// since each position counts in the list left by the ones before.
QJsonObject renumber_assignments(const QJsonObject& weekly, int removed)
{
    static const QRegularExpression slot(QStringLiteral("^oh_([0-9]+)\\z"));
    QJsonObject out;
    for (auto week = weekly.constBegin(); week != weekly.constEnd(); ++week) {
        // A week that is not an object has no slots to move and is passed on unchanged.
        if (!week.value().isObject()) {
            out.insert(week.key(), week.value());
            continue;
        }
        // Slots go into a new object, so a shifted key cannot overwrite one not yet visited; the
        // keys come in text order, "oh_10" before "oh_2".
        QJsonObject moved;
        const QJsonObject slots = week.value().toObject();
        for (auto it = slots.constBegin(); it != slots.constEnd(); ++it) {
            const QRegularExpressionMatch m = slot.match(it.key());
            if (!m.hasMatch()) {
                moved.insert(it.key(), it.value());
                continue;
            }
            const int i = m.captured(1).toInt();
            if (i == removed)
                continue;
            // With removed = 1, "oh_0" stays, "oh_1" has been dropped above and "oh_2" takes its
            // key. Without that drop the two would collide.
            moved.insert(i > removed ? QStringLiteral("oh_%1").arg(i - 1) : it.key(), it.value());
        }
        if (!moved.isEmpty())
            out.insert(week.key(), moved);
    }
    return out;
}

} // namespace quendal::calendar_settings
