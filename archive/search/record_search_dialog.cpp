/*
 * Shows a window that searches documents and, when it has a patient number, also answers questions
 * and summarises new entries. The three actions take the same path: a start method clears the old
 * result, disables its button and takes a new token, a worker makes the blocking server call, and
 * an apply method fills the view if that token is still current. Result rows carry their JSON
 * record, which open_entry reads when a row is opened. show_record_search tracks one window per
 * owner, and closing a window drops the answers still on their way.
 */
#include "archive/search/record_search_dialog.h"

#include "archive/search/record_search_api.h"
#include "core/clock.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/shell/appearance.h"
#include "core/viewer_open.h"
#include "core/wheel_guard.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QEvent>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace quendal {

namespace {

// Each row keeps its JSON record under the first role and the label handed to the opener under the
// second.
constexpr int kRecordRole = Qt::UserRole;
constexpr int kLabelRole = Qt::UserRole + 1;
// Floor for the row width: a viewport that has not been laid out yet can report a width too small
// to wrap text in.
constexpr int kMinItemWidth = 300;
// Span in which a second request to open the same file is ignored.
constexpr qint64 kOpenGuardMs = 1000;

QString primary_style()
{
    return QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 4px;"
                          " padding: 5px 14px; }"
                          "QPushButton:disabled { background: #a5a6f6; }")
        .arg(QLatin1String(record_search::kPrimaryButton));
}

// Enter belongs to the field or list that has the focus, never to a
// default button of the dialog (a search would start again and empty the list).
QPushButton* plain_button(const QString& text, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    // A push button inside a QDialog is auto-default unless told otherwise, so both flags have to
    // be cleared.
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}

QPushButton* primary_button(const QString& text, QWidget* parent)
{
    QPushButton* b = plain_button(text, parent);
    b->setStyleSheet(primary_style());
    return b;
}

QTextBrowser* answer_area(QWidget* parent)
{
    auto* area = new QTextBrowser(parent);
    // Server text never leads anywhere: no link is followed.
    area->setOpenLinks(false);
    area->setOpenExternalLinks(false);
    return area;
}

QLabel* heading_label(QWidget* parent)
{
    auto* l = new QLabel(parent);
    // Set explicitly because a QLabel otherwise guesses the format and could render markup in the
    // text.
    l->setTextFormat(Qt::PlainText);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    l->hide();
    return l;
}

// Items show a label of their own: the delegate only places it over the
// item's rectangle. The styled delegate would build a full style option for
// every label at each layout pass, and push the item's data into it.
class EntryDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The view treats an item widget like an editor and may call this for the label; doing nothing
    // leaves the HTML as add_entry set it.
    void setEditorData(QWidget*, const QModelIndex&) const override {}
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        editor->setGeometry(option.rect);
    }
};

} // namespace

