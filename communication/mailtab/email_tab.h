#pragma once

#include "communication/mail/mail_cache.h"
#include "core/worker_keeper.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QListWidget>
#include <QPointer>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;
class QTimer;

namespace quendal {
class EmailTriagePanel;
namespace mail {
class MailWorker;
}

namespace mailtab {

class EmailClientTabUI;

// Dragging starts a move; the data is the selected entries' ids joined by ",".
class DraggableEmailList : public QListWidget {
    Q_OBJECT
public:
    using QListWidget::QListWidget;

protected:
    QMimeData* mimeData(const QList<QListWidgetItem*>& items) const override;
};

// Accepts text drags over a node; a drop onto a folder hands the ids to the tab.
class DroppableFolderTree : public QTreeWidget {
    Q_OBJECT
public:
    explicit DroppableFolderTree(EmailClientTabUI* tab, QWidget* parent = nullptr);

protected:
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    EmailClientTabUI* tab_;
};

// The reading pane: shows mail HTML; images only from data: URLs here.
class ImageLoadingTextBrowser : public QTextBrowser {
    Q_OBJECT
public:
    using QTextBrowser::QTextBrowser;
    QVariant loadResource(int type, const QUrl& url) override;

private:
    QHash<QString, QVariant> images_;
};

class EmailClientTabUI : public QWidget {
    Q_OBJECT
public:
    // Node data roles of the mailbox tree and the message list.
    static constexpr int kNodeRole = Qt::UserRole + 1;
    static constexpr int kEntryRole = Qt::UserRole + 2;

    // cache_dir: the mail cache's folder (default one in the home folder).
    explicit EmailClientTabUI(QWidget* parent = nullptr, const QString& cache_dir = {});
    ~EmailClientTabUI() override;

    Q_INVOKABLE QJsonObject current_account() const { return current_account_; }
    Q_INVOKABLE void refresh_emails(bool force_reload = false);
    Q_INVOKABLE bool _send_email(QJsonObject data, QString mode);
    Q_INVOKABLE void sauber_beenden();

    void load_accounts();
    void populate_folder_tree();
    void on_folder_clicked(QTreeWidgetItem* item);
    void display_emails(const QJsonArray& entries);
    void display_internal_emails(const QJsonArray& entries);
    void on_scroll(int position);
    void show_email_details(QListWidgetItem* item);
    void move_emails_to_folder(const QStringList& ids, const QJsonObject& node);

    // For tests and the road.
    QTreeWidget* tree() const { return tree_; }
    QListWidget* list() const { return list_; }
    QTextBrowser* body() const { return body_; }
    QString status_text() const;
    QString assignment_text() const;
    QString current_folder() const { return current_folder_; }
    QJsonObject current_email() const { return current_email_; }
    QJsonArray accounts() const { return accounts_; }
    bool fetch_running() const;
    mail::MailCache& cache() { return *cache_; }
    QPushButton* reply_button() const { return reply_; }

Q_SIGNALS:
    void emails_shown();
    void folders_shown(const QString& account);

private:
    void set_status(const QString& text);
    void add_email_to_list(const QJsonObject& entry);
    void add_internal_row(const QJsonObject& entry);
    void load_internal_mails();
    void load_folders_for_account(const QJsonObject& account);
    void next_folder_listing();
    void on_emails_fetched(const QJsonObject& account, const QString& folder, const QJsonArray& list);
    void stop_fetch();
    void check_patient_assignment(const QString& id);
    void assign_to_patient();
    void compose(const QString& mode);
    void auto_refresh_emails();
    QTreeWidgetItem* account_node(const QString& email) const;

    QJsonArray accounts_;
    QJsonObject current_account_;
    QString current_folder_ = QStringLiteral("INBOX");
    QJsonObject current_email_;
    QJsonArray all_emails_, emails_;
    int displayed_count_ = 0;
    std::unique_ptr<mail::MailCache> cache_;

    QPointer<mail::MailWorker> fetch_, internal_, folder_listing_, accounts_load_, auto_refresh_;
    QList<QJsonObject> listing_queue_;
    JobToken assignment_token_;
    QTimer* auto_timer_ = nullptr;

    DroppableFolderTree* tree_ = nullptr;
    DraggableEmailList* list_ = nullptr;
    ImageLoadingTextBrowser* body_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel *from_ = nullptr, *to_ = nullptr, *subject_ = nullptr, *date_ = nullptr, *patient_ = nullptr;
    QPushButton *reply_ = nullptr, *forward_ = nullptr, *print_ = nullptr, *delete_ = nullptr, *assign_ = nullptr;
    EmailTriagePanel* triage_ = nullptr;
    bool dark_ = false;
};

} // namespace mailtab
} // namespace quendal
