#pragma once

#include "core/ui/unsaved_input.h"

#include "core/net/servcon.h"

#include <QDialog>
#include <QJsonObject>
#include <QList>

class QButtonGroup;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

namespace quendal {

class SendHold;

namespace online_reply {
// "<b>Rezept</b> · Anna Müller (geb. 12.03.1958) · Vorgang A7K2"; every text
// of the request escaped.
QString heading_html(const QJsonObject& request);
// "• 05.03. 14:20 (SMS): <text>" per earlier reply, plain text.
QStringList reply_lines(const QJsonArray& replies);
// A template as the choice shows it: longer than 70 characters, the first
// 67 and "…".
QString template_label(const QString& text);
// "<n> Zeichen", with " – für eine SMS recht lang" above 300.
QString counter_text(const QString& text);
} // namespace online_reply

// The answer to a patient's online request behind a task (window
// "OnlineReplyDialog", arg task_id): the request, earlier replies and a
// short text by SMS or e-mail. Read and sent on workers; accepted only
// after a reply went out.
class OnlineReplyDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    OnlineReplyDialog(QWidget* parent, qint64 task_id);

    void send();

    // For tests.
    bool loaded() const { return loaded_; }
    QString error_text() const { return error_text_; }
    QLabel* heading() const { return heading_; }
    QLabel* replies_label() const { return replies_; }
    QLabel* phone_label() const { return phone_; }
    QLabel* counter() const { return counter_; }
    QLabel* warning_label() const { return warning_; }
    QComboBox* templates() const { return templates_; }
    QPlainTextEdit* text_field() const { return text_; }
    QList<QRadioButton*> channel_buttons() const { return channels_; }
    QPushButton* send_button() const { return send_; }
    QPushButton* close_button() const { return close_; }

Q_SIGNALS:
    void request_loaded();
    void send_finished(bool ok);

private:
    void show_request(const servcon::ApiReply& reply);
    void update_send();
    // The "Bisher geantwortet" list as the server holds it now.
    void show_replies(const QJsonArray& replies);

    QVBoxLayout* layout_ = nullptr;
    qint64 task_id_ = 0;
    bool loaded_ = false;
    bool sending_ = false;
    // A send got no answer: it may have gone out. "Senden" stays off until
    // the text is changed, so the same text is not sent twice on a click.
    SendHold* hold_ = nullptr;
    QJsonObject request_;
    QString error_text_;
    QLabel* heading_ = nullptr;
    QLabel* replies_ = nullptr;
    QLabel* phone_ = nullptr;
    QLabel* counter_ = nullptr;
    QLabel* warning_ = nullptr;
    QComboBox* templates_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    QList<QRadioButton*> channels_;
    QPushButton* send_ = nullptr;
    QPushButton* close_ = nullptr;
};

} // namespace quendal
