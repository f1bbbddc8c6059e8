/*
 * Shows one chat conversation at a time beside the lists of colleagues, rooms and roles, and keeps
 * the link to the chat service alive. A worker hands over a ready connection and a timer drains it
 * into handle_message, which draws bubbles for the open channel and reports messages for other
 * channels through the feed and a notification. A lost link goes through schedule_reconnect back
 * to start_connection. While names for a history are being fetched, held_ collects what would be
 * drawn, and rebuild_history replays it afterwards. Switching the channel must drop that pending
 * work, because it belongs to the conversation being left.
 */
#include "communication/chat/chat_tab.h"

#include "communication/chat/chat_templates.h"
#include "communication/chat/chat_view.h"
#include "core/ui/fit.h"
#include "core/text_limit.h"
#include "core/shell/appearance.h"
#include "core/clock.h"
#include "core/time/datetime.h"
#include "core/session/config.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"
#include "core/messages.h"
#include "core/registry.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/registry_keys.h"
#include "core/worker_keeper.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHostInfo>
#include <QPointer>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

namespace quendal::chat {

namespace {

const Logger& chat_tab_log()
{
    static const Logger l("quendal.chat");
    return l;
}

// kUserRole holds the raw key a row is matched by (user name, room id or role), kDisplayRole the
// full display name and kRecordRole the whole room as a variant map. The row's text is shortened
// and decorated, so it is no key.
constexpr int kUserRole = Qt::UserRole;
constexpr int kDisplayRole = Qt::UserRole + 1;
constexpr int kRecordRole = Qt::UserRole + 2;

// Tells open_item() which channel prefix a clicked row stands for: "dm:", "group:" or "role:".
enum ItemKind { DmItem, RoomItem, RoleItem };

// Takes the first of the three fields that is not empty, in this order, so a record with an empty
// display name falls back to the full name and then to the user name. An entry that is no record
// is its own display name.
QString dm_display(const QJsonValue& entry)
{
    if (!entry.isObject())
        return json_text(entry);
    const QJsonObject o = entry.toObject();
    for (const char* key : {"display_name", "full_name", "username"}) {
        const QString v = json_text(o.value(QLatin1String(key)));
        if (!v.isEmpty())
            return v;
    }
    return {};
}

QString dm_username(const QJsonValue& entry)
{
    return entry.isObject() ? json_text(entry.toObject().value(QStringLiteral("username"))) : json_text(entry);
}

// A direct-message entry as the service sends it: a user name, or a record
// whose `username` is one. Anything else (a number, null, a record without
// a name) is no conversation.
bool is_dm_entry(const QJsonValue& entry)
{
    const QJsonValue name = entry.isObject() ? entry.toObject().value(QStringLiteral("username")) : entry;
    return name.isString() && !name.toString().trimmed().isEmpty();
}

// The id may be text or a number. toObject() gives an empty object for anything that is not one,
// so reading the id before the isObject() test works for every kind of value.
bool is_group_entry(const QJsonValue& entry)
{
    const QJsonValue id = entry.toObject().value(QStringLiteral("id"));
    return entry.isObject() && (id.isString() || id.isDouble()) && !json_text(id).trimmed().isEmpty();
}

bool is_role_entry(const QJsonValue& entry)
{
    const QJsonValue role = entry.toObject().value(QStringLiteral("role"));
    return entry.isObject() && role.isString() && !role.toString().trimmed().isEmpty();
}

// Names from outside fit their row and bubble; the whole one is in the tooltip.
constexpr int kShownNameChars = 40;

// Counts UTF-16 units: a name of 41 becomes its first 39 and the ellipsis, 40 in all, while one of
// exactly 40 stays whole.
QString shown_name(const QString& name)
{
    return name.size() > kShownNameChars ? name.left(kShownNameChars - 1) + QStringLiteral("…") : name;
}

void set_name_tooltip(QListWidgetItem* item, const QString& name)
{
    if (name.size() > kShownNameChars)
        item->setToolTip(name);
}

QPushButton* toggle_button(const QString& text, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setFlat(true);
    b->setStyleSheet(QStringLiteral("QPushButton { text-align: left; font-weight: bold; padding: 4px; }"));
    return b;
}

// The dialog for creating and editing a room: name and members out of the
// direct-message users.
class RoomDialog : public QDialog {
public:
    // Serves both creating and editing: `edit` picks the Save button and the taller window, and
    // without it the placeholder and the low list are used. Entries without a user name get no
    // box, since members() could return nothing useful for them.
    RoomDialog(const QString& title, const QString& members_label, const QString& name, const QJsonArray& dms,
               const QStringList& ticked, bool edit, QWidget* parent)
        : QDialog(parent)
    {
        setObjectName(QStringLiteral("room_dialog"));
        setWindowTitle(title);
        setMinimumWidth(400);
        if (edit)
            setMinimumHeight(500);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(new QLabel(quendal::tr("Raumname:"), this));
        name_ = new QLineEdit(name, this);
        name_->setObjectName(QStringLiteral("room_name"));
        if (!edit)
            name_->setPlaceholderText(quendal::tr("z.B. Team Radiologie"));
        layout->addWidget(name_);
        layout->addWidget(new QLabel(members_label, this));
        auto* scroll = new QScrollArea(this);
        scroll->setWidgetResizable(true);
        if (!edit)
            scroll->setMaximumHeight(200);
        auto* inner = new QWidget(scroll);
        auto* boxes = new QVBoxLayout(inner);
        for (const QJsonValue& d : dms) {
            const QString user = dm_username(d);
            if (user.isEmpty())
                continue;
            // A single ampersand in a box label marks a shortcut letter, so it is doubled to
            // appear as itself. The user name travels in a property, because the label is only for
            // reading.
            auto* box = new QCheckBox(QString(dm_display(d)).replace(QLatin1Char('&'), QStringLiteral("&&")), inner);
            box->setProperty("username", user);
            box->setChecked(ticked.contains(user));
            boxes->addWidget(box);
            boxes_.append(box);
        }
        boxes->addStretch();
        scroll->setWidget(inner);
        layout->addWidget(scroll);
        auto* buttons = new QDialogButtonBox(
            (edit ? QDialogButtonBox::Save : QDialogButtonBox::Ok) | QDialogButtonBox::Cancel, this);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        layout->addWidget(buttons);
    }

