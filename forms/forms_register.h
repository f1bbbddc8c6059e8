#pragma once

namespace quendal {

// Installs the forms subsystem's windows and tabs: the tab "Diktieren"
// (keys::tab::kSpeech, SpeechTabUI) and the window "Formulare" (the form
// list with its editors).
void register_forms();

} // namespace quendal