// Without a patient number just the search tab is built. The widgets of the other tabs are then
// not created, which is why start_ask, start_briefing and eventFilter test their pointers first.
RecordSearchDialog::RecordSearchDialog(QWidget* parent, const QString& patnum, const QString& label,
                                       DocumentOpener opener)
    : QDialog(parent),
      patnum_(patnum.trimmed()),
      label_(label),
      opener_(std::move(opener)),
      colors_(record_search::colors(appearance::is_dark()))
{
    setObjectName(QStringLiteral("RecordSearchDialog"));
    // With the number "17" and no label the header reads "Patient Nr. 17". Without a number the
    // header shows the general title, whatever the label is.
    if (label_.isEmpty() && !patnum_.isEmpty())
        label_ = quendal::tr("Patient Nr. {0}").replace(QStringLiteral("{0}"), patnum_);
    // Gives open_entry something to call in every case. The argument orders differ: the opener
    // takes the file first, the viewer takes the label first.
    if (!opener_)
        opener_ = [](const QString& file, const QString& l) { viewer::open_document(l, file, true); };
    setWindowTitle(patnum_.isEmpty() ? quendal::tr("Dokumente durchsuchen") : quendal::tr("Akte durchsuchen"));
    setModal(false);
    resize(760, 640);
    setMinimumSize(560, 420);

    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(QLatin1String(colors_.background)));
    pal.setColor(QPalette::WindowText, QColor(QLatin1String(colors_.text)));
    pal.setColor(QPalette::Base, QColor(QLatin1String(colors_.card)));
    pal.setColor(QPalette::Text, QColor(QLatin1String(colors_.text)));
    pal.setColor(QPalette::PlaceholderText, QColor(QLatin1String(colors_.secondary)));
    setPalette(pal);

    auto* layout = new QVBoxLayout(this);
    header_ = new QLabel(patnum_.isEmpty() ? quendal::tr("Dokumente durchsuchen") : label_, this);
    header_->setTextFormat(Qt::PlainText);
    QFont hf = header_->font();
    hf.setBold(true);
    hf.setPointSizeF(hf.pointSizeF() * 1.2);
    header_->setFont(hf);
    layout->addWidget(header_);

    tabs_ = new QTabWidget(this);
    tabs_->addTab(build_search_tab(), quendal::tr("Suchen"));
    if (!patnum_.isEmpty()) {
        tabs_->addTab(build_ask_tab(), quendal::tr("Fragen"));
        tabs_->addTab(build_briefing_tab(), quendal::tr("Überblick"));
    }
    layout->addWidget(tabs_, 1);

    notice_ = new QLabel(quendal::tr("Antworten und Zusammenfassungen stammen aus den angezeigten Quellen. Sie ersetzen "
                                     "nicht den Blick ins Dokument."),
                         this);
    notice_->setTextFormat(Qt::PlainText);
    notice_->setWordWrap(true);
    notice_->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colors_.secondary)));
    notice_->hide();
    layout->addWidget(notice_);
    // Index 0 is the search tab, which lists plain hits, so the notice on answers and summaries
    // appears from index 1 on. The search tab therefore has to stay first.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) { notice_->setVisible(index > 0); });

    guard_wheel(this);
    search_field_->setFocus();
}

// Makes the lists for hits, sources and briefing entries alike, so rows open and re-wrap the same
// way in each tab.
QListWidget* RecordSearchDialog::make_list()
{
    auto* list = new QListWidget(this);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setItemDelegate(new EntryDelegate(list));
    // The viewport is watched and not the list, because its width also changes when the vertical
    // scroll bar comes or goes.
    list->viewport()->installEventFilter(this);
    const auto open = [this](QListWidgetItem* item) { open_entry(item_record(item), item_label(item)); };
    // Depending on the platform style, one double click emits both signals. Both are needed, since
    // Enter gives just the activation; open_entry drops the repeat.
    connect(list, &QListWidget::itemActivated, this, open);
    connect(list, &QListWidget::itemDoubleClicked, this, open);
    return list;
}

QWidget* RecordSearchDialog::build_search_tab()
{
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    auto* row = new QHBoxLayout;
    search_field_ = new QLineEdit(page);
    search_field_->setPlaceholderText(quendal::tr("Suchbegriffe, z.B. Koloskopie oder \"Diabetes mellitus\""));
    search_field_->setClearButtonEnabled(true);
    row->addWidget(search_field_, 1);
    // The choice between archive and inbox exists just for a search without a patient; otherwise
    // scope_ stays unset and start_search sends no scope.
    if (patnum_.isEmpty()) {
        scope_ = new QComboBox(page);
        scope_->addItem(quendal::tr("Ganzes Archiv"), QStringLiteral("archive"));
        scope_->addItem(quendal::tr("Eingang (nicht zugeordnet)"), QStringLiteral("inbox"));
        row->addWidget(scope_);
    }
    search_button_ = primary_button(quendal::tr("Suchen"), page);
    row->addWidget(search_button_);
    layout->addLayout(row);

    status_ = new QLabel(quendal::tr("Alle Wörter müssen vorkommen. Teilwörter zählen, Groß- und Kleinschreibung ist egal."),
                         page);
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    status_->setObjectName(QStringLiteral("searchStatus"));
    layout->addWidget(status_);

    hits_ = make_list();
    layout->addWidget(hits_, 1);

    more_ = plain_button(quendal::tr("Weitere Dokumente durchsuchen"), page);
    more_->hide();
    layout->addWidget(more_);

    // Return starts a search even while the button is disabled by a running one. The newer token
    // then makes the earlier answer stale, so hits of two searches do not mix.
    connect(search_field_, &QLineEdit::returnPressed, this, &RecordSearchDialog::start_search);
    connect(search_button_, &QPushButton::clicked, this, &RecordSearchDialog::start_search);
    connect(more_, &QPushButton::clicked, this, &RecordSearchDialog::search_more);
    return page;
}

