/*
 * Shows the documents of one patient in a table, keeps the table current and opens documents or
 * tags them on a click. createPatTable loads the list, and a timer regularly checks for changes;
 * both use a PatientFilesWorker, whose answer ends in fill when rows have to be replaced. A load
 * deletes a running check, and no check starts while a load runs, so the two do not overwrite each
 * other. rows_ runs parallel to the table rows and supplies file name, id and tags for clicks and
 * menus. Failures appear in a line above the table while the rows stay.
 */
#include "patient/window/patient_files.h"

#include "core/shell/appearance.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/viewer_open.h"
#include "core/ui/failure_label.h"
#include "core/worker_keeper.h"
#include "patient/colortag/colortag.h"

#include <QAction>
#include <QCursor>
#include <QEvent>
#include <QFile>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace quendal::patient_files {

// A blank number counts as a patient without documents: the answer is a successful empty list, and
// no request is sent.
servcon::ApiReply fetch(const QString& patnum)
{
    if (patnum.trimmed().isEmpty()) {
        servcon::ApiReply none;
        none.ok = true;
        none.value = QJsonArray();
        return none;
    }
    return servcon::send_request("GET", QStringLiteral("patfiles/") + encode_segment(patnum.trimmed()))
        .expect(servcon::Expect::Array);
}

servcon::ApiReply read_detail(const QString& filename)
{
    return servcon::get_json(QStringLiteral("fileinfo"), encode_segment(filename), servcon::Expect::Object);
}

// "2024-03-05T10:15:00" is cut at the T and becomes "05.03.2024". Text that is no such date is
// shown unchanged rather than lost.
QString display_date(const QJsonValue& date)
{
    const QString raw = json_text(date);
    const QDate d = QDate::fromString(raw.section(QLatin1Char('T'), 0, 0), QStringLiteral("yyyy-MM-dd"));
    return d.isValid() ? d.toString(QStringLiteral("dd.MM.yyyy")) : raw;
}

// The T is replaced by a space before parsing, so "2024-03-05T10:15:00" is read as "2024-03-05
// 10:15:00". Entries in another form, such as a date without a time, are passed over; if none can
// be read, the result is empty.
std::optional<QDateTime> newest_date(const QJsonArray& documents)
{
    std::optional<QDateTime> newest;
    for (const QJsonValue& v : documents) {
        const QStringList parts = v.toObject().value(QStringLiteral("date")).toString().split(QLatin1Char('T'));
        const QDateTime t = QDateTime::fromString(parts.join(QLatin1Char(' ')), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        if (t.isValid() && (!newest || t > *newest))
            newest = t;
    }
    return newest;
}

// With 5 rows shown and 6 documents in the answer the list is refilled and `created` stays unset.
// With 5 and 5 the newest date decides: it must be later than the given one, and it is handed back
// so that the same answer does not cause a refill again.
CheckDecision check_decision(int shown_rows, const QJsonArray& answer, const QDateTime& created)
{
    CheckDecision d;
    if (shown_rows != answer.size()) {
        d.refill = true;
        return d;
    }
    const std::optional<QDateTime> newest = newest_date(answer);
    if (newest && *newest > created) {
        d.refill = true;
        d.created = newest;
    }
    return d;
}

} // namespace quendal::patient_files

