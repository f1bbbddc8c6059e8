/*
 * Runs the mail page: a folder tree, a message list and a reading pane, fed by workers for IMAP,
 * Exchange and internal messages. A folder click sets current_account_ and current_folder_, shows
 * the cached list if there is one and starts a fetch. Its answer goes into the cache, but into the
 * list only while that folder is still chosen. A row click copies message, account and folder into
 * shown_, which later actions use. Late answers are checked against tokens or the current mailbox.
 * ops_ changes the mailbox and works on the view through the ops_ methods; sauber_beenden ends the
 * workers.
 */
#include "communication/mailtab/email_tab.h"

#include "core/ui/fit.h"

#include "communication/compose/email_compose_dialog.h"
#include "communication/compose/patient_assign_dialog.h"
#include "communication/mail/exchange_mailbox.h"
#include "communication/mail/mail_events.h"
#include "communication/mail/mail_push.h"
#include "communication/mail/mailbox.h"
#include "communication/mailops/internal_operations.h"
#include "communication/mailops/imap_operations.h"
#include "communication/mailops/mail_send.h"
#include "communication/mailtab/attachment_assign_dialog.h"
#include "communication/mailtab/mail_row.h"
#include "communication/mailtab/mail_tab_rules.h"
#include "communication/mailtab/remote_image.h"
#include "communication/triage/triage_panel.h"
#include "core/clock.h"
#include "core/edit/create_once.h"
#include "core/ui/fit.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/shared_reads.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/fileutil.h"
#include "core/shell/appearance.h"
#include "core/ui/desktop_opener.h"
#include "core/ui/dialogs.h"
#include "core/viewer_open.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QPainter>
#include <QPrinter>
#include <QStyledItemDelegate>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QDragEnterEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

namespace quendal::mailtab {

namespace {

const Logger& email_tab_log()
{
    static const Logger l("mailtab");
    return l;
}

// Rows shown at first, and rows added when the user scrolls near the end: a list of 230 messages
// grows from 100 to 150, 200 and 230.
constexpr int kPage = 100;
constexpr int kMore = 50;

// Gives the internal messages the shape of an account, so current_account_, the tree nodes and the
// choice of senders can hold them like a mailbox.
QJsonObject internal_account()
{
    return QJsonObject{{QStringLiteral("email"), QString::fromLatin1(mail::kInternal)},
                       {QStringLiteral("name"), quendal::tr("Interne Nachrichten")}};
}

// Numbers become integer text, so ids and addresses can be compared as strings whether the server
// sent 7 or "7". Missing fields give an empty string.
QString email_tab_text(const QJsonObject& o, const char* key)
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

// Puts one value into a translated text. Texts with a second slot get {1} replaced by the caller
// afterwards.
QString fill(QString t, const QString& a)
{
    return t.replace(QLatin1String("{0}"), a);
}

// A row's line: a header that carries line breaks (an encoded word may)
// stays on its line.
QString email_tab_one_line(QString t)
{
    // The pair is replaced first, so that a line break becomes one blank: "a\r\nb" gives "a b" and
    // not two blanks.
    t.replace(QLatin1String("\r\n"), QLatin1String(" "));
    for (const QChar c : {QChar(u'\r'), QChar(u'\n'), QChar(QChar::LineSeparator), QChar(QChar::ParagraphSeparator)})
        t.replace(c, QLatin1Char(' '));
    return t;
}

// The lines above the body (header, triage, attachments) scroll in a box
// as tall as they are, but at most about half the pane: neither many
// attachments nor a short screen squash a line, and the body keeps its room.
class HeadFit : public QObject {
public:
    // The pane is the parent and deletes this object. Both the pane and the content are watched,
    // because the height depends on the room there is and on what the content asks for.
    HeadFit(QWidget* pane, QScrollArea* head) : QObject(pane), pane_(pane), head_(head)
    {
        pane->installEventFilter(this);
        head->widget()->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        // A LayoutRequest arrives when the content wants another size, for instance after
        // attachment rows were added. The filter only looks on: returning false lets the event go
        // its normal way.
        if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show)
            fit();
        return false;
    }

private:
    void fit()
    {
        QWidget* inner = head_->widget();
        const int frame = 2 * head_->frameWidth();
        // The height wanted, with the frame's two edges. The limit is 11/20 of the pane but at
        // least 60: in a pane of 800 a content of 600 gets 440 and scrolls, one of 200 gets 200,
        // and a pane of 100 still allows 60.
        int want = inner->sizeHint().height() + frame;
        // A horizontal scroll bar will appear and would cover the last line, so its height is
        // added.
        if (inner->minimumSizeHint().width() > head_->viewport()->width())
            want += head_->horizontalScrollBar()->sizeHint().height();
        const int h = std::min(want, std::max(pane_->height() * 11 / 20, 60));
        // Setting a height causes new layout events, which lead back here. Stopping at an
        // unchanged height ends that circle.
        if (head_->height() == h && head_->minimumHeight() == h)
            return;
        head_->setFixedHeight(h);
        // Laid out now, not at the next pass: the pane is never seen with
        // the box at one height and the body at the other.
        if (pane_->layout() && pane_->isVisible())
            pane_->layout()->activate();
    }

    QWidget* pane_;
    QScrollArea* head_;
};

} // namespace

// ---- view widgets

QMimeData* DraggableEmailList::mimeData(const QList<QListWidgetItem*>& items) const
{
    // The dragged rows travel as one text of ids joined by commas. dropEvent splits at the comma
    // again, so an id must not contain one.
    QStringList ids;
    for (const QListWidgetItem* i : items)
        ids << email_tab_text(i->data(EmailClientTabUI::kEntryRole).toJsonObject(), "id");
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
    // Here only the kind of data counts. Whether there is a folder under the pointer is judged in
    // dragMoveEvent and again on the drop.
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
    // Account headings have no "folder" in their node and refuse the drop. The node carries its
    // own account, so the target is known without asking the tab.
    if (!e->mimeData()->hasText() || !node.contains(QStringLiteral("folder"))) {
        e->ignore();
        return;
    }
    e->acceptProposedAction();
    tab_->move_emails_to_folder(e->mimeData()->text().split(QLatin1Char(','), Qt::SkipEmptyParts), node);
}

ImageLoadingTextBrowser::ImageLoadingTextBrowser(QWidget* parent) : QTextBrowser(parent)
{
    // Clicked links go to the desktop (http, https and mailto only), never
    // followed inside the pane.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
        if (!open_outside_url(url))
            email_tab_log().warning(QStringLiteral("Link nicht geöffnet: %1").arg(url.scheme()));
    });
}

