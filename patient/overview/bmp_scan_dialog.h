#pragma once

#include "core/ui/unsaved_input.h"

#include <QDialog>
#include <QJsonObject>

class QLabel;
class QPlainTextEdit;

namespace quendal {

// Reads a federal medication plan from a hand-held barcode scanner: the
// scanner types the plan's XML text (it begins with "<MP") into the field,
// OK sends it to the server as a source of the patient's medication. The
// send runs on a worker: the dialog stays open with its buttons off (Escape
// and closing ignored) until the answer, closes on success and otherwise
// keeps the text and says why.
class BmpScanDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    explicit BmpScanDialog(qint64 patnum, QWidget* parent = nullptr);

    // The import answer after a successful run.
    const QJsonObject& result_data() const { return result_; }

    QPlainTextEdit* text_field() const { return text_; }
    QLabel* message_label() const { return message_; }

    // The OK button's work: starts the send of the text; the dialog closes
    // as accepted once the server took it. Nothing while a send runs.
    void submit();
    bool sending() const { return sending_; }

    void reject() override;

Q_SIGNALS:
    // A send got no answer: whether the plan (or the withdrawal of an empty
    // one) arrived is unclear, and the patient's overview is the place to
    // look.
    void arrival_unclear();

private:
    void send(const QString& raw, bool force);
    void set_sending(bool on);

    qint64 patnum_;
    bool sending_ = false;
    QPlainTextEdit* text_ = nullptr;
    QLabel* message_ = nullptr;
    QJsonObject result_;
};

} // namespace quendal