QWidget* RecordSearchDialog::build_ask_tab()
{
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    auto* row = new QHBoxLayout;
    question_ = new QLineEdit(page);
    question_->setPlaceholderText(quendal::tr("Frage an die Akte, z.B. Wann war die letzte Koloskopie?"));
    row->addWidget(question_, 1);
    ask_button_ = primary_button(quendal::tr("Fragen"), page);
    row->addWidget(ask_button_);
    layout->addLayout(row);

    ask_answer_ = answer_area(page);
    ask_answer_->setHtml(record_search::hint_html(
        quendal::tr("Die Frage wird nur aus den Dokumenten, Karteieinträgen und Notizen dieses Patienten beantwortet. "
                    "Jede Aussage nennt ihre Quelle."),
        colors_));
    layout->addWidget(ask_answer_, 2);
    ask_heading_ = heading_label(page);
    layout->addWidget(ask_heading_);
    ask_sources_ = make_list();
    // Shown by apply_ask once an answer names sources.
    ask_sources_->hide();
    layout->addWidget(ask_sources_, 3);

    connect(question_, &QLineEdit::returnPressed, this, &RecordSearchDialog::start_ask);
    connect(ask_button_, &QPushButton::clicked, this, &RecordSearchDialog::start_ask);
    return page;
}

QWidget* RecordSearchDialog::build_briefing_tab()
{
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(quendal::tr("Neu seit"), page));
    since_ = new QDateEdit(page);
    since_->setCalendarPopup(true);
    since_->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    // Read once, so that the latest allowed date and the default of 90 days earlier rest on the
    // same day even around midnight.
    const QDate today = clock().today();
    since_->setMaximumDate(today);
    since_->setDate(today.addDays(-90));
    row->addWidget(since_);
    row->addStretch(1);
    briefing_button_ = primary_button(quendal::tr("Zusammenfassen"), page);
    row->addWidget(briefing_button_);
    layout->addLayout(row);

    briefing_answer_ = answer_area(page);
    briefing_answer_->setHtml(record_search::hint_html(
        quendal::tr("Fasst zusammen, welche Dokumente, Karteieinträge und Notizen seit dem Stichtag dazugekommen sind."),
        colors_));
    layout->addWidget(briefing_answer_, 2);
    briefing_heading_ = heading_label(page);
    layout->addWidget(briefing_heading_);
    briefing_list_ = make_list();
    briefing_list_->hide();
    layout->addWidget(briefing_list_, 3);

    connect(briefing_button_, &QPushButton::clicked, this, &RecordSearchDialog::start_briefing);
    return page;
}

// ---------------------------------------------------------------- lists

QJsonObject RecordSearchDialog::item_record(const QListWidgetItem* item)
{
    // A null item gives an empty object, so callers need no check of their own.
    return item ? item->data(kRecordRole).toJsonObject() : QJsonObject();
}

QString RecordSearchDialog::item_label(const QListWidgetItem* item)
{
    return item ? item->data(kLabelRole).toString() : QString();
}

