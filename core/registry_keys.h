#pragma once

#include <QLatin1String>

// The one table of the keys through which subsystems meet: registry keys by
// host kind, the names of the arguments a host passes, the named services,
// and the members a host calls on what it hosts. A host asks only for keys
// of this table and a registration installs only keys of this table; no key
// is spelled anywhere else. Each line says who hosts (asks) and who
// provides (registers) it. tests/app/assembly lists the keys still without a
// factory; a new window shortens that list.
namespace quendal::keys {

using Key = QLatin1String;

// ---- Host::Tab: main window tabs, in their order (host: core/shell/mainwindow)
namespace tab {
inline constexpr Key kDashboard{"dashboard"}; // provider: organisation (dashboard)
inline constexpr Key kPatient{"patient"};     // provider: patient/window (PatientContainerTabUI)
inline constexpr Key kArchiv{"archiv"};       // provider: archive/inbox (ArchivTabUI)
inline constexpr Key kSpeech{"speech"};       // provider: forms (letter editor, "Diktieren")
inline constexpr Key kChat{"chat"};           // provider: communication/chat (ChatTabUI)
inline constexpr Key kEmail{"email"};         // provider: communication (e-mail client)
inline constexpr Key kKalender{"kalender"};   // provider: organisation (calendar)
inline constexpr Key kAufgaben{"aufgaben"};   // provider: organisation (tasks)
inline constexpr Key kTropmed{"tropmed"};     // provider: patient (travel medicine, "Reise")
} // namespace tab

// ---- Host::Window: windows and dialogs
namespace window {
// host: core/shell/mainwindow (menu "Einstellungen"), core/startup (workstation
// check); args kCalendarTab. provider: administration (settings dialog)
inline constexpr Key kSettings{"settings"};
// host: core/session/login_dialog (first run). provider: administration
inline constexpr Key kSetupWizard{"setup_wizard"};
// host: mainwindow (menu "Dokumente durchsuchen", no args: the whole archive;
// the patient container calls show_record_search itself). provider: archive/search
inline constexpr Key kRecordSearch{"RecordSearchDialog"};
// host: mainwindow, patient_container (args kPatnum, kLabel). provider: archive (AI keywording)
inline constexpr Key kBatchAi{"BatchAiDialog"};
// host: mainwindow (menu "Update suchen"). provider: administration
inline constexpr Key kUpdateCheck{"UpdateCheck"};
// host: mainwindow, archive/viewer (args kMode, kAccount, kAccounts,
// kAttachments, kEmailData for "reply"/"forward"; result through
// contract::kGetEmailData). provider: communication
inline constexpr Key kEmailCompose{"EmailComposeDialog"};
// host: mainwindow, core/shell/side_panel, patient/window/patshow (arg kMobil).
// provider: communication/send
inline constexpr Key kSmsSend{"SMSSend"};
// host: mainwindow, side_panel, patshow (args kToEmail, kFilename; it shows
// itself). provider: communication/send
inline constexpr Key kEmailSend{"EmailSend"};
// host: mainwindow (open_mailsend, no arguments, no menu entry; args kValue:
// the internal message answered, kFilename). provider: communication/send
inline constexpr Key kMailSend{"MailSend"};
// host: mainwindow (toolbar, menu). provider: communication (address book)
inline constexpr Key kContacts{"Contacts"};
inline constexpr Key kAddContact{"AddContact"};
// host: mainwindow (arg kPatnum when a patient is current). provider: patient (export)
inline constexpr Key kExportPatient{"ExportPatient"};
// host: mainwindow (contract kFormBuilder). provider: forms
inline constexpr Key kFormular{"FormularTab"};
// host: mainwindow (contract kCreateVisit). provider: patient (home visits)
inline constexpr Key kHomeVisitWindow{"HomeVisitWindow"};
// host: patient/homevisit (HomeVisitDialog; args kUsers, kUserName, kDuration,
// kFirstDay, kKind "home_visit", kPatientNumber, kTitle; an accepted dialog's
// property "result_slot" holds [start, end, user name]). provider: organisation (calendar)
inline constexpr Key kFreeSlotDialog{"FreeSlotDialog"};
// host: mainwindow, chat and quick search through service kOpenPatient (arg
// kPatnum). provider: patient/window (PatShow)
inline constexpr Key kPatShow{"PatShow"};
// host: side_panel (args kPatnum, kRecord; signal saved(QJsonObject)).
// provider: patient/window (EditPatient)
inline constexpr Key kEditPatient{"EditPatient"};
// host: mainwindow (menu "Hilfe", arg kKind "bug" or "wish"). provider: administration
inline constexpr Key kBugReport{"BugReportDialog"};
// host: mainwindow (connection lost / back). provider: core/session/connection_monitor
inline constexpr Key kConnectionDialog{"ConnectionDialog"};
inline constexpr Key kConnectionRestored{"ConnectionRestoredDialog"};
// host: archive/viewer (args kFile, kPatnum). provider: communication (fax)
inline constexpr Key kFaxSend{"FaxSendDialog"};
// host: archive/viewer (args kKind "download", kPatnum, kFile, kTitle),
// patient_container (args kKind "upload", kPatnum, kLabel), patient/vaccination
// (args kKind "upload", kPatnum, kLabel, kPurpose "impfpass"; run modally).
// provider: archive (secure links)
inline constexpr Key kDocumentShare{"DocumentShareDialog"};
// host: archive/intake/upload_tab (signal scanUploaded(QString)). provider: archive (scanning)
inline constexpr Key kScanProgress{"ScanProgressDialog"};
// host: patient/timeline, organisation/tasks (arg kTaskId; a QDialog is run
// modally). provider: communication (voicemail, online replies)
inline constexpr Key kVoicemail{"VoicemailDialog"};
inline constexpr Key kOnlineReply{"OnlineReplyDialog"};
// host: forms/submissions (the unassigned submissions; optional arg kFilename;
// a QDialog run modally, the chosen patient in property
// contract::kSelectedPatientProperty).
// provider: communication (patient picker)
inline constexpr Key kPatientAssign{"PatientAssignDialog"};
// Every window key above, in its order: the keys the layout check walks.
// tests/app/assembly holds it complete.
inline constexpr Key kAll[] = {
    kSettings, kSetupWizard, kRecordSearch, kBatchAi, kUpdateCheck, kEmailCompose, kSmsSend, kEmailSend,
    kMailSend, kContacts, kAddContact, kExportPatient, kFormular, kHomeVisitWindow, kFreeSlotDialog, kPatShow,
    kEditPatient, kBugReport, kConnectionDialog, kConnectionRestored, kFaxSend, kDocumentShare, kScanProgress,
    kVoicemail, kOnlineReply, kPatientAssign
};
} // namespace window

// ---- Host::ArchiveSubTab: sub-tabs of the archive tab (host: archive/inbox/archiv_tab)
namespace subtab {
inline constexpr Key kFax{"Fax"};                 // provider: communication (fax)
inline constexpr Key kFormulare{"Formulare"};     // provider: forms (unassigned submissions)
inline constexpr Key kUpload{"Upload"};           // provider: archive/intake (UploadTabUI)
inline constexpr Key kHausbesuche{"Hausbesuche"}; // provider: patient (home visits to check)
} // namespace subtab

// ---- Host::PatientPage: patient widgets hosted by other windows
namespace page {
// host: patient/window/patient_container, stack pages 1 to 8 in this order
// (contract kSetPatientRecord, pages 6 to 8 also kLoad)
inline constexpr Key kForms{"PatientFormTabUI"};             // provider: forms
inline constexpr Key kEmail{"PatientEmailTabUI"};            // provider: communication
inline constexpr Key kRecord{"PatientRecordTabUI"};          // provider: patient (record card)
inline constexpr Key kNotes{"PatientNotesTabUI"};            // provider: patient (notes)
inline constexpr Key kHomeVisits{"PatientHomeVisitTabUI"};   // provider: patient (home visits)
inline constexpr Key kReminders{"PatientReminderTabUI"};     // provider: patient (reminders)
inline constexpr Key kTimeline{"PatientTimelineTabUI"};      // provider: patient (timeline)
inline constexpr Key kVaccination{"PatientVaccinationTabUI"}; // provider: patient (vaccinations)
// The overview boxes. host: patient/window/patshow (args kPatnum, kDark,
// kAutoload true, kWidth), core/shell/side_panel (args kDark, kAutoload
// false); both tell the patient by contract kSetPatientNumber.
// provider: patient (overviews)
inline constexpr Key kProblemList{"ProblemListBox"};
inline constexpr Key kMedication{"MedicationBox"};
} // namespace page

// ---- Host::SettingsPage: pages of the settings dialog, by page key (host:
// administration, the settings dialog)
namespace settings {
inline constexpr Key kLokal{"lokal"};                   // provider: administration (workstation)
inline constexpr Key kUser{"user"};                     // provider: administration
inline constexpr Key kUserMail{"usermail"};             // provider: communication (mail accounts)
inline constexpr Key kPraxis{"praxis"};                 // provider: administration
inline constexpr Key kPraxisMail{"email"};              // provider: communication (mail accounts)
inline constexpr Key kFax{"fax"};                       // provider: communication (fax)
inline constexpr Key kChat{"chat"};                     // provider: administration
inline constexpr Key kSms{"sms"};                       // provider: communication (SMS)
inline constexpr Key kKalender{"kalender"};             // provider: organisation (calendar)
inline constexpr Key kKi{"ki"};                         // provider: archive (AI settings)
inline constexpr Key kRezeption{"rezeption"};           // provider: communication (online reception)
inline constexpr Key kServer{"server"};                 // provider: administration
inline constexpr Key kAutoscan{"autoscan"};             // provider: administration
inline constexpr Key kColortags{"colortags"};           // provider: administration
inline constexpr Key kAdmin{"admin"};                   // provider: administration (users)
inline constexpr Key kUserGroups{"usergroups"};         // provider: administration
inline constexpr Key kPatientGroups{"patientgroups"};   // provider: administration
inline constexpr Key kPermissions{"permissions"};       // provider: administration
inline constexpr Key kUpdates{"updates"};               // provider: administration
inline constexpr Key kBackup{"backup"};                 // provider: administration
inline constexpr Key kImport{"import"};                 // provider: archive (import of an older installation)
inline constexpr Key kDatenaustausch{"datenaustausch"}; // provider: archive (KBV exchange)
inline constexpr Key kZugriffe{"zugriffe"};             // provider: administration (access log)
inline constexpr Key kHealthcheck{"healthcheck"};       // provider: administration (system status)
} // namespace settings

// ---- argument names of the factories' QVariantMap
namespace arg {
inline constexpr Key kPatnum{"patnum"};            // patient number (text, or a number where noted)
inline constexpr Key kRecord{"record"};            // PatientRecord as QJsonObject
inline constexpr Key kMobil{"mobil"};              // mobile number
inline constexpr Key kToEmail{"toemail"};          // recipient address
inline constexpr Key kDark{"dark"};                // bool: dark appearance
inline constexpr Key kAutoload{"autoload"};        // bool: load on its own
inline constexpr Key kWidth{"width"};              // int: fixed width in px
inline constexpr Key kMode{"mode"};                // compose mode, "compose"
inline constexpr Key kAccount{"account"};          // the preselected mail account record
inline constexpr Key kAccounts{"accounts"};        // list of account records, the internal one first
inline constexpr Key kAttachments{"attachments"};  // QStringList of local paths
inline constexpr Key kEmailData{"email_data"};     // QVariantMap: the message answered or forwarded
inline constexpr Key kFile{"file"};                // server file name of a document
inline constexpr Key kTitle{"title"};              // a document's title
inline constexpr Key kKind{"kind"};                // a variant word ("bug"/"wish", "upload"/"download")
inline constexpr Key kLabel{"label"};              // display label of the patient
inline constexpr Key kCalendarTab{"calendar_tab"}; // QObject*: the built calendar tab, or null
inline constexpr Key kTaskId{"task_id"};           // qint64: a task's id
inline constexpr Key kPurpose{"purpose"};          // what an upload link is for ("impfpass")
inline constexpr Key kFilename{"filename"};        // server file name (the patient picker's suggestion, a send window's document)
inline constexpr Key kValue{"value"};              // QVariantMap: the internal message a send window answers
// what the settings dialog hands every page (core/settings_host.h reads them)
inline constexpr Key kLabelStyle{"labelstyle"};    // style sheet of a page heading
inline constexpr Key kCardBg{"card_bg"};           // card background colour
inline constexpr Key kBorderColor{"border_color"}; // card border colour
inline constexpr Key kTextColor{"text_color"};     // text colour
inline constexpr Key kIconPath{"iconpath"};        // icon folder, "light" or "dark"
// the free-slot dialog's arguments
inline constexpr Key kUsers{"users"};                  // QVariantList of user records (QJsonObject)
inline constexpr Key kUserName{"user"};                // a user name
inline constexpr Key kDuration{"duration"};            // int: minutes
inline constexpr Key kFirstDay{"first_day"};           // QDate
inline constexpr Key kPatientNumber{"patient_number"}; // text, or null without a patient
} // namespace arg

// ---- named services (Registry::set_service / service); the type is exact
namespace service {
// std::function<void(const QString&)>: a status-bar text. provider: app (main
// window's status bar). host: archive/intake/upload_tab
inline constexpr Key kStatusMessage{"status_message"};
// std::function<void(const QString&)>: opens the patient window for a
// number. provider: patient (unless set before). host: communication/chat
inline constexpr Key kOpenPatient{"open_patient"};
inline constexpr Key kShowPatient{"show_patient"}; // same type; provider: patient
// std::function<bool(const QJsonObject& mail, const QString& mode)>: sends a
// composed mail, false without an e-mail page. provider: communication (e-mail
// tab). host: archive/viewer, communication/patientmail
inline constexpr Key kEmailSend{"email.send"};
// provider: communication/chat; host: organisation (dashboard)
inline constexpr Key kChatTab{"chat.tab"};                   // std::function<QWidget*()>
inline constexpr Key kChatFeed{"chat.feed"};                 // std::function<QVariantList()>
inline constexpr Key kChatSwitchChannel{"chat.switch_channel"}; // std::function<void(const QString&)>
inline constexpr Key kChatCurrentChannel{"chat.current_channel"}; // std::function<QString()>
inline constexpr Key kChatDisplayName{"chat.display_name"};  // std::function<QString(const QString&)>
inline constexpr Key kChatOwnMessages{"chat.own_messages"};  // std::function<QVariantList()>: own messages since the view was cleared
inline constexpr Key kChatChannels{"chat.channels"};         // std::function<QJsonObject()>: the available channels
// std::function<void()>: reload the dashboard's chat box. provider:
// organisation (dashboard). host: communication/chat
inline constexpr Key kDashboardLoadChat{"dashboard.load_chat"};
// host: core/startup. provider: administration (updates)
inline constexpr Key kFetchReleaseQuietly{"fetch_release_quietly"}; // std::function<std::optional<QJsonObject>(const QString& channel)>
inline constexpr Key kStartupUpdateOffer{"startup_update_offer"};   // std::function<void(const QJsonObject&)>
inline constexpr Key kCleanupAfterUpdate{"cleanup_after_update"};   // std::function<void()>
// std::function<void()>: renews the relay device certificate when due. host:
// core/startup. provider: the relay device registration
inline constexpr Key kRenewIfNeeded{"renew_if_needed"};
} // namespace service

// ---- members a host calls by signature (contract::call); hosted widgets
// offer them as Q_INVOKABLE with exactly these types
namespace contract {
inline constexpr const char* kShutdown = "sauber_beenden()";                   // any tab, at shutdown
inline constexpr const char* kHasUnsavedInput = "has_unsaved_input()";        // any editing window, bool
inline constexpr const char* kRefreshAllWidgets = "refresh_all_widgets(bool)"; // dashboard
inline constexpr const char* kLoadChat = "load_chat()";                        // dashboard
inline constexpr const char* kLoadTasks = "load_tasks()";                      // dashboard
// the archive tab's sub-tabs (host: organisation/dashboard)
inline constexpr const char* kShowCheckTab = "show_check_tab()";
inline constexpr const char* kShowScanTab = "show_scan_tab()";
inline constexpr const char* kShowFaxTab = "show_fax_tab()";
inline constexpr const char* kShowFormsTab = "show_forms_tab()";
inline constexpr const char* kShowHomevisitTab = "show_homevisit_tab()";
inline constexpr const char* kLoadDataAsync = "load_data_async()";             // calendar
inline constexpr const char* kLoadData = "load_data()";                         // calendar, after the calendar settings page saved
inline constexpr const char* kRefreshTasks = "refresh_tasks()";                // tasks (the main window after a new login)
inline constexpr const char* kCurrentAccount = "current_account()";            // e-mail tab, QJsonObject
inline constexpr const char* kRefreshEmails = "refresh_emails(bool)";          // e-mail tab
inline constexpr const char* kSendEmail = "_send_email(QJsonObject,QString)";  // e-mail tab
inline constexpr const char* kSetPatientRecord = "set_patient(QJsonObject)";   // patient tab, travel tab, patient pages
inline constexpr const char* kSetPatientNumber = "set_patient(QString)";       // overview boxes
inline constexpr const char* kCreatePatTable = "createPatTable()";             // patient tab
inline constexpr const char* kGetCurrentPatient = "get_current_patient()";     // patient tab, QJsonObject
inline constexpr const char* kOpenNew = "open_new(QString)";                   // patient window
inline constexpr const char* kOpenPatient = "open_patient(QString)";           // the main window, for windows inside it
inline constexpr const char* kCreateVisit = "create_visit()";                  // home-visit window
inline constexpr const char* kGetEmailData = "get_email_data()";               // compose dialog, QJsonObject
inline constexpr const char* kCreateNewForm = "create_new_form()";             // the form builder
inline constexpr const char* kLoad = "load()";                                 // patient pages 6 to 8
// the settings dialog, for its pages (through core/settings_host.h)
inline constexpr const char* kShowModernMessagebox = "show_modern_messagebox(QString,QString,QString)";
inline constexpr const char* kAcceptDialog = "accept_dialog(QWidget*)"; // the page whose save ends it
// properties
inline constexpr const char* kPatnumProperty = "patnum";            // patient tab
inline constexpr const char* kFormBuilder = "form_builder";         // form window, QObject*
inline constexpr const char* kCurrentAccountProperty = "current_account"; // e-mail tab, QVariantMap, where current_account() is missing
inline constexpr const char* kSelectedPatientProperty = "selected_patient"; // patient picker, QJsonObject or QVariantMap with patnum
} // namespace contract

} // namespace quendal::keys
