#include "organisation/dashboard/dashboard_tab.h"

#include "communication/mail/mail_mime.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/contract.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/shell/appearance.h"
#include "core/shell/mainwindow.h"
#include "core/ui/dialogs.h"
#include "organisation/dashboard/dashboard_logic.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace quendal::dashboard {

namespace {

constexpr int kRoleKind = Qt::UserRole + 1;
constexpr int kRoleData = Qt::UserRole + 2;

const char* const kRed = "#e5484d";
const char* const kOrange = "#e2a03f";
const char* const kGreen = "#22a06b";
const char* const kHighlight = "#ef4444";

QString dashboard_tab_fill(QString text, const QString& a, const QString& b = {})
{
    text.replace(QStringLiteral("{0}"), a);
    return text.replace(QStringLiteral("{1}"), b);
}

QString cut(const QString& text, int n)
{
    return text.size() > n ? text.left(n) + QStringLiteral("…") : text;
}

DashboardTabUI::WorkerFactory& worker_factory()
{
    static DashboardTabUI::WorkerFactory f;
    return f;
}

DashboardTabUI::MailFactory& mail_factory()
{
    static DashboardTabUI::MailFactory f;
    return f;
}

DashboardTabUI::MonotonicClock& monotonic()
{
    static DashboardTabUI::MonotonicClock f;
    return f;
}

// A mail entry: a block that reacts to a click.
class ClickFrame : public QFrame {
public:
    using QFrame::QFrame;
    std::function<void()> on_click;

protected:
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton && on_click)
            on_click();
        QFrame::mouseReleaseEvent(e);
    }
};

QString time_label(const QJsonValue& value)
{
    const auto dt = parse_dt(value);
    if (!dt)
        return {};
    return dt->date() == quendal::clock().today() ? dt->toString(QStringLiteral("HH:mm"))
                                                  : dt->toString(QStringLiteral("dd.MM."));
}

// "Name <address>" → the name without quotes.
QString short_sender(QString sender)
{
    const qsizetype lt = sender.indexOf(QLatin1Char('<'));
    if (lt > 0 && sender.trimmed().endsWith(QLatin1Char('>')))
        sender = sender.left(lt).trimmed();
    sender.remove(QLatin1Char('"'));
    return cut(sender.trimmed(), 35);
}

const QStringList& kTabNames()
{
    static const QStringList names{QStringLiteral("Aufgaben"), QStringLiteral("Kalender"), QStringLiteral("E-Mail"),
                                   QStringLiteral("Chat"), QStringLiteral("Archiv")};
    return names;
}

} // namespace

struct DashboardTabUI::Frame {
    QString key;
    QString base_title;
    QFrame* frame = nullptr;
    QLabel* title = nullptr;
    QPushButton* collapse = nullptr;
    QWidget* body = nullptr;
    QVBoxLayout* content = nullptr;
    QListWidget* list = nullptr;
    int list_max = 200;
    QList<QPushButton*> count_rows;
    QStringList count_labels;
    QVBoxLayout* mail_box = nullptr;
    QList<QPushButton*> mail_entries; // invisible buttons on the blocks, for tests and keyboard
    QLabel* info = nullptr;
    QGridLayout* status_grid = nullptr;
    bool collapsed = false;
};

DashboardPalette DashboardPalette::pick(bool dark)
{
    if (dark)
        return {"#1a1a1a", "#2d2d2d", "#3d3d3d", "#e0e0e0", "#9e9e9e", "#4a4a4a", "#757575", "#3a3a3a", "#4a4a4a"};
    return {"#f5f5f5", "#ffffff", "#fafafa", "#2c2c2c", "#757575", "#e0e0e0", "#9e9e9e", "#f0f0f0", "#e5e5e5"};
}

void DashboardTabUI::set_worker_factory(WorkerFactory factory)
{
    worker_factory() = std::move(factory);
}

void DashboardTabUI::set_mail_factory(MailFactory factory)
{
    mail_factory() = std::move(factory);
}

void DashboardTabUI::set_monotonic_clock(MonotonicClock clock)
{
    monotonic() = std::move(clock);
}

double DashboardTabUI::now() const
{
    if (monotonic())
        return monotonic()();
    static QElapsedTimer started = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return double(started.elapsed()) / 1000.0;
}

DashboardTabUI::DashboardTabUI(QWidget* parent)
    : QWidget(parent)
    , user_(config::user())
{
    // Kept for all navigation, also once the tab widget has taken the tab over.
    if (MainWindowApi* w = find_main_window(parent))
        main_window_ = dynamic_cast<QWidget*>(w);
    for (const WidgetInfo& w : catalogue())
        visible_.insert(QLatin1String(w.key), default_visible(QLatin1String(w.key), user_));
    settings_key_ = user_config_key(user_, config::base_url());
    load_widget_config();
    palette_ = DashboardPalette::pick(appearance::is_dark());
    setObjectName(QStringLiteral("DashboardTabUI"));
    setStyleSheet(QStringLiteral("#DashboardTabUI { background: %1; }").arg(palette_.background));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(20);
    build_header(layout);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidgetResizable(true);
    grid_host_ = new QWidget(scroll);
    grid_host_->setObjectName(QStringLiteral("dashboardGrid"));
    grid_host_->setStyleSheet(QStringLiteral("#dashboardGrid { background: transparent; }"));
    grid_ = new QGridLayout(grid_host_);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setSpacing(20);
    grid_->setColumnStretch(0, 1);
    grid_->setColumnStretch(1, 1);
    scroll->setWidget(grid_host_);
    layout->addWidget(scroll, 1);
    create_dashboard_widgets();
    timer_ = new QTimer(this);
    timer_->setInterval(interval_ms("dashboard.REFRESH_INTERVAL", 20000));
    connect(timer_, &QTimer::timeout, this, [this] { refresh_all_widgets(false); });
    timer_->start();
}

DashboardTabUI::~DashboardTabUI()
{
    qDeleteAll(frames_);
}

void DashboardTabUI::build_header(QVBoxLayout* layout)
{
    auto* row = new QHBoxLayout;
    auto* title = new QLabel(quendal::tr("Dashboard"), this);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 600; color: %1;").arg(palette_.text));
    auto* greeting = new QLabel(dashboard_tab_fill(quendal::tr("Willkommen, {0} {1}"), json_text(user_, "prename"), json_text(user_, "name")).trimmed(),
                                this);
    greeting->setTextFormat(Qt::PlainText);
    greeting->setStyleSheet(QStringLiteral("font-size: 14px; color: %1;").arg(palette_.secondary));
    row->addWidget(title);
    row->addSpacing(12);
    row->addWidget(greeting);
    row->addStretch(1);
    refresh_button_ = new QPushButton(quendal::tr("Aktualisieren"), this);
    refresh_button_->setToolTip(quendal::tr("Alle Widgets jetzt neu laden"));
    connect(refresh_button_, &QPushButton::clicked, this, [this] { refresh_all_widgets(true); });
    settings_button_ = new QPushButton(quendal::tr("Widgets anpassen"), this);
    connect(settings_button_, &QPushButton::clicked, this, &DashboardTabUI::show_widget_settings);
    row->addWidget(refresh_button_);
    row->addWidget(settings_button_);
    layout->addLayout(row);
}

