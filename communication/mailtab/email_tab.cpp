#include "communication/mailtab/email_tab.h"

#include "communication/compose/email_compose_dialog.h"
#include "communication/compose/patient_assign_dialog.h"
#include "communication/mail/exchange_mailbox.h"
#include "communication/mail/mailbox.h"
#include "communication/mailops/internal_operations.h"
#include "communication/mailops/imap_operations.h"
#include "communication/mailops/mail_send.h"
#include "communication/mailtab/mail_tab_rules.h"
#include "communication/triage/triage_panel.h"
#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/shell/appearance.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

namespace quendal::mailtab {

namespace {

const Logger& log()
{
    static const Logger l("mailtab");
    return l;
}

constexpr int kPage = 100;
constexpr int kMore = 50;

QJsonObject internal_account()
{
    return QJsonObject{{QStringLiteral("email"), QString::fromLatin1(mail::kInternal)},
                       {QStringLiteral("name"), quendal::tr("Interne Nachrichten")}};
}

QString text(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isDouble())
        return QString::number(v.toInteger());
    return v.toString();
}

bool is_exchange(const QJsonObject& account)
{
    return account.value(QStringLiteral("server_type")).toString() == QLatin1String("exchange");
}

QString fill(QString t, const QString& a)
{
    return t.replace(QLatin1String("{0}"), a);
}

} // namespace

// ---- view widgets

QMimeData* DraggableEmailList::mimeData(const QList<QListWidgetItem*>& items) const
{
    QStringList ids;
    for (const QListWidgetItem* i : items)
        ids << text(i->data(EmailClientTabUI::kEntryRole).toJsonObject(), "id");
    auto* data = new QMimeData;
    data->setText(ids.join(QLatin1Char(',')));
    return data;
}

DroppableFolderTree::DroppableFolderTree(EmailClientTabUI* tab, QWidget* parent) : QTreeWidget(parent), tab_(tab)
{
    setAcceptDrops(true);
    setDropIndicatorShown(true);
}

void DroppableFolderTree::dragEnterEvent(QDragEnterEvent* e)
{
    if (e->mimeData()->hasText())
        e->acceptProposedAction();
    else
        e->ignore();
}

void DroppableFolderTree::dragMoveEvent(QDragMoveEvent* e)
{
    if (e->mimeData()->hasText() && itemAt(e->position().toPoint()))
        e->acceptProposedAction();
    else
        e->ignore();
}

void DroppableFolderTree::dropEvent(QDropEvent* e)
{
    QTreeWidgetItem* item = itemAt(e->position().toPoint());
    const QJsonObject node = item ? item->data(0, EmailClientTabUI::kNodeRole).toJsonObject() : QJsonObject();
    if (!e->mimeData()->hasText() || !node.contains(QStringLiteral("folder"))) {
        e->ignore();
        return;
    }
    e->acceptProposedAction();
    tab_->move_emails_to_folder(e->mimeData()->text().split(QLatin1Char(','), Qt::SkipEmptyParts), node);
}

QVariant ImageLoadingTextBrowser::loadResource(int type, const QUrl& url)
{
    if (type != QTextDocument::ImageResource)
        return QTextBrowser::loadResource(type, url);
    const QString key = url.toString();
    if (auto it = images_.constFind(key); it != images_.constEnd())
        return *it;
    static const QRegularExpression data_url(QStringLiteral("^data:image/[^;]+;base64,(.*)$"));
    const QRegularExpressionMatch m = data_url.match(key);
    if (m.hasMatch()) {
        QImage image;
        if (image.loadFromData(QByteArray::fromBase64(m.captured(1).toLatin1()))) {
            images_.insert(key, image);
            return image;
        }
        log().warning(QStringLiteral("Bild konnte nicht gelesen werden"));
    }
    // Remote images are not fetched: a mail must not make the workstation
    // send requests on its own.
    return {};
}

// ---- the tab

