#pragma once

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

namespace quendal::mail {

// Folders that keep their name, place and existence: the name itself or
// the part after its last delimiter (case-insensitive for "INBOX" only).
bool is_protected_folder(const QString& name, const QString& delimiter = QStringLiteral("."));
// The part after the last delimiter.
QString folder_leaf(const QString& name, const QString& delimiter = QStringLiteral("."));

// The outcome of one blocking IMAP operation on the account's own
// connection (get_imap_connection, 10 s). error is the German text.
struct ImapOpResult {
    bool ok = false;
    bool refused = false; // the server answered NO/BAD (no connection fault)
    QString error;
    int count = 0;        // messages marked
    QSet<QString> done;   // uids removed or moved
};

// \Seen on or off for one message.
ImapOpResult imap_set_seen(const QJsonObject& account, const QString& folder, const QString& uid, bool seen,
                           int timeout_ms = 10000);
// Every message of the folder that is unseen (seen: true) or seen (false)
// gets the flag changed by one UID SEARCH and one UID STORE; count is how
// many.
ImapOpResult imap_mark_folder(const QJsonObject& account, const QString& folder, bool seen, int timeout_ms = 10000);
// Deletes exactly these messages over one connection: \Deleted and UID
// EXPUNGE of that UID (plain EXPUNGE only without UIDPLUS). The folder is
// left by LOGOUT, never CLOSE, so other sessions' \Deleted marks stay.
ImapOpResult imap_delete(const QJsonObject& account, const QString& folder, const QStringList& uids,
                         int timeout_ms = 10000);
// UID MOVE when offered, else COPY and, only after its OK, the delete above.
ImapOpResult imap_move(const QJsonObject& account, const QString& folder, const QStringList& uids,
                       const QString& target, int timeout_ms = 10000);

// Folder operations; names as the server lists them (modified UTF-7 for
// what comes from LIST), typed names as text.
ImapOpResult imap_create_folder(const QJsonObject& account, const QString& parent, const QString& name,
                                const QString& delimiter, int timeout_ms = 10000);
ImapOpResult imap_rename_folder(const QJsonObject& account, const QString& folder, const QString& new_leaf,
                                const QString& delimiter, int timeout_ms = 10000);
ImapOpResult imap_move_folder(const QJsonObject& account, const QString& folder, const QString& target_parent,
                              const QString& delimiter, int timeout_ms = 10000);
ImapOpResult imap_delete_folder(const QJsonObject& account, const QString& folder, const QString& delimiter,
                                int timeout_ms = 10000);
// Names of a plain LIST without the folder itself and protected names.
QStringList imap_move_targets(const QJsonObject& account, const QString& folder, const QString& delimiter,
                              QString* error, int timeout_ms = 10000);

} // namespace quendal::mail
