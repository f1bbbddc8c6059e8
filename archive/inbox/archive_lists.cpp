/*
 * Shows server lists of documents page by page and keeps them fresh by polling. A shared base
 * reads a head (count and first entry) on a worker, builds the page chooser from it, then reads
 * the chosen page and lets the subclass turn each entry into a row. Subclasses say what to read
 * through source(), which is evaluated before the worker starts, so the worker touches no widget.
 * Two job counters sort out late answers: start_job_ for the selected list, page_job_ for the
 * page. A subclass constructor must create its own widgets before calling rebuild_pages or
 * restart, as both call back into it.
 */
#include "archive/inbox/archive_lists.h"
#include "core/ui/failure_label.h"
#include "core/ui/load_slot.h"

#include "core/clock.h"
#include "core/session/config.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"
#include "core/messages.h"
#include "core/net/shared_reads.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/viewer_open.h"
#include "core/wheel_guard.h"
#include "core/ui/fit.h"
#include "core/ui/labels.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonValue>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace quendal {

namespace archive_lists {

// Cuts the time off and turns the parts round: "2024-03-05T10:15:00" gives "05.03.2024". "created"
// stands in only when "date" is null or missing; text without exactly three parts gives an empty
// string.
QString entry_date_text(const QJsonObject& entry)
{
    QJsonValue value = entry.value(QStringLiteral("date"));
    if (value.isNull() || value.isUndefined())
        value = entry.value(QStringLiteral("created"));
    if (!value.isString())
        return {};
    const QString day = value.toString().section(QLatin1Char('T'), 0, 0);
    const QStringList parts = day.split(QLatin1Char('-'));
    if (parts.size() != 3)
        return {};
    return parts[2] + QLatin1Char('.') + parts[1] + QLatin1Char('.') + parts[0];
}

int page_count(int count, int per_page)
{
    if (count <= 0 || per_page <= 0)
        return 0;
    // Rounds up without floating point: 81 entries at 40 a page give 120 / 40 = 3 pages, 80
    // entries give 119 / 40 = 2.
    return (count + per_page - 1) / per_page;
}

namespace {

// Present and neither zero nor empty.
bool given(const QJsonValue& value)
{
    if (value.isNull() || value.isUndefined())
        return false;
    if (value.isDouble())
        return value.toDouble() != 0;
    if (value.isString())
        return !value.toString().isEmpty() && value.toString() != QLatin1String("0");
    return true;
}


}  // namespace

// The blanks between the parts stay even when a part is empty, so a user without a title gets a
// leading blank. set_doctors compares names built here on both sides, so that does not disturb the
// match.
QString doctor_display_name(const QJsonObject& user)
{
    return json_text(user.value(QStringLiteral("title"))) + QLatin1Char(' ') + json_text(user.value(QStringLiteral("prename")))
        + QLatin1Char(' ') + json_text(user.value(QStringLiteral("name")));
}

MatchIcon match_icon(const QJsonObject& entry)
{
    const QJsonValue confidence = entry.value(QStringLiteral("match_confidence"));
    const QJsonValue patnum = entry.value(QStringLiteral("suggested_patnum"));
    if (!given(confidence) || !given(patnum))
        return {QStringLiteral("⚪"), QStringLiteral("Kein Patientenvorschlag")};
    // The confidence may come as a number or as text; text that is no number counts as 0 and ends
    // in the lowest band.
    const double value = confidence.isString() ? confidence.toString().toDouble() : confidence.toDouble();
    const QString detail = QStringLiteral("(%1%) — Pat. %2").arg(json_text(confidence), json_text(patnum));
    // The bounds belong to the upper band and are tested from the top: 80 is green, 79.5 and 60
    // are yellow, 59 is orange.
    if (value >= 80)
        return {QStringLiteral("🟢"), QStringLiteral("Hohe Übereinstimmung ") + detail};
    if (value >= 60)
        return {QStringLiteral("🟡"), QStringLiteral("Mittlere Übereinstimmung ") + detail};
    return {QStringLiteral("🟠"), QStringLiteral("Niedrige Übereinstimmung ") + detail};
}

}  // namespace archive_lists

