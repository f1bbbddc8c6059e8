#pragma once

#include "tests/support/fakeserver.h"

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>

#include <functional>

namespace quendal::demo {

// What the calendar reads from elsewhere in the demo.
struct CalendarHooks {
    // The demo's "today"; invalid: the real date. Seeds and searches count from it.
    QDate today;
    // The home visits as they are now (free times and conflicts leave them out).
    std::function<QList<QJsonObject>()> home_visits;
    // The practice's clock (local time); empty: the system's, or midnight of
    // a fixed `today`. The free-slot search offers nothing before it.
    std::function<QDateTime()> now;
};

// The demo practice's calendar, in memory and seeded relative to today:
// settings with office hours, closed days at the year's end and a holiday
// feed address on the demo itself ("exports/feiertage/<year>/de/bw",
// Baden-Württemberg), appointments and absences with the server's rules (409
// with the colliding entries unless `force` is "true": other entries, home
// visits of a participant, a holiday or closed period as kind "closed";
// requests of users who cannot approve are "Beantragt"; other users' private
// entries read "Gebucht"), the decision, the absences report (entitlement
// from `max_vacation_days`, office hours whose doctors are all away,
// stretches with two or more people away), iCal subscriptions (fetched when
// the appointments are read and their interval has passed, only from
// loopback addresses; the seeded one is a feed of the demo itself) and the
// free-slot search: from the asked day, the next free times of the chosen
// calendar in its office hours (or home-visit windows) without its
// appointments, absences, home visits, holidays and closed days, at most
// `limit`, in steps of the asked duration; a patient search in the last
// `quarter_shift_days` of a quarter starts in the next one unless
// `ignore_quarter` is "true". `users` are the demo's user records (roles
// decide who approves).
void addCalendarRoutes(test::FakeServer& server, const QJsonArray& users = {}, const CalendarHooks& hooks = {});

// The iCalendar text of Baden-Württemberg's public holidays of a year.
QByteArray holidayFeedBw(int year);

} // namespace quendal::demo