    // Trimmed, so a name made of blanks counts as empty and the callers then send nothing.
    QString name() const { return name_->text().trimmed(); }
    QStringList members() const
    {
        QStringList out;
        for (QCheckBox* b : boxes_)
            if (b->isChecked())
                out.append(b->property("username").toString());
        return out;
    }

private:
    // The widget tree owns the input and the boxes; these members only point at them and last as
    // long as the dialog.
    QLineEdit* name_;
    QList<QCheckBox*> boxes_;
};

} // namespace

// dashboard_feed() hands out exactly these keys, so renaming one changes what the readers of the
// feed find.
QJsonObject ChatFeedEntry::to_json() const
{
    return QJsonObject{{QStringLiteral("username"), username},
                       {QStringLiteral("message"), message},
                       {QStringLiteral("channel"), channel},
                       {QStringLiteral("timestamp"), timestamp}};
}

// Cuts the prefix off a history text at the first " : "; later ones stay in the text. "x - PC2 - y
// : hello" gives the text "hello" and, when no client came with the record, the workstation "PC2".
// With fewer than three parts before the colon the workstation stays empty, and a text without the
// separator comes back whole.
HistoryText split_history_text(const QString& message, const QString& client)
{
    HistoryText out{message, client};
    const qsizetype at = message.indexOf(QStringLiteral(" : "));
    if (at < 0)
        return out;
    out.text = message.mid(at + 3);
    if (client.isEmpty()) {
        const QStringList parts = message.left(at).split(QStringLiteral(" - "));
        if (parts.size() >= 3)
            out.workstation = parts.at(1).trimmed();
    }
    return out;
}

// " Team Radiologie " becomes "team-radiologie". Each inner blank gives its own hyphen, and names
// that differ only in case share one id.
QString room_group_id(const QString& name)
{
    return name.trimmed().toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
}

ChatTabUI::ChatTabUI(QWidget* parent) : ChatTabUI(default_chat_environment(), chat::notifier(), parent, true) {}

// build_ui() comes before refresh_online_users() and get_chooser(), whose answers fill the lists
// it makes. The three empty arrays let the channel table be read before the service has sent one.
// With `start` false the timers run all the same, only no connection attempt is scheduled. The
// notifier may be null.
ChatTabUI::ChatTabUI(ChatEnvironment env, std::shared_ptr<DesktopNotifier> notifier, QWidget* parent, bool start)
    : QWidget(parent), env_(std::move(env)), notifier_(std::move(notifier))
{
    dark_ = appearance::is_dark();
    client_ = QHostInfo::localHostName();
    // With 1000 and 60000 the pauses run 1, 2, 4, 8, 16 and 32 seconds, then 60 each time.
    backoff_ = ReconnectBackoff(interval_ms("chat.reconnect_first", 1000), interval_ms("chat.reconnect_longest", 60000));
    reconnect_timer_ = std::make_shared<QtReconnectTimer>();
    for (const char* key : {"dms", "groups", "roles"})
        channels_.insert(QLatin1String(key), QJsonArray());
    build_ui();

    // Incoming messages are polled, so the tick also fires without a link; receive_tick() then
    // returns at once.
    tick_ = new QTimer(this);
    connect(tick_, &QTimer::timeout, this, &ChatTabUI::receive_tick);
    tick_->start(interval_ms("chat.receive_tick", 5000));
    users_tick_ = new QTimer(this);
    connect(users_tick_, &QTimer::timeout, this, &ChatTabUI::refresh_online_users);
    users_tick_->start(interval_ms("chat.online_users", 5000));
    // Fires once the feed has been quiet for the delay, so a burst of messages makes the dashboard
    // load once instead of once per message.
    feed_timer_ = new QTimer(this);
    feed_timer_->setSingleShot(true);
    connect(feed_timer_, &QTimer::timeout, this, [this] {
        Q_EMIT feed_changed();
        // The loader is looked up at each firing, since it may be registered after this tab or not
        // at all. An exception from it is caught here because it must not travel through Qt's
        // event loop.
        if (const auto load = Registry::instance().service<std::function<void()>>(keys::service::kDashboardLoadChat);
            load && *load) {
            try {
                (*load)();
            } catch (const std::exception& e) {
                chat_tab_log().warning(QStringLiteral("Dashboard-Chat nicht geladen: %1").arg(QString::fromUtf8(e.what())));
            }
        }
    });

    refresh_online_users();
    get_chooser();
    if (start)
        QTimer::singleShot(interval_ms("chat.start_delay", 500), this, &ChatTabUI::start_connection);
}

// The timer and the connection are shared objects that another holder may keep longer than this
// tab. So the wait is stopped and the link closed here, not left to their own destruction.
ChatTabUI::~ChatTabUI()
{
    if (reconnect_timer_)
        reconnect_timer_->stop();
    if (conn_)
        conn_->close();
}

// Builds the three columns and connects their widgets. Direct messages start unfolded, rooms and
// roles folded, and the arrow in each caption has to agree with that first state, because the
// toggles rewrite it only on a click.
void ChatTabUI::build_ui()
{
    const QString accent = dark_ ? QStringLiteral("#00A884") : QStringLiteral("#128C7E");
    const QString hover = dark_ ? QStringLiteral("#06CF9C") : QStringLiteral("#0E7066");

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(15);

    // Left: channels.
    // The side columns are 250 px where the tab has room and give way to the
    // messages, down to what their own contents need, where it has not.
    auto* left = new QWidget(this);
    left->setMaximumWidth(250);
    auto* l = new QVBoxLayout(left);
    l->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(quendal::tr("📡 Kanäle"), left);
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
    l->addWidget(title);
    auto* global = new QPushButton(quendal::tr("Global"), left);
    global->setObjectName(QStringLiteral("global_button"));
    connect(global, &QPushButton::clicked, this, [this] { switch_channel(QStringLiteral("global")); });
    l->addWidget(global);

    dm_toggle_ = toggle_button(quendal::tr("▼ Direktnachrichten"), left);
    dm_list_ = new QListWidget(left);
    l->addWidget(dm_toggle_);
    l->addWidget(dm_list_, 2);
    connect(dm_toggle_, &QPushButton::clicked, this, [this] {
        // isVisibleTo() asks whether the list would show if the tab did. isVisible() would be
        // false whenever the tab itself is hidden, and the toggle would then go the wrong way.
        const bool show = !dm_list_->isVisibleTo(this);
        dm_list_->setVisible(show);
        dm_toggle_->setText(show ? quendal::tr("▼ Direktnachrichten") : quendal::tr("▶ Direktnachrichten"));
    });

    room_toggle_ = toggle_button(quendal::tr("▶ Räume"), left);
    room_list_ = new QListWidget(left);
    room_list_->setContextMenuPolicy(Qt::CustomContextMenu);
    create_room_ = new QPushButton(quendal::tr("+ Raum erstellen"), left);
    room_list_->hide();
    create_room_->hide();
    l->addWidget(room_toggle_);
    l->addWidget(room_list_, 1);
    l->addWidget(create_room_);
    connect(room_toggle_, &QPushButton::clicked, this, [this] {
        const bool show = !room_list_->isVisibleTo(this);
        room_list_->setVisible(show);
        create_room_->setVisible(show);
        room_toggle_->setText(show ? quendal::tr("▼ Räume") : quendal::tr("▶ Räume"));
    });
    connect(create_room_, &QPushButton::clicked, this, &ChatTabUI::create_room);
    connect(room_list_, &QListWidget::customContextMenuRequested, this, &ChatTabUI::room_menu);

    role_toggle_ = toggle_button(quendal::tr("▶ Gruppen"), left);
    role_list_ = new QListWidget(left);
    role_list_->hide();
    l->addWidget(role_toggle_);
    l->addWidget(role_list_, 1);
    connect(role_toggle_, &QPushButton::clicked, this, [this] {
        const bool show = !role_list_->isVisibleTo(this);
        role_list_->setVisible(show);
        role_toggle_->setText(show ? quendal::tr("▼ Gruppen") : quendal::tr("▶ Gruppen"));
    });
    l->addStretch();

    connect(dm_list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* i) { open_item(i, DmItem); });
    connect(room_list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* i) { open_item(i, RoomItem); });
    connect(role_list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* i) { open_item(i, RoleItem); });

    // Centre: header, messages, input, quick replies.
    auto* centre = new QWidget(this);
    auto* c = new QVBoxLayout(centre);
    c->setContentsMargins(0, 0, 0, 0);
    header_ = new QLabel(quendal::tr("🌐 Global"), centre);
    // Names from outside end up in this label; as plain text, markup in a name is shown as typed
    // and not interpreted.
    header_->setTextFormat(Qt::PlainText);
    header_->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
    c->addWidget(header_);
    banner_ = new QLabel(centre);
    banner_->setObjectName(QStringLiteral("connection_banner"));
    banner_->setTextFormat(Qt::PlainText);
    banner_->setWordWrap(true);
    banner_->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 6px; padding: 6px 10px; }")
                               .arg(dark_ ? QStringLiteral("#4a2f12") : QStringLiteral("#fdf0e1")));
    banner_->hide();
    c->addWidget(banner_);
    view_ = new ChatMessageView(dark_, centre);
    c->addWidget(view_, 1);

    auto* row = new QHBoxLayout();
    input_ = new QLineEdit(centre);
    input_->setPlaceholderText(quendal::tr("Nachricht eingeben …"));
    input_->setFixedHeight(44);
    input_->setStyleSheet(QStringLiteral("QLineEdit { border-radius: 22px; padding: 0 16px; border: 1px solid %1; }")
                              .arg(accent));
    send_ = new QPushButton(quendal::tr("Senden"), centre);
    send_->setFixedSize(110, 44);
    send_->setEnabled(false);
    send_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 22px; font-weight: bold; }"
                                        "QPushButton:hover { background: %2; }"
                                        "QPushButton:disabled { background: #9E9E9E; }")
                             .arg(accent, hover));
    connect(input_, &QLineEdit::textChanged, this, [this](const QString& t) {
        send_->setEnabled(!t.trimmed().isEmpty() && text_limit::char_count(t) <= MAX_TEXT_CHARS);
        show_length(t);
    });
    // Return reaches sendmessage() even while the button is disabled, which is why send_text()
    // checks for empty and overlong text itself.
    connect(input_, &QLineEdit::returnPressed, this, &ChatTabUI::sendmessage);
    connect(send_, &QPushButton::clicked, this, &ChatTabUI::sendmessage);
    row->addWidget(input_, 1);
    row->addWidget(send_);
    c->addLayout(row);
    length_ = new QLabel(centre);
    length_->setObjectName(QStringLiteral("input_length"));
    length_->setTextFormat(Qt::PlainText);
    length_->setWordWrap(true);
    length_->hide();
    c->addWidget(length_);
    connect(view_, &ChatMessageView::take_back, this, [this](const QString& text) {
        input_->setText(text);
        input_->setFocus();
    });

    auto* quick = new QHBoxLayout();
    // The caption gives way first where the row is short.
    auto* caption = new ElidingLabel(quendal::tr("Schnellantworten:"), centre);
    caption->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    quick->addWidget(caption);
    // `label` is the translated caption, `word` the text that is sent. The word is not translated,
    // so the recipient gets the same one whatever language this tab is shown in.
    struct Quick {
        QString label;
        QString word;
        QString hover;
    };
    const Quick replies[] = {{quendal::tr("👍  Okay"), QStringLiteral("Okay"), hover},
                             {quendal::tr("✅  Ja"), QStringLiteral("Ja"), QStringLiteral("#28a745")},
                             {quendal::tr("❌  Nein"), QStringLiteral("Nein"), QStringLiteral("#dc3545")}};
    for (const Quick& q : replies) {
        auto* b = new QPushButton(q.label, centre);
        // 112 px where the row has room, down to the label where it has not.
        b->setFixedHeight(36);
        b->setMinimumWidth(b->fontMetrics().horizontalAdvance(q.label) + 16);
        b->setMaximumWidth(112);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        b->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 18px; }"
                                        "QPushButton:hover { background: %2; color: white; }")
                             .arg(accent, q.hover));
        // A copy for the click handler: `q` refers into an array of this function, which is gone
        // by the time the button is pressed.
        const QString word = q.word;
        // No keyboard focus: the next letters typed go into the input, never
        // to a button that a blank would press again.
        b->setFocusPolicy(Qt::NoFocus);
        connect(b, &QPushButton::clicked, this, [this, word] { quick_send(word); });
        quick->addWidget(b);
        quick_.append(b);
    }
    quick->addStretch();
    c->addLayout(quick);

    // Right: online users (hidden), choice options (hidden), templates.
    auto* right = new QWidget(this);
    right->setMaximumWidth(250);
    auto* r = new QVBoxLayout(right);
    r->setContentsMargins(0, 0, 0, 0);
    online_label_ = new QLabel(quendal::tr("Online Benutzer"), right);
    online_sort_ = new QCheckBox(quendal::tr("⬆️ Aufsteigend"), right);
    online_list_ = new QListWidget(right);
    // With sorting on, names that refresh_online_users() adds later are put in their place without
    // another sort call.
    online_list_->setSortingEnabled(true);
    online_list_->sortItems(Qt::AscendingOrder);
    connect(online_sort_, &QCheckBox::toggled, this,
            [this](bool on) { online_list_->sortItems(on ? Qt::DescendingOrder : Qt::AscendingOrder); });
    for (QWidget* w : {static_cast<QWidget*>(online_label_), static_cast<QWidget*>(online_sort_),
                       static_cast<QWidget*>(online_list_)}) {
        w->hide();
        r->addWidget(w);
    }
    options_label_ = new QLabel(quendal::tr("Optionen"), right);
    options_sort_ = new QCheckBox(quendal::tr("⬆️ Aufsteigend"), right);
    options_list_ = new CheckBoxListWidget(right);
    options_list_->setSortingEnabled(true);
    options_list_->sortItems(Qt::AscendingOrder);
    connect(options_sort_, &QCheckBox::toggled, this,
            [this](bool on) { options_list_->sortItems(on ? Qt::DescendingOrder : Qt::AscendingOrder); });
    for (QWidget* w : {static_cast<QWidget*>(options_label_), static_cast<QWidget*>(options_sort_),
                       static_cast<QWidget*>(options_list_)}) {
        w->hide();
        r->addWidget(w);
    }
    auto* templates_title = new QLabel(quendal::tr("Chat Vorlagen"), right);
    templates_title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
    r->addWidget(templates_title);
    templates_list_ = new QListWidget(right);
    templates_list_->setSortingEnabled(true);
    templates_list_->sortItems(Qt::AscendingOrder);
    r->addWidget(templates_list_, 1);
    auto* template_row = new QHBoxLayout();
    templates_sort_ = new QCheckBox(quendal::tr("⬆️ Aufsteigend"), right);
    connect(templates_sort_, &QCheckBox::toggled, this,
            [this](bool on) { templates_list_->sortItems(on ? Qt::DescendingOrder : Qt::AscendingOrder); });
    template_row->addWidget(templates_sort_);
    template_row->addStretch();
    // These buttons show only an icon, so the tip serves as the accessible name as well.
    const auto icon_button = [right](const QString& icon, const QString& tip) {
        auto* b = new QToolButton(right);
        b->setIcon(QIcon(appearance::themed_image(icon)));
        b->setToolTip(tip);
        b->setAccessibleName(tip);
        b->setAutoRaise(true);
        return b;
    };
    auto* reload = icon_button(QStringLiteral("refresh-20.svg"), quendal::tr("Vorlagen neu laden"));
    auto* add = icon_button(QStringLiteral("add-20.svg"), quendal::tr("Vorlagen bearbeiten"));
    templates_reload_ = reload;
    templates_add_ = add;
    template_row->addWidget(reload);
    template_row->addWidget(add);
    r->addLayout(template_row);
    connect(reload, &QToolButton::clicked, this, &ChatTabUI::get_chooser);
    connect(add, &QToolButton::clicked, this, &ChatTabUI::create_optionView);
    connect(templates_list_, &QListWidget::itemClicked, this, &ChatTabUI::chat_set_text);

    outer->addWidget(left, 1);
    outer->addWidget(centre, 3);
    outer->addWidget(right, 1);
}

