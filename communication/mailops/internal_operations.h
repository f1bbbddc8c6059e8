#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// What the E-Mail tab changes on internal messages (InternalMessage records
// of "localmail"), blocking, for a worker.
namespace quendal::mail {

// Sets `read` to the local time "yyyy-MM-dd hh:mm" and sends the whole
// record with PATCH localmail/<id>, only when it has no `read` yet. True
// when the mark was sent and accepted; failures are only logged.
bool mark_internal_mail_as_read(QJsonObject& message);

// Takes the message out of the recipient's inbox: `delreceiver` true, PATCH
// localmail/<id> with the whole record. Nothing on success, else the German
// error text ("E-Mail hat keine ID", "Fehler beim Löschen: <answer>"). A
// PATCH without answer sets *unknown (when given) and gives the text that
// it is unclear whether it arrived.
std::optional<QString> delete_internal_email(const QJsonObject& message, bool* unknown = nullptr);

// DELETE localmail/<id>; any status but 200 is a failure. A DELETE without
// answer sets *unknown (when given).
bool delete_internal_message(const QString& id, bool* unknown = nullptr);

} // namespace quendal::mail
