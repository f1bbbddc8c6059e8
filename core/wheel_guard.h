#pragma once

class QWidget;

namespace quendal {

// The mouse wheel never changes a combo box, spin box (date edits included)
// or slider: over one of them it scrolls the page around it, so scrolling
// through a form changes no value on the way, whether or not the input has
// the focus. A choice's open popup list still scrolls by the wheel. Nor
// does the wheel give these inputs the focus.

// For every such input of the application, made now or later. The client
// installs it with the application (prepare_application).
void install_wheel_guard();

// For the inputs at and below `root` only, for a widget tree shown without
// the client's application set-up (a widget's own test). Inputs added
// later need another call.
void guard_wheel(QWidget* root);

} // namespace quendal
