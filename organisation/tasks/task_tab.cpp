/*
 * Shows the practice's tasks as cards and carries out what their buttons ask for. start_load()
 * reads the server on a worker and hands the result to take(), which stores it; filter_tasks()
 * then rebuilds the cards from the stored tasks, so a change of search text or filter needs no
 * request. Edits, shares, status changes and deletions go through the edit helpers, and what they
 * changed comes back through a new load instead of being patched into the cards. Each load draws a
 * token, and only the tasks of the newest one are displayed.
 */
#include "organisation/tasks/task_tab.h"
#include "core/ui/failure_label.h"

#include "core/clock.h"
#include "core/edit/create_once.h"
#include "core/edit/delete_once.h"
#include "core/edit/open_editors.h"
#include "core/edit/record_edit.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/api_request.h"
#include "core/net/servcon.h"
#include "core/net/shared_reads.h"
#include "core/net/urlcodec.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/shell/appearance.h"
#include "core/shell/mainwindow.h"
#include "core/time/datetime.h"
#include "core/ui/dialogs.h"
#include "core/viewer_open.h"
#include "organisation/booking/appointment_from_task.h"
#include "organisation/tasks/task_dialog.h"
#include "organisation/tasks/task_rules.h"
#include "patient/window/patient_files.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <type_traits>

