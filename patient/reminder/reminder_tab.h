#pragma once

#include <QColor>
#include <QDate>
#include "core/ui/unsaved_input.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QWidget>

#include "core/net/servcon.h"
#include "core/worker_keeper.h"

#include <functional>
#include <optional>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTableWidget;

namespace quendal::reminder {

// "DD.MM.YYYY" of the first ten characters read as a date; empty when they
// do not read.
QString format_date(const QString& iso);
// The German labels of the wire values; a value without one unchanged.
QString target_label(const QString& target);
QString status_label(const QString& status);
QString way_label(const QString& way);
// The cells "Wer" and "Stand".
QString who_text(const QJsonObject& r);
QString state_text(const QJsonObject& r);
// Red for a failed or overdue planned reminder, grey for finished ones,
// invalid otherwise.
QColor row_colour(const QJsonObject& r, const QDate& today);
// "Kontakt: …" of a consent record.
QString consent_line(const QJsonObject& consent);
// Whether a button applies to a status (empty: none selected).
enum class Action { Edit, Fire, Done, Cancel, Delete };
bool allowed(Action action, const QString& status);
// The patient's label at the dialog's top.
QString patient_label(const QJsonObject& patient);

} // namespace quendal::reminder

namespace quendal {

// Creates (no reminder) or edits a reminder; Save runs `on_save` with
// `data()` (its write on a worker) and closes only when it finishes with
// true; meanwhile the dialog stays usable, its buttons off (busy()).
class ReminderDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    // `users`: the user list for the doctors, read beforehand off the GUI
    // thread; without it the dialog reads it itself.
    ReminderDialog(QWidget* parent, const QString& label, const QJsonObject& reminder, const QJsonObject& consent,
                   const std::optional<QJsonArray>& users = std::nullopt);

    QJsonObject data() const;
    std::function<void(const QJsonObject&, std::function<void(bool saved)> finished)> on_save;
    bool busy() const { return busy_; }
    void reject() override;

    QComboBox* title_box() const { return title_; }
    QDateEdit* due_field() const { return due_; }
    QComboBox* doctor_box() const { return doctor_; }
    QComboBox* channel_box() const { return channel_; }
    QComboBox* repeat_box() const { return repeat_; }
    QPlainTextEdit* message_box() const { return message_; }
    QPlainTextEdit* note_box() const { return note_; }
    QLabel* hint_label() const { return hint_; }
    QRadioButton* target_button(const QString& target) const;
    QPushButton* quick_button(int index) const;

    void accept() override;

private:
    void set_busy(bool on);
    bool busy_ = false;
    void update_target();

    bool editing_ = false;
    QJsonObject consent_;
    QComboBox* title_ = nullptr;
    QDateEdit* due_ = nullptr;
    QButtonGroup* targets_ = nullptr;
    QComboBox* doctor_ = nullptr;
    QLabel* hint_ = nullptr;
    QComboBox* channel_ = nullptr;
    QSpinBox* lead_ = nullptr;
    QComboBox* repeat_ = nullptr;
    QPlainTextEdit* message_ = nullptr;
    QPlainTextEdit* note_ = nullptr;
    QList<QPushButton*> quick_;
};

class LoadSlot;

// "Erinnerungen": page 6 of the patient container. Reads on a worker.
class PatientReminderTabUI : public QWidget {
    Q_OBJECT
public:
    explicit PatientReminderTabUI(QWidget* parent = nullptr);

    Q_INVOKABLE void set_patient(const QJsonObject& patient);
    Q_INVOKABLE void load();

    std::optional<qint64> patient() const { return patnum_; }
    const QJsonArray& reminders() const { return reminders_; }
    const QJsonObject& consent() const { return consent_; }

    QCheckBox* consent_box() const { return consent_box_; }
    QLabel* consent_label() const { return consent_line_; }
    QTableWidget* table() const { return table_; }
    QPushButton* new_button() const { return new_; }
    QPushButton* edit_button() const { return edit_; }
    QPushButton* fire_button() const { return fire_; }
    QPushButton* done_button() const { return done_; }
    QPushButton* cancel_button() const { return cancel_; }
    QPushButton* delete_button() const { return delete_; }
    QCheckBox* show_done_box() const { return show_done_; }

    // The actions of the buttons; public for the tests.
    void create();
    void edit();
    void fire();
    void set_status(const QString& status);
    void remove();

    // "Wird geladen …" while consent and list are read; the reason and
    // "Erneut laden" after a read that failed.
    LoadSlot* load_slot() const { return slot_; }

Q_SIGNALS:
    // A read's answer was shown.
    void loaded();

private:
    void show_reminders(const servcon::ApiReply& consent, const servcon::ApiReply& list);
    void show_consent();
    void consent_clicked(bool checked);
    void update_buttons();
    QJsonObject selected() const;
    bool run_dialog(const QJsonObject& reminder);

    QJsonObject patient_;
    std::optional<qint64> patnum_;
    QJsonArray reminders_;
    QJsonObject consent_;
    QJsonArray users_; // for the dialog's doctors, read with the list
    JobToken reads_;
    LoadSlot* slot_ = nullptr;

    QCheckBox* consent_box_ = nullptr;
    QLabel* consent_line_ = nullptr;
    QTableWidget* table_ = nullptr;
    QPushButton* new_ = nullptr;
    QPushButton* edit_ = nullptr;
    QPushButton* fire_ = nullptr;
    QPushButton* done_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* delete_ = nullptr;
    QCheckBox* show_done_ = nullptr;
};

} // namespace quendal
