#pragma once

namespace quendal {

// Installs the forms subsystem's windows and tabs: the tab "Diktieren"
// (keys::tab::kSpeech, SpeechTabUI).
void register_forms();

} // namespace quendal