namespace quendal::tasks {

namespace {

using namespace std::chrono_literals;

// Takes the text by value because replace() changes it in place. Called on the translated text, so
// a translation may put {0} wherever its grammar needs it.
QString fill(QString text, const QString& value)
{
    return text.replace(QStringLiteral("{0}"), value);
}

QString task_path(const QJsonObject& task)
{
    // The id is encoded as one path segment, so a slash or question mark in it cannot turn into a
    // different path.
    return QStringLiteral("tasks/") + encode_segment(json_text(task, "id"));
}

// The task `id` of the task list's answer; empty when it is gone.
QJsonObject listed_task(const QJsonValue& list, const QString& id)
{
    // Ids are compared as text, so it does not matter whether the answer carries them as numbers
    // or strings.
    for (const QJsonValue& v : list.toArray())
        if (json_text(v.toObject(), "id") == id)
            return v.toObject();
    return QJsonObject();
}

} // namespace

// Accepts a patient number as a JSON number or as text: 42, 42.0 and " 42 " open patient 42, while
// 42.5, "42a" and null do nothing at all. The number is normalised first, so the main window gets
// plain digits whatever form the task stored.
void open_patient(QWidget* widget, const QJsonValue& patnum)
{
    std::optional<qint64> number;
    if (patnum.isDouble()) {
        const double d = patnum.toDouble();
        // Infinity equals its own floor, so the whole-number test alone would let it through to
        // the cast; the finite test stops it.
        if (std::isfinite(d) && d == std::floor(d))
            number = qint64(d);
    } else if (patnum.isString()) {
        bool ok = false;
        const qint64 n = patnum.toString().trimmed().toLongLong(&ok);
        if (ok)
            number = n;
    }
    if (!number)
        return;
    if (MainWindowApi* window = find_main_window(widget)) {
        window->open_patient(QString::number(*number));
        return;
    }
    // Reached only when no main window is found for the widget. The message names the number so
    // that the user can search for the patient by hand.
    msg::info(widget, fill(quendal::tr("Bitte Patient Nr. {0} über die Suche öffnen."), QString::number(*number)),
              quendal::tr("Patient"));
}

// Both lists fill the struct by position. A colour added or moved in one of them has to take the
// same place in the other, or one theme paints the wrong parts.
TaskPalette TaskPalette::pick(bool dark)
{
    if (dark)
        return {"#1a1a1a", "#2d2d2d", "#3d3d3d", "#e0e0e0", "#9e9e9e", "#4a4a4a", "#757575",
                "#4a4a4a", "#6a6a6a", "#4a4a4a", "#4ade80", "#1f3326", "#7a7a7a"};
    return {"#f5f5f5", "#ffffff", "#fafafa", "#2c2c2c", "#757575", "#e0e0e0", "#9e9e9e",
            "#e5e5e5", "#b0b0b0", "#d0d0d0", "#16a34a", "#e8f5ec", "#a8a8a8"};
}

// What one load brings from the worker to take(). It holds plain values only, so the worker never
// needs a widget or a member of the tab.
struct TaskTabUI::Loaded {
    bool full = false;
    // Speaks for the tasks alone. A failed group read is kept apart in groups_read and does not
    // count as a failed load.
    bool ok = false;
    bool groups_read = false;
    QString error; // why the tasks were not read
    QJsonArray users, groups, tasks;
};

TaskTabUI::TaskTabUI(QWidget* parent) : QWidget(parent), palette_(TaskPalette::pick(appearance::is_dark()))
{
    setObjectName(QStringLiteral("TaskTabUI"));
    // The selector names the object, so background and colour apply to the tab itself and are not
    // inherited as a rule by each child widget.
    setStyleSheet(QStringLiteral("QWidget#TaskTabUI { background: %1; color: %2; }").arg(palette_.background, palette_.text));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(15);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(quendal::tr("Aufgaben"), this);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 600; color: %1;").arg(palette_.text));
    header->addWidget(title);
    header->addStretch();
    new_button_ = new QPushButton(quendal::tr("Neue Aufgabe"), this);
    connect(new_button_, &QPushButton::clicked, this, &TaskTabUI::create_task);
    header->addWidget(new_button_);
    layout->addLayout(header);

    auto* filters = new QHBoxLayout;
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(quendal::tr("Aufgaben suchen..."));
    search_->setClearButtonEnabled(true);
    status_ = new QComboBox(this);
    // filter_tasks() reads the position of an entry as its StatusFilter value. A new entry needs
    // its enum value at the same place; the same holds for the assignment box below.
    for (const char* t : {tr_noop("Alle"), tr_noop("Offen"), tr_noop("In Bearbeitung"), tr_noop("Erledigt"), tr_noop("Überfällig")})
        status_->addItem(quendal::tr(t));
    assignment_ = new QComboBox(this);
    for (const char* t : {tr_noop("Alle Zuweisungen"), tr_noop("Mir zugewiesen"), tr_noop("Von mir erstellt")})
        assignment_->addItem(quendal::tr(t));
    filters->addWidget(search_, 1);
    filters->addWidget(status_);
    filters->addWidget(assignment_);
    layout->addLayout(filters);
    // Connected after the boxes are filled: the first addItem() moves a box's index from -1 to 0,
    // and that signal would run filter_tasks() before list_ exists.
    connect(search_, &QLineEdit::textChanged, this, &TaskTabUI::filter_tasks);
    connect(status_, &QComboBox::currentIndexChanged, this, &TaskTabUI::filter_tasks);
    connect(assignment_, &QComboBox::currentIndexChanged, this, &TaskTabUI::filter_tasks);

    list_ = new QListWidget(this);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setStyleSheet(QStringLiteral("QListWidget { background: %1; border: 2px solid %2; border-radius: 10px; }"
                                        "QListWidget::item { border-bottom: 1px solid %2; }"
                                        "QListWidget::item:hover { background: %3; }")
                             .arg(palette_.card, palette_.border, palette_.hover));
    connect(list_, &QListWidget::itemDoubleClicked, this, &TaskTabUI::edit_task);
    load_status_ = failure_label(this);
    layout->addWidget(load_status_);
    layout->addWidget(list_, 1);
    // Gives the list a row until the first load answers; take() then replaces or clears it.
    add_placeholder();

    load_data_async();
    timer_ = new QTimer(this);
    timer_->setInterval(interval_ms("tasks.REFRESH_INTERVAL", 20000));
    // Goes through tick() and not straight to refresh_tasks(), so a load still running is not
    // doubled by the timer.
    connect(timer_, &QTimer::timeout, this, &TaskTabUI::tick);
    timer_->start();
}

TaskTabUI::~TaskTabUI() = default;

void TaskTabUI::sauber_beenden()
{
    // Ends both sources of late changes: the timer starts no further load, and a load still under
    // way finds its token outdated in take(), which then leaves the cards alone.
    timer_->stop();
    token_.invalidate();
}

void TaskTabUI::load_data_async()
{
    start_load(true);
}

// Reads the tasks only. Users and groups stay as the last full load left them, which keeps the
// regular refresh to a single request.
void TaskTabUI::refresh_tasks()
{
    start_load(false);
}

void TaskTabUI::tick()
{
    // Only the timer waits. A refresh after a write calls refresh_tasks() directly and starts even
    // during a load, because that load may have read the list before the write.
    if (loads_ == 0) // a slow server gets no second request on top
        refresh_tasks();
}

void TaskTabUI::start_load(bool full)
{
    // Drawn at the start, so the load begun last wins and not the one answered last. If load 1 is
    // slow and load 2 starts after a save, the late answer of load 1 can no longer bring back the
    // old cards.
    const quint64 token = token_.next();
    ++loads_;
    // The first lambda runs on the worker and captures just the flag; this appears only in the
    // second one, which receives the finished result.
    WorkerKeeper::instance().run<Loaded>(
        this,
        [full] {
            Loaded out;
            out.full = full;
            if (full) {
                out.users = shared::users_all();
                const servcon::ApiReply groups = servcon::get_json(QStringLiteral("groups/all"), QString(), servcon::Expect::Array);
                // Remembered apart from the array, because an empty array could mean no groups as
                // well as a failed read.
                out.groups_read = groups.ok;
                out.groups = groups.ok ? groups.value.toArray() : QJsonArray();
            }
            const servcon::ApiReply tasks = servcon::get_json(QStringLiteral("tasks/all"), QString(), servcon::Expect::Array);
            out.ok = tasks.ok;
            out.error = tasks.ok ? QString() : tasks.error();
            out.tasks = tasks.ok ? tasks.value.toArray() : QJsonArray();
            return out;
        },
        [this, token](const Loaded& loaded) { take(token, loaded); });
}

void TaskTabUI::take(quint64 token, const Loaded& loaded)
{
    // Has to come before every return: it pairs with the increment in start_load(), and a count
    // that never gets back to 0 would stop the timed refresh for good.
    --loads_;
    // Comes before the token check because the later refreshes bring no users or groups. If a save
    // starts a second load while the first is still out, the first one's tasks are dropped but its
    // users and groups are kept.
    if (loaded.full) { // users and groups come only from the first load
        users_ = loaded.users;
        // After a failed read the groups known so far stay in use.
        if (loaded.groups_read)
            groups_ = loaded.groups;
    }
    if (!token_.is_current(token))
        return; // a newer load is out
    // A failed read keeps the cards shown and says why: an empty list
    // would tell of a practice without tasks.
    load_status_->setText(loaded.error);
    // Set on success too, so the error line of an earlier failure goes away with the next good
    // load.
    load_status_->setVisible(!loaded.ok);
    if (!loaded.ok) {
        // Nothing read yet: the error line alone, no "no tasks" row under it.
        if (tasks_.isEmpty())
            list_->clear();
        // Also sent after a failed read, so whoever waits for the load is not left waiting. A load
        // overtaken by a newer one sends nothing; the newer one does.
        Q_EMIT tasksLoaded();
        return;
    }
    tasks_ = loaded.tasks;
    filter_tasks();
    Q_EMIT tasksLoaded();
}

void TaskTabUI::filter_tasks()
{
    // Reads the filter widgets afresh at each call, so a reload keeps the user's search and
    // choices. The time is taken anew as well, so a task can become overdue between two runs
    // without having changed on the server.
    Filters f;
    f.search = search_->text();
    f.status = status_->currentIndex();
    f.assignment = assignment_->currentIndex();
    display_tasks(shown_tasks(tasks_, f, config::user(), groups_, dates::now_clock_time()));
}

void TaskTabUI::add_placeholder()
{
    // Made without a parent, since setItemWidget() below hands it over to the list.
    auto* box = new QWidget;
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(20, 30, 20, 30);
    auto* icon = new QLabel(QStringLiteral("📋"), box);
    icon->setStyleSheet(QStringLiteral("font-size: 48px;"));
    auto* text = new QLabel(quendal::tr("Keine Aufgaben vorhanden"), box);
    text->setStyleSheet(QStringLiteral("font-size: 16px; color: %1;").arg(palette_.text));
    auto* hint = new QLabel(quendal::tr("Die Aufgaben-Funktion ist auf dem Server noch nicht aktiviert.") + QLatin1Char('\n')
                                + quendal::tr("Klicken Sie auf 'Neue Aufgabe' um eine Aufgabe zu erstellen."),
                            box);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(palette_.secondary));
    for (QLabel* l : {icon, text, hint}) {
        l->setAlignment(Qt::AlignCenter);
        v->addWidget(l);
    }
    auto* item = new QListWidgetItem(list_);
    // Carries no task under Qt::UserRole, so task_of() gives an empty object for this row and a
    // double-click on it ends in edit_task().
    item->setFlags(Qt::ItemIsEnabled);
    // The list does not measure the widget placed on a row, so the height has to be given to the
    // item.
    item->setSizeHint(box->sizeHint());
    list_->setItemWidget(item, box);
}

