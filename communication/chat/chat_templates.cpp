/*
 * Holds the helpers behind the chat's template column and the dialog that edits the template list.
 * The free functions turn service answers into texts, split a template's choice group and build a
 * patient label; merge brings a list widget into line with a fresh answer. ChatChooser loads the
 * list in its constructor and shows it through show_list, which remembers the texts as read_ and
 * gives each row its index there. On save, values() describes the table as fields keyed by that
 * index, and laid_on applies those fields to the list as the service holds it now, so that changes
 * made elsewhere meanwhile are kept.
 */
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
    // Built on the first call, so it doesn't depend on the order in which global objects are
    // constructed.
    static const Logger l("quendal.chat");
    return l;
}

// Text for a JSON string or number; null, bool, array and object all give an empty string, which
// callers treat as absent.
QString value_text(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    // Goes through qint64 because QString::number on a double keeps six significant digits:
    // 1234567 would read "1.23457e+06". A fraction is cut off, so 12.7 gives "12".
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    return {};
}

} // namespace

CheckBoxListWidget::CheckBoxListWidget(QWidget* parent) : QListWidget(parent)
{
    // Clicking a row toggles its selection without clearing the others. Selection is separate from
    // the check marks, and getCheckedItems reads only the marks.
    setSelectionMode(QAbstractItemView::MultiSelection);
}

void CheckBoxListWidget::add_option(const QString& text)
{
    auto* item = new QListWidgetItem(text, this);
    // The flag lets the user tick the row, but the box is drawn only once a check state is set,
    // hence the explicit Unchecked next. The list owns the item through its constructor argument.
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
}

void CheckBoxListWidget::add_options(const QStringList& texts)
{
    for (const QString& t : texts)
        add_option(t);
}

// Collects the ticked texts in row order, not in the order they were ticked.
QStringList CheckBoxListWidget::getCheckedItems() const
{
    QStringList out;
    for (int i = 0; i < count(); ++i)
        if (item(i)->checkState() == Qt::Checked)
            out.append(item(i)->text());
    return out;
}

namespace templates {

// Takes the first "{::a::b}" group out of a template. "Termin {::Mo::Di} ok" opens at 7 and closes
// at 16, so inner is "Mo::Di", the options are Mo and Di, and the text becomes "Termin {::} ok",
// where "{::}" marks the place for the chosen option. Without a complete group the result is
// nullopt.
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
    // An empty group "{::}" gives one empty option rather than an empty list, since split returns
    // the whole string when no separator is found.
    c.options = inner.split(QStringLiteral("::"));
    // The whole group goes, never the bare options text elsewhere.
    c.text = text;
    // An empty group already is the marker. Otherwise replace also turns further identical groups
    // into markers, while a group with other options stays as written.
    if (!inner.isEmpty())
        c.text.replace(QStringLiteral("{::") + inner + QLatin1Char('}'), QStringLiteral("{::}"));
    return c;
}

// Keeps "not a list" (nullopt) apart from "a list with nothing in it" (empty list), so merge can
// leave its widget alone on a bad answer. Entries without text are dropped.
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

// Changes only the rows that differ, so kept items survive with their position and state. Rows A,
// B with the answer B, C, C lose A, keep B and gain one C. False means the answer was no array and
// the list is untouched.
bool merge(QListWidget* list, const QJsonValue& answer)
{
    const auto texts = texts_of(answer);
    if (!texts)
        return false;
    QSet<QString> wanted(texts->begin(), texts->end());
    // Runs backwards so that taking a row doesn't shift those still to be visited. A match uses up
    // its text in wanted, so a second row with the same text goes too; takeItem hands over
    // ownership, hence the delete.
    for (int i = list->count() - 1; i >= 0; --i)
        if (!wanted.remove(list->item(i)->text()))
            delete list->takeItem(i);
    // In the answer's order, each text once.
    for (const QString& t : *texts)
        if (wanted.remove(t))
            list->addItem(t);
    return true;
}

// Prename "A", name "B" and patnum 7 give "A B (7)". Only when all three are empty is the label
// empty; a single missing part leaves its blank or empty brackets.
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
    // Closing only hides the dialog. The save callback relies on this, as it emits save_finished
    // after close().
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
    // The selector uses the object name set above, so the two have to change together.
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

    // Stays off until the list has been read; after a failed load it is not switched on again.
    save_->setEnabled(false);
    // The answer can arrive after the dialog has been destroyed, so the callback checks this
    // pointer before touching a member.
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
                // list_loaded reports the end of the attempt, on failure as well as on success.
                Q_EMIT self->list_loaded();
                return;
            }
            self->show_list(templates::texts_of(answer.value).value_or(QStringList()));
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
    // The new row has no item until something is typed into it, which is why readers of the table
    // check item() for null.
    table_->insertRow(table_->rowCount());
}

