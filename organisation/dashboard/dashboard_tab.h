/*
 * Declares the dashboard's main widget and the colour set that goes with it. Visibility, colours
 * and frames are kept in hashes keyed by widget name, the same strings under which the data worker
 * files its answers. A finished read enters as one JSON object through apply_data, while the
 * private update methods work on the value of a single widget. The worker, the mail thread and the
 * clock come from replaceable functions that belong to the class and not to one tab.
 */
#pragma once

#include "organisation/dashboard/dashboard_mail.h"
#include "organisation/dashboard/dashboard_worker.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QFrame;
class QGridLayout;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace quendal::dashboard {

// Colours are plain strings, and pick chooses the set from the one dark flag.
struct DashboardPalette {
    QString background, card_top, card_bottom, text, secondary, border, accent, row, row_hover;
    static DashboardPalette pick(bool dark);
};

// The main tab "Dashboard": the user's widgets in two columns, each fetched
// on its own period by one 20 s tick through at most one data worker and one
// mail thread, turned into rows by dashboard_logic. Clicks lead into the
// main window's tabs and the request dialogs.
class DashboardTabUI : public QWidget {
    Q_OBJECT
public:
    using WorkerFactory = std::function<DashboardDataWorker*(const QStringList& keys, QObject* parent)>;
    using MailFactory = std::function<EmailFetchThread*(const QJsonArray& accounts, QObject* parent)>;
    // Seconds on a monotonic clock.
    using MonotonicClock = std::function<double()>;
    // Tests install fakes; an empty function restores the real one.
    static void set_worker_factory(WorkerFactory factory);
    // The setters are static, so a fake is not tied to one tab: it stays in place for later tabs
    // until it is replaced or reset.
    static void set_mail_factory(MailFactory factory);
    static void set_monotonic_clock(MonotonicClock clock);

    explicit DashboardTabUI(QWidget* parent = nullptr);
    ~DashboardTabUI() override;

    // Q_INVOKABLE lets these three be called by name through Qt's meta-object system, so renaming
    // one can break a caller without a compile error.
    Q_INVOKABLE void refresh_all_widgets(bool force = false);
    Q_INVOKABLE void load_chat();
    Q_INVOKABLE void load_tasks();

    bool open_tab(const QString& name);
    void open_archiv(const QString& sub);
    // Takes the number as a JSON value, so a row's field can be passed on without converting it
    // first.
    void open_patient(const QJsonValue& patnum);
    void open_homevisit_window();
    // The shortcuts pass a tab's German name to open_tab and drop its bool; call open_tab directly
    // where that result matters.
    void open_tasks_tab() { open_tab(QStringLiteral("Aufgaben")); }
    void open_calendar_tab() { open_tab(QStringLiteral("Kalender")); }
    void open_email_tab() { open_tab(QStringLiteral("E-Mail")); }
    void open_mail_tab() { open_email_tab(); }
    void open_chat_tab() { open_tab(QStringLiteral("Chat")); }
    void open_scan_tab() { open_archiv(QStringLiteral("scan")); }

    void show_widget_settings();
    void load_widget_config();
    void save_widget_config();
    void rebuild_dashboard();

    // State, for tests.
    QStringList shown_keys() const { return shown_; }
    QFrame* frame(const QString& key) const;
    QLabel* title_label(const QString& key) const;
    QListWidget* list(const QString& key) const;
    QList<QPushButton*> count_rows(const QString& key) const;
    QList<QPushButton*> mail_entries() const;
    QLabel* info_label(const QString& key) const;
    QPushButton* refresh_button() const { return refresh_button_; }
    QTimer* timer() const { return timer_; }
    // worker_ and mail_ are QPointers, so the null test covers both an object not yet created and
    // one already deleted.
    bool worker_running() const { return worker_ && worker_->isRunning(); }
    bool mail_running() const { return mail_ && mail_->isRunning(); }
    // Returned by value, so changing the result leaves the tab's own settings alone.
    QHash<QString, bool> visibility() const { return visible_; }
    QHash<QString, QString> colors() const { return colors_; }
    // Applies a record as a worker would deliver it.
    void apply_data(const QJsonObject& data);
    // The click on a row of a widget's list.
    void row_clicked(const QString& key, QListWidgetItem* item);

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Only declared here, so code that includes this header can hold a Frame pointer but not look
    // inside it.
    struct Frame;
    void build_header(QVBoxLayout* layout);
    void create_dashboard_widgets();
    Frame* make_frame(const QString& key, const QString& title, const QString& tooltip);
    QListWidget* add_list(Frame* f, int max_height, int font_px = 13);
    QPushButton* add_link(Frame* f, const QString& text, std::function<void()> action);
    QPushButton* add_count_row(Frame* f, const QString& label, std::function<void()> action);
    // The empty optional keeps an unknown count apart from a real 0.
    void set_count(const QString& key, std::optional<qint64> count);
    void set_count_row(QPushButton* row, const QString& label, const QJsonValue& count);
    void placeholder(QListWidget* list, const QString& text);
    QListWidgetItem* add_row(QListWidget* list, const QString& text, const QString& kind, const QJsonValue& data,
                             bool highlighted = false, const QString& tooltip = {});
    void fit(QListWidget* list);
    // The worker stores null under a key whose read failed, so value can be null here as well as a
    // list or an object.
    void update_key(const QString& key, const QJsonValue& value);
    void update_tasks(const QJsonValue& value);
    void update_appointments(const QJsonValue& value);
    void update_inbox(const QJsonValue& value);
    void update_requests(const QJsonValue& value);
    void update_alerts(const QJsonValue& value);
    void update_homevisits(const QJsonValue& value);
    void update_messages(const QJsonValue& value);
    // The worker builds this value as an object with accounts and internal_unread, plus error when
    // either list could not be read.
    void update_mails(const QJsonValue& value);
    void show_mailboxes(const QJsonArray& mailboxes);
    void update_system(const QJsonValue& value);
    void update_birthdays(const QJsonValue& value);
    void update_chat();
    void open_request(const QJsonObject& row);
    void make_due(const QStringList& keys);
    double now() const;

    QJsonObject user_;
    QString settings_key_;
    DashboardPalette palette_;
    // Turns null by itself when the window is destroyed, so test it before each use.
    QPointer<QWidget> main_window_;
    QHash<QString, bool> visible_;
    QHash<QString, QString> colors_;
    QStringList shown_;
    // Raw pointers: removing an entry or clearing the hash does not delete the Frame behind it.
    QHash<QString, Frame*> frames_;
    QHash<QString, double> fetched_;
    QPointer<DashboardDataWorker> worker_;
    QPointer<EmailFetchThread> mail_;
    QGridLayout* grid_ = nullptr;
    QWidget* grid_host_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    QPushButton* settings_button_ = nullptr;
    QTimer* timer_ = nullptr;
};

} // namespace quendal::dashboard
