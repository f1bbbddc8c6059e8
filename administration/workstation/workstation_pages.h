#pragma once

#include "core/settings_host.h"
#include "core/startup/discovery.h"
#include "core/worker_keeper.h"

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariantMap>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quendal {

class RemoteAccessWidget;

namespace workstation {

// This workstation's record ("settings/system/<uuid>"), read past the
// response cache; empty when there is none or the read failed.
QJsonObject read_record_fresh();
// PATCH the record when one exists, else POST it to the collection; the
// cached answers are dropped after a successful write. A write without
// answer is settled by reading the record again: holds it what was sent, it
// was saved; if not, *failure (when given) says that the change did not
// arrive, or that it is unclear whether it did.
bool write_record(const QJsonObject& existing, const QJsonObject& body, QString* failure = nullptr);

// The computer's host name, shown for a workstation without a name.
QString host_name();

// What the status line of a connection test reads.
struct StatusLine {
    QString text;
    QString color;
    bool bold = false;
};
StatusLine test_result(const discovery::Probe& probe);
// A typed address that may not go into a URL or a file.
StatusLine refused_address();

// The current-connection line for a base address: "host:port" for the
// practice server, the relay host alone for a relay address; empty when no
// host remains.
QString connection_shown(const QString& base_url);

// Writes a server address file (trimmed, no line end) or, for an empty
// address, removes it. False with the reason when the file can't be written.
bool store_address(const QString& file, const QString& address, QString* error);

inline constexpr const char* CONNECTION_TEST_TIMEOUT = "workstation.CONNECTION_TEST_TIMEOUT"; // 5000 ms

} // namespace workstation

// The settings page "Lokal": this workstation's name, description, BDT
// hand-over file and scan folder. Read on a worker when built; the save ends
// the dialog accepted.
class WorkstationPage : public QWidget {
    Q_OBJECT
public:
    WorkstationPage(QWidget* parent, const QVariantMap& args);

    // Target "scanpath" or "bdtpath".
    void browse_dest(const QString& target);
    void lokalupdate();
    QJsonObject body() const;

    // For tests.
    bool loaded() const { return loaded_; }
    QLineEdit* field(const QString& key) const;
    QLabel* client_id() const { return client_id_; }
    QPushButton* save_button() const { return save_; }

Q_SIGNALS:
    void record_loaded();
    void save_finished(bool ok);

private:
    void fill(const QJsonObject& record);

    settings_host::Look look_;
    bool loaded_ = false;
    QLineEdit* name_ = nullptr;
    QLineEdit* descr_ = nullptr;
    QLineEdit* bdtpath_ = nullptr;
    QLineEdit* bdtfile_ = nullptr;
    QLineEdit* scanpath_ = nullptr;
    QLabel* client_id_ = nullptr;
    QPushButton* save_ = nullptr;
};

// The settings page "Auto-Scan": unattended scanning from the document
// feeder, taking effect at the next start.
class AutoScanPage : public QWidget {
    Q_OBJECT
public:
    AutoScanPage(QWidget* parent, const QVariantMap& args);

    void _autoscan_load_settings();
    void _autoscan_refresh_scanners();
    // (name, device) pairs in the order found.
    void _autoscan_on_scanners_found(const QList<QPair<QString, QString>>& scanners);
    void _autoscan_save();
    // The five values as the save sends them.
    QJsonObject values() const;

    // For tests.
    bool loaded() const { return loaded_; }
    QCheckBox* enabled_box() const { return enabled_; }
    QLabel* status_label() const { return status_; }
    QComboBox* scanner_box() const { return scanner_; }
    QComboBox* dpi_box() const { return dpi_; }
    QComboBox* color_box() const { return color_; }
    QComboBox* interval_box() const { return interval_; }
    QPushButton* refresh_button() const { return refresh_; }
    QPushButton* save_button() const { return save_; }

Q_SIGNALS:
    void settings_loaded();
    void scanners_listed();
    void save_finished(bool ok);

private:
    void set_status(const QString& text, const QString& color);

    settings_host::Look look_;
    bool loaded_ = false;
    QCheckBox* enabled_ = nullptr;
    QLabel* status_ = nullptr;
    QComboBox* scanner_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QComboBox* dpi_ = nullptr;
    QComboBox* color_ = nullptr;
    QComboBox* interval_ = nullptr;
    QPushButton* save_ = nullptr;
};

// The settings page "Server": the addresses of the practice server kept on
// this computer, a connection test for each, and the remote-access section.
class ServerPage : public QWidget {
    Q_OBJECT
public:
    ServerPage(QWidget* parent, const QVariantMap& args);

    // Kind "local" or "vpn".
    void test_server_connection(const QString& kind);
    void serverupdate();

    // For tests.
    QLineEdit* address(const QString& kind) const;
    QLabel* status(const QString& kind) const;
    QPushButton* test_button(const QString& kind) const;
    QLabel* connection_label() const { return connection_; }
    RemoteAccessWidget* remote_access() const { return remote_; }
    QPushButton* save_button() const { return save_; }

Q_SIGNALS:
    void test_finished(const QString& kind);

private:
    struct Kind {
        QLineEdit* edit = nullptr;
        QLabel* status = nullptr;
        QPushButton* test = nullptr;
    };
    const Kind& kind_of(const QString& kind) const;
    void show_status(const QString& kind, const workstation::StatusLine& line);

    settings_host::Look look_;
    Kind local_;
    Kind vpn_;
    QLabel* connection_ = nullptr;
    RemoteAccessWidget* remote_ = nullptr;
    QPushButton* save_ = nullptr;
};

// Installs the three pages in the settings dialog's registry.
void register_workstation_pages();

} // namespace quendal