// ---- frames

DashboardTabUI::Frame* DashboardTabUI::make_frame(const QString& key, const QString& title, const QString& tooltip)
{
    auto* f = new Frame;
    f->key = key;
    f->base_title = title;
    f->frame = new QFrame(grid_host_);
    f->frame->setObjectName(QStringLiteral("dashboard_") + key);
    QString color = colors_.value(key);
    if (color.isEmpty() && key == QLatin1String("inbox"))
        color = colors_.value(QStringLiteral("scans"));
    const QString gradient = color.isEmpty()
                                 ? QStringLiteral("stop:0 %1, stop:1 %2").arg(palette_.card_top, palette_.card_bottom)
                                 : QStringLiteral("stop:0 %1, stop:1 transparent").arg(color);
    f->frame->setStyleSheet(QStringLiteral("QFrame#%1 { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, %2); "
                                           "border: 1px solid %3; border-radius: 8px; }")
                                .arg(f->frame->objectName(), gradient, palette_.border));
    if (!tooltip.isEmpty())
        f->frame->setToolTip(tooltip);
    auto* v = new QVBoxLayout(f->frame);
    v->setContentsMargins(15, 15, 15, 15);
    v->setSpacing(12);
    auto* header = new QHBoxLayout;
    f->title = new QLabel(title, f->frame);
    f->title->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600; color: %1; background: transparent; border: none;")
                                .arg(palette_.text));
    f->collapse = new QPushButton(QStringLiteral("▼"), f->frame);
    f->collapse->setFixedSize(20, 20);
    f->collapse->setFlat(true);
    f->collapse->setToolTip(quendal::tr("Ein- oder ausklappen"));
    f->collapse->setAccessibleName(quendal::tr("Ein- oder ausklappen"));
    header->addWidget(f->title);
    header->addStretch(1);
    header->addWidget(f->collapse);
    v->addLayout(header);
    f->body = new QWidget(f->frame);
    f->body->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    f->content = new QVBoxLayout(f->body);
    f->content->setContentsMargins(0, 0, 0, 0);
    f->content->setSpacing(6);
    v->addWidget(f->body);
    connect(f->collapse, &QPushButton::clicked, f->frame, [f] {
        f->collapsed = !f->collapsed;
        f->body->setVisible(!f->collapsed);
        f->collapse->setText(f->collapsed ? QStringLiteral("▶") : QStringLiteral("▼"));
    });
    return f;
}

QListWidget* DashboardTabUI::add_list(Frame* f, int max_height, int font_px)
{
    auto* list = new QListWidget(f->body);
    list->setWordWrap(true);
    list->setCursor(Qt::PointingHandCursor);
    list->setFrameShape(QFrame::NoFrame);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Rows wrap to the list's width, anew when it changes; nothing to
    // scroll sideways.
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setResizeMode(QListView::Adjust);
    list->setTextElideMode(Qt::ElideRight);
    list->setStyleSheet(QStringLiteral("QListWidget { background: transparent; font-size: %1px; color: %2; }"
                                       "QListWidget::item { padding: 8px; border-bottom: 1px solid %3; }"
                                       "QListWidget::item:hover { background: %4; }")
                            .arg(font_px)
                            .arg(palette_.text, palette_.border, palette_.card_bottom));
    f->list = list;
    f->list_max = max_height;
    list->setMaximumHeight(max_height);
    const QString key = f->key;
    connect(list, &QListWidget::itemClicked, this, [this, key](QListWidgetItem* item) { row_clicked(key, item); });
    f->content->addWidget(list);
    return list;
}

QPushButton* DashboardTabUI::add_link(Frame* f, const QString& text, std::function<void()> action)
{
    auto* b = new QPushButton(text, f->body);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton { font-size: 12px; color: %1; text-align: left; border: none; }")
                         .arg(palette_.accent));
    connect(b, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
    f->content->addWidget(b, 0, Qt::AlignLeft);
    return b;
}

QPushButton* DashboardTabUI::add_count_row(Frame* f, const QString& label, std::function<void()> action)
{
    auto* b = new QPushButton(f->body);
    b->setCursor(Qt::PointingHandCursor);
    f->count_rows.append(b);
    f->count_labels.append(label);
    set_count_row(b, label, QJsonValue());
    connect(b, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
    f->content->addWidget(b);
    return b;
}

void DashboardTabUI::set_count_row(QPushButton* row, const QString& label, const QJsonValue& count)
{
    const bool known = !count.isNull() && !count.isUndefined();
    const qint64 n = known ? count.toInteger() : 0;
    const QString number = known ? QString::number(n) : QStringLiteral("–");
    row->setText(number.rightJustified(4, QLatin1Char(' ')) + QStringLiteral("   ") + label + QStringLiteral("   ›"));
    QString color = palette_.text;
    if (!known)
        color = palette_.secondary;
    else if (n > 10)
        color = QLatin1String(kRed);
    else if (n > 5)
        color = QLatin1String(kOrange);
    row->setToolTip(known ? QString() : quendal::tr("Nicht abrufbar (Berechtigung oder älterer Server)"));
    row->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 8px; border: none; border-radius: 6px; "
                                      "background: %1; color: %2; font-weight: %3; }"
                                      "QPushButton:hover { background: %4; }")
                           .arg(palette_.row, color, known && n != 0 ? QStringLiteral("bold") : QStringLiteral("normal"),
                                palette_.row_hover));
}

void DashboardTabUI::set_count(const QString& key, std::optional<qint64> count)
{
    Frame* f = frames_.value(key);
    if (!f)
        return;
    f->title->setText(count ? f->base_title + QStringLiteral(" (") + QString::number(*count) + QLatin1Char(')')
                            : f->base_title);
}

void DashboardTabUI::placeholder(QListWidget* list, const QString& text)
{
    auto* item = new QListWidgetItem(text, list);
    item->setFlags(Qt::NoItemFlags);
    item->setForeground(QColor(palette_.secondary));
}

QListWidgetItem* DashboardTabUI::add_row(QListWidget* list, const QString& text, const QString& kind,
                                         const QJsonValue& data, bool highlighted, const QString& tooltip)
{
    auto* item = new QListWidgetItem(text, list);
    item->setData(kRoleKind, kind);
    item->setData(kRoleData, data.toVariant());
    if (!tooltip.isEmpty())
        item->setToolTip(tooltip);
    if (highlighted) {
        item->setForeground(QColor(QLatin1String(kHighlight)));
        QFont font = item->font();
        font.setBold(true);
        item->setFont(font);
    }
    return item;
}

void DashboardTabUI::fit(QListWidget* list)
{
    if (!list)
        return;
    int height = 0;
    for (int i = 0; i < list->count(); ++i)
        height += std::max(20, list->sizeHintForRow(i));
    height += 2 * list->frameWidth() + 4;
    list->setFixedHeight(std::min(height, list->maximumHeight() > 0 ? list->maximumHeight() : height));
}

