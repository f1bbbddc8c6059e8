#pragma once

#include "communication/mail/mail_cache.h"
#include "communication/mailops/mail_operations.h"
#include "communication/mailtab/mail_tab_rules.h"
#include "core/worker_keeper.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QListWidget>
#include <QPointer>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QMenu;
class QPushButton;
class QTemporaryDir;
class QTimer;
class QVBoxLayout;

namespace quendal {
class ElidingLabel;
class EmailTriagePanel;
namespace mail {
class EmailPushService;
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

// The reading pane: shows mail HTML with its images (data: URLs at once,
// http/https fetched on a worker through remote_image and shown when they
// arrive); each image is kept by its URL text for the widget's life.
class ImageLoadingTextBrowser : public QTextBrowser {
    Q_OBJECT
public:
    explicit ImageLoadingTextBrowser(QWidget* parent = nullptr);
    QVariant loadResource(int type, const QUrl& url) override;
    // A new message: answers still out for the last one are dropped and the
    // message starts from a clean document.
    void begin_message();
    int pending_images() const { return pending_; }

Q_SIGNALS:
    void image_arrived(const QString& url);

private:
    QHash<QString, QVariant> images_;
    QSet<QString> asked_;
    JobToken token_;
    int pending_ = 0;
};

class EmailClientTabUI : public QWidget, private mail::MailOpsView {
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
    void auto_refresh_emails();
    void on_push_notification(const QString& address, const QString& folder, const QString& kind);
    void print_email(const QJsonObject& entry);
    void assign_to_patient();
    // The context menus as they would open (tests trigger their actions).
    QMenu* list_menu(QListWidgetItem* item);
    QMenu* folder_menu(QTreeWidgetItem* item);

    // For tests and the road.
    QTreeWidget* tree() const { return tree_; }
    QListWidget* list() const { return list_; }
    QTextBrowser* body() const { return body_; }
    QString status_text() const;
    QString assignment_text() const;
    QString current_folder() const { return current_folder_; }
    QJsonObject current_email() const { return shown_.entry; }
    QJsonArray accounts() const { return accounts_; }
    bool fetch_running() const;
    mail::MailCache& cache() { return *cache_; }
    QPushButton* reply_button() const { return reply_; }
    QPushButton* delete_button() const { return delete_; }
    mail::MailOperations* operations() const { return ops_; }
    mail::EmailPushService* push_service() const { return push_; }
    // The attachment rows of the shown message (their name labels' texts).
    QStringList attachment_names() const;
    void open_attachment(int index);
    void download_attachment(int index);
    void assign_attachment(int index);
    QString temp_folder() const;

Q_SIGNALS:
    void emails_shown();
    void folders_shown(const QString& account);
    void attachments_shown();
    void auto_refreshed(int added);

private:
    // mail::MailOpsView
    QWidget* ops_widget() override { return this; }
    QJsonObject ops_account() const override { return current_account_; }
    QString ops_folder() const override { return current_folder_; }
    mail::ShownMail ops_shown() const override { return shown_; }
    QList<QJsonObject> ops_selected_entries() const override;
    QJsonObject ops_entry(const QString& id) const override;
    void ops_remove_rows(const QJsonObject& account, const QString& folder, const QSet<QString>& ids) override;
    void ops_set_read(const QString& id, bool read) override;
    void ops_reload(bool force) override { refresh_emails(force); }
    void ops_rebuild_account(const QJsonObject& account) override;
    void ops_invalidate_cache(const QString& account, const QString& folder) override;
    void ops_set_status(const QString& text) override { set_status(text); }

private:
    void set_status(const QString& text);
    void add_email_to_list(const QJsonObject& entry);
    void add_internal_row(const QJsonObject& entry);
    // The dot, the weight and the background of an unread row.
    void style_row(QListWidgetItem* item, bool unread, bool background) const;
    // Drops the internal inbox read still running (its answer and error).
    void stop_internal();
    void load_internal_mails();
    void load_folders_for_account(const QJsonObject& account);
    void next_folder_listing();
    void on_emails_fetched(const QJsonObject& account, const QString& folder, const QJsonArray& list);
    void stop_fetch();
    void check_patient_assignment(const QString& id);
    void compose(const QString& mode);
    QJsonArray sender_choice() const;
    void compose_again(const QJsonObject& data, const QString& mode);
    void init_push_service();
    void start_push_for_current_folder();
    void load_and_display_attachments(const QJsonObject& entry);
    void show_attachment_rows(const QJsonArray& attachments);
    void load_exchange_body(const QJsonObject& entry);
    void show_body(const QJsonObject& entry);
    // No message in the pane: texts, attachments, assignment and buttons.
    void clear_details();
    // Another mailbox is chosen: its rows and the pane go.
    void leave_mailbox();
    // The mailbox the list shows is this one.
    bool listing(const QJsonObject& account, const QString& folder) const;
    void with_attachment_bytes(int index, std::function<void(const QByteArray&)> use);
    QTreeWidgetItem* account_node(const QString& email) const;
    void add_folder_nodes(QTreeWidgetItem* parent, const QJsonObject& account, const QList<FolderNode>& folders,
                          const QString& delimiter);

    QJsonArray accounts_;
    QJsonObject current_account_;
    QString current_folder_ = QStringLiteral("INBOX");
    mail::ShownMail shown_; // the message in the pane and its mailbox
    QJsonArray all_emails_, emails_;
    int displayed_count_ = 0;
    std::unique_ptr<mail::MailCache> cache_;

    QPointer<mail::MailWorker> fetch_, internal_, folder_listing_, accounts_load_, auto_refresh_, fill_;
    QList<QPointer<mail::MailWorker>> auto_refreshes_;
    QList<QJsonObject> listing_queue_;
    JobToken assignment_token_, details_token_;
    QTimer* auto_timer_ = nullptr;
    mail::MailOperations* ops_ = nullptr;
    mail::EmailPushService* push_ = nullptr;
    bool ended_ = false; // sauber_beenden ran
    bool shown_from_cache_ = false;  // the rows came from the cache: no attachments yet
    QJsonArray attachments_;         // of the shown message; Exchange ones carry their bytes
    std::unique_ptr<QTemporaryDir> temp_;
    QWidget* attach_area_ = nullptr;
    QVBoxLayout* attach_rows_ = nullptr;

    DroppableFolderTree* tree_ = nullptr;
    DraggableEmailList* list_ = nullptr;
    ImageLoadingTextBrowser* body_ = nullptr;
    QLabel* status_ = nullptr;
    ElidingLabel *from_ = nullptr, *to_ = nullptr, *subject_ = nullptr, *date_ = nullptr;
    QLabel* patient_ = nullptr;
    QPushButton *reply_ = nullptr, *forward_ = nullptr, *print_ = nullptr, *delete_ = nullptr, *assign_ = nullptr;
    EmailTriagePanel* triage_ = nullptr;
    bool dark_ = false;
};

} // namespace mailtab
} // namespace quendal
