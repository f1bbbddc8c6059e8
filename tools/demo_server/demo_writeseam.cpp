#include "tools/demo_server/demo_writeseam.h"

#include <QHash>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

const QString kLateRoute = QStringLiteral("demo-test/late-answers");

struct LateSwitch {
    QRegularExpression re;
    LateMode mode = LateMode::Late;
    int seconds = 40;
};

// The answers kept per key: "user method path key".
struct Replay {
    QHash<QString, Reply> answers;
    QSet<QString> running;
};

// Keyed by server: tests run several demos in one process.
std::mutex g_late_mutex;
std::condition_variable g_done;
QHash<const FakeServer*, LateSwitch>& late_switches()
{
    static QHash<const FakeServer*, LateSwitch> s;
    return s;
}
QHash<const FakeServer*, Replay>& replays()
{
    static QHash<const FakeServer*, Replay> r;
    return r;
}

QString replay_key(const FakeServer& server, const RecordedRequest& req)
{
    if (req.method != QLatin1String("POST"))
        return {};
    const QByteArray key = req.header("Idempotency-Key").trimmed();
    if (key.isEmpty() || key.size() > 200)
        return {};
    return server.authorizedUser(req) + QLatin1Char(' ') + req.path + QLatin1Char(' ') + QString::fromLatin1(key);
}

bool switched(const LateSwitch& sw, const RecordedRequest& req)
{
    const QString path = req.path.mid(1);
    return path != kLateRoute
        && (sw.re.match(req.method + QLatin1Char(' ') + path).hasMatch() || sw.re.match(path).hasMatch());
}

void finish_answer(const FakeServer& server, const RecordedRequest& req, Reply& reply)
{
    const QString path = req.path.mid(1);
    if (path == kLateRoute)
        return; // the switch never locks itself out
    const QString key = replay_key(server, req);
    std::lock_guard lock(g_late_mutex);
    if (!key.isEmpty()) {
        Replay& r = replays()[&server];
        if (r.running.remove(key)) {
            // Only a creation that happened is replayed: a refusal (a 401
            // before a renewed login above all) is asked again.
            if (reply.status < 400 && !reply.drop)
                r.answers.insert(key, reply);
            g_done.notify_all();
        }
    }
    const auto it = late_switches().constFind(&server);
    if (it == late_switches().cend() || !switched(*it, req))
        return;
    if (it->mode == LateMode::Drop || it->mode == LateMode::Reset)
        reply.drop = true;
    else if (it->mode == LateMode::Trickle)
        reply.trickleMs = 100;
    else
        reply.delayMs = std::max(reply.delayMs, it->seconds * 1000);
}

} // namespace

bool setLateAnswers(FakeServer& server, const QString& pattern, LateMode mode, int seconds, QString* error)
{
    LateSwitch sw{QRegularExpression(QRegularExpression::anchoredPattern(pattern)), mode, seconds};
    if (!pattern.isEmpty() && !sw.re.isValid()) {
        if (error)
            *error = sw.re.errorString();
        return false;
    }
    if (seconds < 1 || seconds > 600) {
        if (error)
            *error = QStringLiteral("Sekunden zwischen 1 und 600 erwartet");
        return false;
    }
    std::lock_guard lock(g_late_mutex);
    if (pattern.isEmpty())
        late_switches().remove(&server);
    else
        late_switches().insert(&server, sw);
    return true;
}

std::optional<Reply> resetReply(const FakeServer& server, const RecordedRequest& request)
{
    std::lock_guard lock(g_late_mutex);
    const auto it = late_switches().constFind(&server);
    if (it == late_switches().cend() || it->mode != LateMode::Reset || !switched(*it, request))
        return std::nullopt;
    return Reply::dropConnection();
}

std::optional<Reply> idempotentReply(const FakeServer& server, const RecordedRequest& request)
{
    const QString key = replay_key(server, request);
    if (key.isEmpty())
        return std::nullopt;
    std::unique_lock lock(g_late_mutex);
    // The first request with this key is still being handled: its answer is ours.
    g_done.wait_for(lock, std::chrono::seconds(60), [&] { return !replays()[&server].running.contains(key); });
    Replay& r = replays()[&server];
    if (const auto it = r.answers.constFind(key); it != r.answers.cend()) {
        Reply again = *it;
        again.delayMs = 0;
        return again;
    }
    r.running.insert(key);
    return std::nullopt;
}

void installWriteSeams(FakeServer& server)
{
    server.setAnswerFilter([&server](const RecordedRequest& req, Reply& reply) { finish_answer(server, req, reply); });
}

void addLateAnswersRoute(FakeServer& server)
{
    server.on(QStringLiteral("POST"), kLateRoute, [&server](const RecordedRequest& req) {
        if (!test::isLoopbackHost(req.remoteAddress))
            return Reply::error(403, QStringLiteral("Nur von diesem Rechner."));
        const QJsonObject body = req.jsonObject();
        const QJsonValue pattern = body.value(QStringLiteral("pattern"));
        const QString mode = body.value(QStringLiteral("mode")).toString(QStringLiteral("late"));
        const QJsonValue seconds = body.value(QStringLiteral("seconds"));
        if (!req.jsonValid || !(pattern.isString() || pattern.isNull())
            || (mode != QLatin1String("late") && mode != QLatin1String("drop") && mode != QLatin1String("trickle"))
            || !(seconds.isUndefined() || seconds.isNull() || seconds.isDouble()))
            return Reply::error(400, QStringLiteral("Erwartet: {\"pattern\": \"<Regex>\", \"mode\": \"late\"|\"drop\"|\"trickle\", "
                                                    "\"seconds\": <Sekunden>}"));
        QString error;
        const int secs = seconds.isDouble() ? seconds.toInt() : 40;
        const LateMode m = mode == QLatin1String("drop")      ? LateMode::Drop
                         : mode == QLatin1String("trickle") ? LateMode::Trickle
                                                            : LateMode::Late;
        if (!setLateAnswers(server, pattern.toString(), m, secs, &error))
            return Reply::error(400, QStringLiteral("Ungültige Angabe: ") + error);
        return Reply::json(QJsonObject{{QStringLiteral("pattern"), pattern.toString()},
                                       {QStringLiteral("mode"), mode},
                                       {QStringLiteral("seconds"), secs}});
    });
}

} // namespace quendal::demo
