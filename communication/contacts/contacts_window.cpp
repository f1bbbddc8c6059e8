/*
 * Shows the address book and lets contacts be searched, added, edited and deleted; server reads
 * run on workers and their answers reach the widgets in callbacks. fill_list fetches the rows and
 * hands them to show_list, which on the first successful listing also starts show_details for the
 * top row; show_record then fills the labels. Rows carry the contact's id, and both the details
 * and the editor read the record afresh by that id instead of reusing the list entry. Tokens
 * decide whether a list or details answer is still wanted, while counters track the reads that are
 * running. One failure line serves list, details and editor reads.
 */
#include "communication/contacts/contacts_window.h"

#include "communication/contacts/contact_api.h"
#include "communication/contacts/contact_dialog.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/shell/appearance.h"
#include "core/ui/dialogs.h"
#include "core/ui/failure_label.h"
#include "core/edit/delete_once.h"
#include "core/edit/open_editors.h"
#include "core/ui/screen_fit.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace quendal {

namespace {

// The item data slot that holds the contact's id. show_list writes it; the click handler, id_at,
// edit_current and delete_current read it back.
constexpr int kIdRole = Qt::UserRole + 1;

servcon::ApiReply read_contact(qint64 id)
{
    return servcon::send_request("GET", QStringLiteral("cont/%1").arg(id)).expect(servcon::Expect::Object);
}

// Both bring_forward calls and the hold call must build the key here: an editor held under any
// other text would not be found, and the contact could be opened twice.
QString editor_key(qint64 id)
{
    return QStringLiteral("contact:%1").arg(id);
}

// The id after the name settles the order of namesakes, so they keep their places between reloads.
// The comparison is by text: "Meyer**12" comes before "Meyer**9" when ascending, and upper case
// letters sort before lower case ones.
QString sort_key(const QJsonObject& c)
{
    const QJsonValue id = c.value(QStringLiteral("id"));
    return contacts::field_text(c, QStringLiteral("name")) + QStringLiteral("**") +
           (id.isDouble() ? QString::number(id.toInteger()) : id.toString());
}

// The button has no parent yet; the layout it is added to gives it one. With only an icon to show,
// it needs the tip as accessible name too, or a screen reader would have nothing to read out.
QToolButton* icon_button(const QString& icon, const QString& tip, const QString& name)
{
    auto* b = new QToolButton;
    b->setObjectName(name);
    b->setIcon(QIcon(appearance::themed_image(icon)));
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    b->setAutoRaise(true);
    return b;
}

QWidget* entry_widget(const QJsonObject& c)
{
    auto* w = new QWidget;
    auto* box = new QVBoxLayout(w);
    box->setContentsMargins(6, 4, 6, 0);
    box->setSpacing(2);
    auto* name = new QLabel(contact_name_line(c));
    name->setObjectName(QStringLiteral("entryName"));
    // The texts come from the contact's record, so they are shown as plain text: with QLabel's
    // automatic format a name containing tags would be rendered as markup.
    name->setTextFormat(Qt::PlainText);
    name->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: bold;"));
    // A long name with titles wraps instead of being cut in the narrow list.
    name->setWordWrap(true);
    box->addWidget(name);
    for (const char* key : {"name_praxis", "specialization"}) {
        auto* l = new QLabel(contacts::field_text(c, QLatin1String(key)));
        l->setTextFormat(Qt::PlainText);
        l->setStyleSheet(QStringLiteral("font-size: 12px;"));
        box->addWidget(l);
    }
    // The stretch takes the spare height of the row, which keeps the dividing line at the bottom
    // edge however few lines the texts need.
    box->addStretch();
    auto* rule = new QFrame;
    rule->setFrameShape(QFrame::HLine);
    box->addWidget(rule);
    return w;
}

} // namespace

// Only the title is left out when empty. Two empty names still join to a single blank, so
// show_record tests for an empty record itself before it calls this.
QString contact_name_line(const QJsonObject& record)
{
    QStringList parts;
    const QString title = contacts::field_text(record, QStringLiteral("title"));
    if (!title.isEmpty())
        parts << title;
    parts << contacts::field_text(record, QStringLiteral("prename"))
          << contacts::field_text(record, QStringLiteral("name"));
    return parts.join(QLatin1Char(' '));
}

