#pragma once

#include "organisation/booking/calendar_access.h"
#include "core/ui/unsaved_input.h"

#include <QDate>
#include <QDateTime>
#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QTime>

#include <optional>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QGroupBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTimeEdit;

namespace quendal::booking {

class PatientPicker;

// How the dialog opens: a preset day (with a date-time also the start
// time), the record to edit, patient mode and the calendar to preselect.
struct AppointmentPreset {
    std::optional<QDate> date;
    std::optional<QTime> time;
    QJsonObject appointment;
    bool patient_mode = false;
    QString user;

    static AppointmentPreset on(const QDate& date);
    static AppointmentPreset on(const QDateTime& date_time);
};

// "Neuer Termin" / "Neuer Patiententermin" / "Termin bearbeiten". With a
// calendar (access) its users and templates are used; otherwise the users
// are fetched and no templates are offered. Everything runs on the GUI thread.
class AppointmentDialog : public QDialog {
    Q_OBJECT
public:
    AppointmentDialog(QWidget* parent, const AppointmentPreset& preset = {}, CalendarAccess* access = nullptr);

    // The AppointmentRecord with exactly the keys the calendar stores.
    QJsonObject get_data() const;
    // "Speichern": the three checks, then accept.
    void _validate_and_accept();
    // "Freien Termin suchen …".
    void find_free_slot();
    // Takes a slot as the free-slot dialog gives it: [start, end, user name].
    void take_slot(const QVariantList& slot);
    // A typed title or description not yet saved (keys::contract::kHasUnsavedInput).
    Q_INVOKABLE bool has_unsaved_input() const;
    // "Abbrechen", Escape and closing ask before typed input is dropped.
    void reject() override;

    PatientPicker* picker() const { return picker_; }
    QComboBox* user_choice() const { return users_; }
    QComboBox* template_choice() const { return templates_; }
    QGroupBox* patient_group() const { return patient_group_; }
    QLineEdit* title_field() const { return title_; }
    QPlainTextEdit* description_field() const { return description_; }
    QCheckBox* all_day_box() const { return all_day_; }
    QDateEdit* start_date() const { return start_date_; }
    QTimeEdit* start_time() const { return start_time_; }
    QDateEdit* end_date() const { return end_date_; }
    QTimeEdit* end_time() const { return end_time_; }
    QPushButton* free_slot_button() const { return free_slot_; }
    QCheckBox* private_box() const { return private_; }
    QGroupBox* participants_group() const { return participants_; }
    QListWidget* user_list() const { return user_list_; }
    QListWidget* group_list() const { return group_list_; }

private:
    void fill(const QJsonObject& record);
    void apply_template(int index);
    void start_moved();
    QDateTime start_at() const;
    QDateTime end_at() const;
    void set_start(const QDateTime& start);
    void set_end(const QDateTime& end);

    bool editing_ = false;
    QJsonObject record_;
    QJsonArray all_users_;  // as loaded, inactive users included
    QJsonArray users_data_; // the users offered
    QJsonArray templates_data_;
    QDateTime tracked_start_;
    bool tracking_ = true;
    unsaved::TypedText typed_;

    QComboBox* users_ = nullptr;
    QComboBox* templates_ = nullptr;
    QGroupBox* patient_group_ = nullptr;
    PatientPicker* picker_ = nullptr;
    QLineEdit* title_ = nullptr;
    QPlainTextEdit* description_ = nullptr;
    QCheckBox* all_day_ = nullptr;
    QDateEdit* start_date_ = nullptr;
    QTimeEdit* start_time_ = nullptr;
    QDateEdit* end_date_ = nullptr;
    QTimeEdit* end_time_ = nullptr;
    QPushButton* free_slot_ = nullptr;
    QCheckBox* private_ = nullptr;
    QGroupBox* participants_ = nullptr;
    QWidget* participant_lists_ = nullptr;
    QListWidget* user_list_ = nullptr;
    QListWidget* group_list_ = nullptr;
    QWidget* group_header_ = nullptr;
};

} // namespace quendal::booking
