#pragma once

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QProgressDialog>

#include "patient/export/export_run.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QToolButton;

namespace quendal {

// Copies one patient's archived documents into a sub-folder of a chosen
// folder on this computer.
class ExportPatient : public QDialog {
    Q_OBJECT
public:
    explicit ExportPatient(const QString& patnum = {}, QWidget* parent = nullptr);

    QLineEdit* number_edit() const { return number_; }
    QLineEdit* name_edit() const { return name_; }
    QLineEdit* prename_edit() const { return prename_; }
    QLineEdit* folder_edit() const { return folder_; }
    QTableWidget* hits() const { return hits_; }
    // Why the last search failed; hidden after a good one.
    QLabel* search_failure() const { return search_failure_; }
    QCheckBox* ascending_box() const { return ascending_; }
    QPushButton* export_button() const { return export_; }
    QToolButton* folder_button() const { return folder_button_; }
    QProgressDialog* progress_window() const { return progress_; }
    bool running() const { return !worker_.isNull(); }

    void search(const QString& text);
    void choose_hit(int row);
    void load_patient(const QString& patnum);
    void choose_folder();
    void start_export();

Q_SIGNALS:
    // After an export ended (success or not), once its message was shown.
    void export_finished(bool success);

private:
    void on_finished(bool success, const QString& message);

    QLineEdit* number_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* prename_ = nullptr;
    QLineEdit* folder_ = nullptr;
    QToolButton* folder_button_ = nullptr;
    QTableWidget* hits_ = nullptr;
    QLabel* search_failure_ = nullptr;
    QCheckBox* ascending_ = nullptr;
    QPushButton* export_ = nullptr;
    QPointer<QProgressDialog> progress_;
    QPointer<ExportThread> worker_;
    QJsonObject record_; // the chosen patient, as read
    QString record_patnum_;
    QString export_folder_;
};

} // namespace quendal