void DashboardTabUI::create_dashboard_widgets()
{
    const auto check = [](const QString& p) { return config::has_permission(p); };
    shown_.clear();
    for (const WidgetInfo& w : catalogue()) {
        const QString key = QLatin1String(w.key);
        if (!visible_.value(key, true) || !widget_permission(key, user_, check).first)
            continue;
        shown_ << key;
    }
    int n = 0;
    for (const QString& key : std::as_const(shown_)) {
        Frame* f = nullptr;
        if (key == QLatin1String("tasks")) {
            f = make_frame(key, quendal::tr("Meine Aufgaben"),
                           quendal::tr("Offene Aufgaben, die Ihnen direkt oder über eine Ihrer Gruppen zugewiesen sind"));
            add_list(f, 200);
            add_link(f, quendal::tr("Alle Aufgaben"), [this] { open_tasks_tab(); });
        } else if (key == QLatin1String("appointments")) {
            f = make_frame(key, quendal::tr("Heutige Termine"), {});
            add_list(f, 200);
            add_link(f, quendal::tr("Zum Kalender"), [this] { open_calendar_tab(); });
        } else if (key == QLatin1String("inbox")) {
            f = make_frame(key, quendal::tr("Eingang"),
                           quendal::tr("Was noch einem Patienten zugeordnet oder geprüft werden muss"));
            if (is_doctor(user_))
                add_count_row(f, quendal::tr("Dokumente zu prüfen"), [this] { open_archiv(QStringLiteral("check")); });
            add_count_row(f, quendal::tr("neue Dokumente, nicht zugeordnet"), [this] { open_archiv(QStringLiteral("scan")); });
            add_count_row(f, quendal::tr("Faxe, nicht zugeordnet"), [this] { open_archiv(QStringLiteral("fax")); });
            add_count_row(f, quendal::tr("Formulare, nicht zugeordnet"), [this] { open_archiv(QStringLiteral("forms")); });
        } else if (key == QLatin1String("requests")) {
            f = make_frame(key, quendal::tr("Patientenanfragen"),
                           quendal::tr("Offene Anfragen der Online-Rezeption und Nachrichten auf dem Anrufbeantworter (14 Tage)"));
            add_list(f, 230);
            add_link(f, quendal::tr("Alle Aufgaben"), [this] { open_tasks_tab(); });
        } else if (key == QLatin1String("alerts")) {
            f = make_frame(key, quendal::tr("Formular-Hinweise"),
                           quendal::tr("Hinweise aus den Regeln der Formulare, die noch nicht erledigt sind. Klick öffnet den Patienten."));
            add_list(f, 200);
        } else if (key == QLatin1String("homevisits")) {
            f = make_frame(key, quendal::tr("Hausbesuche und Erinnerungen"), {});
            add_list(f, 230);
            add_count_row(f, quendal::tr("Hausbesuche zu prüfen"), [this] { open_archiv(QStringLiteral("homevisit")); });
            add_link(f, quendal::tr("Hausbesuchsliste"), [this] { open_homevisit_window(); });
        } else if (key == QLatin1String("mails")) {
            f = make_frame(key, quendal::tr("Ungelesene Mails"), {});
            auto* box = new QWidget(f->body);
            f->mail_box = new QVBoxLayout(box);
            f->mail_box->setContentsMargins(0, 0, 0, 0);
            f->mail_box->setSpacing(6);
            f->content->addWidget(box);
            f->info = new QLabel(quendal::tr("Wird geladen …"), f->body);
            f->info->setStyleSheet(QStringLiteral("font-size: 11px; font-style: italic; color: %1;").arg(palette_.secondary));
            f->content->addWidget(f->info);
            add_link(f, quendal::tr("Zum E-Mail"), [this] { open_email_tab(); });
        } else if (key == QLatin1String("messages")) {
            f = make_frame(key, quendal::tr("Interne Nachrichten"), {});
            add_list(f, 200);
            add_link(f, quendal::tr("Zu den Nachrichten"), [this] { open_email_tab(); });
        } else if (key == QLatin1String("chat")) {
            f = make_frame(key, quendal::tr("Chat"), {});
            add_list(f, 170, 12);
            add_link(f, quendal::tr("Zum Chat"), [this] { open_chat_tab(); });
        } else if (key == QLatin1String("system")) {
            f = make_frame(key, quendal::tr("Systemstatus"), quendal::tr("Wird alle 5 Minuten aktualisiert"));
            auto* box = new QWidget(f->body);
            f->status_grid = new QGridLayout(box);
            f->status_grid->setContentsMargins(0, 0, 0, 0);
            f->status_grid->setHorizontalSpacing(8);
            f->status_grid->setColumnStretch(2, 1);
            f->content->addWidget(box);
            f->info = new QLabel(quendal::tr("Wird geladen …"), f->body);
            f->info->setWordWrap(true);
            f->info->setStyleSheet(QStringLiteral("font-size: 11px; font-style: italic; color: %1;").arg(palette_.secondary));
            f->content->addWidget(f->info);
        } else if (key == QLatin1String("birthdays")) {
            f = make_frame(key, quendal::tr("Geburtstage"), {});
            add_list(f, 200);
        }
        if (!f)
            continue;
        frames_.insert(key, f);
        grid_->addWidget(f->frame, n / 2, n % 2, Qt::AlignTop);
        ++n;
    }
    grid_->setRowStretch((n + 1) / 2, 1);
    fetched_.clear();
    QTimer::singleShot(0, this, [this] { refresh_all_widgets(true); });
}

void DashboardTabUI::rebuild_dashboard()
{
    for (Frame* f : std::as_const(frames_)) {
        f->frame->hide();
        f->frame->deleteLater();
        delete f;
    }
    frames_.clear();
    for (int r = 0; r < grid_->rowCount(); ++r)
        grid_->setRowStretch(r, 0);
    create_dashboard_widgets();
}

QFrame* DashboardTabUI::frame(const QString& key) const
{
    Frame* f = frames_.value(key);
    return f ? f->frame : nullptr;
}

QLabel* DashboardTabUI::title_label(const QString& key) const
{
    Frame* f = frames_.value(key);
    return f ? f->title : nullptr;
}

QListWidget* DashboardTabUI::list(const QString& key) const
{
    Frame* f = frames_.value(key);
    return f ? f->list : nullptr;
}

QList<QPushButton*> DashboardTabUI::count_rows(const QString& key) const
{
    Frame* f = frames_.value(key);
    return f ? f->count_rows : QList<QPushButton*>();
}

QList<QPushButton*> DashboardTabUI::mail_entries() const
{
    Frame* f = frames_.value(QStringLiteral("mails"));
    return f ? f->mail_entries : QList<QPushButton*>();
}

QLabel* DashboardTabUI::info_label(const QString& key) const
{
    Frame* f = frames_.value(key);
    return f ? f->info : nullptr;
}

// ---- scheduling

void DashboardTabUI::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    QTimer::singleShot(0, this, [this] { refresh_all_widgets(false); });
}