// Stays hidden while more than kLengthWarning characters are left, then counts down and finally
// names the excess. At 4005 characters `left` is -5 and the text speaks of 5 too many; exactly
// 4000 is still allowed.
void ChatTabUI::show_length(const QString& text)
{
    const int left = MAX_TEXT_CHARS - text_limit::char_count(text);
    if (left > kLengthWarning) {
        length_->hide();
        return;
    }
    const bool over = left < 0;
    length_->setText(over ? too_long_text(-left)
                          : quendal::tr("Noch {0} Zeichen").replace(QLatin1String("{0}"), QString::number(left)));
    length_->setStyleSheet(over ? QStringLiteral("color: %1; font-weight: bold;").arg(dark_ ? "#FFB4A9" : "#B3261E")
                                : QString());
    length_->show();
}

// `over` is the excess as a positive number. The label under the input and the refusal in
// send_text() share this wording.
QString ChatTabUI::too_long_text(int over)
{
    return quendal::tr("Die Nachricht ist {0} Zeichen zu lang: der Chat überträgt höchstens {1} Zeichen.")
        .replace(QLatin1String("{0}"), QString::number(over))
        .replace(QLatin1String("{1}"), QString::number(MAX_TEXT_CHARS));
}

// ---- connection ----

void ChatTabUI::start_connection()
{
    // The delayed first start and the reconnect timer both lead here; a running attempt or a live
    // link turns the call into nothing, so there is at most one attempt at a time.
    if (connecting_ || connection_active())
        return;
    connecting_ = true;
    reconnect_timer_->stop();
    // Only a banner already shown by an earlier failure is rewritten; the first attempt runs
    // without one.
    if (banner_->isVisibleTo(this))
        banner_->setText(quendal::tr("Verbindung zum Chat-Server wird hergestellt …"));
    // A worker serves one attempt; the one before has handed over or failed.
    if (worker_)
        worker_->deleteLater();
    worker_ = new ChatConnectionWorker(env_, this);
    // Both outcomes are connected before start(), so neither can be missed. Each of them clears
    // connecting_, without which no further attempt would be let through.
    connect(worker_, &ChatConnectionWorker::connection_ready, this, &ChatTabUI::take_connection);
    connect(worker_, &ChatConnectionWorker::connection_failed, this, &ChatTabUI::connection_failed);
    worker_->start();
}

// A wait pending on the old timer is not carried over: it is stopped, and schedule_reconnect()
// begins a new one with the next pause of the backoff. A null timer selects the one built on
// QTimer.
void ChatTabUI::set_reconnect_timer(std::shared_ptr<ReconnectTimer> timer)
{
    const bool was_waiting = reconnect_timer_ && reconnect_timer_->waiting();
    if (reconnect_timer_)
        reconnect_timer_->stop();
    reconnect_timer_ = timer ? std::move(timer) : std::make_shared<QtReconnectTimer>();
    if (was_waiting)
        schedule_reconnect();
}

// Adopts a link that has finished its handshake. conn_ and active_ are set before anything is sent
// or drawn. The clock is learnt ahead of the history, which needs it for records without a time,
// and the user list is taken ahead of the channels, which are filtered by it.
void ChatTabUI::take_connection(std::shared_ptr<ChatConnection> connection, bool active, const QString& username,
                                const QString& client, const QJsonObject& initial)
{
    if (conn_)
        conn_->close();
    connecting_ = false;
    reconnect_timer_->stop();
    conn_ = std::move(connection);
    // A null connection never counts as active, whatever the signal says.
    active_ = active && conn_;
    // Read before ever_connected_ is raised, so `again` is true only if an earlier link had
    // worked.
    const bool again = ever_connected_;
    ever_connected_ = ever_connected_ || active_;
    if (active_) {
        backoff_.reset();
        banner_->hide();
    }
    my_username_ = username;
    if (!client.isEmpty())
        client_ = client;
    // Another connection may be another service (or its clock was changed).
    server_offset_secs_.reset();
    learn_server_clock(initial.value(QStringLiteral("system")).toObject().value(QStringLiteral("timestamp")), true);
    if (initial.value(QStringLiteral("users")).isArray())
        take_users(initial.value(QStringLiteral("users")).toArray());
    // The table held from before still has grey dots from the time without a link, so when the
    // handshake brought no new one, a repeated connection asks for it.
    const QJsonObject channels = initial.value(QStringLiteral("channels")).toObject();
    if (!channels.isEmpty())
        apply_channels(channels);
    else if (active_ && again)
        request_channels(); // presence anew, not the last one known
    if (again && current_channel_ != QLatin1String("global")) {
        // A new connection starts in "global": ask for the open channel,
        // whose history fills in what came while the link was down.
        send_json_message(QJsonObject{{QStringLiteral("type"), QStringLiteral("switch_channel")},
                                      {QStringLiteral("channel"), current_channel_}});
    } else {
        // A new connection starts in "global": its first history is that
        // channel's, whatever channel is open.
        const QJsonObject history = initial.value(QStringLiteral("history")).toObject();
        // A history that names no channel counts as "global" here. That matters on the first link,
        // when the user may already have opened another conversation, which this history must not
        // fill.
        if (!history.value(QStringLiteral("messages")).toArray().isEmpty() && for_open_channel(history, QStringLiteral("global")))
            show_history(history);
    }
    send_json_message(QJsonObject{{QStringLiteral("type"), QStringLiteral("reload_users")}});
}

// Redraws the table already held; with the link marked as down, apply_channels() gives everybody
// the grey dot. Callers must therefore clear active_ first. The redraw empties the list and with
// it the current row, so that row is found again by its user name.
void ChatTabUI::presence_unknown()
{
    const QString current = dm_list_->currentItem() ? dm_list_->currentItem()->data(kUserRole).toString() : QString();
    apply_channels(channels_);
    for (int i = 0; i < dm_list_->count() && !current.isEmpty(); ++i)
        if (dm_list_->item(i)->data(kUserRole).toString() == current)
            dm_list_->setCurrentRow(i);
}

