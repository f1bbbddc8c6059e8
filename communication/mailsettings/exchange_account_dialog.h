#pragma once

#include "core/ui/unsaved_input.h"

#include "communication/mailsettings/account_creation.h"
#include "core/edit/record_edit.h"

#include <QDialog>
#include <QHash>
#include <QJsonObject>
#include <QString>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace quendal::mailsettings {

// The Exchange account dialog ("Exchange-Konto"): connection test, save,
// then the calendar import when "Kalender automatisch synchronisieren" is
// ticked. The save, the test and the import run on workers; while the
// save and the import run, "Speichern" and "Abbrechen" are off and the
// dialog does not close, so its outcome is always told.
// Fields carry object names for tests ("name", "email", "smtp_server",
// "smtp_port", "smtp_user", "smtp_password", "smtp_encryption",
// "exchange_url", "ews_user", "ews_password").
class ExchangeAccountDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    ExchangeAccountDialog(QWidget* parent, const QJsonObject& account, bool is_practice);

    QJsonObject record() const;
    QLineEdit* field(const QString& name) const { return fields_.value(name); }
    QComboBox* encryption() const { return encryption_; }
    QCheckBox* sync_box() const { return sync_; }
    QCheckBox* default_box() const { return default_; }
    QPushButton* test_button() const { return test_button_; }
    QPushButton* save_button() const { return save_button_; }
    // A connection test, the save or the import runs.
    bool busy() const { return busy_ || saving_; }
    bool saving() const { return saving_; }

    void test_connection();
    void save();
    void reject() override;

Q_SIGNALS:
    // A save ended (saved and the calendar import done, or not saved and
    // said why), after its messages.
    void save_finished();

private:
    void fill(const QJsonObject& account);
    void saved();
    void import_calendar();
    void set_saving(bool on);

    QJsonObject account_;
    bool practice_;
    QHash<QString, QLineEdit*> fields_;
    QComboBox* encryption_ = nullptr;
    QCheckBox* sync_ = nullptr;
    QCheckBox* default_ = nullptr;
    QPushButton* test_button_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    bool busy_ = false; // the connection test runs
    bool saving_ = false; // the save or the import runs
    edit::RecordEdit edit_;
    AccountCreation creation_;
};

// Builds the dialog without showing it; the caller runs it and, when it is
// accepted, reloads its list and tells the E-Mail tab.
QDialog* create_exchange_mail_dialog(QWidget* parent, const QJsonObject& acc = {}, bool is_practice = false);

} // namespace quendal::mailsettings
