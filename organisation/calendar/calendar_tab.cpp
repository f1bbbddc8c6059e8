#include "organisation/calendar/calendar_tab.h"

#include "core/i18n/i18n.h"
#include "core/session/config.h"
#include "core/shell/appearance.h"
#include "core/time/datetime.h"
#include "organisation/absence/team_absence_dialog.h"
#include "organisation/absence/vacation_dialog.h"
#include "organisation/booking/appointment_dialog.h"
#include "organisation/calendar/calendar_data_worker.h"
#include "organisation/calendar/calendar_rules.h"
#include "organisation/calendar/calendar_views.h"
#include "organisation/calendar/calendar_writer.h"
#include "organisation/calendar/holiday_feed.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace quendal::calendar {

namespace {

const QPair<QString, QString> kHomeVisits{QStringLiteral("homevisits"), QStringLiteral("all")};

QLabel* entry_label(const CalendarEntry& e, bool dark)
{
    auto* l = new QLabel(e.title);
    l->setTextFormat(Qt::PlainText);
    l->setToolTip(e.title);
    l->setFixedHeight(19);
    l->setMinimumWidth(0);
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    QColor tint(e.color);
    tint.setAlpha(dark ? 90 : 60);
    l->setStyleSheet(QStringLiteral("background: rgba(%1,%2,%3,%4); border-left: 3px solid %5; padding-left: 2px;")
                         .arg(tint.red()).arg(tint.green()).arg(tint.blue()).arg(tint.alpha()).arg(e.color));
    return l;
}

} // namespace