namespace {

int fit_width(const QListWidget* list)
{
    // A viewport of 600 pixels gives 596 and one of 250 gives 300. In the second case the right
    // edge is cut off, as the horizontal scroll bar is switched off.
    return std::max(list->viewport()->width() - 4, kMinItemWidth);
}

} // namespace

// Appends a row made of an item that holds the data and a label that shows it. The label renders
// html as rich text, so any escaping has to be done before the call.
void RecordSearchDialog::add_entry(QListWidget* list, const QString& html, const QString& tooltip,
                                   const QJsonObject& record, const QString& label)
{
    // Constructing the item with the list as parent appends it and makes the list its owner.
    auto* item = new QListWidgetItem(list);
    item->setData(kRecordRole, record);
    item->setData(kLabelRole, label);
    if (!tooltip.isEmpty())
        item->setToolTip(tooltip);
    auto* text = new QLabel(list->viewport());
    text->setTextFormat(Qt::RichText);
    text->setTextInteractionFlags(Qt::NoTextInteraction);
    text->setWordWrap(true);
    text->setText(html);
    // Clicks, double clicks and tooltips belong to the list item.
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    // With word wrap the height depends on the width, so the width is fixed first and the height
    // derived from it. The item does not take its size from the label and needs the explicit hint.
    const int w = fit_width(list);
    text->setFixedWidth(w);
    item->setSizeHint(QSize(w, text->heightForWidth(w)));
    // The list takes ownership of the label, so clear() removes it along with its item.
    list->setItemWidget(item, text);
}

// Re-wraps the rows to the current viewport width. Without it, labels would keep the width they
// were created with and be cut off or leave a gap.
void RecordSearchDialog::refit(QListWidget* list)
{
    const int w = fit_width(list);
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        QWidget* text = list->itemWidget(item);
        // A resize that changes just the height, or moves between widths below the floor, leaves w
        // as it was and costs no new text layout.
        if (!text || text->width() == w)
            continue;
        text->setFixedWidth(w);
        item->setSizeHint(QSize(w, text->heightForWidth(w)));
    }
}

bool RecordSearchDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize) {
        // Lists of tabs that were not built are null and skipped. The event still goes to the base
        // class, so the viewport handles its own resize as usual.
        for (QListWidget* list : {hits_, ask_sources_, briefing_list_})
            if (list && watched == list->viewport())
                refit(list);
    }
    return QDialog::eventFilter(watched, event);
}

void RecordSearchDialog::open_entry(const QJsonObject& entry, const QString& label)
{
    // Entries without a document to open end here and leave the repeat guard untouched.
    if (!record_search::opens_document(entry))
        return;
    const QString file = json_text(entry.value(QStringLiteral("file"))).trimmed();
    const qint64 now = clock().now_msecs();
    // The same file is dropped after 400 ms and opened again after 1000 ms, while another file
    // opens at once. A dropped request does not renew the time, so repeated clicks cannot block a
    // file for longer than the span.
    if (file == last_file_ && now - last_open_ms_ < kOpenGuardMs)
        return;
    // Noted before the call, so that a second signal arriving while opener_ runs an event loop of
    // its own is already recognised as a repeat.
    last_file_ = file;
    last_open_ms_ = now;
    opener_(file, label);
}

// ---------------------------------------------------------------- search

void RecordSearchDialog::start_search()
{
    const QString q = search_field_->text().trimmed();
    // The length is taken after trimming, so " a " counts as one character. A refused term leaves
    // the earlier hits and the paging position as they were.
    if (q.size() < 2) {
        status_->setText(quendal::tr("Bitte einen Suchbegriff mit mindestens zwei Zeichen eingeben."));
        return;
    }
    // Term and scope are kept as they are now, so search_more continues this search even when the
    // field or the box has been changed since.
    query_ = q;
    scope_value_ = scope_ ? scope_->currentData().toString() : QString();
    // Counts and position build up from page to page and have to be reset together with the list.
    counts_ = {};
    next_ = QJsonValue();
    hits_->clear();
    more_->hide();
    search_button_->setEnabled(false);
    status_->setText(quendal::tr("Suche läuft …"));
    run_search(QJsonValue());
}

