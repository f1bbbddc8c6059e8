/*
 * Shows the home visits that still need checking, one page at a time. A count read sets the number
 * of pages, the chosen page becomes an offset, and the page read for that offset replaces the
 * rows. A timer repeats the count read and reloads the list when the number changed; marking a
 * visit as checked starts both reads again. Requests run on workers, and two job tokens, one for
 * counts and one for pages, let an overtaken answer be recognised and dropped.
 */
#include "patient/homevisit/homevisit_check_tab.h"

#include "archive/inbox/archive_lists.h"
#include "core/clock.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/shell/appearance.h"
#include "core/ui/clickable_frame.h"
#include "core/ui/failure_label.h"
#include "core/wheel_guard.h"
#include "patient/homevisit/homevisit_api.h"
#include "patient/homevisit/homevisit_record.h"
#include "core/ui/labels.h"

#include <QComboBox>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

namespace quendal {

namespace {

// A count read on a worker: the count, or why it failed.
struct CountRead {
    std::optional<int> count;
    QString error;
};

// Runs on a worker, so it touches no widget or member. The count and the error text travel back
// together in one value.
CountRead read_count()
{
    CountRead r;
    r.count = servcon::home_visits_to_check(&r.error);
    return r;
}

// The fixed width keeps the badges of different rows in line below each other.
QLabel* badge(const QString& text, const homevisit::Colours& c, int width, QWidget* parent)
{
    QLabel* l = plain_label(text, parent);
    l->setAlignment(Qt::AlignCenter);
    l->setFixedWidth(width);
    l->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 4px; padding: 3px 6px; font-weight: bold;")
                         .arg(c.background, c.text));
    return l;
}

} // namespace

