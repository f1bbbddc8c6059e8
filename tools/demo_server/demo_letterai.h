#pragma once

#include "tests/support/fakeserver.h"

#include <QJsonArray>

namespace quendal::demo {

// The letter editor's AI: a drafted letter ("ai/letter") built from the
// prompt's kind and key points, and the speech recognition
// ("ai/transcribe") answering a fixed text for a WAV upload.
void addLetterAiRoutes(test::FakeServer& server);

// The demo's text for every dictation that holds sound.
QString demoTranscript();

} // namespace quendal::demo