void RecordSearchDialog::search_more()
{
    // Without a position, run_search would fetch the first page again and append its hits a second
    // time.
    if (next_.isNull() || next_.isUndefined())
        return;
    more_->setEnabled(false);
    status_->setText(quendal::tr("Suche läuft …"));
    run_search(next_);
}

void RecordSearchDialog::run_search(const QJsonValue& before_id)
{
    // A new token outdates the answer to any earlier request, be it a first page or a
    // continuation.
    const quint64 token = search_token_.next();
    // The first function works on copies and reads no member, so edits in the dialog cannot reach
    // a running request. The second checks the token before it touches the view.
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this,
        [q = query_, patnum = patnum_, scope = scope_value_, before_id] {
            return servcon::search_documents(q, patnum, scope, 50, before_id);
        },
        [this, token](servcon::ApiReply reply) {
            if (search_token_.is_current(token))
                apply_search(reply);
        });
}

void RecordSearchDialog::apply_search(const servcon::ApiReply& reply)
{
    // Restored before the outcome is looked at, so a failed request leaves the dialog usable.
    // Stale answers do not get this far; the newer request restores the buttons.
    search_button_->setEnabled(true);
    more_->setEnabled(true);
    // A reply that is no JSON object counts as failed even without an error and gets the general
    // text. next_ is left alone, so after a failed continuation the button asks for the same page
    // again.
    if (reply.is_error() || !reply.value.isObject()) {
        const QString error = reply.is_error() ? reply.error() : QString();
        status_->setText(error.isEmpty() ? quendal::tr("Die Suche ist fehlgeschlagen.") : error);
        Q_EMIT search_answered();
        return;
    }
    const QJsonObject answer = reply.object();
    const QJsonArray results = answer.value(QStringLiteral("results")).toArray();
    const bool archive_wide = patnum_.isEmpty();
    // Painting is paused while the rows are added, so the list does not redraw for each one.
    hits_->setUpdatesEnabled(false);
    for (const QJsonValue& v : results) {
        const QJsonObject hit = v.toObject();
        add_entry(hits_, record_search::hit_html(hit, archive_wide, colors_), record_search::hit_tooltip(hit), hit,
                  record_search::hit_label(hit));
    }
    hits_->setUpdatesEnabled(true);
    // count and scanned add up over the pages, while the other figures are taken from the latest
    // answer. Pages of 50 and 12 hits give a count of 62, but total_hits is what the second answer
    // reports.
    counts_.count += results.size();
    counts_.scanned += answer.value(QStringLiteral("scanned")).toInteger(0);
    counts_.truncated = json_truthy(answer.value(QStringLiteral("truncated")));
    counts_.total_hits = answer.value(QStringLiteral("total_hits")).toInteger(0);
    const QJsonObject index = answer.value(QStringLiteral("index")).toObject();
    counts_.pending = index.value(QStringLiteral("pending")).toInteger(0);
    counts_.waiting_ocr = index.value(QStringLiteral("waiting_ocr")).toInteger(0);
    // A truthy "complete" ends the paging even if the answer also names a next position.
    next_ = json_truthy(answer.value(QStringLiteral("complete"))) ? QJsonValue()
                                                                  : answer.value(QStringLiteral("next_before_id"));
    // A missing key and an empty string become null too, so that one null test decides whether the
    // button is shown.
    if (next_.isUndefined() || (next_.isString() && next_.toString().isEmpty()))
        next_ = QJsonValue();
    counts_.more = !next_.isNull();
    more_->setVisible(counts_.more);
    status_->setText(record_search::status_text(counts_));
    // Emitted last, when list, counts and status already show the answer.
    Q_EMIT search_answered();
}

