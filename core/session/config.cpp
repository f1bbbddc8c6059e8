/*
 * Holds the session state that the whole client shares: server addresses and access token, the
 * logged-in user, the cached permissions and a few values for windows. The token lives in memory
 * under config_lock and is mirrored to the keyring after that lock is released; get_access_token
 * reads the keyring when memory has none. create_userinfo turns a token into a user record by
 * asking the server, and has_permission judges by that user's role and permission tree. Most other
 * state is guarded by state_lock, and getters hand out copies. The machine id and the version
 * texts are served at the end.
 */
#include "core/session/config.h"
#include "core/session/local_settings.h"

#include "core/clock.h"
#include "core/fileutil.h"
#include "core/net/http_client.h"
#include "core/process/logging.h"
#include "core/paths.h"
#include "core/session/secret_store.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <mutex>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <cstdio>

namespace quendal::config {

namespace {

// Diagnostics that are not log lines go to standard output.
void diag(const QString& line)
{
    const QByteArray b = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
    // Flushed at once, since standard output is buffered when it goes to a pipe or file.
    std::fflush(stdout);
}

// The keys a stored user record is guaranteed to have; empty_user and with_user_keys both fill
// them, so readers need no check for missing ones.
const QStringList kUserKeys = {QStringLiteral("id"),    QStringLiteral("username"), QStringLiteral("name"),
                               QStringLiteral("prename"), QStringLiteral("title"),  QStringLiteral("number"),
                               QStringLiteral("email"), QStringLiteral("role")};

QJsonObject default_record()
{
    return QJsonObject{
        {QStringLiteral("base_url"), QString::fromLatin1(DEFAULT_BASE_URL)},
        {QStringLiteral("access_token"), QString()},
        {QStringLiteral("token_type"), QString()},
        {QStringLiteral("local_server_ip"), QString::fromLatin1(DEFAULT_BASE_URL)},
        {QStringLiteral("vpn_server_ip"), QString()},
    };
}

QJsonObject empty_user()
{
    QJsonObject u;
    for (const QString& k : kUserKeys)
        u.insert(k, QString());
    return u;
}

// The token and the record: one re-entrant lock, as the silent re-login
// takes it through these functions while it holds its own.
std::recursive_mutex config_lock;
QJsonObject g_record = default_record();
// True once an empty token was stored. It tells "logged out" from "not loaded yet", so
// get_access_token does not bring the old token back from the keyring.
bool g_token_deleted = false;
// Counts the tokens stored, so a keyring read that ran outside the lock
// does not overwrite a token set meanwhile.
quint64 g_token_generation = 0;
// Held while the keyring is written; never while config_lock is wanted
// by a writer (mirror_token takes config_lock inside it only briefly).
std::mutex keyring_lock;

// Everything else shared between threads.
std::mutex state_lock;
QJsonObject g_user = empty_user();
QString g_serverip = QStringLiteral("0.0.0.0");
// Clears itself when the window is destroyed, so pdfdlg() then returns null instead of a dangling
// pointer.
QPointer<QWidget> g_pdfdlg;
std::optional<std::pair<QString, QString>> g_credentials;
std::atomic<int> g_newchat{0};
// Goes up when one named user replaces another; a caller can compare two readings to notice the
// change.
std::atomic<quint64> g_user_generation{0};

// The answer of the last permission request and whom it was for. Without a tree nothing has been
// fetched; an empty tree is a fetched answer and is cached like any other.
struct PermissionCache {
    qint64 fetched_ms = 0;
    QString username;
    std::optional<QJsonObject> tree;
};
PermissionCache g_permissions;

QString keyring_service()
{
    return QString::fromLatin1(KEYRING_SERVICE);
}

QString keyring_account()
{
    return QString::fromLatin1(KEYRING_USERNAME);
}

void save_token(const QString& token)
{
    if (token.isEmpty())
        return;
    const SecretResult r = secret_store()->set(keyring_service(), keyring_account(), token);
    // A locked keyring that may not be opened now is expected; stay quiet.
    if (r.ok() || r.status == SecretResult::Status::Locked)
        return;
    diag(QStringLiteral("Warnung: Token konnte nicht im Keyring gespeichert werden: %1").arg(r.error));
}

// Returns an empty text both when no token is stored and when the keyring fails; only the failure
// prints a warning.
QString load_token()
{
    const SecretResult r = secret_store()->get(keyring_service(), keyring_account());
    if (r.ok())
        return r.value;
    if (r.status != SecretResult::Status::NotFound)
        diag(QStringLiteral("Warnung: Token konnte nicht aus Keyring geladen werden: %1").arg(r.error));
    return {};
}

// An entry that is already gone counts as deleted.
void delete_token()
{
    const SecretResult r = secret_store()->remove(keyring_service(), keyring_account());
    if (r.ok() || r.status == SecretResult::Status::NotFound)
        return;
    diag(QStringLiteral("Warnung: Token konnte nicht aus Keyring gelöscht werden: %1").arg(r.error));
}

// Caller holds config_lock: memory only. The keyring follows through
// mirror_token once the lock is let go.
void store_token_locked(const QString& token)
{
    g_record.insert(QStringLiteral("access_token"), token);
    g_token_deleted = token.isEmpty();
    // Raised for deletions too, so a keyring read still under way cannot put a removed token back.
    ++g_token_generation;
}

// Writes the token's current state to the keyring, outside config_lock: a
// locked keyring may take seconds to answer, and every request reads the
// token under that lock. One writer at a time, each writing the newest
// state, so the keyring ends with the last token set whatever the order.
void mirror_token()
{
    // Must not be called with config_lock held: one thread would then wait for keyring_lock while
    // the writer holding that waits for config_lock.
    std::lock_guard writer(keyring_lock);
    QString token;
    bool deleted = false;
    {
        std::lock_guard lock(config_lock);
        token = g_record.value(QStringLiteral("access_token")).toString();
        deleted = g_token_deleted;
    }
    // With no token in memory and none deleted, the keyring stays untouched, because it may hold a
    // token that has not been loaded yet.
    if (deleted)
        delete_token();
    else if (!token.isEmpty())
        save_token(token);
}

// Runs the values of kUserKeys through json_text and adds the keys that are missing; other fields
// of the record stay as they came.
QJsonObject with_user_keys(QJsonObject record)
{
    for (const QString& k : kUserKeys)
        record.insert(k, json_text(record.value(k)));
    return record;
}

} // namespace

// The keys update_config accepts; it refuses any other with KeyError.
const QStringList& config_keys()
{
    static const QStringList keys = {QStringLiteral("base_url"), QStringLiteral("access_token"),
                                     QStringLiteral("token_type"), QStringLiteral("local_server_ip"),
                                     QStringLiteral("vpn_server_ip")};
    return keys;
}

// Permissions that open patient data. has_permission grants them only if "daten.akten" is granted
// as well.
const QStringList& data_permission_keys()
{
    static const QStringList keys = {
        QStringLiteral("tabs.patient"),           QStringLiteral("tabs.archiv"),
        QStringLiteral("tabs.tropmed"),           QStringLiteral("toolbar.search"),
        QStringLiteral("toolbar.export_patient"), QStringLiteral("toolbar.hausbesuch"),
        QStringLiteral("menu.patient.exportieren"), QStringLiteral("menu.hausbesuch.oeffnen"),
        QStringLiteral("menu.hausbesuch.neu"),
    };
    return keys;
}

KeyError::KeyError(const QString& k)
    : std::out_of_range(("unbekannter Konfigurationsschlüssel: " + k).toStdString()), key(k)
{
}

QJsonObject record()
{
    std::lock_guard lock(config_lock);
    return g_record;
}

// Reads memory only. An unknown key gives an empty text, and "access_token" is not fetched from
// the keyring here, unlike in get_access_token.
QString value(const QString& key)
{
    std::lock_guard lock(config_lock);
    return g_record.value(key).toString();
}

QString base_url()
{
    std::lock_guard lock(config_lock);
    return g_record.value(QStringLiteral("base_url")).toString();
}

// Answers from memory when it can. Otherwise it asks the keyring, which may block, and keeps what
// it finds for the next call.
QString get_access_token()
{
    quint64 generation = 0;
    {
        std::lock_guard lock(config_lock);
        const QString token = g_record.value(QStringLiteral("access_token")).toString();
        if (!token.isEmpty() || g_token_deleted)
            return token;
        generation = g_token_generation;
    }
    // The keyring is asked without the lock: other threads' requests go on.
    const QString stored = load_token();
    std::lock_guard lock(config_lock);
    // Someone stored or deleted a token during the keyring read, so memory is newer. If the
    // generation was 4 before the read and is 5 now, the keyring's answer is dropped.
    if (g_token_generation != generation)
        return g_record.value(QStringLiteral("access_token")).toString();
    // Stored without raising the generation, as this is the token the keyring already has and not
    // a new one.
    if (!stored.isEmpty())
        g_record.insert(QStringLiteral("access_token"), stored);
    return stored;
}

void set_access_token(const QString& token)
{
    keep_access_token(token);
    mirror_token();
}

// Changes memory only, so it does not wait for the keyring; mirror_access_token has to follow for
// the token to outlast the process.
void keep_access_token(const QString& token)
{
    std::lock_guard lock(config_lock);
    store_token_locked(token);
}

void mirror_access_token()
{
    mirror_token();
}

// Applies the pairs in order. An unknown key throws KeyError, and the pairs before it stay
// applied.
void update_config(std::initializer_list<std::pair<QString, QString>> pairs)
{
    bool token_changed = false;
    // The keyring follows even when a later key is refused.
    struct Mirror {
        bool& changed;
        ~Mirror()
        {
            if (changed)
                mirror_token();
        }
    } mirror{token_changed};
    // Declared after mirror on purpose: locals are destroyed in reverse order, so the lock is
    // released before mirror writes to the keyring, also when KeyError is thrown.
    std::lock_guard lock(config_lock);
    for (const auto& [key, val] : pairs) {
        if (!config_keys().contains(key))
            throw KeyError(key);
        if (key == QLatin1String("access_token")) {
            store_token_locked(val);
            token_changed = true;
        } else {
            g_record.insert(key, val);
        }
    }
}

// Both parts are needed; if either is empty, the stored pair is cleared.
void set_session_credentials(const QString& username, const QString& password)
{
    std::lock_guard lock(state_lock);
    if (!username.isEmpty() && !password.isEmpty())
        g_credentials = std::make_pair(username, password);
    else
        g_credentials.reset();
}

std::optional<std::pair<QString, QString>> get_session_credentials()
{
    std::lock_guard lock(state_lock);
    return g_credentials;
}

QJsonObject user()
{
    std::lock_guard lock(state_lock);
    return g_user;
}

void set_user(const QJsonObject& record)
{
    const QJsonObject u = with_user_keys(record);
    std::lock_guard lock(state_lock);
    // The first login is nobody's successor.
    const QString before = g_user.value(QStringLiteral("username")).toString();
    // From no user to "anna" the count stays 0, and from "anna" to "ben" it becomes 1. Storing
    // "anna" again, for example with fresh data, changes nothing.
    if (!before.isEmpty() && u.value(QStringLiteral("username")).toString() != before)
        ++g_user_generation;
    g_user = u;
}

quint64 user_generation()
{
    return g_user_generation.load();
}

// Finds the user name in the token, fetches that user's record from the server and stores it.
// Blocks for the request; on every failure it returns false and leaves the current user as it was.
bool create_userinfo()
{
    const QString token = value(QStringLiteral("access_token"));
    if (token.isEmpty())
        return false;

    // A JSON Web Token has the form header.payload.signature, and the claims are the
    // base64url-encoded second part. If that part is missing or cannot be decoded, claims stays
    // empty and the name check below ends the call.
    const QList<QByteArray> parts = token.toLatin1().split('.');
    QJsonObject claims;
    if (parts.size() >= 2) {
        const auto decoded = QByteArray::fromBase64Encoding(
            parts.at(1), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
        if (decoded)
            claims = parse_json(*decoded).value_or(QJsonValue()).toObject();
    }
    QString name = json_text(claims.value(QStringLiteral("sub")));
    if (name.isEmpty())
        name = json_text(claims.value(QStringLiteral("user")));
    if (name.isEmpty()) {
        diag(QStringLiteral("create_userinfo: Fehler - Token enthält keinen Benutzernamen"));
        return false;
    }

    http::Request req;
    // Encoded as one path segment, so that a slash or a space in the name cannot change the path.
    req.url = base_url() + QStringLiteral("username/") + encode_segment(name);
    req.headers = {{"Authorization", "Bearer " + token.toUtf8()}};
    req.timeout = std::chrono::milliseconds(interval_ms("servcon.REQUEST_TIMEOUT", int(servcon::REQUEST_TIMEOUT.count())));
    const http::Result r = http::perform(req);
    if (!r.answered()) {
        diag(QStringLiteral("create_userinfo: Netzwerkfehler - %1").arg(r.error));
        return false;
    }
    if (r.response.status == 401) {
        diag(QStringLiteral("create_userinfo: 401 Unauthorized - Token ungültig"));
        return false;
    }
    // Parsed before the general status check, so an error answer without JSON is reported as "kein
    // JSON" and not by its status.
    const std::optional<QJsonValue> body = r.response.json();
    if (!body) {
        diag(QStringLiteral("create_userinfo: Fehler - Antwort ist kein JSON"));
        return false;
    }
    if (r.response.status >= 400) {
        diag(QStringLiteral("create_userinfo: Server-Fehler %1").arg(r.response.status));
        return false;
    }
    set_user(body->toObject());
    return true;
}

QString serverip()
{
    std::lock_guard lock(state_lock);
    return g_serverip;
}

void set_serverip(const QString& host)
{
    std::lock_guard lock(state_lock);
    g_serverip = host;
}

QWidget* pdfdlg()
{
    std::lock_guard lock(state_lock);
    return g_pdfdlg.data();
}

void set_pdfdlg(QWidget* window)
{
    std::lock_guard lock(state_lock);
    g_pdfdlg = window;
}

int newchat()
{
    return g_newchat.load();
}

void set_newchat(int count)
{
    g_newchat.store(count);
}

int add_newchat(int delta)
{
    // fetch_add returns the count before the addition; with 3 unread and a delta of 2 the result
    // is 5.
    return g_newchat.fetch_add(delta) + delta;
}

namespace {
// Separate from state_lock because reset_for_tests calls set_local while holding that one, and
// std::mutex cannot be locked twice by the same thread.
std::mutex g_local_lock;
QJsonObject g_local{{QStringLiteral("gateway_url"), QJsonValue()}};
} // namespace

QJsonObject local()
{
    std::lock_guard lock(g_local_lock);
    return g_local;
}

void set_local(const QJsonObject& settings)
{
    std::lock_guard lock(g_local_lock);
    g_local = settings;
}

QString letterhead_file()
{
    return home_dir() + QStringLiteral("/quendal/briefkopf.docx");
}

QString version()
{
    return version::get_version();
}

namespace {

// Returns the user's permission tree from the cache, or asks the server when the entry is too old
// or belongs to another user. Without a user or a token the result is empty and is not cached.
QJsonObject permission_tree()
{
    const QString username = user().value(QStringLiteral("username")).toString();
    const qint64 now = clock().now_msecs();
    {
        std::lock_guard lock(state_lock);
        const PermissionCache& c = g_permissions;
        if (c.tree && c.username == username && now - c.fetched_ms < qint64(PERMISSION_CACHE_SECONDS) * 1000)
            return *c.tree;
    }
    if (username.isEmpty() || get_access_token().isEmpty())
        return {};
    QJsonObject tree;
    // Asked without state_lock, so a slow server does not hold up other threads reading the user
    // or other state.
    const QJsonValue answer = servcon::get_jsondata(QStringLiteral("settings/permissions/me"), QString());
    const QJsonValue perms = answer.toObject().value(QStringLiteral("permissions"));
    if (perms.isObject())
        tree = perms.toObject();
    std::lock_guard lock(state_lock);
    // The age counts from before the request. Keeping the user name with the tree stops the next
    // user from getting this one's permissions.
    g_permissions = {now, username, tree};
    return tree;
}

} // namespace

// Checks in this order: the admin role grants everything, patient data also needs "daten.akten",
// and then the tree decides.
bool has_permission(const QString& permission_key)
{
    if (user().value(QStringLiteral("role")).toString().toLower() == QLatin1String("admin"))
        return true;
    // The recursion ends after one step, since "daten.akten" is not itself in
    // data_permission_keys.
    if (data_permission_keys().contains(permission_key) && !has_permission(QStringLiteral("daten.akten")))
        return false;
    QJsonValue node = permission_tree();
    // Follows the key part by part: "tabs.patient" looks up "tabs", then "patient" inside it. With
    // {"tabs": {"patient": false}} the result is false; with {"tabs": {}} the part is missing and
    // the result is true.
    for (const QString& part : permission_key.split(QLatin1Char('.'))) {
        if (!node.isObject() || !node.toObject().contains(part))
            return true;
        node = node.toObject().value(part);
    }
    // Only an explicit false at the end of the path denies; a key that stops at a group or at
    // another type is granted.
    return node.isBool() ? node.toBool() : true;
}

void reset_permission_cache()
{
    std::lock_guard lock(state_lock);
    g_permissions = {};
}

bool isValid()
{
    return true;
}

bool get_userpatched()
{
    return false;
}

// Looks in the resources folder beside the program first. A build with QUENDAL_SOURCE_RESOURCES
// uses that folder if the first is absent, and the current folder is the last resort when no base
// is known. Whether the requested file exists is left to the caller.
QString resource_path(const QString& relative_path)
{
    QString base;
    if (QCoreApplication::instance())
        base = QCoreApplication::applicationDirPath() + QStringLiteral("/resources");
#ifdef QUENDAL_SOURCE_RESOURCES
    if (base.isEmpty() || !QFileInfo(base).isDir())
        base = QStringLiteral(QUENDAL_SOURCE_RESOURCES);
#endif
    if (base.isEmpty())
        base = QDir::currentPath();
    return QDir::cleanPath(base + QLatin1Char('/') + relative_path);
}

// Restores the starting values in memory; the keyring is not touched. The two locks are taken one
// after the other, never nested.
void reset_for_tests()
{
    {
        std::lock_guard lock(config_lock);
        g_record = default_record();
        g_token_deleted = false;
    }
    std::lock_guard lock(state_lock);
    g_user = empty_user();
    g_serverip = QStringLiteral("0.0.0.0");
    g_pdfdlg = nullptr;
    g_credentials.reset();
    g_permissions = {};
    g_newchat.store(0);
    set_local(QJsonObject{{QStringLiteral("gateway_url"), QJsonValue()}});
}

} // namespace quendal::config

namespace quendal::wsuuid {

namespace {
std::mutex id_lock;
QStringList g_files = {QStringLiteral("/var/lib/dbus/machine-id"), QStringLiteral("/etc/machine-id")};
std::optional<QString> g_id;
} // namespace

// Returns the trimmed content of the first file that can be opened. The files are read on the
// first call only, and later calls return the remembered text.
QString p()
{
    std::lock_guard lock(id_lock);
    if (!g_id) {
        // Set before the search, so that a failed search is remembered as an empty id and not
        // repeated on every call.
        g_id = QString();
        for (const QString& path : g_files) {
            QFile f(path);
            if (f.open(QIODevice::ReadOnly)) {
                g_id = QString::fromUtf8(f.readAll()).trimmed();
                break;
            }
        }
    }
    return *g_id;
}

void set_machine_id_files(const QStringList& files)
{
    std::lock_guard lock(id_lock);
    g_files = files;
    // Forgets the remembered id, so the next call of p() reads the new files.
    g_id.reset();
}

} // namespace quendal::wsuuid

namespace quendal::version {

QString get_version()
{
    return QString::fromLatin1(VERSION);
}

QString get_full_version()
{
    // Each arg() fills the lowest-numbered marker left, so the calls have to keep the order
    // version, build number, date.
    return QStringLiteral("%1 (Build %2, %3)").arg(get_version()).arg(BUILD_NUMBER).arg(QLatin1String(BUILD_DATE));
}

} // namespace quendal::version
