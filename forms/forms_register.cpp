#include "forms/forms_register.h"

#include "core/registry.h"
#include "core/registry_keys.h"
#include "forms/letter/speech_tab.h"

namespace quendal {

void register_forms()
{
    Registry& r = Registry::instance();
    r.add(Host::Tab, keys::tab::kSpeech,
          [](QWidget* parent, const QVariantMap&) -> QWidget* { return new SpeechTabUI(parent); });
}

} // namespace quendal
