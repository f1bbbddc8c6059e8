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
// road on a worker (made once: one without answer is looked for in the
// calendar), then the note on the task (and "Erledigt" when the user
// agrees), written on a worker through the save helper. The call returns
// once the dialog closed; `finished` runs on the GUI thread when it ended:
// true once an appointment was stored and the note's write ended, false when
// none was stored (cancelled, declined, refused: said so). While an
// appointment of `parent` is being stored, another booking sends nothing.
void book(QWidget* parent, const QJsonObject& task, std::function<void(bool booked)> finished = {});

} // namespace quendal::booking
