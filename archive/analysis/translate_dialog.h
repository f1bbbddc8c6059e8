#pragma once

#include "core/net/servcon.h"

#include <QDialog>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace quendal::assist {

// The status line for a translation answer; `has_text` reports whether a
// translation came along.
QString translation_status(const QJsonValue& answer, bool* has_text = nullptr);

// A non-modal window translating a document or a fax with the server's AI.
class TranslateDialog : public QDialog {
    Q_OBJECT
public:
    TranslateDialog(QWidget* parent, const QString& filename, const QString& fax_id, const QString& title);

    // Starts a translation into the chosen language; ignored while one runs.
    void start();
    bool running() const { return running_; }

    QComboBox* language_choice() const { return language_; }
    QPushButton* translate_button() const { return translate_; }
    QPushButton* copy_button() const { return copy_; }
    QLabel* status_line() const { return status_; }
    QLabel* notice_line() const { return notice_; }
    QPlainTextEdit* text_box() const { return text_; }

Q_SIGNALS:
    void finished_translation();

private:
    void apply(const servcon::ApiReply& reply);

    QString filename_;
    QString fax_id_;
    bool running_ = false;
    QComboBox* language_ = nullptr;
    QPushButton* translate_ = nullptr;
    QPushButton* copy_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* notice_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
};

// Opens the translation window and starts the translation into German.
TranslateDialog* open_translation(QWidget* parent, const QString& filename, const QString& fax_id,
                                  const QString& title);

// The sidebar's "Übersetzen" button for one file.
QPushButton* make_translate_button(QWidget* viewer, const QString& filename, const QString& style);

}  // namespace quendal::assist