HomeVisitCheckTabUI::HomeVisitCheckTabUI(QWidget* parent) : QWidget(parent), dark_(appearance::is_dark())
{
    setObjectName(QStringLiteral("HomeVisitCheckTabUI"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(15, 15, 15, 15);
    failure_ = quendal::failure_label(this);
    outer->addWidget(failure_);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("homeVisitCheckList"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* holder = new QWidget(scroll);
    holder->setObjectName(QStringLiteral("homeVisitRows"));
    const QString mark = appearance::themed_image(QStringLiteral("watermark.svg"));
    // Without the image file no style is set. The selector names the holder, so the rows inside it
    // do not repeat the picture.
    if (QFile::exists(mark))
        holder->setStyleSheet(QStringLiteral("#homeVisitRows { background-image: url(%1); background-position: center;"
                                             " background-repeat: no-repeat; }")
                                  .arg(mark));
    rows_ = new QVBoxLayout(holder);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(4);
    // This stretch has to stay the last item: row_count() subtracts it, new rows go in before it,
    // and show_rows() stops clearing when it alone is left.
    rows_->addStretch(1);
    scroll->setWidget(holder);
    outer->addWidget(scroll, 1);

    bar_ = new QFrame(this);
    bar_->setObjectName(QStringLiteral("homeVisitPageBar"));
    bar_->setStyleSheet(QStringLiteral("#homeVisitPageBar { background: %1; border-radius: 8px; }")
                            .arg(dark_ ? QStringLiteral("#2d2d30") : QStringLiteral("#f0f0f0")));
    auto* pages = new QHBoxLayout(bar_);
    pages->addStretch(1);
    before_ = plain_label(quendal::tr("Aktuell Seite "), bar_);
    chooser_ = new QComboBox(bar_);
    after_ = plain_label(quendal::tr(" von {0} Seiten!").replace(QStringLiteral("{0}"), QStringLiteral("0")), bar_);
    pages->addWidget(before_);
    pages->addWidget(chooser_);
    pages->addWidget(after_);
    pages->addStretch(1);
    outer->addWidget(bar_);
    connect(chooser_, &QComboBox::currentIndexChanged, this, [this] { on_page_chosen(); });

    // Puts the tab into its empty state before an answer is there. With 0 pages the chooser is
    // empty, so this call reads nothing from the server.
    rebuild_pages(0);
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &HomeVisitCheckTabUI::poll);
    timer_->start(interval_ms("homevisit.CHECK_POLL", 3000));
    // The timer first fires after a full interval, so the first count is requested here.
    read_count_then_rebuild();
    guard_wheel(this);
}

int HomeVisitCheckTabUI::row_count() const
{
    return rows_->count() - 1; // the closing stretch
}

// Index 0 is the top row. An index outside the rows gives null, which also keeps the closing
// stretch from being returned as a row.
QWidget* HomeVisitCheckTabUI::row_at(int index) const
{
    if (index < 0 || index >= row_count())
        return nullptr;
    return rows_->itemAt(index)->widget();
}

void HomeVisitCheckTabUI::read_count_then_rebuild()
{
    // Taking a new number outdates any count read still under way, a poll included. In contrast to
    // poll(), the answer rebuilds the pages even if the count is the same as before.
    const quint64 job = count_job_.next();
    WorkerKeeper::instance().run<CountRead>(
        this, [] { return read_count(); },
        [this, job](CountRead read) {
            if (!count_job_.is_current(job))
                return;
            // A failed count is no empty list: the rows and pages stay.
            if (!read.count) {
                show_failure(read.error);
                return;
            }
            last_count_ = *read.count;
            rebuild_pages(*read.count);
        });
}

void HomeVisitCheckTabUI::poll()
{
    if (polling_)
        return; // the previous read is still waiting for the server
    polling_ = true;
    // A poll borrows the current number and does not take a new one. So it cannot outdate a reread
    // started by a check, while such a reread does outdate the poll.
    const quint64 job = count_job_.current();
    WorkerKeeper::instance().run<CountRead>(
        this, [] { return read_count(); },
        [this, job](CountRead read) {
            // Reset before the token is tested: a stale answer that left the flag set would stop
            // every later poll.
            polling_ = false;
            // A check in between read the count anew: this one is stale.
            if (!count_job_.is_current(job)) {
                Q_EMIT poll_done();
                return;
            }
            if (!read.count)
                show_failure(read.error);
            else if (*read.count != last_count_) {
                last_count_ = *read.count;
                rebuild_pages(*read.count);
            } else if (!failure_->isHidden()) {
                // Reached with an unchanged count while a failure is still shown. A page that
                // loads hides the label in show_rows(), so later polls with the same count fetch
                // no page.
                load_page(); // the server is back: the shown page afresh
            }
            Q_EMIT poll_done();
        });
}

// Refilling the chooser selects its first entry, so a rebuild leads back to page 1 whichever page
// was shown before. The page itself is then read through on_page_chosen().
void HomeVisitCheckTabUI::rebuild_pages(int count)
{
    const int pages = archive_lists::page_count(count, PAGE_SIZE);
    {
        // Clearing and refilling would otherwise signal index changes and start page reads from a
        // half-built chooser. on_page_chosen() is called once at the end instead.
        QSignalBlocker block(chooser_);
        chooser_->clear();
        for (int i = 1; i <= std::max(pages, 1); ++i)
            chooser_->addItem(QString::number(i));
        // An empty chooser is the sign by which on_page_chosen() knows that there is nothing to
        // read.
        if (pages == 0)
            chooser_->clear();
        after_->setText(quendal::tr(" von {0} Seiten!").replace(QStringLiteral("{0}"), QString::number(pages)));
    }
    // With a single page the bar is hidden, but the chooser still holds "1", so that page is
    // loaded as usual.
    const bool shown = pages > 1;
    before_->setVisible(shown);
    chooser_->setVisible(shown);
    after_->setVisible(shown);
    bar_->setVisible(shown);
    on_page_chosen();
}

void HomeVisitCheckTabUI::on_page_chosen()
{
    bool ok = false;
    int page = chooser_->currentText().toInt(&ok);
    if (!ok || page < 1)
        page = 1;
    // Page 1 starts at offset 0, page 3 at (3 - 1) * 40 = 80. Text that is no page number was set
    // to page 1 above.
    offset_ = (page - 1) * PAGE_SIZE;
    // The page token is outdated as well, or a page still on its way would put rows back into the
    // emptied list.
    if (chooser_->count() == 0) {
        // Nothing to check: no page to read.
        page_job_.invalidate();
        show_rows({});
        return;
    }
    load_page();
}

void HomeVisitCheckTabUI::load_page()
{
    // The worker gets a copy of the offset, because the GUI thread may change the member while the
    // request runs.
    const int offset = offset_;
    const quint64 job = page_job_.next();
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [offset] { return servcon::home_visits_to_check_page(offset, PAGE_SIZE); },
        [this, job](servcon::ApiReply page) {
            if (!page_job_.is_current(job))
                return;
            if (page.ok) {
                show_rows(page.value.toArray());
                return;
            }
            // The rows shown so far stay in place. The signal is sent here too, so that a listener
            // learns of the end of a failed read; for a good one show_rows() sends it.
            show_failure(page.error());
            Q_EMIT page_loaded();
        });
}

void HomeVisitCheckTabUI::show_failure(const QString& text)
{
    failure_->setText(text);
    failure_->show();
}

void HomeVisitCheckTabUI::show_rows(const QJsonArray& visits)
{
    failure_->hide();
    while (rows_->count() > 1) {
        // takeAt() gives the layout item to the caller, which has to delete it. The widget is a
        // separate object: it is hidden at once and deleted when control is back in the event
        // loop.
        QLayoutItem* item = rows_->takeAt(0);
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // Each row goes in just before the stretch, which keeps the order of the server's list.
    // Entries that are no objects are skipped.
    for (const QJsonValue& v : visits)
        if (v.isObject())
            rows_->insertWidget(rows_->count() - 1, make_row(v.toObject()));
    Q_EMIT page_loaded();
}

QWidget* HomeVisitCheckTabUI::make_row(const QJsonObject& visit)
{
    // The click handler keeps its own copy of the visit, so it does not depend on the array the
    // row was built from.
    auto* row = new ClickableFrame([this, visit] { msg::info(this, details_text(visit), quendal::tr("Hausbesuch Details")); },
                             rows_->parentWidget());
    row->setObjectName(QStringLiteral("homeVisitRow"));
    row->setProperty("visit", visit);
    row->setFixedHeight(65);
    row->setCursor(Qt::PointingHandCursor);
    row->setStyleSheet(QStringLiteral("#homeVisitRow { background: %1; border: 1px solid %2; border-radius: 8px; }")
                           .arg(dark_ ? QStringLiteral("rgba(45, 45, 48, 220)") : QStringLiteral("rgba(255, 255, 255, 220)"),
                                dark_ ? QStringLiteral("#444") : QStringLiteral("#ddd")));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(10, 4, 10, 4);
    const QString status = homevisit::status_of(visit);
    if (const QString todo = homevisit::todo_of(visit); !todo.isEmpty()) {
        // The check list keeps the light colours in both appearances.
        QLabel* t = badge(todo, homevisit::todo_badge(status, false), 110, row);
        t->setObjectName(QStringLiteral("todoBadge"));
        h->addWidget(t);
    }
    QLabel* date = plain_label(homevisit::date_text(visit), row);
    date->setObjectName(QStringLiteral("visitDate"));
    date->setFixedWidth(100);
    date->setStyleSheet(QStringLiteral("font-weight: bold;"));
    h->addWidget(date);
    h->addWidget(plain_label(QStringLiteral("🏠"), row));
    QLabel* patient = plain_label(homevisit::patient_text(visit), row);
    patient->setObjectName(QStringLiteral("visitPatient"));
    h->addWidget(patient, 1);
    QLabel* doctor = plain_label(homevisit::doctor_text(visit), row);
    doctor->setObjectName(QStringLiteral("visitDoctor"));
    doctor->setFixedWidth(150);
    doctor->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    doctor->setStyleSheet(QStringLiteral("color: grey;"));
    h->addWidget(doctor);
    const QString priority = homevisit::priority_of(visit);
    QLabel* p = badge(priority, homevisit::priority_badge(priority), 80, row);
    p->setObjectName(QStringLiteral("priorityBadge"));
    h->addWidget(p);
    auto* check = new QPushButton(quendal::tr("✓ Geprüft"), row);
    check->setObjectName(QStringLiteral("checkButton"));
    check->setFixedWidth(100);
    connect(check, &QPushButton::clicked, this, [this, visit, check] { mark_checked(visit, check); });
    h->addWidget(check);
    return row;
}

// Works from the record alone, without a widget. The empty strings in the list become blank lines
// between the blocks, and empty notes are replaced by a fixed text.
QString HomeVisitCheckTabUI::details_text(const QJsonObject& visit)
{
    const auto text = [&](const char* key) { return json_text(visit.value(QLatin1String(key))).trimmed(); };
    const QString notes = text("notes");
    QStringList lines;
    lines << quendal::tr("Hausbesuch Details:") << QString()
          << quendal::tr("Patient: {0}").replace(QStringLiteral("{0}"), homevisit::patient_text(visit))
          << quendal::tr("Arzt: {0}").replace(QStringLiteral("{0}"), homevisit::doctor_text(visit))
          << quendal::tr("Datum: {0}").replace(QStringLiteral("{0}"), text("visit_date"))
          << quendal::tr("Status: {0}").replace(QStringLiteral("{0}"), homevisit::status_of(visit))
          << quendal::tr("Priorität: {0}").replace(QStringLiteral("{0}"), homevisit::priority_of(visit)) << QString()
          << quendal::tr("Grund:") << text("reason") << QString() << quendal::tr("Notizen:")
          << (notes.isEmpty() ? quendal::tr("Keine Notizen") : notes);
    return lines.join(QLatin1Char('\n'));
}

// Sends the check for one visit and then reads the list anew, so the row goes away through the
// fresh page and is not removed by hand.
void HomeVisitCheckTabUI::mark_checked(const QJsonObject& visit, QPushButton* button)
{
    bool ok = false;
    // Going through a variant accepts an id stored as a number or as text. A missing or unreadable
    // id ends with a warning, before any request is sent.
    const qint64 id = visit.value(QStringLiteral("id")).toVariant().toLongLong(&ok);
    if (!ok) {
        msg::warning(this, quendal::tr("Hausbesuch konnte nicht als geprüft markiert werden."), quendal::tr("Fehler"));
        return;
    }
    // Off the GUI thread, one check per visit: a second click sends nothing.
    if (checking_.contains(id))
        return;
    checking_.insert(id);
    // The list may be reloaded while the request runs, which deletes the row and its button. The
    // guarded pointer is then null and the answer leaves the button alone.
    QPointer<QPushButton> pressed(button);
    if (pressed)
        pressed->setEnabled(false);
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [id] { return servcon::mark_home_visit_checked(id); },
        [this, id, pressed](servcon::ApiReply out) {
            // Released whatever the outcome, so that a failed check can be tried again.
            checking_.remove(id);
            if (pressed)
                pressed->setEnabled(true);
            if (out.ok) {
                // The page read takes the visit off the list; the count read then corrects the
                // number of pages and loads page 1. If both page reads overlap, the page token
                // lets the later one win.
                load_page();
                read_count_then_rebuild();
                return;
            }
            // A status other than 0 means that the server did answer, so the general warning is
            // enough and the list is not read again.
            if (out.http_status != 0) {
                msg::warning(this, quendal::tr("Hausbesuch konnte nicht als geprüft markiert werden."),
                             quendal::tr("Fehler"));
                return;
            }
            msg::critical(this, quendal::tr("Fehler"),
                          quendal::tr("Fehler beim Markieren: {0}").replace(QStringLiteral("{0}"), out.error()));
            // Without an answer the list read anew shows whether it arrived.
            if (out.unknown()) {
                load_page();
                read_count_then_rebuild();
            }
        });
}

} // namespace quendal