namespace quendal {

namespace {

constexpr int kColumns = 9;
constexpr int kRowHeight = 65;

// The fourth number is the alpha value: the plain row colours are translucent and let the table's
// background image show through, while the hover colour is opaque.
QColor row_colour(int row, bool hovered, bool dark)
{
    if (hovered)
        return dark ? QColor(80, 80, 90) : QColor(200, 200, 210);
    if (row % 2 == 0)
        return dark ? QColor(45, 45, 45, 51) : QColor(255, 255, 255, 77);
    return dark ? QColor(40, 40, 40, 77) : QColor(248, 248, 248, 102);
}

// With ItemIsEnabled as the only flag a cell can be clicked but neither selected nor edited.
QTableWidgetItem* text_item(const QString& text)
{
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    item->setFlags(Qt::ItemIsEnabled);
    return item;
}

} // namespace

PatientFilesWorker::PatientFilesWorker(const QString& patnum, QObject* parent, TagsWanted tags_wanted)
    : QObject(parent), patnum_(patnum), tags_wanted_(std::move(tags_wanted))
{
}

// The job captures copies and not `this`, because the owner may delete this object while the job
// is still running. One start ends in either files_loaded or load_failed.
void PatientFilesWorker::start()
{
    struct Answer {
        servcon::ApiReply files;
        QHash<int, QJsonArray> tags;
    };
    const QString n = patnum_;
    const TagsWanted wanted = tags_wanted_;
    WorkerKeeper::instance().run<Answer>(
        this,
        [n, wanted] {
            Answer a;
            a.files = patient_files::fetch(n);
            const QJsonArray files = a.files.value.toArray();
            // Tags cost a second request, so they are read only after a successful list and when
            // the predicate asks for them. Without a predicate there are none.
            if (a.files.ok && wanted && wanted(files)) {
                // With the list, so that no request waits on the GUI thread.
                QList<int> ids;
                // toInt gives 0 for a missing id, and 0 stands for "no document" throughout this
                // code, so such entries are left out.
                for (const QJsonValue& v : files)
                    if (const int id = v.toObject().value(QStringLiteral("id")).toInt(); id != 0)
                        ids.append(id);
                a.tags = colortag::load_color_tags_for_items(QString::fromLatin1(colortag::PATFILE), ids);
            }
            return a;
        },
        [this](const Answer& a) {
            // Must be set before the signal, since the connected code takes the tags from this
            // object while handling files_loaded.
            tags_ = a.tags;
            if (a.files.ok)
                Q_EMIT files_loaded(a.files.value.toArray());
            else
                Q_EMIT load_failed(a.files.error());
        });
}

// No documents are loaded here; that waits for a number and createPatTable. The early start value
// of created_ lets the first check accept practically any dated document as newer.
PatientTabUI::PatientTabUI(QWidget* parent)
    : QWidget(parent), created_(QDate(1900, 1, 1), QTime(0, 0, 0)), dark_(appearance::is_dark())
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    failure_ = quendal::failure_label(this);
    layout->addWidget(failure_);
    table_ = new QTableWidget(0, kColumns, this);
    table_->horizontalHeader()->hide();
    table_->verticalHeader()->hide();
    table_->setShowGrid(false);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setFocusPolicy(Qt::NoFocus);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setCursor(Qt::PointingHandCursor);
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(kRowHeight);
    QHeaderView* h = table_->horizontalHeader();
    for (int c : {0, 1, 2, kTagColumn})
        h->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    h->setSectionResizeMode(3, QHeaderView::Fixed);
    table_->setColumnWidth(3, 60);
    for (int c : {4, 5, 6, 7})
        h->setSectionResizeMode(c, QHeaderView::Stretch);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    // Without tracking, Qt reports mouse moves only while a button is held, and the hover colour
    // would not follow the pointer. The events arrive at the viewport, so the filter sits there
    // and not on the table.
    table_->setMouseTracking(true);
    table_->viewport()->setMouseTracking(true);
    table_->viewport()->installEventFilter(this);

    const QString mark = appearance::themed_image(QStringLiteral("watermark.svg"));
    if (QFile::exists(mark))
        table_->setStyleSheet(QStringLiteral("QTableWidget { background-image: url(%1); background-position: center;"
                                             " background-repeat: no-repeat; background-attachment: fixed; }")
                                  .arg(mark));
    layout->addWidget(table_);

