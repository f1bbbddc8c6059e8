#pragma once

#include "core/worker_keeper.h"

#include <QDate>
#include "core/ui/unsaved_input.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QTime>

#include <optional>
#include <utility>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTimeEdit;
class QTimer;

namespace quendal {

class RezeptPicker;

// The one form in which a home visit is entered or changed. It writes
// nothing itself: the caller sends get_visit_data() and, when given, the
// ToDo task of todo_request().
class HomeVisitDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    HomeVisitDialog(QWidget* parent = nullptr, const QJsonObject& visit = {}, const QString& mode = QStringLiteral("create"),
                    std::optional<QDate> preset_date = std::nullopt, std::optional<QTime> preset_time = std::nullopt);

    QJsonObject get_visit_data() const;
    // (ToDo word, details or null) when a ToDo is chosen and is to be sent.
    std::optional<std::pair<QString, QJsonValue>> todo_request() const;

    // The plan line now (the dialog does it 300 ms after the last change).
    void update_plan();
    // "Speichern": the checks, then accept.
    void save();

    QLineEdit* search_field() const { return search_; }
    QComboBox* patient_choice() const { return patients_; }
    QLabel* patient_line() const { return patient_line_; }
    QComboBox* doctor_choice() const { return doctors_; }
    QDateEdit* date_field() const { return date_; }
    QCheckBox* time_box() const { return time_box_; }
    QTimeEdit* time_field() const { return time_; }
    QPushButton* free_slot_button() const { return free_slot_; }
    QLabel* plan_line() const { return plan_; }
    QPlainTextEdit* reason_field() const { return reason_; }
    QPlainTextEdit* notes_field() const { return notes_; }
    QComboBox* todo_choice() const { return todo_; }
    QLineEdit* details_field() const { return details_; }
    RezeptPicker* picker() const { return picker_; }
    QCheckBox* send_box() const { return send_; }
    QComboBox* status_choice() const { return status_; }
    QComboBox* priority_choice() const { return priority_; }
    QSpinBox* duration_field() const { return duration_; }
    QPushButton* save_button() const { return save_; }
    const QJsonObject& patient() const { return patient_; }

private:
    void search(const QString& text);
    void show_hits(bool failed, const QList<QJsonObject>& hits);
    void choose_patient(int index);
    void todo_changed();
    void fill(const QJsonObject& visit);
    void free_time();
    QJsonObject doctor() const;
    void set_patient_line(const QString& text, const QString& style);

    QString mode_;
    std::optional<QTime> preset_time_;
    QJsonObject settings_;
    QJsonArray users_;
    QJsonObject stored_doctor_; // as the edited visit names it
    QJsonObject patient_;
    QList<QJsonObject> hits_;
    JobToken searches_;
    QString initial_todo_;

    QLineEdit* search_ = nullptr;
    QComboBox* patients_ = nullptr;
    QLabel* patient_line_ = nullptr;
    QComboBox* doctors_ = nullptr;
    QDateEdit* date_ = nullptr;
    QCheckBox* time_box_ = nullptr;
    QTimeEdit* time_ = nullptr;
    QPushButton* free_slot_ = nullptr;
    QLabel* plan_ = nullptr;
    QTimer* plan_timer_ = nullptr;
    QPlainTextEdit* reason_ = nullptr;
    QPlainTextEdit* notes_ = nullptr;
    QComboBox* todo_ = nullptr;
    QLineEdit* details_ = nullptr;
    RezeptPicker* picker_ = nullptr;
    QCheckBox* send_ = nullptr;
    QComboBox* status_ = nullptr;
    QComboBox* priority_ = nullptr;
    QSpinBox* duration_ = nullptr;
    QPushButton* save_ = nullptr;
};

namespace homevisit {
// Weekday keys, Monday first: "Mo" … "So".
QString weekday_key(const QDate& date);
} // namespace homevisit

} // namespace quendal
