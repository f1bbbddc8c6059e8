#pragma once

namespace quendal {

// The window keys::window::kBugReport (arg kKind "bug" or "wish") and the
// crash dialog behind crash::set_crash_dialog: shown modally on the GUI
// thread, posted there from any other; one at a time, a failure meanwhile
// is only logged.
void register_bug_reports();

namespace bugreport {
// The crash hook alone (register_bug_reports installs it).
void install_crash_dialog();
// True while the crash dialog is shown.
bool crash_dialog_open();
} // namespace bugreport

} // namespace quendal
