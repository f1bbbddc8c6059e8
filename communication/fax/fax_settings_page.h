#pragma once

#include "core/edit/record_edit.h"
#include "core/net/servcon.h"
#include "core/settings_host.h"
#include "core/worker_keeper.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QWidget>

#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace quendal {

class VoicemailSettingsBox;

namespace fax_settings {
// The status line's text (with its further lines) and colour.
struct StatusLine {
    QString text;
    QString color;
};
StatusLine status_line(const servcon::ApiReply& reply);
// "20000 - 20099" as its two ends; nullopt unless two runs of digits joined by "-".
std::optional<std::pair<int, int>> parse_range(const QString& text);
} // namespace fax_settings

// The settings page "FAX" (Host::SettingsPage keys::settings::kFax): the
// provider, the SIP access with its advanced fields, the voicemail section
// and FaxPlus. Configuration and status are read on workers when it is
// built; the save runs on a worker with the button disabled until the
// answer. Credentials are write-only (empty keeps the stored one).
class FaxSettingsPage : public QWidget {
    Q_OBJECT
public:
    FaxSettingsPage(QWidget* parent, const QVariantMap& args);

    void save_fax_settings();
    void refresh_fax_status();

    // For tests.
    bool loaded() const { return loaded_; }
    QComboBox* provider() const { return provider_; }
    QLineEdit* field(const QString& key) const { return fields_.value(key); }
    QCheckBox* check(const QString& key) const { return checks_.value(key); }
    QComboBox* combo(const QString& key) const { return combos_.value(key); }
    QLabel* status_label() const { return status_; }
    QLabel* load_error_label() const { return load_error_; }
    QPushButton* save_button() const { return save_; }
    QPushButton* advanced_button() const { return advanced_button_; }
    VoicemailSettingsBox* voicemail() const { return voicemail_; }
    // The body a save sends; nullopt with *error on a failed check.
    std::optional<QJsonObject> save_body(QString* error) const;

Q_SIGNALS:
    void config_loaded();
    void status_read();
    void save_finished(bool ok);

private:
    void build(const servcon::ApiReply& reply);
    // The page built again on the configuration as stored ("Neu laden").
    void rebuild(const QJsonObject& config);
    void update_sections();

    settings_host::Look look_;
    bool loaded_ = false;
    QVBoxLayout* form_layout_ = nullptr;
    QComboBox* provider_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* load_error_ = nullptr;
    QWidget* sip_section_ = nullptr;
    QWidget* advanced_ = nullptr;
    QWidget* faxplus_section_ = nullptr;
    QPushButton* advanced_button_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* status_button_ = nullptr;
    VoicemailSettingsBox* voicemail_ = nullptr;
    QHash<QString, QLineEdit*> fields_;
    QHash<QString, QCheckBox*> checks_;
    QHash<QString, QComboBox*> combos_;
    QTimer* recheck_ = nullptr;
    JobToken status_token_;
    QList<QWidget*> built_; // what build() added to the form
    edit::RecordEdit edit_;
};

} // namespace quendal
