/*
 * Carries out changes on an IMAP server: message flags, deletion and moving, and creating,
 * renaming, moving and deleting folders. Each imap_ function opens its own Session, runs its
 * commands on that connection and lets the destructor log out, so no state is shared between
 * calls. Operations on messages first select the folder through open_rw, while operations on
 * folders send their command straight after login. Server replies pass through from_response,
 * which tells a refusal by the server from a lost connection. Names and UIDs are checked or
 * encoded before they are put into a command.
 */
#include "communication/mailops/imap_operations.h"

#include "communication/mail/imap_client.h"
#include "communication/mail/mailbox.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"

#include <memory>

namespace quendal::mail {

namespace {

const Logger& imap_operations_log()
{
    static const Logger instance("mail.ops");
    return instance;
}

const QStringList& protected_names()
{
    static const QStringList names{"INBOX",       "Posteingang",       "Inbox",         "Sent",      "Sent Items",
                                   "Gesendete Elemente", "Drafts",     "Entwürfe",      "Trash",     "Deleted Items",
                                   "Gelöschte Elemente", "Junk",       "Junk Email",    "Junk-E-Mail", "Spam"};
    return names;
}

// INBOX matches in any case, the other names only as spelled in the list: "inbox" is protected,
// "SPAM" is not.
bool protected_word(const QString& word)
{
    return word.compare(QLatin1String("INBOX"), Qt::CaseInsensitive) == 0 || protected_names().contains(word);
}

// One open connection for the operation; logged out when it goes.
struct Session {
    std::unique_ptr<ImapClient> imap;
    ImapError error;
    // The members are built before this body runs, so error can already take the reason when imap
    // stays null.
    Session(const QJsonObject& account, int timeout_ms) { imap = get_imap_connection(account, timeout_ms, nullptr, &error); }
    ~Session()
    {
        if (imap)
            imap->logout();
    }
    ImapOpResult failed() const
    {
        ImapOpResult r;
        // The connection's own text wins; the general German text fills in only when there is
        // none.
        r.error = error.text.isEmpty() ? fetch_error_text(error) : error.text;
        return r;
    }
};

ImapOpResult from_response(const ImapResponse& response, ImapClient* imap)
{
    ImapOpResult r;
    r.ok = response.ok();
    if (!r.ok) {
        // An empty status means no tagged answer arrived, so the text comes from the client's
        // error. With a status such as NO, the server did answer and its own words are shown.
        r.refused = !response.status.isEmpty();
        r.error = r.refused ? QString::fromUtf8(response.text).trimmed() : imap->error().text;
    }
    return r;
}

QByteArray wire(const QString& folder)
{
    return folder_wire_name(folder.isEmpty() ? QStringLiteral("INBOX") : folder);
}

bool open_rw(Session& s, const QString& folder, ImapOpResult* out)
{
    // Opened writable, unlike the listing road, because flags and expunges need a read-write
    // selection.
    const ImapResponse r = s.imap->open_folder(wire(folder), false);
    if (r.ok())
        return true;
    *out = from_response(r, s.imap.get());
    return false;
}

// A UID as it stands in an entry: digits only, so nothing else reaches the wire.
bool valid_uid(const QString& uid)
{
    bool ok = false;
    // Zero and anything beyond 32 bits fail: "0" parses but is not above 0, and "4294967296"
    // overflows to 0 with ok false. The call stands left of && so that ok is set before it is
    // read.
    return uid.toUInt(&ok) > 0 && ok;
}

QByteArray quoted_name(const QByteArray& wire_name)
{
    QByteArray q = quoted(wire_name);
    if (q.isEmpty()) // cannot happen for modified UTF-7, which is ASCII
        q = '"' + wire_name + '"';
    return q;
}

// The hierarchy separator on the wire; "." when the server named none.
QByteArray wire_separator(const QString& delimiter)
{
    return (delimiter.isEmpty() ? QStringLiteral(".") : delimiter).toUtf8();
}

} // namespace

// With delimiter ".", "INBOX.Archiv.2024" gives "2024"; a name without the delimiter comes back
// whole.
QString folder_leaf(const QString& name, const QString& delimiter)
{
    if (delimiter.isEmpty())
        return name;
    const qsizetype at = name.lastIndexOf(delimiter);
    return at < 0 ? name : name.mid(at + delimiter.size());
}

bool is_protected_folder(const QString& name, const QString& delimiter)
{
    // The name may be in wire form, so it is decoded first: "Entw&APw-rfe" becomes "Entwürfe" and
    // matches the list.
    const QString decoded = decode_mutf7(name.toUtf8());
    // The leaf is tested as well as the full name, so "INBOX.Trash" is protected through "Trash",
    // at any depth.
    return protected_word(decoded) || protected_word(folder_leaf(decoded, delimiter.isEmpty() ? "." : delimiter));
}

ImapOpResult imap_set_seen(const QJsonObject& account, const QString& folder, const QString& uid, bool seen,
                           int timeout_ms)
{
    // Checked before the Session is built, so a malformed UID costs no login.
    if (!valid_uid(uid))
        return {};
    Session s(account, timeout_ms);
    if (!s.imap)
        return s.failed();
    ImapOpResult r;
    if (!open_rw(s, folder, &r))
        return r;
    return from_response(s.imap->uid_store(uid.toLatin1(), seen ? "+FLAGS (\\Seen)" : "-FLAGS (\\Seen)"), s.imap.get());
}

ImapOpResult imap_mark_folder(const QJsonObject& account, const QString& folder, bool seen, int timeout_ms)
{
    Session s(account, timeout_ms);
    if (!s.imap)
        return s.failed();
    ImapOpResult r;
    if (!open_rw(s, folder, &r))
        return r;
    // Searches only for messages whose flag would change, so count later gives the messages
    // changed, not the folder's size.
    const ImapResponse found = s.imap->command(seen ? "UID SEARCH UNSEEN" : "UID SEARCH SEEN");
    if (!found.ok())
        return from_response(found, s.imap.get());
    QByteArrayList uids;
    for (const QByteArray& line : found.untagged)
        if (line.startsWith("SEARCH"))
            for (const QByteArray& word : line.mid(6).simplified().split(' '))
                if (!word.isEmpty())
                    uids << word;
    r.ok = true;
    // Nothing to change counts as success; a UID STORE with an empty set would be a syntax error.
    if (uids.isEmpty())
        return r;
    const ImapResponse stored = s.imap->uid_store(uids.join(','), seen ? "+FLAGS.SILENT (\\Seen)" : "-FLAGS.SILENT (\\Seen)");
    if (!stored.ok())
        return from_response(stored, s.imap.get());
    r.count = int(uids.size());
    return r;
}

ImapOpResult imap_delete(const QJsonObject& account, const QString& folder, const QStringList& uids, int timeout_ms)
{
    Session s(account, timeout_ms);
    if (!s.imap)
        return s.failed();
    ImapOpResult r;
    if (!open_rw(s, folder, &r))
        return r;
    r.ok = true;
    // UIDs go one at a time, so a refusal of one message leaves the rest to be tried and done
    // names exactly those that succeeded.
    for (const QString& uid : uids) {
        if (!valid_uid(uid))
            continue;
        const QByteArray set = uid.toLatin1();
        ImapResponse step = s.imap->uid_store(set, "+FLAGS.SILENT (\\Deleted)");
        // Expunges this UID alone, so other messages already flagged \Deleted in the folder stay.
        if (step.ok())
            step = s.imap->uid_expunge(set);
        if (step.ok()) {
            r.done.insert(uid);
        } else {
            imap_operations_log().warning(QStringLiteral("Nachricht %1 nicht gelöscht: %2").arg(uid, QString::fromUtf8(step.text)));
            // Overwritten by each failure, so the caller sees the last one.
            r.error = from_response(step, s.imap.get()).error;
            if (step.status.isEmpty())
                break; // the connection is gone
        }
    }
    // With three UIDs and one refused, done holds two and ok is false. A skipped invalid UID has
    // the same effect, and an empty list succeeds.
    r.ok = r.done.size() == uids.size();
    return r;
}

ImapOpResult imap_move(const QJsonObject& account, const QString& folder, const QStringList& uids,
                       const QString& target, int timeout_ms)
{
    Session s(account, timeout_ms);
    if (!s.imap)
        return s.failed();
    ImapOpResult r;
    if (!open_rw(s, folder, &r))
        return r;
    const QByteArray to = folder_wire_name(target);
    for (const QString& uid : uids) {
        if (!valid_uid(uid))
            continue;
        // Accounting is as in imap_delete: a refusal moves on to the next UID, an empty status
        // ends the loop.
        const ImapResponse step = s.imap->uid_move(uid.toLatin1(), to);
        if (step.ok()) {
            r.done.insert(uid);
        } else {
            r.error = from_response(step, s.imap.get()).error;
            if (step.status.isEmpty())
                break;
        }
    }
    r.ok = r.done.size() == uids.size();
    return r;
}

namespace {

// A folder's wire name split after its last separator: the parent part
// with the separator (empty at the top level) and the leaf.
std::pair<QByteArray, QByteArray> split_leaf(const QByteArray& wire, const QByteArray& sep)
{
    const qsizetype at = wire.lastIndexOf(sep);
    if (at < 0)
        return {QByteArray(), wire};
    return {wire.left(at + sep.size()), wire.mid(at + sep.size())};
}

} // namespace

ImapOpResult imap_create_folder(const QJsonObject& account, const QString& parent, const QString& name,
                                const QString& delimiter, int timeout_ms)
{
    Session s(account, timeout_ms);
    if (!s.imap)
        return s.failed();
    const QByteArray sep = wire_separator(delimiter);
    const QByteArray leaf = encode_mutf7(name.trimmed());
    // The typed name is encoded on its own and joined to the parent on the wire: parent "INBOX"
    // and name "Entwürfe" give "INBOX.Entw&APw-rfe". Without a parent the folder lands at the top
    // level.
    const QByteArray full = parent.isEmpty() ? leaf : folder_wire_name(parent) + sep + leaf;
    return from_response(s.imap->command("CREATE " + quoted_name(full)), s.imap.get());
}

ImapOpResult imap_rename_folder(const QJsonObject& account, const QString& folder, const QString& new_leaf,
                                const QString& delimiter, int timeout_ms)
{
    // Protected folders are turned away before any connection is made.
    if (is_protected_folder(folder, delimiter))
        return {};
    Session s(account, timeout_ms);
    if (!s.imap)
        return s.failed();
    const QByteArray old_wire = folder_wire_name(folder);
    // Keeps the parent part and replaces the leaf: "INBOX.Alt" renamed to "Neu" becomes
    // "INBOX.Neu".
    const QByteArray renamed = split_leaf(old_wire, wire_separator(delimiter)).first + encode_mutf7(new_leaf.trimmed());
    return from_response(s.imap->command("RENAME " + quoted_name(old_wire) + ' ' + quoted_name(renamed)), s.imap.get());
}

ImapOpResult imap_move_folder(const QJsonObject& account, const QString& folder, const QString& target_parent,
                              const QString& delimiter, int timeout_ms)
{
    if (is_protected_folder(folder, delimiter))
        return {};
    Session s(account, timeout_ms);
    if (!s.imap)
        return s.failed();
    const QByteArray old_wire = folder_wire_name(folder);
    const QByteArray sep = wire_separator(delimiter);
    // IMAP has no separate command for moving a folder, so RENAME gives it a new parent and keeps
    // the leaf: "INBOX.Archiv.2024" under "Projekte" becomes "Projekte.2024".
    const QByteArray moved = folder_wire_name(target_parent) + sep + split_leaf(old_wire, sep).second;
    return from_response(s.imap->command("RENAME " + quoted_name(old_wire) + ' ' + quoted_name(moved)), s.imap.get());
}

ImapOpResult imap_delete_folder(const QJsonObject& account, const QString& folder, const QString& delimiter,
                                int timeout_ms)
{
    if (is_protected_folder(folder, delimiter))
        return {};
    Session s(account, timeout_ms);
    if (!s.imap)
        return s.failed();
    return from_response(s.imap->command("DELETE " + quoted_name(folder_wire_name(folder))), s.imap.get());
}

// An empty list can mean failure or no suitable folder, so the caller must look at *error, which
// is written only on failure and must not be null.
QStringList imap_move_targets(const QJsonObject& account, const QString& folder, const QString& delimiter,
                              QString* error, int timeout_ms)
{
    Session s(account, timeout_ms);
    if (!s.imap) {
        *error = s.failed().error;
        return {};
    }
    const ImapResponse listed = s.imap->command("LIST \"\" \"*\"");
    if (!listed.ok()) {
        *error = from_response(listed, s.imap.get()).error;
        return {};
    }
    QStringList names;
    for (const QByteArray& line : listed.untagged) {
        const ListEntry e = parse_list_line(line);
        if (!e.ok)
            continue;
        const QString name = QString::fromUtf8(e.name);
        // The source folder is compared in the server's own spelling, so folder must be passed in
        // that form to be left out. Protected folders, INBOX among them, are not offered either.
        if (name == folder || is_protected_folder(name, delimiter))
            continue;
        names << name;
    }
    return names;
}

} // namespace quendal::mail
