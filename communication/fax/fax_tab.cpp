/*
 * Lists the faxes of one view page by page and offers actions on them, such as opening, filing,
 * resending or making a task. Server calls run as WorkerKeeper jobs: the job function works on
 * copies, and the result function updates widgets and members. list_token_ drops answers of
 * superseded loads; view_token_ drops the page of a poll begun under another view or page. busy_
 * holds the keys of actions still out so that they are not started twice. suggestions_ outlives
 * the rows, so rebuilt rows get their label text at once.
 */
#include "communication/fax/fax_tab.h"

#include "archive/analysis/assist_api.h"
#include "archive/analysis/translate_dialog.h"
#include "communication/fax/fax_api.h"
#include "communication/fax/patient_pick.h"
#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/shared_reads.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/shell/appearance.h"
#include "core/ui/failure_label.h"
#include "core/ui/fit.h"
#include "core/viewer_open.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QTimer>
#include <QVBoxLayout>

#include <QRegularExpression>

#include <algorithm>
#include <exception>

using namespace std::chrono_literals;

namespace quendal::fax {

namespace {

// Each list item carries its whole fax object under this role, so clicks, menus and shown_faxes()
// need no second lookup in the page that was read.
constexpr auto kFaxRole = Qt::UserRole + 1;

const Logger& fax_log()
{
    static const Logger l("fax");
    return l;
}

QString secondary_colour()
{
    return appearance::is_dark() ? QStringLiteral("#a0a0a0") : QStringLiteral("#666666");
}

// Tooltips take rich text on their own; outside text goes in escaped.
QString plain_tip(const QString& text)
{
    // Empty text must stay empty: a bare "<qt></qt>" would count as a tooltip.
    if (text.isEmpty())
        return {};
    // Escaping comes before the line breaks, or the <br> tags would be escaped too. "a<b\nc"
    // becomes "<qt>a&lt;b<br>c</qt>".
    return QStringLiteral("<qt>") + text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) +
           QStringLiteral("</qt>");
}

// Count and page are both asked with this filter, so the count always describes the list being
// paged. Any word other than "outbound" selects the unassigned inbound faxes.
QString view_query(const QString& direction)
{
    return direction == QLatin1String("outbound") ? QStringLiteral("direction=outbound")
                                                  : QStringLiteral("direction=inbound&assigned=false");
}

// The message comes from the "error" field of the answer's body. A body that is no object turns
// into an empty one, so the lookup finds nothing instead of failing.
QString error_text(const servcon::ApiReply& reply)
{
    return text_of(reply.value.toObject().value(QStringLiteral("error")));
}

// Tells fax ids from other keys in a suggestion answer: "407" passes, "" and "12a" do not. The
// comparison takes ASCII digits alone, where QChar::isDigit() would also take those of other
// scripts.
bool all_digits(const QString& key)
{
    if (key.isEmpty())
        return false;
    for (QChar c : key)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

} // namespace

// The widgets must exist before the first reads, because the answers write into them. The timer
// starts last, so the first poll comes one interval after the initial load.
FaxTabUI::FaxTabUI(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("FaxTabUI"));
    build_ui();
    load(true, false);
    update_service_status();
    timer_ = new QTimer(this);
    timer_->setInterval(interval_ms("fax.POLL_INTERVAL", 10000));
    connect(timer_, &QTimer::timeout, this, &FaxTabUI::check_faxes);
    timer_->start();
}

// Override cursors form an application-wide stack, and every rebuild_suggestion() still out has
// pushed one. With two rebuilds running, two entries are popped here; otherwise the wait cursor
// would outlive the tab.
FaxTabUI::~FaxTabUI()
{
    while (wait_cursors_-- > 0)
        QApplication::restoreOverrideCursor();
}

// Ends polling for good, as nothing resets stopped_. Jobs already running are not cancelled; a
// poll that comes back later still updates service line and suggestions, but no longer the list.
void FaxTabUI::sauber_beenden()
{
    stopped_ = true;
    if (timer_)
        timer_->stop();
}