void ChatChooser::copy_row()
{
    const int rows = table_->rowCount();
    if (rows == 0)
        return;
    // A current row can remain after its selection was cleared, so both are checked; without a
    // selection the last row is copied.
    const int from = table_->currentRow() >= 0 && table_->selectionModel()->hasSelection() ? table_->currentRow()
                                                                                           : rows - 1;
    const QTableWidgetItem* source = table_->item(from, 0);
    table_->insertRow(rows);
    // Only the text is copied, not the kReadIndex data, so values() counts the copy as new. If it
    // is saved unedited, laid_on finds its text already in the list and adds nothing.
    table_->setItem(rows, 0, new QTableWidgetItem(source ? source->text() : QString()));
}

// Takes the row out of the table only; the service's list changes with the next save. As in
// copy_row, the last row stands in when nothing is selected.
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

// One entry per row, with null for an empty or untouched row, so that positions match the table.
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

namespace {

// Item role holding a row's index in read_. Rows added or copied here lack it, and that tells them
// apart from rows that were read.
constexpr int kReadIndex = Qt::UserRole + 1;

QString field_of(int index)
{
    return QStringLiteral("t%1").arg(index);
}

// A field has three forms: a string is the row's text, null an emptied row, and a bool a row taken
// out of the table.
bool removed(const QJsonValue& v)
{
    return v.isBool();
}

// `list` with the changes of this window laid on it; `read` names the
// templates the fields stand for.
QJsonArray laid_on(QJsonArray list, const QJsonObject& changes, const QStringList& read)
{
    // Searches the list as the steps so far have left it, not as it came in. Example: read A, B,
    // C, list now A, C, D, changes t0 = "A2", t1 = false and new = D, E. A becomes A2, B is
    // already gone, D is present and E is appended: A2, C, D, E.
    const auto index_of = [&list](const QString& text) {
        for (qsizetype i = 0; i < list.size(); ++i)
            if (list.at(i).isString() && list.at(i).toString() == text)
                return i;
        return qsizetype(-1);
    };
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (!it.key().startsWith(QLatin1Char('t')))
            continue;
        const int at = it.key().mid(1).toInt();
        const qsizetype i = at < read.size() ? index_of(read.at(at)) : -1;
        if (removed(it.value())) {
            if (i >= 0)
                list.removeAt(i);
        } else if (i >= 0) {
            // Replacing in place keeps the order. An emptied row is written as null here, which
            // texts_of skips at the next read.
            list.replace(i, it.value());
        } else if (it.value().isString() && index_of(it.value().toString()) < 0) {
            list.append(it.value()); // changed there too, and saved anyway: both stay
        }
    }
    // Texts appended by this loop are found as well, so two equal new rows add one entry.
    for (const QJsonValue& v : changes.value(QStringLiteral("new")).toArray())
        if (index_of(v.toString()) < 0)
            list.append(v);
    return list;
}

} // namespace

// Discards whatever the table held and starts a new editing state, both after loading and when a
// save ends in Reload.
void ChatChooser::show_list(const QStringList& texts)
{
    table_->setRowCount(0);
    for (const QString& t : texts) {
        const int row = table_->rowCount();
        table_->insertRow(row);
        auto* item = new QTableWidgetItem(t);
        // The index is stored with the item because row numbers shift as soon as a row above is
        // removed.
        item->setData(kReadIndex, row);
        table_->setItem(row, 0, item);
    }
    // Has to be set before values() is called below, since that walks read_ to create its fields.
    read_ = texts;
    QJsonObject record;
    for (int i = 0; i < read_.size(); ++i)
        record.insert(field_of(i), read_.at(i));
    record.insert(QStringLiteral("list"), QJsonArray::fromStringList(read_));
    edit_.open(record, values());
}