Contacts::Contacts(QWidget* parent) : QWidget(parent)
{
    setWindowTitle(quendal::tr("{app} - Adressbuch"));
    // With a parent set, a QWidget would be embedded in it; this flag makes it a window of its own
    // while the parent keeps ownership.
    setWindowFlag(Qt::Window, true);
    resize(fit_to_screen(QSize(1000, 700), parent));
    new QShortcut(QKeySequence(QStringLiteral("Ctrl+W")), this, this, &QWidget::close);

    auto* row = new QHBoxLayout(this);
    auto* left = new QWidget;
    left->setFixedWidth(230);
    auto* lcol = new QVBoxLayout(left);
    lcol->setContentsMargins(0, 70, 0, 0);
    search_ = new QLineEdit;
    search_->setObjectName(QStringLiteral("contactSearch"));
    search_->setPlaceholderText(quendal::tr("Suchen"));
    lcol->addWidget(search_);
    failure_ = failure_label(left);
    failure_->setObjectName(QStringLiteral("contactsFailure"));
    lcol->addWidget(failure_);
    list_ = new QListWidget;
    list_->setObjectName(QStringLiteral("contactList"));
    list_->setMinimumHeight(220);
    lcol->addWidget(list_, 1);
    auto* buttons = new QHBoxLayout;
    ascending_ = new QCheckBox(quendal::tr("Aufsteigend"));
    buttons->addWidget(ascending_);
    buttons->addStretch();
    reload_ = icon_button(QStringLiteral("refresh-20.svg"), quendal::tr("Neu laden"), QStringLiteral("reloadButton"));
    delete_ = icon_button(QStringLiteral("minus.svg"), quendal::tr("Kontakt löschen"), QStringLiteral("deleteButton"));
    add_ = icon_button(QStringLiteral("add-20.svg"), quendal::tr("Kontakt hinzufügen"), QStringLiteral("addButton"));
    buttons->addWidget(reload_);
    buttons->addWidget(delete_);
    buttons->addWidget(add_);
    lcol->addLayout(buttons);
    row->addWidget(left);

    auto* right = new QVBoxLayout;
    auto* head = new QHBoxLayout;
    head->addWidget(new QLabel(quendal::tr("Kontakt:")));
    edit_ = icon_button(QStringLiteral("edit20.svg"), quendal::tr("Kontakt bearbeiten"), QStringLiteral("editButton"));
    head->addWidget(edit_);
    head->addStretch();
    right->addLayout(head);
    // Makes a value label and registers it in details_ under its key. The key is also the record's
    // field name that show_record reads, "name_line" excepted, so a new detail needs only a label
    // made here with the right key.
    auto value = [this](const QString& key, const QString& style = {}) {
        auto* l = new QLabel;
        l->setObjectName(key);
        l->setTextFormat(Qt::PlainText);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (!style.isEmpty())
            l->setStyleSheet(style);
        details_.insert(key, l);
        return l;
    };
    for (const auto& [key, style] : {std::pair<QString, QString>{"name_line", "font-size: 14px; font-weight: bold;"},
                                     {"birthday", ""},
                                     {"specialization", ""},
                                     {"name_praxis", ""}}) {
        QLabel* l = value(key, style);
        l->setAlignment(Qt::AlignHCenter);
        right->addWidget(l);
    }
    // Adds one address block. The suffix selects the field set: "phone" is the business number and
    // "phone" + "_privat" gives "phone_privat" for the private one. The location line has no icon
    // but keeps the 24 pixel column, so its text lines up with the street above.
    auto section = [&](const QString& title, const QString& suffix) {
        auto* box = new QGroupBox(title);
        auto* grid = new QVBoxLayout(box);
        const QList<std::pair<QString, QString>> lines{{"street", "loc20.svg"},
                                                       {"location", ""},
                                                       {"phone", "phone20.svg"},
                                                       {"mobil", "mobil20.svg"},
                                                       {"email", "mail20.svg"}};
        for (const auto& [key, icon] : lines) {
            auto* line = new QHBoxLayout;
            auto* pic = new QLabel;
            pic->setFixedWidth(24);
            if (!icon.isEmpty())
                pic->setPixmap(QIcon(appearance::themed_image(icon)).pixmap(20, 20));
            line->addWidget(pic);
            line->addWidget(value(key + suffix), 1);
            grid->addLayout(line);
        }
        right->addWidget(box);
    };
    section(quendal::tr("geschäftlich:"), QString());
    section(quendal::tr("privat:"), QStringLiteral("_privat"));
    desc_ = new QPlainTextEdit;
    desc_->setObjectName(QStringLiteral("desc"));
    desc_->setReadOnly(true);
    desc_->setFixedSize(650, 200);
    desc_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    right->addWidget(desc_);
    right->addStretch();
    row->addLayout(right, 1);

    // Each change of the search text starts a read of its own without waiting for the previous
    // one; the token in fill_list sorts out answers that overlap.
    connect(search_, &QLineEdit::textChanged, this, &Contacts::fill_list);
    connect(ascending_, &QCheckBox::toggled, this, &Contacts::fill_list);
    connect(reload_, &QToolButton::clicked, this, &Contacts::fill_list);
    connect(add_, &QToolButton::clicked, this, &Contacts::add_new);
    connect(edit_, &QToolButton::clicked, this, &Contacts::edit_current);
    connect(delete_, &QToolButton::clicked, this, &Contacts::delete_current);
    // Reacts to clicks only. A row made current by code loads nothing by itself, which is why
    // show_list calls show_details after setCurrentRow.
    connect(list_, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { show_details(item->data(kIdRole).toLongLong()); });

    // Must stay last: it reads search_, and its answer uses the list, the sort box and the detail
    // labels built above.
    fill_list();
}