// Answers the document's request for an image in three steps: from images_, by decoding a data
// URL, or by starting a fetch and returning nothing for now. The fetched image is added to the
// document later, so the text is readable at once.
QVariant ImageLoadingTextBrowser::loadResource(int type, const QUrl& url)
{
    if (type != QTextDocument::ImageResource)
        return QTextBrowser::loadResource(type, url);
    const QString key = url.toString();
    // Images already read are kept by address, so laying the message out again, or opening it a
    // second time, does not decode or fetch them anew.
    if (auto it = images_.constFind(key); it != images_.constEnd())
        return *it;
    // Matches embedded base64 images. One that cannot be decoded is logged and falls through to
    // the empty answer at the end, since "data" is not a scheme that gets fetched.
    static const QRegularExpression data_url(QStringLiteral("^data:image/[^;]+;base64,(.*)$"));
    const QRegularExpressionMatch m = data_url.match(key);
    if (m.hasMatch()) {
        QImage image;
        if (image.loadFromData(QByteArray::fromBase64(m.captured(1).toLatin1()))) {
            images_.insert(key, image);
            return image;
        }
        email_tab_log().warning(QStringLiteral("Bild konnte nicht gelesen werden"));
    }
    const QString scheme = url.scheme().toLower();
    // The layout may ask for the same address again and again while the fetch runs. asked_ limits
    // that to one request; a failed address stays in the set and is not tried again by this
    // method.
    if ((scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !asked_.contains(key)) {
        // Fetched on a worker; the document is laid out again when the
        // image arrives while the same message is shown.
        asked_.insert(key);
        ++pending_;
        // Marks the message this image was asked for. begin_message moves the token on, which is
        // how the answer can tell that another message is shown by now.
        const quint64 token = token_.current();
        WorkerKeeper::instance().run<RemoteImage>(
            this, [url] { return fetch_remote_image(url); },
            [this, key, token](const RemoteImage& r) {
                --pending_;
                QImage image;
                if (!r.error.isEmpty() || !image.loadFromData(r.data)) {
                    email_tab_log().warning(QStringLiteral("Bild nicht geladen: %1").arg(r.error.isEmpty() ? QStringLiteral("kein Bild") : r.error));
                    Q_EMIT image_arrived(key);
                    return;
                }
                // Kept even when the message has changed, so the image is at hand when that
                // message is opened again. Only the document is left alone in that case.
                images_.insert(key, image);
                if (token_.is_current(token)) {
                    document()->addResource(QTextDocument::ImageResource, QUrl(key), image);
                    // Marking the whole text dirty makes the layout run again; without it the
                    // space reserved for the missing image would stay as it was.
                    document()->markContentsDirty(0, document()->characterCount());
                }
                Q_EMIT image_arrived(key);
            });
    }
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
    // Makes a button, adds it to the bar in the order of the calls and returns it. The two that
    // work without a message are not kept in members, the other four are.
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
    print_ = button(quendal::tr("Drucken"), [this] { print_email(shown_.entry); });
    delete_ = button(quendal::tr("Löschen"), [this] { ops_->delete_email(); });
    // These four act on the shown message. show_email_details switches them on and clear_details
    // off, so they are usable only while shown_ is filled.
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
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // folder_menu returns null where there is nothing to offer. The menu is made for this one
        // click; exec returns when it is closed, and then it is deleted.
        if (QMenu* m = folder_menu(tree_->itemAt(pos))) {
            m->exec(tree_->viewport()->mapToGlobal(pos));
            m->deleteLater();
        }
    });

    list_ = new DraggableEmailList(split);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Every row has the same three lines: laying out one measures them all.
    list_->setUniformItemSizes(true);
    list_->setItemDelegate(new mailtab::MailRowDelegate(kEntryRole, dark_, list_));
    list_->setDragEnabled(true);
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* i) { show_email_details(i); });
    // Rows beyond the first page are added from on_scroll as the bar nears its end.
    connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int v) { on_scroll(v); });
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        if (QMenu* m = list_menu(list_->itemAt(pos))) {
            m->exec(list_->viewport()->mapToGlobal(pos));
            m->deleteLater();
        }
    });

    auto* details = new QWidget(split);
    auto* dbox = new QVBoxLayout(details);
    auto* head_scroll = new QScrollArea(details);
    head_scroll->setWidgetResizable(true);
    head_scroll->setFrameShape(QFrame::NoFrame);
    auto* head = new QWidget;
    auto* hbox = new QVBoxLayout(head);
    hbox->setContentsMargins(0, 0, 0, 0);
    auto* grid = new QGridLayout;
    const auto row = [&](int r, const QString& caption) {
        grid->addWidget(new QLabel(caption, head), r, 0);
        // One line cut to the pane's width: a long subject or address list
        // must not take the message list's room.
        auto* value = new ElidingLabel({}, head);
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
    grid->addWidget(new QLabel(quendal::tr("Patient:"), head), 4, 0);
    auto* prow = new QHBoxLayout;
    patient_ = new QLabel(head);
    patient_->setTextFormat(Qt::RichText);
    prow->addWidget(patient_, 1);
    assign_ = new QPushButton(quendal::tr("Zuordnen"), head);
    connect(assign_, &QPushButton::clicked, this, [this] { assign_to_patient(); });
    prow->addWidget(assign_);
    grid->addLayout(prow, 4, 1);
    grid->setColumnStretch(1, 1);
    hbox->addLayout(grid);
    // The mail page must work without the triage panel. If its constructor throws, triage_ is not
    // set here, and the later uses test the pointer first.
    try {
        triage_ = new EmailTriagePanel(dark_, head);
        hbox->addWidget(triage_);
    } catch (const std::exception& e) {
        email_tab_log().warning(QStringLiteral("Anliegen erkennen nicht verfügbar: %1").arg(QString::fromUtf8(e.what())));
    }
    auto* line = new QFrame(head);
    line->setFrameShape(QFrame::HLine);
    hbox->addWidget(line);
    attach_area_ = new QWidget(head);
    auto* abox = new QVBoxLayout(attach_area_);
    abox->setContentsMargins(0, 0, 0, 0);
    abox->addWidget(new QLabel(quendal::tr("Anhänge:"), attach_area_));
    attach_rows_ = new QVBoxLayout;
    abox->addLayout(attach_rows_);
    attach_area_->hide();
    hbox->addWidget(attach_area_);
    hbox->addStretch();
    head_scroll->setWidget(head);
    dbox->addWidget(head_scroll);
    // Not kept in a variable: the details pane is its parent and deletes it.
    new HeadFit(details, head_scroll);
    body_ = new ImageLoadingTextBrowser(details);
    body_->setReadOnly(true);
    body_->setHtml(QStringLiteral("<div align=\"center\" style=\"font-size:40px\">✉</div><p align=\"center\">%1</p>")
                       .arg(quendal::tr("Keine Nachricht ausgewählt").toHtmlEscaped()));
    dbox->addWidget(body_, 1);

    split->addWidget(left);
    split->addWidget(list_);
    split->addWidget(details);
    // Width gained by enlarging the window is shared 1:2:3 between tree, list and reading pane, so
    // 600 more pixels go out as 100, 200 and 300.
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 2);
    split->setStretchFactor(2, 3);
    root->addWidget(split, 1);

    auto_timer_ = new QTimer(this);
    // The default of 300000 milliseconds is five minutes.
    auto_timer_->setInterval(interval_ms("mail.auto_refresh", 300000));
    connect(auto_timer_, &QTimer::timeout, this, [this] { auto_refresh_emails(); });
    auto_timer_->start();

    // Made after the buttons and the tree, whose handlers use it. That works because they read
    // ops_ when they run and not when they are connected.
    ops_ = new mail::MailOperations(this, this);
    // A mail that could not be sent is opened again for the user instead of being lost.
    connect(ops_, &mail::MailOperations::send_failed, this, &EmailClientTabUI::compose_again);
    connect(mail::mail_events(), &mail::MailEvents::accounts_changed, this, [this] { load_accounts(); });
    // Push starts a little later, so it does not delay the opening of the tab. With this as
    // context the call is dropped if the tab is gone by then.
    QTimer::singleShot(interval_ms("mail.push_start", 2000), this, [this] { init_push_service(); });

    // The tree is drawn once before the accounts are known, so the internal inbox can be used at
    // once. The answer of load_accounts draws it again.
    populate_folder_tree();
    load_accounts();
}

EmailClientTabUI::~EmailClientTabUI()
{
    if (push_)
        push_->stop_all();
    // refresh_emails puts a wait cursor on the whole application, and its answer would take it
    // off. With the tab gone that answer will not be handled, so the cursor is taken back here.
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
    // Until its answer was handled, not only until its thread ended.
    return !fetch_.isNull();
}

void EmailClientTabUI::set_status(const QString& t)
{
    status_->setText(t);
}

// Reads the accounts of the logged-in user on a worker and rebuilds the tree when they arrive.
// Without a user the tree shrinks to the internal messages. It also runs again whenever the
// settings report changed accounts.
void EmailClientTabUI::load_accounts()
{
    const QJsonObject user = config::user();
    const QString id = email_tab_text(user, "id");
    if (id.isEmpty()) {
        accounts_ = {};
        populate_folder_tree();
        set_status(quendal::tr("Kein Benutzer angemeldet"));
        return;
    }
    // While a mailbox is shown, the status line stays with it.
    if (current_account_.isEmpty())
        set_status(quendal::tr("Konten werden geladen..."));
    auto* w = new mail::AccountLoadWorker(id, mail::is_mail_admin(user), this);
    accounts_load_ = w;
    connect(w, &mail::AccountLoadWorker::accounts_loaded, this,
            [this](const QJsonArray& personal, const QJsonArray& practice) {
                // Personal accounts come before those of the practice, both in the tree and in the
                // choice of senders, which follow the order of accounts_.
                QJsonArray all = personal;
                for (const QJsonValue& v : practice)
                    all.append(v);
                accounts_ = all;
                populate_folder_tree();
                if (current_account_.isEmpty())
                    set_status(quendal::tr("Ordner auswählen"));
            });
    connect(w, &mail::AccountLoadWorker::error_occurred, this, [this](const QString& e) {
        email_tab_log().error(QStringLiteral("Konten: %1").arg(e));
        // The accounts shown stay: an unread list is no "no accounts".
        set_status(quendal::tr("Fehler beim Laden der Konten") + QStringLiteral(": ") + e);
    });
    connect(w, &mail::MailWorker::finished, w, &QObject::deleteLater);
    w->start();
}

// Draws the tree from accounts_ and needs no answer from a server for it: accounts start with the
// default folders and queue a listing that replaces them. Anything that holds a tree item is
// invalid after this call.
void EmailClientTabUI::populate_folder_tree()
{
    tree_->clear();
    // Listings not yet started belong to the old tree and are queued afresh below. One already
    // running goes on, and its answer looks for its account in the new tree.
    listing_queue_.clear();
    QFont bold = tree_->font();
    bold.setBold(true);
    const QJsonObject internal = internal_account();
    auto* top = new QTreeWidgetItem(tree_, {quendal::tr("Interne Nachrichten")});
    top->setFont(0, bold);
    top->setSizeHint(0, QSize(0, 34));
    // The heading has the type "internal" and only the entry below it "internal_folder".
    // on_folder_clicked reacts to the second, so a click on the heading opens nothing.
    top->setData(0, kNodeRole, QJsonObject{{QStringLiteral("type"), QStringLiteral("internal")},
                                           {QStringLiteral("account"), internal}});
    auto* inbox = new QTreeWidgetItem(top, {quendal::tr("Posteingang")});
    inbox->setData(0, kNodeRole, QJsonObject{{QStringLiteral("type"), QStringLiteral("internal_folder")},
                                             {QStringLiteral("account"), internal},
                                             {QStringLiteral("folder"), QStringLiteral("inbox")}});
    top->setExpanded(true);
    for (const QJsonValue& v : std::as_const(accounts_)) {
        const QJsonObject a = v.toObject();
        QString label = email_tab_text(a, "name");
        if (label.isEmpty())
            label = email_tab_text(a, "email");
        if (label.isEmpty())
            label = quendal::tr("Unbenannt");
        auto* node = new QTreeWidgetItem(tree_, {label});
        node->setFont(0, bold);
        node->setSizeHint(0, QSize(0, 34));
        node->setData(0, kNodeRole, QJsonObject{{QStringLiteral("type"), QStringLiteral("account")},
                                                {QStringLiteral("account"), a}});
        // Stands until the server's list is in. If the listing fails, the user can still open
        // these folders.
        add_folder_nodes(node, a, default_folders(), {});
        node->setExpanded(true);
        load_folders_for_account(a);
    }
}

// Adds the folders below parent and calls itself for their children. Each item carries the whole
// account and its folder, so clicks, drops and menus work from the item alone.
void EmailClientTabUI::add_folder_nodes(QTreeWidgetItem* parent, const QJsonObject& account,
                                        const QList<FolderNode>& folders, const QString& delimiter)
{
    for (const FolderNode& f : folders) {
        auto* item = new QTreeWidgetItem(parent, {f.label});
        QJsonObject data{{QStringLiteral("type"), QStringLiteral("folder")},
                         {QStringLiteral("account"), account},
                         {QStringLiteral("folder"), f.folder}};
        // Left out when unknown, as with the default folders, so whoever reads the node can tell a
        // missing delimiter from a listed one.
        if (!delimiter.isEmpty())
            data.insert(QStringLiteral("delimiter"), delimiter);
        item->setData(0, kNodeRole, data);
        add_folder_nodes(item, account, f.children, delimiter);
        item->setExpanded(false);
    }
}

