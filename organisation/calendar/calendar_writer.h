#pragma once

#include "core/ui/unsaved_input.h"

#include "core/edit/record_edit.h"
#include "organisation/calendar/calendar_model.h"

#include <QDialog>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QComboBox;
class QLineEdit;

namespace quendal::calendar {

// The home-visit form as the calendar uses it; the patient record's dialog
// stands behind it, tests give a fake.
class HomeVisitForm {
public:
    virtual ~HomeVisitForm() = default;
    virtual int run() = 0; // QDialog::Accepted or Rejected
    virtual QJsonObject visit_data() const = 0;
    virtual std::optional<std::pair<QString, QJsonValue>> todo_request() const = 0;
};
// parent, visit (empty for a new one), mode "create" or "edit".
using HomeVisitFormFactory =
    std::function<std::unique_ptr<HomeVisitForm>(QWidget* parent, const QJsonObject& visit, const QString& mode)>;
// An empty factory puts the patient record's HomeVisitDialog back.
void set_home_visit_form_factory(HomeVisitFormFactory factory);

// "iCal-Kalender importieren": name, address and interval of a subscription.
class ICalImportDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    ICalImportDialog(QWidget* parent, bool is_private);
    // The ICalSubscription to send (without id).
    QJsonObject get_data() const;

    QLineEdit* name_field() const { return name_; }
    QLineEdit* url_field() const { return url_; }
    QComboBox* interval_choice() const { return interval_; }

private:
    bool private_;
    QLineEdit* name_ = nullptr;
    QLineEdit* url_ = nullptr;
    QComboBox* interval_ = nullptr;
};

// Every change the calendar makes on the server. It belongs to the calendar
// tab: dialogs and boxes have the tab as parent, and after a change the
// tab's reload runs. The writes run on workers (the tab stays usable); the
// questions on the way are asked on the GUI thread.
class CalendarWriter : public QObject {
    Q_OBJECT
public:
    // `model` gives the display names for the conflict lines (may be null).
    CalendarWriter(QWidget* tab, const CalendarModel* model, std::function<void()> reload);

    // A new entry, made once (POST with the overlap question); a record with
    // an id is refused: a stored entry changes through appointment_route.
    // `done` on the GUI thread with whether it is stored (a failure was said).
    void save_appointment(QJsonObject record, std::function<void(bool saved)> done);
    // An edited entry: only what the dialog changed, after a look at the
    // entry as stored now (a colleague may have saved it meanwhile).
    void save_changes(edit::RecordEdit& edit, const QJsonValue& id, const QJsonObject& now,
                      std::function<void(const edit::Outcome&)> done);
    // Its parts: the entry read again from the list and written by PATCH
    // with the overlap question; a reload after a save, a warning after a
    // failure.
    edit::Route appointment_route(const QJsonValue& id);
    void finish_save(const edit::Outcome& out);
    static edit::Labels appointment_labels();
    void delete_appointment(const CalendarEntry& entry);
    void decide_absence(const QJsonObject& record, const QString& decision);
    void create_home_visit();
    void edit_home_visit(const QJsonObject& visit);
    void _send_home_visit_todo(const HomeVisitForm& form, const QString& visit_id);
    void _set_home_visit_status(const QJsonObject& visit, const QString& status);
    // The dialog, then save_ical when accepted.
    void import_ical(bool is_private);
    bool save_ical(const QJsonObject& data);

private:
    // POST or PATCH with the overlap question (repeated once with `force`).
    // A failure carries its German text; one the user declined carries none.
    servcon::ApiReply write_appointment(const QString& method, const QString& path, const QJsonObject& record);
    void report_failure(const servcon::ApiReply& reply);
    void store_home_visit(std::shared_ptr<HomeVisitForm> form);
    void reload();
    void share_settings();

    QPointer<QWidget> tab_;
    const CalendarModel* model_;
    std::function<void()> reload_;
};

} // namespace quendal::calendar
