#include "core/session/user_prefs.h"

#include "core/session/config.h"
#include "core/fileutil.h"
#include "core/session/legacy_dashboard_config.h"
#include "core/process/logging.h"
#include "core/paths.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/worker_keeper.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QMutex>
#include <QRecursiveMutex>
#include <QWaitCondition>

#include <deque>
#include <optional>

namespace quendal::user_prefs {

namespace {

const Logger& user_prefs_log()
{
    static const Logger l("user_prefs");
    return l;
}

// ---- the server side ------------------------------------------------------

// The stored preferences, or nullopt when the server was not reached (a
// refused or failed request answers an empty record, a 404 included).
std::optional<QJsonObject> fetch_preferences()
{
    const QJsonValue answer = servcon::get_jsondata(QLatin1String(ENDPOINT), QStringLiteral(""));
    const QJsonValue prefs = answer.toObject().value(QStringLiteral("preferences"));
    if (!prefs.isObject())
        return std::nullopt;
    return prefs.toObject();
}

// PATCH of the changed keys: the server's new state (empty when its answer
// holds none), or nullopt when it refused or did not answer.
std::optional<QJsonObject> send_patch(const QJsonObject& changes)
{
    // An empty answer is a PATCH's success; another page is no confirmation.
    const servcon::ApiReply r = servcon::patch_jsondata(QLatin1String(ENDPOINT), QStringLiteral(""), changes);
    if (!r.ok) {
        user_prefs_log().warning(QStringLiteral("Benutzer-Einstellungen nicht gespeichert: %1").arg(r.error()));
        return std::nullopt;
    }
    return r.object().value(QStringLiteral("preferences")).toObject();
}

// This workstation's chat bubble colour, kept in its settings before it
// became a preference.
QString workstation_bubble_color()
{
    const QString p = wsuuid::p();
    if (p.isEmpty())
        return {};
    const QJsonValue settings =
        servcon::get_jsondata(QStringLiteral("settings/system"), encode_segment(p));
    return settings.toObject().value(QStringLiteral("bubble_color")).toString();
}

// ---- state ----------------------------------------------------------------

struct State {
    QRecursiveMutex lock;
    QString key; // null until loaded
    QJsonObject prefs;
    bool loaded = false;
    bool online = false;
};

State& state()
{
    static State s;
    return s;
}

// One worker sends the queued changes in order; it ends when the queue is
// empty and is started again by the next change.
struct SyncQueue {
    QMutex lock;
    QWaitCondition idle;
    std::deque<QJsonObject> pending;
    bool running = false;
};

SyncQueue& sync_queue()
{
    static SyncQueue q;
    return q;
}

void drain()
{
    SyncQueue& q = sync_queue();
    for (;;) {
        QJsonObject changes;
        {
            QMutexLocker lock(&q.lock);
            if (q.pending.empty()) {
                q.running = false;
                q.idle.wakeAll();
                return;
            }
            changes = std::move(q.pending.front());
            q.pending.pop_front();
        }
        // The answer is not applied: memory keeps the caller's values.
        send_patch(changes);
    }
}

void enqueue(const QJsonObject& changes)
{
    SyncQueue& q = sync_queue();
    QMutexLocker lock(&q.lock);
    q.pending.push_back(changes);
    if (!q.running) {
        q.running = true;
        WorkerKeeper::instance().start(drain, QStringLiteral("user_prefs-sync"));
    }
}

// Caller holds the state lock.
void write_local_copy()
{
    const State& s = state();
    const QString path = cache_file();
    QJsonObject file = read_json_object(path);
    QJsonObject users = file.value(QStringLiteral("users")).toObject();
    // Unchanged since the last start: no rewrite (and no fsync on the GUI thread).
    if (users.contains(s.key) && users.value(s.key) == QJsonValue(s.prefs))
        return;
    users.insert(s.key, s.prefs);
    file.insert(QStringLiteral("users"), users);
    ensure_private_dir(config_dir());
    QString error;
    if (!write_json_file(path, file, true, &error))
        user_prefs_log().error(QStringLiteral("Benutzer-Einstellungen: Kopie nicht geschrieben: %1").arg(error));
}

QJsonObject local_copy(const QString& key)
{
    return read_json_object(cache_file()).value(QStringLiteral("users")).toObject().value(key).toObject();
}

bool is_blank(const QJsonValue& v)
{
    return v.isNull() || v.isUndefined() || (v.isString() && v.toString().isEmpty());
}

// What older clients kept on this workstation, for a user whose server has
// no preferences yet.
QJsonObject collect_legacy_values(const QString& key)
{
    QJsonObject values;
    const QJsonObject settings = read_json_object(config_dir() + QStringLiteral("/settings.json"));
    for (const QString& k : legacy_keys()) {
        const QJsonValue v = settings.value(k);
        if (!is_blank(v))
            values.insert(k, v);
    }
    const QJsonObject dashboard = load_user_config_from_file(key);
    if (!dashboard.isEmpty())
        values.insert(QStringLiteral("dashboard"), dashboard);
    const QString bubble = workstation_bubble_color();
    if (!bubble.isEmpty())
        values.insert(QStringLiteral("chat_bubble_color"), bubble);
    const QJsonObject copy = local_copy(key);
    for (auto it = copy.constBegin(); it != copy.constEnd(); ++it)
        values.insert(it.key(), it.value());
    return values;
}

} // namespace

QString cache_file()
{
    return config_dir() + QStringLiteral("/user_prefs.json");
}

QStringList legacy_keys()
{
    return {QStringLiteral("language"), QStringLiteral("pdf_layout"), QStringLiteral("speech_speed")};
}

QString user_key()
{
    const QJsonObject u = config::user();
    QString user = u.value(QStringLiteral("username")).toVariant().toString();
    if (user.isEmpty())
        user = u.value(QStringLiteral("id")).toVariant().toString();
    if (user.isEmpty())
        user = QStringLiteral("unbekannt");
    QString server = config::value(QStringLiteral("base_url")).trimmed();
    while (server.endsWith(QLatin1Char('/')))
        server.chop(1);
    return server.isEmpty() ? user : user + QLatin1Char('@') + server;
}

bool is_loaded()
{
    QMutexLocker lock(&state().lock);
    return state().loaded;
}

bool is_online()
{
    QMutexLocker lock(&state().lock);
    return state().online;
}

QJsonValue get(const QString& key, const QJsonValue& fallback)
{
    QMutexLocker lock(&state().lock);
    const QJsonValue v = state().prefs.value(key);
    return v.isNull() || v.isUndefined() ? fallback : v;
}

void set(const QString& key, const QJsonValue& value, bool sync)
{
    update(QJsonObject{{key, value.isUndefined() ? QJsonValue() : value}}, sync);
}

void update(const QJsonObject& changes, bool sync)
{
    QMutexLocker lock(&state().lock);
    State& s = state();
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
        if (it.value().isNull() || it.value().isUndefined())
            s.prefs.remove(it.key());
        else
            s.prefs.insert(it.key(), it.value());
    }
    if (!s.key.isNull())
        write_local_copy();
    // Queued under the state lock, so the server sees the changes in the
    // order memory took them.
    if (sync && s.loaded && !changes.isEmpty())
        enqueue(changes);
}