// Finds the heading of an account by its address. Folder items are not searched, and the internal
// heading is passed over by its type. Returns null if the account is not in the tree.
QTreeWidgetItem* EmailClientTabUI::account_node(const QString& email) const
{
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* n = tree_->topLevelItem(i);
        const QJsonObject d = n->data(0, kNodeRole).toJsonObject();
        if (d.value(QStringLiteral("type")).toString() == QLatin1String("account")
            && email_tab_text(d.value(QStringLiteral("account")).toObject(), "email") == email)
            return n;
    }
    return nullptr;
}

// Listings run one after the other. A call while one runs just adds to the queue, and the end of
// the running one takes up the next.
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
    const QString email = email_tab_text(account, "email");
    const auto shown = [this, account, email](const QJsonArray& folders) {
        // Looked up when the answer arrives, not when the read starts, because the tree may have
        // been rebuilt in between and an item pointer kept from before would be dangling.
        QTreeWidgetItem* node = account_node(email);
        if (!node)
            return;
        // The default folders, or those of an earlier listing, give way to the listed ones.
        qDeleteAll(node->takeChildren());
        QString delimiter;
        // The first folder that names a delimiter decides for the whole account; the loop goes on
        // but changes nothing more.
        for (const QJsonValue& v : folders)
            if (delimiter.isEmpty())
                delimiter = v.toObject().value(QStringLiteral("delimiter")).toString();
        add_folder_nodes(node, account, folder_tree(account, folders), delimiter);
        Q_EMIT folders_shown(email);
    };
    const auto failed = [email](const QString& e) {
        email_tab_log().warning(QStringLiteral("Ordner von %1 nicht geladen: %2").arg(email, e));
    };
    mail::MailWorker* w = nullptr;
    // Both kinds of thread are joined to the same two handlers. They are connected through their
    // own types, and after that only the common base pointer is needed.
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
    // The next listing starts from finished and not from one of the two answers, so an account
    // that fails does not hold up those behind it.
    connect(w, &mail::MailWorker::finished, this, [this, w] {
        w->deleteLater();
        folder_listing_ = nullptr;
        next_folder_listing();
    });
}

// Switches the page to the clicked folder. Account headings match neither branch and only select
// the row. In both branches the old mailbox is cleared before the new one is entered, so no row is
// ever shown under the wrong account.
void EmailClientTabUI::on_folder_clicked(QTreeWidgetItem* item)
{
    const QJsonObject node = item->data(0, kNodeRole).toJsonObject();
    const QString type = node.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("folder")) {
        // The newest click wins: a fetch still running for another folder is
        // dropped by refresh_emails, and the internal inbox's read with it.
        stop_internal();
        const QJsonObject account = node.value(QStringLiteral("account")).toObject();
        const QString folder = node.value(QStringLiteral("folder")).toString();
        // A click on the folder already listed keeps the rows and the open message and only
        // fetches again.
        if (!listing(account, folder))
            leave_mailbox();
        current_account_ = account;
        current_folder_ = folder;
        set_status(fill(quendal::tr("Lade {0}..."), item->text(0)));
        // Needs current_account_ and current_folder_ as just set: it looks up the cache with them
        // and remembers them for the answer.
        refresh_emails(false);
        start_push_for_current_folder();
    } else if (type == QLatin1String("internal_folder")) {
        if (!mail::is_internal(current_account_))
            leave_mailbox();
        // A mailbox fetch still out goes on into the cache; its rows and its
        // error are not shown here (on_emails_fetched and its failure look).
        current_account_ = internal_account();
        current_folder_ = QStringLiteral("inbox");
        set_status(quendal::tr("Interne Nachrichten - Posteingang"));
        load_internal_mails();
        start_push_for_current_folder();
    }
}

// Accounts are the same when their addresses are, as the rest of the account object may have been
// read anew. Before the first folder is chosen nothing is listed, so the answer is false.
bool EmailClientTabUI::listing(const QJsonObject& account, const QString& folder) const
{
    return !current_account_.isEmpty() && email_tab_text(current_account_, "email") == email_tab_text(account, "email")
        && current_folder_ == folder;
}

void EmailClientTabUI::leave_mailbox()
{
    // The rows and the pane belong to the mailbox left: a UID of it names
    // another message in the next one.
    list_->clear();
    all_emails_ = {};
    emails_ = {};
    displayed_count_ = 0;
    clear_details();
}

// Puts the reading pane back to "no message": fields, attachments, triage and body are emptied and
// the four message buttons switched off. It is used when the mailbox changes and when the shown
// message was removed.
void EmailClientTabUI::clear_details()
{
    shown_ = {};
    // Moving both tokens on turns away answers still under way for the old message, such as its
    // body, its attachments or its patient, which would otherwise appear in the empty pane.
    details_token_.next();
    assignment_token_.next();
    for (QPushButton* b : {reply_, forward_, print_, delete_})
        b->setEnabled(false);
    for (ElidingLabel* l : {from_, to_, subject_, date_}) {
        l->set_full_text({});
        l->set_tip({});
    }
    patient_->clear();
    attachments_ = {};
    show_attachment_rows({});
    if (triage_)
        triage_->set_email(QJsonValue());
    // Comes before the new text, so that images still being fetched for the old message do not
    // touch this document.
    body_->begin_message();
    body_->setHtml(QStringLiteral("<div align=\"center\" style=\"font-size:40px\">✉</div><p align=\"center\">%1</p>")
                       .arg(quendal::tr("Keine Nachricht ausgewählt").toHtmlEscaped()));
}

// Lets go of a running read of the internal inbox. It is disconnected before its delayed deletion,
// so an answer that arrives in between is not shown. Without a running read it does nothing.
void EmailClientTabUI::stop_internal()
{
    if (!internal_)
        return;
    internal_->stop();
    internal_->disconnect(this);
    internal_->deleteLater();
    internal_ = nullptr;
}

void EmailClientTabUI::load_internal_mails()
{
    stop_internal();
    set_status(quendal::tr("Lade interne Nachrichten..."));
    auto* w = new mail::InternalMailLoader(this);
    internal_ = w;
    // Only the newest read counts, and only while the internal inbox is shown.
    const auto here = [this, w] { return internal_ == w && mail::is_internal(current_account_); };
    connect(w, &mail::InternalMailLoader::mails_loaded, this, [this, here](const QJsonArray& entries) {
        if (here())
            display_internal_emails(entries);
    });
    connect(w, &mail::InternalMailLoader::error_occurred, this, [this, here](const QString& e) {
        if (!here())
            return;
        set_status(quendal::tr("Fehler beim Laden"));
        msg::error(this, mail::internal_load_error_message(e), quendal::tr("Fehler"));
    });
    connect(w, &mail::MailWorker::finished, w, &QObject::deleteLater);
    w->start(email_tab_text(config::user(), "username"));
}

// Ends the interest in a running mailbox fetch; does nothing if there is none. refresh_emails
// calls it before it starts the next one, so fetch_ stands for one fetch at a time.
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

