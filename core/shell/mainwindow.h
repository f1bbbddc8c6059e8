#pragma once

#include "core/contract.h"
#include "core/registry_keys.h"

#include <QJsonObject>
#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QTime>
#include <QVariantMap>
#include <QVector>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class QFileSystemWatcher;
class QLabel;
class QLineEdit;
class QStatusBar;
class QTabWidget;
class QTimer;
class QToolBar;

namespace quendal {

class MainWindow;

// What other windows need of the main window. They find it by walking up
// their parents (find_main_window); the chat's patient links use the
// invokable open_patient of the same window.
class MainWindowApi {
public:
    virtual ~MainWindowApi() = default;
    virtual void open_patient(const QString& patnum) = 0;
    virtual void open_home_visit_tab() = 0;
    // The Patient tab's current patient; nullopt when there is none.
    virtual std::optional<QJsonObject> get_current_patient() = 0;
    virtual QTabWidget* tab_widget() const = 0;
    // The built e-mail tab, or null.
    virtual QWidget* emailTab() const = 0;
    virtual QStatusBar* status_bar() const = 0;
};

// The first widget from `from` upwards that is the main window; null when none.
MainWindowApi* find_main_window(const QObject* from);

// One row of the main tab table.
struct MainTab {
    const char* title;      // German, shown through tr
    const char* permission; // has_permission key
    const char* icon;       // file under img/<theme>/
    QLatin1String kind;     // Host::Tab key (core/registry_keys.h)
    bool window_is_owner;   // built with the main window as parent
};
const std::array<MainTab, 9>& main_tabs();

// Sound playback; tests install a recorder.
class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    // Starts playing without waiting for the end.
    virtual void play(const QString& file) = 0;
};
std::unique_ptr<SoundPlayer> make_sound_player();

// What the auto-scan service is started with.
struct AutoScanSettings {
    QString scanner; // empty: any scanner
    int dpi = 300;
    bool color = true;
    int poll_interval_s = 3;
};

// One reading of the hand-over file: the patient, or (patient empty) the
// German reason it was refused, for the status bar. Both empty: no file.
struct BdtRead {
    QVariantMap patient;
    QString refused;
};

// Where the main window reaches parts that other modules build. Each one
// may be left empty; the window then skips that piece.
struct MainWindowSeams {
    // Connects connection_changed and session_renewed to the window's
    // on_connection_changed / on_session_renewed and starts the monitor.
    std::function<void(MainWindow*)> attach_session;
    // Disconnects the connection handler and stops the monitor.
    std::function<void(MainWindow*)> detach_session;
    // Reads the hand-over file once it holds still (on a worker thread):
    // field id -> [label, content(, decoded)], or why it was not taken.
    std::function<BdtRead(const QString& file)> read_bdt;
    // Checks the scan folder in the background; `report` may be called on
    // any thread and reaches the status bar on the GUI thread.
    std::function<void(const QString& scan_folder, std::function<void(const QString&)> report)> check_scan_folder;
    // Starts the auto-scan service; `status` takes its messages (GUI
    // thread). Returns the service's stop, or an empty function.
    std::function<std::function<void()>(MainWindow*, const AutoScanSettings&,
                                        std::function<void(const QString&)> status)>
        start_autoscan;
    // Stops the patient quick search (bounded wait) and closes its popup.
    std::function<void()> shutdown_quick_search;
    // The main window for the person who just logged in on the 401 road in
    // place of another, once their preferences and permissions were read on
    // a worker: that user's language, the window with its side panel and
    // quick search. Empty: a bare MainWindow.
    std::function<MainWindow*()> make_successor;
};
void set_main_window_seams(MainWindowSeams seams);
const MainWindowSeams& main_window_seams();


class MainWindow : public QMainWindow, public MainWindowApi {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // MainWindowApi
    Q_INVOKABLE void open_patient(const QString& patnum) override;
    Q_INVOKABLE void open_home_visit_tab() override;
    std::optional<QJsonObject> get_current_patient() override;
    QTabWidget* tab_widget() const override { return tabs_; }
    QWidget* emailTab() const override { return tab_object(keys::tab::kEmail); }
    QStatusBar* status_bar() const override;

    // The side panel of the patient quick search's issue sits right of the tabs.
    void set_side_panel(QWidget* panel);
    QWidget* side_panel_container() const { return side_container_; }
    QLineEdit* search_field() const { return search_field_; }
    void set_sound_player(std::unique_ptr<SoundPlayer> player);

    // The side panel's icons: the SMS window with the patient's mobile
    // number, the e-mail window with the patient's address.
    void open_sms(const QString& mobil = {});
    void open_email_send(const QString& toemail);
    // "Interne Mail senden" without a message or document; no menu entry
    // calls it. The newest such window is kept.
    Q_INVOKABLE void open_mailsend();
    QWidget* mail_send_window() const { return mail_send_; }

    // A tab holds typed input (keys::contract::kHasUnsavedInput): a re-login
    // as another person waits, and closing asks first.
    Q_INVOKABLE bool has_unsaved_input() const;

    // State, for the side panel and tests.
    QWidget* tab_object(const QString& kind) const { return built_.value(kind); }
    QMap<int, QString> placeholders() const { return placeholders_; }
    QString kind_at(int index) const { return kinds_.value(index); }
    int chat_index() const { return chat_index_; }
    bool chat_checked() const { return chatchecked_; }
    QString icon_folder() const { return icon_folder_; }
    // The icon file of a tab ("chat.svg", "new.svg", ...).
    QString tab_icon_file(int index) const { return icon_files_.value(index); }
    QVariantMap bdt_patient() const { return bdt_patient_; }
    QString pending_patnum() const { return pending_patnum_; }
    QJsonObject system_settings() const { return system_settings_; }
    QString bdt_folder() const { return bdt_folder_; }
    QString bdt_file() const { return bdt_file_; }
    QString scan_folder() const { return scan_folder_; }
    QTime patient_time() const { return patient_time_; }
    QString user_label_text() const;
    QString clock_text() const;
    bool shut_down() const { return shut_down_; }