// connecting_ has to be cleared before schedule_reconnect(), which returns at once while an
// attempt is running; otherwise one failure would end all further attempts.
void ChatTabUI::connection_failed(const QString& error)
{
    connecting_ = false;
    active_ = false;
    presence_unknown();
    chat_tab_log().warning(QStringLiteral("Chat nicht verbunden: %1").arg(error));
    schedule_reconnect();
}

// Reached from a failed send and from the end of a tick. The error is read before the connection
// is released, and once conn_ is null a second report of the same loss does nothing.
void ChatTabUI::connection_lost()
{
    if (!conn_)
        return;
    chat_tab_log().warning(QStringLiteral("Chat-Verbindung verloren: %1").arg(conn_->last_error()));
    conn_->close();
    conn_.reset();
    active_ = false;
    presence_unknown();
    schedule_reconnect();
}

// Each call that passes the guard takes a pause from the backoff, so repeated failures lengthen
// the wait up to its longest value until take_connection() resets it.
void ChatTabUI::schedule_reconnect()
{
    if (connecting_ || connection_active())
        return;
    const int delay = backoff_.next();
    const QString why = ever_connected_ ? quendal::tr("Die Verbindung zum Chat-Server ist unterbrochen.")
                                        : quendal::tr("Keine Verbindung zum Chat-Server.");
    // Rounded up to whole seconds: 1500 ms is announced as 2 s, and 500 ms as 1 s and not 0.
    const QString when = quendal::tr("Neuer Versuch in {0} s …")
                             .replace(QLatin1String("{0}"), QString::number((delay + 999) / 1000));
    banner_->setText(why + QLatin1Char(' ') + when);
    banner_->show();
    // The timer is shared and can hold this callback longer than the tab lives; the guarded
    // pointer turns a late call into nothing.
    QPointer<ChatTabUI> self(this);
    reconnect_timer_->start(delay, [self] {
        if (self)
            self->start_connection();
    });
}

// False without a connection or when sending failed. If the failure ended the link, conn_ is
// released and the next attempt scheduled before this returns, so a caller must not count on conn_
// afterwards.
bool ChatTabUI::send_json_message(const QJsonObject& message)
{
    if (!conn_)
        return false;
    if (conn_->send_json_message(message))
        return true;
    if (conn_->lost())
        connection_lost();
    return false;
}

std::optional<QJsonObject> ChatTabUI::receive_json_message()
{
    if (!conn_)
        return std::nullopt;
    return conn_->receive_json_message();
}

void ChatTabUI::request_channels()
{
    if (connection_active())
        send_json_message(QJsonObject{{QStringLiteral("type"), QStringLiteral("get_channels")}});
}

// ---- receiving ----

void ChatTabUI::receive_tick()
{
    // in_tick_ keeps a second tick out while a batch is being handled. A refusal opens a message
    // box, and if that lets events through, the timer could fire in the middle and show later
    // messages first.
    if (!connection_active() || in_tick_)
        return;
    in_tick_ = true;
    // Handling a message can send something, lose the link and reset conn_, so the batch works on
    // its own reference. Comparing the two afterwards keeps the end of this link from being
    // reported twice or against a newer one.
    const std::shared_ptr<ChatConnection> conn = conn_;
    // A longer queue is spread over several ticks, TICK_BATCH messages at a time, so that the
    // window stays responsive.
    const QList<QJsonObject> batch = conn->receive_available(TICK_BATCH);
    for (const QJsonObject& m : batch)
        handle_message(m);
    in_tick_ = false;
    // What came before the end is handled; then the end is shown.
    if (conn == conn_ && conn->lost())
        connection_lost();
}

// Routes one message by its type. A chat text for the open channel gives a bubble, a feed entry
// and, unless it is the user's own, a notification; one for another channel gives the same without
// the bubble. Texts made only of blanks are dropped.
void ChatTabUI::handle_message(const QJsonObject& m)
{
    const QString type = json_text(m.value(QStringLiteral("type")));
    if (type == QLatin1String("message")) {
        const QString text = json_text(m.value(QStringLiteral("message")));
        if (text.trimmed().isEmpty())
            return;
        // Read before add_feed(), which stamps its entry with the estimated service time. As an
        // ordinary message it can raise a known offset but not lower it.
        learn_server_clock(m.value(QStringLiteral("timestamp")), false);
        const QString sender = json_text(m.value(QStringLiteral("username")));
        // An empty sender is never the user: my_username_ can be empty too, and a nameless message
        // would then pass for the user's own.
        const bool own = !sender.isEmpty() && sender == my_username_;
        const QString display = get_display_name(sender);
        const QJsonValue channel_value = m.value(QStringLiteral("channel"));
        const QString channel = json_text(channel_value);
        // A message with no channel, or with null, is taken as belonging to the open conversation;
        // only a named other channel leads into this branch.
        if (!channel_value.isUndefined() && !channel_value.isNull() && channel != current_channel_) {
            add_feed(sender, text, channel);
            // An echo of one's own message elsewhere is nothing to be told about.
            if (own)
                return;
            notify(quendal::tr("Nachricht von {0}").replace(QLatin1String("{0}"), display),
                   display + QStringLiteral(" (") + place_of(channel) + QStringLiteral("): ") + text,
                   {QStringLiteral("Okay")}, channel);
            return;
        }
        QString ts = json_text(m.value(QStringLiteral("timestamp")));
        if (ts.isEmpty())
            ts = server_now_text();
        // The user's own bubbles get no colour from the message, the same as those drawn by
        // send_text().
        show_bubble(sender, display, text, ts, json_text(m.value(QStringLiteral("client"))), own,
                    own ? QString() : json_text(m.value(QStringLiteral("bubble_color"))));
        add_feed(sender, text, current_channel_);
        if (own)
            return;
        // Trailing blanks do not hide a question: "Kommst du? " offers Ja and Nein, while "Bin da"
        // offers Okay. The button pressed is sent back as the answer.
        const QStringList buttons = text.trimmed().endsWith(QLatin1Char('?'))
                                        ? QStringList{QStringLiteral("Ja"), QStringLiteral("Nein")}
                                        : QStringList{QStringLiteral("Okay")};
        notify(quendal::tr("Nachricht von {0}").replace(QLatin1String("{0}"), sender), text, buttons,
               current_channel_);
    } else if (type == QLatin1String("history")) {
        // The answer to an earlier switch must not fill the conversation
        // open now: it holds another colleague's messages.
        if (!for_open_channel(m, {})) {
            chat_tab_log().info(QStringLiteral("Chat: Verlauf von %1 verworfen, offen ist %2")
                                    .arg(json_text(m.value(QStringLiteral("channel"))), current_channel_));
            return;
        }
        if (!m.value(QStringLiteral("messages")).toArray().isEmpty())
            show_history(m);
    } else if (type == QLatin1String("error") && m.value(QStringLiteral("refused")).isObject()) {
        refused(m);
    } else if (type == QLatin1String("system")) {
        learn_server_clock(m.value(QStringLiteral("timestamp")), true);
    } else if (type == QLatin1String("channels")) {
        apply_channels(m.value(QStringLiteral("channels")).toObject());
    } else if (type == QLatin1String("user_joined") || type == QLatin1String("user_left")
               || type == QLatin1String("group_created") || type == QLatin1String("group_updated")
               || type == QLatin1String("group_deleted")) {
        // These events are not applied piece by piece; the whole table is asked for again, and its
        // answer comes in as "channels".
        send_json_message(QJsonObject{{QStringLiteral("type"), QStringLiteral("get_channels")}});
    } else {
        // system, channel_switched, error, auth_failed, auth_expired: nothing to show.
        chat_tab_log().info(QStringLiteral("Chat: %1 %2").arg(type, json_text(m.value(QStringLiteral("message")))));
    }
}

// `assumed` steps in only when the history names no channel. take_connection() passes "global";
// handle_message() passes an empty one, which is accepted for whatever is open.
bool ChatTabUI::for_open_channel(const QJsonObject& history, const QString& assumed) const
{
    const QJsonValue c = history.value(QStringLiteral("channel"));
    const QString channel = c.isUndefined() || c.isNull() ? assumed : json_text(c);
    // A service that does not name the channel is taken at its word.
    return channel.isEmpty() || channel == current_channel_;
}

// Takes back a message the service has turned down. The records and drafts are settled first and
// the box comes last, so the text is already back in its place when the user reads why. Without
// the text in the refusal there is nothing to match, and it is only logged.
void ChatTabUI::refused(const QJsonObject& m)
{
    const QJsonObject what = m.value(QStringLiteral("refused")).toObject();
    const QString text = json_text(what.value(QStringLiteral("message")));
    const QString channel = json_text(what.value(QStringLiteral("channel")));
    chat_tab_log().warning(QStringLiteral("Chat: Nachricht in %1 abgelehnt: %2")
                               .arg(channel, json_text(m.value(QStringLiteral("message")))));
    if (text.isEmpty())
        return;
    undelivered(text, channel);
    // The text goes back where it was typed, unless something new is there;
    // for a conversation left meanwhile it waits there, never in this input.
    if (channel.isEmpty() || channel == current_channel_) {
        if (input_->text().isEmpty())
            input_->setText(text);
    } else if (drafts_.value(channel).isEmpty()) {
        drafts_.insert(channel, text);
    }
    const QString why = json_text(m.value(QStringLiteral("message"))).trimmed();
    msg::warning(this, why.isEmpty() ? quendal::tr("Der Chat-Server hat die Nachricht nicht angenommen.") : why,
                 quendal::tr("Nachricht nicht zugestellt"));
}

