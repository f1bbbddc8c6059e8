/*
 * Hands the registry two factories, for the upload page and the scan progress window; registering
 * builds no widget, each factory call makes a new one and hands it the given parent.
 */
#include "archive/intake/archive_scan_register.h"

#include "archive/intake/upload_tab.h"
#include "archive/scanner/scan_dialog.h"
#include "core/registry.h"
#include "core/registry_keys.h"

namespace quendal {

void register_scan()
{
    Registry::instance().add(Host::ArchiveSubTab, keys::subtab::kUpload,
                             [](QWidget* parent, const QVariantMap&) -> QWidget* { return new UploadTabUI(parent); });
    Registry::instance().add(Host::Window, keys::window::kScanProgress, [](QWidget* parent, const QVariantMap&) -> QWidget* {
        return new scan::ScanProgressDialog(parent);
    });
}

} // namespace quendal
