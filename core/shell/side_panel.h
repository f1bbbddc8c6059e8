#pragma once

#include "core/bdt/bdt_link.h"
#include "core/worker_keeper.h"

#include <QJsonObject>
#include <QPointer>
#include <QString>
#include <QTime>
#include <QWidget>

class QGroupBox;
class QLabel;
class QToolButton;

namespace quendal {

// The patient side panel at the right edge of the main window: the patient
// the practice management system handed over (see core/bdt/bdt_link.h),
// completed by the server's record, with buttons for map, SMS, e-mail and
// the master-data editor.
//
// Wiring for the main window: construct it as the right part of the central
// layout (it sets its own width: 273 px shown, 50 px collapsed); on every
// new hand-over file call refresh(); on every tab change tab_changed(title);
// every second set_patient_time(); on an appearance change update_icons().
// Show show_status() texts in the status bar as they are (time prefix
// included). patient_ready() carries the patient for the Patient tab (a
// non-empty record already has `nr` and `patnum` set; an empty one means:
// set the tab's patnum and call createPatTable; not built yet: keep the
// number as pending) and, when the record is not empty, for the travel tab.
//
// Windows it opens through the registry (Host::Window), with the main
// window as parent: keys::window::kSmsSend (shown by the panel),
// kEmailSend and kEditPatient (its signal saved(QJsonObject) connected when
// the widget has one); the overview boxes it hosts are keys::page::
// kProblemList and kMedication. Keys and arguments: core/registry_keys.h.
class SidePanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kShownWidth = 273;
    static constexpr int kCollapsedWidth = 50;

    // Builds the panel; it refreshes itself once as soon as the event loop
    // runs and a worker has read the hand-over file (unless refresh() was
    // called before), so a file present at start is shown and its signals
    // reach the host.
    explicit SidePanel(QWidget* parent = nullptr);

    // Shows the patient of the hand-over file at once and synchronises the
    // server's record with it on a worker; the server's part (status text,
    // remark, the record for the tabs) follows when it answers, and only
    // for the newest hand-over. For another patient patient_ready() is
    // emitted at once with an empty record (the Patient tab drops the
    // previous patient's documents and loads the new one's), and again with
    // the record when there is one.
    void refresh();
    // The same with a reading already taken (the main window's, once the
    // file held still), so that what is synced is what was checked.
    void refresh(const bdt::BdtPatient& bdt);
    // True while the server's part of the newest refresh is outstanding.
    bool loading() const { return loading_; }

    bool is_shown() const { return shown_; }
    void set_shown(bool shown);
    void toggle() { set_shown(!shown_); }
    // Collapses for the dashboard, mail, calendar, tasks, chat, inbox and
    // dictation tabs and opens again for the others.
    void tab_changed(const QString& title);

    void set_patient_time(const QTime& time);
    // Takes the icons anew from the current appearance's folder.
    void update_icons();

    // The patient number shown (field 3000 of the last file that had one).
    QString patient_number() const { return patnum_; }
    bdt::BdtPatient bdt_patient() const { return bdt_; }

    void open_map();
    void open_sms();
    void open_email();
    void open_editor();

Q_SIGNALS:
    void show_status(const QString& text);
    void patient_ready(const QString& patnum, const QJsonObject& record);
    // The server's part of the newest refresh arrived (tests).
    void refreshed();
    // The edit button's editor was opened (tests).
    void editor_opened(QWidget* editor);

public Q_SLOTS:
    // The editor stored the record.
    void patient_saved(const QJsonObject& record);

private:
    void build();
    void show_hand_over(const bdt::BdtPatient& bdt);
    QWidget* make_box(const QString& key, const char* unavailable);
    void tell_box(QWidget* box, const char* failed);
    QWidget* open_window(const QString& key, const QVariantMap& args);

    bool shown_ = true;
    bool refreshed_ = false;
    bool loading_ = false;
    bool editor_job_running_ = false;
    JobToken refresh_job_;
    QString patnum_;
    bdt::BdtPatient bdt_;

    QToolButton* toggle_ = nullptr;
    QLabel* heading_ = nullptr;
    QToolButton* edit_ = nullptr;
    QGroupBox* group_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* birth_ = nullptr;
    QLabel* insurance_ = nullptr;
    QToolButton* map_ = nullptr;
    QLabel* street_ = nullptr;
    QLabel* town_ = nullptr;
    QLabel* phone_icon_ = nullptr;
    QLabel* phone_ = nullptr;
    QToolButton* sms_ = nullptr;
    QLabel* mobile_ = nullptr;
    QToolButton* mail_ = nullptr;
    QLabel* email_ = nullptr;
    QWidget* remark_box_ = nullptr;
    QLabel* remark_ = nullptr;
    QPointer<QWidget> problems_;
    QPointer<QWidget> medication_;
    QLabel* doctor_ = nullptr;
    QLabel* time_ = nullptr;
};

} // namespace quendal