// ---------------------------------------------------------------- ask

void RecordSearchDialog::start_ask()
{
    // The field is missing in a window without a patient number.
    if (!question_)
        return;
    const QString q = question_->text().trimmed();
    if (q.size() < 3) {
        ask_answer_->setHtml(record_search::hint_html(quendal::tr("Bitte eine Frage eingeben."), colors_));
        return;
    }
    ask_button_->setEnabled(false);
    // The old sources go before the request starts, so they never stand beneath the answer to
    // another question.
    ask_sources_->clear();
    ask_sources_->hide();
    ask_heading_->hide();
    ask_answer_->setHtml(record_search::hint_html(
        quendal::tr("Die Akte wird durchsucht und die Antwort formuliert. Das kann bis zu einer Minute dauern …"),
        colors_));
    // Each action has its own token, so a question, a search and a briefing can run side by side
    // without outdating one another.
    const quint64 token = ask_token_.next();
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [patnum = patnum_, q] { return servcon::ask_record(patnum, q); },
        [this, token](servcon::ApiReply reply) {
            if (ask_token_.is_current(token))
                apply_ask(reply);
        });
}

void RecordSearchDialog::apply_ask(const servcon::ApiReply& reply)
{
    ask_button_->setEnabled(true);
    if (reply.is_error() || !reply.value.isObject()) {
        const QString error = reply.is_error() ? reply.error() : QString();
        // The source list was emptied and hidden by start_ask, so the error stands alone.
        ask_answer_->setHtml(record_search::error_html(
            error.isEmpty() ? quendal::tr("Die Frage konnte nicht beantwortet werden.") : error, colors_));
        Q_EMIT ask_answered();
        return;
    }
    const QJsonObject answer = reply.object();
    ask_answer_->setHtml(record_search::answer_html(answer, false, colors_));
    const QJsonArray sources = answer.value(QStringLiteral("sources")).toArray();
    // An answer without sources shows neither heading nor list, leaving the room to the text.
    ask_sources_->setVisible(!sources.isEmpty());
    ask_heading_->setVisible(!sources.isEmpty());
    ask_heading_->setText(record_search::sources_heading(sources));
    for (const record_search::Entry& e : record_search::source_entries(sources, colors_))
        add_entry(ask_sources_, e.html, record_search::hit_tooltip(e.record), e.record, e.label);
    Q_EMIT ask_answered();
}

// ---------------------------------------------------------------- overview

void RecordSearchDialog::start_briefing()
{
    if (!briefing_button_)
        return;
    // The field shows day first, the request takes year first. This string also travels to
    // apply_briefing, because the date can be edited before the answer arrives.
    const QString since = since_->date().toString(QStringLiteral("yyyy-MM-dd"));
    briefing_button_->setEnabled(false);
    briefing_list_->clear();
    briefing_list_->hide();
    briefing_heading_->hide();
    briefing_answer_->setHtml(record_search::hint_html(quendal::tr("Die neuen Einträge werden zusammengefasst …"), colors_));
    const quint64 token = briefing_token_.next();
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [patnum = patnum_, since] { return servcon::get_briefing(patnum, since, true); },
        [this, token, since](servcon::ApiReply reply) {
            if (briefing_token_.is_current(token))
                apply_briefing(reply, since);
        });
}

