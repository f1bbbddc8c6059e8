#pragma once

#include <QJsonObject>

#include <functional>

class QWidget;

// Booking an appointment for the patient of a task that came from a
// voicemail or an online request (the task list's "Termin vergeben").
namespace quendal::booking {

// True when the task card should offer "Termin vergeben".
bool wants_appointment(const QJsonObject& task);

// The appointment dialog for the task's patient, the save with the conflict
// road, then the note on the task (and "Erledigt" when the user agrees),
// written on a worker through the save helper; `task_written` runs once
// that write has ended. True when an appointment was stored.
bool book(QWidget* parent, const QJsonObject& task, std::function<void()> task_written = {});

} // namespace quendal::booking
