#pragma once

namespace quendal {

// Before the QApplication exists: the web engine's needs (shared GL
// contexts; no sandbox when running as root, where it cannot start).
void prepare_web_engine();

// Installs the document viewer as the one opener of core/viewer_open.h with
// the metadata sidebar in its document tabs, the "Archiv" main tab and the
// upload sub-tab.
void register_archive();

} // namespace quendal
