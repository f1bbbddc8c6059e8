/*
 * Opens the patient picker window from the registry modally and turns its answer into a JSON
 * object, and passes a suggested task on to the message triage.
 */
#include "communication/fax/patient_pick.h"

#include "communication/compose/patient_assign_dialog.h"
#include "communication/triage/triage_api.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/ui/dialogs.h"

#include <QDialog>

namespace quendal::fax {

std::optional<QJsonObject> pick_patient(QWidget* parent, const PickRequest& request)
{
    QWidget* w = Registry::instance().create(Host::Window, keys::window::kPatientAssign, parent);
    auto* dialog = qobject_cast<QDialog*>(w);
    // Null both when no window came back and when the window is no QDialog. In the second case the
    // widget must be deleted here; deleting null does nothing.
    if (!dialog) {
        delete w;
        return std::nullopt;
    }
    dialog->setWindowTitle(request.title);
    if (auto* picker = qobject_cast<PatientAssignDialog*>(dialog); picker && !request.patient.isEmpty())
        picker->show_suggestion(request.patient, request.extracted, request.note);
    const int result = dialogs::run_modal(dialog);
    // An unset property reads as an invalid QVariant, so accepting without a choice ends like a
    // cancel.
    const QVariant chosen = dialog->property(keys::contract::kSelectedPatientProperty);
    dialog->deleteLater();
    if (result != QDialog::Accepted || !chosen.isValid())
        return std::nullopt;
    // The choice may arrive as a QJsonObject or as a variant map; whatever yields no entries
    // counts as no patient.
    QJsonObject patient = chosen.metaType() == QMetaType::fromType<QJsonObject>()
                              ? chosen.value<QJsonObject>()
                              : QJsonObject::fromVariantMap(chosen.toMap());
    if (patient.isEmpty())
        return std::nullopt;
    return patient;
}

servcon::ApiReply create_triage_task(const QJsonObject& proposal)
{
    return triage::triage_task(proposal);
}

} // namespace quendal::fax
