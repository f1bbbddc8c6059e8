#pragma once

#include "core/ui/unsaved_input.h"

#include "communication/mailsettings/account_creation.h"
#include "core/edit/record_edit.h"

#include <QDialog>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace quendal::mailsettings {

class ConnectionTestQueue;
struct FolderListing;

// The IMAP/SMTP account dialog, personal ("Persönliches Mail-Konto") or
// practice ("Praxis-Mail-Konto"). Saves itself on a worker and closes
// accepted; the caller reloads its list. While the save runs, "Speichern"
// and "Abbrechen" are off and the dialog does not close, so its outcome is
// always told. Widgets carry object names for tests
// ("name", "email", "smtp_server" ... "imap_encryption").
class MailAccountDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    MailAccountDialog(QWidget* parent, bool practice, const QJsonObject& account,
                      std::shared_ptr<ConnectionTestQueue> tests);
    ~MailAccountDialog() override;

    // The record "Speichern" sends.
    QJsonObject record() const;
    // The dialog's current SMTP and IMAP values for the connection test.
    QJsonObject test_settings() const;

    QLineEdit* field(const QString& name) const { return fields_.value(name); }
    QComboBox* encryption(const QString& prefix) const;
    QPushButton* test_button() const { return test_button_; }
    QPushButton* folder_button() const { return folder_button_; }
    QPushButton* save_button() const { return save_button_; }
    QCheckBox* default_box() const { return default_; }
    QCheckBox* all_groups_box() const { return all_groups_; }
    QList<QCheckBox*> folder_boxes() const { return folder_boxes_; }
    QList<QCheckBox*> group_boxes() const { return group_boxes_; }
    QWidget* folder_area() const { return folder_area_; }
    bool folders_loaded() const { return folders_loaded_; }

    void load_folders();
    void test_connection();
    void save();
    bool saving() const { return saving_; }

    void reject() override;

Q_SIGNALS:
    // A save ended (saved, or not and said why), after its message.
    void save_finished();

private:
    QWidget* server_section(const QString& title, const QString& prefix);
    void fill(const QJsonObject& account);
    void add_groups(QVBoxLayout* layout);
    void folders_arrived(const FolderListing& listing);
    void all_groups_toggled(bool on);
    void set_saving(bool on);

    bool practice_;
    QJsonObject account_;
    std::shared_ptr<ConnectionTestQueue> tests_;
    QHash<QString, QLineEdit*> fields_;
    QHash<QString, QComboBox*> encryptions_;
    QCheckBox* default_ = nullptr;
    QPushButton* test_button_ = nullptr;
    QPushButton* folder_button_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QWidget* folder_area_ = nullptr;
    QVBoxLayout* folder_layout_ = nullptr;
    QList<QCheckBox*> folder_boxes_;
    bool folders_loaded_ = false;
    QCheckBox* all_groups_ = nullptr;
    QList<QCheckBox*> group_boxes_;
    bool groups_read_ = false;
    edit::RecordEdit edit_;
    AccountCreation creation_;
    bool saving_ = false;
};

} // namespace quendal::mailsettings
