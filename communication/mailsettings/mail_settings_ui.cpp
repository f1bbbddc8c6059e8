/*
 * Builds a settings page that shows one card per mail account and lets the user add, edit and
 * delete accounts. fill reads the list on a worker and show_list turns the answer into cards. An
 * accepted dialog or a finished delete goes through changed, which reads the list again and tells
 * the mail tab. practice_ is set when the page is built and decides which accounts are read and
 * how cards and dialogs treat them. The object becomes a child of the page it built, so both end
 * together.
 */
#include "communication/mailsettings/mail_settings_ui.h"

#include "communication/mail/mail_events.h"
#include "communication/mailsettings/connection_test.h"
#include "communication/mailsettings/exchange_account_dialog.h"
#include "communication/mailsettings/mail_account_dialog.h"
#include "communication/mailsettings/mail_accounts_api.h"
#include "core/edit/delete_once.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/settings_host.h"
#include "core/shell/appearance.h"
#include "core/ui/dialogs.h"
#include "core/ui/failure_label.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace quendal::mailsettings {

namespace {

// Reads a field that may arrive as a number or as a string: 12 and "12" both give "12". A missing
// field, null or a bool gives an empty string.
QString text_of(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    return v.isDouble() ? QString::number(v.toInteger()) : v.toString();
}

// Expects the type in upper case, which card sees to before it calls. Types not named here get the
// grey.
QString badge_color(const QString& type)
{
    if (type == QLatin1String("IMAP"))
        return QStringLiteral("#3498db");
    if (type == QLatin1String("EXCHANGE"))
        return QStringLiteral("#0078D4");
    if (type == QLatin1String("POP3"))
        return QStringLiteral("#9b59b6");
    return QStringLiteral("#95a5a6");
}

QLabel* badge(const QString& text, const QString& color, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    // The text comes from the account data, so markup in it is shown as typed and not rendered.
    l->setTextFormat(Qt::PlainText);
    l->setStyleSheet(QStringLiteral("QLabel { background-color: %1; color: white; border-radius: 4px;"
                                    " padding: 2px 8px; font-size: 11px; font-weight: bold; }")
                         .arg(color));
    // With a fixed size policy the layout gives the badge its own size, so the coloured box does
    // not stretch with the card.
    l->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return l;
}

} // namespace

MailSettingsUI::MailSettingsUI(QWidget* host, const QVariantMap& args)
    : host_(host)
    , tests_(std::make_shared<ConnectionTestQueue>())
{
    const settings_host::Look look = settings_host::look(args);
    labelstyle_ = look.labelstyle;
    // The host's card colours are read, then our own palette takes their place.
    card_bg_ = look.card_bg;
    border_color_ = look.border_color;
    // Read once per page: cards built by later reloads keep the colours chosen here.
    dark_ = appearance::is_dark();
    card_bg_ = dark_ ? QStringLiteral("rgb(45, 45, 45)") : QStringLiteral("white");
    border_color_ = dark_ ? QStringLiteral("rgb(70, 70, 70)") : QStringLiteral("rgb(200, 200, 200)");
}

MailSettingsUI::~MailSettingsUI() = default;

QWidget* MailSettingsUI::create_user_mail_tab()
{
    return build_page(false);
}

QWidget* MailSettingsUI::create_praxis_mail_tab()
{
    return build_page(true);
}