// Shows the listed folder afresh: first from the cache unless force_reload is set, then from the
// server. Internal messages have no cache and take their own way. Until a folder was chosen the
// call has no effect.
void EmailClientTabUI::refresh_emails(bool force_reload)
{
    if (current_account_.isEmpty())
        return;
    if (mail::is_internal(current_account_)) {
        load_internal_mails();
        return;
    }
    const QString email = email_tab_text(current_account_, "email");
    if (!force_reload) {
        const std::optional<QJsonArray> cached = cache_->load(email, current_folder_);
        // An empty cached list is not shown, as it would put "0 E-Mails" on the screen while the
        // real ones are still being fetched.
        if (cached && !cached->isEmpty()) {
            display_emails(*cached);
            // Must follow display_emails, which sets the flag back to false. As long as it is
            // true, attachments of IMAP messages are not listed.
            shown_from_cache_ = true;
            set_status(fill(quendal::tr("{0} E-Mails (Cache)"), QString::number(cached->size())));
        }
    }
    stop_fetch();
    // Override cursors are stacked, so each one set here needs exactly one restore:
    // on_emails_fetched, the failure handler below and stop_fetch each do it once, together with
    // clearing fetch_.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    set_status(quendal::tr("Lade E-Mails..."));
    const QJsonObject account = current_account_;
    const QString folder = current_folder_;
    mail::MailWorker* w = nullptr;
    const auto got = [this, account, folder](const QJsonArray& list) { on_emails_fetched(account, folder, list); };
    const auto failed = [this, account, folder](const QString& e) {
        // Done before the check of the mailbox, because the fetch is over in either case, and
        // before the error box, which would otherwise stand under a wait cursor.
        fetch_ = nullptr;
        QApplication::restoreOverrideCursor();
        // Another mailbox's failure never shows under the one in front.
        if (email_tab_text(current_account_, "email") != email_tab_text(account, "email") || current_folder_ != folder)
            return;
        set_status(quendal::tr("Fehler beim Laden"));
        msg::error(this, fill(quendal::tr("E-Mails konnten nicht geladen werden:\n\n{0}"), e), quendal::tr("Fehler"));
    };
    // Exchange is asked for the first 100 messages here, and on_emails_fetched loads the rest in
    // the background. fetch_ is set before start in both branches, so fetch_running() is true as
    // soon as work begins.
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

// Takes the answer of refresh_emails together with the account and folder it was asked for, since
// the user may have clicked elsewhere since. Shows the list and, for a full Exchange page, starts
// a larger read behind it.
void EmailClientTabUI::on_emails_fetched(const QJsonObject& account, const QString& folder, const QJsonArray& list)
{
    fetch_ = nullptr;
    QApplication::restoreOverrideCursor();
    const QString email = email_tab_text(account, "email");
    // Saved before the check below, so a folder the user has already left still opens with fresh
    // rows next time.
    cache_->save(email, folder, list);
    if (email_tab_text(current_account_, "email") != email || current_folder_ != folder)
        return;
    display_emails(list);
    // A full page of 100 suggests there is more in the mailbox; a shorter list is already
    // complete. One such fill runs at a time.
    if (list.size() >= kPage && is_exchange(account) && !fill_) {
        // The background fill: up to 5,000 Exchange messages for scrolling.
        auto* x = new mail::ExchangeFetchThread(account, folder, 0, 5000, this);
        fill_ = x;
        connect(x, &mail::ExchangeFetchThread::emails_fetched, this, [this, account, folder](const QJsonArray& all) {
            cache_->save(email_tab_text(account, "email"), folder, all);
            // Only the store behind the rows is replaced, so the view does not jump. With 100 rows
            // shown and 730 loaded, scrolling goes on to add 50 at a time. A list no longer than
            // the present one brings nothing new and is dropped.
            if (email_tab_text(current_account_, "email") == email_tab_text(account, "email") && current_folder_ == folder
                && all.size() > all_emails_.size())
                all_emails_ = all;
        });
        connect(x, &mail::ExchangeFetchThread::error_occurred, this,
                [](const QString& e) { email_tab_log().warning(QStringLiteral("Hintergrundladen: %1").arg(e)); });
        connect(x, &mail::MailWorker::finished, x, &QObject::deleteLater);
        x->start();
    }
    // With 230 messages fetched and 100 shown the line reads "100 von 230". It replaces the text
    // that display_emails set a moment ago.
    if (list.size() > displayed_count_)
        set_status(fill(quendal::tr("{0} von {1} E-Mails"), QString::number(displayed_count_))
                       .replace(QLatin1String("{1}"), QString::number(list.size())));
    else
        set_status(fill(quendal::tr("{0} E-Mails"), QString::number(list.size())));
}

// Shows a new list from its start. all_emails_ holds everything there is to scroll through,
// emails_ the entries that have a row, and displayed_count_ says how many those are. The open
// message in the pane is not touched.
void EmailClientTabUI::display_emails(const QJsonArray& entries)
{
    shown_from_cache_ = false;
    all_emails_ = entries;
    displayed_count_ = std::min<int>(kPage, int(entries.size()));
    emails_ = {};
    // Emptying and refilling the list moves the scroll bar. Without the block on_scroll would run
    // in the middle and append rows while this loop is still adding its own.
    const QSignalBlocker block(list_->verticalScrollBar());
    list_->clear();
    for (int i = 0; i < displayed_count_; ++i) {
        emails_.append(entries.at(i));
        add_email_to_list(entries.at(i).toObject());
    }
    set_status(fill(quendal::tr("{0} E-Mails geladen"), QString::number(displayed_count_)));
    Q_EMIT emails_shown();
}

// Adds the next rows when the view nears the end. Internal messages are all in the list already,
// and so is a mailbox once displayed_count_ has reached the full length.
void EmailClientTabUI::on_scroll(int position)
{
    if (mail::is_internal(current_account_) || displayed_count_ >= all_emails_.size())
        return;
    QScrollBar* bar = list_->verticalScrollBar();
    // Starts in the last tenth of the way: with a maximum of 1000 from position 900 on. A maximum
    // of 0 means that all rows fit and there is nothing to scroll.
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
    // A message without the field counts as read, so it is shown neither bold nor with a dot.
    const bool unread = entry.contains(QStringLiteral("is_read")) && !entry.value(QStringLiteral("is_read")).toBool();
    QString subject = email_tab_one_line(entry.value(QStringLiteral("subject")).toString().left(80));
    if (subject.isEmpty())
        subject = quendal::tr("(Kein Betreff)");
    QString first = email_tab_one_line(entry.value(QStringLiteral("from")).toString().left(50));
    if (entry.value(QStringLiteral("has_attachments")).toBool())
        first += QStringLiteral("  📎");
    auto* item = new QListWidgetItem(
        first + QLatin1Char('\n') + subject + QLatin1Char('\n') + list_date_text(entry.value(QStringLiteral("date")).toString()),
        list_);
    // The row's text must be set before, since the dot is put in front of it. The whole entry is
    // then stored with the item, where the row delegate, the drag, the menus and the reading pane
    // find it.
    style_row(item, unread, true);
    item->setData(kEntryRole, entry);
}

// Shows the internal inbox in one go. Both arrays and the count cover the full list, which tells
// the other methods that there is nothing left to add.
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
    // Internal messages use "read" instead of "is_read", and here a missing field counts as
    // unread, the other way round from mailbox messages.
    const bool unread = !entry.value(QStringLiteral("read")).toBool();
    QString subject = email_tab_one_line(entry.value(QStringLiteral("subject")).toString().left(80));
    if (subject.isEmpty())
        subject = quendal::tr("(Kein Betreff)");
    QString first = email_tab_one_line(entry.value(QStringLiteral("from")).toString().left(50));
    const int priority = entry.value(QStringLiteral("priority")).toInt();
    // One mark per step of priority but at most five: 3 gives three marks, 9 gives five, and 0 or
    // less gives none.
    if (priority > 0)
        first += QStringLiteral("  ") + QString(QStringLiteral("🔴")).repeated(std::min(priority, 5));
    auto* item = new QListWidgetItem(first + QLatin1Char('\n') + subject + QLatin1Char('\n')
                                         + entry.value(QStringLiteral("date")).toString(),
                                     list_);
    item->setSizeHint(QSize(0, 80));
    style_row(item, unread, false);
    item->setData(kEntryRole, entry);
}

// Makes a row look read or unread. It may be called again on the same row: the dot is added only
// if it is missing and cut only if it is there. Internal rows pass false for background and stay
// without the tint.
void EmailClientTabUI::style_row(QListWidgetItem* item, bool unread, bool background) const
{
    static const QString dot = QStringLiteral("● ");
    QString t = item->text();
    if (!unread && t.startsWith(dot))
        t = t.mid(dot.size());
    else if (unread && !t.startsWith(dot))
        t = dot + t;
    item->setText(t);
    QFont f = item->font();
    f.setBold(unread);
    item->setFont(f);
    item->setBackground(unread && background ? QBrush(QColor(dark_ ? QStringLiteral("#26303a") : QStringLiteral("#f3f8fd")))
                                             : QBrush());
}

// Shows a clicked message. Sender, subject and body come from the row's entry at once, while an
// Exchange body, the attachments and the patient follow from workers. shown_ is set first, because
// those later steps take account and folder from it.
void EmailClientTabUI::show_email_details(QListWidgetItem* item)
{
    if (!item)
        return;
    QJsonObject entry = item->data(kEntryRole).toJsonObject();
    // Every row belongs to the listed mailbox: the pane keeps it with the
    // message for whatever is done to it later.
    shown_ = {entry, current_account_, current_folder_};
    const QJsonObject account = shown_.account;
    const QString folder = shown_.folder;
    for (QPushButton* b : {reply_, forward_, print_, delete_})
        b->setEnabled(true);
    const bool internal = entry.value(QStringLiteral("internal")).toBool();
    const auto set = [](ElidingLabel* l, const QString& t) {
        l->set_full_text(t);
        l->set_tip(plain_tooltip(t));
    };
    set(from_, format_email_address(entry.value(QStringLiteral("from")).toString()));
    set(to_, format_email_address(entry.value(QStringLiteral("to")).toString()));
    set(subject_, entry.value(QStringLiteral("subject")).toString());
    set(date_, entry.value(QStringLiteral("date")).toString());
    // Opens a new round for this message. It must stand before the calls that start workers, as
    // these remember the current token; answers from the message before then no longer match.
    details_token_.next();
    show_body(entry);
    // Exchange lists carry no body (an empty text): it is fetched when shown.
    if (!internal && is_exchange(account) && message_body(entry).content.isEmpty())
        load_exchange_body(entry);

    // An internal message is marked here and not through ops_. Entry, row and shown_ are all
    // changed, so a second click finds it read and sends nothing.
    if (internal && !entry.value(QStringLiteral("read")).toBool()) {
        QJsonObject original = entry.value(QStringLiteral("original")).toObject();
        entry.insert(QStringLiteral("read"), true);
        item->setData(kEntryRole, entry);
        shown_.entry = entry;
        style_row(item, false, false);
        // The server call runs on a worker with its own copy of the original record, so a slow
        // server does not hold up the reading pane.
        WorkerKeeper::instance().start([original]() mutable { mail::mark_internal_mail_as_read(original); },
                                       QStringLiteral("mail-read"));
    } else if (!internal && entry.contains(QStringLiteral("is_read")) && !entry.value(QStringLiteral("is_read")).toBool()) {
        // The row and the pane read at once; the mark goes to the mailbox
        // the message was read from (the row belongs to the listed one).
        ops_->mark_email(entry, true);
        entry.insert(QStringLiteral("is_read"), true);
    }
    if (triage_) {
        try {
            // Gets the text as the pane displays it, and the mailbox as "address|folder", because
            // the same id can occur in other folders and accounts. An exception from the panel is
            // logged and the rest of the message still loads.
            triage_->set_email(entry, body_->toPlainText(), email_tab_text(account, "email") + QLatin1Char('|') + folder);
        } catch (const std::exception& e) {
            email_tab_log().warning(QStringLiteral("Anliegen erkennen: %1").arg(QString::fromUtf8(e.what())));
        }
    }
    load_and_display_attachments(entry);
    check_patient_assignment(email_tab_text(entry, "id"));
}