    connect(table_, &QTableWidget::cellClicked, this, &PatientTabUI::cell_clicked);
    connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // The position is in viewport coordinates, as rowAt expects. Below the last row it returns
        // -1, and no menu opens.
        const int row = table_->rowAt(pos.y());
        if (row < 0)
            return;
        if (QMenu* m = tag_menu(row))
            m->popup(QCursor::pos());
    });

    // The timer runs from the start; its ticks do nothing as long as no patient number is set.
    check_timer_ = new QTimer(this);
    check_timer_->setInterval(interval_ms("patient.files_check", 30000));
    connect(check_timer_, &QTimer::timeout, this, &PatientTabUI::check_for_changes);
    check_timer_->start();
}

// Returns before the documents are there. For the same patient the old rows stay visible until the
// answer arrives; `filled` is emitted after a failure too, so a listener is not left waiting.
void PatientTabUI::createPatTable()
{
    // A newer load supersedes the running one, and a check started for the
    // previous list must not replace this one.
    delete load_worker_.data();
    delete check_worker_.data();
    // Another patient: the previous one's documents go at once, so none of
    // them can be opened under the new name while the list loads.
    if (patnum.trimmed() != shown_patnum_) {
        hover_row_ = -1;
        table_->clearContents();
        table_->setRowCount(0);
        rows_.clear();
        shown_patnum_ = patnum.trimmed();
    }
    auto* w = new PatientFilesWorker(patnum, this, [](const QJsonArray&) { return true; });
    load_worker_ = w;
    connect(w, &PatientFilesWorker::files_loaded, this, [this, w](const QJsonArray& files) {
        // Cleared first, because a set load_worker_ makes check_for_changes give up. The worker is
        // still emitting its signal, so it is released with deleteLater, and its tags can still be
        // read below.
        load_worker_ = nullptr;
        w->deleteLater();
        fill(files, w->tags());
    });
    // A failed load says so; the rows are this patient's (another
    // patient's went above) and stay.
    connect(w, &PatientFilesWorker::load_failed, this, [this, w](const QString& error) {
        load_worker_ = nullptr;
        w->deleteLater();
        show_failure(error);
        Q_EMIT filled();
    });
    w->start();
}

// Only one check runs at a time, and none while a load is under way, whose answer is fresh anyway.
void PatientTabUI::check_for_changes()
{
    if (check_worker_ || load_worker_ || patnum.trimmed().isEmpty())
        return;
    // The tags only when the answer will refill the list.
    const int rows = table_->rowCount();
    // The predicate runs off the GUI thread, so it gets copies and does not touch the table. It
    // applies the same check_decision as on_check_answer; as a load would delete this check, rows
    // and date are still the same then, and the tags are there exactly when the list is refilled.
    const QDateTime created = created_;
    auto* w = new PatientFilesWorker(patnum, this, [rows, created](const QJsonArray& files) {
        return patient_files::check_decision(rows, files, created).refill;
    });
    check_worker_ = w;
    connect(w, &PatientFilesWorker::files_loaded, this, [this, w](const QJsonArray& files) {
        check_worker_ = nullptr;
        w->deleteLater();
        on_check_answer(files, w->tags());
    });
    connect(w, &PatientFilesWorker::load_failed, this, [this, w](const QString& error) {
        check_worker_ = nullptr;
        w->deleteLater();
        show_failure(error);
        // An empty answer leaves the rows alone but still leads to check_finished.
        on_check_answer(std::nullopt, {});
    });
    w->start();
}

void PatientTabUI::on_check_answer(const std::optional<QJsonArray>& answer, const QHash<int, QJsonArray>& tags)
{
    // A failed check keeps the rows: only a real answer replaces them. A
    // good answer ends an error line, also when the rows stay as they are.
    if (answer) {
        failure_->hide();
        const patient_files::CheckDecision d = patient_files::check_decision(table_->rowCount(), *answer, created_);
        // Moved forward so that the next check compares with this date. A refill caused only by a
        // different count leaves created_ as it was.
        if (d.created)
            created_ = *d.created;
        if (d.refill)
            fill(*answer, tags);
    }
    Q_EMIT check_finished();
}