namespace {

int poll_interval()
{
    return interval_ms("archive.POLL", 3000);
}

// A row that opens its document when pressed anywhere but on a button.
class DocumentRow : public QFrame {
public:
    DocumentRow(std::function<void()> on_press, QWidget* parent) : QFrame(parent), on_press_(std::move(on_press))
    {
        setFixedHeight(65);
        setCursor(Qt::PointingHandCursor);
        setObjectName(QStringLiteral("documentRow"));
        setStyleSheet(QStringLiteral("QFrame#documentRow { border-bottom: 1px solid palette(mid); }"));
    }

protected:
    // A press on a child button is accepted by that button and does not arrive here, so checking a
    // document does not open it as well.
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && on_press_)
            on_press_();
        QFrame::mousePressEvent(event);
    }

private:
    std::function<void()> on_press_;
};

QLabel* date_label(const QString& text, QWidget* parent)
{
    QLabel* label = plain_label(text, parent);
    label->setFixedWidth(100);
    QFont font = label->font();
    font.setPixelSize(14);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

// Takes a count sent as a number or as text, "12" and 12 alike; unreadable text and other JSON
// types count as 0.
int to_count(const QJsonValue& value)
{
    if (value.isDouble())
        return static_cast<int>(value.toDouble());
    if (value.isString())
        return value.toString().toInt();
    return 0;
}


}  // namespace

// ---- PagedDocumentList

PagedDocumentList::PagedDocumentList(int per_page, QWidget* parent) : QWidget(parent), per_page_(per_page)
{
    auto* outer = new QVBoxLayout(this);
    header_ = new QVBoxLayout;
    outer->addLayout(header_);
    auto* status_row = new QHBoxLayout;
    load_status_ = failure_label(this);
    retry_ = new QPushButton(LoadSlot::retry_text(), this);
    retry_->setAutoDefault(false);
    retry_->hide();
    status_row->addWidget(load_status_, 1);
    status_row->addWidget(retry_, 0, Qt::AlignTop);
    outer->addLayout(status_row);
    // Without a head the whole start is repeated. With one, the chooser is kept: poll() compares
    // the count and load_page() reads the current page again.
    connect(retry_, &QPushButton::clicked, this, [this] {
        // The poll reads again anyway; this one is for the user who waits.
        if (!head_known_) {
            restart();
        } else {
            poll();
            load_page();
        }
    });

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* holder = new QWidget(scroll);
    rows_ = new QVBoxLayout(holder);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    // The stretch pushes the rows to the top and stays the last item for good. row_count(),
    // show_rows() and the insert position all reckon with it.
    rows_->addStretch(1);
    scroll->setWidget(holder);
    outer->addWidget(scroll, 1);

    auto* pages = new QHBoxLayout;
    pages->addStretch(1);
    before_label_ = plain_label(quendal::tr("Aktuell Seite "), this);
    chooser_ = new QComboBox(this);
    after_label_ = plain_label(quendal::tr(" von {0} Seiten!").replace(QStringLiteral("{0}"), QStringLiteral("0")), this);
    pages->addWidget(before_label_);
    pages->addWidget(chooser_);
    pages->addWidget(after_label_);
    pages->addStretch(1);
    outer->addLayout(pages);

    // Fires for the user's choice; rebuild_pages() blocks it while filling the chooser and calls
    // on_page_chosen() itself.
    connect(chooser_, &QComboBox::currentIndexChanged, this, [this] { on_page_chosen(); });

    // The timer is only prepared here. Polling needs source(), which belongs to the subclass and
    // cannot be reached while the base is being constructed, so the subclass constructors start
    // it.
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &PagedDocumentList::poll);
}

