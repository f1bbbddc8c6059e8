#pragma once

#include "communication/mail/imap_client.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

namespace quendal::dashboard {

// How the dashboard reaches an IMAP account: port 993 and every TLS word
// (any case) connect with TLS from the first byte, "starttls" upgrades
// (never falling back to plain), only "none" stays plain; an unknown word
// is taken as TLS.
mail::Encryption dashboard_encryption(int port, const QString& word);

// One mailbox summary {name, type, unread_count, mails: [{sender, subject}]}
// or an empty record when nothing could be read. Blocking.
QJsonObject imap_summary(const QJsonObject& account, const std::atomic<bool>* stop = nullptr);
QJsonObject exchange_summary(const QJsonObject& account, const std::atomic<bool>* stop = nullptr);
// Every account in order (the internal mailbox and accounts without server
// or password skipped); only mailboxes with unread mail are listed.
QJsonArray fetch_mailboxes(const QJsonArray& accounts, const std::atomic<bool>* stop = nullptr);

// "Name <address>" → the address; anything else as it is.
QString address_of(const QString& from);

// fetch_mailboxes on the worker keeper. The accounts (with their passwords)
// live only in this object and the job; nothing of them is logged.
class EmailFetchThread : public QObject {
    Q_OBJECT
public:
    explicit EmailFetchThread(const QJsonArray& accounts, QObject* parent = nullptr);
    ~EmailFetchThread() override;

    virtual void start();
    bool isRunning() const { return running_; }

Q_SIGNALS:
    void emails_fetched(const QJsonArray& mailboxes);
    void finished();

protected:
    void deliver(const QJsonArray& mailboxes);

    bool running_ = false;

private:
    QJsonArray accounts_;
    std::shared_ptr<std::atomic<bool>> stop_;
};

} // namespace quendal::dashboard