void PatientTabUI::show_failure(const QString& text)
{
    failure_->setText(text);
    failure_->show();
}

// Replaces the whole table. rows_ gets one entry per table row in the same order, which is what
// lets a row number from a click lead to its document.
void PatientTabUI::fill(const QJsonArray& documents, const QHash<int, QJsonArray>& tags)
{
    // The old hover index would mean another document after the refill. The highlight returns with
    // the next mouse move.
    hover_row_ = -1;
    failure_->hide();

    table_->clearContents();
    table_->setRowCount(int(documents.size()));
    rows_.clear();
    int r = 0;
    for (const QJsonValue& v : documents) {
        const QJsonObject doc = v.toObject();
        Row row;
        row.file = json_text(doc.value(QStringLiteral("file")));
        row.id = doc.value(QStringLiteral("id")).toInt();
        // Tags are looked up by document id; a document without tags gets an empty array and thus
        // an empty tag cell.
        row.tags = tags.value(row.id);
        rows_.append(row);

        table_->setItem(r, 0, text_item(patient_files::display_date(doc.value(QStringLiteral("date")))));
        table_->setItem(r, 1, text_item(json_text(doc.value(QStringLiteral("source")))));
        table_->setItem(r, 2, text_item(json_text(doc.value(QStringLiteral("sender")))));
        auto* symbol = text_item(QStringLiteral("📄"));
        QFont f = symbol->font();
        f.setPointSize(24);
        symbol->setFont(f);
        symbol->setTextAlignment(Qt::AlignCenter);
        table_->setItem(r, 3, symbol);
        table_->setItem(r, 4, text_item(json_text(doc.value(QStringLiteral("client")))));
        table_->setItem(r, 5, text_item(json_text(doc.value(QStringLiteral("specialization")))));
        table_->setItem(r, 6, text_item(json_text(doc.value(QStringLiteral("diagnose")))));
        table_->setItem(r, 7, text_item(json_text(doc.value(QStringLiteral("desc")))));
        QStringList icons, names;
        for (const QJsonValue& t : row.tags) {
            icons.append(colortag::icon_of(t.toObject()));
            names.append(t.toObject().value(QStringLiteral("name")).toString());
        }
        auto* tag_cell = text_item(icons.join(QLatin1Char(' ')));
        tag_cell->setTextAlignment(Qt::AlignCenter);
        tag_cell->setToolTip(colortag::plain_tooltip(names.join(QStringLiteral(", "))));
        table_->setItem(r, kTagColumn, tag_cell);
        // Comes after the cells are set, since paint_row colours only cells that exist.
        paint_row(r);
        ++r;
    }
    Q_EMIT filled();
}

QString PatientTabUI::row_file(int row) const
{
    return row >= 0 && row < rows_.size() ? rows_[row].file : QString();
}

// 0 means that the row does not exist or its document has no id; tag_menu then offers no menu.
int PatientTabUI::row_id(int row) const
{
    return row >= 0 && row < rows_.size() ? rows_[row].id : 0;
}

// The tag column opens the tag menu at the pointer; a click in another column opens the document.
void PatientTabUI::cell_clicked(int row, int column)
{
    table_->clearSelection();
    if (row < 0 || row >= rows_.size())
        return;
    if (column == kTagColumn) {
        if (QMenu* m = tag_menu(row))
            m->popup(QCursor::pos());
        return;
    }
    openfile(rows_[row].file);
}

// The details are read before opening, and the caller waits for them. A 404 ends quietly, other
// failures go to the error line. If the details name no file, the name passed in is used.
void PatientTabUI::openfile(const QString& filename)
{
    if (filename.isEmpty())
        return;
    const servcon::ApiReply detail = patient_files::read_detail(filename);
    if (!detail.ok) {
        if (detail.http_status != 404)
            show_failure(detail.error());
        return;
    }
    const QJsonObject info = detail.object();
    if (info.isEmpty())
        return;
    QString file = json_text(info.value(QStringLiteral("file")));
    if (file.isEmpty())
        file = filename;
    viewer::open_document(json_text(info.value(QStringLiteral("client"))), file, true);
}