void FaxTabUI::build_ui()
{
    auto* layout = new QVBoxLayout(this);
    auto* header = new QHBoxLayout;
    view_ = new QComboBox(this);
    view_->setObjectName(QStringLiteral("faxView"));
    // The item data is the word that becomes direction_ and goes into the query; the visible text
    // is translated and must not be used for decisions.
    view_->addItem(quendal::tr("Eingang (nicht zugeordnet)"), QStringLiteral("inbound"));
    view_->addItem(quendal::tr("Ausgang"), QStringLiteral("outbound"));
    header->addWidget(view_);
    header->addStretch(1);
    service_ = new QLabel(this);
    service_->setObjectName(QStringLiteral("faxService"));
    service_->setTextFormat(Qt::PlainText);
    service_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    service_->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(secondary_colour()));
    header->addWidget(service_);
    layout->addLayout(header);
    failure_ = failure_label(this);
    failure_->setObjectName(QStringLiteral("faxFailure"));
    layout->addWidget(failure_);

    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("faxList"));
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    apply_background();
    layout->addWidget(list_, 1);

    auto* bar = new QHBoxLayout;
    bar->addStretch(1);
    bar_before_ = new QLabel(quendal::tr("Aktuell Seite "), this);
    pages_ = new QComboBox(this);
    pages_->setObjectName(QStringLiteral("faxPages"));
    bar_after_ = new QLabel(this);
    bar->addWidget(bar_before_);
    bar->addWidget(pages_);
    bar->addWidget(bar_after_);
    bar->addStretch(1);
    layout->addLayout(bar);
    // Filled before the handlers below are connected, so setting up the boxes starts no load.
    rebuild_page_choice();

    // Connected after the items were added, because the first addItem() makes index 0 current and
    // would trigger a load. The other view has its own count, so the count is read again and
    // paging restarts at 0. The new view token makes a poll still out for the old view lose its
    // page.
    connect(view_, &QComboBox::currentIndexChanged, this, [this](int index) {
        direction_ = view_->itemData(index).toString();
        offset_ = 0;
        view_token_.next();
        load(true, false);
    });
    connect(pages_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index < 0)
            return;
        // With 40 faxes a page, the third entry has index 2 and starts at offset 80.
        offset_ = index * kPageSize;
        view_token_.next();
        load(false, false);
    });
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        const QJsonObject fax = item->data(kFaxRole).toJsonObject();
        QWidget* row = list_->itemWidget(item);
        // The viewer gets the date as the row shows it; short_date() stands in when the row has no
        // date label.
        const QLabel* date = row ? row->findChild<QLabel*>(QStringLiteral("faxDate")) : nullptr;
        open_fax(fax, date ? date->text() : short_date(fax));
    });
    connect(list_, &QListWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        QListWidgetItem* item = list_->itemAt(pos);
        if (!item)
            return;
        // The signal's position is in viewport coordinates, hence the mapping through the
        // viewport. exec() returns when the menu closes; without deleteLater() each menu would
        // stay a child of the tab until the tab goes.
        QMenu* menu = build_menu(item->data(kFaxRole).toJsonObject());
        menu->exec(list_->viewport()->mapToGlobal(pos));
        menu->deleteLater();
    });
}

void FaxTabUI::apply_background()
{
    const QString icon = appearance::themed_image(QStringLiteral("fax.svg"));
    // The fixed attachment keeps the picture in place while the rows scroll, and it shows through
    // because the rows have a translucent background.
    list_->setStyleSheet(QStringLiteral("QListWidget { background-image: url(\"%1\"); background-position: center; "
                                        "background-repeat: no-repeat; background-attachment: fixed; }")
                             .arg(icon));
}

QList<QWidget*> FaxTabUI::page_bar() const
{
    return {bar_before_, pages_, bar_after_};
}

void FaxTabUI::rebuild_page_choice()
{
    const int pages = page_count(faxcount_);
    // clear() and setCurrentIndex() would otherwise run the page handler, which changes offset_
    // and starts another load.
    const QSignalBlocker block(pages_);
    pages_->clear();
    if (pages <= 1)
        pages_->addItem(QStringLiteral("1"));
    else
        for (int i = 1; i <= pages; ++i)
            pages_->addItem(QString::number(i));
    // Offset 80 selects index 2; if just two entries are left, the box falls back to index 1. This
    // moves the selection alone, offset_ is left as it is.
    pages_->setCurrentIndex(std::clamp(offset_ / kPageSize, 0, pages_->count() - 1));
    bar_after_->setText(quendal::tr(" von {0} Seiten!").replace(QStringLiteral("{0}"), QString::number(pages)));
    for (QWidget* w : page_bar())
        w->setVisible(pages > 1);
}

// Runs on a worker and is static, so it can touch no member. nullopt stands for a failed read and
// is distinct from 0; a good answer whose "count" is no number, or is negative, yields 0.
std::optional<int> FaxTabUI::read_count(const QString& direction, QString* error)
{
    const servcon::ApiReply r =
        servcon::send_request("GET", QStringLiteral("faxes/count?") + view_query(direction), std::nullopt, 10s)
            .expect(servcon::Expect::Object);
    if (!r.ok) {
        *error = r.error();
        return std::nullopt;
    }
    const QJsonValue count = r.object().value(QStringLiteral("count"));
    return count.isDouble() ? std::max(0, int(count.toDouble())) : 0;
}