QJsonObject all_prefs()
{
    QMutexLocker lock(&state().lock);
    return state().prefs;
}

void reset()
{
    QMutexLocker lock(&state().lock);
    State& s = state();
    s.key = QString();
    s.prefs = QJsonObject();
    s.loaded = false;
    s.online = false;
}

QJsonObject load()
{
    const QString key = user_key();
    const std::optional<QJsonObject> fetched = fetch_preferences();
    const bool online = fetched.has_value();
    QJsonObject prefs;
    QJsonObject migrated;
    if (online) {
        prefs = *fetched;
        if (prefs.isEmpty()) {
            const QJsonObject legacy = collect_legacy_values(key);
            if (!legacy.isEmpty()) {
                QStringList keys = legacy.keys();
                keys.sort();
                user_prefs_log().info(QStringLiteral("Benutzer-Einstellungen: übernehme lokale Werte (%1)")
                                     .arg(keys.join(QStringLiteral(", "))));
                // Sent by the sync worker like any change: the login goes on
                // with the values it just took over.
                migrated = legacy;
                prefs = legacy;
            }
        }
    } else {
        prefs = local_copy(key);
        user_prefs_log().warning(
            QStringLiteral("Benutzer-Einstellungen: Server nicht erreichbar, nehme die Kopie vom letzten Mal"));
    }

    QMutexLocker lock(&state().lock);
    State& s = state();
    s.key = key;
    s.prefs = prefs;
    s.loaded = true;
    s.online = online;
    write_local_copy();
    if (!migrated.isEmpty())
        enqueue(migrated);
    return s.prefs;
}

bool wait_synced(std::chrono::milliseconds bound)
{
    SyncQueue& q = sync_queue();
    QDeadlineTimer deadline(bound);
    QMutexLocker lock(&q.lock);
    while (q.running || !q.pending.empty()) {
        if (!q.idle.wait(&q.lock, deadline))
            return !q.running && q.pending.empty();
    }
    return true;
}

} // namespace quendal::user_prefs
