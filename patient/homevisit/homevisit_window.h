#pragma once

#include "core/worker_keeper.h"
#include "core/ui/unsaved_input.h"

#include <QDate>
#include <QDialog>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QVBoxLayout;

namespace quendal {

// "Hausbesuchsliste": all home visits with filters by doctor, day and
// status; new visit, edit, delete and group visits. Every change reloads the
// list from the server, on a worker (the newest read wins).
class HomeVisitWindow : public QWidget {
    Q_OBJECT
public:
    explicit HomeVisitWindow(QWidget* parent = nullptr);

    // The new-visit flow; also called by the main window.
    Q_INVOKABLE void create_visit();
    void load();
    // A load's read is running (on a worker).
    bool loading() const { return loading_; }
    void edit_visit(const QJsonObject& visit);
    void delete_visit(const QJsonObject& visit, QWidget* button);
    void group_visit();

    // The rows shown, in table order.
    const QList<QJsonObject>& shown() const { return shown_; }
    QTableWidget* table() const { return table_; }
    QComboBox* doctor_filter() const { return doctors_; }
    QDateEdit* date_field() const { return date_; }
    QComboBox* status_filter() const { return status_; }
    QPushButton* today_button() const { return today_; }
    QPushButton* week_button() const { return week_; }
    QPushButton* all_button() const { return all_; }
    // Why the last read failed; hidden after a good one.
    QLabel* failure_label() const { return failure_; }

    // The table's order: date as text, then time, visits without a time last.
    static bool earlier(const QJsonObject& a, const QJsonObject& b);

Q_SIGNALS:
    // A load's answer was shown (the list or why it failed).
    void loaded();

private:
    struct Read;
    void show_read(const Read& read);
    void apply_filters();
    void fill_table();
    void send_todo(const std::optional<std::pair<QString, QJsonValue>>& todo, const QJsonValue& id);

    bool dark_ = false;
    QList<QJsonObject> visits_;
    QList<QJsonObject> shown_;
    QHash<QString, QString> doctor_names_;  // user id → name, from the last load
    QHash<QString, QString> patient_names_; // number → name, for visits without one
    JobToken reads_;
    bool loading_ = false;
    bool all_dates_ = false;
    bool week_view_ = false;
    QTableWidget* table_ = nullptr;
    QLabel* failure_ = nullptr;
    QComboBox* doctors_ = nullptr;
    QDateEdit* date_ = nullptr;
    QComboBox* status_ = nullptr;
    QPushButton* today_ = nullptr;
    QPushButton* week_ = nullptr;
    QPushButton* all_ = nullptr;
};

// One visit for each chosen member of a patient group.
class GroupVisitDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    explicit GroupVisitDialog(QWidget* parent = nullptr);

    QComboBox* group_choice() const { return groups_; }
    QComboBox* doctor_choice() const { return doctors_; }
    QDateEdit* date_field() const { return date_; }
    QLineEdit* reason_field() const { return reason_; }
    QComboBox* todo_choice() const { return todo_; }
    QList<QCheckBox*> member_boxes() const { return boxes_; }
    QLabel* status_line() const { return status_; }
    void choose_group(int index);
    // Makes the visits on a worker; while it runs, busy() and the buttons off.
    void create();
    bool busy() const { return busy_; }
    void reject() override
    {
        if (!busy_)
            InputDialog::reject();
    }

private:
    void set_busy(bool on);
    bool busy_ = false;
    QHash<QString, QString> keys_; // visit record (JSON) -> its Idempotency-Key
    QJsonArray users_;
    QList<QJsonObject> members_;
    QList<QCheckBox*> boxes_;
    QComboBox* groups_ = nullptr;
    QComboBox* doctors_ = nullptr;
    QDateEdit* date_ = nullptr;
    QLineEdit* reason_ = nullptr;
    QComboBox* todo_ = nullptr;
    QVBoxLayout* member_layout_ = nullptr;
    QLabel* status_ = nullptr;
};

} // namespace quendal