EmailClientTabUI::EmailClientTabUI(QWidget* parent, const QString& cache_dir)
    : QWidget(parent), cache_(std::make_unique<mail::MailCache>(cache_dir)), dark_(appearance::is_dark())
{
    setObjectName(QStringLiteral("EmailClientTabUI"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(8, 8, 8, 8);

    auto* bar = new QHBoxLayout;
    const auto button = [&](const QString& label, auto slot) {
        auto* b = new QPushButton(label, this);
        b->setMinimumHeight(36);
        connect(b, &QPushButton::clicked, this, slot);
        bar->addWidget(b);
        return b;
    };
    button(quendal::tr("✎  Neue E-Mail"), [this] { compose(QStringLiteral("compose")); });
    button(quendal::tr("↻  Senden/Empfangen"), [this] { refresh_emails(false); });
    status_ = new QLabel(quendal::tr("Ordner auswählen"), this);
    bar->addWidget(status_, 1);
    reply_ = button(quendal::tr("Antworten"), [this] { compose(QStringLiteral("reply")); });
    forward_ = button(quendal::tr("Weiterleiten"), [this] { compose(QStringLiteral("forward")); });
    print_ = button(quendal::tr("Drucken"), [] {});
    delete_ = button(quendal::tr("Löschen"), [] {});
    for (QPushButton* b : {reply_, forward_, print_, delete_})
        b->setEnabled(false);
    root->addLayout(bar);

    auto* split = new QSplitter(Qt::Horizontal, this);
    auto* left = new QWidget(split);
    auto* left_box = new QVBoxLayout(left);
    left_box->setContentsMargins(0, 0, 0, 0);
    left_box->addWidget(new QLabel(quendal::tr("POSTFÄCHER"), left));
    tree_ = new DroppableFolderTree(this, left);
    tree_->setHeaderHidden(true);
    tree_->setIndentation(14);
    tree_->setMinimumWidth(240);
    left_box->addWidget(tree_);
    connect(tree_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* i) { on_folder_clicked(i); });

    list_ = new DraggableEmailList(split);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setDragEnabled(true);
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* i) { show_email_details(i); });
    connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int v) { on_scroll(v); });

    auto* details = new QWidget(split);
    auto* dbox = new QVBoxLayout(details);
    auto* grid = new QGridLayout;
    const auto row = [&](int r, const QString& caption) {
        grid->addWidget(new QLabel(caption, details), r, 0);
        auto* value = new QLabel(details);
        value->setTextFormat(Qt::PlainText);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(value, r, 1);
        return value;
    };
    from_ = row(0, quendal::tr("Von:"));
    to_ = row(1, quendal::tr("An:"));
    subject_ = row(2, quendal::tr("Betreff:"));
    QFont bold = subject_->font();
    bold.setBold(true);
    bold.setPixelSize(15);
    subject_->setFont(bold);
    date_ = row(3, quendal::tr("Datum:"));
    grid->addWidget(new QLabel(quendal::tr("Patient:"), details), 4, 0);
    auto* prow = new QHBoxLayout;
    patient_ = new QLabel(details);
    patient_->setTextFormat(Qt::RichText);
    prow->addWidget(patient_, 1);
    assign_ = new QPushButton(quendal::tr("Zuordnen"), details);
    connect(assign_, &QPushButton::clicked, this, [this] { assign_to_patient(); });
    prow->addWidget(assign_);
    grid->addLayout(prow, 4, 1);
    dbox->addLayout(grid);
    try {
        triage_ = new EmailTriagePanel(dark_, details);
        dbox->addWidget(triage_);
    } catch (const std::exception& e) {
        log().warning(QStringLiteral("Anliegen erkennen nicht verfügbar: %1").arg(QString::fromUtf8(e.what())));
    }
    auto* line = new QFrame(details);
    line->setFrameShape(QFrame::HLine);
    dbox->addWidget(line);
    body_ = new ImageLoadingTextBrowser(details);
    body_->setReadOnly(true);
    body_->setOpenLinks(false);
    body_->setHtml(QStringLiteral("<div align=\"center\" style=\"font-size:40px\">✉</div><p align=\"center\">%1</p>")
                       .arg(quendal::tr("Keine Nachricht ausgewählt").toHtmlEscaped()));
    dbox->addWidget(body_, 1);

    split->addWidget(left);
    split->addWidget(list_);
    split->addWidget(details);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 2);
    split->setStretchFactor(2, 3);
    root->addWidget(split, 1);

    auto_timer_ = new QTimer(this);
    auto_timer_->setInterval(interval_ms("mail.auto_refresh", 300000));
    connect(auto_timer_, &QTimer::timeout, this, [this] { auto_refresh_emails(); });
    auto_timer_->start();

    populate_folder_tree();
    load_accounts();
}