// Returns an empty text on success and otherwise the message for the caller to show. Unlike
// PatientTabUI::openfile it does not fall back on the given name: details without a file count as
// not found.
QString open_patfile(const QString& filename)
{
    if (filename.isEmpty())
        return quendal::tr("Dokument nicht gefunden");
    // Only the server's "not there" is a missing document; a failed read
    // says why.
    const servcon::ApiReply detail = patient_files::read_detail(filename);
    if (!detail.ok && detail.http_status != 404)
        return detail.error();
    // A 404 continues with an empty object and so ends in the same "not found" text as details
    // without a file name.
    const QJsonObject info = detail.ok ? detail.object() : QJsonObject();
    const QString file = json_text(info.value(QStringLiteral("file")));
    if (file.isEmpty())
        return quendal::tr("Dokument nicht gefunden");
    viewer::open_document(json_text(info.value(QStringLiteral("client"))), file, true);
    return {};
}

// Callers must expect null: there is no menu without a document id, after a failed read or when no
// tags are defined. The tags are read for every opening, and the previous menu is deleted only
// after that succeeded.
QMenu* PatientTabUI::tag_menu(int row)
{
    const int id = row_id(row);
    if (id == 0)
        return nullptr;
    const servcon::ApiReply read = colortag::fetch_tags();
    if (!read.ok || read.value.toArray().isEmpty())
        return nullptr;
    delete menu_.data();
    auto* m = new QMenu(this);
    menu_ = m;
    m->setStyleSheet(colortag::menu_style(dark_));
    QAction* title = m->addAction(quendal::tr("🏷️ Farbtags"));
    title->setEnabled(false);
    m->addSeparator();
    colortag::add_tag_entries(m, read.value.toArray(), rows_[row].tags);
    // The document id is captured, not the row: a refill while the menu is open may put another
    // document in that row.
    connect(m, &QMenu::triggered, this, [this, id](QAction* a) { choose_tag(id, a); });
    return m;
}

// Entries without data are no tags and are ignored. `assigned` is the state the menu was built
// with, and toggle works from it. After a success the list is loaded again, so the icons come from
// the server and are not changed locally.
void PatientTabUI::choose_tag(int document_id, const QAction* action)
{
    if (!action->data().isValid())
        return;
    const colortag::EntryData d = colortag::entry_data(action);
    if (const servcon::ApiReply r = colortag::toggle(d.tag_id, d.assigned, QString::fromLatin1(colortag::PATFILE), document_id);
        r.ok)
        createPatTable();
    else
        show_failure(r.error());
}

// Watches only the viewport: a move gives the row under the pointer, or -1 below the last one, and
// leaving clears the highlight. The event goes on to the table.
bool PatientTabUI::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == table_->viewport()) {
        if (event->type() == QEvent::MouseMove)
            set_hover_row(table_->rowAt(static_cast<QMouseEvent*>(event)->position().toPoint().y()));
        else if (event->type() == QEvent::Leave)
            set_hover_row(-1);
    }
    return QWidget::eventFilter(watched, event);
}

// Repaints just the two rows concerned. hover_row_ must change before the old row is painted,
// because paint_row compares with it and would otherwise keep the highlight there.
void PatientTabUI::set_hover_row(int row)
{
    if (row == hover_row_)
        return;
    const int old = hover_row_;
    hover_row_ = row;
    paint_row(old);
    paint_row(row);
}

void PatientTabUI::paint_row(int row)
{
    // Accepts -1 for "no row", so set_hover_row can pass old and new values without checking them.
    if (row < 0 || row >= table_->rowCount())
        return;
    const QColor c = row_colour(row, row == hover_row_, dark_);
    for (int col = 0; col < kColumns; ++col)
        if (QTableWidgetItem* it = table_->item(row, col))
            it->setBackground(c);
}

} // namespace quendal