void TaskTabUI::display_tasks(const QJsonArray& tasks)
{
    // Deletes the rows together with their cards and buttons. Pointers to them must not be kept
    // across a refresh, which is why the handlers work on their own copy of the task.
    list_->clear();
    if (tasks.isEmpty()) {
        add_placeholder();
        return;
    }
    for (const QJsonValue& v : tasks) {
        const QJsonObject task = v.toObject();
        auto* item = new QListWidgetItem(list_);
        // The row keeps the whole task. Its row number would not do, since filtering and the move
        // of done tasks to the end make rows differ from positions in tasks_.
        item->setData(Qt::UserRole, QVariant::fromValue(task));
        QWidget* card = create_task_item(task);
        list_->setItemWidget(item, card);
        // Measured once its style sheets apply (badge fonts and paddings),
        // else the row cuts the title and the badges.
        card->ensurePolished();
        for (QWidget* w : card->findChildren<QWidget*>())
            w->ensurePolished();
        // The extra pixel matches the 1px line the list's style sheet draws under each row.
        item->setSizeHint(card->sizeHint() + QSize(0, 1));
    }
}

QJsonObject TaskTabUI::task_of(const QListWidgetItem* item)
{
    // A null item gives an empty object, the same answer as for the placeholder, so callers need
    // one test only.
    return item ? item->data(Qt::UserRole).value<QJsonObject>() : QJsonObject();
}

// The order of the tests decides. Done comes first because a finished task may have an old
// deadline, and overdue comes before due soon because is_due_soon() is true for passed deadlines
// too. At 10:00 on the 4th, an open task due on the 3rd gets the danger colour, one due at 09:00
// on the 5th the warning colour, and one due on the 6th depends on its status.
QString TaskTabUI::get_status_color(const QJsonObject& task) const
{
    if (is_done(task))
        return palette_.done;
    const QDateTime now = dates::now_clock_time();
    if (is_overdue(task, now))
        return palette_.danger;
    if (is_due_soon(task, now))
        return palette_.warning;
    if (json_text(task, "status") == QLatin1String("In Bearbeitung"))
        return palette_.accent;
    return palette_.secondary;
}

// Compares the stored German words, not translated ones. Any other word gets the accent colour.
QString TaskTabUI::get_priority_color(const QString& priority) const
{
    if (priority == QLatin1String("Hoch"))
        return palette_.danger;
    if (priority == QLatin1String("Mittel"))
        return palette_.warning;
    return palette_.accent;
}