void EmailClientTabUI::show_body(const QJsonObject& entry)
{
    const auto [content, html] = message_body(entry);
    // A fresh document for the new content. HTML goes through clean_html first; plain text is set
    // as text, so tags in it are shown and not interpreted.
    body_->begin_message();
    if (html)
        body_->setHtml(clean_html(content));
    else
        body_->setPlainText(content);
}

void ImageLoadingTextBrowser::begin_message()
{
    // Images still on their way for the last message now fail the token check in loadResource and
    // are just kept in images_.
    token_.next();
    // A fresh document for every message: setPlainText keeps the character
    // format the cursor had, so the last (even unclosed) link of an HTML
    // mail would spread over the next plain text and open on a click.
    auto* fresh = new QTextDocument(this);
    fresh->setDefaultFont(font());
    // The first document belongs to the text control, which deletes it.
    QTextDocument* old = document();
    // Documents made here have this widget as their parent, and that is how they are told from the
    // first one. They must be deleted here, or one would pile up for each message opened.
    const bool ours = old && old->parent() == this;
    // The widget is moved to the new document before the old one is deleted, so it does not hold a
    // deleted document in between.
    setDocument(fresh);
    if (ours)
        delete old;
    // Also resets the cursor's own format, which setPlainText would otherwise apply to the new
    // text.
    setCurrentCharFormat(QTextCharFormat());
}

// Fetches the body of one Exchange message on a worker and shows it when it arrives. If that fails
// the pane stays without text and the reason goes to the log.
void EmailClientTabUI::load_exchange_body(const QJsonObject& entry)
{
    const quint64 token = details_token_.current();
    const QJsonObject account = shown_.account;
    const QString id = email_tab_text(entry, "id");
    // Either the content or the error is filled. When both are empty the message itself has no
    // text, which is no failure.
    struct Body {
        QString content, error;
    };
    WorkerKeeper::instance().run<Body>(
        this,
        [account, id]() -> Body {
            QString error;
            auto c = mail::get_exchange_connector(account, 30, &error);
            if (!c)
                return {{}, error};
            try {
                return {c->get_email_body(id), {}};
            } catch (const std::exception& e) {
                return {{}, QString::fromUtf8(e.what())};
            }
        },
        [this, token, id](const Body& b) {
            if (!b.error.isEmpty()) {
                email_tab_log().warning(QStringLiteral("Fehler beim Nachladen des Exchange-Body: %1").arg(b.error));
                return;
            }
            // Kept in the row's entry, shown only while that message is.
            const QJsonObject body{{QStringLiteral("type"), looks_like_html(b.content) ? QStringLiteral("html") : QStringLiteral("text")},
                                   {QStringLiteral("content"), b.content}};
            // The row is found by its id, because the list may have been rebuilt or sorted out
            // since the request. With the body in its entry the next click on the row needs no
            // fetch, and printing finds the text too.
            for (int i = 0; i < list_->count(); ++i) {
                QJsonObject e = list_->item(i)->data(kEntryRole).toJsonObject();
                if (email_tab_text(e, "id") == id) {
                    e.insert(QStringLiteral("body"), body);
                    list_->item(i)->setData(kEntryRole, e);
                }
            }
            // The token tells that the pane has moved on to another message, and the id is
            // compared as well, so the body lands in the message it belongs to.
            if (!details_token_.is_current(token) || email_tab_text(shown_.entry, "id") != id)
                return;
            shown_.entry.insert(QStringLiteral("body"), body);
            show_body(shown_.entry);
        });
}

// Asks which patient the message was filed under and writes the name into the pane. It takes two
// reads on the worker: the assignment by message id, then the patient by the patnum found there.
void EmailClientTabUI::check_patient_assignment(const QString& id)
{
    const QString none = QStringLiteral("<i>%1</i>").arg(quendal::tr("Nicht zugeordnet").toHtmlEscaped());
    // Stands while the answer is out, and stays if there is no assignment or a read fails. A
    // failure is therefore told only in the log.
    patient_->setText(none);
    if (id.isEmpty())
        return;
    // A counter of its own, apart from details_token_, so that this check can be asked again
    // without turning away a body or attachments on their way.
    const quint64 token = assignment_token_.next();
    const QString account = email_tab_text(shown_.account, "email"), folder = shown_.folder;
    WorkerKeeper::instance().run<QString>(
        this,
        [id, account, folder]() -> QString {
            try {
                // The id becomes part of the request path, so characters such as a slash in it
                // must be encoded.
                const QJsonObject a = servcon::get_jsondata(QStringLiteral("email_patient_assignment"), encode_segment(id)).toObject();
                const QString patnum = email_tab_text(a, "patnum");
                if (patnum.isEmpty())
                    return {};
                // An answer that names its mailbox must name this one: the
                // same id occurs in other folders and accounts.
                if (a.contains(QStringLiteral("account_email")) && a.contains(QStringLiteral("folder"))
                    && (email_tab_text(a, "account_email") != account || email_tab_text(a, "folder") != folder))
                    return {};
                const QJsonObject p = shared::read_patient(patnum).record;
                if (p.isEmpty())
                    return {};
                return QStringLiteral("%1, %2 (%3)").arg(email_tab_text(p, "name"), email_tab_text(p, "prename"), patnum);
            } catch (const std::exception& e) {
                email_tab_log().warning(QStringLiteral("Zuordnung nicht gelesen: %1").arg(QString::fromUtf8(e.what())));
                return {};
            }
        },
        [this, token, none](const QString& shown) {
            if (!assignment_token_.is_current(token))
                return;
            // The label renders rich text, so the patient's name is escaped before it is set in
            // bold.
            patient_->setText(shown.isEmpty() ? none : QStringLiteral("<b>%1</b>").arg(shown.toHtmlEscaped()));
        });
}

// Opens the editor for a new mail, a reply or a forward, and waits until it is closed. Reply and
// forward need a shown message. On acceptance the mail is handed on for sending.
void EmailClientTabUI::compose(const QString& mode)
{
    if (mode != QLatin1String("compose") && shown_.entry.isEmpty()) {
        msg::info(this, quendal::tr("Bitte wählen Sie zuerst eine E-Mail aus."), quendal::tr("Hinweis"));
        return;
    }
    const QJsonArray choice = sender_choice();
    const QJsonObject internal = choice.first().toObject();
    // A new mail starts with the mailbox that is listed, an answer with the one the message was
    // read from. Without a mailbox, or with an internal message, the internal sender is preset; it
    // is the first entry that sender_choice returns.
    QJsonObject preset = mode == QLatin1String("compose") ? current_account_ : shown_.account;
    if (preset.isEmpty() || mail::is_internal(preset) || shown_.entry.value(QStringLiteral("internal")).toBool())
        preset = internal;
    EmailComposeDialog dialog(this, mode, mode == QLatin1String("compose") ? QJsonObject() : shown_.entry, preset, choice);
    if (dialog.exec() == QDialog::Accepted)
        _send_email(dialog.get_email_data(), mode);
}

// The internal sender comes first, and compose relies on that order. The accounts follow as they
// stand in accounts_.
QJsonArray EmailClientTabUI::sender_choice() const
{
    QJsonObject internal = internal_account();
    internal.insert(QStringLiteral("name"), quendal::tr("Intern"));
    QJsonArray choice{internal};
    for (const QJsonValue& v : std::as_const(accounts_))
        choice.append(v);
    return choice;
}

void EmailClientTabUI::compose_again(const QJsonObject& data, const QString& mode)
{
    // Whoever composed it (this tab, the toolbar, the viewer), the user gets
    // back what was typed and may send it again or cancel.
    EmailComposeDialog* dialog = EmailComposeDialog::again(this, mode, data, sender_choice());
    // The dialog is opened without waiting, so it lives on the heap and is deleted after finished.
    // Its data is read before that, and a renewed failure comes back here through send_failed.
    connect(dialog, &QDialog::finished, this, [this, dialog, mode](int result) {
        if (result == QDialog::Accepted)
            _send_email(dialog->get_email_data(), mode);
        dialog->deleteLater();
    });
    dialog->open();
}

// The return value says only that the mail was handed over. Whether it went out is not known yet;
// a failure arrives later through send_failed.
bool EmailClientTabUI::_send_email(QJsonObject data, QString mode)
{
    ops_->send(data, mode);
    return true;
}

void EmailClientTabUI::move_emails_to_folder(const QStringList& ids, const QJsonObject& node)
{
    ops_->move_emails_to_folder(ids, node);
}

// ---- the view of the operations

QList<QJsonObject> EmailClientTabUI::ops_selected_entries() const
{
    // Copies of the entries, so an operation can go on with them while the list is being rebuilt.
    QList<QJsonObject> out;
    for (QListWidgetItem* i : list_->selectedItems())
        out << i->data(kEntryRole).toJsonObject();
    return out;
}

// Looks among the rows in the list. An entry that was not scrolled in yet has no row and gives an
// empty object, as does an unknown id.
QJsonObject EmailClientTabUI::ops_entry(const QString& id) const
{
    for (int i = 0; i < list_->count(); ++i) {
        const QJsonObject e = list_->item(i)->data(kEntryRole).toJsonObject();
        if (email_tab_text(e, "id") == id)
            return e;
    }
    return {};
}

// Takes messages away after they were moved or deleted. Account and folder come along because the
// answer may arrive when another mailbox is listed, where the same ids can name other messages.
void EmailClientTabUI::ops_remove_rows(const QJsonObject& account, const QString& folder, const QSet<QString>& ids)
{
    if (ids.isEmpty())
        return;
    // The pane is compared with the mailbox of its own message and not with the listed one, so it
    // is emptied exactly when its message is among those removed.
    if (!shown_.empty() && email_tab_text(shown_.account, "email") == email_tab_text(account, "email")
        && shown_.folder == folder && ids.contains(email_tab_text(shown_.entry, "id")))
        clear_details();
    if (!listing(account, folder))
        return;
    // Runs from the end to the start, because taking a row out moves up those behind it; forwards
    // the loop would skip the next row. takeItem hands the item over, so it is deleted here.
    for (int i = list_->count() - 1; i >= 0; --i)
        if (ids.contains(email_tab_text(list_->item(i)->data(kEntryRole).toJsonObject(), "id")))
            delete list_->takeItem(i);
    const auto keep = [&ids](const QJsonArray& in) {
        QJsonArray out;
        for (const QJsonValue& v : in)
            if (!ids.contains(email_tab_text(v.toObject(), "id")))
                out.append(v);
        return out;
    };
    all_emails_ = keep(all_emails_);
    emails_ = keep(emails_);
    displayed_count_ = std::min<int>(displayed_count_, int(all_emails_.size()));
}

