#pragma once

#include <QWidget>

#include <atomic>
#include <memory>

class QDialog;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace quendal {

class CardDialog;

namespace backup {
struct Answer;
// The box for a restore the server refused or that failed on the way; the
// settings page and the dialog answer alike.
void show_restore_failure(QWidget* parent, const Answer& answer);
} // namespace backup

// A self-contained restore of a backup file: owns a modal dialog with the
// parent passed in; exec() runs it (accepted after a successful restore).
// The file is streamed from disk; while it is sent the dialog stays open.
class BackupRestoreDialog : public QWidget {
    Q_OBJECT
public:
    explicit BackupRestoreDialog(QWidget* parent = nullptr);
    ~BackupRestoreDialog() override;

    int exec();

    void browse();
    void restore();

    QDialog* dialog() const;
    QLineEdit* file_field() const { return file_; }
    QLineEdit* password_field() const { return password_; }
    QPushButton* restore_button() const { return restore_; }
    QPushButton* cancel_button() const { return cancel_button_; }
    QProgressBar* busy_bar() const { return busy_; }
    QLabel* status_label() const { return status_; }
    bool running() const { return running_; }

Q_SIGNALS:
    void finished();

private:
    void set_running(bool running);

    CardDialog* dialog_ = nullptr;
    QLineEdit* file_ = nullptr;
    QLineEdit* password_ = nullptr;
    QPushButton* restore_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QProgressBar* busy_ = nullptr;
    QLabel* status_ = nullptr;
    bool running_ = false;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace quendal