// Builds one card from top to bottom: bars, title with badges, patient link, description, a line
// of facts, then the buttons. Missing values get a default text or leave their widget out, so an
// incomplete record still makes a usable card.
QWidget* TaskTabUI::create_task_item(const QJsonObject& task)
{
    const bool done = is_done(task);
    // Used for the overdue bar only; get_status_color() takes its own time.
    const QDateTime now = dates::now_clock_time();
    // No parent yet: display_tasks() passes the card to the list, which owns it from then on. The
    // widgets inside are children of the card and go with it.
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("taskCard"));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(10);

    // is_overdue() looks at the deadline alone, so a finished task with an old deadline needs the
    // extra test to stay without the bar.
    if (!done && is_overdue(task, now)) {
        auto* bar = new QFrame(card);
        bar->setObjectName(QStringLiteral("overdueBar"));
        bar->setFixedWidth(4);
        bar->setStyleSheet(QStringLiteral("background: #ef4444;"));
        row->addWidget(bar);
    }
    auto* status_bar = new QFrame(card);
    status_bar->setObjectName(QStringLiteral("statusBar"));
    status_bar->setFixedSize(8, 50);
    status_bar->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(get_status_color(task)));
    row->addWidget(status_bar);

    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    auto* title_row = new QHBoxLayout;
    QString title = json_text(task, "title");
    if (title.isEmpty())
        title = quendal::tr("Ohne Titel");
    auto* title_label = new QLabel(done ? QStringLiteral("✓  ") + title : title, card);
    title_label->setObjectName(QStringLiteral("taskTitle"));
    // QLabel guesses the format by default and would render a title such as "<b>x</b>" as markup.
    // Plain text shows what was typed; the other labels with stored text do the same.
    title_label->setTextFormat(Qt::PlainText);
    QFont font = title_label->font();
    font.setPixelSize(14);
    font.setWeight(done ? QFont::Medium : QFont::DemiBold);
    font.setStrikeOut(done);
    title_label->setFont(font);
    title_label->setStyleSheet(QStringLiteral("color: %1;").arg(done ? palette_.done_text : palette_.text));
    title_row->addWidget(title_label);

    QString priority = json_text(task, "priority");
    // The default is filled in before the colour is chosen, so a task without a priority gets the
    // badge and the colour of "Mittel".
    if (priority.isEmpty())
        priority = QStringLiteral("Mittel");
    auto* priority_badge = new QLabel(priority, card);
    priority_badge->setObjectName(QStringLiteral("priorityBadge"));
    priority_badge->setTextFormat(Qt::PlainText);
    priority_badge->setStyleSheet(
        done ? QStringLiteral("background: %1; color: %2; border-radius: 4px; padding: 2px 6px; font-size: 11px;")
                   .arg(palette_.hover, palette_.done_text)
             : QStringLiteral("background: %1; color: %2; border-radius: 4px; padding: 2px 6px; font-size: 11px;")
                   .arg(get_priority_color(priority), palette_.text));
    title_row->addWidget(priority_badge);
    QString status = json_text(task, "status");
    // Matches the fallback in the filter rules, so a task without a status reads "Offen" on its
    // card and is found under that filter.
    if (status.isEmpty())
        status = QStringLiteral("Offen");
    auto* status_badge = new QLabel(done ? QStringLiteral("✓ ") + quendal::tr("Erledigt") : status, card);
    status_badge->setObjectName(QStringLiteral("statusBadge"));
    status_badge->setTextFormat(Qt::PlainText);
    status_badge->setStyleSheet(
        QStringLiteral("background: %1; color: %2; border-radius: 4px; padding: 2px 6px; font-size: 11px;")
            .arg(done ? palette_.done_bg : palette_.hover, done ? palette_.done : palette_.text));
    title_row->addWidget(status_badge);
    title_row->addStretch();
    column->addLayout(title_row);

    const QJsonValue patnum = task.value(QStringLiteral("patnum"));
    // Same condition under which patient_label() returns text; without it a task with no patient
    // would get a link showing nothing but the icon.
    if (!patnum.isNull() && !patnum.isUndefined() && !json_text(patnum).isEmpty()) {
        auto* link = new QPushButton(QStringLiteral("👤 ") + patient_label(task), card);
        link->setObjectName(QStringLiteral("patientLink"));
        link->setFlat(true);
        link->setCursor(Qt::PointingHandCursor);
        link->setToolTip(quendal::tr("Patientenakte öffnen"));
        link->setStyleSheet(QStringLiteral("text-align: left; color: %1; border: none;").arg(palette_.text));
        // The raw value is captured, not the label. open_patient() sorts out whether it is a
        // number or text.
        connect(link, &QPushButton::clicked, this, [this, patnum] { open_patient(this, patnum); });
        column->addWidget(link, 0, Qt::AlignLeft);
    }

    if (const QString description = json_text(task, "description"); !description.isEmpty()) {
        // Cut at 80 characters: a text of exactly 80 stays whole, one of 81 shows its first 80 and
        // three dots.
        auto* d = new QLabel(description.size() > 80 ? description.left(80) + QStringLiteral("...") : description, card);
        d->setObjectName(QStringLiteral("taskDescription"));
        d->setTextFormat(Qt::PlainText);
        d->setWordWrap(true);
        d->setStyleSheet(QStringLiteral("color: %1;").arg(done ? palette_.done_text : palette_.secondary));
        column->addWidget(d);
    }

    QStringList meta;
    // Facts are collected first and joined afterwards, so an absent one leaves no gap and a task
    // with none gets no line at all.
    if (const auto due = deadline_of(task))
        meta << fill(quendal::tr("Fällig: {0}"), due->toString(QStringLiteral("dd.MM.yyyy HH:mm")));
    if (const int n = dashboard::_ids(task.value(QStringLiteral("assigned_users"))).size(); n > 0)
        meta << fill(quendal::tr("{0} Benutzer"), QString::number(n));
    if (const int n = task.value(QStringLiteral("subtasks")).toArray().size(); n > 0)
        meta << fill(quendal::tr("{0} Unteraufgaben"), QString::number(n));
    if (json_truthy(task.value(QStringLiteral("is_recurring"))))
        meta << fill(quendal::tr("Wiederholt: {0}"), json_text(task, "recurrence_interval"));
    if (!meta.isEmpty()) {
        auto* m = new QLabel(meta.join(QStringLiteral("   ")), card);
        m->setObjectName(QStringLiteral("taskMeta"));
        m->setTextFormat(Qt::PlainText);
        m->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(palette_.secondary));
        column->addWidget(m);
    }
    row->addLayout(column, 1);

    // The outer lambda may capture by reference, as it is called only within this function. The
    // type of slot is left open because the handlers have two different signatures.
    const auto button = [&](const QString& text, const QString& tip, auto slot) {
        auto* b = new QPushButton(text, card);
        b->setFixedHeight(30);
        if (!tip.isEmpty())
            b->setToolTip(tip);
        b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 6px;"
                                        " padding: 0 10px; } QPushButton:hover { background: %4; border-color: %5; }")
                             .arg(palette_.card, palette_.text, palette_.border, palette_.button_hover, palette_.accent));
        // Runs long after this function has returned, so task, slot and button are captured by
        // value. The choice between the two signatures is made at compile time: an ordinary if
        // would have to compile both calls for every handler, and only delete_task() takes the
        // button.
        connect(b, &QPushButton::clicked, this, [this, task, slot, b] {
            // The delete keeps its button off while it runs.
            if constexpr (std::is_invocable_v<decltype(slot), TaskTabUI*, const QJsonObject&, QWidget*>)
                (this->*slot)(task, b);
            else
                (this->*slot)(task);
        });
        row->addWidget(b);
    };
    const QString source = task_source(task);
    // card_actions() decides which buttons there are and in what order; the switch adds text, tip
    // and handler. A new Action without a case here gets no button.
    for (Action a : card_actions(task)) {
        switch (a) {
        case Action::Edit:
            button(quendal::tr("Bearbeiten"), {}, &TaskTabUI::edit_task_direct);
            break;
        case Action::Reply:
            button(quendal::tr("Antworten"), quendal::tr("Dem Patienten per SMS oder E-Mail antworten"), &TaskTabUI::reply_online);
            break;
        case Action::Listen:
            button(quendal::tr("Anhören"), quendal::tr("Text und Aufnahme der Nachricht"), &TaskTabUI::open_voicemail);
            break;
        case Action::Book:
            button(quendal::tr("Termin vergeben"),
                   quendal::tr("Termin-Dialog des Kalenders mit dem Patienten der Aufgabe; „Freien Termin suchen …“ zeigt freie Zeiten"),
                   &TaskTabUI::book_appointment);
            break;
        case Action::Document:
            button(quendal::tr("Dokument"), quendal::tr("Öffnet das Dokument, aus dem die Aufgabe entstand"),
                   &TaskTabUI::open_source_document);
            break;
        case Action::Fax:
            // Shares its handler with the document button. open_source_document() tells the two
            // apart by the type inside the task's source object.
            button(quendal::tr("Fax"), quendal::tr("Öffnet das Dokument, aus dem die Aufgabe entstand"),
                   &TaskTabUI::open_source_document);
            break;
        case Action::Share:
            button(quendal::tr("Teilen"), {}, &TaskTabUI::share_task);
            break;
        case Action::Toggle:
            // Names the state a click leads to, not the present one, in step with toggle_body().
            button(done ? quendal::tr("Offen") : quendal::tr("Erledigt"), {}, &TaskTabUI::toggle_task_status);
            break;
        case Action::Delete:
            button(quendal::tr("Löschen"), {}, &TaskTabUI::delete_task);
            break;
        }
    }
    return card;
}

