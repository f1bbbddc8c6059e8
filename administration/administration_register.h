#pragma once

namespace quendal {

// The administration's services: the quiet release lookup of the start-up
// and the tidy-up after an update.
void register_administration();

} // namespace quendal
