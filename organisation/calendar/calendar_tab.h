#pragma once

#include "organisation/booking/calendar_access.h"
#include "organisation/calendar/calendar_model.h"

#include <QJsonObject>
#include <QPair>
#include <QSet>
#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace quendal::calendar {

class CalendarDataWorker;
class CalendarWriter;

// The "Kalender" tab: side panel with the calendar choice, toolbar and the
// current view over the model. Loads run on the worker: one at a time, a
// request meanwhile marks one more, and the older result is dropped.
class CalendarTabUI : public QWidget, public booking::CalendarAccess {
    Q_OBJECT
    Q_PROPERTY(QJsonObject calendar_settings READ calendar_settings)
public:
    explicit CalendarTabUI(QWidget* parent = nullptr, bool load_now = true);
    ~CalendarTabUI() override;

    Q_INVOKABLE void load_data_async();
    Q_INVOKABLE void load_data() { load_data_async(); }

    // booking::CalendarAccess
    QJsonObject calendar_settings() const override { return model_.calendar_settings(); }
    QJsonArray users_list() const override { return model_.users_list(); }
    bool save_appointment(const QJsonObject& record) override;
    QJsonArray appointments() const override { return model_.appointments(); }
    QSet<QDate> holiday_dates() const override { return model_.holiday_dates(); }
    QHash<QString, QString> display_names() const override { return model_.display_names(); }
    bool can_edit(const QJsonObject& record) const override { return model_._can_edit(record); }
    void reload() override { load_data_async(); }

    // A finished load's data, as the worker hands it (tests call it directly).
    void apply_load(const CalendarLoad& data, const QString& current_user);

    void change_view(const QString& view);
    void navigate(int dir);
    void go_today();
    void render_calendar();
    QString view() const { return view_; }
    QDate current_date() const { return date_; }
    void set_current_date(const QDate& d) { date_ = d; render_calendar(); }
    const CalendarModel& model() const { return model_; }
    QWidget* view_widget() const { return view_widget_; }
    QLabel* period() const { return period_; }
    QPushButton* team_button() const { return team_; }
    bool load_running() const { return running_; }
    bool load_pending() const { return pending_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void start_load();
    void on_loaded(quint64 token, const CalendarLoad& data);
    void on_failed(quint64 token);
    void update_calendar_list();
    void update_legend();
    void update_team_button();
    void selection_changed();
    void apply_selection();
    QWidget* month_view(const QDate& month);
    QWidget* week_view();
    QWidget* day_view();
    QWidget* year_view();

    CalendarModel model_;
    CalendarDataWorker* worker_ = nullptr;
    CalendarWriter* writer_ = nullptr;
    QString view_ = QStringLiteral("month");
    QDate date_;
    QSet<QPair<QString, QString>> unchecked_;
    QList<QPair<QCheckBox*, QPair<QString, QString>>> boxes_;
    bool running_ = false;
    bool pending_ = false;
    bool shown_once_ = false;
    bool dark_ = false;

    QVBoxLayout* list_layout_ = nullptr;
    QVBoxLayout* legend_layout_ = nullptr;
    QPushButton* team_ = nullptr;
    QLabel* period_ = nullptr;
    QScrollArea* main_ = nullptr;
    QWidget* view_widget_ = nullptr;
    QList<QPushButton*> view_buttons_;
};

} // namespace quendal::calendar