CalendarTabUI::CalendarTabUI(QWidget* parent, bool load_now)
    : QWidget(parent), date_(dates::today()), dark_(appearance::is_dark())
{
    worker_ = new CalendarDataWorker(this);
    worker_->set_holiday_loader(&load_holiday_ical);
    connect(worker_, &CalendarDataWorker::data_loaded, this, &CalendarTabUI::on_loaded);
    connect(worker_, &CalendarDataWorker::error_occurred, this, [this](quint64 token, const QString&) { on_failed(token); });
    writer_ = new CalendarWriter(this, &model_, [this] { load_data_async(); });

    auto* row = new QHBoxLayout(this);
    auto* side_scroll = new QScrollArea;
    side_scroll->setMaximumWidth(300);
    side_scroll->setWidgetResizable(true);
    auto* side = new QWidget;
    auto* sl = new QVBoxLayout(side);
    sl->addWidget(new QLabel(quendal::tr("Kalenderauswahl")));
    auto add_button = [&](const QString& text, const QString& tip, auto fn) {
        auto* b = new QPushButton(text);
        if (!tip.isEmpty())
            b->setToolTip(tip);
        connect(b, &QPushButton::clicked, this, fn);
        sl->addWidget(b);
        return b;
    };
    add_button(quendal::tr("+ Neuer Termin"), {}, [this] {
        booking::AppointmentPreset p = booking::AppointmentPreset::on(date_);
        if (model_.selection.users.size() == 1)
            p.user = *model_.selection.users.cbegin();
        booking::AppointmentDialog d(this, p, this);
        if (d.exec() == QDialog::Accepted)
            save_appointment(d.get_data());
    });
    add_button(quendal::tr("+ Patiententermin"), quendal::tr("Termin für einen Patienten vergeben – mit Suche nach dem nächsten freien Termin"), [this] {
        booking::AppointmentPreset p = booking::AppointmentPreset::on(date_);
        p.patient_mode = true;
        booking::AppointmentDialog d(this, p, this);
        if (d.exec() == QDialog::Accepted)
            save_appointment(d.get_data());
    });
    add_button(quendal::tr("+ Hausbesuch"), {}, [this] { writer_->create_home_visit(); });
    add_button(quendal::tr("Urlaub / Abwesenheit"), {}, [this] {
        absence::VacationDialog d(this, this);
        if (d.exec() == QDialog::Accepted)
            save_appointment(d.get_data());
    });
    team_ = add_button(quendal::tr("Urlaubsplanung Team"), quendal::tr("Jahresplan, Urlaubskonten, offene Anträge und Sprechstunden ohne Arzt"), [this] {
        absence::TeamAbsenceDialog d(this, this, date_.year());
        d.exec();
        if (d.changed())
            load_data_async();
    });
    add_button(quendal::tr("iCal importieren"), {}, [this] { writer_->import_ical(true); });
    add_button(quendal::tr("Öffentlicher iCal"), {}, [this] { writer_->import_ical(false); });
    sl->addWidget(new QLabel(quendal::tr("KALENDER")));
    auto* list = new QWidget;
    list_layout_ = new QVBoxLayout(list);
    sl->addWidget(list);
    sl->addWidget(new QLabel(quendal::tr("LEGENDE")));
    auto* legend = new QWidget;
    legend_layout_ = new QVBoxLayout(legend);
    sl->addWidget(legend);
    sl->addStretch();
    side_scroll->setWidget(side);
    row->addWidget(side_scroll);

    auto* toggle = new QPushButton(QStringLiteral("◀"));
    toggle->setFixedSize(22, 44);
    toggle->setToolTip(quendal::tr("Seitenleiste ein-/ausblenden"));
    toggle->setAccessibleName(toggle->toolTip());
    connect(toggle, &QPushButton::clicked, this, [side_scroll, toggle] {
        side_scroll->setVisible(!side_scroll->isVisible());
        toggle->setText(side_scroll->isVisible() ? QStringLiteral("◀") : QStringLiteral("▶"));
    });
    row->addWidget(toggle);

    auto* mainw = new QWidget;
    auto* ml = new QVBoxLayout(mainw);
    auto* bar = new QHBoxLayout;
    auto* back = new QPushButton(QStringLiteral("‹"));
    back->setFixedSize(36, 36);
    back->setToolTip(quendal::tr("Zurück"));
    back->setAccessibleName(back->toolTip());
    connect(back, &QPushButton::clicked, this, [this] { navigate(-1); });
    auto* today = new QPushButton(quendal::tr("Heute"));
    today->setFixedHeight(36);
    connect(today, &QPushButton::clicked, this, &CalendarTabUI::go_today);
    auto* fwd = new QPushButton(QStringLiteral("›"));
    fwd->setFixedSize(36, 36);
    fwd->setToolTip(quendal::tr("Weiter"));
    fwd->setAccessibleName(fwd->toolTip());
    connect(fwd, &QPushButton::clicked, this, [this] { navigate(1); });
    period_ = new QLabel;
    period_->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: bold;"));
    bar->addWidget(back);
    bar->addWidget(today);
    bar->addWidget(fwd);
    bar->addSpacing(14);
    bar->addWidget(period_);
    bar->addStretch();
    const QList<QPair<QString, QString>> views = {{quendal::tr("Tag"), "day"}, {quendal::tr("Woche"), "week"}, {quendal::tr("Monat"), "month"},
                                                  {quendal::tr("Quartal"), "quarter"}, {quendal::tr("Jahr"), "year"}};
    for (const auto& [label, key] : views) {
        auto* b = new QPushButton(label);
        b->setCheckable(true);
        b->setFixedHeight(30);
        b->setProperty("view", key);
        b->setChecked(key == view_);
        connect(b, &QPushButton::clicked, this, [this, key] { change_view(key); });
        view_buttons_ << b;
        bar->addWidget(b);
    }
    ml->addLayout(bar);
    main_ = new QScrollArea;
    main_->setWidgetResizable(true);
    ml->addWidget(main_);
    row->addWidget(mainw, 1);

    period_->setText(period_label(view_, date_));
    if (load_now)
        load_data_async();
}

CalendarTabUI::~CalendarTabUI() = default;

void CalendarTabUI::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!shown_once_) {
        shown_once_ = true;
        QTimer::singleShot(100, this, &CalendarTabUI::render_calendar);
    }
}

void CalendarTabUI::load_data_async()
{
    // Never wait here: a load that meets a 401 needs this thread for the login.
    if (running_) {
        pending_ = true;
        return;
    }
    start_load();
}

void CalendarTabUI::start_load()
{
    running_ = true;
    pending_ = false;
    worker_->start();
}

void CalendarTabUI::on_loaded(quint64 token, const CalendarLoad& data)
{
    if (!worker_->is_current(token))
        return;
    running_ = false;
    if (pending_) {
        start_load(); // this result is older than the request that waits
        return;
    }
    apply_load(data, config::user().value(QStringLiteral("username")).toString());
}

void CalendarTabUI::on_failed(quint64 token)
{
    if (!worker_->is_current(token))
        return;
    running_ = false;
    if (pending_)
        start_load();
}

void CalendarTabUI::apply_load(const CalendarLoad& data, const QString& current_user)
{
    model_.load(data, current_user);
    update_calendar_list();
    update_legend();
    update_team_button();
    render_calendar();
}

