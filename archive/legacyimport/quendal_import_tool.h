/*
 * Declares the import page and the function that registers it. The accessors expose the page's own
 * widgets and its current worker, while start_import() and cancel_import() do the same as the two
 * buttons. The private handlers receive the worker's signals and write to the shared status, bar
 * and log.
 */
#pragma once

#include "archive/legacyimport/import_thread.h"

#include <QJsonObject>
#include <QPointer>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

namespace quendal {

// The settings page "Import" (administrators only): the inputs of an import
// from an older installation, its confirmation, progress and result.
class QuendalImportTool : public QWidget {
    Q_OBJECT
public:
    explicit QuendalImportTool(QWidget* parent = nullptr);

    QLineEdit* dump_field() const { return dump_; }
    QLineEdit* folder_field() const { return folder_; }
    QRadioButton* patfiles_mode() const { return patfiles_; }
    QRadioButton* documents_mode() const { return documents_; }
    QPushButton* start_button() const { return start_; }
    QPushButton* cancel_button() const { return cancel_; }
    QLabel* status_label() const { return status_; }
    QProgressBar* progress_bar() const { return bar_; }
    QPlainTextEdit* log_view() const { return log_; }
    // Null before the first import; afterwards the latest worker, running or not.
    ImportThread* worker() const { return worker_; }

    void start_import();
    void cancel_import();

private:
    void choose_dump();
    void choose_folder();
    void on_progress(int current, int total, const QString& message);
    void on_finished(const QJsonObject& stats);
    void on_error(const QString& message);
    void set_running(bool running);
    void log(const QString& line);

    QLineEdit* dump_;
    QLineEdit* folder_;
    QRadioButton* patfiles_;
    QRadioButton* documents_;
    QCheckBox* overwrite_;
    QCheckBox* old_version_;
    QLabel* status_;
    QProgressBar* bar_;
    QPlainTextEdit* log_;
    QPushButton* start_;
    QPushButton* cancel_;
    // The page replaces the worker at each start; QPointer turns null by itself should the object
    // be deleted, so checks for null stay meaningful.
    QPointer<ImportThread> worker_;
};

void register_legacy_import();

} // namespace quendal