// Searches from the newest entry back and removes a single match, so an equal text sent earlier
// keeps its place: after "Ja" twice, a refusal takes away the later one. send_text() calls this
// too when a send fails.
void ChatTabUI::undelivered(const QString& text, const QString& channel)
{
    // Not delivered: no longer among what was sent, nor in the feed.
    for (qsizetype i = own_.size() - 1; i >= 0; --i)
        if (json_text(own_[i].value(QStringLiteral("message"))) == text) {
            own_.removeAt(i);
            break;
        }
    for (qsizetype i = feed_.size() - 1; i >= 0; --i)
        if (feed_[i].message == text && feed_[i].channel == channel && feed_[i].username == my_username_) {
            feed_.removeAt(i);
            touch_feed();
            break;
        }
    // An empty channel is taken as the open one. For any other conversation no line is in view, so
    // there is nothing to mark.
    if (!channel.isEmpty() && channel != current_channel_)
        return;
    // Both places need the mark: the view shows it now, and shown_ is what rebuild_history() draws
    // from when it redraws lines the history lacks. Lines already marked are passed over, so a
    // second refusal of the same text reaches the next one.
    const auto mark = [this, text] {
        for (qsizetype i = shown_.size() - 1; i >= 0; --i)
            if (shown_[i].own && !shown_[i].undelivered && shown_[i].text == text) {
                shown_[i].undelivered = true;
                break;
            }
        view_->mark_undelivered(text);
    };
    // A line held back behind a history is marked once it is shown.
    if (held_)
        held_->append(mark);
    else
        mark();
}

// Estimates how far the service's clock runs ahead of this one. An ordinary message may have
// waited before it was read here, which makes its reading too low, so of several readings the
// highest is kept. A welcome sets the value outright.
void ChatTabUI::learn_server_clock(const QJsonValue& timestamp, bool welcome)
{
    // Only a full date and time is a reading of the service's clock.
    if (json_text(timestamp).trimmed().size() < 16)
        return;
    const std::optional<QDateTime> stamp = dates::parse_server_datetime(timestamp);
    if (!stamp)
        return;
    // Positive when the service is ahead: 12:00:00 here and a stamp of 13:00:10 give 3610.
    const qint64 secs = dates::now_clock_time().secsTo(*stamp);
    // Zones lie within 26 hours of each other; anything further is an old
    // message, not a clock.
    if (std::llabs(secs) > 26 * 3600)
        return;
    // Rounded to the nearest whole minute, kept in seconds: 3629 becomes 3600 and 3631 becomes
    // 3660. Integer division cuts towards zero, so a negative value needs 30 taken off instead of
    // added; -3629 becomes -3600.
    const qint64 minutes = (secs >= 0 ? secs + 30 : secs - 30) / 60 * 60;
    if (welcome || !server_offset_secs_ || minutes > *server_offset_secs_)
        server_offset_secs_ = minutes;
}