// Creates the widgets, wires the buttons, hands this object to the page and then starts the first
// read. practice_ is set first, since fill and card depend on it.
QWidget* MailSettingsUI::build_page(bool practice)
{
    practice_ = practice;
    auto* page = new QWidget(host_);
    page_ = page;
    auto* layout = new QVBoxLayout(page);
    auto* head = new QHBoxLayout();
    auto* title = new QLabel(practice ? quendal::tr("Praxis E-Mail-Konten") : quendal::tr("Persönliche E-Mail-Konten"), page);
    title->setStyleSheet(labelstyle_);
    head->addWidget(title);
    head->addStretch(1);
    auto* add_imap = new QPushButton(quendal::tr("+ IMAP/SMTP Konto"), page);
    add_imap->setObjectName(QStringLiteral("add_imap"));
    auto* add_exchange = new QPushButton(quendal::tr("+ Exchange Konto"), page);
    add_exchange->setObjectName(QStringLiteral("add_exchange"));
    add_exchange->setStyleSheet(QStringLiteral("QPushButton { background-color: rgb(0, 120, 212); color: white;"
                                               " padding: 6px 12px; border-radius: 4px; }"
                                               "QPushButton:hover { background-color: rgb(16, 110, 190); }"));
    head->addWidget(add_imap);
    head->addWidget(add_exchange);
    layout->addLayout(head);
    failure_ = failure_label(page);
    failure_->setObjectName(QStringLiteral("accountsFailure"));
    layout->addWidget(failure_);
    list_ = new QListWidget(page);
    list_->setObjectName(QStringLiteral("accounts"));
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSpacing(4);
    list_->setStyleSheet(QStringLiteral("QListWidget { background: transparent; }"));
    layout->addWidget(list_, 1);
    connect(add_imap, &QPushButton::clicked, this, &MailSettingsUI::add_imap_account);
    connect(add_exchange, &QPushButton::clicked, this, &MailSettingsUI::add_exchange_account);
    // From here the page owns this object. The registry functions create it with new and keep no
    // pointer, so without this line it would outlive its page.
    setParent(page);
    // Started last, when the labels and the list that the answer writes to exist.
    fill();
    return page;
}

QString MailSettingsUI::failure_text() const
{
    return failure_ ? failure_->text() : QString();
}

// reading_ is a count and not a flag because reads may overlap: two reloads in a row give 2, and
// the page is idle only after both answers are in.
bool MailSettingsUI::busy() const
{
    return reading_ > 0 || (page_ && edit::deleting(page_));
}

void MailSettingsUI::fill()
{
    // Read on a worker: a slow server must not hold the settings dialog.
    const bool practice = practice_;
    // Looked up before the job starts and copied into it, so the worker does not touch this
    // object. The practice list needs no user.
    const QString user = practice ? QString() : current_user_id();
    const quint64 token = reads_.next();
    ++reading_;
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [practice, user] { return practice ? practice_accounts() : personal_accounts(user); },
        [this, token](const servcon::ApiReply& read) {
            // Counted down before the token check. An overtaken read returns just below, and if it
            // were not counted, busy() would stay true.
            --reading_;
            if (!reads_.is_current(token))
                return; // a newer read is out: its answer is the one to show
            show_list(read);
            Q_EMIT list_loaded();
        });
}

void MailSettingsUI::show_list(const servcon::ApiReply& read)
{
    // A failed read keeps the cards: no cards would say there is no account.
    if (failure_) {
        failure_->setText(read.ok ? QString() : read.error());
        failure_->setVisible(!read.ok);
    }
    if (!read.ok)
        return;
    accounts_ = read.value.toArray();
    if (!list_)
        return;
    list_->clear();
    for (const QJsonValue& v : std::as_const(accounts_)) {
        QWidget* w = card(v.toObject());
        auto* item = new QListWidgetItem(list_);
        // A row does not take its height from the widget set on it. Without this hint it would be
        // as low as an empty text line and cut the card.
        item->setSizeHint(w->sizeHint());
        list_->setItemWidget(item, w);
    }
    // Fresh cards come with enabled buttons, so a delete that is still running has to block them
    // again.
    set_delete_buttons();
}

void MailSettingsUI::set_delete_buttons()
{
    if (!list_)
        return;
    const bool idle = !(page_ && edit::deleting(page_));
    for (QPushButton* b : list_->findChildren<QPushButton*>(QStringLiteral("cardDelete")))
        b->setEnabled(idle);
}

