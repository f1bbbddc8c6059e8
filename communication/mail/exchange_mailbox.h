#pragma once

#include "communication/exchange/exchange_connector.h"
#include "communication/mail/mail_worker.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <memory>

namespace quendal::mail {

// A connector for the account (`email`, `imap_password`, `exchange_url`),
// connected with `timeout` seconds. Null with *error "Verbindung zu
// Exchange fehlgeschlagen" when the connect fails.
std::unique_ptr<exchange::ExchangeConnector> get_exchange_connector(const QJsonObject& account, int timeout = 30,
                                                                    QString* error = nullptr,
                                                                    const std::atomic<bool>* stop = nullptr);

// Connector records as the tab's entries: MailListEntry (`cc` empty and
// `has_attachments` false when missing) and MailFolderEntry.
QJsonObject exchange_list_entry(const QJsonObject& record);
QJsonObject exchange_folder_entry(const QJsonObject& record);

// The tab's move of one Exchange item (no autodiscovery): false with *error.
bool move_exchange_email(const QJsonObject& account, const QString& id, const QString& target_folder,
                         const QString& current_folder, QString* error);

class ExchangeFolderFetchThread : public MailWorker {
    Q_OBJECT
public:
    explicit ExchangeFolderFetchThread(const QJsonObject& account, QObject* parent = nullptr);
    bool start();
    QJsonObject account() const { return account_; }

Q_SIGNALS:
    void folders_fetched(const QJsonArray& folders);
    void error_occurred(const QString& text);

private:
    QJsonObject account_;
};

class ExchangeFetchThread : public MailWorker {
    Q_OBJECT
public:
    // limit < 0: 100. The offset is kept for the caller only.
    ExchangeFetchThread(const QJsonObject& account, const QString& folder = QStringLiteral("Inbox"), int offset = 0,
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

} // namespace quendal::mail
