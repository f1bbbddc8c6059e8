#include "patient/patient_register.h"

#include "core/registry.h"
#include "patient/window/edit_patient.h"
#include "patient/window/patient_container.h"
#include "patient/window/patshow.h"

#include <functional>

namespace quendal {

void register_patient()
{
    Registry& r = Registry::instance();
    r.add(Host::Tab, QStringLiteral("Patient"),
          [](QWidget* parent, const QVariantMap&) -> QWidget* { return new PatientContainerTabUI(parent); });
    r.add(Host::Window, QStringLiteral("PatShow"), [](QWidget* parent, const QVariantMap& args) -> QWidget* {
        return new PatShow(args.value(QStringLiteral("patnum")).toString(), parent);
    });
    r.add(Host::Window, QStringLiteral("EditPatient"), [](QWidget* parent, const QVariantMap& args) -> QWidget* {
        return new EditPatient(args.value(QStringLiteral("patnum")).toString(), parent);
    });
    using Open = std::function<void(const QString&)>;
    const Open open = [](const QString& patnum) { show_patient(patnum); };
    r.set_service<Open>(QStringLiteral("show_patient"), open);
    if (!r.service<Open>(QStringLiteral("open_patient")))
        r.set_service<Open>(QStringLiteral("open_patient"), open);
}

} // namespace quendal
