#pragma once

#include "communication/exchange/ews_transport.h"
#include "core/net/servcon.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace quendal::exchange {

namespace xml {
struct Node;
}

// The folder rules of the listing.
const QStringList& skip_folders();
const QStringList& allowed_mail_folders();
const QStringList& priority_folders();

// "https://<host>/EWS/Exchange.asmx" for a bare host name; a value that
// begins with "http" stands as it is; empty stays empty (autodiscovery).
QString endpoint_for(const QString& server_url);

// The hosted service's endpoint that account dialogs offer:
// "exchange_default_url" of ~/.quendal/settings.json, empty by default.
QString exchange_default_url();
// Its SMTP host: "exchange_default_smtp" of the same file, empty by default.
QString exchange_default_smtp();

struct Attachment {
    QString name;
    QByteArray content;
    QString content_type;
    qint64 size = 0;
};

// One FindItem page read into message entries (`id`, `subject`, `from`,
// `date`, `is_read`, `has_attachments`, `importance`, `to`/`cc` empty, `body`
// empty); items that are no mail messages are passed over. `last` says
// whether the page holds the folder's last item.
struct ItemPage {
    QJsonArray entries;
    int items = 0; // every item of the page, messages or not
    bool last = true;
    QString error; // empty on success
};
ItemPage parse_find_items(const QByteArray& answer);

// The result of an autodiscovery (used by ExchangeConnector::connect).
struct Discovery {
    QString ews_url;
    QString error;
};
Discovery autodiscover(EwsTransport& transport, const QString& email);

// The one class that speaks to an Exchange mailbox (EWS with NTLM). Shows
// nothing: every failure is its result plus a log line. Belongs to the
// thread that made it.
class ExchangeConnector {
public:
    ExchangeConnector(const QString& email, const QString& password, const QString& server_url = {});
    ~ExchangeConnector();
    ExchangeConnector(const ExchangeConnector&) = delete;
    ExchangeConnector& operator=(const ExchangeConnector&) = delete;

    // Ends any running request within about a second.
    void set_stop(const std::atomic<bool>* stop);

    bool connect(int timeout = 30);
    bool is_connected() const { return connected_; }
    QString endpoint() const { return endpoint_; }
    QString email() const { return email_; }

    QJsonObject test_connection();
    QJsonArray get_folders();
    QJsonArray get_emails(const QString& folder_name = QStringLiteral("Inbox"), int limit = 50);
    QString get_email_body(const QString& email_id);
    QList<Attachment> get_attachments(const QString& email_id);
    bool mark_as_read(const QString& email_id);
    bool mark_as_unread(const QString& email_id);
    bool mark_email_read(const QString& email_id, const QString& folder_name = QStringLiteral("Inbox"));
    bool delete_email(const QString& email_id, const QString& folder_name = QStringLiteral("Inbox"));
    int mark_folder_read(const QString& folder_name);
    int mark_folder_unread(const QString& folder_name);
    bool create_folder(const QString& folder_name, const QString& parent_folder_name = {});
    bool rename_folder(const QString& old_name, const QString& new_name);
    bool move_folder(const QString& folder_name, const QString& new_parent_name);
    bool delete_folder(const QString& folder_name);
    bool send_email(const QString& to, const QString& subject, const QString& body, const QString& cc = {},
                    const QString& bcc = {}, const QStringList& attachments = {});
    // `id`, `name`, `total_count`, `unread_count`.
    std::optional<QJsonObject> _find_folder_by_name(const QString& folder_name);
    QJsonArray get_calendars();
    QJsonArray get_calendar_events(const QDateTime& start_date = {}, const QDateTime& end_date = {});

    // POST "calendar/events/" per event; the request layer's post_data unless
    // another function is given.
    using PostData = std::function<servcon::ApiReply(const QString&, const QJsonValue&)>;
    QJsonObject sync_calendar_to_quendal(const PostData& post, const QString& user_id);

    // The move of the E-Mail tab: the first item of the source folder (the
    // inbox, or the first folder of that name in the walk) whose item id or
    // internet message id is `id` goes to the first folder named `target`.
    // False with *error set.
    bool move_item(const QString& id, const QString& target, const QString& source_folder, QString* error);

    struct Folder {
        QString id, parent_id, name, folder_class;
        int total = 0, unread = 0;
    };

private:
    std::optional<xml::Node> call(const QByteArray& request, QString* error);
    std::optional<Folder> get_folder(const char* distinguished, QString* error);
    std::optional<Folder> get_folder_by_id(const QString& id, QString* error);
    // The whole tree below the root, in walk order; the root itself apart.
    bool walk(std::vector<Folder>* out, Folder* root, QString* error);
    std::optional<Folder> find_folder(const QString& name, bool inbox_fallback, QString* error);
    std::optional<QString> parent_of_item(const QString& id, QString* error);
    bool set_read(const QString& id, bool read, QString* error);
    int mark_folder(const QString& folder_name, bool read); // the messages not yet so; how many changed
    QStringList item_ids_in(const Folder& folder, int read_filter, QString* error); // -1 all, 0 unread, 1 read
    void fill_recipients(QJsonArray& entries, const char* to_uri, const char* cc_uri);
    QString find_by_message_id(const QString& folder_distinguished, const QString& folder_id,
                               const QString& message_id, QString* error);

    QString email_, password_, server_url_, endpoint_;
    Auth auth_ = Auth::Ntlm;
    std::unique_ptr<EwsTransport> transport_;
    bool connected_ = false;
};

} // namespace quendal::exchange
