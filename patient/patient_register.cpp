/*
 * Fills the registry with factories that build the patient widgets on demand, filed under a host
 * and a key, and installs two services that open a patient. Most factories just pass on the
 * parent; three windows also take a patient number from the arguments. The problem list and the
 * medication box share one wrapper, which returns either the bare box or a finished card depending
 * on the arguments.
 */
#include "patient/patient_register.h"

#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/shell/card_look.h"
#include "patient/export/exportpat.h"
#include "patient/overview/overview_box.h"
#include "patient/overview/overview_widgets.h"
#include "patient/homevisit/homevisit_check_tab.h"
#include "patient/homevisit/homevisit_window.h"
#include "patient/homevisit/patient_homevisit_tab.h"
#include "patient/notes/notes_tab.h"
#include "patient/record/record_card.h"
#include "patient/reminder/reminder_tab.h"
#include "patient/timeline/timeline_tab.h"
#include "patient/travel/tropmed_tab.h"
#include "patient/vaccination/vaccination_tab.h"
#include "patient/window/edit_patient.h"
#include "patient/window/patient_container.h"
#include "patient/window/patshow.h"

#include <functional>

namespace quendal {

void register_patient()
{
    Registry& r = Registry::instance();
    r.add(Host::Tab, keys::tab::kTropmed,
          [](QWidget* parent, const QVariantMap&) -> QWidget* { return new TropmedTabUI(parent); });
    r.add(Host::Tab, keys::tab::kPatient,
          [](QWidget* parent, const QVariantMap&) -> QWidget* { return new PatientContainerTabUI(parent); });
    // The number is read when the window is requested; a missing argument reaches the constructor
    // as an empty string.
    r.add(Host::Window, keys::window::kPatShow, [](QWidget* parent, const QVariantMap& args) -> QWidget* {
        return new PatShow(args.value(keys::arg::kPatnum).toString(), parent);
    });
    r.add(Host::Window, keys::window::kEditPatient, [](QWidget* parent, const QVariantMap& args) -> QWidget* {
        return new EditPatient(args.value(keys::arg::kPatnum).toString(), parent);
    });
    r.add(Host::Window, keys::window::kExportPatient, [](QWidget* parent, const QVariantMap& args) -> QWidget* {
        return new ExportPatient(args.value(keys::arg::kPatnum).toString(), parent);
    });
    // The arguments are ignored here: this page starts without a patient and gets one later
    // through its set_patient.
    r.add(Host::PatientPage, keys::page::kRecord,
          [](QWidget* parent, const QVariantMap&) -> QWidget* { return new PatientRecordTabUI(parent); });
    r.add(Host::PatientPage, keys::page::kNotes,
          [](QWidget* parent, const QVariantMap&) -> QWidget* { return new PatientNotesTabUI(parent); });
    r.add(Host::PatientPage, keys::page::kReminders,
          [](QWidget* parent, const QVariantMap&) -> QWidget* { return new PatientReminderTabUI(parent); });
    r.add(Host::ArchiveSubTab, keys::subtab::kHausbesuche,
          [](QWidget* parent, const QVariantMap&) -> QWidget* { return new HomeVisitCheckTabUI(parent); });
    r.add(Host::Window, keys::window::kHomeVisitWindow,
          [](QWidget* parent, const QVariantMap&) -> QWidget* { return new HomeVisitWindow(parent); });
    r.add(Host::PatientPage, keys::page::kHomeVisits,
          [](QWidget* parent, const QVariantMap&) -> QWidget* { return new PatientHomeVisitTabUI(parent); });
    r.add(Host::PatientPage, keys::page::kTimeline,
          [](QWidget* parent, const QVariantMap&) -> QWidget* { return new PatientTimelineTabUI(parent); });
    r.add(Host::PatientPage, keys::page::kVaccination,
          [](QWidget* parent, const QVariantMap&) -> QWidget* { return new PatientVaccinationTabUI(parent); });
    // Both hosts ask the same key: the patient card passes the patient number
    // and takes the box inside its card; the side panel wraps it itself.
    const auto overview = [](auto make) {
        // `make` is captured by value because the returned factory is called after this function
        // has ended.
        return [make](QWidget* parent, const QVariantMap& args) -> QWidget* {
            const bool dark = args.value(keys::arg::kDark).toBool();
            // Without an autoload argument the box is built with autoload on; a caller has to pass
            // false to turn it off.
            OverviewBox* box = make(dark, args.value(keys::arg::kAutoload, true).toBool());
            // The presence of the key decides, not its value: a caller that passes an empty number
            // still gets the card, and one that omits the key gets the bare box.
            if (!args.contains(keys::arg::kPatnum)) {
                box->setParent(parent);
                return box;
            }
            // card() puts the box into the group's layout, so the group owns it and is the widget
            // to hand out. The width falls back to 250.
            QGroupBox* c = card(box, args.value(keys::arg::kWidth, 250).toInt(), CardDialog::card_colour(dark),
                               OverviewBox::border_colour(dark));
            c->setParent(parent);
            // `make` builds the box with an empty first argument, so the number has to be given to
            // it here.
            box->set_patient(args.value(keys::arg::kPatnum).toString());
            return c;
        };
    };
    r.add(Host::PatientPage, keys::page::kProblemList, overview([](bool dark, bool autoload) -> OverviewBox* {
              return new ProblemListBox({}, dark, autoload);
          }));
    r.add(Host::PatientPage, keys::page::kMedication, overview([](bool dark, bool autoload) -> OverviewBox* {
              return new MedicationBox({}, dark, autoload);
          }));
    using Open = std::function<void(const QString&)>;
    const Open open = [](const QString& patnum) { show_patient(patnum); };
    r.set_service<Open>(keys::service::kShowPatient, open);
    // An opener installed earlier stays in force, so whoever wants a different one can register it
    // before this function runs. The show service above is set without such a test.
    if (!r.service<Open>(keys::service::kOpenPatient))
        r.set_service<Open>(keys::service::kOpenPatient, open);
}

} // namespace quendal
