#pragma once

namespace quendal {

// Installs the organisation subsystem's factories: the free-slot dialog
// (Host::Window "FreeSlotDialog", opened by the home-visit dialog).
void register_organisation();

} // namespace quendal
