#pragma once

#include "communication/chat/chat_connection.h"
#include "communication/chat/chat_reconnect.h"
#include "communication/chat/chat_templates.h"
#include "communication/desktop_notifier.h"
#include "core/worker_keeper.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTimer;

namespace quendal::chat {

class ChatMessageView;

// One line of the dashboard's chat feed.
struct ChatFeedEntry {
    QString username; // the sender's user name
    QString message;
    QString channel;
    QString timestamp; // when this client handled it, on the chat service's clock, "YYYY-MM-DD HH:MM:SS"

    QJsonObject to_json() const;
};

// A record of the older combined history form ("09:15 - Empfang - mfa1 : Labor fertig"),
// reduced to what is shown.
struct HistoryText {
    QString text;
    QString workstation;
};
HistoryText split_history_text(const QString& message, const QString& client);

// "Team Radiologie" -> "team-radiologie".
QString room_group_id(const QString& name);

// The staff chat tab: channels, messages of the open channel, sending,
// notifications for what arrives elsewhere, the unseen counter and the
// dashboard's feed.
class ChatTabUI : public QWidget {
    Q_OBJECT
public:
    static constexpr int FEED_LIMIT = 30;
    static constexpr int OWN_LIMIT = 100;
    // Messages handled per receive tick.
    static constexpr int TICK_BATCH = 50;

    // The running client: default environment and notifier, connection
    // started 500 ms later.
    explicit ChatTabUI(QWidget* parent = nullptr);
    // With `start` false the connection is left to the caller
    // (take_connection, or start_connection).
    ChatTabUI(ChatEnvironment env, std::shared_ptr<DesktopNotifier> notifier, QWidget* parent = nullptr,
              bool start = true);
    ~ChatTabUI() override;

    // ---- what the dashboard reads ----
    const QList<ChatFeedEntry>& dashboard_messages() const { return feed_; }
    // The feed as records (username, message, channel, timestamp), oldest first.
    Q_INVOKABLE QVariantList dashboard_feed() const;
    const QList<QJsonObject>& messages() const { return own_; }
    Q_INVOKABLE QString current_channel() const { return current_channel_; }
    const QJsonObject& available_channels() const { return channels_; }
    Q_INVOKABLE QString get_display_name(const QString& username) const;
    Q_INVOKABLE void switch_channel(const QString& channel);

    // ---- the link ----
    bool send_json_message(const QJsonObject& message);
    std::optional<QJsonObject> receive_json_message();
    void request_channels();
    bool connection_active() const { return active_ && conn_; }
    QString my_username() const { return my_username_; }
    QString client() const { return client_; }
    // Starts the connection worker unless one runs or the link is up.
    void start_connection();
    // A lost or failed connection is tried again after a pause (1 s,
    // doubling, at most 60 s); tests wait on a timer of their own.
    void set_reconnect_timer(std::shared_ptr<ReconnectTimer> timer);
    // The pause the next reconnection waits.
    int next_reconnect_delay() const { return backoff_.peek(); }
    bool connecting() const { return connecting_; }
    // The line above the messages while there is no connection.
    QLabel* connection_banner() const { return banner_; }
    // Characters left, shown near the limit; the reason when over it.
    QLabel* length_label() const { return length_; }
    // Shown from this many characters left on.
    static constexpr int kLengthWarning = 200;