EmailClientTabUI::~EmailClientTabUI()
{
    if (QApplication::overrideCursor() && fetch_)
        QApplication::restoreOverrideCursor();
}

QString EmailClientTabUI::status_text() const
{
    return status_->text();
}

QString EmailClientTabUI::assignment_text() const
{
    return patient_->text();
}

bool EmailClientTabUI::fetch_running() const
{
    return fetch_ && fetch_->is_running();
}

void EmailClientTabUI::set_status(const QString& t)
{
    status_->setText(t);
}

void EmailClientTabUI::load_accounts()
{
    const QJsonObject user = config::user();
    auto* w = new mail::AccountLoadWorker(text(user, "id"), mail::is_mail_admin(user), this);
    accounts_load_ = w;
    connect(w, &mail::AccountLoadWorker::accounts_loaded, this,
            [this](const QJsonArray& personal, const QJsonArray& practice) {
                QJsonArray all = personal;
                for (const QJsonValue& v : practice)
                    all.append(v);
                accounts_ = all;
                populate_folder_tree();
            });
    connect(w, &mail::AccountLoadWorker::error_occurred, this, [this](const QString& e) {
        log().error(QStringLiteral("Konten: %1").arg(e));
        accounts_ = {};
        populate_folder_tree();
        set_status(quendal::tr("Fehler beim Laden der Konten"));
    });
    connect(w, &mail::MailWorker::finished, w, &QObject::deleteLater);
    w->start();
}

void EmailClientTabUI::populate_folder_tree()
{
    tree_->clear();
    listing_queue_.clear();
    QFont bold = tree_->font();
    bold.setBold(true);
    const QJsonObject internal = internal_account();
    auto* top = new QTreeWidgetItem(tree_, {quendal::tr("Interne Nachrichten")});
    top->setFont(0, bold);
    top->setSizeHint(0, QSize(0, 34));
    top->setData(0, kNodeRole, QJsonObject{{QStringLiteral("type"), QStringLiteral("internal")},
                                           {QStringLiteral("account"), internal}});
    auto* inbox = new QTreeWidgetItem(top, {quendal::tr("Posteingang")});
    inbox->setData(0, kNodeRole, QJsonObject{{QStringLiteral("type"), QStringLiteral("internal_folder")},
                                             {QStringLiteral("account"), internal},
                                             {QStringLiteral("folder"), QStringLiteral("inbox")}});
    top->setExpanded(true);
    for (const QJsonValue& v : std::as_const(accounts_)) {
        const QJsonObject a = v.toObject();
        QString label = text(a, "name");
        if (label.isEmpty())
            label = text(a, "email");
        if (label.isEmpty())
            label = quendal::tr("Unbenannt");
        auto* node = new QTreeWidgetItem(tree_, {label});
        node->setFont(0, bold);
        node->setSizeHint(0, QSize(0, 34));
        node->setData(0, kNodeRole, QJsonObject{{QStringLiteral("type"), QStringLiteral("account")},
                                                {QStringLiteral("account"), a}});
        const std::function<void(QTreeWidgetItem*, const FolderNode&)> add = [&](QTreeWidgetItem* parent,
                                                                                 const FolderNode& f) {
            auto* item = new QTreeWidgetItem(parent, {f.label});
            item->setData(0, kNodeRole, QJsonObject{{QStringLiteral("type"), QStringLiteral("folder")},
                                                    {QStringLiteral("account"), a},
                                                    {QStringLiteral("folder"), f.folder}});
            for (const FolderNode& c : f.children)
                add(item, c);
        };
        for (const FolderNode& f : default_folders())
            add(node, f);
        node->setExpanded(true);
        load_folders_for_account(a);
    }
}

