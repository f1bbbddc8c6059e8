#pragma once
// The settings page "Updates": the practice server's version, its update
// check, a server update started and followed until the server reports the
// end; the client's version and the client update dialog.

#include "core/settings_host.h"
#include "core/worker_keeper.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <atomic>
#include <memory>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QPlainTextEdit;

namespace quendal {

// Starts a server update and polls its status on a worker of the keeper.
// Reports arrive on the GUI thread while the object lives; destroying it
// stops the polling (the running request ends first, the keeper holds it).
class ServerUpdateThread : public QObject {
    Q_OBJECT
public:
    explicit ServerUpdateThread(const QString& update_type = QStringLiteral("full"), QObject* parent = nullptr);
    ~ServerUpdateThread() override;

    void start();
    // Ends the polling only: the update on the server goes on.
    void stop();
    bool running() const { return running_; }
    QString update_type() const { return update_type_; }

Q_SIGNALS:
    void progress(int percent, const QString& text); // percent -1: unknown
    void log_message(const QString& line);
    void finished_signal(bool success, const QString& message);

public:
    struct State;

private:
    QString update_type_;
    bool running_ = false;
    std::shared_ptr<State> state_;
};

class UpdateManagerUI : public QWidget {
    Q_OBJECT
public:
    explicit UpdateManagerUI(QWidget* parent = nullptr, const QVariantMap& args = {});
    ~UpdateManagerUI() override;

    // The shown names of the update types and the values sent, in order.
    static QList<QPair<QString, QString>> update_types();

    void load_server_info();
    void check_for_updates();
    void start_update();
    void stop_update();
    void open_client_update();

    // For tests.
    QLabel* version_label() const { return version_; }
    QLabel* availability_label() const { return availability_; }
    QLabel* connection_label() const { return connection_; }
    QLabel* status_label() const { return status_; }
    QProgressBar* progress_bar() const { return bar_; }
    QPushButton* start_button() const { return start_; }
    QPushButton* stop_button() const { return stop_; }
    QPushButton* check_button() const { return check_; }
    QPushButton* client_button() const { return client_; }
    QComboBox* type_box() const { return types_; }
    QPlainTextEdit* log_box() const { return log_; }
    QTabWidget* tabs() const { return tabs_; }
    ServerUpdateThread* update_thread() const { return thread_; }
    QString color(const QString& name) const { return colors_.value(name); }

Q_SIGNALS:
    void server_info_loaded();
    void check_done();
    void update_finished(bool success);

private:
    QWidget* build_server_tab();
    QWidget* build_client_tab();
    void set_colored(QLabel* label, const QString& text, const QString& color_name, bool bold = false);
    void on_progress(int percent, const QString& text);
    void on_log(const QString& line);
    void on_finished(bool success, const QString& message);

    settings_host::Look look_;
    QHash<QString, QString> colors_;
    JobToken info_token_;
    JobToken check_token_;
    ServerUpdateThread* thread_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QLabel* version_ = nullptr;
    QLabel* availability_ = nullptr;
    QLabel* connection_ = nullptr;
    QLabel* status_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* check_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* client_ = nullptr;
    QComboBox* types_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
};

} // namespace quendal