// Gives the time as the service would write it, so that own lines sort correctly among those it
// has stamped. Until an offset is known, this machine's clock is used unchanged.
QString ChatTabUI::server_now_text() const
{
    return dates::now_clock_time()
        .addSecs(server_offset_secs_.value_or(0))
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Draws a line and records it in shown_ in one step, or puts both behind a history that is still
// waiting for its names. The two must stay together, because undelivered() and rebuild_history()
// work from the record.
void ChatTabUI::show_bubble(const QString& key, const QString& name, const QString& text, const QString& timestamp,
                            const QString& workstation, bool own, const QString& colour)
{
    // Everything is captured by copy, since a held line is drawn long after this call has
    // returned. The name is shortened here, so shown_ keeps the short form and a redraw need not
    // cut it again.
    auto append = [this, key, name = shown_name(name), text, timestamp, workstation, own, colour] {
        view_->_append_chat_message(key, name, text, timestamp, workstation, own, colour);
        shown_.append({key, name, text, timestamp, workstation, colour, own});
        view_->scroll_to_bottom_later();
    };
    if (held_)
        held_->append(append);
    else
        append();
}

// The count of unseen messages is raised before the notifier is looked at, so it is kept even
// where there are no desktop notifications. A button may be pressed after the tab is gone, hence
// the guarded pointer.
void ChatTabUI::notify(const QString& title, const QString& body, const QStringList& buttons, const QString& channel)
{
    const int count = config::add_newchat(1);
    Q_EMIT unseen_changed(count);
    if (!notifier_)
        return;
    QPointer<ChatTabUI> self(this);
    // The answer belongs to the conversation it answers, whichever is open by then.
    Notify_User(*notifier_, title, body, buttons, [self, channel](const QString& button) {
        if (self)
            self->send_text(button, channel, false);
    });
}

// A listed room gives its name. One not in the table gives the part after the colon, so "group:7"
// becomes "7", and "role:mfa" becomes "mfa" the same way. A direct message names nobody, because
// the notification's title already does.
QString ChatTabUI::place_of(const QString& channel) const
{
    if (channel.startsWith(QLatin1String("dm:")))
        return quendal::tr("Direktnachricht");
    if (channel == QLatin1String("global"))
        return quendal::tr("Global");
    for (const QJsonValue& g : channels_.value(QStringLiteral("groups")).toArray()) {
        const QJsonObject o = g.toObject();
        if (QStringLiteral("group:") + json_text(o.value(QStringLiteral("id"))) == channel)
            return o.contains(QStringLiteral("name")) ? json_text(o.value(QStringLiteral("name")))
                                                      : quendal::tr("Unbekannt");
    }
    const qsizetype colon = channel.indexOf(QLatin1Char(':'));
    return colon < 0 ? channel : channel.mid(colon + 1);
}

// ---- history ----

void ChatTabUI::show_history(const QJsonObject& history)
{
    const QJsonArray records = history.value(QStringLiteral("messages")).toArray();
    // The channel table answers for colleagues it lists; only senders missing there need a request
    // to the server.
    QHash<QString, QString> known;
    for (const QJsonValue& d : channels_.value(QStringLiteral("dms")).toArray()) {
        const QString user = dm_username(d);
        if (!user.isEmpty())
            known.insert(user, dm_display(d));
    }
    QStringList unknown;
    for (const QJsonValue& v : records) {
        const QJsonObject r = v.toObject();
        const QString user = r.contains(QStringLiteral("user")) ? json_text(r.value(QStringLiteral("user")))
                                                                 : QStringLiteral("Unbekannt");
        // Each missing sender is collected once, however many lines they wrote. "Unbekannt" stands
        // for a record without a user and is no account to look up.
        if (user.isEmpty() || user == QLatin1String("Unbekannt") || known.contains(user) || unknown.contains(user))
            continue;
        unknown.append(user);
    }
    // A number is taken even when no lookup follows: it makes an earlier lookup stale, whose late
    // answer would otherwise replace this newer history.
    const quint64 job = history_job_.next();
    if (unknown.isEmpty()) {
        rebuild_history(records, known);
        return;
    }
    // The names come from the server: on a worker, so the window stays
    // usable; live messages wait and follow the history.
    if (!held_)
        held_ = QList<std::function<void()>>();
    // The worker gets copies of the names and makes one request per unknown sender. Its answer is
    // used only if no newer history or channel switch has come in between. held_ is set before
    // this, so live lines wait from here on.
    WorkerKeeper::instance().run<QHash<QString, QString>>(
        this,
        [unknown, known]() {
            QHash<QString, QString> names = known;
            for (const QString& user : unknown) {
                const QJsonObject rec =
                    servcon::get_jsondata(QStringLiteral("username"), encode_segment(user)).toObject();
                const QString full = (json_text(rec.value(QStringLiteral("prename"))) + QLatin1Char(' ')
                                      + json_text(rec.value(QStringLiteral("name"))))
                                         .trimmed();
                // When the record holds neither name, the user name stands in, so every sender
                // looked up has an entry.
                names.insert(user, full.isEmpty() ? user : full);
            }
            return names;
        },
        [this, records, job](QHash<QString, QString> names) {
            if (history_job_.is_current(job))
                rebuild_history(records, names);
        });
}

// Redraws the conversation from the service's records in four steps: turn records into lines,
// merge in lines from the view that the records lack, draw the result, then run what was held back
// meanwhile.
void ChatTabUI::rebuild_history(const QJsonArray& records, const QHash<QString, QString>& names)
{
    const std::optional<QList<std::function<void()>>> held = std::move(held_);
    // An optional that was moved from still counts as set. Without this reset, later bubbles would
    // go on being queued instead of drawn.
    held_.reset();
    // One reading for all records without a time: they compare as equal, and the stable sort
    // leaves them in the order they came.
    const QString now_hm = server_now_text();
    QList<ShownLine> lines;
    for (const QJsonValue& v : records) {
        const QJsonObject r = v.toObject();
        const QString user = r.contains(QStringLiteral("user")) ? json_text(r.value(QStringLiteral("user")))
                                                                 : QStringLiteral("Unbekannt");
        const HistoryText shown =
            split_history_text(json_text(r.value(QStringLiteral("message"))), json_text(r.value(QStringLiteral("client"))));
        if (shown.text.trimmed().isEmpty())
            continue;
        // A name sent with the record wins over the table and the lookup; the bare user name is
        // the last resort.
        QString display = json_text(r.value(QStringLiteral("display_name")));
        if (display.isEmpty())
            display = names.value(user, user);
        QString ts = json_text(r.value(QStringLiteral("timestamp")));
        if (ts.isEmpty())
            ts = now_hm;
        lines.append({user, shown_name(display), shown.text, ts, shown.workstation,
                      json_text(r.value(QStringLiteral("bubble_color"))), user == my_username_});
    }

    // Lines already in view that the history lacks (sent or received before
    // the link went down, or older than what the service sends) stay; one
    // that the history holds is shown once.
    const QList<ShownLine> before = std::move(shown_);
    shown_.clear();
    if (!before.isEmpty()) {
        constexpr qint64 kSameLine = 10 * 60; // own lines carry the service's clock as estimated here
        // A history line can stand for only one line in view. With "Ja" twice in view and once in
        // the history, the first is matched and the second is kept as an extra.
        QList<bool> taken(lines.size(), false);
        QList<ShownLine> extra;
        for (const ShownLine& old : before) {
            const QDateTime when = parse_chat_timestamp(old.timestamp);
            bool found = false;
            for (qsizetype i = 0; i < lines.size() && !found; ++i) {
                if (taken[i] || lines[i].key != old.key || lines[i].text != old.text)
                    continue;
                // An own line stamped 10:02 here and 10:05 by the service is 180 seconds apart and
                // counts as the same; at 10:20 it is 1080 seconds, beyond the 600 allowed, and
                // both are shown. secsTo() gives 0 when either time is invalid, so such lines are
                // matched by sender and text alone.
                if (qAbs(parse_chat_timestamp(lines[i].timestamp).secsTo(when)) > kSameLine)
                    continue;
                taken[i] = true;
                found = true;
            }
            if (!found)
                extra.append(old);
        }
        lines.append(extra);
        // The extras stand behind the history lines before this sort. Being stable, it keeps that
        // order among equal times.
        std::stable_sort(lines.begin(), lines.end(), [](const ShownLine& a, const ShownLine& b) {
            return parse_chat_timestamp(a.timestamp) < parse_chat_timestamp(b.timestamp);
        });
    } else {
        own_.clear();
    }

    view_->clear_chat();
    view_->set_bulk(true);
    for (const ShownLine& l : std::as_const(lines)) {
        view_->_append_chat_message(l.key, l.name, l.text, l.timestamp, l.workstation, l.own, l.colour);
        // Only a line carried over from the view can have this set; the mark has to be put on
        // again because the view was cleared.
        if (l.undelivered)
            view_->mark_undelivered(l.text);
        shown_.append(l);
    }
    view_->set_bulk(false);
    view_->scroll_to_bottom_later();
    // Run last and in the order they arrived, so live lines stand below the history and a held
    // mark finds the line it belongs to.
    if (held)
        for (const auto& f : *held)
            f();
}

// ---- channels ----

void ChatTabUI::take_users(const QJsonArray& users)
{
    QHash<QString, bool> read;
    for (const QJsonValue& v : users) {
        const QString name = json_text(v.toObject().value(QStringLiteral("username")));
        // Only an explicit `is_active` of false counts as deactivated; a record without the field
        // is an active user.
        if (!name.isEmpty())
            read.insert(name, v.toObject().value(QStringLiteral("is_active")) != QJsonValue(false));
    }
    if (read.isEmpty())
        return; // a failed or empty read says nothing about anybody
    practice_users_ = read;
    // This set only grows. A name in it that a later read lacks has been removed from the
    // practice, which gone() must tell apart from an account that was never listed.
    for (auto it = read.constBegin(); it != read.constEnd(); ++it)
        ever_listed_.insert(it.key());
    // From the end, because taking a row moves up the ones behind it. takeItem() passes ownership
    // to the caller, so the item is deleted here.
    for (int i = online_list_->count() - 1; i >= 0; --i)
        if (gone(online_list_->item(i)->text()))
            delete online_list_->takeItem(i);
    // Filters the table held by the new user list, so a colleague who has just gone loses the row
    // without waiting for the service's next table.
    apply_channels(QJsonObject(channels_));
}

// Before the first usable user list nobody is gone. After it, a listed user is gone when
// deactivated, and an unlisted one only if an earlier list had the name.
bool ChatTabUI::gone(const QString& username) const
{
    if (practice_users_.isEmpty())
        return false;
    const auto it = practice_users_.constFind(username);
    // Accounts the practice never listed (a service's own) are the service's word.
    return it != practice_users_.constEnd() ? !it.value() : ever_listed_.contains(username);
}

// The rows of the online list are the record of who is online, so it answers as of the last
// refresh. Names must match exactly, including case.
bool ChatTabUI::is_online(const QString& username) const
{
    return !online_list_->findItems(username, Qt::MatchExactly | Qt::MatchCaseSensitive).isEmpty();
}

// Replaces the whole channel table and redraws the three lists, so a kind missing from the
// argument ends up empty. presence_unknown() passes channels_ itself: all three arrays are built
// before the assignment, and the argument is not read after it.
void ChatTabUI::apply_channels(const QJsonObject& channels)
{
    const auto kept = [&channels](const char* key, bool (*valid)(const QJsonValue&), const auto& also) {
        QJsonArray out;
        for (const QJsonValue& v : channels.value(QLatin1String(key)).toArray())
            if (valid(v) && also(v))
                out.append(v);
        return out;
    };
    const auto any = [](const QJsonValue&) { return true; };
    channels_ = QJsonObject{
        {QStringLiteral("dms"), kept("dms", is_dm_entry, [this](const QJsonValue& d) { return !gone(dm_username(d)); })},
        {QStringLiteral("groups"), kept("groups", is_group_entry, any)},
        {QStringLiteral("roles"), kept("roles", is_role_entry, any)}};

    struct Dm {
        QString user, display;
        bool online;
    };
    QList<Dm> dms;
    for (const QJsonValue& d : channels_.value(QStringLiteral("dms")).toArray()) {
        const QString user = dm_username(d);
        // A record brings its own presence. A bare user name carries none, so the list of online
        // users decides.
        const bool online = d.isObject() ? d.toObject().value(QStringLiteral("online")).toBool() : is_online(user);
        dms.append({user, dm_display(d), online});
    }
    // Online colleagues first, and within each half by display name regardless of case.
    std::stable_sort(dms.begin(), dms.end(), [](const Dm& a, const Dm& b) {
        if (a.online != b.online)
            return a.online;
        return a.display.compare(b.display, Qt::CaseInsensitive) < 0;
    });
    dm_list_->clear();
    for (const Dm& d : dms) {
        // Without a link nobody's presence is known: grey, not the last state.
        const QString dot = !connection_active() ? QStringLiteral("⚪ ")
                            : d.online           ? QStringLiteral("🟢 ")
                                                 : QStringLiteral("🔴 ");
        auto* item = new QListWidgetItem(dot + shown_name(d.display));
        set_name_tooltip(item, d.display);
        item->setData(kUserRole, d.user);
        item->setData(kDisplayRole, d.display);
        dm_list_->addItem(item);
    }

    room_list_->clear();
    for (const QJsonValue& g : channels_.value(QStringLiteral("groups")).toArray()) {
        const QJsonObject o = g.toObject();
        const QJsonValue members = o.value(QStringLiteral("members"));
        // `members` may be a list, whose length is shown, or a plain value, which is shown as it
        // stands.
        const QString count = members.isArray() ? QString::number(members.toArray().size()) : json_text(members);
        const QString name = o.contains(QStringLiteral("name")) ? json_text(o.value(QStringLiteral("name")))
                                                                : quendal::tr("Unbekannt");
        auto* item = new QListWidgetItem(shown_name(name) + QStringLiteral(" (") + count + QLatin1Char(')'));
        set_name_tooltip(item, name);
        // Stored as text even when the service sends a number, so it can be compared with the part
        // after "group:" in a channel name.
        item->setData(kUserRole, json_text(o.value(QStringLiteral("id"))));
        item->setData(kRecordRole, o.toVariantMap());
        room_list_->addItem(item);
    }

    role_list_->clear();
    for (const QJsonValue& rv : channels_.value(QStringLiteral("roles")).toArray()) {
        const QJsonObject o = rv.toObject();
        const QString role = json_text(o.value(QStringLiteral("role")));
        auto* item = new QListWidgetItem(shown_name(role) + QStringLiteral(" (")
                                         + json_text(o.value(QStringLiteral("count"))) + QLatin1Char(')'));
        set_name_tooltip(item, role);
        item->setData(kUserRole, role);
        role_list_->addItem(item);
    }
}

// Builds the channel name from the row's stored key. Taking the caption apart is only the fallback
// for a row without one, because captions are shortened and two can look alike.
void ChatTabUI::open_item(QListWidgetItem* item, int kind)
{
    if (!item)
        return;
    const QString data = item->data(kUserRole).toString();
    if (kind == DmItem) {
        QString user = data;
        // Strips the presence dot and searches the display names: "🟢 Labor" becomes "Labor" and
        // then that entry's user name. If no entry matches, the caption itself serves as the user
        // name.
        if (user.isEmpty()) {
            QString shown = item->text();
            for (const QString& dot : {QStringLiteral("🟢 "), QStringLiteral("🔴 "), QStringLiteral("⚪ ")})
                if (shown.startsWith(dot)) {
                    shown = shown.mid(dot.size());
                    break;
                }
            user = shown;
            for (const QJsonValue& d : channels_.value(QStringLiteral("dms")).toArray())
                if (dm_display(d) == shown) {
                    user = dm_username(d);
                    break;
                }
        }
        switch_channel(QStringLiteral("dm:") + user);
    } else if (kind == RoomItem) {
        switch_channel(QStringLiteral("group:") + data);
    } else {
        // Without a stored key, "mfa (3)" gives "mfa".
        const QString role = data.isEmpty() ? item->text().section(QLatin1Char('('), 0, 0).trimmed() : data;
        switch_channel(QStringLiteral("role:") + role);
    }
}

// Senders outside the direct-message table keep their user name, so there is a label for everyone.
QString ChatTabUI::get_display_name(const QString& username) const
{
    for (const QJsonValue& d : channels_.value(QStringLiteral("dms")).toArray())
        if (dm_username(d) == username)
            return dm_display(d);
    return username;
}

// Compares ids as text and returns a copy of the record, which stays valid when the table is
// replaced. The `id` inside keeps the type the service sent.
std::optional<QJsonObject> ChatTabUI::room(const QString& id) const
{
    for (const QJsonValue& g : channels_.value(QStringLiteral("groups")).toArray()) {
        const QJsonObject o = g.toObject();
        if (json_text(o.value(QStringLiteral("id"))) == id)
            return o;
    }
    return std::nullopt;
}

QString ChatTabUI::room_name(const QString& id) const
{
    const auto r = room(id);
    return r && r->contains(QStringLiteral("name")) ? json_text(r->value(QStringLiteral("name"))) : id;
}

// Choosing the channel already open leaves the input and drafts alone, but still asks the service
// again and empties the view. Header and placeholder follow from the prefix, whose length is what
// each mid() cuts off.
void ChatTabUI::switch_channel(const QString& channel)
{
    // The text typed belongs to its conversation: it waits there, and the
    // one entered finds its own.
    if (channel != current_channel_) {
        if (!input_->text().isEmpty())
            drafts_.insert(current_channel_, input_->text());
        else
            drafts_.remove(current_channel_);
        // take() removes the draft it returns, so a text lives either in the input or in drafts_,
        // never in both. A conversation without a draft gets an empty input.
        input_->setText(drafts_.take(channel));
    }
    // Set before the request goes out, because for_open_channel() measures the history that comes
    // back against it.
    current_channel_ = channel;
    if (channel == QLatin1String("global")) {
        header_->setText(quendal::tr("🌐 Global"));
        input_->setPlaceholderText(quendal::tr("Nachricht an alle..."));
    } else if (channel.startsWith(QLatin1String("dm:"))) {
        const QString name = shown_name(get_display_name(channel.mid(3)));
        header_->setText(QStringLiteral("💬 ") + name);
        input_->setPlaceholderText(quendal::tr("Nachricht an {0}...").replace(QLatin1String("{0}"), name));
    } else if (channel.startsWith(QLatin1String("group:"))) {
        const QString name = shown_name(room_name(channel.mid(6)));
        header_->setText(QStringLiteral("👥 ") + name);
        input_->setPlaceholderText(quendal::tr("Nachricht an {0}...").replace(QLatin1String("{0}"), name));
    } else if (channel.startsWith(QLatin1String("role:"))) {
        const QString role = shown_name(channel.mid(5));
        header_->setText(QStringLiteral("🎯 ") + role);
        input_->setPlaceholderText(quendal::tr("Nachricht an alle {0}...").replace(QLatin1String("{0}"), role));
    }
    // Only the open conversation's row stays marked.
    const auto mark = [&channel](QListWidget* list, const QString& prefix) {
        // A null id says that the channel is not of this list's kind: no row is compared, and the
        // list loses its mark.
        const QString id = channel.startsWith(prefix) ? channel.mid(prefix.size()) : QString();
        QListWidgetItem* hit = nullptr;
        for (int i = 0; i < list->count() && !id.isNull(); ++i)
            if (list->item(i)->data(kUserRole).toString() == id)
                hit = list->item(i);
        if (hit) {
            list->setCurrentItem(hit);
        } else {
            list->clearSelection();
            // Clearing the selection leaves the current item in place, and presence_unknown()
            // would restore the mark from it.
            list->setCurrentItem(nullptr);
        }
    };
    mark(dm_list_, QStringLiteral("dm:"));
    mark(room_list_, QStringLiteral("group:"));
    mark(role_list_, QStringLiteral("role:"));
    send_json_message(QJsonObject{{QStringLiteral("type"), QStringLiteral("switch_channel")},
                                  {QStringLiteral("channel"), channel}});
    // A history still waiting for names belongs to the channel left.
    history_job_.invalidate();
    // Held lines are dropped and not drawn, since they were written in the conversation just left.
    // The lookup has to be invalidated together with them, or its answer would still fill the new
    // view.
    held_.reset();
    view_->clear_chat();
    // Must go with the view: rebuild_history() keeps lines from shown_ that a history lacks, and
    // would carry the old conversation into the new one.
    shown_.clear();
    own_.clear();
}

// ---- sending ----

QString ChatTabUI::own_display_name() const
{
    const QJsonObject user = env_.user ? env_.user() : QJsonObject();
    const QString name = chat_display_name(user);
    return name.isEmpty() ? my_username_ : name;
}

// The user's preference comes first; when it is not loaded or empty, the workstation's setting
// counts. An empty result means that messages go out without a colour.
QString ChatTabUI::current_bubble_color() const
{
    if (env_.preferred_bubble_color)
        if (const auto pref = env_.preferred_bubble_color(); pref && !pref->isEmpty())
            return *pref;
    const QJsonObject settings = env_.workstation_settings ? env_.workstation_settings() : QJsonObject();
    return json_text(settings.value(QStringLiteral("bubble_color")));
}

void ChatTabUI::sendmessage()
{
    send_text(input_->text(), current_channel_, true);
}

void ChatTabUI::quick_send(const QString& word)
{
    // The word goes alone; what stands in the input stays there, and the
    // keyboard goes back to it.
    send_text(word, current_channel_, false);
    input_->setFocus();
}

// Checks first, then draws and records the line, then sends. A refusal by the checks happens
// before anything is recorded. If sending fails, undelivered() takes the entries out again and
// marks the bubble. `from_input` separates typed text from quick replies and notification answers:
// only then is the options placeholder filled and the input cleared.
void ChatTabUI::send_text(const QString& raw, const QString& channel, bool from_input)
{
    if (!connection_active()) {
        msg::warning(this, quendal::tr("Keine Verbindung zum Chat-Server. Bitte später erneut versuchen."),
                     quendal::tr("Keine Verbindung"));
        return;
    }
    if (raw.trimmed().isEmpty())
        return;
    // A colleague removed or deactivated cannot read it: refused here, the text stays.
    if (channel.startsWith(QLatin1String("dm:"))) {
        const QString to = channel.mid(3);
        // An empty table proves nothing, as none may have arrived yet. Only a table that has
        // entries but not this name stands against sending.
        const QJsonArray dms = channels_.value(QStringLiteral("dms")).toArray();
        const bool listed = std::any_of(dms.begin(), dms.end(), [&to](const QJsonValue& d) { return dm_username(d) == to; });
        if (gone(to) || (!dms.isEmpty() && !listed)) {
            msg::warning(this,
                         quendal::tr("{0} kann keine Nachrichten empfangen: nicht mehr als Benutzer der Praxis eingetragen "
                                     "oder deaktiviert.")
                             .replace(QLatin1String("{0}"), shown_name(get_display_name(to))),
                         quendal::tr("Nachricht nicht gesendet"));
            return;
        }
    }

    QString text = raw;
    if (from_input && text.contains(QStringLiteral("{::}"))) {
        // "Bitte {::} bringen" with A and B ticked goes out as "Bitte A, B bringen". The options
        // have served their purpose then and are hidden.
        text.replace(QStringLiteral("{::}"), options_list_->getCheckedItems().join(QStringLiteral(", ")));
        for (QWidget* w : {static_cast<QWidget*>(options_label_), static_cast<QWidget*>(options_sort_),
                           static_cast<QWidget*>(options_list_)})
            w->hide();
    }
    // Checked a second time because a text made only of the placeholder is empty when nothing is
    // ticked. The length is likewise counted after filling, as that is the text the service
    // receives.
    if (text.trimmed().isEmpty())
        return;
    // Longer than the service takes: refused here, the text stays.
    if (const int n = text_limit::char_count(text); n > MAX_TEXT_CHARS) {
        msg::warning(this, too_long_text(n - MAX_TEXT_CHARS), quendal::tr("Nachricht zu lang"));
        return;
    }

    const QString stamp = server_now_text();
    // An answer from a notification may go to a conversation that is not open; it is recorded and
    // sent, but gets no bubble in this view.
    if (channel == current_channel_)
        show_bubble(my_username_, own_display_name(), text, stamp, client_, true, {});
    own_.append(QJsonObject{{QStringLiteral("username"), own_display_name()},
                            {QStringLiteral("message"), text},
                            {QStringLiteral("timestamp"), stamp},
                            {QStringLiteral("client"), client_},
                            {QStringLiteral("is_own"), true}});
    while (own_.size() > OWN_LIMIT)
        own_.removeFirst();
    add_feed(my_username_, text, channel);

    // The first send only remembers the colour. From then on, a changed colour that is not empty
    // is announced before the message. If that announcement loses the link, the message below
    // fails too and is reported there.
    const QString colour = current_bubble_color();
    if (last_colour_ && *last_colour_ != colour && !colour.isEmpty())
        send_json_message(QJsonObject{{QStringLiteral("type"), QStringLiteral("update_color")},
                                      {QStringLiteral("bubble_color"), colour}});
    last_colour_ = colour;

    QJsonObject message{{QStringLiteral("type"), QStringLiteral("message")}, {QStringLiteral("message"), text}};
    if (!colour.isEmpty())
        message.insert(QStringLiteral("bubble_color"), colour);
    message.insert(QStringLiteral("channel"), channel);
    // The input is cleared only after a successful send, so a text that failed can be sent again
    // without retyping.
    if (send_json_message(message)) {
        if (from_input)
            input_->clear();
    } else {
        undelivered(text, channel);
        msg::critical(this, quendal::tr("Fehler"), quendal::tr("Übertragung der Nachricht fehlgeschlagen."));
    }
}

// ---- templates ----

void ChatTabUI::get_chooser()
{
    // One request at a time: a click on reload while one is running is ignored.
    if (templates_running_)
        return;
    templates_running_ = true;
    WorkerKeeper::instance().run<QJsonValue>(
        this, [] { return servcon::get_jsonpaged(QStringLiteral("chatchoose/")); },
        [this](QJsonValue answer) {
            templates_running_ = false;
            templates::merge(templates_list_, answer);
            Q_EMIT templates_loaded();
        });
}

void ChatTabUI::chat_set_text(QListWidgetItem* item)
{
    if (item)
        apply_template(item->text());
}

// Fills a template's placeholders in the order patient, user, options. A template with a patient
// or user filled in is sent at once, a plain one only goes into the input, and one with options
// waits for the user to tick them.
void ChatTabUI::apply_template(const QString& text)
{
    for (QWidget* w : {static_cast<QWidget*>(options_label_), static_cast<QWidget*>(options_sort_),
                       static_cast<QWidget*>(options_list_)})
        w->hide();
    // Plain templates take a number as well, so one clicked later beats a patient lookup that is
    // still running.
    const quint64 job = template_job_.next();
    const auto finish = [this, job](QString filled, bool named_patient) {
        if (!template_job_.is_current(job))
            return;
        bool send_now = named_patient;
        if (filled.contains(QStringLiteral("{user}"))) {
            const QListWidgetItem* current = online_list_->currentItem();
            filled.replace(QStringLiteral("{user}"), current ? current->text() : my_username_);
            send_now = true;
        }
        // Overrides an earlier decision to send: the options have to be ticked first, and
        // send_text() puts them in when the user sends.
        if (const auto choice = templates::split_choice(filled)) {
            get_chatoption(choice->options);
            filled = choice->text;
            send_now = false;
        }
        // Even a template sent at once goes through the input, so sendmessage() applies its usual
        // checks and a refused text remains there to be changed.
        input_->setText(filled);
        Q_EMIT template_applied();
        if (send_now)
            sendmessage();
    };
    // Without a patient to look up, `finish` runs within this call and no worker is needed.
    if (!text.contains(QStringLiteral("{pat}"))) {
        finish(text, false);
        return;
    }
    // The hand-over file and the patient record: off the GUI thread; a later
    // template click supersedes this one.
    WorkerKeeper::instance().run<QString>(
        this, [] { return templates::current_patient_label(); },
        [finish, text](QString patient) {
            QString filled = text;
            filled.replace(QStringLiteral("{pat}"), patient);
            finish(filled, true);
        });
}

// Replaces the options of an earlier template and sorts the new rows the way the box above them
// asks. Sending the text or choosing another template hides the three widgets again.
void ChatTabUI::get_chatoption(const QStringList& options)
{
    options_list_->clear();
    options_list_->add_options(options);
    options_list_->sortItems(options_sort_->isChecked() ? Qt::DescendingOrder : Qt::AscendingOrder);
    for (QWidget* w : {static_cast<QWidget*>(options_label_), static_cast<QWidget*>(options_sort_),
                       static_cast<QWidget*>(options_list_)})
        w->show();
}

void ChatTabUI::create_optionView()
{
    // Not modal, so the chat stays usable while templates are edited. The window deletes itself
    // when closed, and as a child of the tab it goes with it at the latest.
    chooser_ = new ChatChooser(this);
    chooser_->setWindowFlag(Qt::Window);
    chooser_->setAttribute(Qt::WA_DeleteOnClose);
    chooser_->setModal(false);
    chooser_->show();
}

// ---- feed ----

void ChatTabUI::add_feed(const QString& username, const QString& message, const QString& channel)
{
    // Stamped with the estimated service time at the moment of recording, not with the message's
    // own time. The oldest entries fall out once FEED_LIMIT is exceeded.
    feed_.append({username, message, channel, server_now_text()});
    while (feed_.size() > FEED_LIMIT)
        feed_.removeFirst();
    touch_feed();
}

void ChatTabUI::touch_feed()
{
    // Starting a timer that is already running begins its wait anew: with a delay of 300 ms, three
    // entries 100 ms apart lead to one firing, 300 ms after the last.
    feed_timer_->start(interval_ms("chat.feed_delay", 300));
}

// Oldest entry first; the maps are copies, so changes made by the receiver do not reach feed_.
QVariantList ChatTabUI::dashboard_feed() const
{
    QVariantList out;
    for (const ChatFeedEntry& e : feed_)
        out.append(e.to_json().toVariantMap());
    return out;
}

// ---- online users ----

void ChatTabUI::refresh_online_users()
{
    // An answer can take longer than the timer's period; the flag keeps requests from piling up.
    if (users_running_)
        return;
    users_running_ = true;
    WorkerKeeper::instance().run<QJsonValue>(
        this, [] { return servcon::get_jsondata(QStringLiteral("chatusers/"), QStringLiteral("")); },
        [this](QJsonValue answer) {
            users_running_ = false;
            // Any other answer says nothing about who is online, so the rows stay as they are.
            if (!answer.isArray())
                return;
            QSet<QString> names;
            for (const QJsonValue& v : answer.toArray()) {
                const QString n = json_text(v);
                if (!n.isEmpty() && !gone(n))
                    names.insert(n);
            }
            // Names that already have a row are taken out of the set, rows without a name in it
            // are deleted, and what remains is new. With rows a and b and the answer b and c, row
            // a goes, b stays untouched with its selection, and c is added.
            for (int i = online_list_->count() - 1; i >= 0; --i) {
                const QString n = online_list_->item(i)->text();
                if (!names.remove(n))
                    delete online_list_->takeItem(i);
            }
            for (const QString& n : std::as_const(names))
                online_list_->addItem(n);
        });
}

// ---- rooms ----

void ChatTabUI::create_room()
{
    RoomDialog dialog(quendal::tr("Neue Gruppe erstellen"), quendal::tr("Mitglieder auswählen:"), {},
                      channels_.value(QStringLiteral("dms")).toArray(), {}, false, this);
    if (dialog.exec() != QDialog::Accepted || dialog.name().isEmpty())
        return;
    QJsonArray members;
    for (const QString& m : dialog.members())
        members.append(m);
    // No row is added here: the "group_created" event makes handle_message() ask for the table,
    // which brings the new room.
    send_json_message(QJsonObject{{QStringLiteral("type"), QStringLiteral("create_group")},
                                  {QStringLiteral("group_id"), room_group_id(dialog.name())},
                                  {QStringLiteral("name"), dialog.name()},
                                  {QStringLiteral("members"), members}});
}

void ChatTabUI::edit_room(const QString& id)
{
    // A copy of the record, because the dialog runs its own event loop, in which a new channel
    // table may replace the old one.
    const auto r = room(id);
    if (!r)
        return;
    const QString name = r->contains(QStringLiteral("name")) ? json_text(r->value(QStringLiteral("name")))
                                                             : quendal::tr("Unbekannt");
    QStringList ticked;
    for (const QJsonValue& m : r->value(QStringLiteral("members")).toArray())
        ticked.append(json_text(m));
    RoomDialog dialog(quendal::tr("Raum bearbeiten: {0}").replace(QLatin1String("{0}"), name),
                      quendal::tr("Mitglieder:"), name, channels_.value(QStringLiteral("dms")).toArray(), ticked, true,
                      this);
    if (dialog.exec() != QDialog::Accepted || dialog.name().isEmpty())
        return;
    QJsonArray members;
    for (const QString& m : dialog.members())
        members.append(m);
    // The id goes back as the service sent it, so a number stays a number; the text kept in the
    // row would change its type.
    send_json_message(QJsonObject{{QStringLiteral("type"), QStringLiteral("edit_group")},
                                  {QStringLiteral("group_id"), r->value(QStringLiteral("id"))},
                                  {QStringLiteral("name"), dialog.name()},
                                  {QStringLiteral("members"), members}});
}

void ChatTabUI::delete_room(const QString& id)
{
    if (!msg::ask(this, quendal::tr("Raum löschen"),
                  quendal::tr("Möchten Sie den Raum \"{0}\" wirklich löschen?").replace(QLatin1String("{0}"), room_name(id))))
        return;
    // Looked up only after the question, since the table may have changed while it was open. If
    // the room is no longer in it, the id from the row is sent as text.
    const auto r = room(id);
    send_json_message(QJsonObject{{QStringLiteral("type"), QStringLiteral("delete_group")},
                                  {QStringLiteral("group_id"), r ? r->value(QStringLiteral("id")) : QJsonValue(id)}});
}

void ChatTabUI::room_menu(const QPoint& pos)
{
    QListWidgetItem* item = room_list_->itemAt(pos);
    if (!item)
        return;
    // Read before the menu opens: while it is open, a new channel table may clear the list and
    // delete this item.
    const QString id = item->data(kUserRole).toString();
    QMenu menu(this);
    QAction* edit = menu.addAction(quendal::tr("✏️ Raum bearbeiten"));
    QAction* del = menu.addAction(quendal::tr("🗑️ Raum löschen"));
    // The position arrives relative to the list's viewport, so that is what maps it to the screen.
    // Dismissing the menu gives a null action, which matches neither entry.
    QAction* chosen = menu.exec(room_list_->viewport()->mapToGlobal(pos));
    if (chosen == edit)
        edit_room(id);
    else if (chosen == del)
        delete_room(id);
}

} // namespace quendal::chat