// Judges the answer to a write and tells the user when it failed; true means success and no
// message. With need_body a 200 or 201 must also bring a non-empty body: a 204 then counts as
// failed, while without need_body answer.ok() alone decides. The failure text comes in
// untranslated with a {0} for the reason, hence tr_noop at the callers.
bool TaskTabUI::written(const servcon::ApiAnswer& answer, bool need_body, const char* failure)
{
    const int status = answer.status;
    const QJsonValue& body = answer.body;
    const bool success = need_body ? (status == 200 || status == 201) && answer.ok() && json_truthy(body)
                                   : answer.ok();
    if (success)
        return true;
    // A 2xx that gets this far was answered but brought nothing usable, so it is reported like a
    // missing function along with 404 and 405. A 500 or an unreadable body goes on to the error
    // message below.
    const bool unavailable = status == 404 || status == 405 || (status >= 200 && status < 300 && !answer.unreadable);
    if (unavailable) {
        QString text = quendal::tr("Die Aufgaben-Funktion ist auf dem Server noch nicht verfügbar.");
        if (need_body)
            text += QLatin1Char('\n') + quendal::tr("Bitte kontaktieren Sie den Administrator.");
        msg::warning(this, text, quendal::tr("Hinweis"));
        return false;
    }
    msg::critical(this, quendal::tr("Fehler"), fill(quendal::tr(failure), servcon::_error_text(status, body)));
    return false;
}

void TaskTabUI::create_task()
{
    // Made once on a worker; a task the server did not confirm opens the
    // dialog again with what was typed. One whose answer did not come is
    // looked for in the task list first.
    QPointer<TaskDialog> dialog = new TaskDialog(this, users_, groups_);
    // The tab can be closed while the request is out. The pointer then turns null, and the last
    // callback returns without touching it.
    QPointer<TaskTabUI> self(this);
    // The server's last answer as it came (the reply keeps no "unreadable").
    auto last = std::make_shared<servcon::ApiAnswer>();
    // Three callbacks share the work: the first shows the dialog and reports whether to go on, the
    // second turns the input into a request, the third handles the outcome. The dialog lives
    // across all of them, so a second round starts with the same widgets.
    edit::create_in_dialog(
        this,
        [dialog] {
            if (dialog && dialogs::run_modal(dialog) == QDialog::Accepted)
                return true;
            // A cancelled dialog will not be shown again, so it is released here. After acceptance
            // it has to stay alive until the server has confirmed the task.
            if (dialog)
                dialog->deleteLater();
            return false;
        },
        [dialog, last] {
            const QJsonObject record = dialog ? dialog->get_task_data() : QJsonObject();
            edit::Creation c;
            c.input = record;
            // Record and answer holder are captured by value, so the write depends neither on the
            // dialog nor on the tab.
            c.write = [record, last](const QString&) {
                const servcon::ApiAnswer answer =
                    servcon::_api(QStringLiteral("POST"), QStringLiteral("tasks"), {}, record, servcon::REQUEST_TIMEOUT);
                *last = answer;
                // The same test as written() makes with need_body. If the two differed, a reply
                // could be refused here and then pass there as a success, leaving the user without
                // a message.
                servcon::ApiReply r{answer.body, answer.ok() && (answer.status == 200 || answer.status == 201)
                                                     && json_truthy(answer.body),
                                    answer.status};
                r.refusal = answer.body;
                r.unanswered = answer.unknown();
                if (r.unanswered)
                    r.value = QJsonObject{{QStringLiteral("error"), servcon::_error_text(answer.status, answer.body)}};
                return r;
            };
            c.find = [] { return servcon::send_request("GET", QStringLiteral("tasks/all")).expect(servcon::Expect::Array); };
            // Title or text alone could match a colleague's task. All four values have to agree
            // and the task has to be created by this user before it is taken for the one just
            // sent.
            c.matches = [record](const QJsonObject& listed) {
                return edit::same_values(listed, record,
                                         {QStringLiteral("title"), QStringLiteral("description"), QStringLiteral("deadline"),
                                          QStringLiteral("patient_number")})
                    && edit::made_by_me(listed, QStringLiteral("created_by"));
            };
            return c;
        },
        [self, dialog, last](const edit::Created& created) {
            if (!self)
                return;
            if (created.result == edit::CreateResult::Created) {
                // Only a confirmed task ends the dialog's life; the branches below keep it, as it
                // is opened again with the input.
                if (dialog)
                    dialog->deleteLater();
                self->refresh_tasks();
                return;
            }
            if (created.reply.unknown()) // maybe made: never "Fehler beim Erstellen"
                msg::warning(self, created.reply.error(), quendal::tr("Aufgabe"));
            else
                self->written(*last, true,
                              tr_noop("Fehler beim Erstellen der Aufgabe: {0}"));
        });
}

