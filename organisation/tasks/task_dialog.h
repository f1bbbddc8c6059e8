/*
 * Two forms that turn widget input into JSON for the task tab: one for a whole task record, one
 * for extra assignees. The tab builds a form from the users and groups it has loaded, runs it
 * modally and reads get_task_data() or get_share_data() once it was accepted; sending the result
 * is the tab's work. The accessors hand out the widgets themselves, so code outside can fill in
 * and read a form without going through its slots.
 */
#pragma once

#include "core/ui/unsaved_input.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <optional>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace quendal {
class PatientSearch;
}

namespace quendal::tasks {

// "Aufgabe erstellen" / "Aufgabe bearbeiten": builds the task record the tab
// sends. Works on its own copy of the subtasks, so a cancel changes nothing.
class TaskDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    // Without a task the dialog starts a new one, as create_task() does; run_edit() passes the
    // record to change as the fourth argument.
    TaskDialog(QWidget* parent, const QJsonArray& users, const QJsonArray& groups,
               const std::optional<QJsonObject>& task = std::nullopt);
    ~TaskDialog() override;

    // Read after each accepted run. After a failed save the tab runs the same dialog again, so
    // reading has to leave the input in place.
    QJsonObject get_task_data() const;

    void set_patient(const std::optional<QJsonObject>& hit);
    void search_patient(const QString& text);
    void show_patient_hits(const QString& text, const QJsonArray& hits);
    void pick_patient(QListWidgetItem* item);
    void open_patient_record();
    void select_all_users();
    void deselect_all_users();
    void select_all_groups();
    void deselect_all_groups();
    void on_group_selection_changed(QListWidgetItem* item);
    void add_subtask();
    // Subtasks are addressed by position, not by an id. Removing an entry of a QJsonArray moves
    // the later ones down by one, so an index taken before a removal is stale after it.
    void toggle_subtask(int index, bool state);
    void remove_subtask(int index);
    void display_subtasks();

    // QDialog sends accept() and reject() through done(), so this one override covers both ways of
    // closing.
    void done(int result) override;

    QLineEdit* title_field() const { return title_; }
    QLabel* patient_text() const { return patient_label_; }
    QPushButton* open_record_button() const { return open_record_; }
    QPushButton* remove_patient_button() const { return remove_patient_; }
    QLineEdit* patient_field() const { return patient_field_; }
    QListWidget* hit_list() const { return hits_; }
    QPlainTextEdit* description_field() const { return description_; }
    QComboBox* status_choice() const { return status_; }
    QComboBox* priority_choice() const { return priority_; }
    QCheckBox* deadline_box() const { return deadline_box_; }
    QDateTimeEdit* deadline_edit() const { return deadline_edit_; }
    QCheckBox* recurring_box() const { return recurring_; }
    QSpinBox* interval_number() const { return interval_; }
    QComboBox* interval_unit() const { return unit_; }
    QCheckBox* reminder_box() const { return reminder_; }
    QSpinBox* reminder_days() const { return reminder_days_; }
    QListWidget* user_list() const { return user_list_; }
    QListWidget* group_list() const { return group_list_; } // null without groups
    QListWidget* subtask_list() const { return subtask_list_; }
    QLineEdit* subtask_field() const { return subtask_input_; }
    PatientSearch* patient_search() const { return search_; }
    const QJsonArray& subtasks() const { return subtasks_; }

private:
    void refresh_patient_group();

    bool editing_ = false;
    QJsonObject task_;
    QJsonArray groups_;
    // An empty optional means no patient, so no number has to be reserved for that case.
    std::optional<qint64> patnum_;
    QJsonObject patient_;
    QJsonArray subtasks_;
    QJsonArray hits_data_;

    PatientSearch* search_ = nullptr;
    QLineEdit* title_ = nullptr;
    QLabel* patient_label_ = nullptr;
    QPushButton* open_record_ = nullptr;
    QPushButton* remove_patient_ = nullptr;
    QLineEdit* patient_field_ = nullptr;
    QListWidget* hits_ = nullptr;
    QPlainTextEdit* description_ = nullptr;
    QComboBox* status_ = nullptr;
    QComboBox* priority_ = nullptr;
    QCheckBox* deadline_box_ = nullptr;
    QDateTimeEdit* deadline_edit_ = nullptr;
    QCheckBox* recurring_ = nullptr;
    QSpinBox* interval_ = nullptr;
    QComboBox* unit_ = nullptr;
    QCheckBox* reminder_ = nullptr;
    QSpinBox* reminder_days_ = nullptr;
    QListWidget* user_list_ = nullptr;
    QListWidget* group_list_ = nullptr;
    QListWidget* subtask_list_ = nullptr;
    QLineEdit* subtask_input_ = nullptr;
};

// "Aufgabe teilen: <title>": users and groups to add; those already
// assigned are shown greyed and cannot be ticked.
class ShareTaskDialog : public QDialog {
    Q_OBJECT
public:
    // The result holds additions only, since assigned rows cannot be ticked. The tab merges it
    // with the stored assignment through share_body() before it writes.
    ShareTaskDialog(QWidget* parent, const QJsonObject& task, const QJsonArray& users, const QJsonArray& groups);

    // {"assigned_users": [...], "assigned_groups": [...]} of the ticked rows.
    QJsonObject get_share_data() const;
    void select_all_users();
    void deselect_all_users();
    void select_all_groups();
    void deselect_all_groups();

    QListWidget* user_list() const { return user_list_; }
    QListWidget* group_list() const { return group_list_; } // null without groups

private:
    QListWidget* user_list_ = nullptr;
    QListWidget* group_list_ = nullptr;
};

} // namespace quendal::tasks
