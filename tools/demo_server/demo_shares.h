#pragma once

#include "tests/support/fakeserver.h"

#include <QJsonObject>
#include <QString>

#include <functional>

namespace quendal::demo {

// The demo's secure patient links: the contact check from the patient's
// record (mobile number first, else e-mail), the listing per patient (one
// earlier upload link of patient 1001 is seeded), new links (a download only
// for a document of that patient) and revoking. `patient` answers the
// record (empty when unknown), `document` the document record by file.
struct ShareDemoHooks {
    std::function<QJsonObject(const QString& patnum)> patient;
    std::function<QJsonObject(const QString& file)> document;
};
void addShareRoutes(test::FakeServer& server, ShareDemoHooks hooks);

} // namespace quendal::demo
