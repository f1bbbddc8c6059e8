/*
 * Works out what the absence dialog shows: the vacation account of a year, the list of colleagues
 * absent in the same range, and the workday count. The account and the team list both walk the
 * appointments through for_absences, which leaves out ordinary appointments and the entry being
 * edited. vacation_account fills a VacationAccount, and vacation_info_text turns that into rich
 * text. Nothing is stored between calls, so the results depend on the arguments and the
 * translations.
 */
#include "organisation/absence/vacation_rules.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "organisation/calendar/calendar_model.h"
#include "organisation/calendar/calendar_rules.h"

#include <QStringList>

namespace quendal::absence {

namespace {

// Absences other than the edited one, with their first and last day.
template <class Fn>
void for_absences(const QJsonArray& appointments, const QString& edited_id, Fn&& fn)
{
    // Calls fn for the absences that pass the filters below, in the order of the array.
    for (const QJsonValue& v : appointments) {
        const QJsonObject r = v.toObject();
        if (!json_truthy(r.value(QStringLiteral("is_vacation"))))
            continue;
        // The edited entry is skipped because its new range comes from the form; counting the
        // stored one too would charge the same days twice. With an empty edited_id nothing is
        // compared, so a new request sees every absence.
        if (!edited_id.isEmpty() && calendar::id_key(r.value(QStringLiteral("id"))) == edited_id)
            continue;
        const QDate first = calendar::record_date(r.value(QStringLiteral("start_date")));
        const QDate last = calendar::record_date(r.value(QStringLiteral("end_date")));
        // A record with one unreadable date is dropped whole, so the callers can compare and count
        // without checking the dates again.
        if (first.isValid() && last.isValid())
            fn(r, first, last);
    }
}

} // namespace

// The fallback has weight in vacation_account: a record without a type is charged to the account
// as "Urlaub".
QString type_of(const QJsonObject& r)
{
    const QString t = json_text(r, "vacation_type");
    return t.isEmpty() ? QStringLiteral("Urlaub") : t;
}

// A record without a status counts as approved, so its days land in `taken` and not in
// `requested`.
QString status_of(const QJsonObject& r)
{
    const QString s = json_text(r, "absence_status");
    return s.isEmpty() ? QStringLiteral("Genehmigt") : s;
}

int entitlement_of(const QJsonObject& settings, const QString& user)
{
    const QJsonValue v = settings.value(QStringLiteral("max_vacation_days")).toObject().value(user);
    // Fractions are cut off, not rounded: 27.5 gives 27.
    if (v.isDouble())
        return int(v.toDouble());
    if (v.isString()) {
        bool ok = false;
        const double d = v.toString().trimmed().toDouble(&ok);
        if (ok)
            return int(d);
    }
    return 30;
}

VacationAccount vacation_account(const QJsonArray& appointments, const QJsonObject& settings,
                                 const QSet<QDate>& holidays, const QString& user, const QDate& from,
                                 const QDate& to, const QString& edited_id)
{
    VacationAccount a;
    // Set before the loop, since the lambda reads a.year for each absence it counts.
    a.year = from.year();
    a.end_year = to.year();
    a.entitlement = entitlement_of(settings, user);
    for_absences(appointments, edited_id, [&](const QJsonObject& r, const QDate& first, const QDate& last) {
        // Other types of absence do not use up the account, and neither do refused requests below.
        if (json_text(r, "user") != user || type_of(r) != QLatin1String("Urlaub"))
            return;
        const QString status = status_of(r);
        if (status == QLatin1String("Abgelehnt"))
            return;
        // The year is passed along so that an absence running over New Year is charged here only
        // with its days in a.year. Any status other than approved or refused counts as requested.
        const int days = calendar::_count_workdays(first, last, holidays, a.year);
        (status == QLatin1String("Genehmigt") ? a.taken : a.requested) += days;
    });
    // A range that ends before it starts plans no days.
    a.planned = to < from ? 0 : calendar::_count_workdays(from, to, holidays, a.year);
    // For example 30 days of entitlement with 10 taken, 3 requested and 5 planned leave 12. The
    // result may go below zero, which vacation_info_text points out.
    a.remaining = a.entitlement - a.taken - a.requested - a.planned;
    return a;
}

QString vacation_info_text(const VacationAccount& a, bool can_approve)
{
    // The placeholders are replaced one after the other. This works in any order because the
    // inserted values are plain numbers and cannot contain a placeholder themselves.
    QString text = quendal::tr("<b>Urlaubskonto {year}:</b> Anspruch {entitlement} · genehmigt {taken} · beantragt "
                               "{requested} · dieser Antrag {planned} · <b>danach übrig {remaining}</b>")
                       .replace(QStringLiteral("{year}"), QString::number(a.year))
                       .replace(QStringLiteral("{entitlement}"), QString::number(a.entitlement))
                       .replace(QStringLiteral("{taken}"), QString::number(a.taken))
                       .replace(QStringLiteral("{requested}"), QString::number(a.requested))
                       .replace(QStringLiteral("{planned}"), QString::number(a.planned))
                       .replace(QStringLiteral("{remaining}"), QString::number(a.remaining));
    if (a.remaining < 0)
        text += QStringLiteral(" <span style='color:#c0392b'>") + quendal::tr("– mehr als der Jahresanspruch") + QStringLiteral("</span>");
    // The sums cover the year of the first day only, so a request reaching into a later year gets
    // a hint about the remaining days. replace fills both {0} marks of the sentence.
    if (a.end_year > a.year)
        text += QStringLiteral("<br>")
                + quendal::tr("Tage im Jahr {0} zählen zum Konto {0}.").replace(QStringLiteral("{0}"), QString::number(a.end_year));
    if (!can_approve)
        text += QStringLiteral("<br>") + quendal::tr("Der Urlaub wird beantragt; ein Arzt oder Administrator genehmigt ihn.");
    return text;
}

QString team_info_text(const QJsonArray& appointments, const QHash<QString, QString>& names, const QString& user,
                       const QDate& from, const QDate& to, const QString& edited_id)
{
    QStringList lines;
    for_absences(appointments, edited_id, [&](const QJsonObject& r, const QDate& first, const QDate& last) {
        const QString owner = json_text(r, "user");
        const QString status = status_of(r);
        // Two ranges overlap unless one starts after the other has ended. With a request from the
        // 10th to the 14th, an absence from the 14th to the 18th is listed, one from the 15th is
        // not. The type is not checked, so the list covers more than "Urlaub".
        if (owner == user || status == QLatin1String("Abgelehnt") || first > to || last < from)
            return;
        // A user without an entry in `names` appears under the stored user name.
        QString line = names.value(owner, owner) + QStringLiteral(": ") + first.toString(QStringLiteral("dd.MM."))
                       + QStringLiteral("–") + last.toString(QStringLiteral("dd.MM.yyyy"));
        if (status == QLatin1String("Beantragt"))
            line += quendal::tr(" (beantragt)");
        lines << line;
    });
    if (lines.isEmpty())
        return {};
    return quendal::tr("Im Zeitraum ebenfalls abwesend:") + QLatin1Char('\n') + lines.join(QLatin1Char('\n'));
}

QString workday_label(const QDate& from, const QDate& to, const QSet<QDate>& holidays)
{
    // No year is passed here, unlike in vacation_account, so for a range over New Year this number
    // can be higher than the planned days of the account.
    const int n = to < from ? 0 : calendar::_count_workdays(from, to, holidays);
    return n == 1 ? quendal::tr("1 Tag") : quendal::tr("{0} Tage").replace(QStringLiteral("{0}"), QString::number(n));
}

} // namespace quendal::absence
