#pragma once

#include "core/shell/card_look.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace quendal {

// The import of an older installation as the wizard drives it: the import
// worker's signals, started once.
class SetupImportWorker : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void start() = 0;

Q_SIGNALS:
    void progress(int current, int total, const QString& message);
    void finished(const QJsonObject& stats);
    void error(const QString& message);
};

struct SetupImportParams {
    QString pdf_folder; // empty: no PDF import
    QString import_mode = QStringLiteral("patfiles");
    bool overwrite_existing = true;
    QString sql_path;
    bool old_version = true; // an installation older than 1.3
};

// Makes the worker (with the wizard as parent); the default runs ImportThread.
using SetupImportFactory = std::function<SetupImportWorker*(const SetupImportParams&, QObject* parent)>;
void set_setup_import_factory(SetupImportFactory factory); // empty: the default

// The first-run wizard of a practice server without users: the first
// administrator, the import of an older installation or the restore of a
// backup. Accepted after one road succeeded. While a road runs no other
// can start and the wizard cannot be closed.
class SetupWizard : public CardDialog {
    Q_OBJECT
public:
    explicit SetupWizard(QWidget* parent = nullptr);
    ~SetupWizard() override;

    void show_page(int index);
    void run_action();
    void create_admin();
    void import_backup();
    void restore_backup();
    void browse_sql();
    void browse_pdf_folder();
    void browse_backup();

    void reject() override;

    // The first administrator as sent (title null when empty).
    QJsonObject admin_record() const;

    bool busy() const { return busy_; }
    QStackedWidget* pages() const { return pages_; }
    QPushButton* choice_button(int index) const { return choices_[index]; }
    QPushButton* action_button() const { return action_; }
    QPushButton* back_button() const { return back_; }
    QLabel* error_label() const { return error_; }
    QLineEdit* field(const QString& name) const;
    QCheckBox* old_version_box() const { return old_version_; }

Q_SIGNALS:
    void road_ended(bool success);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void set_busy(bool busy, const QString& text = {});
    void fail(const QString& text, const QString& button_text);
    void show_error(const QString& text);

    QStackedWidget* pages_ = nullptr;
    QPushButton* choices_[3] = {nullptr, nullptr, nullptr};
    QPushButton* action_ = nullptr;
    QPushButton* back_ = nullptr;
    QLabel* error_ = nullptr;
    QLineEdit* username_ = nullptr;
    QLineEdit* email_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* confirm_ = nullptr;
    QLineEdit* title_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* prename_ = nullptr;
    QLineEdit* sql_ = nullptr;
    QLineEdit* pdf_ = nullptr;
    QCheckBox* old_version_ = nullptr;
    QLineEdit* backup_file_ = nullptr;
    QLineEdit* backup_password_ = nullptr;
    SetupImportWorker* import_ = nullptr;
    bool busy_ = false;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace quendal