// Builds the card of one account without a parent; setItemWidget in show_list hands it over to the
// list. Both buttons capture a copy of the account, so they stay valid when accounts_ is replaced.
QWidget* MailSettingsUI::card(const QJsonObject& account)
{
    auto* frame = new QFrame();
    frame->setObjectName(QStringLiteral("accountCard"));
    // The style names the frame by its object name, so the labels and buttons inside do not get
    // the border and background too.
    frame->setStyleSheet(QStringLiteral("QFrame#accountCard { background-color: %1; border: 1px solid %2; border-radius: 8px; }")
                             .arg(card_bg_, border_color_));
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(12, 10, 12, 10);
    auto* text = new QVBoxLayout();

    QString name;
    const QJsonValue stored_name = account.value(QStringLiteral("name"));
    const QString email = text_of(account, QStringLiteral("email"));
    // Practice cards replace only a missing or null name, and a stored empty name stays empty.
    // Personal cards replace an empty name as well, first by the address and then by the general
    // word.
    if (practice_) {
        name = stored_name.isUndefined() || stored_name.isNull() ? quendal::tr("Unbenannt") : stored_name.toString();
    } else {
        name = stored_name.toString();
        if (name.isEmpty())
            name = email.isEmpty() ? quendal::tr("Unbenannt") : email;
    }
    auto* name_label = new QLabel(name, frame);
    name_label->setObjectName(QStringLiteral("cardName"));
    name_label->setTextFormat(Qt::PlainText);
    name_label->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 14px;"));
    text->addWidget(name_label);
    auto* email_label = new QLabel(email, frame);
    email_label->setObjectName(QStringLiteral("cardEmail"));
    email_label->setTextFormat(Qt::PlainText);
    email_label->setStyleSheet(QStringLiteral("color: %1;").arg(dark_ ? QStringLiteral("#aaaaaa") : QStringLiteral("#666666")));
    text->addWidget(email_label);
    if (practice_) {
        QStringList groups;
        // A missing or empty group list gives an empty array, which is shown as visible to all
        // groups.
        for (const QJsonValue& g : account.value(QStringLiteral("visible_to_groups")).toArray())
            groups << g.toString();
        auto* groups_label = new QLabel(groups.isEmpty() ? quendal::tr("👥 Alle Gruppen")
                                                         : QStringLiteral("👥 ") + groups.join(QStringLiteral(", ")),
                                        frame);
        groups_label->setObjectName(QStringLiteral("cardGroups"));
        groups_label->setTextFormat(Qt::PlainText);
        text->addWidget(groups_label);
    }
    row->addLayout(text);
    row->addStretch(1);

    // In upper case for the badge: a stored "exchange" becomes "EXCHANGE" and finds its colour. An
    // account without a type is shown as IMAP.
    QString type = text_of(account, QStringLiteral("server_type")).toUpper();
    if (type.isEmpty())
        type = QStringLiteral("IMAP");
    QLabel* type_badge = badge(type, badge_color(type), frame);
    type_badge->setObjectName(QStringLiteral("cardType"));
    row->addWidget(type_badge, 0, Qt::AlignVCenter);
    if (account.value(QStringLiteral("is_default")).toBool()) {
        QLabel* standard = badge(quendal::tr("Standard"), QStringLiteral("#27ae60"), frame);
        standard->setObjectName(QStringLiteral("cardDefault"));
        row->addWidget(standard, 0, Qt::AlignVCenter);
    }
    auto* edit = new QPushButton(quendal::tr("Bearbeiten"), frame);
    edit->setObjectName(QStringLiteral("cardEdit"));
    auto* remove = new QPushButton(quendal::tr("Löschen"), frame);
    remove->setObjectName(QStringLiteral("cardDelete"));
    remove->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; padding: 4px 10px; border-radius: 4px; }")
                              .arg(dark_ ? QStringLiteral("rgb(200, 60, 60)") : QStringLiteral("rgb(220, 80, 80)")));
    row->addWidget(edit);
    row->addWidget(remove);
    connect(edit, &QPushButton::clicked, this, [this, account] { edit_account(account); });
    connect(remove, &QPushButton::clicked, this, [this, account] { delete_account(account); });
    return frame;
}

void MailSettingsUI::reload()
{
    // The kept answer goes first; otherwise the read could return the list from before the change.
    drop_kept_list(practice_);
    fill();
}

