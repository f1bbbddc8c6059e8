#pragma once

#include "core/worker_keeper.h"
#include "core/ui/unsaved_input.h"

#include "forms/submissions/private_viewer.h"

#include <QCheckBox>
#include <QDialog>
#include <QJsonObject>
#include <QList>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;

namespace quendal {
class LoadSlot;
}

namespace quendal::forms {

// One submission's answers under the labels of the form's fields, with
// photos and signatures. The form's definition is read on a worker when the
// dialog is built ("Wird geladen …" meanwhile): the heading and the labels
// follow when it comes (without it, the fields' ids).
class FormViewDialog : public QDialog {
    Q_OBJECT
public:
    FormViewDialog(QWidget* parent, const QJsonObject& submission);

    const QJsonObject& submission() const { return submission_; }
    QLabel* heading() const { return heading_; }
    // One box per answer, in the order of `data` (object name "answerBox").
    QList<QWidget*> answer_boxes() const { return boxes_; }
    QPushButton* preset_button() const { return preset_; }
    // Asks for the photo's document details on a worker and opens it in a
    // window of its own.
    void open_photo(const QString& file);
    // A photo's details are being read.
    bool opening_photo() const { return photos_asked_ > 0; }
    QList<QWidget*> viewers() const { return viewers_.open(); }
    bool reading() const { return reading_; }

private:
    QWidget* answer_widget(const QJsonValue& answer, QWidget* parent);
    void show_definition(const std::optional<QJsonObject>& definition);
    void show_photo(const QString& file, const QJsonValue& detail);

    QJsonObject submission_;
    QLabel* heading_ = nullptr;
    QList<QPair<QString, QLabel*>> labels_; // field id, its label
    LoadSlot* definition_slot_ = nullptr;
    JobToken definition_token_;
    bool reading_ = false;
    int photos_asked_ = 0;
    QList<QWidget*> boxes_;
    QPushButton* preset_ = nullptr;
    submissions::ViewerList viewers_;
};

// Keeps chosen answers of a submission as an answer preset on the server.
class SavePresetDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    SavePresetDialog(QWidget* parent, const QJsonObject& submission);

    QLineEdit* name_edit() const { return name_; }
    QTextEdit* description_edit() const { return description_; }
    // One box per answer; its property "field_id" holds the id.
    QList<QCheckBox*> field_boxes() const { return boxes_; }
    QPushButton* save_button() const { return save_; }
    // "Speichern": the preset is created on a worker, the button off meanwhile.
    void save();
    // Not while the save runs.
    void reject() override;

Q_SIGNALS:
    // The answer to "Speichern" was told; saved: the preset exists.
    void save_finished(bool saved);

private:
    QList<QPair<QString, QJsonValue>> answers_;
    QLineEdit* name_ = nullptr;
    QTextEdit* description_ = nullptr;
    QList<QCheckBox*> boxes_;
    QPushButton* save_ = nullptr;
};

} // namespace quendal::forms