// Brings the row, the open message and the stored lists into line with a new read state. An id
// without a row is no error, for the arrays are searched on their own below.
void EmailClientTabUI::ops_set_read(const QString& id, bool read)
{
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem* item = list_->item(i);
        QJsonObject e = item->data(kEntryRole).toJsonObject();
        if (email_tab_text(e, "id") != id)
            continue;
        e.insert(QStringLiteral("is_read"), read);
        item->setData(kEntryRole, e);
        style_row(item, !read, true);
        if (email_tab_text(shown_.entry, "id") == id)
            shown_.entry.insert(QStringLiteral("is_read"), read);
    }
    // The cached list reads as the rows do, so a list shown from the cache
    // (a refresh that fails) keeps the marks.
    bool changed = false;
    for (QJsonArray* list : {&all_emails_, &emails_})
        for (qsizetype i = 0; i < list->size(); ++i) {
            QJsonObject e = list->at(i).toObject();
            // Entries that already have this state are left as they are, so marking a message
            // twice does not write the cache again.
            if (email_tab_text(e, "id") != id || e.value(QStringLiteral("is_read")) == QJsonValue(read))
                continue;
            e.insert(QStringLiteral("is_read"), read);
            list->replace(i, e);
            // The cache holds the full list, so only a change in all_emails_ is a reason to write
            // it.
            changed = changed || list == &all_emails_;
        }
    if (changed && !mail::is_internal(current_account_))
        cache_->save(email_tab_text(current_account_, "email"), current_folder_, all_emails_);
}

// After a change to the folders the account starts over with the default ones until the new
// listing is in. Accounts not in the tree are passed over.
void EmailClientTabUI::ops_rebuild_account(const QJsonObject& account)
{
    const QString email = email_tab_text(account, "email");
    if (QTreeWidgetItem* node = account_node(email)) {
        qDeleteAll(node->takeChildren());
        add_folder_nodes(node, account, default_folders(), {});
        load_folders_for_account(account);
    }
}

void EmailClientTabUI::ops_invalidate_cache(const QString& account, const QString& folder)
{
    // A cache that cannot be dropped must not stop the operation that has already changed the
    // mailbox, so the exception ends in the log.
    try {
        cache_->invalidate(account, folder);
    } catch (const std::exception& e) {
        email_tab_log().warning(QStringLiteral("Cache nicht verworfen: %1").arg(QString::fromUtf8(e.what())));
    }
}

// ---- context menus

QMenu* EmailClientTabUI::list_menu(QListWidgetItem* item)
{
    // A right click on the empty area of the list gives no menu. The caller tests for null, and it
    // also deletes the menu after use.
    if (!item)
        return nullptr;
    const QJsonObject entry = item->data(kEntryRole).toJsonObject();
    auto* menu = new QMenu(this);
    // Follows the same rule as add_email_to_list: a message without the field counts as read and
    // is offered to be marked unread.
    const bool read = !entry.contains(QStringLiteral("is_read")) || entry.value(QStringLiteral("is_read")).toBool();
    if (read)
        menu->addAction(quendal::tr("Als ungelesen markieren"), this, [this, entry] { ops_->mark_email(entry, false); });
    else
        menu->addAction(quendal::tr("Als gelesen markieren"), this, [this, entry] { ops_->mark_email(entry, true); });
    menu->addSeparator();
    // Deletes the whole selection, while marking and printing take the entry under the pointer.
    menu->addAction(quendal::tr("Löschen"), this, [this] { ops_->delete_selected_emails(); });
    menu->addAction(quendal::tr("Drucken"), this, [this, entry] { print_email(entry); });
    return menu;
}

QMenu* EmailClientTabUI::folder_menu(QTreeWidgetItem* item)
{
    if (!item)
        return nullptr;
    const QJsonObject node = item->data(0, kNodeRole).toJsonObject();
    // Internal messages have no folders, so the internal inbox has no menu.
    if (node.value(QStringLiteral("type")).toString() != QLatin1String("folder"))
        return nullptr;
    // The actions hold a copy of the node and not the tree item, since a new folder list may
    // delete the item while the menu is open.
    auto* menu = new QMenu(this);
    menu->addAction(quendal::tr("📖 Alle als gelesen markieren"), this, [this, node] { ops_->mark_folder(node, true); });
    menu->addAction(quendal::tr("📧 Alle als ungelesen markieren"), this, [this, node] { ops_->mark_folder(node, false); });
    menu->addSeparator();
    menu->addAction(quendal::tr("📁 Neuen Ordner erstellen"), this, [this, node] { ops_->create_new_folder(node); });
    menu->addAction(quendal::tr("✏️ Ordner umbenennen"), this, [this, node] { ops_->rename_folder(node); });
    menu->addAction(quendal::tr("📦 Ordner verschieben"), this, [this, node] { ops_->move_folder(node); });
    menu->addSeparator();
    menu->addAction(quendal::tr("🗑️ Ordner löschen"), this, [this, node] { ops_->delete_folder(node); });
    return menu;
}

// ---- push and the automatic refresh

void EmailClientTabUI::init_push_service()
{
    // Not after the shutdown: its timer may still be due.
    if (push_ || ended_)
        return;
    // The page must stay usable without push. Its failure is logged, and IMAP folders are still
    // refreshed by the timer.
    try {
        push_ = new mail::EmailPushService(this);
        connect(push_, &mail::EmailPushService::new_email_notification, this, &EmailClientTabUI::on_push_notification);
        // A folder may have been opened before push was there. Its request had no effect then and
        // is made up for here.
        if (!current_account_.isEmpty())
            start_push_for_current_folder();
    } catch (const std::exception& e) {
        email_tab_log().warning(QStringLiteral("Push nicht verfügbar: %1").arg(QString::fromUtf8(e.what())));
    }
}

// Asks push to watch the listed folder. It is called for each folder click and has no effect until
// init_push_service has made the service.
void EmailClientTabUI::start_push_for_current_folder()
{
    if (!push_ || current_account_.isEmpty())
        return;
    try {
        push_->start_push_for(current_account_, current_folder_, email_tab_text(config::user(), "id"));
    } catch (const std::exception& e) {
        email_tab_log().warning(QStringLiteral("Push: %1").arg(QString::fromUtf8(e.what())));
    }
}

// A hint that something new has arrived, without the message itself. It leads to a normal refresh
// and only if it concerns the mailbox on the screen; for others the next click fetches the news.
void EmailClientTabUI::on_push_notification(const QString& address, const QString& folder, const QString& kind)
{
    if (kind == QLatin1String("internal")) {
        if (mail::is_internal(current_account_))
            load_internal_mails();
        return;
    }
    if (mail::is_internal(current_account_) || email_tab_text(current_account_, "email") != address || current_folder_ != folder)
        return;
    if (fetch_running())
        return; // the running fetch brings the news
    refresh_emails(false);
}

// Called by the timer. It looks for new messages in the listed IMAP folder without a wait cursor,
// and puts those found on top of the list. While a normal fetch runs it does nothing, as that one
// brings them anyway.
void EmailClientTabUI::auto_refresh_emails()
{
    // IMAP only: push covers Exchange and the internal inbox.
    if (current_account_.isEmpty() || mail::is_internal(current_account_) || is_exchange(current_account_)
        || fetch_running())
        return;
    // A refresh from the last round that is still running is told to stop and cut off, so two
    // answers cannot both report the same new messages.
    if (auto_refresh_) {
        auto_refresh_->stop();
        auto_refresh_->disconnect(this);
    }
    const QJsonObject account = current_account_;
    const QString folder = current_folder_;
    auto* w = new mail::EmailFetchThread(account, folder, 0, 10, this);
    auto_refresh_ = w;
    // auto_refresh_ knows only the latest worker. Those stopped earlier may still be running, and
    // the list lets sauber_beenden wait for them as well.
    auto_refreshes_.append(w);
    connect(w, &mail::EmailFetchThread::emails_fetched, this, [this, account, folder](const QJsonArray& fresh) {
        // The folder may have been changed while the worker ran. Its messages must not be mixed
        // into another mailbox's rows.
        if (email_tab_text(current_account_, "email") != email_tab_text(account, "email") || current_folder_ != folder)
            return;
        // New is what has no row with the same id. If the server sends 9, 8, 7 and rows exist for
        // 8 and 7, just 9 is added in front; if nothing is left, the view stays untouched.
        QSet<QString> known;
        for (const QJsonValue& v : std::as_const(emails_))
            known.insert(email_tab_text(v.toObject(), "id"));
        QJsonArray added;
        for (const QJsonValue& v : fresh)
            if (!known.contains(email_tab_text(v.toObject(), "id")))
                added.append(v);
        if (added.isEmpty())
            return;
        QJsonArray merged = added;
        for (const QJsonValue& v : std::as_const(emails_))
            merged.append(v);
        display_emails(merged);
        emails_ = merged;
        set_status(quendal::tr("{0} E-Mails (✓ {1} neu)")
                       .replace(QLatin1String("{0}"), QString::number(merged.size()))
                       .replace(QLatin1String("{1}"), QString::number(added.size())));
        Q_EMIT auto_refreshed(int(added.size()));
        msg::info(this, fill(quendal::tr("Sie haben {0} neue E-Mail(s) erhalten."), QString::number(added.size())),
                  quendal::tr("Neue E-Mails"));
    });
    // The user did not ask for this fetch, so a failure goes to the log and no box is opened.
    connect(w, &mail::EmailFetchThread::error_occurred, this,
            [](const QString& e) { email_tab_log().info(QStringLiteral("Automatisches Abrufen: %1").arg(e)); });
    connect(w, &mail::MailWorker::finished, w, &QObject::deleteLater);
    w->start();
}

