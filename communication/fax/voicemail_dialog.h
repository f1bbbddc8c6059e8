#pragma once

#include "core/net/servcon.h"

#include <QDialog>
#include <QJsonObject>

class QLabel;
class QPushButton;
class QTextEdit;
class QVBoxLayout;

namespace quendal {

namespace voicemail_view {
// The heading of a record as rich text; the record's texts escaped.
QString heading_html(const QJsonObject& record);
// The transcript, or the line its status gives.
QString transcript_text(const QJsonObject& record);
bool is_ki(const QJsonObject& record);
} // namespace voicemail_view

// One recorded call or AI-telephone conversation behind a task (window
// "VoicemailDialog", arg task_id). The record is read on a worker; the
// recording plays in the client and stops with the dialog.
class VoicemailDialog : public QDialog {
    Q_OBJECT
public:
    VoicemailDialog(QWidget* parent, qint64 task_id);
    ~VoicemailDialog() override;

    void done(int result) override;

    // For tests.
    bool loaded() const { return loaded_; }
    QPushButton* listen_button() const { return listen_; }
    QPushButton* transcribe_button() const { return transcribe_; }
    QLabel* heading() const { return heading_; }
    QTextEdit* transcript() const { return transcript_; }
    QString error_text() const { return error_text_; }
    QStringList warnings() const { return warnings_; }

Q_SIGNALS:
    void record_loaded();
    void playback_ended(const QString& error);
    void transcribe_finished();

private:
    void show_record(const servcon::ApiReply& reply);
    void listen();
    void transcribe();

    QVBoxLayout* layout_ = nullptr;
    bool loaded_ = false;
    QJsonObject record_;
    QLabel* heading_ = nullptr;
    QTextEdit* transcript_ = nullptr;
    QPushButton* listen_ = nullptr;
    QPushButton* transcribe_ = nullptr;
    QString error_text_;
    QStringList warnings_;
};

} // namespace quendal
