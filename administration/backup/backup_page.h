#pragma once

#include "administration/backup/backup_transfer.h"
#include "core/edit/record_edit.h"
#include "core/settings_host.h"
#include "core/worker_keeper.h"

#include <QPointer>
#include <QVariantMap>
#include <QWidget>

#include <atomic>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTableWidget;
class QTimeEdit;

namespace quendal {

namespace backup {
// The schedule types in the combo box's order: shown text, stored value.
struct ScheduleType {
    const char* label;
    const char* value;
};
const QList<ScheduleType>& schedule_types();
// Index of a stored value; 0 for an unknown one.
int schedule_index(const QString& value);
// A history entry's date as shown: day.month.year hours:minutes of the
// clock time written, the text unchanged when unreadable, "-" when missing.
QString history_date(const QJsonValue& timestamp);
} // namespace backup

// The tab "Backup": a backup made by the server and downloaded.
class BackupCreateTab : public QWidget {
    Q_OBJECT
public:
    explicit BackupCreateTab(const settings_host::Look& look, QWidget* parent = nullptr);

    void create_backup();

    QLineEdit* password_field() const { return password_; }
    QLineEdit* confirm_field() const { return confirm_; }
    QPushButton* create_button() const { return button_; }
    BackupDownloadWorker* worker() const { return worker_; }

Q_SIGNALS:
    void finished(); // the download ended, one way or the other

private:
    void on_progress(int mib);
    void on_done(const QJsonObject& result);
    void on_failed(const QString& kind, const QString& message);
    void reset_button();

    QLineEdit* password_ = nullptr;
    QLineEdit* confirm_ = nullptr;
    QPushButton* button_ = nullptr;
    QPointer<BackupDownloadWorker> worker_;
};

// The tab "Wiederherstellen": a backup file verified or restored.
class BackupRestoreTab : public QWidget {
    Q_OBJECT
public:
    explicit BackupRestoreTab(const settings_host::Look& look, QWidget* parent = nullptr);
    ~BackupRestoreTab() override;

    void browse();
    void verify_backup();
    void restore_backup();

    QLineEdit* file_field() const { return file_; }
    QLineEdit* password_field() const { return password_; }
    QPushButton* verify_button() const { return verify_; }
    QPushButton* restore_button() const { return restore_; }

Q_SIGNALS:
    void finished();

private:
    bool inputs_ok();
    void set_busy(bool busy);

    QLineEdit* file_ = nullptr;
    QLineEdit* password_ = nullptr;
    QPushButton* verify_ = nullptr;
    QPushButton* restore_ = nullptr;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

// The tab "Planung & Historie": statistics, rotation, history, schedule.
class BackupScheduleTab : public QWidget {
    Q_OBJECT
public:
    explicit BackupScheduleTab(const settings_host::Look& look, QWidget* parent = nullptr);

    void load_statistics();
    void load_history();
    void load_schedule();
    void rotate_backups();
    void save_schedule();

    QLabel* total_label() const { return total_; }
    QLabel* size_label() const { return size_; }
    QLabel* rate_label() const { return rate_; }
    QSpinBox* keep_field() const { return keep_; }
    QLineEdit* notify_field() const { return notify_; }
    QTableWidget* history_table() const { return history_; }
    // The line under each group that says why its last load failed (hidden
    // while there is nothing to say).
    QLabel* statistics_status() const { return statistics_status_; }
    QLabel* history_status() const { return history_status_; }
    QLabel* schedule_status() const { return schedule_status_; }
    QCheckBox* enabled_box() const { return enabled_; }
    QComboBox* type_box() const { return type_; }
    QTimeEdit* time_field() const { return time_; }
    QLineEdit* password_field() const { return password_; }
    QPushButton* rotate_button() const { return rotate_; }
    QPushButton* save_button() const { return save_; }

Q_SIGNALS:
    void statistics_loaded();
    void history_loaded();
    void schedule_loaded();
    void rotated();
    void schedule_saved();

private:
    // The schedule's fields as the save sends them (the password only when
    // automatic backups are on).
    QJsonObject schedule_values() const;
    void show_schedule(const QJsonObject& schedule);

    edit::RecordEdit schedule_edit_;
    QLabel* total_ = nullptr;
    QLabel* size_ = nullptr;
    QLabel* rate_ = nullptr;
    QLabel* statistics_status_ = nullptr;
    QLabel* history_status_ = nullptr;
    QLabel* schedule_status_ = nullptr;
    QSpinBox* keep_ = nullptr;
    QPushButton* rotate_ = nullptr;
    QLineEdit* notify_ = nullptr;
    QTableWidget* history_ = nullptr;
    QCheckBox* enabled_ = nullptr;
    QComboBox* type_ = nullptr;
    QTimeEdit* time_ = nullptr;
    QLineEdit* password_ = nullptr;
    QPushButton* save_ = nullptr;
};

// The settings page "Backup" (administrators only).
class BackupTabUI : public QWidget {
    Q_OBJECT
public:
    explicit BackupTabUI(QWidget* parent = nullptr, const QVariantMap& args = {});

    QTabWidget* tabs() const { return tabs_; }
    BackupCreateTab* create_tab() const { return create_; }
    BackupRestoreTab* restore_tab() const { return restore_; }
    BackupScheduleTab* schedule_tab() const { return schedule_; }

private:
    QTabWidget* tabs_ = nullptr;
    BackupCreateTab* create_ = nullptr;
    BackupRestoreTab* restore_ = nullptr;
    BackupScheduleTab* schedule_ = nullptr;
};

} // namespace quendal