// ---- attachments

namespace {

// A double click on an attachment row opens it.
class DoubleClick : public QObject {
public:
    // The parent is the attachment row, so the filter and the function it holds go when the row is
    // rebuilt.
    DoubleClick(QObject* parent, std::function<void()> fn) : QObject(parent), fn_(std::move(fn)) {}
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::MouseButtonDblClick) {
            fn_();
            // The double click is used up here and does not travel on to the row.
            return true;
        }
        return QObject::eventFilter(o, e);
    }

private:
    std::function<void()> fn_;
};

} // namespace

// Fills the attachment area for the message in shown_. The rows of the last message go first, so
// that they cannot be clicked while the new ones are loading. Internal messages and those without
// attachments end there.
void EmailClientTabUI::load_and_display_attachments(const QJsonObject& entry)
{
    attachments_ = {};
    show_attachment_rows({});
    if (!entry.value(QStringLiteral("has_attachments")).toBool() || entry.value(QStringLiteral("internal")).toBool())
        return;
    if (is_exchange(shown_.account)) {
        // The token of show_email_details is taken over and not moved on, since body and
        // attachments belong to the same message and both must be accepted.
        const quint64 token = details_token_.current();
        const QJsonObject account = shown_.account;
        const QString id = email_tab_text(entry, "id");
        WorkerKeeper::instance().run<QJsonArray>(
            this,
            [account, id] {
                QJsonArray out;
                QString error;
                auto c = mail::get_exchange_connector(account, 10, &error);
                if (!c) {
                    email_tab_log().warning(QStringLiteral("Anhänge: %1").arg(error));
                    return out;
                }
                try {
                    // The bytes are put into the entry as base64 under "data". Opening, saving or
                    // assigning can then use them without asking Exchange a second time. A size of
                    // 0 is replaced by the length of the content.
                    for (const exchange::Attachment& a : c->get_attachments(id))
                        out.append(QJsonObject{{QStringLiteral("name"), a.name},
                                               {QStringLiteral("content_type"), a.content_type},
                                               {QStringLiteral("size"), double(a.size ? a.size : a.content.size())},
                                               {QStringLiteral("data"), QString::fromLatin1(a.content.toBase64())}});
                } catch (const std::exception& e) {
                    // What was collected before the failure is still returned and shown.
                    email_tab_log().warning(QStringLiteral("Anhänge: %1").arg(QString::fromUtf8(e.what())));
                }
                return out;
            },
            [this, token](const QJsonArray& list) {
                if (!details_token_.is_current(token))
                    return;
                attachments_ = list;
                show_attachment_rows(list);
            });
        return;
    }
    // The parts of the parsed message; a list restored from the cache has
    // none until the fresh list arrives.
    if (shown_from_cache_)
        return;
    // These entries need not hold the bytes. with_attachment_bytes fetches a part when the user
    // wants it.
    attachments_ = entry.value(QStringLiteral("attachments")).toArray();
    show_attachment_rows(attachments_);
}

void EmailClientTabUI::show_attachment_rows(const QJsonArray& attachments)
{
    // takeAt hands out the layout item, but the widget in it still belongs to the area. Both have
    // to be deleted, or the old rows would stay visible.
    while (QLayoutItem* it = attach_rows_->takeAt(0)) {
        delete it->widget();
        delete it;
    }
    attach_area_->setVisible(!attachments.isEmpty());
    for (int i = 0; i < attachments.size(); ++i) {
        const QJsonObject a = attachments.at(i).toObject();
        const QString name = a.value(QStringLiteral("name")).toString();
        auto* row = new QFrame(attach_area_);
        row->setObjectName(QStringLiteral("attachmentRow"));
        row->setFrameShape(QFrame::StyledPanel);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(6, 4, 6, 4);
        h->addWidget(new QLabel(QStringLiteral("📎"), row));
        auto* texts = new QVBoxLayout;
        // Cut to the room there is, whole in the tooltip: a name of any
        // length must not take the width of the message list.
        auto* n = new ElidingLabel(name, row);
        n->setObjectName(QStringLiteral("attachmentName"));
        QFont bold = n->font();
        bold.setBold(true);
        n->setFont(bold);
        texts->addWidget(n);
        // Size, type and hint wrap rather than widen the pane.
        auto* line = new QLabel(attachment_line(qint64(a.value(QStringLiteral("size")).toDouble()),
                                                a.value(QStringLiteral("content_type")).toString(), name),
                                row);
        line->setObjectName(QStringLiteral("attachmentLine"));
        line->setTextFormat(Qt::PlainText);
        line->setWordWrap(true);
        texts->addWidget(line);
        h->addLayout(texts, 1);
        auto* assign = new QPushButton(quendal::tr("Patient zuordnen"), row);
        // The row remembers its place in attachments_. Callers therefore set attachments_ and draw
        // the rows together; otherwise a button would reach for another file.
        connect(assign, &QPushButton::clicked, this, [this, i] { assign_attachment(i); });
        h->addWidget(assign);
        auto* save = new QPushButton(quendal::tr("Herunterladen"), row);
        connect(save, &QPushButton::clicked, this, [this, i] { download_attachment(i); });
        h->addWidget(save);
        row->installEventFilter(new DoubleClick(row, [this, i] { open_attachment(i); }));
        attach_rows_->addWidget(row);
    }
    Q_EMIT attachments_shown();
}

QStringList EmailClientTabUI::attachment_names() const
{
    QStringList out;
    for (const QJsonValue& v : attachments_)
        out << v.toObject().value(QStringLiteral("name")).toString();
    return out;
}

QString EmailClientTabUI::temp_folder() const
{
    return temp_ ? temp_->path() : QString();
}

// Gets the bytes of an attachment and passes them to use. The index must be valid, which the
// callers check. If fetching fails the user sees an error and use is not called.
void EmailClientTabUI::with_attachment_bytes(int index, std::function<void(const QByteArray&)> use)
{
    // The error box text is the caller's; an empty array means failure
    // only together with the error passed to the use function's caller.
    const QJsonObject a = attachments_.at(index).toObject();
    // With the bytes at hand use runs before this method returns; otherwise it runs later from the
    // event loop. Callers must work with either order.
    if (a.contains(QStringLiteral("data"))) {
        use(QByteArray::fromBase64(a.value(QStringLiteral("data")).toString().toLatin1()));
        return;
    }
    // Copied now, because another message may be shown by the time the worker reads them.
    const QJsonObject account = shown_.account;
    const QString folder = shown_.folder, uid = email_tab_text(shown_.entry, "id");
    const QString part = a.value(QStringLiteral("part")).toString();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    WorkerKeeper::instance().run<mail::AttachmentData>(
        this, [account, folder, uid, part] { return mail::fetch_attachment(account, folder, uid, part); },
        [this, use = std::move(use)](const mail::AttachmentData& d) {
            // Comes first, so that neither the error box nor a dialog opened by use stands under
            // the wait cursor.
            QApplication::restoreOverrideCursor();
            if (!d.ok()) {
                msg::error(this, fill(quendal::tr("Fehler beim Öffnen des Anhangs:\n{0}"), d.error), quendal::tr("Fehler"));
                return;
            }
            use(d.data);
        });
}

