/*
 * Sits between the route handlers and the wire for two jobs: spoiling the answers of chosen
 * requests, and answering a repeated POST from memory. resetReply and idempotentReply are asked
 * before a request is handled, finish_answer runs on its finished reply. A key that
 * idempotentReply marks as running is released in finish_answer, so neither works without the
 * other. One mutex guards both per-server tables, and the condition variable wakes requests that
 * wait for a key. finish_answer also commits the store before it confirms a change, and the
 * remembered answers are part of the kept state.
 */
#include "tools/demo_server/demo_writeseam.h"

#include "tools/demo_server/demo_store.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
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

// What setLateAnswers has set for one server. finish_answer reads `seconds` for LateMode::Late
// alone.
struct LateSwitch {
    QRegularExpression re;
    LateMode mode = LateMode::Late;
    int seconds = 40;
};

// The answers kept per key: "user path key". Kept in the demo's state, so
// that a retry after a restart is answered too; a client retries within
// minutes, so a day and a few thousand keys are plenty.
constexpr qint64 kReplayAgeMs = 24LL * 3600 * 1000;
constexpr int kReplayCount = 2000;

struct Answered {
    Reply reply;
    qint64 at = 0; // ms since the epoch
};

// A key is in `running` from idempotentReply until finish_answer takes it out, and in `answers`
// once a successful reply was stored. A refused request leaves neither behind, so its key can be
// used afresh.
struct Replay {
    QHash<QString, Answered> answers;
    QSet<QString> running;
};

// Call with g_late_mutex held. Old answers go first, by age; the count is looked at only for what
// is left.
void prune_replays(Replay& r, qint64 now)
{
    for (auto it = r.answers.begin(); it != r.answers.end();)
        it = now - it->at > kReplayAgeMs ? r.answers.erase(it) : std::next(it);
    if (r.answers.size() <= kReplayCount)
        return;
    QList<qint64> ages;
    for (const Answered& a : std::as_const(r.answers))
        ages.append(a.at);
    std::sort(ages.begin(), ages.end());
    // With 2003 answers the index is 3, so the three oldest lie before the cut and are erased.
    // Answers that share the cut's own time stay, as the loop drops strictly older ones.
    const qint64 oldestKept = ages.at(ages.size() - kReplayCount);
    for (auto it = r.answers.begin(); it != r.answers.end() && r.answers.size() > kReplayCount;)
        it = it->at < oldestKept ? r.answers.erase(it) : std::next(it);
}

// The body goes through Base64 because JSON holds text and a body is bytes. Delay, drop and
// trickle are not written: they belong to one sending.
QJsonObject replay_json(const Answered& a)
{
    QJsonArray headers;
    for (const auto& [name, value] : a.reply.headers)
        headers.append(QJsonArray{QString::fromLatin1(name), QString::fromLatin1(value)});
    return QJsonObject{{QStringLiteral("status"), a.reply.status},
                       {QStringLiteral("type"), QString::fromLatin1(a.reply.contentType)},
                       {QStringLiteral("headers"), headers},
                       {QStringLiteral("body"), QString::fromLatin1(a.reply.body.toBase64())},
                       {QStringLiteral("at"), a.at}};
}

// Reverse of replay_json. A record without a time reads as 0, which prune_replays then drops as
// too old.
Answered replay_of(const QJsonObject& o)
{
    Answered a;
    a.reply.status = o.value(QStringLiteral("status")).toInt(200);
    a.reply.contentType = o.value(QStringLiteral("type")).toString().toLatin1();
    for (const QJsonValue& h : o.value(QStringLiteral("headers")).toArray())
        a.reply.headers.append({h[0].toString().toLatin1(), h[1].toString().toLatin1()});
    a.reply.body = QByteArray::fromBase64(o.value(QStringLiteral("body")).toString().toLatin1());
    // Milliseconds since the epoch are about 1.7e12, far below 2^53, so the double holds them
    // exactly.
    a.at = qint64(o.value(QStringLiteral("at")).toDouble());
    return a;
}

bool may_change(const QString& method)
{
    return method != QLatin1String("GET") && method != QLatin1String("HEAD") && method != QLatin1String("OPTIONS");
}

// Keyed by server: tests run several demos in one process.
std::mutex g_late_mutex;
std::condition_variable g_done;
// Call with g_late_mutex held, like replays() below. The key is the server's address.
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

// An empty result means the request takes no part in the replay: no POST, no key, or a key over
// 200 bytes. User and path belong to the key, so the same client key from another user is another
// entry.
QString replay_key(const FakeServer& server, const RecordedRequest& req)
{
    if (req.method != QLatin1String("POST"))
        return {};
    const QByteArray key = req.header("Idempotency-Key").trimmed();
    if (key.isEmpty() || key.size() > 200)
        return {};
    return server.authorizedUser(req) + QLatin1Char(' ') + req.path + QLatin1Char(' ') + QString::fromLatin1(key);
}

// The anchored pattern is tried on both forms: "patfiles" and "POST patfiles" each match a POST to
// /patfiles.
bool switched(const LateSwitch& sw, const RecordedRequest& req)
{
    const QString path = req.path.mid(1);
    return path != kLateRoute
        && (sw.re.match(req.method + QLatin1Char(' ') + path).hasMatch() || sw.re.match(path).hasMatch());
}

