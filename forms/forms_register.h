#pragma once

namespace quendal {

// Installs the window "Formulare" (the form list with its editors).
void register_forms();

} // namespace quendal