int PagedDocumentList::row_count() const
{
    return rows_->count() - 1;  // the closing stretch
}

QWidget* PagedDocumentList::row_at(int index) const
{
    if (index < 0 || index >= row_count())
        return nullptr;
    return rows_->itemAt(index)->widget();
}

int PagedDocumentList::read_count(const Source& source, QString* error)
{
    // A source marked none is an empty list, not a failure: no request goes out and the error
    // stays empty.
    if (source.none)
        return 0;
    const servcon::ApiReply answer = source.via_req ? servcon::get_json(source.count_endpoint, source.req)
                                                    : servcon::get_data(source.count_endpoint);
    if (!answer.ok) {
        if (error)
            *error = answer.error();
        return 0;
    }
    return to_count(answer.value);
}

QJsonArray PagedDocumentList::read_page(const Source& source, int offset, int limit, QString* error)
{
    if (source.none)
        return {};
    // With 40 a page, page 2 asks for "?skip=40&limit=40". A source with via_req gets its req as
    // one more path segment before that.
    const QString window = QStringLiteral("?skip=%1&limit=%2").arg(offset).arg(limit);
    const servcon::ApiReply answer =
        servcon::get_data((source.via_req ? source.page_endpoint + QLatin1Char('/') + source.req : source.page_endpoint)
                          + window)
            .expect(servcon::Expect::Array);
    if (!answer.ok && error)
        *error = answer.error();
    return answer.value.toArray();
}

// Reads a page of one entry. No value means an empty list, a failed read or an entry that is no
// object; only the error text tells failure from the rest.
std::optional<QJsonObject> PagedDocumentList::read_first(const Source& source, QString* error)
{
    const QJsonArray first = read_page(source, 0, 1, error);
    if (first.isEmpty() || !first.first().isObject())
        return std::nullopt;
    return first.first().toObject();
}

PagedDocumentList::Head PagedDocumentList::read_head(const Source& source)
{
    Head head;
    head.count = read_count(source, &head.error);
    // The first entry is read only after a good count, so the error kept is that of the request
    // that failed first.
    if (head.error.isEmpty())
        head.first = read_first(source, &head.error);
    return head;
}

// Called with each current answer, good or bad: an empty error hides the message and the retry
// button again.
void PagedDocumentList::show_load_failure(const QString& error)
{
    load_status_->setText(error.isEmpty() ? QString()
                                          : quendal::tr("Nicht geladen: {0}").replace(QStringLiteral("{0}"), error));
    load_status_->setVisible(!error.isEmpty());
    retry_->setVisible(!error.isEmpty());
}

void PagedDocumentList::restart()
{
    // Taken here and copied into the worker, because source() may read a checkbox and a combo box.
    const Source src = source();
    // Makes the answers of earlier restarts and polls stale; their callbacks compare their own
    // number with the current one.
    const quint64 job = start_job_.next();
    // Another list now: what was read for the one left (its page, its
    // count) never shows under this one, also when this one's read fails.
    page_job_.invalidate();
    if (head_known_) {
        head_known_ = false;
        last_count_ = 0;
        first_.reset();
        count_known(0);
        show_rows({}, {});
    }
    WorkerKeeper::instance().run<Head>(
        this, [src] { return read_head(src); },
        [this, job](Head result) {
            if (!start_job_.is_current(job))
                return;
            show_load_failure(result.error);
            if (!result.error.isEmpty())
                return; // the next poll reads it again
            take_head(result);
        });
}

// Stores the count and first entry that poll() compares later answers with, then builds the pages.
// It serves restart() and also a poll that steps in after a failed start.
void PagedDocumentList::take_head(const Head& head)
{
    head_known_ = true;
    last_count_ = head.count;
    first_ = head.first;
    count_known(head.count);
    rebuild_pages(head.count);
}