QTreeWidgetItem* EmailClientTabUI::account_node(const QString& email) const
{
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* n = tree_->topLevelItem(i);
        const QJsonObject d = n->data(0, kNodeRole).toJsonObject();
        if (d.value(QStringLiteral("type")).toString() == QLatin1String("account")
            && text(d.value(QStringLiteral("account")).toObject(), "email") == email)
            return n;
    }
    return nullptr;
}

void EmailClientTabUI::load_folders_for_account(const QJsonObject& account)
{
    listing_queue_.append(account);
    if (!folder_listing_)
        next_folder_listing();
}

void EmailClientTabUI::next_folder_listing()
{
    if (listing_queue_.isEmpty())
        return;
    const QJsonObject account = listing_queue_.takeFirst();
    const QString email = text(account, "email");
    const auto shown = [this, account, email](const QJsonArray& folders) {
        QTreeWidgetItem* node = account_node(email);
        if (!node)
            return;
        qDeleteAll(node->takeChildren());
        const std::function<void(QTreeWidgetItem*, const FolderNode&)> add = [&](QTreeWidgetItem* parent,
                                                                                 const FolderNode& f) {
            auto* item = new QTreeWidgetItem(parent, {f.label});
            item->setData(0, kNodeRole, QJsonObject{{QStringLiteral("type"), QStringLiteral("folder")},
                                                    {QStringLiteral("account"), account},
                                                    {QStringLiteral("folder"), f.folder}});
            for (const FolderNode& c : f.children)
                add(item, c);
            item->setExpanded(false);
        };
        for (const FolderNode& f : folder_tree(account, folders))
            add(node, f);
        Q_EMIT folders_shown(email);
    };
    const auto failed = [email](const QString& e) {
        log().warning(QStringLiteral("Ordner von %1 nicht geladen: %2").arg(email, e));
    };
    mail::MailWorker* w = nullptr;
    if (is_exchange(account)) {
        auto* x = new mail::ExchangeFolderFetchThread(account, this);
        connect(x, &mail::ExchangeFolderFetchThread::folders_fetched, this, shown);
        connect(x, &mail::ExchangeFolderFetchThread::error_occurred, this, failed);
        w = x;
        x->start();
    } else {
        auto* x = new mail::FolderFetchThread(account, this);
        connect(x, &mail::FolderFetchThread::folders_fetched, this, shown);
        connect(x, &mail::FolderFetchThread::error_occurred, this, failed);
        w = x;
        x->start();
    }
    folder_listing_ = w;
    connect(w, &mail::MailWorker::finished, this, [this, w] {
        w->deleteLater();
        folder_listing_ = nullptr;
        next_folder_listing();
    });
}

void EmailClientTabUI::on_folder_clicked(QTreeWidgetItem* item)
{
    const QJsonObject node = item->data(0, kNodeRole).toJsonObject();
    const QString type = node.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("folder")) {
        if (fetch_running())
            return;
        current_account_ = node.value(QStringLiteral("account")).toObject();
        current_folder_ = node.value(QStringLiteral("folder")).toString();
        set_status(fill(quendal::tr("Lade {0}..."), item->text(0)));
        refresh_emails(false);
    } else if (type == QLatin1String("internal_folder")) {
        current_account_ = internal_account();
        current_folder_ = QStringLiteral("inbox");
        set_status(quendal::tr("Interne Nachrichten - Posteingang"));
        load_internal_mails();
    }
}

