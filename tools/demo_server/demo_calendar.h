#pragma once

#include "tests/support/fakeserver.h"

#include <QJsonArray>

namespace quendal::demo {

// The demo practice's calendar, in memory and seeded relative to today:
// settings with office hours and a holiday feed address on the demo itself
// ("exports/feiertage/<year>/de/bw", Baden-Württemberg), appointments and
// absences with the server's rules (409 with the colliding entries unless
// `force` is "true"; requests of users who cannot approve are "Beantragt";
// other users' private entries read "Gebucht"), the decision, the absences
// report, iCal subscriptions and the free-slot search: from the asked day,
// the next free times of the chosen calendar on weekdays (office hours
// 08:00–12:00, home visits 12:00–14:00), at most `limit`, in steps of the
// asked duration; a patient search in the last two weeks of a quarter starts
// in the next one unless `ignore_quarter` is "true". `users` are the demo's
// user records (roles decide who approves).
void addCalendarRoutes(test::FakeServer& server, const QJsonArray& users = {});

// The iCalendar text of Baden-Württemberg's public holidays of a year.
QByteArray holidayFeedBw(int year);

} // namespace quendal::demo
