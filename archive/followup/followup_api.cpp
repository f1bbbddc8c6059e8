/*
 * Builds the server calls on a document's follow-up suggestions and gives callers a way to run
 * them off the GUI thread. The two writes POST their data to a path made of file name and
 * position, the read GETs the open suggestions; all three return their reply directly and share
 * one timeout. run_call takes such a call as its job, so its caller handles one reply type whether
 * the job returned or threw.
 */
#include "archive/followup/followup_api.h"

#include "core/clock.h"
#include "core/net/urlcodec.h"
#include "core/worker_keeper.h"

#include <QJsonObject>

#include <exception>

namespace quendal::followup {

using namespace std::chrono_literals;

namespace {

// 20 s; tests shorten it.
std::chrono::milliseconds call_timeout()
{
    return std::chrono::milliseconds(interval_ms("followup.TIMEOUT", 20000));
}

// File "a/b", index 2 and "task" give "patfiles/a%2Fb/followups/2/task".
QString followup_path(const QString& file, int index, const char* what)
{
    // encode_segment leaves no "/" in the file name: it stays one segment.
    // Joined, not arg()-filled: the encoded name holds "%2F" and the like.
    return QStringLiteral("patfiles/") + encode_segment(file) + QStringLiteral("/followups/") + QString::number(index)
           + QLatin1Char('/') + QLatin1String(what);
}

}  // namespace

servcon::ApiReply followup_to_task(const QString& file, int index, const QJsonObject& data, const QString& action)
{
    QJsonObject body = data;
    // A given action replaces an "action" already in `data`; an empty one leaves `data` as it is.
    if (!action.isEmpty())
        body[QStringLiteral("action")] = action;
    return servcon::_record_api(QStringLiteral("POST"), followup_path(file, index, "task"), {}, body, call_timeout());
}

servcon::ApiReply followup_dismiss(const QString& file, int index, bool dismissed, const QString& action)
{
    QJsonObject body{{QStringLiteral("dismissed"), dismissed}};
    if (!action.isEmpty())
        body[QStringLiteral("action")] = action;
    return servcon::_record_api(QStringLiteral("POST"), followup_path(file, index, "dismiss"), {}, body, call_timeout());
}

servcon::ApiReply open_followups(const std::optional<QString>& patnum)
{
    QJsonObject params;
    // An empty number counts as none: no filter is sent.
    if (patnum && !patnum->isEmpty())
        params[QStringLiteral("patnum")] = *patnum;
    return servcon::_record_api(QStringLiteral("GET"), QStringLiteral("followups/open"), params, QJsonValue(), call_timeout());
}

void run_call(QObject* receiver, std::function<servcon::ApiReply()> job,
              std::function<void(const servcon::ApiReply&)> deliver)
{
    WorkerKeeper::instance().run<servcon::ApiReply>(
        receiver,
        [job = std::move(job)] {
            // An exception becomes an ordinary reply here on the worker, so `deliver` still gets
            // an answer and the caller can end its busy state.
            try {
                return job();
            } catch (const std::exception& e) {
                servcon::ApiReply failed;
                failed.value = QJsonObject{
                    {QStringLiteral("error"), QStringLiteral("Unerwarteter Fehler: %1").arg(QString::fromUtf8(e.what()))}};
                return failed;
            } catch (...) {
                servcon::ApiReply failed;
                failed.value = QJsonObject{{QStringLiteral("error"), QStringLiteral("Unerwarteter Fehler: unbekannt")}};
                return failed;
            }
        },
        [deliver = std::move(deliver)](servcon::ApiReply reply) { deliver(reply); });
}

}  // namespace quendal::followup
