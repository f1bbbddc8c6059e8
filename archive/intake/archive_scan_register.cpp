#include "archive/intake/archive_scan_register.h"

#include "archive/intake/upload_tab.h"
#include "core/registry.h"

namespace quendal {

void register_scan()
{
    Registry::instance().add(Host::ArchiveSubTab, QString::fromLatin1(kUploadTabKey),
                             [](QWidget* parent, const QVariantMap&) -> QWidget* { return new UploadTabUI(parent); });
}

} // namespace quendal