FaxList FaxTabUI::read_page(const QString& direction, int offset)
{
    // For the second page of sent faxes this gives "faxes?direction=outbound&offset=40&limit=40".
    const QString path = QStringLiteral("faxes?%1&offset=%2&limit=%3").arg(view_query(direction)).arg(offset).arg(kPageSize);
    const servcon::ApiReply r = servcon::send_request("GET", path, std::nullopt, 10s);
    // A failed read is no empty list: the rows shown stay.
    if (!r.ok)
        return {false, {}, r.error()};
    return fax_list(r.value);
}

// Taking a new list token makes the answer of any earlier load stale. Direction and offset are
// copied here because the worker must not read members that the user may change meanwhile.
void FaxTabUI::load(bool with_count, bool only_if_changed)
{
    const quint64 token = list_token_.next();
    const QString direction = direction_;
    const int offset = offset_;
    WorkerKeeper::instance().run<PageRead>(
        this,
        [direction, offset, with_count] {
            PageRead r;
            // A failed count does not stop the page read. Its error is kept and shown above the
            // fresh rows, unless the page read fails too and replaces it.
            if (with_count)
                r.count = read_count(direction, &r.error);
            r.list = read_page(direction, offset);
            r.list_read = true;
            if (!r.list.ok && !r.list.error.isEmpty())
                r.error = r.list.error;
            return r;
        },
        [this, token, only_if_changed](PageRead r) {
            // A stale answer is dropped whole: no count, no rows and no listLoaded().
            if (!list_token_.is_current(token))
                return;
            if (r.count) {
                faxcount_ = *r.count;
                // At offset 40 a count of 40 means page 2 is empty, so page 1 is read instead. The
                // count is fresh, hence load(false, false). Testing offset_ > 0 keeps an empty
                // list at offset 0 from reloading without end.
                if (offset_ > 0 && offset_ >= faxcount_) {
                    // The page went away under us (faxes filed elsewhere).
                    offset_ = 0;
                    rebuild_page_choice();
                    load(false, false);
                    return;
                }
                rebuild_page_choice();
            }
            show_page(r, only_if_changed);
        });
}

QString FaxTabUI::failure_text() const
{
    return failure_->text();
}

// An empty text hides the label, so a read that worked also takes the old message away.
void FaxTabUI::show_failure(const QString& text)
{
    failure_->setText(text);
    failure_->setVisible(!text.isEmpty());
}

// Ends in one of three ways: failed read, unchanged rows, or rebuilt rows. listLoaded() is emitted
// in all of them, so a listener must look at failure_text() to know whether the read worked.
void FaxTabUI::show_page(const PageRead& read, bool only_if_changed)
{
    show_failure(read.error);
    // Names the page the answer belongs to, such as "inbound/40", for comparison with the rows now
    // standing.
    const QString page = direction_ + QLatin1Char('/') + QString::number(offset_);
    if (!read.list.ok) {
        // The rows stay while they are the rows of this page; those of
        // another view or page never stand under it.
        if (page != shown_page_) {
            list_->clear();
            labels_.clear();
            // The signature goes with the rows. If it stayed, a later poll with the same faxes
            // would look unchanged and leave the list empty.
            signature_.clear();
            shown_page_.clear();
        }
        Q_EMIT listLoaded();
        return;
    }
    shown_page_ = page;
    const Signature sig = signature(read.list.faxes);
    // Leaving unchanged rows alone spares the user's selection and scroll position on a poll.
    if (only_if_changed && sig == signature_) {
        Q_EMIT listLoaded();
        return;
    }
    signature_ = sig;
    // Clearing the list also does away with the row widgets and the labels in them, so labels_
    // must be emptied too before add_row() fills it again.
    list_->clear();
    labels_.clear();
    for (const QJsonValue& v : read.list.faxes)
        add_row(v.toObject());
    // Outbound rows carry no suggestion label, so there is nothing to ask for.
    if (direction_ == QLatin1String("inbound"))
        refresh_suggestions();
    Q_EMIT listLoaded();
}