void DashboardTabUI::refresh_all_widgets(bool force)
{
    if (frames_.isEmpty())
        return;
    const double t = now();
    QStringList due;
    for (const QString& key : std::as_const(shown_)) {
        const int period = refresh_seconds(key) > 0 ? refresh_seconds(key) : 20;
        if (force || !fetched_.contains(key) || t - fetched_.value(key) >= period)
            due << key;
    }
    if (due.removeAll(QStringLiteral("chat")) > 0) {
        update_chat();
        fetched_.insert(QStringLiteral("chat"), t);
    }
    if (due.isEmpty() || (!isVisible() && !force))
        return;
    // One worker at a time; what is due stays due for the next tick.
    if (worker_running())
        return;
    for (const QString& key : std::as_const(due))
        fetched_.insert(key, t);
    DashboardDataWorker* w = worker_factory() ? worker_factory()(due, this) : new DashboardDataWorker(due, this);
    worker_ = w;
    connect(w, &DashboardDataWorker::data_loaded, this, &DashboardTabUI::apply_data);
    connect(w, &DashboardDataWorker::finished, w, &QObject::deleteLater);
    w->start();
}

void DashboardTabUI::load_chat()
{
    if (frames_.contains(QStringLiteral("chat"))) {
        update_chat();
        fetched_.insert(QStringLiteral("chat"), now());
    }
}

void DashboardTabUI::load_tasks()
{
    make_due({QStringLiteral("tasks")});
    refresh_all_widgets(false);
}

void DashboardTabUI::make_due(const QStringList& keys)
{
    for (const QString& k : keys)
        fetched_.remove(k);
}

void DashboardTabUI::apply_data(const QJsonObject& data)
{
    for (auto it = data.begin(); it != data.end(); ++it) {
        if (!frames_.contains(it.key()))
            continue;
        try {
            update_key(it.key(), it.value());
            fit(frames_.value(it.key())->list);
        } catch (...) {
            console(QStringLiteral("[Dashboard] %1 nicht angezeigt: %2").arg(it.key(), what_of_current()));
        }
    }
}

void DashboardTabUI::update_key(const QString& key, const QJsonValue& value)
{
    if (key == QLatin1String("tasks"))
        update_tasks(value);
    else if (key == QLatin1String("appointments"))
        update_appointments(value);
    else if (key == QLatin1String("inbox"))
        update_inbox(value);
    else if (key == QLatin1String("requests"))
        update_requests(value);
    else if (key == QLatin1String("alerts"))
        update_alerts(value);
    else if (key == QLatin1String("homevisits"))
        update_homevisits(value);
    else if (key == QLatin1String("messages"))
        update_messages(value);
    else if (key == QLatin1String("mails"))
        update_mails(value);
    else if (key == QLatin1String("system"))
        update_system(value);
    else if (key == QLatin1String("birthdays"))
        update_birthdays(value);
}

// ---- updates

void DashboardTabUI::update_tasks(const QJsonValue& value)
{
    QListWidget* l = list(QStringLiteral("tasks"));
    l->clear();
    const QJsonObject rec = value.toObject();
    if (!rec.value(QStringLiteral("tasks")).isArray()) {
        set_count(QStringLiteral("tasks"), std::nullopt);
        placeholder(l, quendal::tr("Aufgaben nicht abrufbar"));
        return;
    }
    const QJsonArray mine = my_open_tasks(rec.value(QStringLiteral("tasks")).toArray(), user_,
                                          rec.value(QStringLiteral("groups")).toArray());
    set_count(QStringLiteral("tasks"), mine.size());
    if (mine.isEmpty()) {
        placeholder(l, quendal::tr("Keine offenen Aufgaben"));
        return;
    }
    for (qsizetype i = 0; i < std::min<qsizetype>(6, mine.size()); ++i) {
        const QJsonObject t = mine.at(i).toObject();
        const auto [text, overdue] = task_line(t);
        add_row(l, text, QStringLiteral("task"), t.value(QStringLiteral("id")), overdue,
                overdue ? quendal::tr("Diese Aufgabe ist überfällig!") : json_text(t, "description").left(300));
    }
    if (mine.size() > 6)
        placeholder(l, dashboard_tab_fill(quendal::tr("… und {0} weitere"), QString::number(mine.size() - 6)));
}

void DashboardTabUI::update_appointments(const QJsonValue& value)
{
    QListWidget* l = list(QStringLiteral("appointments"));
    l->clear();
    if (!value.isArray()) {
        set_count(QStringLiteral("appointments"), std::nullopt);
        placeholder(l, quendal::tr("Termine nicht abrufbar"));
        return;
    }
    const QJsonArray today = todays_appointments(value.toArray());
    set_count(QStringLiteral("appointments"), today.size());
    if (today.isEmpty()) {
        placeholder(l, quendal::tr("Keine Termine heute"));
        return;
    }
    for (qsizetype i = 0; i < std::min<qsizetype>(6, today.size()); ++i)
        add_row(l, appointment_line(today.at(i).toObject()), QStringLiteral("appointment"), QJsonValue());
    if (today.size() > 6)
        placeholder(l, dashboard_tab_fill(quendal::tr("… und {0} weitere"), QString::number(today.size() - 6)));
}

void DashboardTabUI::update_inbox(const QJsonValue& value)
{
    Frame* f = frames_.value(QStringLiteral("inbox"));
    const QJsonObject rec = value.toObject();
    QStringList keys;
    if (is_doctor(user_))
        keys << QStringLiteral("to_check");
    keys << QStringLiteral("new_files") << QStringLiteral("faxes") << QStringLiteral("forms");
    qint64 sum = 0;
    bool any = false;
    for (qsizetype i = 0; i < keys.size() && i < f->count_rows.size(); ++i) {
        const QJsonValue c = rec.value(keys.at(i));
        set_count_row(f->count_rows.at(i), f->count_labels.at(i), c.isDouble() ? c : QJsonValue());
        if (c.isDouble()) {
            sum += c.toInteger();
            any = true;
        }
    }
    // No count read: a title "(0)" would tell of an empty inbox.
    set_count(QStringLiteral("inbox"), any ? std::optional<qint64>(sum) : std::nullopt);
}

void DashboardTabUI::update_requests(const QJsonValue& value)
{
    QListWidget* l = list(QStringLiteral("requests"));
    l->clear();
    if (!value.isObject()) {
        set_count(QStringLiteral("requests"), std::nullopt);
        placeholder(l, quendal::tr("Nicht abrufbar (Berechtigung „Eingang“ oder älterer Server)"));
        return;
    }
    const QJsonObject rec = value.toObject();
    if (rec.contains(QStringLiteral("unavailable"))) { // a failed read, not a missing right
        set_count(QStringLiteral("requests"), std::nullopt);
        const QString why = json_text(rec, "unavailable");
        placeholder(l, why.isEmpty() ? quendal::tr("Nicht abrufbar")
                                     : dashboard_tab_fill(quendal::tr("Nicht abrufbar: {0}"), why));
        return;
    }
    const QList<RequestRow> rows = open_requests(rec.value(QStringLiteral("online")), rec.value(QStringLiteral("voicemails")));
    set_count(QStringLiteral("requests"), rows.size());
    if (rows.isEmpty()) {
        placeholder(l, quendal::tr("Keine offenen Anfragen"));
        return;
    }
    for (qsizetype i = 0; i < std::min<qsizetype>(8, rows.size()); ++i) {
        const RequestRow& r = rows.at(i);
        const bool voicemail = r.kind == QLatin1String("voicemail");
        add_row(l, r.text, QStringLiteral("request"),
                QJsonObject{{QStringLiteral("kind"), r.kind}, {QStringLiteral("task_id"), r.task_id}}, false,
                voicemail ? quendal::tr("Klick: Nachricht anhören und lesen") : quendal::tr("Klick: Anfrage ansehen und antworten"));
    }
    if (rows.size() > 8)
        placeholder(l, dashboard_tab_fill(quendal::tr("… und {0} weitere im Aufgaben-Reiter"), QString::number(rows.size() - 8)));
}

