/*
 * Posts a finished report to the server and hands back the reply; an exception on the way becomes
 * a reply whose value holds the error text.
 */
#include "administration/bugreport/support_api.h"

#include "core/clock.h"
#include "core/console.h"

namespace quendal::servcon {

ApiReply send_support_report(const QJsonObject& report)
{
    try {
        return _record_api(QStringLiteral("POST"), QStringLiteral("support/report"), {}, report,
                           milliseconds(interval_ms("support.REPORT_TIMEOUT", 45000)));
    } catch (...) {
        ApiReply failed;
        failed.value = QJsonObject{{QStringLiteral("error"), what_of_current()}};
        return failed;
    }
}

} // namespace quendal::servcon
