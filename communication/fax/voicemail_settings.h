#pragma once

#include "core/net/servcon.h"
#include "core/worker_keeper.h"

#include <QJsonObject>
#include <QString>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

#include <functional>

namespace quendal {

// Lines the voicemail section shows for the server's answers.
// Downloads a recording (greeting, preview, call) on a worker and plays it;
// a failure is a warning "Anhören". `ended` gets the error, empty when it
// played to its end or was stopped. Nothing happens after owner is gone.
void download_and_play(QWidget* owner, const QString& path, std::function<void(const QString& error)> ended);

namespace voicemail_text {
QString greeting_state(const servcon::ApiReply& reply);
// Text and colour of the mittwald voice state.
std::pair<QString, QString> voice_state(const servcon::ApiReply& reply);
// Runs of white space as one blank, trimmed.
QString collapse(const QString& text);
} // namespace voicemail_text

// The voicemail and AI-telephone section of the fax page: fields from the
// fax configuration, the greeting (listen, upload, standard greeting) and
// the voice sample. Voice and greeting states are read on workers.
class VoicemailSettingsBox : public QWidget {
    Q_OBJECT
public:
    VoicemailSettingsBox(const QJsonObject& config, const QJsonObject& defaults, QWidget* parent = nullptr);
    ~VoicemailSettingsBox() override;

    // The voicemail keys of the save; `vm_password` only when typed.
    QJsonObject data() const;
    // After a successful save.
    void saved();

    // For tests.
    QLineEdit* password_field() const { return password_; }
    QLabel* greeting_label() const { return greeting_; }
    QLabel* voice_label() const { return voice_; }
    QPushButton* listen_button() const { return listen_; }
    void read_greeting();

Q_SIGNALS:
    void greeting_read();
    void voice_read();
    void playback_ended(const QString& error);

private:
    void update_enabled();
    void play(const QString& path);
    void upload();
    void reset_greeting();

    QCheckBox* enabled_ = nullptr;
    QLineEdit* username_ = nullptr;
    QLineEdit* auth_username_ = nullptr;
    QLineEdit* password_ = nullptr;
    QSpinBox* max_seconds_ = nullptr;
    QSpinBox* keep_days_ = nullptr;
    QPlainTextEdit* greeting_text_ = nullptr;
    QComboBox* mode_ = nullptr;
    QComboBox* ai_ = nullptr;
    QComboBox* tts_ = nullptr;
    QComboBox* voice_choice_ = nullptr;
    QPushButton* preview_ = nullptr;
    QPlainTextEdit* intro_ = nullptr;
    QSpinBox* pause_ = nullptr;
    QSpinBox* max_minutes_ = nullptr;
    QLabel* greeting_ = nullptr;
    QLabel* voice_ = nullptr;
    QPushButton* listen_ = nullptr;
    QPushButton* upload_ = nullptr;
    QPushButton* standard_ = nullptr;
    JobToken greeting_token_;
};

} // namespace quendal