void DashboardTabUI::update_alerts(const QJsonValue& value)
{
    QListWidget* l = list(QStringLiteral("alerts"));
    l->clear();
    if (!value.isArray()) {
        set_count(QStringLiteral("alerts"), std::nullopt);
        placeholder(l, quendal::tr("Hinweise nicht abrufbar"));
        return;
    }
    const QJsonArray open = open_alerts(value.toArray());
    set_count(QStringLiteral("alerts"), open.size());
    if (open.isEmpty()) {
        placeholder(l, quendal::tr("Keine offenen Hinweise"));
        return;
    }
    for (qsizetype i = 0; i < std::min<qsizetype>(6, open.size()); ++i) {
        const QJsonObject a = open.at(i).toObject();
        QStringList tip{json_text(a, "alert_message")};
        if (const auto at = parse_dt(a.value(QStringLiteral("triggered_at"))))
            tip << dashboard_tab_fill(quendal::tr("Ausgelöst {0}"), at->toString(QStringLiteral("dd.MM.yyyy HH:mm")));
        if (const QString v = json_text(a, "triggered_value"); !v.isEmpty())
            tip << quendal::tr("Wert: ") + v;
        add_row(l, alert_line(a), QStringLiteral("patient"), a.value(QStringLiteral("patient_number")),
                json_text(a, "severity") == QLatin1String("critical"), tip.join(QLatin1Char('\n')));
    }
    if (open.size() > 6)
        placeholder(l, dashboard_tab_fill(quendal::tr("… und {0} weitere"), QString::number(open.size() - 6)));
}

void DashboardTabUI::update_homevisits(const QJsonValue& value)
{
    Frame* f = frames_.value(QStringLiteral("homevisits"));
    QListWidget* l = f->list;
    l->clear();
    const QJsonObject rec = value.toObject();
    qint64 count = 0;
    if (!rec.value(QStringLiteral("visits")).isArray()) {
        placeholder(l, quendal::tr("Hausbesuche nicht abrufbar"));
    } else {
        const QJsonArray today = homevisits_today(rec.value(QStringLiteral("visits")).toArray(), user_);
        count += today.size();
        if (today.isEmpty()) {
            placeholder(l, quendal::tr("Keine Hausbesuche heute"));
        } else {
            placeholder(l, dashboard_tab_fill(quendal::tr("Hausbesuche heute: {0}"), QString::number(today.size())));
            for (qsizetype i = 0; i < std::min<qsizetype>(5, today.size()); ++i) {
                const QJsonObject v = today.at(i).toObject();
                add_row(l, QStringLiteral("🏠 ") + homevisit_line(v), QStringLiteral("homevisit"), QJsonValue(), false,
                        json_text(v, "reason"));
            }
        }
    }
    if (rec.value(QStringLiteral("reminders")).isArray()) {
        const QJsonArray due = due_reminders(rec.value(QStringLiteral("reminders")).toArray());
        if (!due.isEmpty()) {
            count += due.size();
            placeholder(l, dashboard_tab_fill(quendal::tr("Erinnerungen fällig: {0}"), QString::number(due.size())));
            for (qsizetype i = 0; i < std::min<qsizetype>(4, due.size()); ++i) {
                const QJsonObject r = due.at(i).toObject();
                const bool failed = json_text(r, "status").toLower() == QLatin1String("fehler");
                const QString note = json_text(r, "note");
                add_row(l, reminder_line(r), QStringLiteral("patient"), r.value(QStringLiteral("patnum")), failed,
                        note.isEmpty() ? json_text(r, "last_error") : note);
            }
        }
    }
    if (!f->count_rows.isEmpty())
        set_count_row(f->count_rows.first(), f->count_labels.first(),
                      rec.value(QStringLiteral("needs_check")).isDouble() ? rec.value(QStringLiteral("needs_check")) : QJsonValue());
    // Without the visits the title has no count: "(0)" would tell of none.
    set_count(QStringLiteral("homevisits"),
              rec.value(QStringLiteral("visits")).isArray() ? std::optional<qint64>(count) : std::nullopt);
}

void DashboardTabUI::update_messages(const QJsonValue& value)
{
    QListWidget* l = list(QStringLiteral("messages"));
    l->clear();
    if (!value.isArray()) {
        set_count(QStringLiteral("messages"), std::nullopt);
        placeholder(l, quendal::tr("Nachrichten nicht abrufbar"));
        return;
    }
    QList<QJsonObject> unread;
    for (const QJsonValue& v : value.toArray())
        unread << v.toObject();
    std::stable_sort(unread.begin(), unread.end(),
                     [](const QJsonObject& a, const QJsonObject& b) { return json_text(a, "senddate") > json_text(b, "senddate"); });
    set_count(QStringLiteral("messages"), unread.size());
    if (unread.isEmpty()) {
        placeholder(l, quendal::tr("Keine neuen Nachrichten"));
        return;
    }
    for (qsizetype i = 0; i < std::min<qsizetype>(5, unread.size()); ++i) {
        const QJsonObject& m = unread.at(i);
        QString text = json_text(m, "_sender_name");
        if (const QString t = time_label(m.value(QStringLiteral("senddate"))); !t.isEmpty())
            text += QStringLiteral(" (") + t + QLatin1Char(')');
        QString subject = mail::repair_text(json_text(m, "subject"));
        if (subject.isEmpty())
            subject = quendal::tr("Kein Betreff");
        add_row(l, text + QStringLiteral(": ") + cut(subject, 40), QStringLiteral("message"), QJsonValue());
    }
}

