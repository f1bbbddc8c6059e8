#pragma once

#include "organisation/booking/appointment_dialog.h"
#include "organisation/booking/calendar_access.h"
#include "organisation/calendar/calendar_model.h"

#include <QJsonObject>
#include <QPair>
#include <QPoint>
#include <QSet>
#include <QWidget>

#include <functional>

class QAction;
class QCheckBox;
class QDialog;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace quendal {
class ElidingLabel;
class LoadSlot;
}

namespace quendal::calendar {

class CalendarDataWorker;
class CalendarWriter;

// The colours of the light or dark look, chosen once per tab.
struct CalendarPalette {
    QString background, card, card_hover, text, secondary, border, header, accent, accent_hover, accent_light;
    static CalendarPalette of(bool dark);
};

// Runs an entry menu at a screen position and gives the chosen action;
// tests install their own.
using MenuRunner = std::function<QAction*(QMenu& menu, const QPoint& at)>;
void set_menu_runner(MenuRunner runner);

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
    void save_appointment(const QJsonObject& record, std::function<void(bool saved)> done) override;
    QJsonArray appointments() const override { return model_.appointments(); }
    QSet<QDate> holiday_dates() const override { return model_.holiday_dates(); }
    QHash<QString, QString> display_names() const override { return model_.display_names(); }
    bool can_edit(const QJsonObject& record) const override { return model_._can_edit(record); }
    void reload() override { load_data_async(); }

    // A finished load's data, as the worker hands it (tests call it directly).
    void apply_load(const CalendarLoad& data, const QString& current_user);

    // Actions.
    void create_appointment(const booking::AppointmentPreset& preset, bool patient_mode = false);
    void create_vacation();
    void create_home_visit();
    void show_team_absences();
    void import_ical();
    void import_public_ical();
    void edit_appointment(const CalendarEntry& entry);
    void show_appointment_details(const CalendarEntry& entry);
    void show_appointment_menu(const CalendarEntry& entry, const QPoint& at);
    void show_day_appointments(const QDate& day);
    void on_day_clicked(const QDate& day);

    void change_view(const QString& view);
    void navigate(int dir);
    void go_today();
    void render_calendar();
    QString view() const { return view_; }
    QDate current_date() const { return date_; }
    void set_current_date(const QDate& d) { date_ = d; render_calendar(); }
    const CalendarModel& model() const { return model_; }
    const CalendarPalette& palette_colors() const { return colors_; }
    QWidget* view_widget() const { return view_widget_; }
    ElidingLabel* period() const { return period_; }
    // "Termin wird gespeichert …" while a new entry is on its way.
    QLabel* saving_note() const { return saving_; }
    // Says why the last load failed (hidden after a good one).
    QLabel* load_status() const { return load_status_; }
    LoadSlot* load_slot() const { return load_slot_; }
    QPushButton* team_button() const { return team_; }
    QPushButton* list_fold_button() const { return list_fold_; }
    QWidget* calendar_list() const { return list_area_; }
    bool load_running() const { return running_; }
    bool load_pending() const { return pending_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void start_load();
    void on_loaded(quint64 token, const CalendarLoad& data);
    void on_failed(quint64 token, const QString& error);
    void update_calendar_list();
    void update_legend();
    void update_team_button();
    void selection_changed();
    void apply_selection();
    QList<QPair<QString, QStringList>> users_by_role() const;
    QWidget* entry_widget(const CalendarEntry& e, const QString& text, int height);
    void clickable_entry(QWidget* w, const CalendarEntry& e);
    QLabel* more_label(const QString& text, const QDate& day);
    QWidget* month_view(const QDate& month);
    QWidget* week_view();
    QWidget* day_view();
    QWidget* year_view();
    QString closed_background() const;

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
    CalendarPalette colors_;

    QVBoxLayout* list_layout_ = nullptr;
    QVBoxLayout* legend_layout_ = nullptr;
    QWidget* list_area_ = nullptr;
    QPushButton* list_fold_ = nullptr;
    QPushButton* team_ = nullptr;
    ElidingLabel* period_ = nullptr;
    LoadSlot* load_slot_ = nullptr;
    QLabel* load_status_ = nullptr; // the slot's text
    QLabel* saving_ = nullptr;
    int saves_running_ = 0;
    bool loaded_once_ = false;
    QScrollArea* main_ = nullptr;
    QWidget* view_widget_ = nullptr;
    QList<QPushButton*> view_buttons_;
};

} // namespace quendal::calendar
