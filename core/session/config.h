#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <utility>

class QWidget;

// Process-wide configuration and session state: server address, session
// token (memory, mirrored in the keyring), the logged-in user, workstation
// identity, the shared document viewer, the unseen-chat counter and the
// permission check. Every value here may be read from any thread.
namespace quendal::config {

inline constexpr const char* KEYRING_SERVICE = "Quendal-Client";
inline constexpr const char* KEYRING_USERNAME = "access_token";
inline constexpr int PERMISSION_CACHE_SECONDS = 60;
inline constexpr const char* DEFAULT_BASE_URL = "http://localhost:8000/";

// Keys that first need the data permission "daten.akten".
const QStringList& data_permission_keys();

// The keys update_config accepts.
const QStringList& config_keys();

// update_config met a key it does not know.
class KeyError : public std::out_of_range {
public:
    explicit KeyError(const QString& key);
    QString key;
};

// A copy of the configuration record (base_url, access_token, token_type,
// local_server_ip, vpn_server_ip).
QJsonObject record();
// One value of the record, empty when unset.
QString value(const QString& key);

// Server base address, always ending in "/".
QString base_url();

// The session token: in memory, else from the keyring unless it was cleared
// on purpose. May be empty.
QString get_access_token();
// Non-empty: memory and keyring. Empty: cleared in both, and not loaded back
// from the keyring until a new token is set.
void set_access_token(const QString& token);
// Its two halves, for a caller holding a lock of its own that other threads
// wait for: the token in memory now, the keyring written (possibly slow,
// a locked keyring) once that lock is let go.
void keep_access_token(const QString& token);
void mirror_access_token();

// Sets configuration keys in the order given, under the configuration lock.
// An unknown key throws KeyError; the pairs before it stay set.
void update_config(std::initializer_list<std::pair<QString, QString>> pairs);

// Credentials of the running login, memory only, for the silent re-login.
void set_session_credentials(const QString& username, const QString& password);
std::optional<std::pair<QString, QString>> get_session_credentials();

// The logged-in user: the whole answer of the user lookup, with id,
// username, name, prename, title, number, email and role always present as
// text (empty before the login).
QJsonObject user();
void set_user(const QJsonObject& record);
// Counts the changes of the logged-in person (another user name in
// set_user than the one before; the first login is none). A request that met a 401 compares it before sending again, so
// what one person asked never goes out in another's name.
quint64 user_generation();
// Decodes the session token's claims (no signature check), asks the server
// for that user and fills user(). True on success.
bool create_userinfo();

// Host name or address of the practice server ("0.0.0.0" before discovery).
QString serverip();
void set_serverip(const QString& host);

// The one shared document viewer window (GUI thread only); null when none
// was opened or it was destroyed.
QWidget* pdfdlg();
void set_pdfdlg(QWidget* window);

// Unseen chat messages.
int newchat();
void set_newchat(int count);
int add_newchat(int delta);

// Read by the form publishing; nothing in the client fills it.
QJsonObject local();

// "~/quendal/briefkopf.docx": its folder holds the letterhead files.
QString letterhead_file();

// The client version.
QString version();

// The dotted permission key (tabs.patient, menu.programm.einstellungen, ...)
// of the logged-in user: admins pass everything, a missing key allows.
bool has_permission(const QString& permission_key);
// Forgets the cached permission tree; the next check asks the server.
void reset_permission_cache();

// The configuration check of the upload tab; always true.
bool isValid();
// Whether the user record was changed; nothing sets it.
bool get_userpatched();

// Absolute path of a packaged resource ("img/light/logo.svg",
// "sound/signal.mp3"): the resources folder beside the executable, else the
// source tree's for a run from the build tree.
QString resource_path(const QString& relative_path);

// Back to the start state (tests): defaults, no token, no user, no caches.
void reset_for_tests();

} // namespace quendal::config

// Workstation identity: the key of this workstation's settings record.
namespace quendal::wsuuid {

// Read once: the first of the machine id files that can be read, trimmed;
// a null string when none can.
QString p();
// Files tried in order (default "/var/lib/dbus/machine-id",
// "/etc/machine-id"); setting them makes p() read anew.
void set_machine_id_files(const QStringList& files);

} // namespace quendal::wsuuid

namespace quendal::version {

inline constexpr const char* VERSION = "2.1.1";
inline constexpr int BUILD_NUMBER = 1;
inline constexpr const char* BUILD_DATE = "2026-10-19";

QString get_version();
// "<version> (Build <number>, <date>)".
QString get_full_version();

} // namespace quendal::version
