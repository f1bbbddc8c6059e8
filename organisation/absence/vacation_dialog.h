/*
 * Declares the dialog for planning or changing an absence. The constructor takes the calendar
 * access, the record to edit, and a user and date to start from. The two update methods stand for
 * the account line and the team line, while get_data hands the input back as a JSON record. The
 * accessors return the dialog's own widgets, so whatever a caller sets through them changes the
 * live form.
 */
#pragma once

#include "core/ui/unsaved_input.h"

#include "organisation/booking/calendar_access.h"

#include <QDate>
#include <QDialog>
#include <QJsonObject>

class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace quendal::absence {

// "Abwesenheit planen" / "Abwesenheit bearbeiten": type, range, workdays,
// the vacation account of the year and the colleagues absent meanwhile,
// all from the calendar's loaded data.
class VacationDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    VacationDialog(QWidget* parent, booking::CalendarAccess* calendar, const QJsonObject& appointment_data = {},
                   const QString& preset_user = {}, const QDate& preset_date = {});

    QJsonObject get_data() const;
    void _validate_and_accept();
    void update_vacation_info();
    void update_team_info();

    QComboBox* user_choice() const { return users_; }
    QComboBox* type_choice() const { return types_; }
    QLineEdit* title_field() const { return title_; }
    QDateEdit* from_field() const { return from_; }
    QDateEdit* to_field() const { return to_; }
    QLabel* workday_line() const { return workdays_; }
    QPlainTextEdit* note_field() const { return note_; }
    QLabel* account_line() const { return account_; }
    QLabel* team_line() const { return team_; }

private:
    void recompute();
    void type_changed();

    // Has no default here, unlike the widget pointers below, so it holds nothing usable until the
    // constructor sets it.
    booking::CalendarAccess* calendar_;
    QJsonObject record_;
    QString edited_id_;

    QComboBox* users_ = nullptr;
    QComboBox* types_ = nullptr;
    QLineEdit* title_ = nullptr;
    QDateEdit* from_ = nullptr;
    QDateEdit* to_ = nullptr;
    QLabel* workdays_ = nullptr;
    QPlainTextEdit* note_ = nullptr;
    QLabel* account_ = nullptr;
    QLabel* team_ = nullptr;
};

} // namespace quendal::absence