// Double-click on a row. Saves without a confirming message, unlike the card's button, which
// passes one to run_edit().
void TaskTabUI::edit_task(QListWidgetItem* item)
{
    const QJsonObject task = task_of(item);
    if (task.isEmpty())
        return; // the placeholder
    run_edit(task, {});
}

void TaskTabUI::edit_task_direct(const QJsonObject& task)
{
    run_edit(task, quendal::tr("Aufgabe wurde aktualisiert."));
}

// An empty success text means the saved task is not announced; the refreshed card is then the only
// sign.
void TaskTabUI::run_edit(const QJsonObject& task, const QString& success)
{
    // Only what the dialog changed is sent, after a look at the task as
    // stored now (a colleague may have saved it meanwhile).
    const QString id = json_text(task, "id");
    // One editor per task: a second opening brings the first forward.
    const QString key = QStringLiteral("task:") + id;
    // The key is built from the id, for example "task:17", and must be the one given to
    // edit::hold() below, or the open editor is not found.
    if (edit::bring_forward(key))
        return;
    edit::Route route;
    route.read = [] { return servcon::send_request("GET", QStringLiteral("tasks/all")).expect(servcon::Expect::Array); };
    // Picks the task out of the full list that read fetches. An empty object stands for a task
    // that is no longer there.
    route.unwrap = [id](const QJsonValue& list) {
        for (const QJsonValue& v : list.toArray())
            if (json_text(v.toObject(), "id") == id)
                return v.toObject();
        return QJsonObject();
    };
    // The path is worked out now and captured, so the write does not need the task object.
    route.write = [path = task_path(task)](const QJsonObject& body) { return servcon::send_request("PATCH", path, body); };
    const edit::Labels labels{{QStringLiteral("title"), quendal::tr("Titel")},
                              {QStringLiteral("description"), quendal::tr("Beschreibung")},
                              {QStringLiteral("status"), quendal::tr("Status")},
                              {QStringLiteral("priority"), quendal::tr("Priorität")},
                              {QStringLiteral("deadline"), quendal::tr("Fälligkeit")},
                              {QStringLiteral("assigned_users"), quendal::tr("Benutzer")},
                              {QStringLiteral("assigned_groups"), quendal::tr("Gruppen")},
                              {QStringLiteral("subtasks"), quendal::tr("Unteraufgaben")}};
    edit::edit_in_dialog(
        this, task,
        [this, key](const QJsonObject& shown) {
            // Shared ownership: both callbacks and the last member of the Editor hold the dialog,
            // so it lives as long as the helper keeps any of them. hold() gets the bare pointer.
            auto d = std::make_shared<TaskDialog>(this, users_, groups_, shown);
            edit::hold(key, d.get());
            return edit::Editor{[d] { return dialogs::run_modal(d.get()); }, [d] { return d->get_task_data(); }, d};
        },
        route, labels, [this, success](const edit::Outcome& out) {
            if (out.result == edit::Result::Saved) {
                refresh_tasks();
                if (!success.isEmpty())
                    msg::info(this, success, quendal::tr("Erfolg"));
            } else if (out.result == edit::Result::Unknown) {
                // Maybe stored: said so, and the dialog opens again on what was typed.
                msg::warning(this, out.reply.error(), quendal::tr("Aufgabe"));
            } else if (out.result == edit::Result::Failed) {
                // The dialog opens again on what was typed.
                const int status = out.reply.http_status;
                // These two codes go to written() for its text about the missing function; the
                // other failures show the reason given by the reply. The share and status handlers
                // below split them the same way.
                if (status == 404 || status == 405)
                    written(servcon::ApiAnswer{status, out.reply.refusal}, false, tr_noop("Fehler beim Aktualisieren der Aufgabe: {0}"));
                else
                    msg::critical(this, quendal::tr("Fehler"),
                                  fill(quendal::tr("Fehler beim Aktualisieren der Aufgabe: {0}"), out.reply.error()));
            }
        });
}