    // The user label: title, first name and name, absent parts skipped.
    static QString user_label_for(const QJsonObject& user);
    // The style rules of the main tabs, part of the window's sheet (which
    // every window opened over the main window inherits).
    static QString main_tab_rules();
    // "img/<folder>/<file>" as an absolute resource path.
    static QString icon_path(const QString& folder, const QString& file);

public Q_SLOTS:
    // The clean shutdown; safe to run more than once.
    void sauber_beenden();
    // The quit confirmation; accepted, the window closes and the program ends.
    void quit_confirmation();
    // Each tab with typed input shows itself and asks; false when one keeps it.
    bool may_close_tabs();
    void on_connection_changed(bool connected, bool first_check);
    void on_session_renewed();
    // Another person logged in on the 401 road: this window and every
    // window of the one before close, and a window built for the new user
    // takes their place (replaced). This one is deleted once no dialog's
    // own loop may still run inside it.
    void on_user_changed();
    void lazy_build(int index);
    void early_chat_build();
    void check_chat_badge();
    void check_appearance();
    void read_workstation_settings();
    void on_bdt_folder_changed();
    void run_scan_check();
    // The side panel's patient for the Patient and travel tabs: a built
    // Patient tab gets a non-empty record (with nr and patnum) through
    // set_patient, else its patnum and createPatTable; not built yet, the
    // number waits for it. A built travel tab gets a non-empty record.
    void deliver_patient(const QString& patnum, const QJsonObject& record);
    // Status-bar line with the time prefix.
    void show_status(const QString& text);

Q_SIGNALS:
    // A new hand-over patient was read (side panel, Patient tab).
    void bdt_patient_changed(const QVariantMap& patient);
    // After every tab change: index and kind key (side panel collapse).
    void tab_switched(int index, const QString& kind);
    // Every second, "hh:mm:ss" since the current patient arrived.
    void patient_time_changed(const QString& text);
    // The icon folder changed ("light"/"dark"); the toolbar was rebuilt.
    void icon_folder_changed(const QString& folder);
    void toolbar_rebuilt(QLineEdit* search_field);
    // The window built for the next user; whoever holds this one follows.
    void replaced(MainWindow* successor);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build_tabs();
    void add_tabs();
    void build_toolbar();
    void build_menus();
    void on_tab_changed(int index);
    void replace_placeholder(int index, QWidget* built, bool make_current);
    QWidget* build_tab_widget(const QString& kind, bool* failed);
    void load_pending_patient();
    // A record (with nr and patnum) through set_patient, or an empty one as
    // patnum and createPatTable.
    void give_patient_tab(QWidget* tab, const QString& patnum, QJsonObject record);
    QString tab_icon_name(const QString& kind) const;
    void set_tab_icon(int index, const QString& file);
    void apply_icons();
    void tick_clock();
    void tick_patient_time();
    void start_autoscan();
    void watch_bdt_file();
    void take_bdt_reading(const BdtRead& result);
    void show_status_raw(const QString& text);

    // Commands of toolbar and menus.
    void open_settings();
    void open_record_search();
    void open_ai_keywording();
    void open_update_check();
    void open_about();
    void compose_message();
    void open_contacts();
    void open_add_contact();
    void open_patient_export();
    void open_form_window();
    void create_new_form();
    void new_home_visit();
    void open_bug_report(const QString& kind);

    QTabWidget* tabs_ = nullptr;
    QWidget* side_container_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    QLabel* clock_label_ = nullptr;
    QLabel* user_label_ = nullptr;
    QLineEdit* search_field_ = nullptr;

    QMap<QString, QWidget*> built_;
    QMap<int, QString> placeholders_;
    QMap<int, QString> icon_files_;
    QVector<QString> kinds_;
    int chat_index_ = -1;
    int last_index_ = 0;
    bool chatchecked_ = true;
    bool building_ = false;
    bool shut_down_ = false;

    QString pending_patnum_;
    quint64 patient_job_ = 0;
    QJsonObject system_settings_;
    QString bdt_folder_, bdt_file_, scan_folder_;
    QVariantMap bdt_patient_;
    bool bdt_reading_ = false; // a worker reads the hand-over file
    bool bdt_again_ = false;   // it changed meanwhile
    QTime patient_time_{0, 0, 0};
    QString icon_folder_;

    QTimer* clock_timer_ = nullptr;
    QTimer* patient_timer_ = nullptr;
    QTimer* chat_timer_ = nullptr;
    QTimer* appearance_timer_ = nullptr;
    QFileSystemWatcher* bdt_watcher_ = nullptr;
    QFileSystemWatcher* scan_watcher_ = nullptr;
    std::function<void()> stop_autoscan_;
    QPointer<QWidget> connection_dialog_;
    bool lost_at_start_ = false; // the dialog shows a loss found by the first probe
    bool connection_lost_ = false; // told so, and not told since that it is back
    bool retiring_ = false;        // making way for another user's window
    QPointer<QWidget> patient_window_, home_visit_window_, form_window_, add_contact_;
    QPointer<QWidget> mail_send_;
    std::unique_ptr<SoundPlayer> sound_;
};


} // namespace quendal