void MailSettingsUI::changed()
{
    reload();
    // The mail tab is connected to this signal and loads its accounts again.
    Q_EMIT mail::mail_events()->accounts_changed();
}

// The empty object stands for a new account. It has no server_type, so edit_account opens the IMAP
// dialog.
void MailSettingsUI::add_imap_account()
{
    edit_account({});
}

void MailSettingsUI::add_exchange_account()
{
    QDialog* d = create_exchange_mail_dialog(host_, {}, practice_);
    const int result = dialogs::run_modal(d);
    delete d;
    if (result == QDialog::Accepted)
        changed();
}

void MailSettingsUI::edit_account(const QJsonObject& account)
{
    QDialog* d = nullptr;
    // The stored value is compared as it is, not in upper case as for the badge. Everything other
    // than "exchange" goes to the IMAP dialog, which also gets the shared queue for connection
    // tests.
    if (text_of(account, QStringLiteral("server_type")) == QLatin1String("exchange"))
        d = create_exchange_mail_dialog(host_, account, practice_);
    else
        d = new MailAccountDialog(host_, practice_, account, tests_);
    const int result = dialogs::run_modal(d);
    delete d;
    if (result == QDialog::Accepted)
        changed();
}

// The order matters: no delete may be running, the user must agree, and the id must be usable
// before a request goes out. While the delete runs the delete buttons are off, and its answer
// decides whether the list is read again.
void MailSettingsUI::delete_account(const QJsonObject& account)
{
    if (!page_ || edit::deleting(page_)) // one delete at a time: a second click sends nothing
        return;
    if (!msg::ask(host_, quendal::tr("Löschen"), quendal::tr("Konto wirklich löschen?")))
        return;
    const QJsonValue id = account.value(QStringLiteral("id"));
    // A number or a non-empty string can name an account. With anything else there is nothing to
    // address, so the user gets an error and no request is sent.
    if (!(id.isDouble() || (id.isString() && !id.toString().isEmpty()))) {
        settings_host::show_message(list_ ? list_.data() : host_, quendal::tr("Fehler"), quendal::tr("Keine Antwort"),
                                    QStringLiteral("critical"));
        return;
    }
    // The answer may arrive after the settings dialog was closed. The page owns this object, so
    // the guarded pointer is then null and the answer is dropped.
    QPointer<MailSettingsUI> self(this);
    const bool started = edit::delete_async(page_, account_deletion(practice_, id), [self](const edit::Deleted& out) {
        if (!self)
            return;
        // Comes before the messages, so the buttons follow the delete's end and do not wait for
        // the user to close a box.
        self->set_delete_buttons();
        QWidget* parent = self->list_ ? static_cast<QWidget*>(self->list_.data()) : self->host_;
        if (out.result == edit::Deleted::Result::Deleted) {
            settings_host::show_message(parent, quendal::tr("Erfolg"), quendal::tr("Gelöscht!"),
                                        QStringLiteral("information"));
            self->changed();
            return;
        }
        settings_host::show_message(parent, quendal::tr("Fehler"), edit::delete_failure_text(out, reply_text(out.reply)),
                                    QStringLiteral("critical"));
        if (out.result == edit::Deleted::Result::Unknown) // the cards show what the server holds now
            self->changed();
    });
    // If the delete did not start, no answer will come to switch the buttons back on, so they are
    // left alone.
    if (started)
        set_delete_buttons();
}

// Each opened page gets its own MailSettingsUI. The returned page owns it, so the caller has just
// the widget to look after.
void register_mail_settings()
{
    Registry& r = Registry::instance();
    r.add(Host::SettingsPage, keys::settings::kUserMail, [](QWidget* parent, const QVariantMap& args) -> QWidget* {
        return (new MailSettingsUI(parent, args))->create_user_mail_tab();
    });
    r.add(Host::SettingsPage, keys::settings::kPraxisMail, [](QWidget* parent, const QVariantMap& args) -> QWidget* {
        return (new MailSettingsUI(parent, args))->create_praxis_mail_tab();
    });
}

} // namespace quendal::mailsettings
