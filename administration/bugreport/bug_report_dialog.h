/*
 * Declares the dialogs for reports the user starts and for those that follow a crash. Both work
 * alike: the constructor builds the widgets, form() reads them into a value, and send() passes
 * that value with a copy of the sources to a worker. They report back through the usual QDialog
 * result, accepted once the report is on its way. All of it belongs to the GUI thread.
 */
#pragma once

#include "core/ui/unsaved_input.h"

#include "administration/bugreport/support_report.h"

#include <QDialog>

// Forward declarations are enough, since only pointers appear below; code that uses an accessor's
// widget includes the Qt header itself.
class QCheckBox;
class QComboBox;
class QFormLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

namespace quendal {

class SendHold;

// "Fehler melden" / "Wunsch äußern": a bug report or a wish for the maker's
// support, sent through submit_report without blocking the window.
class BugReportDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    // A kind other than kKindWish selects the bug report, an unknown or empty one included.
    explicit BugReportDialog(QWidget* parent = nullptr, const QString& kind = QString::fromLatin1(bugreport::kKindBug));

    // What would be sent now.
    bugreport::BugForm form() const;
    bool is_wish() const;

    // The accessors lend widgets that the dialog owns, so the pointers end with it.
    QRadioButton* bug_choice() const { return bug_choice_; }
    QRadioButton* wish_choice() const { return wish_choice_; }
    QComboBox* category() const { return category_; }
    QLineEdit* summary() const { return summary_; }
    QLineEdit* contact() const { return contact_; }
    QPlainTextEdit* description() const { return description_; }
    QCheckBox* attach_logs() const { return attach_logs_; }
    QCheckBox* attach_system() const { return attach_system_; }
    QPushButton* send_button() const { return send_; }
    QLabel* header() const { return header_; }

    // Where the report's parts come from (tests give fixtures).
    void set_sources(bugreport::ReportSources sources) { sources_ = std::move(sources); }

public Q_SLOTS:
    // Does nothing while the send button is disabled.
    void send();

private:
    // Must run after each change of the kind, since texts and visible rows follow it.
    void apply_kind();

    QRadioButton* bug_choice_ = nullptr;
    QRadioButton* wish_choice_ = nullptr;
    QLabel* header_ = nullptr;
    QLabel* info_ = nullptr;
    // Kept because hiding the category goes through the layout's row.
    QFormLayout* details_layout_ = nullptr;
    QComboBox* category_ = nullptr;
    QLineEdit* summary_ = nullptr;
    QLineEdit* contact_ = nullptr;
    QGroupBox* text_group_ = nullptr;
    QLabel* hint_ = nullptr;
    QPlainTextEdit* description_ = nullptr;
    QCheckBox* attach_logs_ = nullptr;
    QCheckBox* attach_system_ = nullptr;
    QPushButton* send_ = nullptr;
    SendHold* hold_ = nullptr;
    // Copied at each send, so a later set_sources does not affect a report already under way.
    bugreport::ReportSources sources_;
};

// The crash report offered after an unhandled error.
class CrashDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    CrashDialog(const QString& exc_type = {}, const QString& exc_value = {}, const QString& tb_text = {},
                QWidget* parent = nullptr);

    // The trace comes from the widget, the type and message from the members.
    bugreport::CrashForm form() const;

    QLabel* error_line() const { return error_line_; }
    QPlainTextEdit* traceback() const { return traceback_; }
    QPlainTextEdit* description() const { return description_; }
    QPushButton* send_button() const { return send_; }

    void set_sources(bugreport::ReportSources sources) { sources_ = std::move(sources); }

public Q_SLOTS:
    void send();

private:
    // Kept apart from the label, which shows only the two merged into a summary.
    QString type_;
    QString message_;
    QLabel* error_line_ = nullptr;
    QPlainTextEdit* traceback_ = nullptr;
    QPlainTextEdit* description_ = nullptr;
    QPushButton* send_ = nullptr;
    SendHold* hold_ = nullptr;
    bugreport::ReportSources sources_;
};

} // namespace quendal