// The table as fields. With A, B, C read, A edited to A2, B removed and E added, it gives t0 =
// "A2", t1 = false, t2 = "C" and new = ["E"].
QJsonObject ChatChooser::values() const
{
    QJsonObject out;
    // Each template read starts as removed; the loop over the rows then overwrites the fields
    // whose row still exists.
    for (int i = 0; i < read_.size(); ++i)
        out.insert(field_of(i), false);
    QJsonArray added;
    for (int r = 0; r < table_->rowCount(); ++r) {
        const QTableWidgetItem* item = table_->item(r, 0);
        const QString text = item ? item->text() : QString();
        const QVariant read = item ? item->data(kReadIndex) : QVariant();
        if (read.isValid())
            out.insert(field_of(read.toInt()), text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text));
        else if (!text.isEmpty())
            added.append(text);
    }
    if (!added.isEmpty())
        out.insert(QStringLiteral("new"), added);
    return out;
}

void ChatChooser::save()
{
    if (edit_.saving())
        return;
    // Taken once, and the route's functions work on copies of this and read_, so they don't need
    // the dialog or its table.
    const QJsonObject now = values();
    edit::Route route;
    // The stored list as the fields of this window: a template read here
    // stands for itself while it is still there; gone, it holds what this
    // window made of it where the list holds that, else it changed there.
    route.read = [] { return servcon::send_request("GET", QStringLiteral("chatchoose/")).expect(servcon::Expect::Array); };
    route.unwrap = [read = read_, now](const QJsonValue& answer) {
        const QStringList texts = templates::texts_of(answer).value_or(QStringList());
        QJsonObject fresh{{QStringLiteral("list"), answer.toArray()}};
        for (int i = 0; i < read.size(); ++i) {
            const QJsonValue mine = now.value(field_of(i));
            // Example: A was edited to A2 here and B removed, and the service now holds only A2.
            // Both fields then equal this window's values. Had it held A9 instead, t0 would stay
            // out of the record.
            if (texts.contains(read.at(i)))
                fresh.insert(field_of(i), read.at(i));
            else if (removed(mine) || (mine.isString() && texts.contains(mine.toString())))
                fresh.insert(field_of(i), mine);
        }
        const QJsonArray added = now.value(QStringLiteral("new")).toArray();
        // The new texts form a single field, so they count as stored only when all of them are
        // there; with none added the field is left out.
        bool all_there = !added.isEmpty();
        for (const QJsonValue& v : added)
            all_there = all_there && texts.contains(v.toString());
        if (all_there)
            fresh.insert(QStringLiteral("new"), added);
        return fresh;
    };
    route.unwrap_keeps_version = true; // the list is the record
    route.complete = [read = read_](QJsonObject& body, const QJsonObject& fresh) {
        // The body's fields have to be read before the next line replaces them with the finished
        // list, the one key that write sends.
        const QJsonArray list = laid_on(fresh.value(QStringLiteral("list")).toArray(), body, read);
        body = QJsonObject{{QStringLiteral("list"), list}};
    };
    route.write = [](const QJsonObject& body) {
        return servcon::post_data(QStringLiteral("chatchoose"), body.value(QStringLiteral("list")));
    };
    edit::Fields fields;
    for (int i = 0; i < read_.size(); ++i)
        fields.append({field_of(i), quendal::tr("Vorlage „{0}“").replace(QStringLiteral("{0}"), read_.at(i)),
                       [](const QJsonValue& v) { return removed(v) ? quendal::tr("(entfernt)") : value_text(v); }});
    fields.append({QStringLiteral("new"), quendal::tr("Neue Vorlagen")});
    edit_.describe(fields);
    save_->setEnabled(false);
    QPointer<ChatChooser> self(this);
    edit_.save_async(this, now, route, {}, [self](const edit::Outcome& out) {
        if (!self)
            return;
        // Enabled again whatever the outcome, so that a failed save can be repeated with the edits
        // still in the table.
        self->save_->setEnabled(true);
        const bool ok = out.result == edit::Result::Saved || out.result == edit::Result::Unchanged;
        if (ok) {
            self->close();
        } else if (out.result == edit::Result::Reload) {
            // The table is redrawn from the returned record and read_ is renewed with it, so the
            // next save is measured against that list.
            self->show_list(templates::texts_of(out.record.value(QStringLiteral("list"))).value_or(QStringList()));
        } else if (out.result == edit::Result::Failed || out.result == edit::Result::Unknown) {
            chat_templates_log().warning(QStringLiteral("Chat-Vorlagen nicht gespeichert: %1").arg(out.reply.error()));
            msg::critical(self, quendal::tr("Fehler"),
                          quendal::tr("Die Chat-Vorlagen konnten nicht gespeichert werden.") + QLatin1Char('\n')
                              + out.reply.error());
        }
        Q_EMIT self->save_finished(ok);
    });
}

} // namespace quendal::chat