void DashboardTabUI::update_mails(const QJsonValue& value)
{
    const QJsonObject rec = value.toObject();
    // A list that could not be read: the mails shown stay, the status line
    // says why (a count of 0 would tell of no unread mail).
    if (const QString error = rec.value(QStringLiteral("error")).toString(); !error.isEmpty() || !value.isObject()) {
        if (Frame* f = frames_.value(QStringLiteral("mails"))) {
            if (f->info)
                f->info->setText(error.isEmpty() ? quendal::tr("Mails nicht abrufbar") : error);
            // "none unread" is no longer known; mails already listed stay.
            if (f->body)
                for (QLabel* none : f->body->findChildren<QLabel*>(QStringLiteral("mailsNone"))) {
                    none->hide();
                    none->deleteLater();
                }
        }
        return;
    }
    QList<QJsonObject> internal;
    for (const QJsonValue& v : rec.value(QStringLiteral("internal_unread")).toArray())
        internal << v.toObject();
    QJsonArray boxes;
    if (!internal.isEmpty()) {
        std::stable_sort(internal.begin(), internal.end(),
                         [](const QJsonObject& a, const QJsonObject& b) { return json_text(a, "senddate") > json_text(b, "senddate"); });
        QJsonArray mails;
        for (qsizetype i = 0; i < std::min<qsizetype>(3, internal.size()); ++i) {
            const QJsonObject& m = internal.at(i);
            QString sender = json_text(m, "_sender_name");
            if (sender.isEmpty())
                sender = json_text(m, "sendername");
            QString subject = json_text(m, "subject");
            mails.append(QJsonObject{{QStringLiteral("sender"), sender.isEmpty() ? quendal::tr("Unbekannt") : sender},
                                     {QStringLiteral("subject"), subject.isEmpty() ? quendal::tr("Kein Betreff") : subject}});
        }
        boxes.append(QJsonObject{{QStringLiteral("name"), quendal::tr("Intern")},
                                 {QStringLiteral("type"), QStringLiteral("intern")},
                                 {QStringLiteral("unread_count"), int(internal.size())},
                                 {QStringLiteral("mails"), mails}});
    }
    const QJsonArray accounts = rec.value(QStringLiteral("accounts")).toArray();
    if (accounts.isEmpty()) {
        show_mailboxes(boxes);
        return;
    }
    // A mail update that meets a running thread is dropped.
    if (mail_running())
        return;
    if (Frame* f = frames_.value(QStringLiteral("mails")); f && f->info)
        f->info->setText(quendal::tr("Postfächer werden abgerufen …"));
    EmailFetchThread* t = mail_factory() ? mail_factory()(accounts, this) : new EmailFetchThread(accounts, this);
    mail_ = t;
    connect(t, &EmailFetchThread::emails_fetched, this, [this, boxes](const QJsonArray& fetched) {
        QJsonArray all = boxes;
        for (const QJsonValue& b : fetched)
            all.append(b);
        show_mailboxes(all);
    });
    connect(t, &EmailFetchThread::finished, t, &QObject::deleteLater);
    t->start();
}

void DashboardTabUI::show_mailboxes(const QJsonArray& mailboxes)
{
    Frame* f = frames_.value(QStringLiteral("mails"));
    if (!f)
        return;
    while (QLayoutItem* item = f->mail_box->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    f->mail_entries.clear();
    qint64 total = 0;
    int shown = 0;
    for (const QJsonValue& v : mailboxes) {
        const QJsonObject box = v.toObject();
        total += box.value(QStringLiteral("unread_count")).toInteger();
        for (const QJsonValue& m : box.value(QStringLiteral("mails")).toArray()) {
            if (shown >= 6)
                break;
            const QJsonObject mail = m.toObject();
            auto* block = new ClickFrame(f->body);
            block->setCursor(Qt::PointingHandCursor);
            block->setObjectName(QStringLiteral("mailEntry"));
            block->setStyleSheet(QStringLiteral("QFrame#mailEntry { background: %1; border-left: 3px solid %2; border-radius: 4px; }"
                                                "QFrame#mailEntry:hover { background: %3; }")
                                     .arg(palette_.row, palette_.accent, palette_.row_hover));
            auto* bl = new QVBoxLayout(block);
            bl->setContentsMargins(8, 6, 8, 6);
            bl->setSpacing(2);
            auto* subject = new QLabel(cut(json_text(mail, "subject"), 50), block);
            subject->setTextFormat(Qt::PlainText);
            subject->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: 500; color: %1; background: transparent;")
                                       .arg(palette_.text));
            auto* line = new QLabel(short_sender(json_text(mail, "sender")) + QStringLiteral(" • ") + json_text(box, "name"), block);
            line->setTextFormat(Qt::PlainText);
            line->setStyleSheet(QStringLiteral("font-size: 10px; color: %1; background: transparent;").arg(palette_.secondary));
            bl->addWidget(subject);
            bl->addWidget(line);
            // The block's click, also for the keyboard and tests.
            auto* button = new QPushButton(block);
            button->setVisible(false);
            button->setAccessibleName(subject->text());
            connect(button, &QPushButton::clicked, this, [this] { open_email_tab(); });
            block->on_click = [button] { button->click(); };
            f->mail_entries << button;
            f->mail_box->addWidget(block);
            ++shown;
        }
    }
    auto note = [&](const QString& text, const QString& name = {}) {
        auto* l = new QLabel(text, f->body);
        l->setObjectName(name);
        l->setStyleSheet(QStringLiteral("font-size: 12px; font-style: italic; color: %1;").arg(palette_.secondary));
        f->mail_box->addWidget(l);
    };
    if (total == 0)
        note(quendal::tr("Keine ungelesenen Mails"), QStringLiteral("mailsNone"));
    else if (total > shown)
        note(dashboard_tab_fill(quendal::tr("… insgesamt {0} ungelesen"), QString::number(total)));
    set_count(QStringLiteral("mails"), total);
    if (f->info)
        f->info->setText(dashboard_tab_fill(quendal::tr("Stand {0} · Postfächer alle {1} Minuten"),
                              quendal::clock().now().toString(QStringLiteral("HH:mm")),
                              QString::number(refresh_seconds(QStringLiteral("mails")) / 60)));
}

void DashboardTabUI::update_system(const QJsonValue& value)
{
    Frame* f = frames_.value(QStringLiteral("system"));
    while (QLayoutItem* item = f->status_grid->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    const QList<SystemRow> rows = system_rows(value.toObject());
    int problems = 0;
    for (int i = 0; i < rows.size(); ++i) {
        const SystemRow& r = rows.at(i);
        QString color = palette_.accent;
        if (r.level == QLatin1String(OK))
            color = QLatin1String(kGreen);
        else if (r.level == QLatin1String(WARN))
            color = QLatin1String(kOrange);
        else if (r.level == QLatin1String(ERROR))
            color = QLatin1String(kRed);
        if (r.level == QLatin1String(WARN) || r.level == QLatin1String(ERROR))
            ++problems;
        auto* dot = new QLabel(QStringLiteral("●"));
        dot->setStyleSheet(QStringLiteral("font-size: 14px; color: %1;").arg(color));
        dot->setProperty("level", r.level);
        auto* name = new QLabel(r.name);
        name->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: 500; color: %1;").arg(palette_.text));
        auto* text = new QLabel(r.text);
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(palette_.secondary));
        f->status_grid->addWidget(dot, i, 0, Qt::AlignTop);
        f->status_grid->addWidget(name, i, 1, Qt::AlignTop);
        f->status_grid->addWidget(text, i, 2);
    }
    set_count(QStringLiteral("system"), problems > 0 ? std::optional<qint64>(problems) : std::nullopt);
    const bool error = worst_level(rows) == QLatin1String(ERROR);
    f->title->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600; color: %1; background: transparent; border: none;")
                                .arg(error ? QString::fromLatin1(kRed) : palette_.text));
    f->title->setProperty("alarm", error);
    f->info->setText(dashboard_tab_fill(quendal::tr("Stand {0} · Backup zählt nur Sicherungen über {app}"),
                          quendal::clock().now().toString(QStringLiteral("HH:mm"))));
}

