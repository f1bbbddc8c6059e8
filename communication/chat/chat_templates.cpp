#include "communication/chat/chat_templates.h"

#include "core/bdt/bdt_link.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/shared_reads.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/process/logging.h"
#include "core/shell/appearance.h"
#include "core/ui/failure_label.h"

#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonObject>
#include <QKeySequence>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QShortcut>
#include <QTableWidget>
#include <QVBoxLayout>

namespace quendal::chat {

namespace {

const Logger& chat_templates_log()
{
    static const Logger l("quendal.chat");
    return l;
}

QString value_text(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    return {};
}

} // namespace

CheckBoxListWidget::CheckBoxListWidget(QWidget* parent) : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::MultiSelection);
}

void CheckBoxListWidget::add_option(const QString& text)
{
    auto* item = new QListWidgetItem(text, this);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
}

void CheckBoxListWidget::add_options(const QStringList& texts)
{
    for (const QString& t : texts)
        add_option(t);
}

QStringList CheckBoxListWidget::getCheckedItems() const
{
    QStringList out;
    for (int i = 0; i < count(); ++i)
        if (item(i)->checkState() == Qt::Checked)
            out.append(item(i)->text());
    return out;
}

namespace templates {

std::optional<Choice> split_choice(const QString& text)
{
    const qsizetype open = text.indexOf(QStringLiteral("{::"));
    if (open < 0)
        return std::nullopt;
    const qsizetype close = text.indexOf(QLatin1Char('}'), open + 3);
    if (close < 0)
        return std::nullopt;
    const QString inner = text.mid(open + 3, close - open - 3);
    Choice c;
    c.options = inner.split(QStringLiteral("::"));
    // The whole group goes, never the bare options text elsewhere.
    c.text = text;
    if (!inner.isEmpty())
        c.text.replace(QStringLiteral("{::") + inner + QLatin1Char('}'), QStringLiteral("{::}"));
    return c;
}

std::optional<QStringList> texts_of(const QJsonValue& answer)
{
    if (!answer.isArray())
        return std::nullopt;
    QStringList out;
    for (const QJsonValue& v : answer.toArray()) {
        const QString t = value_text(v);
        if (!t.isEmpty())
            out.append(t);
    }
    return out;
}

bool merge(QListWidget* list, const QJsonValue& answer)
{
    const auto texts = texts_of(answer);
    if (!texts)
        return false;
    QSet<QString> wanted(texts->begin(), texts->end());
    for (int i = list->count() - 1; i >= 0; --i)
        if (!wanted.remove(list->item(i)->text()))
            delete list->takeItem(i);
    // In the answer's order, each text once.
    for (const QString& t : *texts)
        if (wanted.remove(t))
            list->addItem(t);
    return true;
}

QString patient_label(const QJsonValue& record)
{
    const QJsonObject o = record.toObject();
    const QString prename = value_text(o.value(QStringLiteral("prename")));
    const QString name = value_text(o.value(QStringLiteral("name")));
    const QString patnum = value_text(o.value(QStringLiteral("patnum")));
    if (prename.isEmpty() && name.isEmpty() && patnum.isEmpty())
        return {};
    return prename + QLatin1Char(' ') + name + QStringLiteral(" (") + patnum + QLatin1Char(')');
}

QString current_patient_label()
{
    const auto number = bdt::current_patient_number();
    if (!number)
        return {};
    return patient_label(shared::read_patient(*number).record);
}

} // namespace templates

