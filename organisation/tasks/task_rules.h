#pragma once

#include "organisation/dashboard/dashboard_logic.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// What the task list decides without widgets: the patient text, the origin
// of a task, the filters, the order, the card's buttons and the bodies of
// the writes.
namespace quendal::tasks {

// "<name>, <prename>[ (geb. DD.MM.YYYY)] · Nr. <patnum>"; empty without patnum.
QString patient_label(const QJsonObject& task, bool with_birthday = true);

// "online_request", "voicemail", another source_type word, or empty.
QString task_source(const QJsonObject& task);

// The stored deadline as a zone-free clock time ("Z" and offsets dropped,
// as the dashboard reads them); nullopt when missing or unreadable.
std::optional<QDateTime> deadline_of(const QJsonObject& task);
bool is_done(const QJsonObject& task);
bool is_overdue(const QJsonObject& task, const QDateTime& now);
bool is_due_soon(const QJsonObject& task, const QDateTime& now);

// Entry indexes of the two filter boxes (the labels are translated).
enum StatusFilter { AllStates = 0, Open, InProgress, Done, Overdue };
enum AssignmentFilter { AllAssignments = 0, AssignedToMe, CreatedByMe };

struct Filters {
    QString search;
    int status = AllStates;
    int assignment = AllAssignments;
};

bool passes(const QJsonObject& task, const Filters& filters, const QJsonObject& user,
            const dashboard::GroupIds& group_ids, const QDateTime& now);

// The shown list: the tasks that pass, in the given order, "Erledigt" last.
QJsonArray shown_tasks(const QJsonArray& tasks, const Filters& filters, const QJsonObject& user,
                       const QJsonArray& groups, const QDateTime& now);

// The card's buttons by origin, in their order.
enum class Action { Edit, Reply, Listen, Book, Document, Fax, Share, Toggle, Delete };
QList<Action> card_actions(const QJsonObject& task);

// PATCH bodies.
QJsonObject share_body(const QJsonObject& task, const QJsonObject& share);
QJsonObject toggle_body(const QJsonObject& task);

} // namespace quendal::tasks