void EmailClientTabUI::load_internal_mails()
{
    if (internal_) {
        internal_->stop();
        internal_->disconnect(this);
        internal_->deleteLater();
    }
    set_status(quendal::tr("Lade interne Nachrichten..."));
    auto* w = new mail::InternalMailLoader(this);
    internal_ = w;
    connect(w, &mail::InternalMailLoader::mails_loaded, this, [this](const QJsonArray& entries) {
        if (mail::is_internal(current_account_))
            display_internal_emails(entries);
    });
    connect(w, &mail::InternalMailLoader::error_occurred, this, [this](const QString& e) {
        set_status(quendal::tr("Fehler beim Laden"));
        msg::error(this, mail::internal_load_error_message(e), quendal::tr("Fehler"));
    });
    connect(w, &mail::MailWorker::finished, w, &QObject::deleteLater);
    w->start(text(config::user(), "username"));
}

void EmailClientTabUI::stop_fetch()
{
    if (!fetch_)
        return;
    // The job goes on in the keeper until it sees the flag; its answer dies
    // with the object.
    fetch_->stop();
    fetch_->disconnect(this);
    fetch_->deleteLater();
    fetch_ = nullptr;
    QApplication::restoreOverrideCursor();
}

void EmailClientTabUI::refresh_emails(bool force_reload)
{
    if (current_account_.isEmpty())
        return;
    if (mail::is_internal(current_account_)) {
        load_internal_mails();
        return;
    }
    const QString email = text(current_account_, "email");
    if (!force_reload) {
        const std::optional<QJsonArray> cached = cache_->load(email, current_folder_);
        if (cached && !cached->isEmpty()) {
            display_emails(*cached);
            set_status(fill(quendal::tr("{0} E-Mails (Cache)"), QString::number(cached->size())));
        }
    }
    stop_fetch();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    set_status(quendal::tr("Lade E-Mails..."));
    const QJsonObject account = current_account_;
    const QString folder = current_folder_;
    mail::MailWorker* w = nullptr;
    const auto got = [this, account, folder](const QJsonArray& list) { on_emails_fetched(account, folder, list); };
    const auto failed = [this](const QString& e) {
        fetch_ = nullptr;
        QApplication::restoreOverrideCursor();
        set_status(quendal::tr("Fehler beim Laden"));
        msg::error(this, fill(quendal::tr("E-Mails konnten nicht geladen werden:\n\n{0}"), e), quendal::tr("Fehler"));
    };
    if (is_exchange(account)) {
        auto* x = new mail::ExchangeFetchThread(account, folder, 0, 100, this);
        connect(x, &mail::ExchangeFetchThread::emails_fetched, this, got);
        connect(x, &mail::ExchangeFetchThread::error_occurred, this, failed);
        w = x;
        fetch_ = w;
        x->start();
    } else {
        auto* x = new mail::EmailFetchThread(account, folder, 0, -1, this);
        connect(x, &mail::EmailFetchThread::emails_fetched, this, got);
        connect(x, &mail::EmailFetchThread::error_occurred, this, failed);
        w = x;
        fetch_ = w;
        x->start();
    }
    connect(w, &mail::MailWorker::finished, w, &QObject::deleteLater);
}

void EmailClientTabUI::on_emails_fetched(const QJsonObject& account, const QString& folder, const QJsonArray& list)
{
    fetch_ = nullptr;
    QApplication::restoreOverrideCursor();
    const QString email = text(account, "email");
    cache_->save(email, folder, list);
    if (text(current_account_, "email") != email || current_folder_ != folder)
        return;
    display_emails(list);
    if (list.size() > displayed_count_)
        set_status(fill(quendal::tr("{0} von {1} E-Mails"), QString::number(displayed_count_))
                       .replace(QLatin1String("{1}"), QString::number(list.size())));
    else
        set_status(fill(quendal::tr("{0} E-Mails"), QString::number(list.size())));
}