// Builds one row from left to right: date, symbol, text column, status if there is one, page
// count. The list item holds the data, the row widget just displays it.
void FaxTabUI::add_row(const QJsonObject& fax)
{
    const bool outbound = direction_ == QLatin1String("outbound");
    const RowTexts t = row_texts(fax, outbound);
    const QString id = fax_id(fax);

    auto* item = new QListWidgetItem(list_);
    item->setData(kFaxRole, fax);
    item->setSizeHint(QSize(0, 65));
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("faxRow"));
    // set_busy() finds the row again by this property, even after the list has been rebuilt.
    row->setProperty("fax_id", id);
    row->setAttribute(Qt::WA_TranslucentBackground);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(8, 4, 8, 4);

    auto* date = new QLabel(t.date, row);
    date->setObjectName(QStringLiteral("faxDate"));
    date->setFixedWidth(outbound ? 140 : 100);
    h->addWidget(date);
    auto* symbol = new QLabel(QStringLiteral("📠"), row);
    symbol->setObjectName(QStringLiteral("faxSymbol"));
    symbol->setStyleSheet(QStringLiteral("font-size: 28px;"));
    // The style sheet's 28px font takes effect on polishing; without this the size hint below
    // could be measured with the default font.
    symbol->ensurePolished();
    // A width of its own, so that the text column starts at the same x in every row.
    symbol->setFixedWidth(symbol->sizeHint().width());
    h->addWidget(symbol);

    // The texts are cut with "…" instead of pushing the row's other parts aside.
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    column->addStretch(1);
    auto* text = new ElidingLabel(t.text, row);
    text->setObjectName(QStringLiteral("faxText"));
    column->addWidget(text);
    // Without an id a suggestion can be neither requested nor matched, so such a row gets no
    // label.
    if (!outbound && !id.isEmpty())
        attach_label(row, column, id);
    column->addStretch(1);
    h->addLayout(column, 1);

    if (!t.status.isEmpty()) {
        auto* status = new QLabel(t.status, row);
        status->setObjectName(QStringLiteral("faxStatus"));
        status->setTextFormat(Qt::PlainText);
        status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        status->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: bold; color: %1;").arg(t.status_colour));
        status->setProperty("colour", t.status_colour);
        status->setToolTip(plain_tip(t.tooltip));
        h->addWidget(status);
    }
    auto* pages = new QLabel(t.pages, row);
    pages->setObjectName(QStringLiteral("faxPageCount"));
    pages->setFixedWidth(80);
    pages->setStyleSheet(QStringLiteral("color: %1;").arg(secondary_colour()));
    h->addWidget(pages);
    row->setToolTip(plain_tip(t.tooltip));
    // An action can outlast a rebuild of the list. The new row then starts disabled, and
    // set_busy() enables it when the answer comes.
    row->setEnabled(!busy_.contains(id));
    // The row was created without a parent; from here on the list owns it.
    list_->setItemWidget(item, row);
}

void FaxTabUI::attach_label(QWidget* row, QLayout* column, const QString& id)
{
    auto* label = new ElidingLabel(QString(), row);
    label->setObjectName(QStringLiteral("faxSuggestion"));
    label->setMaximumWidth(420);
    label->setStyleSheet(QStringLiteral("font-size: 12px; font-style: italic; color: %1;").arg(secondary_colour()));
    // Left-aligned at its own width: a column held to 420 pixels would centre
    // the row's parts and move its text column.
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    column->addWidget(label);
    column->setAlignment(label, Qt::AlignLeft);
    // The row owns the label. The QPointer turns null when the row is destroyed, so a late
    // suggestion answer finds no dangling pointer.
    labels_.insert(id, label);
    // A suggestion read earlier is shown at once, without waiting for the next answer.
    if (suggestions_.contains(id))
        set_label(label, suggestions_.value(id));
}

void FaxTabUI::set_label(ElidingLabel* label, const QJsonValue& suggestion)
{
    label->set_full_text(summary_line(suggestion));
    label->set_tip(label_tooltip(suggestion));
}

QList<QJsonObject> FaxTabUI::shown_faxes() const
{
    QList<QJsonObject> out;
    for (int i = 0; i < list_->count(); ++i)
        out << list_->item(i)->data(kFaxRole).toJsonObject();
    return out;
}

// Gives null for a row number outside the list, as item() does.
QWidget* FaxTabUI::row_widget(int row) const
{
    QListWidgetItem* item = list_->item(row);
    return item ? list_->itemWidget(item) : nullptr;
}

// An unknown id and a label already destroyed both give null.
ElidingLabel* FaxTabUI::suggestion_label(const QString& id) const
{
    return labels_.value(id).data();
}

// Goes through the combo box, so its handler resets the offset and loads. An unknown word changes
// nothing, and choosing the current view again starts no load, because the index does not change.
void FaxTabUI::set_view(const QString& direction)
{
    const int index = view_->findData(direction);
    if (index >= 0)
        view_->setCurrentIndex(index);
}

// ---------------------------------------------------------------- polling