void EmailClientTabUI::open_attachment(int index)
{
    if (index < 0 || index >= attachments_.size())
        return;
    // Read before the bytes are fetched, because attachments_ may belong to another message when
    // they arrive.
    const QString name = attachments_.at(index).toObject().value(QStringLiteral("name")).toString();
    with_attachment_bytes(index, [this, name](const QByteArray& bytes) {
        // A PDF goes to the built-in viewer as bytes, with no temporary file and no question.
        if (is_pdf_name(name)) {
            viewer::open_pdf(bytes, name);
            return;
        }
        // The name comes from the sender. If it is of a kind that can start programs, the user has
        // to agree first, and a no ends the matter before anything is written to disk.
        if (runs_code(name)
            && !msg::ask(this, quendal::tr("Anhang öffnen"),
                         fill(quendal::tr("Der Anhang '{0}' kann Programme ausführen. Trotzdem öffnen?"), name)))
            return;
        // One folder per tab, made with the first attachment that needs it and open only to the
        // current user. sauber_beenden removes it.
        if (!temp_) {
            temp_ = std::make_unique<QTemporaryDir>(QDir::temp().filePath(QStringLiteral("quendal-anhang-XXXXXX")));
            QFile::setPermissions(temp_->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        // The sender's name gives the extension and nothing else. The rest of the file name is
        // made here, so odd characters or paths in the original do not reach the disk.
        const QString ext = safe_extension(safe_base_name(name));
        QString path;
        // Takes the first free number: beside anhang-0.docx and anhang-1.docx the next is
        // anhang-2.docx. After 1000 tries path stays empty and the error text set below is shown.
        for (int n = 0; n < 1000 && path.isEmpty(); ++n) {
            const QString candidate = temp_->filePath(QStringLiteral("anhang-%1%2").arg(n).arg(ext.isEmpty() ? QString() : QLatin1Char('.') + ext));
            if (!QFileInfo::exists(candidate))
                path = candidate;
        }
        QString error = quendal::tr("Zu viele geöffnete Anhänge.");
        if (path.isEmpty() || !write_file_atomic(path, bytes, true, &error)) {
            msg::error(this, fill(quendal::tr("Fehler beim Öffnen des Anhangs:\n{0}"), error), quendal::tr("Fehler"));
            return;
        }
        if (!open_own_file(path))
            msg::error(this, fill(quendal::tr("Fehler beim Öffnen des Anhangs:\n{0}"), quendal::tr("Keine Anwendung zum Öffnen gefunden")),
                       quendal::tr("Fehler"));
        // The other program needs time to read the file, so it is removed after a minute by
        // default. If the tab goes first the timer is dropped, and the file goes with its folder.
        // A file that cannot be removed is logged.
        QTimer::singleShot(interval_ms("mail.attachment_keep", 60000), this, [path] {
            if (QFileInfo::exists(path) && !QFile::remove(path))
                email_tab_log().warning(QStringLiteral("Temporärer Anhang nicht gelöscht: %1").arg(path));
        });
    });
}

void EmailClientTabUI::download_attachment(int index)
{
    // The buttons and the double click pass the index they were made with, so it is checked
    // against the present list.
    if (index < 0 || index >= attachments_.size())
        return;
    const QString name = safe_base_name(attachments_.at(index).toObject().value(QStringLiteral("name")).toString());
    const QString proposed =
        QDir(QDir::homePath() + QStringLiteral("/Downloads")).filePath(name.isEmpty() ? QStringLiteral("Anhang") : name);
    // The place is asked for before the bytes are fetched, so cancelling costs no transfer. Only
    // the bare name of the attachment is proposed, with a general word when nothing is left of it.
    const QString path = dialogs::save_file(this, quendal::tr("Anhang speichern"), proposed, quendal::tr("Alle Dateien (*.*)"));
    if (path.isEmpty())
        return;
    with_attachment_bytes(index, [this, path](const QByteArray& bytes) {
        QString error;
        if (!write_file_atomic(path, bytes, false, &error)) {
            msg::error(this, fill(quendal::tr("Fehler beim Speichern des Anhangs:\n{0}"), error), quendal::tr("Fehler"));
            return;
        }
        msg::info(this, fill(quendal::tr("Anhang wurde gespeichert:\n{0}"), path), quendal::tr("Erfolg"));
    });
}

void EmailClientTabUI::assign_attachment(int index)
{
    if (index < 0 || index >= attachments_.size())
        return;
    const QString name = attachments_.at(index).toObject().value(QStringLiteral("name")).toString();
    with_attachment_bytes(index, [this, name](const QByteArray& bytes) {
        auto* dialog = new AttachmentAssignDialog(name, bytes, this);
        // open returns at once, so the dialog has to delete itself when it is closed.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
    });
}

// ---- filing, printing

void EmailClientTabUI::assign_to_patient()
{
    // Files the shown message under a patient: the user picks the patient, a record is built and
    // sent in the background, and the pane shows the name if the message is still open when the
    // answer arrives.
    if (shown_.entry.isEmpty()) {
        msg::info(this, quendal::tr("Bitte wählen Sie zuerst eine E-Mail aus."), quendal::tr("Hinweis"));
        return;
    }
    // One filing at a time: the one before is still waiting for its answer.
    if (edit::creating(this)) {
        msg::info(this, quendal::tr("Die vorige Zuordnung läuft noch. Bitte warten Sie ihre Antwort ab."),
                  quendal::tr("Hinweis"));
        return;
    }
    // The message as it was shown when the picker opened, with its
    // mailbox: the list may change while the picker is open.
    const mail::ShownMail filed = shown_;
    PatientAssignDialog dialog(this);
    if (dialogs::run_modal(&dialog) != QDialog::Accepted || !dialog.selected_patient())
        return;
    const QJsonObject patient = *dialog.selected_patient();
    const QString patnum = email_tab_text(patient, "patnum");
    if (patnum.isEmpty())
        return;
    // The record states its mailbox, as the same id occurs in others. A missing account is stored
    // as null and not as an empty address.
    const QJsonValue account = filed.account.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                      : QJsonValue(email_tab_text(filed.account, "email"));
    const QJsonObject record = patient_email_record(filed.entry, patnum, account, filed.folder, clock().now());
    const QString shown = QStringLiteral("%1, %2 (%3)").arg(email_tab_text(patient, "name"), email_tab_text(patient, "prename"), patnum);
    const QString id = email_tab_text(filed.entry, "id");
    const QString list = QStringLiteral("patient/%1/emails").arg(encode_segment(patnum));
    // Filed once: a filing whose answer never came is looked for among the
    // patient's filed mails (the same message from the same mailbox) before
    // anything is said.
    edit::Creation creation;
    creation.input = record;
    creation.write = [list, record](const QString&) {
        // Runs in the background, so an exception is turned into a reply with an "error" field. It
        // then takes the same way as a refusal by the server.
        try {
            return servcon::post_data(list, record);
        } catch (const std::exception& e) {
            servcon::ApiReply failed;
            failed.value = QJsonObject{{QStringLiteral("error"), QString::fromUtf8(e.what())}};
            return failed;
        }
    };
    // Reads the patient's filed mails when the outcome is open. matches then looks for an entry
    // with the same message id, address and folder.
    creation.find = [list] { return servcon::send_request("GET", list); };
    creation.matches = [record](const QJsonObject& listed) {
        return edit::same_values(listed, record,
                                 {QStringLiteral("email_id"), QStringLiteral("account_email"), QStringLiteral("folder")});
    };
    edit::create_async(this, creation, [this, shown, patnum, id, filed](const edit::Created& made) {
            // Whether the mail was filed could not be found out, so the user is told the reason
            // and neither success nor failure is claimed.
            if (made.result == edit::CreateResult::Unknown) {
                msg::warning(this, made.reply.error(), quendal::tr("Warnung"));
                return;
            }
            if (made.result == edit::CreateResult::Refused) {
                msg::warning(this, quendal::tr("Zuordnung konnte nicht gespeichert werden.") + QLatin1Char('\n') + made.reply.error(),
                             quendal::tr("Warnung"));
                return;
            }
            // Message, folder and address must all agree before the pane is changed, since the
            // user may have opened another message with the same id. The success box appears in
            // either case and names the patient.
            if (email_tab_text(shown_.entry, "id") == id && shown_.folder == filed.folder
                && email_tab_text(shown_.account, "email") == email_tab_text(filed.account, "email"))
                patient_->setText(QStringLiteral("<b>%1</b>").arg(shown.toHtmlEscaped()));
            msg::info(this,
                      fill(quendal::tr("E-Mail wurde Patient {0} zugeordnet und kann jetzt im Patienten-Tab unter E-Mails "
                                       "eingesehen werden."),
                           patnum),
                      quendal::tr("Erfolg"));
        });
}

// Builds a page of its own from the entry, so it can also print a row that is not open in the
// pane. Header lines and plain text are escaped; an HTML body passes through clean_html as in the
// pane.
void EmailClientTabUI::print_email(const QJsonObject& entry)
{
    if (entry.isEmpty())
        return;
    // Built from escaped parts; the body as HTML only when it is HTML, and
    // its images only as the reading pane already holds them.
    QString subject = email_tab_text(entry, "subject");
    if (subject.isEmpty())
        subject = quendal::tr("Kein Betreff");
    const auto line = [](const QString& caption, const QString& value) {
        return QStringLiteral("<p><b>%1</b> %2</p>").arg(caption.toHtmlEscaped(), value.toHtmlEscaped());
    };
    QString html = QStringLiteral("<h2>%1</h2>").arg(subject.toHtmlEscaped())
                   + line(quendal::tr("Von:"), format_email_address(email_tab_text(entry, "from")))
                   + line(quendal::tr("An:"), format_email_address(email_tab_text(entry, "to")))
                   + line(quendal::tr("Datum:"), email_tab_text(entry, "date")) + QStringLiteral("<hr/>");
    // The body comes either as an object with type and content or as a bare string, and both are
    // read.
    const QJsonValue body = entry.value(QStringLiteral("body"));
    QString content = body.isObject() ? body.toObject().value(QStringLiteral("content")).toString() : body.toString();
    const QString type = body.isObject() ? body.toObject().value(QStringLiteral("type")).toString() : QString();
    // A stated type wins: a body marked "text" is printed as text even if it contains tags. Only
    // without one of the two known types does the content decide.
    const bool is_html = type == QLatin1String("html") || (type != QLatin1String("text") && looks_like_html(content));
    if (is_html)
        html += clean_html(content);
    else
        html += QStringLiteral("<pre style=\"white-space: pre-wrap; font-family: sans-serif\">%1</pre>").arg(content.toHtmlEscaped());
    QPrinter printer(QPrinter::HighResolution);
    dialogs::print(this, &printer, quendal::tr("E-Mail drucken"), [this, html](QPrinter* p) {
        QTextDocument doc;
        // Remote images are not fetched for printing; nothing leaves the
        // workstation but what the pane already showed.
        doc.setHtml(html);
        doc.print(p);
    });
}

// Ends the tab's background work in order: no new jobs first, then the workers, push, the
// temporary files and at last the cache.
void EmailClientTabUI::sauber_beenden()
{
    // Set first, as the delayed start of push may still be due and would otherwise bring the
    // service up again after it was stopped.
    ended_ = true;
    auto_timer_->stop();
    // Each worker is told to stop and then waited for, with a limit, so a server that hangs cannot
    // hold up the end of the program for good. Workers that are already gone are null and skipped.
    for (mail::MailWorker* w : {fetch_.data(), internal_.data(), folder_listing_.data(), auto_refresh_.data(), fill_.data()})
        if (w) {
            w->stop();
            w->wait(2000);
        }
    // Also reaches the refreshes that auto_refresh_emails cut off earlier and no longer points to.
    for (const QPointer<mail::MailWorker>& w : std::as_const(auto_refreshes_))
        if (w) {
            w->stop();
            w->wait(1000);
        }
    if (push_)
        push_->stop_all();
    // Deletes the folder with the opened attachments still in it; their timers may not run any
    // more.
    temp_.reset();
    // Comes last and gives lists not yet written to disk up to two seconds.
    cache_->flush(std::chrono::seconds(2));
}

} // namespace quendal::mailtab