void TaskTabUI::share_task(const QJsonObject& task)
{
    // All shares go through the one share_edit_, so a second must not start while the first is
    // being saved. The guard covers every card, not just the one clicked.
    if (sharing_)
        return;
    ShareTaskDialog dialog(this, task, users_, groups_);
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return;
    // Sharing adds people: those chosen go onto the task as stored when
    // saving, so whoever a colleague added meanwhile keeps the task.
    const QJsonObject share = dialog.get_share_data();
    const QString id = json_text(task, "id");
    // The choice travels under names of its own until the write. With user 3 stored and user 7
    // ticked, the change is share_users [7]; route.complete turns it into assigned_users [3, 7]
    // from the freshly read task. Put under assigned_users directly, [7] would look like a
    // replacement of the stored list.
    const QJsonObject now{{QStringLiteral("share_users"), share.value(QStringLiteral("assigned_users"))},
                          {QStringLiteral("share_groups"), share.value(QStringLiteral("assigned_groups"))}};
    edit::Route route;
    route.read = [] { return servcon::send_request("GET", QStringLiteral("tasks/all")).expect(servcon::Expect::Array); };
    // A task that already has everyone chosen holds the additions: so a
    // read after a write without answer tells that the sharing arrived.
    route.unwrap = [id, now](const QJsonValue& list) {
        // True when each chosen id is among the assigned ones, compared as text. An empty choice
        // is held at once, so ticking only users does not fail on the groups.
        const auto holds = [](const QJsonValue& assigned, const QJsonValue& chosen) {
            QStringList have;
            for (const QJsonValue& v : assigned.toArray())
                have << json_text(v);
            for (const QJsonValue& v : chosen.toArray())
                if (!have.contains(json_text(v)))
                    return false;
            return true;
        };
        for (const QJsonValue& v : list.toArray()) {
            QJsonObject listed = v.toObject();
            if (json_text(listed, "id") != id)
                continue;
            // Both lists have to be complete before the helper fields are added. A task that
            // received the users but not the groups does not count as shared.
            if (holds(listed.value(QStringLiteral("assigned_users")), now.value(QStringLiteral("share_users")))
                && holds(listed.value(QStringLiteral("assigned_groups")), now.value(QStringLiteral("share_groups"))))
                for (auto it = now.begin(); it != now.end(); ++it)
                    listed.insert(it.key(), it.value());
            return listed;
        }
        return QJsonObject();
    };
    route.write = [path = task_path(task)](const QJsonObject& body) { return servcon::send_request("PATCH", path, body); };
    // take() removes the two helper fields from the body while reading them, so the PATCH carries
    // only fields of a task.
    route.complete = [](QJsonObject& body, const QJsonObject& fresh) {
        const QJsonObject added{{QStringLiteral("assigned_users"), body.take(QStringLiteral("share_users"))},
                                {QStringLiteral("assigned_groups"), body.take(QStringLiteral("share_groups"))}};
        const QJsonObject all = share_body(fresh, added);
        for (auto it = all.begin(); it != all.end(); ++it)
            body.insert(it.key(), it.value());
    };
    // The additions are fields of their own: nothing a colleague saved can
    // be one of them.
    share_edit_.open(task, {});
    // Set once the dialog was accepted, so a cancelled share leaves nothing to reset; the callback
    // clears it for every outcome.
    sharing_ = true;
    share_edit_.save_async(this, now, route, {}, [this](const edit::Outcome& out) {
        // Cleared before any message appears, so the guard does not depend on when the user closes
        // it.
        sharing_ = false;
        if (out.result == edit::Result::Saved) {
            refresh_tasks();
            msg::info(this, quendal::tr("Aufgabe wurde geteilt."), quendal::tr("Erfolg"));
        } else if (out.result == edit::Result::Failed) {
            const int status = out.reply.http_status;
            if (status == 404 || status == 405)
                written(servcon::ApiAnswer{status, out.reply.refusal}, false, tr_noop("Fehler beim Teilen der Aufgabe: {0}"));
            else
                msg::critical(this, quendal::tr("Fehler"),
                              fill(quendal::tr("Fehler beim Teilen der Aufgabe: {0}"), out.reply.error()));
        } else if (out.result == edit::Result::Unknown) {
            // It may have arrived: said so, and nothing more is sent on a guess.
            msg::warning(this, out.reply.error(), quendal::tr("Aufgabe"));
        }
        // Otherwise deleted meanwhile (said so by the save).
        Q_EMIT share_finished();
    });
}

void TaskTabUI::toggle_task_status(const QJsonObject& task)
{
    // Through the save helper: a look at the task first, and a write without
    // answer settled by reading the task list (never "Fehler" while the
    // server holds the new status).
    const QString id = json_text(task, "id");
    // One helper per task id, made at its first toggle and then kept. Different tasks can thus be
    // saved at the same time, while each task has its own saving() state.
    std::unique_ptr<edit::RecordEdit>& status_edit = status_edits_[id];
    if (!status_edit)
        status_edit = std::make_unique<edit::RecordEdit>();
    if (status_edit->saving())
        return; // one change of this task at a time: a second click sends nothing
    // Hands over the status the card was showing, so the change is measured against what the user
    // saw when clicking.
    status_edit->open(task, QJsonObject{{QStringLiteral("status"), task.value(QStringLiteral("status"))}});
    edit::Route route;
    route.read = [] { return servcon::send_request("GET", QStringLiteral("tasks/all")).expect(servcon::Expect::Array); };
    route.unwrap = [id](const QJsonValue& list) { return listed_task(list, id); };
    route.write = [path = task_path(task)](const QJsonObject& body) { return servcon::send_request("PATCH", path, body); };
    // The new status comes from the card's task: a card with "In Bearbeitung" sends "Erledigt" and
    // one with "Erledigt" sends "Offen".
    status_edit->save_async(this, toggle_body(task), route, {{QStringLiteral("status"), quendal::tr("Status")}},
                            [this](const edit::Outcome& out) {
                                // A saved change has no branch and no message; the refreshed card
                                // shows it.
                                if (out.result == edit::Result::Unknown) {
                                    msg::warning(this, out.reply.error(), quendal::tr("Aufgabe"));
                                } else if (out.result == edit::Result::Failed) {
                                    const int status = out.reply.http_status;
                                    if (status == 404 || status == 405)
                                        written(servcon::ApiAnswer{status, out.reply.refusal}, false,
                                                tr_noop("Fehler beim Ändern des Status: {0}"));
                                    else
                                        msg::critical(this, quendal::tr("Fehler"),
                                                      fill(quendal::tr("Fehler beim Ändern des Status: {0}"), out.reply.error()));
                                }
                                // Whatever came of it, the list shows the tasks as stored.
                                refresh_tasks();
                                // Sent for every outcome and right after the load was started, not
                                // when it is done. Code that needs the new cards waits for
                                // tasksLoaded.
                                Q_EMIT status_finished();
                            });
}

