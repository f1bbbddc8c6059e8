#pragma once

namespace quendal {

// Installs the upload page as the archive tab's sub-tab "Upload"
// (Host::ArchiveSubTab, keys::subtab::kUpload). Call once at start-up.
void register_scan();

} // namespace quendal
