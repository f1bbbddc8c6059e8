#pragma once

#include "core/net/servcon.h"
#include "core/worker_keeper.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <memory>

class QLabel;
class QListWidget;
class QWidget;

namespace quendal::mailsettings {

class ConnectionTestQueue;

// The mail account pages of the settings dialog: "usermail" (personal
// accounts) and "email" (practice accounts). One instance per page; it
// lives as long as the page it built. Takes the heading style from the
// host's look, its own palette for cards and borders, and uses the host as
// the parent of its dialogs and messages.
class MailSettingsUI : public QObject {
    Q_OBJECT
public:
    MailSettingsUI(QWidget* host, const QVariantMap& args);
    ~MailSettingsUI() override;

    QWidget* create_user_mail_tab();
    QWidget* create_praxis_mail_tab();

    // Drops the kept list answer and builds the cards anew. The list is read
    // on a worker; only the newest read's answer is shown.
    void reload();
    // A list read or a delete runs.
    bool busy() const;
    QListWidget* list() const { return list_; }
    const QJsonArray& accounts() const { return accounts_; }
    // Why the last list read failed; empty after one that worked.
    QString failure_text() const;

    void add_imap_account();
    void add_exchange_account();
    void edit_account(const QJsonObject& account);
    // Asks, then deletes on a worker, one delete at a time; a DELETE without
    // answer is settled by reading the list again.
    void delete_account(const QJsonObject& account);

    QString card_bg() const { return card_bg_; }
    QString border_color() const { return border_color_; }

Q_SIGNALS:
    // A list read ended and its answer is shown (cards, or the failure line).
    void list_loaded();

private:
    QWidget* build_page(bool practice);
    void show_list(const servcon::ApiReply& read);
    void set_delete_buttons();
    QWidget* card(const QJsonObject& account);
    void fill();
    // After a save or delete: the list again, and the E-Mail tab told.
    void changed();

    QWidget* host_;
    QString labelstyle_;
    QString card_bg_;
    QString border_color_;
    bool dark_ = false;
    bool practice_ = false;
    QPointer<QWidget> page_;
    QPointer<QListWidget> list_;
    QPointer<QLabel> failure_;
    QJsonArray accounts_;
    std::shared_ptr<ConnectionTestQueue> tests_;
    JobToken reads_;
    int reading_ = 0;
};

// The pages "usermail" and "email" in the registry.
void register_mail_settings();

} // namespace quendal::mailsettings
