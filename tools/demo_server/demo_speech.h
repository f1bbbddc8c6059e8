#pragma once

#include "tests/support/fakeserver.h"

#include <QJsonObject>
#include <QString>

#include <functional>

namespace quendal::demo {

// The text of a demo document prepared for reading aloud, as the server
// splits it: "full" gives the document type as title and the parts
// "Befund" (description and summary) and "Schlagworte"; "summary" the
// summary alone. A document without text answers only a notice.
void addSpeechRoutes(test::FakeServer& server, std::function<QJsonObject(const QString& file)> document);

} // namespace quendal::demo