void FaxTabUI::check_faxes()
{
    if (stopped_ || poll_out_)
        return;
    // Counts polls actually started; skipped ticks do not move the rhythm below.
    ++ticks_;
    const bool inbound = direction_ == QLatin1String("inbound");
    // At an interval of 10 s, suggestions are read every 30 s while the inbound view is shown, and
    // the service status every 60 s in either view.
    const bool with_suggestions = inbound && ticks_ % 3 == 0;
    const bool with_service = ticks_ % 6 == 0;
    QStringList ids;
    // One request asks for at most 100 ids, and labels whose widget is gone are passed over.
    if (with_suggestions)
        for (auto it = labels_.cbegin(); it != labels_.cend() && ids.size() < 100; ++it)
            if (it.value())
                ids << it.key();
    // Count, direction, offset and view token are taken together, so the worker compares against
    // one consistent state and the answer can be matched to it later.
    const int held = faxcount_;
    const QString direction = direction_;
    const int offset = offset_;
    const quint64 view = view_token_.current();
    poll_out_ = true;
    WorkerKeeper::instance().run<PollRead>(
        this,
        [=] {
            PollRead r;
            if (with_service) {
                r.service = fax_status();
                r.service_read = true;
            }
            if (!ids.isEmpty()) {
                r.suggestions = assist::fax_suggestions(ids);
                r.suggestions_read = true;
            }
            // The count decides what else is read. If 57 is held and 58 comes back, the list has
            // moved and page 1 is read. If the count is the same, the inbound view reads no page
            // and its rows stand.
            const std::optional<int> count = read_count(direction, &r.page.error);
            if (!count) {
                // The count held stays: an unread count is no change.
                r.page.list_read = true;
                r.page.list = {false, {}, r.page.error};
            } else if (*count != held) {
                r.reset = true;
                r.page.count = count;
                r.page.list = read_page(direction, 0);
                r.page.list_read = true;
            } else if (!inbound) {
                // A sent fax can change its status while the count stays the same, so the current
                // page is read anyway.
                r.page.list = read_page(direction, offset);
                r.page.list_read = true;
            }
            if (!r.page.list.error.isEmpty())
                r.page.error = r.page.list.error;
            return r;
        },
        [this, view](PollRead r) {
            // Released before the answers are applied, so a slot on polled() already finds
            // polling() false and may start the next step.
            poll_out_ = false;
            apply_poll(r, view);
        });
}

// Service line and suggestions do not depend on the page shown and are always applied. The list
// part counts only if view and page are still those the poll started with and the tab has not been
// stopped.
void FaxTabUI::apply_poll(const PollRead& read, quint64 view_token)
{
    if (read.service_read)
        apply_service(read.service);
    if (read.suggestions_read)
        apply_suggestions(read.suggestions);
    if (!stopped_ && view_token_.is_current(view_token) && read.page.list_read) {
        // A load() still out must not put its answer over the rows shown now.
        list_token_.invalidate();
        // The new count is taken over only together with its page. If 40 is held, 41 is read and
        // the page read fails, faxcount_ stays 40, so the next poll sees the difference again and
        // retries.
        if (read.reset && read.page.list.ok) {
            faxcount_ = *read.page.count;
            offset_ = 0;
            rebuild_page_choice();
            show_page(read.page, false);
        } else {
            show_page(read.page, true);
        }
    }
    Q_EMIT polled();
}

// Asks for the status outside the poll rhythm: at start, and after a resend or cancel has been
// answered.
void FaxTabUI::update_service_status()
{
    WorkerKeeper::instance().run<servcon::ApiReply>(this, [] { return fax_status(); },
                                                    [this](servcon::ApiReply r) { apply_service(r); });
}

void FaxTabUI::apply_service(const servcon::ApiReply& reply)
{
    const ServiceLine line = service_line(reply.value, reply.ok);
    service_->setText(line.text);
    service_->setToolTip(plain_tip(line.tooltip));
}

// ---------------------------------------------------------------- suggestions

void FaxTabUI::refresh_suggestions()
{
    QStringList ids;
    for (auto it = labels_.cbegin(); it != labels_.cend() && ids.size() < 100; ++it)
        if (it.value())
            ids << it.key();
    if (ids.isEmpty())
        return;
    WorkerKeeper::instance().run<servcon::ApiReply>(this, [ids] { return assist::fax_suggestions(ids); },
                                                    [this](servcon::ApiReply r) { apply_suggestions(r); });
}