void EmailClientTabUI::display_emails(const QJsonArray& entries)
{
    all_emails_ = entries;
    displayed_count_ = std::min<int>(kPage, int(entries.size()));
    emails_ = {};
    const QSignalBlocker block(list_->verticalScrollBar());
    list_->clear();
    for (int i = 0; i < displayed_count_; ++i) {
        emails_.append(entries.at(i));
        add_email_to_list(entries.at(i).toObject());
    }
    set_status(fill(quendal::tr("{0} E-Mails geladen"), QString::number(displayed_count_)));
    Q_EMIT emails_shown();
}

void EmailClientTabUI::on_scroll(int position)
{
    if (mail::is_internal(current_account_) || displayed_count_ >= all_emails_.size())
        return;
    QScrollBar* bar = list_->verticalScrollBar();
    if (bar->maximum() <= 0 || position < bar->maximum() * 0.9)
        return;
    const int end = std::min<int>(displayed_count_ + kMore, int(all_emails_.size()));
    for (int i = displayed_count_; i < end; ++i) {
        emails_.append(all_emails_.at(i));
        add_email_to_list(all_emails_.at(i).toObject());
    }
    displayed_count_ = end;
    set_status(quendal::tr("{0} von {1} E-Mails")
                   .replace(QLatin1String("{0}"), QString::number(displayed_count_))
                   .replace(QLatin1String("{1}"), QString::number(all_emails_.size())));
}

void EmailClientTabUI::add_email_to_list(const QJsonObject& entry)
{
    const bool unread = entry.contains(QStringLiteral("is_read")) && !entry.value(QStringLiteral("is_read")).toBool();
    QString subject = entry.value(QStringLiteral("subject")).toString().left(80);
    if (subject.isEmpty())
        subject = quendal::tr("(Kein Betreff)");
    QString first = entry.value(QStringLiteral("from")).toString().left(50);
    if (unread)
        first = QStringLiteral("● ") + first;
    if (entry.value(QStringLiteral("has_attachments")).toBool())
        first += QStringLiteral("  📎");
    auto* item = new QListWidgetItem(
        first + QLatin1Char('\n') + subject + QLatin1Char('\n') + list_date_text(entry.value(QStringLiteral("date")).toString()),
        list_);
    if (entry.value(QStringLiteral("has_attachments")).toBool())
        item->setToolTip(quendal::tr("Diese E-Mail enthält Anhänge"));
    if (unread) {
        item->setBackground(QColor(dark_ ? QStringLiteral("#26303a") : QStringLiteral("#f3f8fd")));
        QFont f = item->font();
        f.setBold(true);
        item->setFont(f);
    }
    item->setData(kEntryRole, entry);
}

void EmailClientTabUI::display_internal_emails(const QJsonArray& entries)
{
    all_emails_ = entries;
    emails_ = entries;
    displayed_count_ = int(entries.size());
    list_->clear();
    for (const QJsonValue& v : entries)
        add_internal_row(v.toObject());
    set_status(fill(quendal::tr("{0} Nachrichten geladen"), QString::number(entries.size())));
    Q_EMIT emails_shown();
}

void EmailClientTabUI::add_internal_row(const QJsonObject& entry)
{
    const bool unread = !entry.value(QStringLiteral("read")).toBool();
    QString subject = entry.value(QStringLiteral("subject")).toString().left(80);
    if (subject.isEmpty())
        subject = quendal::tr("(Kein Betreff)");
    QString first = entry.value(QStringLiteral("from")).toString().left(50);
    if (unread)
        first = QStringLiteral("● ") + first;
    const int priority = entry.value(QStringLiteral("priority")).toInt();
    if (priority > 0)
        first += QStringLiteral("  ") + QString(QStringLiteral("🔴")).repeated(std::min(priority, 5));
    auto* item = new QListWidgetItem(first + QLatin1Char('\n') + subject + QLatin1Char('\n')
                                         + entry.value(QStringLiteral("date")).toString(),
                                     list_);
    item->setSizeHint(QSize(0, 80));
    if (unread) {
        QFont f = item->font();
        f.setBold(true);
        item->setFont(f);
    }
    item->setData(kEntryRole, entry);
}