void DashboardTabUI::update_birthdays(const QJsonValue& value)
{
    QListWidget* l = list(QStringLiteral("birthdays"));
    l->clear();
    if (!value.isArray()) {
        placeholder(l, quendal::tr("Nicht abrufbar"));
        return;
    }
    const QList<Birthday> next = next_birthdays(value.toArray());
    if (next.isEmpty()) {
        placeholder(l, quendal::tr("Keine bevorstehenden Geburtstage"));
        return;
    }
    for (const Birthday& b : next)
        add_row(l, birthday_line(b), QStringLiteral("birthday"), QJsonValue());
}

void DashboardTabUI::update_chat()
{
    Frame* f = frames_.value(QStringLiteral("chat"));
    if (!f)
        return;
    QListWidget* l = f->list;
    l->clear();
    Registry& r = Registry::instance();
    const auto tab = r.service<std::function<QWidget*()>>(keys::service::kChatTab);
    if (!tab || !*tab || !(*tab)()) {
        set_count(QStringLiteral("chat"), std::nullopt);
        placeholder(l, quendal::tr("Chat wird geladen …"));
        fit(l);
        return;
    }
    const auto feed = r.service<std::function<QVariantList()>>(keys::service::kChatFeed);
    const auto own = r.service<std::function<QVariantList()>>(keys::service::kChatOwnMessages);
    const auto current = r.service<std::function<QString()>>(keys::service::kChatCurrentChannel);
    const auto channels = r.service<std::function<QJsonObject()>>(keys::service::kChatChannels);
    const auto display = r.service<std::function<QString(const QString&)>>(keys::service::kChatDisplayName);
    const auto name_of = [&](const QString& user) {
        try {
            if (display && *display)
                if (const QString n = (*display)(user); !n.isEmpty())
                    return n;
        } catch (...) {
        }
        return user;
    };
    QVariantList entries = feed && *feed ? (*feed)() : QVariantList();
    if (entries.isEmpty() && own && *own) {
        const QString channel = current && *current ? (*current)() : QStringLiteral("global");
        for (QVariant v : (*own)()) {
            QVariantMap m = v.toMap();
            m.insert(QStringLiteral("channel"), channel);
            entries.append(m);
        }
    }
    const QJsonObject available = channels && *channels ? (*channels)() : QJsonObject();
    int rows = 0;
    for (qsizetype i = entries.size() - 1; i >= 0 && rows < 4; --i, ++rows) {
        const QJsonObject e = QJsonObject::fromVariantMap(entries.at(i).toMap());
        const QString channel = json_text(e, "channel");
        const QString who = name_of(json_text(e, "username"));
        QString text = who;
        if (const auto t = parse_dt(e.value(QStringLiteral("timestamp"))))
            text += QStringLiteral(" (") + t->toString(QStringLiteral("HH:mm")) + QLatin1Char(')');
        const QString other = channel.startsWith(QLatin1String("dm:")) ? name_of(channel.mid(3)) : QString();
        text += QStringLiteral(" · ") + chat_channel_label(channel, available, other) + QStringLiteral(": ")
                + cut(json_text(e, "message"), 45);
        add_row(l, text, QStringLiteral("chat"), channel);
    }
    const int unseen = config::newchat();
    set_count(QStringLiteral("chat"), unseen > 0 ? std::optional<qint64>(unseen) : std::nullopt);
    if (rows == 0)
        placeholder(l, quendal::tr("Keine Chat-Nachrichten"));
    fit(l);
}

// ---- clicks and navigation

void DashboardTabUI::row_clicked(const QString& key, QListWidgetItem* item)
{
    if (!item || !(item->flags() & Qt::ItemIsEnabled))
        return;
    const QString kind = item->data(kRoleKind).toString();
    const QJsonValue data = QJsonValue::fromVariant(item->data(kRoleData));
    if (key == QLatin1String("tasks")) {
        open_tasks_tab();
    } else if (key == QLatin1String("appointments")) {
        open_calendar_tab();
    } else if (key == QLatin1String("requests")) {
        open_request(data.toObject());
    } else if (key == QLatin1String("messages")) {
        open_email_tab();
    } else if (kind == QLatin1String("patient")) {
        open_patient(data);
    } else if (kind == QLatin1String("homevisit")) {
        open_homevisit_window();
    } else if (key == QLatin1String("chat")) {
        open_chat_tab();
        const QString channel = data.toString();
        const auto current = Registry::instance().service<std::function<QString()>>(keys::service::kChatCurrentChannel);
        const auto sw = Registry::instance().service<std::function<void(const QString&)>>(keys::service::kChatSwitchChannel);
        try {
            if (!channel.isEmpty() && sw && *sw && (!current || !*current || (*current)() != channel))
                (*sw)(channel);
        } catch (...) {
            console(QStringLiteral("[Dashboard] Kanal nicht gewechselt: %1").arg(what_of_current()));
        }
    }
}

void DashboardTabUI::open_request(const QJsonObject& row)
{
    const qint64 task_id = row.value(QStringLiteral("task_id")).toVariant().toLongLong();
    const bool voicemail = row.value(QStringLiteral("kind")).toString() == QLatin1String("voicemail");
    try {
        QWidget* w = Registry::instance().create(Host::Window, voicemail ? keys::window::kVoicemail : keys::window::kOnlineReply,
                                                 this, {{keys::arg::kTaskId, QVariant::fromValue<qint64>(task_id)}});
        dialogs::run_window_modal(w, this);
    } catch (...) {
        console(QStringLiteral("[Dashboard] Anfrage nicht geöffnet: %1").arg(what_of_current()));
    }
    make_due({QStringLiteral("requests"), QStringLiteral("tasks")});
    refresh_all_widgets(false);
}

bool DashboardTabUI::open_tab(const QString& name)
{
    auto* api = dynamic_cast<MainWindowApi*>(main_window_.data());
    QTabWidget* tabs = api ? api->tab_widget() : nullptr;
    if (!tabs)
        return false;
    // By kind, so an English interface finds its tabs too.
    if (auto* mw = qobject_cast<MainWindow*>(main_window_.data())) {
        for (const MainTab& t : main_tabs()) {
            if (name != QLatin1String(t.title))
                continue;
            for (int i = 0; i < tabs->count(); ++i)
                if (mw->kind_at(i) == QLatin1String(t.kind)) {
                    tabs->setCurrentIndex(i);
                    return true;
                }
        }
    }
    const QString title = quendal::tr(name);
    for (int i = 0; i < tabs->count(); ++i)
        if (tabs->tabText(i) == title) {
            tabs->setCurrentIndex(i);
            return true;
        }
    return false;
}