    // ---- widgets (tests and the template column) ----
    QLineEdit* input() const { return input_; }
    QPushButton* send_button() const { return send_; }
    QLabel* channel_header() const { return header_; }
    ChatMessageView* view() const { return view_; }
    QListWidget* dm_list() const { return dm_list_; }
    QListWidget* room_list() const { return room_list_; }
    QListWidget* role_list() const { return role_list_; }
    QListWidget* online_list() const { return online_list_; }
    CheckBoxListWidget* options_list() const { return options_list_; }
    QListWidget* templates_list() const { return templates_list_; }
    QCheckBox* templates_sort() const { return templates_sort_; }
    QCheckBox* options_sort() const { return options_sort_; }
    QWidget* templates_reload_button() const { return templates_reload_; }
    QWidget* templates_add_button() const { return templates_add_; }
    // The editor opened last, if it still exists.
    ChatChooser* chooser() const { return chooser_; }
    QPushButton* quick_reply(int i) const { return quick_.value(i); }
    QPushButton* create_room_button() const { return create_room_; }

public Q_SLOTS:
    // Sends the input's text into the open channel.
    void sendmessage();
    void quick_send(const QString& word);
    // Reads and handles what has arrived (at most TICK_BATCH messages).
    void receive_tick();
    void refresh_online_users();
    void take_connection(std::shared_ptr<quendal::chat::ChatConnection> connection, bool active,
                         const QString& username, const QString& client, const QJsonObject& initial);
    void connection_failed(const QString& error);
    // The link ended (peer closed, broke, a send failed): shown, and tried again.
    void connection_lost();
    void handle_message(const QJsonObject& message);
    void create_room();
    void edit_room(const QString& id);
    void delete_room(const QString& id);
    // ---- templates ----
    // Loads the template list and merges it into the column.
    void get_chooser();
    // Applies a template: placeholders filled, choice offered, sent at once
    // when it named the patient or a user and offers no choice.
    void chat_set_text(QListWidgetItem* item);
    void apply_template(const QString& text);
    void get_chatoption(const QStringList& options);
    void create_optionView();

Q_SIGNALS:
    // 300 ms after the last addition to the feed or the own messages.
    void feed_changed();
    void unseen_changed(int count);
    void templates_loaded();
    // A template's text is in the input (after its patient look-up).
    void template_applied();

private:
    void build_ui();
    void apply_channels(const QJsonObject& channels);
    void show_history(const QJsonObject& history);
    // A history answer belongs to the open channel (`assumed` when it names none).
    bool for_open_channel(const QJsonObject& history, const QString& assumed) const;
    // The service refused an own message: its bubble is marked, the text kept.
    void refused(const QJsonObject& error);
    // An own message that did not arrive: marked, out of the sent and the feed.
    void undelivered(const QString& text, const QString& channel);
    void show_length(const QString& text);
    static QString too_long_text(int over);
    void rebuild_history(const QJsonArray& records, const QHash<QString, QString>& looked_up);
    void open_item(QListWidgetItem* item, int kind);
    void room_menu(const QPoint& pos);
    // Sends `text` into `channel`; the input is cleared on success when it came from there.
    void send_text(const QString& text, const QString& channel, bool from_input);
    void schedule_reconnect();
    // The link is gone: the direct messages' presence shows unknown.
    void presence_unknown();
    void show_bubble(const QString& key, const QString& name, const QString& text, const QString& timestamp,
                     const QString& workstation, bool own, const QString& colour);
    void add_feed(const QString& username, const QString& message, const QString& channel);
    void touch_feed();
    void notify(const QString& title, const QString& body, const QStringList& buttons, const QString& channel);
    QString place_of(const QString& channel) const;
    QString room_name(const QString& id) const;
    std::optional<QJsonObject> room(const QString& id) const;
    QString own_display_name() const;
    QString current_bubble_color() const;
    // The practice's user list as the client read it: who is deactivated or
    // was removed since an earlier read leaves every list here.
    void take_users(const QJsonArray& users);
    bool gone(const QString& username) const;
    // The service stamps messages with its own clock; a welcome or a live
    // message tells how far it is from this workstation's (whole minutes:
    // a time zone or a clock set wrong, not the transfer's delay). A welcome
    // sets it; a live message can only have been delayed, so it only moves
    // it forward.
    void learn_server_clock(const QJsonValue& timestamp, bool welcome);
    // Now on the service's clock, "YYYY-MM-DD HH:MM:SS", so that an own
    // line shows what its history will.
    QString server_now_text() const;
    bool is_online(const QString& username) const;

    ChatEnvironment env_;
    std::shared_ptr<DesktopNotifier> notifier_;
    ChatConnectionWorker* worker_ = nullptr;
    std::shared_ptr<ChatConnection> conn_;
    bool active_ = false;
    bool connecting_ = false;
    bool ever_connected_ = false;
    ReconnectBackoff backoff_;
    std::shared_ptr<ReconnectTimer> reconnect_timer_;
    // What the view shows, so that a history after a reconnection adds
    // only what is missing.
    struct ShownLine {
        QString key, name, text, timestamp, workstation, colour;
        bool own = false;
        bool undelivered = false;
    };
    QList<ShownLine> shown_;
    QString my_username_;
    QString client_;
    QString current_channel_ = QStringLiteral("global");
    QJsonObject channels_;
    QList<QJsonObject> own_;
    QList<ChatFeedEntry> feed_;
    std::optional<QString> last_colour_;
    std::optional<qint64> server_offset_secs_;
    QHash<QString, bool> practice_users_; // user name -> may chat, from the last read
    QSet<QString> ever_listed_;
    bool dark_ = false;
    bool in_tick_ = false;
    bool users_running_ = false;
    JobToken history_job_;
    JobToken template_job_;
    bool templates_running_ = false;
    // Live messages that arrived while a history waits for its names.
    std::optional<QList<std::function<void()>>> held_;

    QLabel* header_ = nullptr;
    QLabel* banner_ = nullptr;
    QLabel* length_ = nullptr;
    ChatMessageView* view_ = nullptr;
    QLineEdit* input_ = nullptr;
    QPushButton* send_ = nullptr;
    QList<QPushButton*> quick_;
    QHash<QString, QString> drafts_; // channel → text typed there and not sent
    QPushButton* dm_toggle_ = nullptr;
    QPushButton* room_toggle_ = nullptr;
    QPushButton* role_toggle_ = nullptr;
    QPushButton* create_room_ = nullptr;
    QListWidget* dm_list_ = nullptr;
    QListWidget* room_list_ = nullptr;
    QListWidget* role_list_ = nullptr;
    QLabel* online_label_ = nullptr;
    QCheckBox* online_sort_ = nullptr;
    QListWidget* online_list_ = nullptr;
    QLabel* options_label_ = nullptr;
    QCheckBox* options_sort_ = nullptr;
    CheckBoxListWidget* options_list_ = nullptr;
    QListWidget* templates_list_ = nullptr;
    QCheckBox* templates_sort_ = nullptr;
    QWidget* templates_reload_ = nullptr;
    QWidget* templates_add_ = nullptr;
    QPointer<ChatChooser> chooser_;
    QTimer* tick_ = nullptr;
    QTimer* users_tick_ = nullptr;
    QTimer* feed_timer_ = nullptr;
};

} // namespace quendal::chat