void EmailClientTabUI::show_email_details(QListWidgetItem* item)
{
    if (!item)
        return;
    QJsonObject entry = item->data(kEntryRole).toJsonObject();
    current_email_ = entry;
    for (QPushButton* b : {reply_, forward_, print_, delete_})
        b->setEnabled(true);
    const bool internal = entry.value(QStringLiteral("internal")).toBool();
    const auto set = [](QLabel* l, const QString& t) {
        l->setText(t);
        l->setToolTip(t);
    };
    set(from_, format_email_address(entry.value(QStringLiteral("from")).toString()));
    set(to_, format_email_address(entry.value(QStringLiteral("to")).toString()));
    set(subject_, entry.value(QStringLiteral("subject")).toString());
    set(date_, entry.value(QStringLiteral("date")).toString());

    const QJsonValue body = entry.value(QStringLiteral("body"));
    QString content;
    bool html = false;
    if (body.isObject()) {
        content = body.toObject().value(QStringLiteral("content")).toString();
        const QString type = body.toObject().value(QStringLiteral("type")).toString();
        html = type == QLatin1String("html") || (type != QLatin1String("text") && looks_like_html(content));
    } else {
        content = body.toString();
        html = looks_like_html(content);
    }
    if (html)
        body_->setHtml(clean_html(content));
    else
        body_->setPlainText(content);

    if (internal && !entry.value(QStringLiteral("read")).toBool()) {
        QJsonObject original = entry.value(QStringLiteral("original")).toObject();
        entry.insert(QStringLiteral("read"), true);
        item->setData(kEntryRole, entry);
        QFont f = item->font();
        f.setBold(false);
        item->setFont(f);
        WorkerKeeper::instance().start([original]() mutable { mail::mark_internal_mail_as_read(original); },
                                       QStringLiteral("mail-read"));
    } else if (!internal && entry.contains(QStringLiteral("is_read")) && !entry.value(QStringLiteral("is_read")).toBool()) {
        const QJsonObject account = current_account_;
        const QString folder = current_folder_, uid = text(entry, "id");
        entry.insert(QStringLiteral("is_read"), true);
        item->setData(kEntryRole, entry);
        item->setBackground(QBrush());
        WorkerKeeper::instance().start(
            [account, folder, uid] {
                const mail::ImapOpResult r = is_exchange(account) ? mail::ImapOpResult{true, false, {}, 0, {}} : mail::imap_set_seen(account, folder, uid, true);
                if (!r.ok)
                    log().warning(QStringLiteral("Lesemarke nicht gesetzt: %1").arg(r.error));
            },
            QStringLiteral("mail-seen"));
    }
    if (triage_) {
        try {
            triage_->set_email(entry, body_->toPlainText(), text(current_account_, "email") + QLatin1Char('|') + current_folder_);
        } catch (const std::exception& e) {
            log().warning(QStringLiteral("Anliegen erkennen: %1").arg(QString::fromUtf8(e.what())));
        }
    }
    check_patient_assignment(text(entry, "id"));
}

