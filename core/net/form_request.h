#pragma once

#include "core/net/servcon.h"

#include <QList>
#include <QPair>
#include <QString>

namespace quendal::servcon {

// POST endpoint as application/x-www-form-urlencoded, the fields encoded
// like query values, with the bearer token and the 401 rule; the JSON
// answer read as by send_request.
using FormFields = QList<QPair<QString, QString>>;
ApiReply send_form(const QString& endpoint, const FormFields& fields, milliseconds timeout = REQUEST_TIMEOUT);


} // namespace quendal::servcon
