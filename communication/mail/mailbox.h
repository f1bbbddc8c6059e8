#pragma once

#include "communication/mail/imap_client.h"
#include "communication/mail/mail_worker.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <memory>

namespace quendal::mail {

// ---- accounts (MailAccountSettings records as the server returns them)

// The internal pseudo-account's address.
inline constexpr const char* kInternal = "intern";
bool is_internal(const QJsonObject& account);
// Practice accounts are for users whose role is "admin" (any case) only.
bool is_mail_admin(const QJsonObject& user);

// The one connection routine of every IMAP road: `imap_server` on
// `imap_port` (993), encrypted as `imap_encryption` says, logged in with
// `imap_user` (else `email`) and `imap_password`. Null with *error set on
// failure; an account without a server fails with "IMAP-Server nicht
// konfiguriert".
std::unique_ptr<ImapClient> get_imap_connection(const QJsonObject& account, int timeout_ms,
                                                const std::atomic<bool>* stop, ImapError* error);

// The German text a failed fetch shows.
QString fetch_error_text(const ImapError& error);

// ---- blocking reads (run on workers)

struct MailReply {
    QJsonArray list;
    QString error; // empty on success
    bool ok() const { return error.isEmpty(); }
};

// MailFolderEntry records: name (as the server writes it), raw (the line
// after LIST/LSUB) and delimiter (the probed one).
MailReply list_folders(const QJsonObject& account, const std::atomic<bool>* stop = nullptr);
// MailListEntry records, newest first. The folder is opened read-only, so
// listing sets no \Seen and expunges nothing. limit < 0: the whole folder.
MailReply fetch_messages(const QJsonObject& account, const QString& folder, int offset = 0, int limit = -1,
                         const std::atomic<bool>* stop = nullptr);

// One attachment's bytes, by the UID and section kept in its entry.
struct AttachmentData {
    QByteArray data;
    QString error;
    bool ok() const { return error.isEmpty(); }
};
AttachmentData fetch_attachment(const QJsonObject& account, const QString& folder, const QString& uid,
                                const QString& part, const std::atomic<bool>* stop = nullptr);

// The internal inbox of the user of that name: internal MailListEntry
// records, or the failure's text.
MailReply read_internal_inbox(const QString& user_name);
// "DD.MM.YYYY HH:MM" for a send date with "T", else the text as it stands.
QString internal_date_text(const QString& senddate);
// The message box text of a failed internal load.
QString internal_load_error_message(const QString& error);

// ---- workers

class AccountLoadWorker : public MailWorker {
    Q_OBJECT
public:
    AccountLoadWorker(const QString& user_id, bool is_admin, QObject* parent = nullptr);
    bool start();

Q_SIGNALS:
    void accounts_loaded(const QJsonArray& personal, const QJsonArray& practice);
    void error_occurred(const QString& text);

private:
    QString user_id_;
    bool admin_;
};

class FolderFetchThread : public MailWorker {
    Q_OBJECT
public:
    explicit FolderFetchThread(const QJsonObject& account, QObject* parent = nullptr);
    bool start();
    QJsonObject account() const { return account_; }

Q_SIGNALS:
    void folders_fetched(const QJsonArray& folders);
    void error_occurred(const QString& text);

private:
    QJsonObject account_;
};

class EmailFetchThread : public MailWorker {
    Q_OBJECT
public:
    EmailFetchThread(const QJsonObject& account, const QString& folder = QStringLiteral("INBOX"), int offset = 0,
                     int limit = -1, QObject* parent = nullptr);
    bool start();
    QJsonObject account() const { return account_; }
    QString folder() const { return folder_; }

Q_SIGNALS:
    void emails_fetched(const QJsonArray& emails);
    void error_occurred(const QString& text);

private:
    QJsonObject account_;
    QString folder_;
    int offset_, limit_;
};

// load_internal_mails on a worker: the inbox of the logged-in user.
class InternalMailLoader : public MailWorker {
    Q_OBJECT
public:
    using MailWorker::MailWorker;
    bool start(const QString& user_name);

Q_SIGNALS:
    void mails_loaded(const QJsonArray& entries);
    void error_occurred(const QString& text);
};

} // namespace quendal::mail
