#pragma once

#include "core/edit/record_edit.h"
#include "core/settings_host.h"
#include "core/worker_keeper.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTimeEdit;
class QVBoxLayout;

namespace quendal {
class LoadSlot;
}

namespace quendal::calendar_settings {

// The settings page "Kalender" (Host::SettingsPage keys::settings::kKalender):
// every field of the practice's calendar record but the week planning, the
// users' calendar colours and the week planning dialog. The record and the
// users are read on a worker when the page opens ("Wird geladen …" until the
// fields are built; a failed read says so with "Erneut laden" and shows no
// defaults in place of the practice's record); nothing is written before
// "Kalender-Einstellungen speichern" (only administrators), except by the
// week planning, which saves by itself. Both saves go through the save helper (only what changed,
// a look at the stored record first) and end with save_finished().
class CalendarSettingsPage : public QWidget {
    Q_OBJECT
public:
    CalendarSettingsPage(QWidget* parent, const QVariantMap& args);

    void choose_user_color(const QString& user_id, QPushButton* button);
    void choose_closed_day_color();
    void choose_office_hours_color();
    void add_closed_period();
    void remove_closed_period();
    void add_office_hours();
    void edit_office_hours(int position);
    void remove_office_hours(int position);
    void add_home_visit_slot();
    void remove_home_visit_slot();
    void add_appointment_template();
    void remove_appointment_template();
    void save_calendar_settings();
    void open_weekly_planning();

    // Reads the record and the users (again) on a worker until the fields are
    // built; they are built once the answer came (loaded()), the newest
    // read's only.
    void load();
    bool loading() const { return loading_; }
    LoadSlot* load_slot() const { return slot_; }

    // The record a save sends (without the renumbered week planning).
    QJsonObject save_body() const;

    // For tests.
    QTimeEdit* start_hour() const { return start_hour_; }
    QTimeEdit* end_hour() const { return end_hour_; }
    QSpinBox* quarter_days() const { return quarter_; }
    QComboBox* holiday_choice() const { return holiday_; }
    QCheckBox* closed_days_check() const { return enable_closed_; }
    QListWidget* closed_list() const { return closed_list_; }
    QListWidget* home_visit_list() const { return home_list_; }
    QListWidget* template_list() const { return template_list_; }
    QTimeEdit* office_from() const { return oh_from_; }
    QTimeEdit* office_to() const { return oh_to_; }
    const QList<QCheckBox*>& office_days() const { return oh_days_; }
    const QList<QCheckBox*>& office_doctors() const { return oh_doctors_; }
    QTimeEdit* home_from() const { return hv_from_; }
    QTimeEdit* home_to() const { return hv_to_; }
    const QList<QCheckBox*>& home_days() const { return hv_days_; }
    QComboBox* home_doctor() const { return hv_doctor_; }
    QLineEdit* template_title() const { return tpl_title_; }
    QSpinBox* template_duration() const { return tpl_duration_; }
    QLineEdit* template_description() const { return tpl_description_; }
    QSpinBox* vacation_spin(const QString& username) const { return vacation_.value(username); }
    QPushButton* user_color_button(const QString& user_id) const { return color_buttons_.value(user_id); }
    QPushButton* closed_color_button() const { return closed_color_button_; }
    QPushButton* office_color_button() const { return office_color_button_; }
    QPushButton* save_button() const { return save_; }
    QPushButton* weekly_button() const { return weekly_; }
    // The office-hour cards, in list order.
    const QList<QWidget*>& office_cards() const { return cards_; }
    QJsonArray office_hours_data() const { return office_hours_data_; }
    QJsonArray users() const { return users_; }

Q_SIGNALS:
    void save_finished();
    // The read came: the fields are built, or the reason shows.
    void loaded();

private:
    void build();
    void open_edit();
    // The page built again on a record read from the server ("Neu laden").
    void show_record(const QJsonObject& stored);
    void calendar_saved(const edit::Outcome& out, const QList<int>& removed);
    void run_weekly_planning(const QJsonArray& office_hours, const QJsonObject& weekly, bool missing);
    QWidget* office_card(int position, const QJsonObject& entry);
    void _add_office_hours_card(int position, const QJsonObject& entry);
    void _refresh_office_hours_display();
    void set_color_button(QPushButton* button, const QString& color, const char* text_color);

    settings_host::Look look_;
    JobToken reads_;
    bool loading_ = false;
    LoadSlot* slot_ = nullptr; // until the fields are built
    bool admin_ = false;
    QJsonObject record_; // as read, defaults filled in
    bool record_missing_ = false;
    QJsonObject stored_; // as read, entitlements and weeks split
    edit::RecordEdit edit_;
    edit::RecordEdit weekly_edit_;
    bool saving_ = false;
    bool opening_weekly_ = false; // the planning's record is being read
    QJsonArray users_;
    bool users_read_ = false;

    QJsonArray office_hours_data_;
    QJsonArray home_visit_data_;
    QJsonArray closed_periods_data_;
    QJsonArray templates_data_;
    QString closed_day_color_;
    QString office_hours_color_;
    QHash<QString, QString> user_colors_; // user id → colour
    QSet<QString> chosen_colors_;         // ids whose colour was chosen here
    QList<int> removed_office_hours_;     // positions, in the order removed
    QString stored_holiday_;
    int holiday_initial_ = 0;

    QTimeEdit* start_hour_ = nullptr;
    QTimeEdit* end_hour_ = nullptr;
    QSpinBox* quarter_ = nullptr;
    QComboBox* holiday_ = nullptr;
    QPushButton* closed_color_button_ = nullptr;
    QCheckBox* enable_closed_ = nullptr;
    QListWidget* closed_list_ = nullptr;
    QVBoxLayout* cards_layout_ = nullptr;
    QList<QWidget*> cards_;
    QTimeEdit* oh_from_ = nullptr;
    QTimeEdit* oh_to_ = nullptr;
    QList<QCheckBox*> oh_days_;
    QList<QCheckBox*> oh_doctors_;
    QListWidget* home_list_ = nullptr;
    QTimeEdit* hv_from_ = nullptr;
    QTimeEdit* hv_to_ = nullptr;
    QList<QCheckBox*> hv_days_;
    QComboBox* hv_doctor_ = nullptr;
    QHash<QString, QPushButton*> color_buttons_;
    QPushButton* office_color_button_ = nullptr;
    QMap<QString, QSpinBox*> vacation_; // by user name
    QListWidget* template_list_ = nullptr;
    QLineEdit* tpl_title_ = nullptr;
    QSpinBox* tpl_duration_ = nullptr;
    QLineEdit* tpl_description_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* weekly_ = nullptr;
};

} // namespace quendal::calendar_settings
