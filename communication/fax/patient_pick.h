#pragma once

#include "core/net/servcon.h"

#include <QJsonObject>
#include <QString>

#include <optional>

class QWidget;

namespace quendal::fax {

// What the patient picker is opened with to file a fax.
struct PickRequest {
    QString title;
    QJsonObject patient; // the suggested patient, empty for none
    QString extracted;
    QString note;
};

// Runs the patient picker modally; the chosen patient, or nothing when it
// was cancelled or no patient was chosen.
std::optional<QJsonObject> pick_patient(QWidget* parent, const PickRequest& request);

// The task of a suggestion, through the message triage's triage_task.
servcon::ApiReply create_triage_task(const QJsonObject& proposal);

} // namespace quendal::fax