void TaskTabUI::delete_task(const QJsonObject& task, QWidget* button)
{
    if (!msg::ask(this, quendal::tr("Aufgabe löschen"),
                  fill(quendal::tr("Möchten Sie die Aufgabe '{0}' wirklich löschen?"), json_text(task, "title"))))
        return;
    edit::Deletion deletion;
    deletion.remove = [path = task_path(task)] { return servcon::send_request("DELETE", path); };
    deletion.find = [] { return servcon::send_request("GET", QStringLiteral("tasks/all")).expect(servcon::Expect::Array); };
    // The id goes over as the stored JSON value, so the lookup in the list compares like with
    // like; only the path uses its text form.
    deletion.id = task.value(QStringLiteral("id"));
    edit::delete_async(
        this, deletion,
        [this](const edit::Deleted& deleted) {
            // Splits what is not a confirmed deletion three ways: a 404 or 405 refusal reads as a
            // missing function, an unknown result is a warning because the task may be gone, and
            // the rest is an error with its reason.
            if (deleted.result != edit::Deleted::Result::Deleted) {
                const int status = deleted.reply.http_status;
                if (deleted.result == edit::Deleted::Result::Refused && (status == 404 || status == 405))
                    written(servcon::ApiAnswer{status, deleted.reply.refusal}, false, tr_noop("Fehler beim Löschen der Aufgabe: {0}"));
                else if (deleted.result == edit::Deleted::Result::Unknown)
                    msg::warning(this, deleted.reply.error(), quendal::tr("Aufgabe"));
                else
                    msg::critical(this, quendal::tr("Fehler"),
                                  edit::delete_failure_text(
                                      deleted, fill(quendal::tr("Fehler beim Löschen der Aufgabe: {0}"), deleted.reply.error())));
            }
            // Reloads after failures too, since the card may show a task that no longer exists.
            refresh_tasks();
            Q_EMIT delete_finished();
        },
        button);
}

void TaskTabUI::reply_online(const QJsonObject& task)
{
    // The window is looked up by key in the registry, so this code does not depend on its class.
    // The id is passed as a qint64; toLongLong() makes 0 of text that is not a number.
    QWidget* window = Registry::instance().create(Host::Window, keys::window::kOnlineReply, this,
                                                  {{keys::arg::kTaskId, QVariant::fromValue<qint64>(json_text(task, "id").toLongLong())}});
    if (dialogs::run_window_modal(window, this) == QDialog::Accepted)
        refresh_tasks();
}

void TaskTabUI::open_voicemail(const QJsonObject& task)
{
    // The result is not looked at, unlike in reply_online(). Whatever changes in that window
    // reaches the cards with the next timed load.
    dialogs::run_window_modal(Registry::instance().create(Host::Window, keys::window::kVoicemail, this,
                                                          {{keys::arg::kTaskId, QVariant::fromValue<qint64>(json_text(task, "id").toLongLong())}}),
                              this);
}

void TaskTabUI::book_appointment(const QJsonObject& task)
{
    // The list is read again once the note is on the task.
    QPointer<TaskTabUI> self(this);
    // The callback may come after the tab was closed, so it checks the guarded pointer before the
    // refresh. Without a booking the list is left as it is.
    booking::book(this, task, [self](bool booked) {
        if (booked && self)
            self->refresh_tasks();
    });
}

// Opens what the task's source object points to: a patient file for "followup", a fax PDF for
// "fax". Any other type, or a followup without an id, does nothing. Failures of both ways, thrown
// or returned, end up in the one error text shown at the end.
void TaskTabUI::open_source_document(const QJsonObject& task)
{
    const QJsonObject source = task.value(QStringLiteral("source")).toObject();
    const QString type = json_text(source, "type");
    const QString id = json_text(source, "id").trimmed();
    QString error;
    try {
        if (type == QLatin1String("followup") && !id.isEmpty()) {
            error = open_patfile(id); // encodes the file name into its path
        } else if (type == QLatin1String("fax")) {
            bool digits = !id.isEmpty();
            // QChar::isDigit() also accepts digits of other scripts, which toLongLong() does not
            // read; the limit of 128 leaves 0 to 9. "12a" and an empty id return without a
            // message.
            for (QChar c : id)
                digits = digits && c.isDigit() && c.unicode() < 128;
            if (!digits)
                return;
            const shared::FaxPdf fax = shared::fax_pdf(id.toLongLong());
            if (fax.ok())
                viewer::open_pdf(fax.pdf, fill(quendal::tr("Fax Nr. {0}"), id));
            else
                error = fax.error;
        }
    } catch (const std::exception& e) {
        // Turned into text here, so the exception does not travel on into Qt's event handling,
        // which is not built to pass exceptions through.
        error = QString::fromUtf8(e.what());
    }
    if (!error.isEmpty())
        msg::warning(this, fill(quendal::tr("Das Dokument lässt sich nicht öffnen:\n{0}"), error), quendal::tr("Dokument"));
}

} // namespace quendal::tasks
