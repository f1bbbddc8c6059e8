#include "archive/intake/archive_scan_register.h"

#include "archive/intake/upload_tab.h"
#include "core/registry.h"
#include "core/registry_keys.h"

namespace quendal {

void register_scan()
{
    Registry::instance().add(Host::ArchiveSubTab, keys::subtab::kUpload,
                             [](QWidget* parent, const QVariantMap&) -> QWidget* { return new UploadTabUI(parent); });
}

} // namespace quendal
