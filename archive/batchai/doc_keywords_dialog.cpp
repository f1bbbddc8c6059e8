/*
 * Shows the server's keyword list and lets the user add or remove single entries. The list widget
 * holds the dialog's copy of the data: a row carries the server's id under kIdRole, and after a
 * successful change the whole list is fetched again instead of being patched in place. Adding goes
 * through the asynchronous creation helper and ends in a callback, while removing waits for its
 * answer. Both drop the cached list before reload(), and update_buttons() derives what may be
 * pressed from the input, the current row and a creation under way.
 */
#include "archive/batchai/doc_keywords_dialog.h"

#include "archive/batchai/batch_ai_api.h"
#include "core/edit/create_once.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace quendal {

namespace {
constexpr int kIdRole = Qt::UserRole;
const QString kKeywordsEndpoint = QStringLiteral("doc-keywords");
} // namespace

DocKeywordsDialog::DocKeywordsDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(quendal::tr("Schlagwortliste"));
    resize(380, 480);
    setMinimumHeight(480);
    auto* layout = new QVBoxLayout(this);
    auto* header = new QLabel(quendal::tr("Schlagwortliste"), this);
    header->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: bold;"));
    layout->addWidget(header);
    auto* text = new QLabel(quendal::tr("Die KI verwendet bevorzugt diese Begriffe und ergänzt nur dann eigene, wenn keiner "
                                        "passt. Entfernen ändert bereits verschlagwortete Dokumente nicht."),
                            this);
    text->setWordWrap(true);
    layout->addWidget(text);
    list_ = new QListWidget(this);
    layout->addWidget(list_, 1);
    auto* row = new QHBoxLayout();
    input_ = new QLineEdit(this);
    input_->setPlaceholderText(quendal::tr("Neues Schlagwort"));
    input_->setMaxLength(60);
    add_ = new QPushButton(quendal::tr("Hinzufügen"), this);
    // Buttons in a QDialog are auto-default, so Return in the input would also click one of them.
    // With that switched off for all three, Return reaches add_keyword() through returnPressed
    // alone.
    add_->setAutoDefault(false);
    row->addWidget(input_, 1);
    row->addWidget(add_);
    layout->addLayout(row);
    auto* buttons = new QHBoxLayout();
    remove_ = new QPushButton(quendal::tr("Entfernen"), this);
    remove_->setAutoDefault(false);
    auto* close = new QPushButton(quendal::tr("Schließen"), this);
    close->setAutoDefault(false);
    buttons->addWidget(remove_);
    buttons->addStretch(1);
    buttons->addWidget(close);
    layout->addLayout(buttons);

    connect(input_, &QLineEdit::textChanged, this, &DocKeywordsDialog::update_buttons);
    connect(input_, &QLineEdit::returnPressed, this, &DocKeywordsDialog::add_keyword);
    connect(list_, &QListWidget::currentRowChanged, this, &DocKeywordsDialog::update_buttons);
    connect(add_, &QPushButton::clicked, this, &DocKeywordsDialog::add_keyword);
    connect(remove_, &QPushButton::clicked, this, &DocKeywordsDialog::remove_selected);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    reload();
}

// With select_id the row of that id becomes current, with select_row the row at that index; -1
// switches either off. The index is capped to the last row: removing index 4 of five rows leaves
// four, so index 3 is selected.
void DocKeywordsDialog::reload(int select_row, qint64 select_id)
{
    list_->clear();
    const std::optional<QJsonValue> answer = batchai::keywords();
    if (!answer || !answer->isArray()) {
        // The message is a row without flags and without an id, so it can't be selected and
        // "Entfernen" stays off. The disabled input also blocks add_keyword() until a later reload
        // succeeds.
        auto* item = new QListWidgetItem(quendal::tr("Die Schlagwortliste konnte nicht geladen werden."), list_);
        item->setFlags(Qt::NoItemFlags);
        input_->setEnabled(false);
        update_buttons();
        return;
    }
    input_->setEnabled(true);
    for (const QJsonValue& v : answer->toArray()) {
        const QJsonObject o = v.toObject();
        auto* item = new QListWidgetItem(o.value(QStringLiteral("name")).toString(), list_);
        const QJsonValue id = o.value(QStringLiteral("id"));
        // A row whose id is no number is still shown, but without data under kIdRole it can't be
        // removed.
        if (id.isDouble())
            item->setData(kIdRole, qint64(id.toDouble()));
        if (select_id >= 0 && id.isDouble() && qint64(id.toDouble()) == select_id)
            list_->setCurrentItem(item);
    }
    if (select_row >= 0 && list_->count() > 0)
        list_->setCurrentRow(qMin(select_row, list_->count() - 1));
    update_buttons();
}

void DocKeywordsDialog::update_buttons()
{
    add_->setEnabled(input_->isEnabled() && !input_->text().trimmed().isEmpty() && !edit::creating(this));
    QListWidgetItem* item = list_->currentItem();
    remove_->setEnabled(item && item->data(kIdRole).isValid());
}

void DocKeywordsDialog::add_keyword()
{
    const QString name = input_->text().trimmed();
    // Return in the input does not pass through the button, so the button's conditions are checked
    // again here.
    if (!input_->isEnabled() || name.isEmpty() || edit::creating(this))
        return;
    // On a worker through the creation helper: a lost answer is settled by
    // a look at the list, a retry of the same name goes with the same key.
    edit::Creation c = edit::post_creation(
        kKeywordsEndpoint, QJsonObject{{QStringLiteral("name"), name}},
        [] { return servcon::send_request("GET", kKeywordsEndpoint).expect(servcon::Expect::Array); },
        {QStringLiteral("name")});
    c.write = [name](const QString&) { return batchai::create_keyword(name); };
    // The answer may come after the dialog is gone; the QPointer is null then and the callback
    // does nothing.
    QPointer<DocKeywordsDialog> self(this);
    edit::create_async(this, c, [self](const edit::Created& made) {
        if (!self)
            return;
        self->update_buttons();
        if (made.result != edit::CreateResult::Created) {
            // Unclear is said so, never "nicht gespeichert" in front of a stored one.
            msg::warning(self,
                         made.result == edit::CreateResult::Unknown
                             ? made.reply.error()
                             : quendal::tr("Das Schlagwort konnte nicht gespeichert werden."),
                         quendal::tr("Schlagwortliste"));
            return;
        }
        // Dropped before the reload, which could otherwise be served the old list without the new
        // entry.
        servcon::invalidate_cache(kKeywordsEndpoint);
        self->input_->clear();
        self->reload(-1, qint64(made.record.value(QStringLiteral("id")).toDouble()));
    });
    update_buttons();
}

void DocKeywordsDialog::remove_selected()
{
    QListWidgetItem* item = list_->currentItem();
    if (!item || !item->data(kIdRole).isValid())
        return;
    const int row = list_->row(item);
    // The row is taken out only by the reload after a success; on a failure the list stays as it
    // is.
    if (!batchai::remove_keyword(item->data(kIdRole).toLongLong())) {
        msg::warning(this, quendal::tr("Das Schlagwort konnte nicht entfernt werden."), quendal::tr("Schlagwortliste"));
        return;
    }
    servcon::invalidate_cache(kKeywordsEndpoint);
    reload(row);
}

} // namespace quendal
