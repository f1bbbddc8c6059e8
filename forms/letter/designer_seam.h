#pragma once

#include <functional>

class QWidget;

// The letterhead designer, opened modally from the letter editor. The
// designer installs itself here; until it exists a note says so.
namespace quendal::letter {

// True when the designer was closed after a save.
using DesignerOpener = std::function<bool(QWidget* parent)>;
void set_designer_opener(DesignerOpener opener);
bool open_designer(QWidget* parent);

} // namespace quendal::letter