void RecordSearchDialog::apply_briefing(const servcon::ApiReply& reply, const QString& asked_since)
{
    briefing_button_->setEnabled(true);
    if (reply.is_error() || !reply.value.isObject()) {
        const QString error = reply.is_error() ? reply.error() : QString();
        briefing_answer_->setHtml(record_search::error_html(
            error.isEmpty() ? quendal::tr("Der Überblick konnte nicht erstellt werden.") : error, colors_));
        Q_EMIT briefing_answered();
        return;
    }
    const QJsonObject answer = reply.object();
    // The date named by the server wins over the one asked for, which fills in when the key is
    // missing or blank.
    QString since = json_text(answer.value(QStringLiteral("since"))).trimmed();
    if (since.isEmpty())
        since = asked_since;
    const QJsonArray items = answer.value(QStringLiteral("items")).toArray();
    // No items is a normal result and no error. Heading and list stay hidden, as start_briefing
    // left them.
    if (items.isEmpty()) {
        briefing_answer_->setHtml(record_search::hint_html(record_search::nothing_new(since), colors_));
        Q_EMIT briefing_answered();
        return;
    }
    QString html = record_search::answer_html(answer, true, colors_);
    // The hint joins the HTML before it is shown, because setHtml replaces the whole content. It
    // is given the number of sources and the number of items.
    if (json_truthy(answer.value(QStringLiteral("omitted"))))
        html += record_search::hint_html(
            record_search::omitted_hint(answer.value(QStringLiteral("sources")).toArray().size(), items.size()), colors_);
    briefing_answer_->setHtml(html);
    for (const record_search::Entry& e : record_search::overview_entries(answer, colors_))
        add_entry(briefing_list_, e.html, record_search::hit_tooltip(e.record), e.record, e.label);
    // Counts the items in the answer; the rows themselves come from overview_entries.
    briefing_heading_->setText(record_search::overview_heading(since, items.size()));
    briefing_heading_->show();
    briefing_list_->show();
    Q_EMIT briefing_answered();
}

// ---------------------------------------------------------------- closing

void RecordSearchDialog::drop_pending()
{
    // The workers are not stopped by this. Their calls run on to the end or the time limit, and
    // the token check then discards what they bring.
    search_token_.invalidate();
    ask_token_.invalidate();
    briefing_token_.invalidate();
}

// Reached through accept(), reject() and the Escape key. QDialog::closeEvent can lead here as
// well, so one close may drop the tokens twice, which changes nothing further.
void RecordSearchDialog::done(int result)
{
    drop_pending();
    QDialog::done(result);
}

void RecordSearchDialog::closeEvent(QCloseEvent* event)
{
    drop_pending();
    QDialog::closeEvent(event);
}

// ---------------------------------------------------------------- one per owner

namespace {

// Maps an owner to its window. The QPointer turns null when the window is deleted, so an entry can
// outlive it without dangling. Owners serve as keys by address alone, and callers without an owner
// share the null key.
QHash<const QObject*, QPointer<RecordSearchDialog>>& open_windows()
{
    static QHash<const QObject*, QPointer<RecordSearchDialog>> windows;
    return windows;
}

} // namespace

// Returns the owner's visible window if it shows the same patient, ignoring the label and opener
// of this call; otherwise it replaces the window. The result deletes itself on closing, so a
// caller that keeps it needs a QPointer.
RecordSearchDialog* show_record_search(QWidget* owner, const QString& patnum, const QString& label,
                                       DocumentOpener opener)
{
    auto& windows = open_windows();
    // Clears dead entries of every owner, so the map does not grow with each window. erase already
    // returns the next position, so the iterator advances in one branch alone.
    for (auto it = windows.begin(); it != windows.end();)
        it = it->isNull() ? windows.erase(it) : std::next(it);
    QPointer<RecordSearchDialog> open = windows.value(owner);
    // The dialog stores its number trimmed, so the argument is trimmed as well: " 17 " finds the
    // window for "17".
    if (open && open->isVisible() && open->patnum() == patnum.trimmed()) {
        open->raise();
        open->activateWindow();
        return open;
    }
    // Left here are a window for another patient and one that is hidden.
    if (open) {
        open->setAttribute(Qt::WA_DeleteOnClose);
        open->close();
    }
    auto* w = new RecordSearchDialog(owner, patnum, label, std::move(opener));
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->setModal(false);
    // Overwrites the owner's old entry, whose window may still be waiting for its deferred
    // deletion.
    windows.insert(owner, w);
    w->show();
    w->raise();
    w->activateWindow();
    return w;
}

} // namespace quendal