// Merges an answer keyed by fax id into the cache. A failed read changes nothing, so the labels
// keep their text; suggestionsApplied() is emitted either way.
void FaxTabUI::apply_suggestions(const servcon::ApiReply& reply)
{
    if (reply.ok && reply.value.isObject()) {
        const QJsonObject answer = reply.value.toObject();
        for (auto it = answer.constBegin(); it != answer.constEnd(); ++it) {
            // From {"17": {…}, "error": "x"} only "17" is taken.
            if (!all_digits(it.key()) || !it.value().isObject())
                continue;
            // Stored even when no row shows this fax now; attach_label() uses it once the row
            // appears.
            suggestions_.insert(it.key(), it.value().toObject());
            if (ElidingLabel* label = labels_.value(it.key()).data())
                set_label(label, it.value());
        }
        // Drops entries whose label is gone. erase() returns the next position, which is why the
        // loop header has no increment.
        for (auto it = labels_.begin(); it != labels_.end();)
            it = it.value() ? std::next(it) : labels_.erase(it);
    }
    Q_EMIT suggestionsApplied();
}

void FaxTabUI::rebuild_suggestion(const QString& id, std::function<void(const QJsonObject&)> then)
{
    // The prefix keeps this apart from the plain id that set_busy() uses: "suggest:17" blocks a
    // second rebuild of fax 17, but neither disables its row nor stops it from being opened.
    const QString key = QStringLiteral("suggest:") + id;
    if (id.isEmpty() || busy_.contains(key))
        return;
    busy_.insert(key);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Counts the cursors pushed and not yet restored, for the destructor.
    ++wait_cursors_;
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [id] { return assist::fax_suggestion_refresh(id); },
        [this, id, key, then = std::move(then)](servcon::ApiReply r) {
            // Key and cursor are released before any message or `then`, since both may open a
            // dialog that should not stand under a wait cursor, and the dialog may ask for another
            // rebuild.
            busy_.remove(key);
            --wait_cursors_;
            QApplication::restoreOverrideCursor();
            const QString title = quendal::tr("Vorschlag zum Fax");
            if (!r.ok) {
                msg::warning(this, error_text(r), title);
            } else if (!r.value.isObject()) {
                msg::warning(this, quendal::tr("Kein Vorschlag erhalten."), title);
            } else {
                const QJsonObject s = r.value.toObject();
                // Must be stored before `then` runs: show_details_now() reads the cache, not the
                // argument it is given.
                suggestions_.insert(id, s);
                if (ElidingLabel* label = labels_.value(id).data())
                    set_label(label, s);
                if (then)
                    then(s);
            }
            Q_EMIT actionDone();
        });
}

void FaxTabUI::show_details(const QJsonObject& fax)
{
    const QString id = fax_id(fax);
    if (id.isEmpty())
        return;
    try {
        // Without a usable suggestion the user is asked first, as creating one has the fax read on
        // the server and passed to the AI server. Declining leaves everything as it is; agreeing
        // shows the details once the answer is there.
        if (!suggestions_.contains(id) || !has_usable_suggestion(suggestions_.value(id))) {
            const QString text = quendal::tr("Zu diesem Fax gibt es noch keinen Vorschlag.") + QStringLiteral("\n\n") +
                                 quendal::tr("Jetzt erstellen? Das Fax wird dazu auf dem Praxis-Server gelesen "
                                             "(Texterkennung) und an den KI-Server der Praxis gegeben.");
            if (!msg::ask(this, quendal::tr("Vorschlag zum Fax"), text, QMessageBox::Yes))
                return;
            rebuild_suggestion(id, [this, id](const QJsonObject&) { show_details_now(id); });
            return;
        }
        show_details_now(id);
    } catch (const std::exception& e) {
        msg::warning(this, quendal::tr("Das geht gerade nicht:\n{0}").replace(QStringLiteral("{0}"), QString::fromUtf8(e.what())),
                     quendal::tr("Fax"));
    }
}

void FaxTabUI::show_details_now(const QString& id)
{
    // Suggestion and task are copies, so a poll that updates the cache while the dialog is open
    // cannot change what "Aufgabe anlegen" creates.
    const QJsonObject s = suggestions_.value(id);
    const QJsonObject task = proposed_task(s);
    msg::Request request;
    request.kind = msg::Kind::Information;
    request.title = quendal::tr("Vorschlag zum Fax");
    request.text = details_text(s);
    request.buttons = QMessageBox::Retry | QMessageBox::Close;
    // The button for creating a task is offered only when the suggestion proposes one.
    if (!task.isEmpty())
        request.buttons |= QMessageBox::Yes;
    // Confirming by keyboard merely closes the dialog.
    request.default_button = QMessageBox::Close;
    const QMessageBox::StandardButton answer =
        msg::show(this, request,
                  {{QMessageBox::Yes, quendal::tr("Aufgabe anlegen")},
                   {QMessageBox::Retry, quendal::tr("Neu erstellen")},
                   {QMessageBox::Close, quendal::tr("Schließen")}});
    if (answer == QMessageBox::Yes && !task.isEmpty())
        create_task(id, task);
    else if (answer == QMessageBox::Retry)
        rebuild_suggestion(id, [this, id](const QJsonObject&) { show_details_now(id); });
}