bool CalendarTabUI::save_appointment(const QJsonObject& record)
{
    return writer_->save_appointment(record);
}

void CalendarTabUI::update_calendar_list()
{
    while (QLayoutItem* item = list_layout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    boxes_.clear();
    auto add_box = [this](const QString& text, const QPair<QString, QString>& key) {
        auto* box = new QCheckBox(text);
        box->setChecked(!unchecked_.contains(key));
        connect(box, &QCheckBox::toggled, this, &CalendarTabUI::selection_changed);
        boxes_ << qMakePair(box, key);
        list_layout_->addWidget(box);
    };
    add_box(quendal::tr("🏠 Hausbesuche"), kHomeVisits);
    QStringList doctors, staff, others;
    for (const QJsonValue& v : model_.users_list()) {
        const QJsonObject u = v.toObject();
        if (u.value(QStringLiteral("is_active")) == QJsonValue(false))
            continue;
        const QString name = u.value(QStringLiteral("username")).toString();
        if (name.isEmpty())
            continue;
        const QString role = _role(u);
        (role == QLatin1String("arzt") ? doctors : (role == QLatin1String("helfer") || role == QLatin1String("mfa")) ? staff : others) << name;
    }
    const QList<QPair<QString, QStringList>> groups = {{quendal::tr("Ärzte:"), doctors}, {quendal::tr("Mitarbeiter:"), staff}, {quendal::tr("Weitere:"), others}};
    for (const auto& [heading, names] : groups) {
        if (names.isEmpty())
            continue;
        list_layout_->addWidget(new QLabel(heading));
        for (const QString& n : names)
            add_box(model_._display_name(n), {QStringLiteral("user"), n});
    }
    const QJsonArray icals = model_.ical_calendars();
    if (!icals.isEmpty())
        list_layout_->addWidget(new QLabel(quendal::tr("Importierte iCal-Kalender:")));
    for (int i = 0; i < icals.size(); ++i) {
        const QJsonObject c = icals.at(i).toObject();
        const bool priv = c.value(QStringLiteral("is_private")).toBool();
        if (priv && c.value(QStringLiteral("user")).toString() != config::user().value(QStringLiteral("username")).toString()
            && c.contains(QStringLiteral("user")))
            continue;
        QString id = id_key(c.value(QStringLiteral("id")));
        if (id.isEmpty())
            id = QStringLiteral("ical_%1").arg(i);
        QString name = c.value(QStringLiteral("name")).toString();
        if (name.isEmpty())
            name = quendal::tr("Unbenannt");
        add_box((priv ? QStringLiteral("🔒 ") : QStringLiteral("🌐 ")) + name, {QStringLiteral("ical"), id});
    }
    apply_selection();
}

void CalendarTabUI::selection_changed()
{
    unchecked_.clear();
    for (const auto& [box, key] : boxes_)
        if (!box->isChecked())
            unchecked_.insert(key);
    apply_selection();
    render_calendar();
}

void CalendarTabUI::apply_selection()
{
    CalendarModel::Selection s;
    s.home_visits = !unchecked_.contains(kHomeVisits);
    for (const auto& [box, key] : boxes_) {
        if (!box->isChecked())
            continue;
        if (key.first == QLatin1String("user"))
            s.users.insert(key.second);
        else if (key.first == QLatin1String("ical"))
            s.icals.insert(key.second);
    }
    model_.selection = s;
}

void CalendarTabUI::update_legend()
{
    while (QLayoutItem* item = legend_layout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto row = [this](const QString& color, const QString& text) {
        auto* l = new QLabel(QStringLiteral("■ ") + text);
        l->setTextFormat(Qt::PlainText);
        l->setStyleSheet(QStringLiteral("color: %1;").arg(color));
        legend_layout_->addWidget(l);
    };
    for (auto it = model_.user_colors().cbegin(); it != model_.user_colors().cend(); ++it)
        row(it->color, it->display_name);
    row(QString::fromLatin1(kAppointmentColor), quendal::tr("Termin (Farbe des Kalenders)"));
    row(QString::fromLatin1(kPatientColor), quendal::tr("👤 Patiententermin"));
    row(QString::fromLatin1(kHomeVisitColor), quendal::tr("🏠 Hausbesuch (Farbe des Arztes)"));
    row(absence_color(QStringLiteral("Urlaub")), quendal::tr("Urlaub"));
    row(absence_color(QStringLiteral("Krankheit")), quendal::tr("Krankheit"));
    row(absence_color(QStringLiteral("Fortbildung")), quendal::tr("Fortbildung"));
    row(QString::fromLatin1(kRequestedColor), quendal::tr("⏳ Urlaub beantragt"));
    row(QString::fromLatin1(kRejectedColor), quendal::tr("Privat (gebucht)"));
}

void CalendarTabUI::update_team_button()
{
    const int open = _can_approve() ? model_._open_requests().size() : 0;
    team_->setText(open > 0 ? quendal::tr("Urlaubsplanung Team ({0} offen)").replace(QStringLiteral("{0}"), QString::number(open))
                            : quendal::tr("Urlaubsplanung Team"));
}

void CalendarTabUI::change_view(const QString& view)
{
    view_ = view;
    for (QPushButton* b : view_buttons_)
        b->setChecked(b->property("view").toString() == view);
    render_calendar();
}

void CalendarTabUI::navigate(int dir)
{
    date_ = step(view_, date_, dir);
    render_calendar();
}

void CalendarTabUI::go_today()
{
    date_ = dates::today();
    render_calendar();
}

void CalendarTabUI::render_calendar()
{
    period_->setText(period_label(view_, date_));
    QWidget* w = nullptr;
    if (view_ == QLatin1String("week"))
        w = week_view();
    else if (view_ == QLatin1String("day"))
        w = day_view();
    else if (view_ == QLatin1String("year"))
        w = year_view();
    else if (view_ == QLatin1String("quarter")) {
        w = new QWidget;
        auto* l = new QVBoxLayout(w);
        const QDate first(date_.year(), ((date_.month() - 1) / 3) * 3 + 1, 1);
        for (int i = 0; i < 3; ++i) {
            const QDate m = first.addMonths(i);
            l->addWidget(new QLabel(QStringLiteral("%1 %2").arg(dates::month_name(m.month())).arg(m.year())));
            l->addWidget(month_view(m));
        }
    } else
        w = month_view(date_);
    main_->setWidget(w); // deletes the previous view
    view_widget_ = w;
}

QWidget* CalendarTabUI::month_view(const QDate& month)
{
    auto* w = new QWidget;
    auto* g = new QGridLayout(w);
    const char* heads[] = {"MO", "DI", "MI", "DO", "FR", "SA", "SO"};
    for (int c = 0; c < 7; ++c) {
        g->addWidget(new QLabel(QString::fromLatin1(heads[c])), 0, c, Qt::AlignCenter);
        g->setColumnStretch(c, 1);
    }
    const QDate first(month.year(), month.month(), 1);
    const QDate start = first.addDays(1 - first.dayOfWeek());
    const QDate last = first.addMonths(1).addDays(-1);
    const QDate end = last.addDays(7 - last.dayOfWeek());
    const QDate today = dates::today();
    int r = 1;
    for (QDate d = start; d <= end; d = d.addDays(1)) {
        auto* cell = new QFrame;
        cell->setObjectName(QStringLiteral("day_cell"));
        cell->setProperty("date", d);
        cell->setMinimumHeight(92);
        auto* cl = new QVBoxLayout(cell);
        cl->setContentsMargins(3, 3, 3, 3);
        cl->setSpacing(2);
        auto* num = new QLabel(QString::number(d.day()));
        num->setAlignment(Qt::AlignRight);
        cl->addWidget(num);
        if (d.month() != month.month()) {
            cell->setStyleSheet(QStringLiteral("QFrame#day_cell { border: 1px dashed gray; }"));
        } else {
            const bool closed = d.dayOfWeek() >= 6 || model_._is_holiday(d) || model_._is_closed_day(d);
            QString style = QStringLiteral("QFrame#day_cell { border: 1px solid %1; %2 }")
                                .arg(d == today ? QStringLiteral("#e5484d") : QStringLiteral("gray"),
                                     closed ? QStringLiteral("background: rgba(200,200,200,%1);").arg(dark_ ? 80 : 140) : QString());
            cell->setStyleSheet(style);
            if (const QString h = model_._get_holiday_title(d); !h.isEmpty()) {
                auto* hl = new QLabel(h);
                hl->setTextFormat(Qt::PlainText);
                hl->setStyleSheet(QStringLiteral("color: %1;").arg(dark_ ? "#ff9b9e" : "#c4383d"));
                cl->addWidget(hl);
            }
            const MonthCell mc = month_cell(model_._get_appointments_for_day(d));
            for (const CalendarEntry& e : mc.shown)
                cl->addWidget(entry_label(e, dark_));
            if (!mc.more.isEmpty())
                cl->addWidget(new QLabel(mc.more));
        }
        cl->addStretch();
        g->addWidget(cell, r, d.dayOfWeek() - 1);
        if (d.dayOfWeek() == 7)
            ++r;
    }
    return w;
}

QWidget* CalendarTabUI::week_view()
{
    auto* w = new QWidget;
    auto* g = new QGridLayout(w);
    const QDate monday = date_.addDays(1 - date_.dayOfWeek());
    const auto range = model_._hour_range();
    for (int c = 0; c < 7; ++c) {
        const QDate d = monday.addDays(c);
        g->addWidget(new QLabel(dates::weekday_name(d.dayOfWeek()) + QStringLiteral("\n") + d.toString(QStringLiteral("dd.MM."))), 0, c + 1);
        g->setColumnStretch(c + 1, 1);
    }
    for (int h = range.first; h < range.second; ++h)
        g->addWidget(new QLabel(QStringLiteral("%1:00").arg(h, 2, 10, QLatin1Char('0'))), h - range.first + 2, 0);
    for (int c = 0; c < 7; ++c) {
        const QDate d = monday.addDays(c);
        const QList<CalendarEntry> entries = model_._get_appointments_for_day(d);
        auto* band = new QWidget;
        auto* bl = new QVBoxLayout(band);
        bl->setContentsMargins(0, 0, 0, 0);
        QList<QVBoxLayout*> cells;
        for (int h = range.first; h < range.second; ++h) {
            auto* cell = new QFrame;
            cell->setObjectName(QStringLiteral("hour_cell"));
            cell->setMinimumHeight(50);
            cell->setProperty("date", d);
            cell->setProperty("hour", h);
            auto* cl = new QVBoxLayout(cell);
            cl->setContentsMargins(1, 1, 1, 1);
            cells << cl;
            g->addWidget(cell, h - range.first + 2, c + 1);
        }
        for (const CalendarEntry& e : entries) {
            const EntryRows rows = rows_for_entry(e.data, d, range);
            if (rows.all_day) {
                CalendarEntry shortened = e;
                shortened.title = e.title.left(15);
                bl->addWidget(entry_label(shortened, dark_));
                continue;
            }
            for (int h : rows.hours) {
                CalendarEntry shortened = e;
                shortened.title = e.title.left(18);
                cells[h - range.first]->addWidget(entry_label(shortened, dark_));
            }
        }
        g->addWidget(band, 1, c + 1);
    }
    return w;
}

QWidget* CalendarTabUI::day_view()
{
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    const auto range = model_._hour_range();
    const QList<CalendarEntry> entries = model_._get_appointments_for_day(date_);
    for (const CalendarEntry& e : entries)
        if (rows_for_entry(e.data, date_, range).all_day)
            l->addWidget(entry_label(e, dark_));
    for (int h = range.first; h < range.second; ++h) {
        auto* row = new QFrame;
        row->setMinimumHeight(60);
        auto* rl = new QHBoxLayout(row);
        auto* t = new QLabel(QStringLiteral("%1:00").arg(h, 2, 10, QLatin1Char('0')));
        t->setFixedWidth(100);
        rl->addWidget(t);
        for (const CalendarEntry& e : entries)
            if (rows_for_entry(e.data, date_, range).hours.contains(h))
                rl->addWidget(entry_label(e, dark_));
        rl->addStretch();
        l->addWidget(row);
    }
    return w;
}

QWidget* CalendarTabUI::year_view()
{
    auto* w = new QWidget;
    auto* g = new QGridLayout(w);
    for (int m = 1; m <= 12; ++m) {
        const QDate first(date_.year(), m, 1);
        auto* box = new QWidget;
        auto* bg = new QGridLayout(box);
        bg->addWidget(new QLabel(QStringLiteral("%1 %2").arg(dates::month_name(m).left(3)).arg(date_.year())), 0, 0, 1, 7);
        int r = 1;
        for (QDate d = first; d.month() == m; d = d.addDays(1)) {
            auto* n = new QLabel(QString::number(d.day()));
            n->setFixedSize(20, 20);
            n->setAlignment(Qt::AlignCenter);
            if (d == dates::today())
                n->setStyleSheet(QStringLiteral("color: white; background: #9e9e9e; border-radius: 10px;"));
            bg->addWidget(n, r, d.dayOfWeek() - 1);
            if (d.dayOfWeek() == 7)
                ++r;
        }
        g->addWidget(box, (m - 1) / 3, (m - 1) % 3);
    }
    return w;
}

} // namespace quendal::calendar