void DashboardTabUI::open_archiv(const QString& sub)
{
    if (!open_tab(QStringLiteral("Archiv")))
        return;
    auto* mw = qobject_cast<MainWindow*>(main_window_.data());
    QWidget* archive = mw ? mw->tab_object(keys::tab::kArchiv) : nullptr;
    if (!archive)
        return;
    const char* member = nullptr;
    if (sub == QLatin1String("check"))
        member = keys::contract::kShowCheckTab;
    else if (sub == QLatin1String("scan"))
        member = keys::contract::kShowScanTab;
    else if (sub == QLatin1String("fax"))
        member = keys::contract::kShowFaxTab;
    else if (sub == QLatin1String("forms"))
        member = keys::contract::kShowFormsTab;
    else if (sub == QLatin1String("homevisit"))
        member = keys::contract::kShowHomevisitTab;
    if (member)
        contract::call(archive, member);
}

void DashboardTabUI::open_patient(const QJsonValue& patnum)
{
    const QString text = json_text(patnum).trimmed();
    if (text.isEmpty())
        return;
    auto* api = dynamic_cast<MainWindowApi*>(main_window_.data());
    if (!api)
        return;
    try {
        bool whole = false;
        const qint64 n = text.toLongLong(&whole);
        api->open_patient(whole ? QString::number(n) : text);
    } catch (...) {
        console(QStringLiteral("[Dashboard] Patient nicht geöffnet: %1").arg(what_of_current()));
    }
}

void DashboardTabUI::open_homevisit_window()
{
    if (auto* api = dynamic_cast<MainWindowApi*>(main_window_.data()))
        api->open_home_visit_tab();
}

// ---- widget settings

void DashboardTabUI::load_widget_config()
{
    try {
        const QJsonObject cfg = load_user_config(settings_key_);
        const QJsonObject widgets = cfg.value(QStringLiteral("widgets")).toObject();
        const QJsonObject colors = cfg.value(QStringLiteral("gradient_colors")).toObject();
        for (const WidgetInfo& w : catalogue()) {
            const QString key = QLatin1String(w.key);
            if (widgets.contains(key))
                visible_.insert(key, json_truthy(widgets.value(key)));
            if (colors.value(key).isString() && !colors.value(key).toString().isEmpty())
                colors_.insert(key, colors.value(key).toString());
        }
        if (!colors_.contains(QStringLiteral("inbox")) && colors.value(QStringLiteral("scans")).isString())
            colors_.insert(QStringLiteral("inbox"), colors.value(QStringLiteral("scans")).toString());
    } catch (...) {
        console(QStringLiteral("[Dashboard] Einstellungen nicht geladen: %1").arg(what_of_current()));
    }
}

void DashboardTabUI::save_widget_config()
{
    QJsonObject widgets, colors;
    for (const WidgetInfo& w : catalogue()) {
        const QString key = QLatin1String(w.key);
        widgets.insert(key, visible_.value(key, true));
        colors.insert(key, colors_.contains(key) ? QJsonValue(colors_.value(key)) : QJsonValue());
    }
    QString error;
    if (!save_user_config(settings_key_, {{QStringLiteral("widgets"), widgets}, {QStringLiteral("gradient_colors"), colors}},
                          &error)) {
        console(QStringLiteral("[Dashboard] Einstellungen nicht gespeichert: %1").arg(error));
        // The choice was just made in the dialog: that it will not last is said.
        msg::warning(this,
                     quendal::tr("Die Auswahl der Widgets wurde auf diesem Rechner nicht gespeichert: {0}")
                         .replace(QStringLiteral("{0}"), error),
                     quendal::tr("Warnung"));
    }
}

void DashboardTabUI::show_widget_settings()
{
    QDialog dialog(this);
    dialog.setWindowTitle(quendal::tr("Dashboard Widgets anpassen"));
    dialog.setMinimumWidth(560);
    dialog.setStyleSheet(QStringLiteral("QDialog { background: %1; color: %2; }").arg(palette_.card_top, palette_.text));
    auto* v = new QVBoxLayout(&dialog);
    auto* heading = new QLabel(quendal::tr("Wählen Sie die anzuzeigenden Widgets:"), &dialog);
    heading->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600;"));
    auto* note = new QLabel(quendal::tr("Die Auswahl gilt für Ihren Benutzer auf diesem Rechner."), &dialog);
    note->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(palette_.secondary));
    v->addWidget(heading);
    v->addWidget(note);
    const auto check = [](const QString& p) { return config::has_permission(p); };
    struct Row {
        QString key;
        QCheckBox* box;
    };
    QList<Row> rows;
    auto chosen = std::make_shared<QHash<QString, QString>>(colors_);
    for (const WidgetInfo& w : catalogue()) {
        const QString key = QLatin1String(w.key);
        const auto [allowed, reason] = widget_permission(key, user_, check);
        auto* line = new QHBoxLayout;
        auto* box = new QCheckBox(widget_name(key) + (allowed ? QString() : QStringLiteral(" – ") + reason), &dialog);
        box->setObjectName(QStringLiteral("check_") + key);
        box->setChecked(allowed && visible_.value(key, true));
        box->setEnabled(allowed);
        auto* color = new QPushButton(&dialog);
        color->setObjectName(QStringLiteral("color_") + key);
        auto* reset = new QPushButton(QStringLiteral("↺"), &dialog);
        reset->setObjectName(QStringLiteral("reset_") + key);
        reset->setFixedSize(30, 30);
        reset->setToolTip(quendal::tr("Auf Standard zurücksetzen"));
        reset->setAccessibleName(quendal::tr("Auf Standard zurücksetzen"));
        const auto paint = [color, chosen, key] {
            const QString c = chosen->value(key);
            color->setText(c.isEmpty() ? quendal::tr("Standard") : quendal::tr("Farbe"));
            color->setStyleSheet(c.isEmpty() ? QString() : QStringLiteral("background: %1; color: #ffffff;").arg(c));
        };
        paint();
        connect(color, &QPushButton::clicked, &dialog, [this, &dialog, chosen, key, paint] {
            const QString c = chosen->value(key);
            const QColor picked = dialogs::choose_color(&dialog, QColor(c.isEmpty() ? palette_.card_top : c),
                                                        quendal::tr("Farbverlauf wählen"));
            if (picked.isValid()) {
                chosen->insert(key, picked.name(QColor::HexRgb));
                paint();
            }
        });
        connect(reset, &QPushButton::clicked, &dialog, [chosen, key, paint] {
            chosen->remove(key);
            paint();
        });
        color->setEnabled(allowed);
        reset->setEnabled(allowed);
        line->addWidget(box, 1);
        line->addWidget(color);
        line->addWidget(reset);
        v->addLayout(line);
        rows.append({key, box});
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    v->addWidget(buttons);
    dialog.adjustSize(); // the reasons of refused widgets stay whole
    if (dialogs::run_modal(&dialog) != QDialog::Accepted)
        return;
    for (const Row& r : rows)
        if (r.box->isEnabled())
            visible_.insert(r.key, r.box->isChecked());
    colors_ = *chosen;
    save_widget_config();
    rebuild_dashboard();
}

} // namespace quendal::dashboard
