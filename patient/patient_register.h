#pragma once

namespace quendal {

// Installs the patient subsystem's factories and services: the "Patient"
// tab (Host::Tab), the patient window and the editor (Host::Window, args
// patnum), the container's pages record card, notes and timeline
// (Host::PatientPage), and the services "show_patient" and, unless set, "open_patient"
// (std::function<void(const QString&)>).
void register_patient();

} // namespace quendal
