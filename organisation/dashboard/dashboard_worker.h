#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

namespace quendal::dashboard {

// The keys the data worker fetches from the server (mails and messages
// through the internal inbox and the mail accounts).
const QStringList& WORKER_KEYS();

// The request layer answers {} on every failure: a list only when the answer
// is one, a record only when it is a non-empty one; everything else is null.
QJsonValue _list_or_none(const QJsonValue& value);
QJsonValue _dict_or_none(const QJsonValue& value);

// The sender's shown name: prename and name, each repaired when it is UTF-8
// read as Latin-1, else the message's sendername, else "Unbekannt".
QString sender_name(const QJsonObject& sender, const QJsonObject& message);

// The unread internal messages of a "localmail" list: no delreceiver, read null.
QJsonArray unread_internal(const QJsonArray& messages);

// Every account with `password` filled in (imap_password, else
// smtp_password, else empty). Kept in memory only.
QJsonArray accounts_with_password(const QJsonArray& personal, const QJsonArray& practice);

// One run, blocking: a record with one entry per asked key (null where the
// fetch failed). `user` is the logged-in user record as copied at start.
QJsonObject fetch_dashboard_data(const QSet<QString>& keys, const QJsonObject& user);

// Runs fetch_dashboard_data on the worker keeper with the user record taken
// at construction; the result comes back on the GUI thread. One run per
// object; the dashboard tab keeps at most one running.
class DashboardDataWorker : public QObject {
    Q_OBJECT
public:
    explicit DashboardDataWorker(const QStringList& keys, QObject* parent = nullptr);
    ~DashboardDataWorker() override;

    QStringList keys() const { return keys_; }
    virtual void start();
    bool isRunning() const { return running_; }

Q_SIGNALS:
    void data_loaded(const QJsonObject& data);
    void error_occurred(const QString& text);
    // After data_loaded or error_occurred.
    void finished();

protected:
    // For fakes: marks the run as over and tells the listeners.
    void deliver(const QJsonObject& data);
    void fail(const QString& text);

    bool running_ = false;

private:
    QStringList keys_;
    QJsonObject user_;
};

} // namespace quendal::dashboard