void EmailClientTabUI::check_patient_assignment(const QString& id)
{
    const QString none = QStringLiteral("<i>%1</i>").arg(quendal::tr("Nicht zugeordnet").toHtmlEscaped());
    patient_->setText(none);
    if (id.isEmpty())
        return;
    const quint64 token = assignment_token_.next();
    const QString account = text(current_account_, "email"), folder = current_folder_;
    WorkerKeeper::instance().run<QString>(
        this,
        [id, account, folder]() -> QString {
            try {
                const QJsonObject a = servcon::get_jsondata(QStringLiteral("email_patient_assignment"), encode_segment(id)).toObject();
                const QString patnum = text(a, "patnum");
                if (patnum.isEmpty())
                    return {};
                // An answer that names its mailbox must name this one: the
                // same id occurs in other folders and accounts.
                if (a.contains(QStringLiteral("account_email")) && a.contains(QStringLiteral("folder"))
                    && (text(a, "account_email") != account || text(a, "folder") != folder))
                    return {};
                const QJsonObject p = servcon::get_jsondata(QStringLiteral("patientnum"), encode_segment(patnum)).toObject();
                if (p.isEmpty())
                    return {};
                return QStringLiteral("%1, %2 (%3)").arg(text(p, "name"), text(p, "prename"), patnum);
            } catch (const std::exception& e) {
                log().warning(QStringLiteral("Zuordnung nicht gelesen: %1").arg(QString::fromUtf8(e.what())));
                return {};
            }
        },
        [this, token, none](const QString& shown) {
            if (!assignment_token_.is_current(token))
                return;
            patient_->setText(shown.isEmpty() ? none : QStringLiteral("<b>%1</b>").arg(shown.toHtmlEscaped()));
        });
}

void EmailClientTabUI::assign_to_patient()
{
    if (current_email_.isEmpty()) {
        msg::info(this, quendal::tr("Bitte wählen Sie zuerst eine E-Mail aus."), quendal::tr("Hinweis"));
        return;
    }
    msg::info(this, quendal::tr("Bitte wählen Sie zuerst eine E-Mail aus."), quendal::tr("Hinweis"));
}

void EmailClientTabUI::compose(const QString& mode)
{
    if (mode != QLatin1String("compose") && current_email_.isEmpty()) {
        msg::info(this, quendal::tr("Bitte wählen Sie zuerst eine E-Mail aus."), quendal::tr("Hinweis"));
        return;
    }
    QJsonObject internal = internal_account();
    internal.insert(QStringLiteral("name"), quendal::tr("Intern"));
    QJsonArray choice{internal};
    for (const QJsonValue& v : std::as_const(accounts_))
        choice.append(v);
    QJsonObject preset = current_account_;
    if (preset.isEmpty() || mail::is_internal(preset) || current_email_.value(QStringLiteral("internal")).toBool())
        preset = internal;
    EmailComposeDialog dialog(this, mode, mode == QLatin1String("compose") ? QJsonObject() : current_email_, preset, choice);
    if (dialog.exec() == QDialog::Accepted)
        _send_email(dialog.get_email_data(), mode);
}

bool EmailClientTabUI::_send_email(QJsonObject data, QString mode)
{
    Q_UNUSED(mode);
    set_status(quendal::tr("Sende E-Mail..."));
    WorkerKeeper::instance().run<mail::SendResult>(
        this, [data] { return mail::send_email_by_account(data); },
        [this](const mail::SendResult& r) {
            if (r.ok) {
                set_status(quendal::tr("E-Mail gesendet"));
                msg::info(this, quendal::tr("E-Mail wurde erfolgreich gesendet."), quendal::tr("Erfolg"));
            } else {
                set_status(quendal::tr("Fehler beim Senden"));
                msg::error(this, fill(quendal::tr("Fehler beim Senden:\n{0}"), r.error), quendal::tr("Fehler"));
            }
        });
    return true;
}

void EmailClientTabUI::move_emails_to_folder(const QStringList& ids, const QJsonObject& node)
{
    Q_UNUSED(ids);
    Q_UNUSED(node);
}

void EmailClientTabUI::auto_refresh_emails()
{
}

void EmailClientTabUI::sauber_beenden()
{
    auto_timer_->stop();
    for (mail::MailWorker* w : {fetch_.data(), internal_.data(), folder_listing_.data(), auto_refresh_.data()})
        if (w) {
            w->stop();
            w->wait(2000);
        }
    cache_->flush(std::chrono::seconds(2));
}

} // namespace quendal::mailtab