QLabel* Contacts::detail(const QString& field) const
{
    return details_.value(field);
}

// Runs for a changed search text, a changed sort direction, the reload button, a saved contact and
// after a delete. An empty search asks for all contacts; other text is encoded as one path
// segment, so that a character such as a slash cannot split the path. The worker gets a copy of
// the endpoint and touches no widget.
void Contacts::fill_list()
{
    const QString text = search_->text();
    const QString endpoint =
        text.isEmpty() ? QStringLiteral("contacts/") : QStringLiteral("contactssearch/") + encode_segment(text);
    const quint64 token = list_token_.next();
    // A count and not a flag, because reads overlap: three quick keystrokes make it 3, and
    // loading() stays true until the third answer is in. For the same reason the callback counts
    // down before the token test; an outdated answer that returned first would leave loading()
    // true for good.
    ++list_reads_;
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [endpoint] { return servcon::send_request("GET", endpoint).expect(servcon::Expect::Array); },
        [this, token](const servcon::ApiReply& r) {
            --list_reads_;
            // A late answer to an older search must not replace the newer one's rows.
            if (!list_token_.is_current(token))
                return;
            show_list(r);
            Q_EMIT list_loaded();
        });
}

void Contacts::show_list(const servcon::ApiReply& r)
{
    // A failed read keeps the rows shown: an empty list would say the
    // address book has no such contact.
    if (!r.ok) {
        show_failure(r.error());
        return;
    }
    show_failure({});
    QList<QJsonObject> entries;
    for (const QJsonValue& v : r.value.toArray())
        if (v.isObject())
            entries << v.toObject();
    const bool up = ascending_->isChecked();
    // Descending order swaps the operands instead of negating the result. A negated "less" would
    // be true for equal keys, which std::stable_sort does not allow.
    std::stable_sort(entries.begin(), entries.end(), [up](const QJsonObject& a, const QJsonObject& b) {
        return up ? sort_key(a) < sort_key(b) : sort_key(b) < sort_key(a);
    });
    // Deletes the old items and with them the current row. Only the first listing sets a new one,
    // so item pointers must not be kept across a refill.
    list_->clear();
    for (const QJsonObject& c : entries) {
        // Constructing the item with the list appends it and makes the list its owner. The text
        // sits in the entry widget, not in the item, so the item needs its own accessible text,
        // and a size hint because the widget does not set the row's height.
        auto* item = new QListWidgetItem(list_);
        item->setData(kIdRole, c.value(QStringLiteral("id")).toInteger());
        item->setData(Qt::AccessibleTextRole, contact_name_line(c));
        item->setSizeHint(QSize(0, 100));
        list_->setItemWidget(item, entry_widget(c));
    }
    // exchange comes first in the condition, so the first successful listing uses the flag up even
    // when it has no rows. A failed read returned earlier and leaves it set: if the first read
    // fails and the reload works, the reload opens the first entry.
    if (std::exchange(opening_, false) && list_->count() > 0) {
        list_->setCurrentRow(0);
        show_details(list_->item(0)->data(kIdRole).toLongLong());
    }
}

// Two quick clicks start two reads; the second takes a newer token, so the first answer is only
// counted down and then dropped, whichever arrives first.
void Contacts::show_details(qint64 id)
{
    const quint64 token = detail_token_.next();
    ++detail_reads_;
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [id] { return read_contact(id); },
        [this, token](const servcon::ApiReply& r) {
            --detail_reads_;
            if (!detail_token_.is_current(token)) // another contact was chosen meanwhile
                return;
            // The details of another contact never stay beside this one.
            show_record(r.ok ? r.object() : QJsonObject());
            // Success clears the failure line as well, including a message left there by an
            // earlier list or editor read.
            show_failure(r.ok ? QString() : r.error());
            Q_EMIT details_loaded();
        });
}

void Contacts::show_failure(const QString& text)
{
    failure_->setText(text);
    failure_->setVisible(!text.isEmpty());
}

// Gives 0 for a row outside the list, where QListWidget::item returns null.
qint64 Contacts::id_at(int row) const
{
    const QListWidgetItem* item = list_->item(row);
    return item ? item->data(kIdRole).toLongLong() : 0;
}

QString Contacts::failure_text() const
{
    return failure_->text();
}

