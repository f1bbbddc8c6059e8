#pragma once

#include <QDate>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>

// The sums and lines of the absence dialog, without widgets.
namespace quendal::absence {

// An absence record's `vacation_type` ("Urlaub" when blank) and
// `absence_status` ("Genehmigt" when blank).
QString type_of(const QJsonObject& absence);
QString status_of(const QJsonObject& absence);

// max_vacation_days of the settings for a user, as a whole number; 30 when
// missing or not a number.
int entitlement_of(const QJsonObject& settings, const QString& user);

struct VacationAccount {
    int year = 0;
    int entitlement = 30;
    int taken = 0;     // approved vacation days of the year
    int requested = 0; // requested ones
    int planned = 0;   // this request's days within the year
    int remaining = 0;
    int end_year = 0;  // the year of "Bis"
};

// The vacation account of `user` for the year of `from`, with the request
// from..to; the absence `edited_id` (when given) is left out.
VacationAccount vacation_account(const QJsonArray& appointments, const QJsonObject& settings,
                                 const QSet<QDate>& holidays, const QString& user, const QDate& from,
                                 const QDate& to, const QString& edited_id = {});
// The account line as rich text (only numbers are inserted).
QString vacation_info_text(const VacationAccount& account, bool can_approve);
// "Im Zeitraum ebenfalls abwesend:" and one line per colleague absent in the
// range (plain text), or empty.
QString team_info_text(const QJsonArray& appointments, const QHash<QString, QString>& names, const QString& user,
                       const QDate& from, const QDate& to, const QString& edited_id = {});
// "1 Tag", "<n> Tage"; "0 Tage" when "Bis" lies before "Von".
QString workday_label(const QDate& from, const QDate& to, const QSet<QDate>& holidays);

} // namespace quendal::absence