void FaxTabUI::create_task(const QString& id, const QJsonObject& task)
{
    // Blocks a second task for the same fax while the first request is out, without disabling the
    // row.
    const QString key = QStringLiteral("task:") + id;
    if (busy_.contains(key))
        return;
    busy_.insert(key);
    QJsonObject proposal = task;
    // insert() replaces existing values, so the task always points to this fax, whatever source
    // the proposal named. The id goes out as a number: "17" becomes 17.
    proposal.insert(QStringLiteral("source_type"), QStringLiteral("fax"));
    proposal.insert(QStringLiteral("source_id"), id.toLongLong());
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [proposal] { return create_triage_task(proposal); },
        [this, key](servcon::ApiReply r) {
            busy_.remove(key);
            if (!r.ok)
                msg::warning(this, error_text(r), quendal::tr("Aufgabe"));
            else
                msg::info(this, quendal::tr("Die Aufgabe wurde angelegt."), quendal::tr("Aufgabe"));
            Q_EMIT actionDone();
        });
}

// ---------------------------------------------------------------- actions

QMenu* FaxTabUI::build_menu(const QJsonObject& fax)
{
    auto* menu = new QMenu(this);
    const QString id = fax_id(fax);
    const bool busy = busy_.contains(id);
    // Every entry is disabled while an action on this fax is out. The handlers hold a copy of the
    // fax, so a poll may rebuild the list while the menu is open.
    auto add = [&](const QString& text, std::function<void()> fn) {
        QAction* a = menu->addAction(text);
        a->setEnabled(!busy);
        connect(a, &QAction::triggered, this, std::move(fn));
        return a;
    };
    add(quendal::tr("Öffnen"), [this, fax] { open_fax(fax, short_date(fax)); });
    const QString direction = text_of(fax.value(QStringLiteral("direction")));
    // The fax's own direction wins; the current view decides only when the field is empty.
    const bool outbound = direction.isEmpty() ? direction_ == QLatin1String("outbound")
                                              : direction == QLatin1String("outbound");
    if (!outbound) {
        // A fax already filed gets another wording, but the same action.
        const bool filed = !text_of(fax.value(QStringLiteral("patfile"))).isEmpty();
        add(filed ? quendal::tr("Anderem Patienten zuordnen …") : quendal::tr("In die Akte des Patienten …"),
            [this, fax] { archive_fax(fax); });
        menu->addSeparator();
        add(quendal::tr("Vorschlag anzeigen"), [this, fax] { show_details(fax); });
        add(quendal::tr("Übersetzen"), [this, fax] { translate(fax); });
    } else {
        const QString status = text_of(fax.value(QStringLiteral("status")));
        // A fax that has ended without success can be sent again, one still waiting can be
        // cancelled. Any other status gets no further entry.
        if (status == QLatin1String("failed") || status == QLatin1String("cancelled"))
            add(quendal::tr("Erneut senden"), [this, fax] { retry_or_cancel(fax, true); });
        else if (status == QLatin1String("queued") || status == QLatin1String("retry"))
            add(quendal::tr("Senden abbrechen"), [this, fax] { retry_or_cancel(fax, false); });
    }
    return menu;
}

// busy_ is what the actions check; the rows merely show it. All rows are searched by id because
// the list may have been rebuilt since the action began. Each call with true needs one with false
// in the answer, or the fax stays locked.
void FaxTabUI::set_busy(const QString& id, bool busy)
{
    if (busy)
        busy_.insert(id);
    else
        busy_.remove(id);
    for (int i = 0; i < list_->count(); ++i)
        if (QWidget* row = row_widget(i); row && row->property("fax_id").toString() == id)
            row->setEnabled(!busy);
}

void FaxTabUI::open_fax(const QJsonObject& fax, const QString& date)
{
    const QString id = fax_id(fax);
    // A call turned away here emits no actionDone().
    if (id.isEmpty() || busy_.contains(id))
        return;
    set_busy(id, true);
    const qint64 number = id.toLongLong();
    WorkerKeeper::instance().run<shared::FaxPdf>(
        this, [number] { return shared::fax_pdf(number); },
        [this, id, fax, date](shared::FaxPdf r) {
            // The row is usable again before a message box can hold things up.
            set_busy(id, false);
            if (!r.ok())
                msg::warning(this,
                             quendal::tr("Das Fax kann nicht geöffnet werden:\n{0}").replace(QStringLiteral("{0}"), r.error),
                             quendal::tr("Fax"));
            else
                viewer::open_pdf(r.pdf, viewer_label(fax, date));
            Q_EMIT actionDone();
        });
}

