#include "forms/forms_register.h"

#include "core/registry.h"
#include "core/registry_keys.h"
#include "forms/list/form_builder.h"

namespace quendal {

void register_forms()
{
    Registry::instance().add(Host::Window, keys::window::kFormular, [](QWidget* parent, const QVariantMap&) -> QWidget* {
        return new forms::FormularTab(parent);
    });
}

} // namespace quendal
