/*
 * Provides the calendar's shared rules as free functions, from absence colours and workday counts
 * to the wording of conflicts. CalendarModel builds its lookup keys with id_key() and week_key(),
 * so a change to their form must fit the stored settings as well. _can_approve() takes the
 * logged-in user from the session; the other functions get their data as arguments.
 */
#include "organisation/calendar/calendar_rules.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/session/config.h"
#include "core/time/datetime.h"

#include <QDateTime>

namespace quendal::calendar {

const QStringList& absence_types()
{
    static const QStringList types{QStringLiteral("Urlaub"), QStringLiteral("Krankheit"),
                                   QStringLiteral("Fortbildung"), QStringLiteral("Sonderurlaub"),
                                   QStringLiteral("Überstundenabbau")};
    return types;
}

// A type missing from the table gets the same red as "Urlaub".
QString absence_color(const QString& type)
{
    static const QHash<QString, QString> colors{
        {QStringLiteral("Urlaub"), QStringLiteral("#e74c3c")},
        {QStringLiteral("Krankheit"), QStringLiteral("#8e44ad")},
        {QStringLiteral("Fortbildung"), QStringLiteral("#e67e22")},
        {QStringLiteral("Sonderurlaub"), QStringLiteral("#c0392b")},
        {QStringLiteral("Überstundenabbau"), QStringLiteral("#d35400")},
        {QStringLiteral("Abwesend"), QStringLiteral("#7f8c8d")},
        {QStringLiteral("Sonstiges"), QStringLiteral("#e74c3c")}};
    return colors.value(type, QStringLiteral("#e74c3c"));
}

// Must not be empty, because assign_user_colors() takes a position modulo its size. Changing the
// order or length gives users without their own colour a different one.
const QStringList& fallback_palette()
{
    static const QStringList palette{
        "#FF6B6B", "#4ECDC4", "#45B7D1", "#96CEB4", "#FFEAA7", "#DFE6E9", "#74B9FF", "#A29BFE", "#FD79A8", "#FDCB6E",
        "#E17055", "#00B894", "#00CEC9", "#0984E3", "#6C5CE7", "#FF7675", "#55EFC4", "#81ECEC", "#74B9FF", "#A29BFE"};
    return palette;
}

// Counts Monday to Friday with both ends included: Monday to the next Monday is 6, or 5 with a
// holiday on the Wednesday. A holiday on a weekend takes nothing off. A positive year cuts the
// range to that year, and a range that is then empty or reversed gives 0.
int _count_workdays(const QDate& start, const QDate& end, const QSet<QDate>& holidays, int year)
{
    if (!start.isValid() || !end.isValid())
        return 0;
    QDate from = start;
    QDate to = end;
    if (year > 0) {
        from = std::max(from, QDate(year, 1, 1));
        to = std::min(to, QDate(year, 12, 31));
    }
    int n = 0;
    for (QDate d = from; d <= to; d = d.addDays(1))
        n += d.dayOfWeek() <= 5 && !holidays.contains(d);
    return n;
}

namespace {

// A kind not listed here still gets a general word, so its line in the conflict text stays
// readable.
QString kind_word(const QString& kind)
{
    if (kind == QLatin1String("absence"))
        return quendal::tr("Abwesenheit");
    if (kind == QLatin1String("patient"))
        return quendal::tr("Patiententermin");
    if (kind == QLatin1String("appointment"))
        return quendal::tr("Termin");
    if (kind == QLatin1String("home_visit"))
        return quendal::tr("Hausbesuch");
    if (kind == QLatin1String("closed"))
        return quendal::tr("Praxis geschlossen");
    return quendal::tr("Eintrag");
}

// Empty if either time cannot be read.
QString conflict_when(const QJsonObject& c)
{
    const auto start = dates::parse_server_datetime(c.value(QStringLiteral("start")));
    const auto end = dates::parse_server_datetime(c.value(QStringLiteral("end")));
    if (!start || !end)
        return {};
    // Midnight at both ends means whole days with an exclusive end. From 1 May to 2 May is shown
    // as the single day 1 May; from 1 May to 4 May becomes "01.05.–03.05." followed by the year.
    if (start->time() == QTime(0, 0) && end->time() == QTime(0, 0)) {
        if (end->date() <= start->date().addDays(1))
            return start->date().toString(QStringLiteral("dd.MM.yyyy"));
        return start->date().toString(QStringLiteral("dd.MM.")) + QStringLiteral("–")
               + end->date().addDays(-1).toString(QStringLiteral("dd.MM.yyyy"));
    }
    return start->toString(QStringLiteral("dd.MM.yyyy HH:mm")) + QStringLiteral("–")
           + end->toString(QStringLiteral("HH:mm"));
}

} // namespace

// Writes one line per conflict up to kShown, then one line with the number left over: 15 conflicts
// give 12 lines and "… und 3 weitere".
QString _conflict_text(const QJsonArray& conflicts, const QHash<QString, QString>& users_by_name)
{
    constexpr int kShown = 12;
    QStringList lines;
    for (int i = 0; i < conflicts.size() && i < kShown; ++i) {
        const QJsonObject c = conflicts.at(i).toObject();
        const QString kind = c.value(QStringLiteral("kind")).toString();
        QString line = QStringLiteral("• ") + kind_word(kind) + QStringLiteral(": ")
                       + json_text(c.value(QStringLiteral("title"))) + QLatin1Char(' ') + conflict_when(c);
        const QString user = json_text(c.value(QStringLiteral("user")));
        // The user is added only if the map knows a display name; closed periods never get one.
        if (kind != QLatin1String("closed") && !user.isEmpty() && users_by_name.contains(user))
            line += QStringLiteral(" (") + users_by_name.value(user) + QLatin1Char(')');
        lines << line;
    }
    if (conflicts.size() > kShown)
        lines << quendal::tr("… und {0} weitere").replace(QStringLiteral("{0}"), QString::number(conflicts.size() - kShown));
    return lines.join(QLatin1Char('\n'));
}

// The year is the one the ISO week belongs to, not that of the day: 30 December 2024 gives
// "2025-W01". Taking day.year() instead would look up the wrong week around New Year.
QString week_key(const QDate& day)
{
    int year = 0;
    const int week = day.weekNumber(&year);
    return QStringLiteral("%1-W%2").arg(year).arg(week, 2, 10, QLatin1Char('0'));
}

QString _role(const QJsonObject& user)
{
    return json_text(user.value(QStringLiteral("role"))).trimmed().toLower();
}

// Needs an exact match after _role() has trimmed and lowered the text, so "Admin " counts, while
// an empty or unknown role cannot approve.
bool _can_approve()
{
    const QString role = _role(config::user());
    return role == QLatin1String("admin") || role == QLatin1String("arzt");
}

// Used both when storing and when looking up ids, so stray spaces around an id cannot make a
// lookup miss.
QString id_key(const QJsonValue& id)
{
    return json_text(id).trimmed();
}

} // namespace quendal::calendar