// Walks all registered labels, not the record's fields, so a field absent from this record cannot
// keep the previous contact's text. An empty record therefore blanks the whole side. The
// description is set apart because it is no label in details_.
void Contacts::show_record(const QJsonObject& record)
{
    for (auto it = details_.begin(); it != details_.end(); ++it)
        it.value()->setText(it.key() == QLatin1String("name_line")
                                ? (record.isEmpty() ? QString() : contact_name_line(record))
                                // The birthday as stored.
                                : it.key() == QLatin1String("birthday")
                                      ? record.value(it.key()).toString()
                                      : contacts::field_text(record, it.key()));
    desc_->setPlainText(contacts::field_text(record, QStringLiteral("desc")));
}

void Contacts::add_new()
{
    ContactDialog dialog(this);
    dialog.setModal(true);
    connect(&dialog, &ContactDialog::saved, this, &Contacts::fill_list);
    dialogs::run_modal(&dialog);
}

// The choice goes through up to three gates: an editor already open for this id, no row chosen,
// and a read already on its way. Only then is the record read, and open_editor judges the answer.
// The callback keeps the id and not the item, since a refill during the read would delete the
// item.
void Contacts::edit_current()
{
    QListWidgetItem* item = list_->currentItem();
    const qint64 id = item ? item->data(kIdRole).toLongLong() : 0;
    // A contact already open in an editor comes forward: a second editor's
    // save would drop the first one's changes.
    if (item && edit::bring_forward(editor_key(id)))
        return;
    if (!item) {
        // Id 0 stands for "nothing chosen": it skips the failure branch in open_editor, and the
        // reply without a record leads to the request to choose a contact.
        open_editor(0, servcon::ApiReply{});
        return;
    }
    if (editor_reads_ > 0) // a second click meanwhile opens no second editor
        return;
    ++editor_reads_;
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [id] { return read_contact(id); },
        [this, id](const servcon::ApiReply& r) {
            --editor_reads_;
            // Opened meanwhile from another address book: that editor comes forward.
            if (edit::bring_forward(editor_key(id)))
                return;
            open_editor(id, r);
        });
}

void Contacts::open_editor(qint64 id, const servcon::ApiReply& r)
{
    // A 404 is not reported as a failure: the contact no longer exists, so it falls through to the
    // request to choose one, as does an answer whose id is not a number.
    if (id != 0 && !r.ok && r.http_status != 404) {
        show_failure(r.error());
        return;
    }
    if (!r.ok || !r.object().value(QStringLiteral("id")).isDouble()) {
        msg::info(this,
                  quendal::tr("Bitte wählen Sie in der linken Spalte einen Kontakt, den Sie bearbeiten möchten."),
                  quendal::tr("Nachricht"));
        return;
    }
    show_failure({});
    ContactDialog dialog(this, r.object());
    // Modal to this address book only, so that another one can bring it
    // forward instead of opening the contact twice.
    dialog.setWindowModality(Qt::WindowModal);
    // Has to precede run_modal, so that the editor can be found by its key while it is open.
    edit::hold(editor_key(id), &dialog);
    connect(&dialog, &ContactDialog::saved, this, &Contacts::fill_list);
    dialogs::run_modal(&dialog);
}

void Contacts::delete_current()
{
    QListWidgetItem* item = list_->currentItem();
    if (!item || edit::deleting(this)) // one delete at a time: a second click sends nothing
        return;
    if (!msg::ask(this, quendal::tr("Löschen"), quendal::tr("Sind Sie sicher, dass Sie den User löschen möchen?")))
        return;
    const qint64 id = item->data(kIdRole).toLongLong();
    edit::Deletion deletion;
    deletion.remove = [id] { return servcon::send_request("DELETE", QStringLiteral("contact/%1").arg(id)); };
    // Asks for the whole list and not for the search's matches, where a contact may be absent
    // without having been deleted.
    deletion.find = [] { return servcon::send_request("GET", QStringLiteral("contacts/")).expect(servcon::Expect::Array); };
    deletion.id = id;
    delete_->setEnabled(false);
    // QPointer turns null when the window is destroyed, and the callback tests it before it
    // touches a member.
    QPointer<Contacts> self(this);
    edit::delete_async(this, deletion, [self](const edit::Deleted& out) {
        if (!self)
            return;
        self->delete_->setEnabled(true);
        if (out.result != edit::Deleted::Result::Deleted)
            msg::warning(self,
                         edit::delete_failure_text(out, quendal::tr("Der Kontakt wurde nicht gelöscht:") + QLatin1Char('\n')
                                                            + out.reply.error()),
                         quendal::tr("Löschen"));
        // A refused delete changed nothing, so the rows stay; a confirmed or an unclear one reads
        // the list again.
        if (out.result != edit::Deleted::Result::Refused) // unclear: the list shows what the server holds
            self->fill_list();
    });
}

} // namespace quendal
