#pragma once

#include "core/net/servcon.h"

#include <QJsonObject>

namespace quendal::servcon {

// POST "support/report" with the SupportReport as body; 45 s
// ("support.REPORT_TIMEOUT"). The server's answer ({issue, repeat}) or an
// ErrorReply; never throws. The report itself is never logged.
ApiReply send_support_report(const QJsonObject& report);

} // namespace quendal::servcon
