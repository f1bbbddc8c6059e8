#pragma once

class QWidget;

namespace quendal {

// Combo boxes, spin boxes (date edits included) and sliders at and below
// `root` no longer take the mouse wheel unless they have the focus: the
// wheel then scrolls what surrounds them, so scrolling through a form never
// changes a value on the way. A click still gives the focus. Call once the
// inputs exist; inputs added later need another call.
void guard_wheel(QWidget* root);

} // namespace quendal