void PagedDocumentList::rebuild_pages(int count)
{
    const int pages = archive_lists::page_count(count, per_page_);
    {
        // Clearing and the first addItem both change the current index; unblocked, each would
        // start a page read of its own.
        QSignalBlocker block(chooser_);
        chooser_->clear();
        if (pages == 1) {
            chooser_->addItem(QStringLiteral("1"));
            before_label_->hide();
            chooser_->hide();
            after_label_->hide();
        } else if (pages > 1) {
            for (int i = 1; i <= pages; ++i)
                chooser_->addItem(QString::number(i));
            before_label_->show();
            chooser_->show();
            after_label_->show();
        }
        after_label_->setText(quendal::tr(" von {0} Seiten!").replace(QStringLiteral("{0}"), QString::number(pages)));
    }
    Q_EMIT pages_rebuilt();
    // Needed because the signal was blocked. The first item added became the current one, so a
    // rebuilt list begins at page 1.
    on_page_chosen();
}

void PagedDocumentList::on_page_chosen()
{
    bool ok = false;
    int page = chooser_->currentText().toInt(&ok);
    // With no entries the chooser is empty and its text is no number; page 1 then gives offset 0.
    // Page 3 at 40 a page gives 80.
    if (!ok || page < 1)
        page = 1;
    offset_ = (page - 1) * per_page_;
    load_page();
}

// Reads the page at offset_ on a worker. When pages are chosen quickly, several reads may be under
// way, and only the answer to the latest is shown.
void PagedDocumentList::load_page()
{
    const Source src = source();
    const int offset = offset_;
    const int limit = per_page_;
    const quint64 job = page_job_.next();
    struct Result {
        QJsonArray entries;
        QList<QJsonObject> extras;
        QString error;
    };
    WorkerKeeper::instance().run<Result>(
        this,
        [src, offset, limit] {
            Result result;
            result.entries = read_page(src, offset, limit, &result.error);
            // Patients are read one after the other on the same worker, and exactly one is
            // appended per entry, also an empty one, so that extras and entries share their index.
            if (src.read_patients) {
                for (const QJsonValue& value : std::as_const(result.entries))
                    result.extras.append(read_patient(value.toObject()));
            }
            return result;
        },
        [this, job](Result result) {
            if (!page_job_.is_current(job))
                return;
            show_load_failure(result.error);
            // After a failed read the rows already shown stay; page_loaded is still emitted, so a
            // listener is not left waiting.
            if (!result.error.isEmpty()) {
                Q_EMIT page_loaded();
                return;
            }
            show_rows(result.entries, result.extras);
        });
}

