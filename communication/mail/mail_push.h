#pragma once

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <memory>

namespace quendal::mail {

// A notifier's life, shared between its object (GUI thread) and its thread:
// the object may go away while the thread still ends; the thread only
// reads `stop` and emits through a guarded pointer.
struct NotifierState {
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
};

class Notifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Notifier() override;
    // Sets the flag only; the thread ends at its next look at it (reads
    // wait at most 1 s), sending DONE and LOGOUT itself.
    void stop() { state_->stop = true; }
    bool is_running() const { return state_->running; }
    bool wait(int ms) const; // without events; tests and shutdown

Q_SIGNALS:
    void error_occurred(const QString& text);

protected:
    std::shared_ptr<NotifierState> state_ = std::make_shared<NotifierState>();
};

// IMAP IDLE on one folder of one account (RFC 2177), in windows of 300 s.
class IMAPIdleThread : public Notifier {
    Q_OBJECT
public:
    IMAPIdleThread(const QJsonObject& account, const QString& folder = QStringLiteral("INBOX"),
                   QObject* parent = nullptr);
    bool start();
    QString address() const;
    QString folder() const { return folder_; }

Q_SIGNALS:
    void new_email(const QString& address, const QString& folder);

private:
    QJsonObject account_;
    QString folder_;
};

// Looks up the item count of one Exchange folder every 30 s and reports a
// rise over the last count.
class ExchangePushThread : public Notifier {
    Q_OBJECT
public:
    ExchangePushThread(const QJsonObject& account, const QString& folder = QStringLiteral("Inbox"),
                       QObject* parent = nullptr);
    bool start();
    QString address() const;
    QString folder() const { return folder_; }

Q_SIGNALS:
    void new_email(const QString& address, const QString& folder);

private:
    QJsonObject account_;
    QString folder_;
};

// The count rule of the pollers: a rise over the last count notifies; the
// last count is kept after every answer, so mail that arrives after a
// deletion is seen.
bool push_count_rises(int& last, int count);

// Polls the internal inbox every 10 s and reports a rise of the unread count.
class InternalMailPushThread : public Notifier {
    Q_OBJECT
public:
    explicit InternalMailPushThread(const QString& user_id, QObject* parent = nullptr);
    bool start();

Q_SIGNALS:
    void new_email();

private:
    QString user_id_;
};

// Unread internal messages of a localmail answer: neither removed nor read.
int unread_internal_count(const QJsonValue& answer);

// Which notifier a shown mailbox wants.
enum class PushKind { None, Internal, Imap, Exchange };
PushKind push_kind_for(const QJsonObject& account, const QString& folder);

class EmailPushService : public QObject {
    Q_OBJECT
public:
    explicit EmailPushService(QObject* parent = nullptr);
    ~EmailPushService() override;

    void start_imap_push(const QJsonObject& account, const QString& folder = QStringLiteral("INBOX"));
    void start_exchange_push(const QJsonObject& account, const QString& folder = QStringLiteral("Inbox"));
    void start_internal_push(const QString& user_id);
    // The rule of a selected mailbox: the internal poller for "intern", IDLE
    // for an IMAP inbox ("inbox"/"posteingang" in any case); any other IMAP
    // folder leaves the account's notifier as it is.
    void start_push_for(const QJsonObject& account, const QString& folder, const QString& user_id);

    void stop_imap_push(const QString& address);
    void stop_exchange_push(const QString& address);
    void stop_internal_push();
    void stop_all();

    IMAPIdleThread* imap_notifier(const QString& address) const { return imap_.value(address); }
    ExchangePushThread* exchange_notifier(const QString& address) const { return exchange_.value(address); }
    InternalMailPushThread* internal_notifier() const { return internal_; }

Q_SIGNALS:
    // kind: "imap", "exchange" or "internal" (with "intern", "inbox")
    void new_email_notification(const QString& address, const QString& folder, const QString& kind);

private:
    QHash<QString, QPointer<IMAPIdleThread>> imap_;
    QHash<QString, QPointer<ExchangePushThread>> exchange_;
    QPointer<InternalMailPushThread> internal_;
};

} // namespace quendal::mail
