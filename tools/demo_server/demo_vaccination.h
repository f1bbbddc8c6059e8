#pragma once

#include "tests/support/fakeserver.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace quendal::demo {

// The demo practice's vaccination records: the vaccine catalogue, seeded
// vaccinations of two patients with one entry to check, suggestions that
// can become reminders or be hidden, and scans. An uploaded image (or an
// archive document given to evaluate) waits, is read over the next reads of
// the overview and then brings its entries, as the server's reader would.
// `file_images` files an upload's images as one archive document "Impfpass"
// of the patient and answers its server file name.
// `add_reminder` makes a confirmed suggestion's reminder on the patient's
// reminder list ({title, due_date, target, lead_days, note}, by `user`) and
// answers it with its id and status; {} when it could not be made.
using FileImages = std::function<QString(const QString& patnum, const QStringList& names)>;
using AddReminder = std::function<QJsonObject(const QString& patnum, const QJsonObject& reminder, const QString& user)>;
void addVaccinationRoutes(test::FakeServer& server, FileImages file_images, AddReminder add_reminder);

} // namespace quendal::demo