// Lets the user pick a patient, then files the fax on the server. The suggestion merely fills in
// the picker; what counts is the patient chosen there.
void FaxTabUI::archive_fax(const QJsonObject& fax)
{
    const QString id = fax_id(fax);
    if (id.isEmpty() || busy_.contains(id))
        return;
    PickRequest pick;
    pick.title = quendal::tr("Fax in die Akte des Patienten");
    // With no suggestion cached this is an empty object.
    const QJsonObject suggestion = suggestions_.value(id);
    bool sure = false;
    pick.patient = suggested_patient(suggestion, &sure);
    if (!pick.patient.isEmpty()) {
        pick.extracted = text_of(suggestion.value(QStringLiteral("match_hint")));
        pick.note = sure ? quendal::tr("Vorschlag aus dem Fax") : quendal::tr("Unsicherer Vorschlag – bitte prüfen");
    }
    const std::optional<QJsonObject> chosen = pick_patient(this, pick);
    // No choice, or a patient without a number, ends the action before anything is sent or locked.
    if (!chosen)
        return;
    const QString patnum = text_of(chosen->value(QStringLiteral("patnum"))).trimmed();
    if (patnum.isEmpty())
        return;
    // Blank parts are filtered out so that no stray comma remains: "A" and "B" give "A, B", "A"
    // and "" give "A". With both blank, the message below names the patient number instead.
    const QString name = QStringList{text_of(chosen->value(QStringLiteral("name"))).trimmed(),
                                     text_of(chosen->value(QStringLiteral("prename"))).trimmed()}
                             .filter(QRegularExpression(QStringLiteral("\\S")))
                             .join(QStringLiteral(", "));
    set_busy(id, true);
    const qint64 number = id.toLongLong();
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [number, patnum] { return fax_archive(number, patnum); },
        [this, id, patnum, name](servcon::ApiReply r) {
            set_busy(id, false);
            if (!r.ok) {
                msg::warning(this, error_text(r), quendal::tr("Fax"));
            } else {
                msg::info(this,
                          quendal::tr("Das Fax liegt jetzt in den Dokumenten von {0}.")
                              .replace(QStringLiteral("{0}"), name.isEmpty() ? patnum : name),
                          quendal::tr("Fax"));
                // The unassigned view loses the filed fax, so the count is read along with the
                // page.
                load(true, false);
            }
            Q_EMIT actionDone();
        });
}

// Sends a fax again when `retry` is true and cancels it otherwise; locking and answer handling are
// the same for both.
void FaxTabUI::retry_or_cancel(const QJsonObject& fax, bool retry)
{
    const QString id = fax_id(fax);
    if (id.isEmpty() || busy_.contains(id))
        return;
    set_busy(id, true);
    const qint64 number = id.toLongLong();
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [number, retry] { return retry ? fax_retry(number) : fax_cancel(number); },
        [this, id](servcon::ApiReply r) {
            set_busy(id, false);
            if (!r.ok)
                msg::warning(this, error_text(r), quendal::tr("Fax"));
            // Done after a failure as well, since the status shown may be out of date by then. The
            // count is left to the next poll.
            load(false, false);
            update_service_status();
            Q_EMIT actionDone();
        });
}

// Opens the translation dialog for the fax id and locks nothing, so it works while another action
// on this fax is out. The sender's number goes into the title, with "Unbekannt" in place of a
// blank one.
void FaxTabUI::translate(const QJsonObject& fax)
{
    const QString id = fax_id(fax);
    if (id.isEmpty())
        return;
    QString number = text_of(fax.value(QStringLiteral("fax_number"))).trimmed();
    if (number.isEmpty())
        number = quendal::tr("Unbekannt");
    try {
        assist::open_translation(this, QString(), id, quendal::tr("Fax von {0}").replace(QStringLiteral("{0}"), number));
    } catch (const std::exception& e) {
        fax_log().error(QStringLiteral("open_translation: %1").arg(QString::fromUtf8(e.what())));
        msg::warning(this, quendal::tr("Das geht gerade nicht:\n{0}").replace(QStringLiteral("{0}"), QString::fromUtf8(e.what())),
                     quendal::tr("Fax"));
    }
}

} // namespace quendal::fax