// The answer filter. Its order matters: remember the answer, commit, then release the key, so that
// a waiting duplicate wakes to an answer that is already on disk.
void finish_answer(const FakeServer& server, const RecordedRequest& req, Reply& reply)
{
    const QString path = req.path.mid(1);
    if (path == kLateRoute)
        return; // the switch never locks itself out
    const QString key = replay_key(server, req);
    bool kept = false;
    if (!key.isEmpty()) {
        std::lock_guard lock(g_late_mutex);
        Replay& r = replays()[&server];
        // A replayed answer passes here too; its key is no longer running, so it is not stored
        // again with a fresh time.
        if (r.running.contains(key)) {
            // Only a creation that happened is replayed: a refusal (a 401
            // before a renewed login above all) is asked again.
            if (reply.status < 400 && !reply.drop) {
                const qint64 now = QDateTime::currentMSecsSinceEpoch();
                r.answers.insert(key, {reply, now});
                prune_replays(r, now);
                kept = true;
            }
        }
    }
    // Confirmed means on disk: the change (and its key) is written before
    // the answer leaves. A write that does not reach the disk is not
    // answered as done.
    if (may_change(req.method) && reply.status < 400) {
        // The lock is free again here: the save function for the replays takes g_late_mutex
        // itself, and a thread cannot lock a std::mutex twice.
        const auto store = storeOf(server);
        if (store && !store->commit()) {
            reply = Reply::error(507, QStringLiteral("Der Demo-Server konnte die Änderung nicht speichern "
                                                     "(Datenträger voll oder nicht beschreibbar)."));
            // The remembered success goes as well, so a retry with the same key is handled anew.
            if (kept) {
                std::lock_guard lock(g_late_mutex);
                replays()[&server].answers.remove(key);
            }
        }
    }
    // Released for refused requests too; otherwise a repeat would wait out its 60 seconds.
    std::lock_guard lock(g_late_mutex);
    if (!key.isEmpty() && replays()[&server].running.remove(key))
        g_done.notify_all();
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

// Both checks come before the lock, so a refused call changes nothing. Switching off needs valid
// seconds as well; clearLateAnswers passes the default of 40.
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

// Returns the stored answer, or marks the key as running and returns nothing; the caller then has
// to handle the request, and finish_answer releases the key.
std::optional<Reply> idempotentReply(const FakeServer& server, const RecordedRequest& request)
{
    const QString key = replay_key(server, request);
    if (key.isEmpty())
        return std::nullopt;
    // A unique_lock, because the wait gives the mutex back while it sleeps and so lets
    // finish_answer in.
    std::unique_lock lock(g_late_mutex);
    // The first request with this key is still being handled: its answer is ours.
    g_done.wait_for(lock, std::chrono::seconds(60), [&] { return !replays()[&server].running.contains(key); });
    // Fetched after the wait: other requests may have grown the table meanwhile, and a reference
    // into a QHash does not survive a rehash.
    Replay& r = replays()[&server];
    if (const auto it = r.answers.constFind(key); it != r.answers.cend()) {
        Reply again = it->reply;
        again.delayMs = 0;
        return again;
    }
    r.running.insert(key);
    return std::nullopt;
}

// The lambdas hold the server by reference, so it has to outlive them. Running keys are not saved:
// after a restart nobody would release them.
void installWriteSeams(FakeServer& server)
{
    server.setAnswerFilter([&server](const RecordedRequest& req, Reply& reply) { finish_answer(server, req, reply); });
    keepState(
        server, QStringLiteral("replays"),
        [&server]() -> QJsonValue {
            std::lock_guard lock(g_late_mutex);
            QJsonObject out;
            const Replay& r = replays()[&server];
            for (auto it = r.answers.cbegin(); it != r.answers.cend(); ++it)
                out.insert(it.key(), replay_json(*it));
            return out;
        },
        [&server](const QJsonValue& v) {
            std::lock_guard lock(g_late_mutex);
            Replay& r = replays()[&server];
            r.answers.clear();
            const QJsonObject o = v.toObject();
            for (auto it = o.begin(); it != o.end(); ++it)
                r.answers.insert(it.key(), replay_of(it.value().toObject()));
            prune_replays(r, QDateTime::currentMSecsSinceEpoch());
        });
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
        // A missing pattern is undefined and refused; null reads as an empty pattern and switches
        // off.
        if (!req.jsonValid || !(pattern.isString() || pattern.isNull())
            || (mode != QLatin1String("late") && mode != QLatin1String("drop") && mode != QLatin1String("trickle"))
            || !(seconds.isUndefined() || seconds.isNull() || seconds.isDouble()))
            return Reply::error(400, QStringLiteral("Erwartet: {\"pattern\": \"<Regex>\", \"mode\": \"late\"|\"drop\"|\"trickle\", "
                                                    "\"seconds\": <Sekunden>}"));
        QString error;
        // A fraction such as 2.5 has no int value in QJsonValue, reads as 0 and is refused by
        // setLateAnswers.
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