ChatChooser::ChatChooser(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(quendal::tr("Chat Vorlagen editieren"));
    setFixedSize(840, 600);
    setAttribute(Qt::WA_DeleteOnClose, false);

    auto* column = new QVBoxLayout(this);
    failure_ = failure_label(this);
    failure_->setObjectName(QStringLiteral("chatTemplateFailure"));
    column->addWidget(failure_);
    auto* outer = new QHBoxLayout();
    column->addLayout(outer, 1);
    table_ = new QTableWidget(0, 1, this);
    table_->setObjectName(QStringLiteral("chatTemplateTable"));
    table_->horizontalHeader()->hide();
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->verticalHeader()->setDefaultSectionSize(40);
    table_->setAlternatingRowColors(true);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    const QString mark = appearance::themed_image(QStringLiteral("watermark.svg"));
    if (QFile::exists(mark))
        table_->setStyleSheet(QStringLiteral("#chatTemplateTable { background-image: url(%1);"
                                             " background-position: center; background-repeat: no-repeat; }")
                                  .arg(mark));
    outer->addWidget(table_, 1);

    auto* buttons = new QVBoxLayout();
    auto* add = new QPushButton(quendal::tr("➕ Neu"), this);
    auto* copy = new QPushButton(quendal::tr("📋 Kopieren"), this);
    auto* remove = new QPushButton(quendal::tr("🗑️ Entfernen"), this);
    save_ = new QPushButton(quendal::tr("💾 Speichern"), this);
    for (QPushButton* b : {add, copy, remove, save_}) {
        b->setMinimumWidth(140);
        buttons->addWidget(b);
    }
    buttons->addStretch();
    outer->addLayout(buttons);
    connect(add, &QPushButton::clicked, this, &ChatChooser::add_row);
    connect(copy, &QPushButton::clicked, this, &ChatChooser::copy_row);
    connect(remove, &QPushButton::clicked, this, &ChatChooser::remove_row);
    connect(save_, &QPushButton::clicked, this, &ChatChooser::save);

    auto* close = new QShortcut(QKeySequence(QStringLiteral("Ctrl+W")), this);
    connect(close, &QShortcut::activated, this, &QDialog::close);

    save_->setEnabled(false);
    QPointer<ChatChooser> self(this);
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [] { return servcon::get_json(QStringLiteral("chatchoose/"), QString(), servcon::Expect::Array); },
        [self](const servcon::ApiReply& answer) {
            if (!self)
                return;
            // The save replaces the whole list: an unread list never
            // stands in for the practice's templates.
            if (!answer.ok) {
                self->failure_->setText(answer.error());
                self->failure_->show();
                Q_EMIT self->list_loaded();
                return;
            }
            for (const QString& t : templates::texts_of(answer.value).value_or(QStringList())) {
                const int row = self->table_->rowCount();
                self->table_->insertRow(row);
                self->table_->setItem(row, 0, new QTableWidgetItem(t));
            }
            self->loaded_ = true;
            self->save_->setEnabled(true);
            Q_EMIT self->list_loaded();
        });
}

QString ChatChooser::failure_text() const
{
    return failure_->text();
}

void ChatChooser::add_row()
{
    table_->insertRow(table_->rowCount());
}

void ChatChooser::copy_row()
{
    const int rows = table_->rowCount();
    if (rows == 0)
        return;
    const int from = table_->currentRow() >= 0 && table_->selectionModel()->hasSelection() ? table_->currentRow()
                                                                                           : rows - 1;
    const QTableWidgetItem* source = table_->item(from, 0);
    table_->insertRow(rows);
    table_->setItem(rows, 0, new QTableWidgetItem(source ? source->text() : QString()));
}

void ChatChooser::remove_row()
{
    const int rows = table_->rowCount();
    if (rows == 0)
        return;
    if (!msg::ask(this, quendal::tr("Löschen"), quendal::tr("Sind Sie sicher, dass Sie diese Zeile löschen möchten?"),
                  QMessageBox::No))
        return;
    const int row = table_->currentRow() >= 0 && table_->selectionModel()->hasSelection() ? table_->currentRow()
                                                                                          : rows - 1;
    table_->removeRow(row);
}

QJsonValue ChatChooser::rows_as_json() const
{
    QJsonArray out;
    for (int r = 0; r < table_->rowCount(); ++r) {
        const QTableWidgetItem* item = table_->item(r, 0);
        if (!item || item->text().isEmpty())
            out.append(QJsonValue(QJsonValue::Null));
        else
            out.append(item->text());
    }
    return out;
}

void ChatChooser::save()
{
    const QJsonValue body = rows_as_json();
    save_->setEnabled(false);
    QPointer<ChatChooser> self(this);
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [body] { return servcon::post_data(QStringLiteral("chatchoose"), body); },
        [self](const servcon::ApiReply& r) {
            if (!self)
                return;
            self->save_->setEnabled(true);
            if (r.ok) {
                self->close();
            } else {
                chat_templates_log().warning(QStringLiteral("Chat-Vorlagen nicht gespeichert: %1").arg(r.error()));
                msg::critical(self, quendal::tr("Fehler"),
                              quendal::tr("Die Chat-Vorlagen konnten nicht gespeichert werden.") + QLatin1Char('\n') +
                                  r.error());
            }
            Q_EMIT self->save_finished(r.ok);
        });
}

} // namespace quendal::chat
