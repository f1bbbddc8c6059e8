#pragma once

#include "core/edit/record_edit.h"
#include "core/net/servcon.h"

#include <QJsonObject>
#include <QString>

// The reminder requests; each answers the server's JSON or an ErrorReply.
namespace quendal::servcon {

ApiReply reminders_for_patient(qint64 patnum, bool include_done = true);
ApiReply reminder_create(qint64 patnum, const QJsonObject& record);
ApiReply reminder_update(qint64 id, const QJsonObject& changes);
// A 204 counts as success.
ApiReply reminder_delete(qint64 id);
ApiReply reminder_fire(qint64 id);
ApiReply reminders_overview(const QString& status = {}, const QString& due_to = {});
ApiReply reminder_consent(qint64 patnum);
ApiReply set_reminder_consent(qint64 patnum, bool consent);
ApiReply reminder_settings();
ApiReply save_reminder_settings(const QJsonObject& record);
// How the save helper writes the practice's reminder settings: the changes
// laid onto the settings as stored (the PUT takes them whole).
edit::Route reminder_settings_route();

} // namespace quendal::servcon
