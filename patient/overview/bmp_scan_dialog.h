#pragma once

#include <QDialog>
#include <QJsonObject>

class QLabel;
class QPlainTextEdit;

namespace quendal {

// Reads a federal medication plan from a hand-held barcode scanner: the
// scanner types the plan's XML text (it begins with "<MP") into the field,
// OK sends it to the server as a source of the patient's medication.
class BmpScanDialog : public QDialog {
    Q_OBJECT
public:
    explicit BmpScanDialog(qint64 patnum, QWidget* parent = nullptr);

    // The import answer after a successful run.
    const QJsonObject& result_data() const { return result_; }

    QPlainTextEdit* text_field() const { return text_; }
    QLabel* message_label() const { return message_; }

    // The OK button's work: sends the text; closes as accepted on success.
    void submit();

private:
    bool send(const QString& raw, bool force);

    qint64 patnum_;
    QPlainTextEdit* text_ = nullptr;
    QLabel* message_ = nullptr;
    QJsonObject result_;
};

} // namespace quendal