void PagedDocumentList::show_rows(const QJsonArray& entries, const QList<QJsonObject>& extras)
{
    // Stops at one item, the closing stretch. takeAt hands over the layout item but leaves the
    // widget alive, so both are disposed of separately; deleteLater lets a row finish an event it
    // is still handling.
    while (rows_->count() > 1) {
        QLayoutItem* item = rows_->takeAt(0);
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    int index = 0;
    for (const QJsonValue& value : entries) {
        const QJsonObject entry = value.toObject();
        // extras.value gives an empty object when the list has none at that index.
        if (QWidget* row = make_row(entry, extras.value(index)))
            rows_->insertWidget(rows_->count() - 1, row);
        // Counts entries, not rows: it also moves on when make_row gave no row, or later entries
        // would get the wrong patient.
        ++index;
    }
    Q_EMIT page_loaded();
}

// Compares a fresh head with the last one known and reads the page again only on a difference. One
// poll runs at a time; timer ticks during a slow answer are dropped.
void PagedDocumentList::poll()
{
    if (polling_)
        return;  // the previous poll is still waiting for the server
    polling_ = true;
    const Source src = source();
    // Takes the current number instead of a new one: a poll must not make a running restart stale,
    // while a restart must make the poll stale.
    const quint64 job = start_job_.current();
    WorkerKeeper::instance().run<Head>(
        this, [src] { return read_head(src); },
        [this, job](Head result) {
            // Reset before the early returns below; if it stayed set, no further poll would start.
            polling_ = false;
            // A selection change in between makes this answer stale.
            if (!start_job_.is_current(job)) {
                Q_EMIT poll_done();
                return;
            }
            show_load_failure(result.error);
            if (!result.error.isEmpty()) {
                Q_EMIT poll_done();
                return;
            }
            if (!head_known_) {
                // The start's read failed: this poll does its work.
                take_head(result);
                Q_EMIT poll_done();
                return;
            }
            bool reload = false;
            // From 40 to 41 entries, for example, the page list may grow. The subclass decides
            // between rebuilding, which leads back to page 1, and reading the current page again.
            if (result.count != last_count_) {
                last_count_ = result.count;
                count_known(result.count);
                if (rebuild_on_count_change())
                    rebuild_pages(result.count);  // starts again at page 1
                else
                    reload = true;
            }
            // The count alone misses one entry going while another comes. A different "created" at
            // the head of the list shows that.
            if (result.first && first_
                && result.first->value(QStringLiteral("created")) != first_->value(QStringLiteral("created"))) {
                first_ = result.first;
                reload = true;
            }
            if (reload)
                load_page();
            Q_EMIT poll_done();
        });
}

void PagedDocumentList::open_entry(const QJsonObject& entry)
{
    const QString file = entry.value(QStringLiteral("file")).toString();
    if (file.isEmpty())
        return;
    viewer::open_document(archive_lists::entry_date_text(entry), file, false);
}

void PagedDocumentList::start_polling()
{
    timer_->start(poll_interval());
}

// ---- ScanTabUI

ScanTabUI::ScanTabUI(QWidget* parent) : PagedDocumentList(40, parent)
{
    setObjectName(QStringLiteral("ScanTabUI"));
    // This also starts a page read, but restart() below invalidates it; the rows appear once the
    // head is there and the pages are rebuilt from it.
    rebuild_pages(0);
    start_polling();
    restart();
    guard_wheel(this);
}

PagedDocumentList::Source ScanTabUI::source() const
{
    Source src;
    src.count_endpoint = QStringLiteral("newfilescount/");
    // No slash at the end: read_page() appends the query, or a slash and the req, directly.
    src.page_endpoint = QStringLiteral("newfilespaged");
    return src;
}

QWidget* ScanTabUI::make_row(const QJsonObject& entry, const QJsonObject&)
{
    // The row keeps its own copy of the entry, so it does not depend on the array it was made
    // from.
    auto* row = new DocumentRow([this, entry] { open_entry(entry); }, this);
    auto* layout = new QHBoxLayout(row);
    layout->addWidget(date_label(archive_lists::entry_date_text(entry), row));
    const archive_lists::MatchIcon icon = archive_lists::match_icon(entry);
    QLabel* match = plain_label(icon.symbol, row);
    match->setFixedSize(30, 30);
    match->setAlignment(Qt::AlignCenter);
    // Qt shows a tooltip that looks like markup as rich text; escaping keeps values from the
    // server from being read as tags.
    match->setToolTip(icon.tooltip.toHtmlEscaped());
    match->setObjectName(QStringLiteral("matchIcon"));
    layout->addWidget(match);
    layout->addWidget(plain_label(QStringLiteral("📄"), row));
    QLabel* name = plain_label(entry.value(QStringLiteral("file")).toString(), row);
    layout->addWidget(name, 1);
    return row;
}

// ---- CheckTabUI

CheckTabUI::CheckTabUI(QWidget* parent) : PagedDocumentList(6, parent)
{
    setObjectName(QStringLiteral("CheckTabUI"));
    auto* row = new QHBoxLayout;
    heading_ = plain_label(QString(), this);
    QFont font = heading_->font();
    font.setWeight(QFont::DemiBold);
    heading_->setFont(font);
    all_box_ = new QCheckBox(quendal::tr("✓ Alle unüberprüften Einträge"), this);
    doctors_ = new QComboBox(this);
    doctors_->setMinimumWidth(200);
    // The heading with its count on a line of its own: beside the choice
    // it would be cut on a narrow or scaled screen.
    header_layout()->addWidget(heading_);
    row->addWidget(all_box_);
    row->addStretch(1);
    row->addWidget(doctors_);
    header_layout()->addLayout(row);
    // Gives the heading its first text, before any count has been read.
    count_known(0);

    // clicked reports the user's action only, not a change made by code. The combo box signal
    // below also fires while set_doctors() fills the list.
    connect(all_box_, &QCheckBox::clicked, this, [this] { selection_changed(); });
    connect(doctors_, &QComboBox::currentIndexChanged, this, [this] { selection_changed(); });

    // No doctors yet: the first reads find no list.
    rebuild_pages(0);
    start_polling();
    restart();

    doctors_running_ = true;
    WorkerKeeper::instance().run<QJsonArray>(
        this,
        [] {
            const QJsonValue answer = servcon::get_jsondata(QStringLiteral("usersrole/arzt"), QString());
            // Anything but an array becomes an empty list, so set_doctors() still runs and
            // doctors_loaded is still emitted.
            return answer.isArray() ? answer.toArray() : QJsonArray();
        },
        [this](QJsonArray users) {
            doctors_running_ = false;
            set_doctors(users);
        });
    guard_wheel(this);
}

// Fills the choice and selects the signed-in user when listed; otherwise the first doctor stays
// selected.
void CheckTabUI::set_doctors(const QJsonArray& users)
{
    doctors_->clear();
    const QJsonObject own = config::user();
    const QString me = archive_lists::doctor_display_name(own);
    const QString my_id = json_text(own.value(QStringLiteral("id")));
    int mine = -1;
    for (const QJsonValue& value : users) {
        const QJsonObject user = value.toObject();
        const QString name = archive_lists::doctor_display_name(user);
        const QString id = json_text(user.value(QStringLiteral("id")));
        // By id: two doctors may share a display name.
        doctors_->addItem(name, id);  // the first entry triggers a selection change
        // The first match wins. Names are compared only when the own record has no id.
        if (mine < 0 && (my_id.isEmpty() ? name == me : id == my_id))
            mine = doctors_->count() - 1;
    }
    // Index 0 needs no call, since the first item added is already current. A higher index causes
    // a second restart, which makes the first one's answer stale.
    if (mine > 0)
        doctors_->setCurrentIndex(mine);
    Q_EMIT doctors_loaded();
}

void CheckTabUI::selection_changed()
{
    // The choice of doctor has no effect while all entries are shown, as source() looks at the box
    // first.
    doctors_->setVisible(!all_box_->isChecked());
    restart();
}

// Called by the base with each new count, and with 0 when the selection changes, so the heading
// never keeps the number of the list just left.
void CheckTabUI::count_known(int count)
{
    heading_->setText(quendal::tr("📋 Nicht überprüfte Einträge: {0}").replace(QStringLiteral("{0}"), QString::number(count)));
}

PagedDocumentList::Source CheckTabUI::source() const
{
    Source src;
    if (all_box_->isChecked()) {
        src.read_patients = true;
        src.count_endpoint = QStringLiteral("filescheckedcount/");
        src.page_endpoint = QStringLiteral("filescheckedpaged");
        return src;
    }
    const QString id = doctors_->currentData().toString();
    // Until the doctors have arrived there is nobody to ask for; none keeps the reads from sending
    // a request.
    if (doctors_->count() == 0 || id.isEmpty()) {
        src.none = true;
        return src;
    }
    src.via_req = true;
    src.read_patients = true;
    // The id becomes part of a path in read_page(), so characters with a meaning there must be
    // encoded.
    src.req = encode_segment(id);
    src.count_endpoint = QStringLiteral("arztcheckedcount");
    src.page_endpoint = QStringLiteral("arztcheckedpaged");
    return src;
}

// Runs on the worker of load_page(). An entry without a patient number gives an empty object and
// costs no request; CheckTabUI then shows a blank name.
QJsonObject PagedDocumentList::read_patient(const QJsonObject& entry)
{
    const QJsonValue patnum = entry.value(QStringLiteral("patnum"));
    if (patnum.isNull() || patnum.isUndefined() || json_text(patnum).isEmpty())
        return {};
    return shared::read_patient(json_text(patnum)).record;
}

QWidget* CheckTabUI::make_row(const QJsonObject& entry, const QJsonObject& patient)
{
    auto* row = new DocumentRow([this, entry] { open_entry(entry); }, this);
    auto* layout = new QHBoxLayout(row);
    layout->addWidget(date_label(archive_lists::entry_date_text(entry), row));
    layout->addWidget(plain_label(QStringLiteral("📄"), row));
    QString name;
    if (!patient.isEmpty())
        name = (json_text(patient.value(QStringLiteral("prename"))) + QLatin1Char(' ')
                + json_text(patient.value(QStringLiteral("name"))))
                   .trimmed();
    // Added even when the name is empty: the fixed width keeps the columns of all rows in line.
    QLabel* patient_label = plain_label(name, row);
    patient_label->setFixedWidth(200);
    patient_label->setObjectName(QStringLiteral("patientName"));
    layout->addWidget(patient_label);
    QLabel* sender = plain_label(json_text(entry.value(QStringLiteral("sender"))), row);
    sender->setFixedWidth(80);
    sender->setAlignment(Qt::AlignCenter);
    sender->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(sender);
    // Cut to the room beside the check button, whole as tooltip: the row
    // never grows wider than the list.
    auto* client = new ElidingLabel(QStringLiteral("⚕️ %1 (%2)").arg(json_text(entry.value(QStringLiteral("client"))),
                                                                    json_text(entry.value(QStringLiteral("specialization")))),
                                    row);
    client->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(client, 1);
    auto* check = new QPushButton(QStringLiteral("✓"), row);
    check->setObjectName(QStringLiteral("checkButton"));
    check->setFixedSize(40, 40);
    check->setStyleSheet(QStringLiteral("QPushButton { background: #2e9d4f; color: white; border: none;"
                                        " border-radius: 20px; font-size: 18px; }"
                                        "QPushButton:hover { background: #25843f; }"));
    const QString file = entry.value(QStringLiteral("file")).toString();
    connect(check, &QPushButton::clicked, this, [this, file] { check_file(file); });
    layout->addWidget(check);
    return row;
}

// Marks one document as checked on a worker and reports through check_sent. The row is not removed
// here; a later poll that finds another count or first entry refreshes the list.
void CheckTabUI::check_file(const QString& file)
{
    struct Result {
        bool failed_unexpectedly = false;
        bool ok = false;
    };
    WorkerKeeper::instance().run<Result>(
        this,
        [file] {
            Result result;
            try {
                const servcon::ApiReply answer = servcon::patch(QStringLiteral("checkfile"), QJsonValue(encode_segment(file)));
                if (!answer.ok)
                    Logger("archive").warning(QStringLiteral("checkfile %1: %2").arg(file, answer.error()));
                result.ok = answer.ok;
            } catch (const std::exception& e) {
                Logger("archive").error(QStringLiteral("checkfile: %1").arg(QString::fromUtf8(e.what())));
                result.failed_unexpectedly = true;
            }
            return result;
        },
        [this](Result result) {
            // Only an exception brings up the dialog. A refusal by the server is logged and
            // reaches listeners as check_sent(false).
            if (result.failed_unexpectedly)
                msg::critical(this, QStringLiteral("CheckFile"), quendal::tr("Ein Fehler ist aufgetreten."));
            Q_EMIT check_sent(result.ok);
        });
}

}  // namespace quendal
