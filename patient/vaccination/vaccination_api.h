#pragma once

#include "core/net/servcon.h"

#include <QDate>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// The vaccination record's requests; each answers the server's JSON or an
// ErrorReply with a German `error`.
namespace quendal::servcon {

ApiReply vaccinations(qint64 patnum);
ApiReply vaccination_create(qint64 patnum, const QJsonObject& data);
ApiReply vaccination_update(qint64 id, const QJsonObject& data);
ApiReply vaccination_delete(qint64 id);
// Multipart: one part "files" per path (base name, content type by the
// name), the field "source". 120 s ("vaccination.UPLOAD_TIMEOUT"); a 401
// renews the session once and sends again with the new token.
ApiReply vaccination_upload(qint64 patnum, const QStringList& paths, const QString& source = QStringLiteral("praxis"));
ApiReply vaccination_scan_from_file(qint64 patnum, const QString& file);
ApiReply vaccination_scan_retry(qint64 scan_id);
ApiReply vaccination_scan_delete(qint64 scan_id);
// The rule key travels as one encoded path segment.
ApiReply vaccination_suggestion_reminder(qint64 patnum, const QString& key, const QJsonObject& data = {});
ApiReply vaccination_suggestion_dismiss(qint64 patnum, const QString& key, bool restore);
ApiReply vaccinations_travel(qint64 patnum, const std::optional<QDate>& on = std::nullopt);
ApiReply vaccine_catalog();

} // namespace quendal::servcon
