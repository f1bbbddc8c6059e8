/*
 * Enters four widget factories in the shared registry, one each for a tab, a window, a patient
 * page and an archive sub-tab. No widget is built here: a factory creates one when it is called,
 * passes it the given parent and ignores the map argument.
 */
#include "forms/forms_register.h"

#include "core/registry.h"
#include "core/registry_keys.h"
#include "forms/letter/speech_tab.h"
#include "forms/list/form_builder.h"
#include "forms/submissions/submission_pages.h"

namespace quendal {

void register_forms()
{
    Registry& r = Registry::instance();
    r.add(Host::Tab, keys::tab::kSpeech,
          [](QWidget* parent, const QVariantMap&) -> QWidget* { return new SpeechTabUI(parent); });
    r.add(Host::Window, keys::window::kFormular, [](QWidget* parent, const QVariantMap&) -> QWidget* {
        return new forms::FormularTab(parent);
    });
    r.add(Host::PatientPage, keys::page::kForms, [](QWidget* parent, const QVariantMap&) -> QWidget* {
        return new forms::PatientFormTabUI(parent);
    });
    r.add(Host::ArchiveSubTab, keys::subtab::kFormulare, [](QWidget* parent, const QVariantMap&) -> QWidget* {
        return new forms::UnassignedFormsTabUI(parent);
    });
}

} // namespace quendal
