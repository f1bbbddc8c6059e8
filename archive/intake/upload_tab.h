#pragma once

#include "core/ui/unsaved_input.h"

#include "core/net/servcon.h"
#include "core/worker_keeper.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <QWidget>

#include <optional>

class QComboBox;
class QFileSystemModel;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTreeView;
class QTreeWidget;

namespace quendal {

struct UploadResult;

// The archive tab builds this page under keys::subtab::kUpload; the page
// opens the scan dialog keys::window::kScanProgress (a QDialog with a
// scanUploaded(QString) signal) and shows status-bar texts through the
// service keys::service::kStatusMessage (core/registry_keys.h).

// The file types the upload page and the scan folder accept, lower-case,
// without the dot.
const QStringList& accepted_extensions();

// Optional metadata of one upload.
class UploadMetadataDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    explicit UploadMetadataDialog(const QString& file_path, QWidget* parent = nullptr);

    // The record for "Mit Metadaten hochladen"; nullopt for "Ohne Metadaten"
    // (and before a choice).
    std::optional<QJsonObject> get_metadata() const;

    // The record the fields hold now (only keys with a value).
    QJsonObject collect() const;
    // "J06.9, I10," -> two entries.
    static QJsonArray icd_entries(const QString& text);

    QComboBox* direction_box() const { return direction_; }
    QComboBox* source_box() const { return source_; }
    QComboBox* specialty_box() const { return specialty_; }
    QLineEdit* client_edit() const { return client_; }
    QLineEdit* patnum_edit() const { return patnum_; }
    QLineEdit* icd_edit() const { return icd_; }
    QPlainTextEdit* diagnosis_edit() const { return diagnosis_; }
    QPlainTextEdit* notes_edit() const { return notes_; }
    QPushButton* with_button() const { return with_; }
    QPushButton* without_button() const { return without_; }
    QPushButton* info_button() const { return info_; }

private:
    void specialtiesArrived(const QJsonValue& value);

    QComboBox* direction_ = nullptr;
    QComboBox* source_ = nullptr;
    QComboBox* specialty_ = nullptr;
    QLineEdit* client_ = nullptr;
    QLineEdit* patnum_ = nullptr;
    QLineEdit* icd_ = nullptr;
    QPlainTextEdit* diagnosis_ = nullptr;
    QPlainTextEdit* notes_ = nullptr;
    QPushButton* with_ = nullptr;
    QPushButton* without_ = nullptr;
    QPushButton* info_ = nullptr;
    std::optional<QJsonObject> chosen_;
};

// The "Upload" page of the archive tab: a tree of the file system showing
// folders and accepted files; the selection is uploaded file by file, each
// with optional metadata. Local files are never deleted here.
class UploadTabUI : public QWidget {
    Q_OBJECT
public:
    explicit UploadTabUI(QWidget* parent = nullptr);

    // The distinct selected files (folders not counted), in selection order.
    QStringList selected_files() const;
    QStringList selected_paths() const;
    bool upload_running() const { return running_; }

    QTreeView* tree() const { return tree_; }
    QFileSystemModel* model() const { return model_; }
    QLabel* counter_label() const { return counter_; }
    QPushButton* upload_button() const { return upload_; }
    QPushButton* refresh_button() const { return refresh_; }
    QPushButton* scan_button() const { return scan_; }
    // The files the scan-folder watcher holds back, with the reason.
    QTreeWidget* held_back_list() const { return held_; }

    // Walks the paths one after another with the checks, warnings and
    // dialogs of the upload button.
    void upload_paths(const QStringList& paths);

public Q_SLOTS:
    void upload_selected();
    void refresh();
    void open_scan_dialog();

Q_SIGNALS:
    // One upload of the running sequence ended (tests, status).
    void uploadFinished(const QString& path, bool ok);
    // The whole selection was walked.
    void sequenceFinished();

protected:
    // Runs the metadata dialog: nullopt when it was closed without an upload
    // choice, else the record or nullopt inside for "Ohne Metadaten".
    virtual std::optional<std::optional<QJsonObject>> ask_metadata(const QString& path);

private Q_SLOTS:
    void scan_uploaded(const QString& response);

private:
    void install_model();
    void update_counter();
    void next();
    void uploaded(const QString& path, const UploadResult& result);
    void update_held_back();

    QTreeView* tree_ = nullptr;
    QFileSystemModel* model_ = nullptr;
    QLabel* counter_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* scan_ = nullptr;
    QPushButton* upload_ = nullptr;
    QWidget* held_box_ = nullptr;
    QTreeWidget* held_ = nullptr;
    QStringList queue_;
    bool running_ = false;
};

} // namespace quendal
