#pragma once

#include "core/ui/unsaved_input.h"

#include "forms/look/editor_palette.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <array>
#include <optional>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QVBoxLayout;

namespace quendal::forms {

// What the field dialog needs of the window it edits for: the fields of the
// form as they stand (the editor implements it).
class FormFieldSource {
public:
    virtual ~FormFieldSource() = default;
    virtual QJsonArray form_fields() const = 0;
};

class ConditionRow;

// Edits one FormField: shows the inputs its type uses, offers the form's
// other fields for conditions, formulas and scores, checks the entries and
// builds the field in the stored shape, keeping keys it does not own.
class FormFieldDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    FormFieldDialog(QWidget* parent, const QJsonObject& field_data, const FormFieldSource* source = nullptr);
    ~FormFieldDialog() override;

    // The field built on acceptance; nullopt before (or when a score's
    // JSON did not parse, after the warning).
    std::optional<QJsonObject> get_field_data() const { return result_; }

    // The field as the inputs stand; shows the JSON warning and gives
    // nullopt when a score's text does not parse.
    std::optional<QJsonObject> build_field();

    // The condition a slot's row gives, or nullopt.
    std::optional<QJsonObject> slot_condition(int slot) const;

    QString current_type() const;

public Q_SLOTS:
    void accept() override;

private:
    struct Section {
        QFrame* card = nullptr;
        QWidget* body = nullptr;
        QVBoxLayout* layout = nullptr;
        QPushButton* fold = nullptr; // foldable sections only
        QString title;
    };

    Section& add_section(const QString& title, bool foldable);
    void set_folded(Section& s, bool open);
    void build_header();
    void build_sections();
    void apply_type();
    void update_image_preview();
    void choose_image();
    QString id_hint(const QStringList& types) const;
    void size_to_content();
    bool validate();

    QJsonObject field_;
    EditorPalette palette_;
    QJsonArray others_; // fields offered for conditions, formulas and scores
    std::optional<QJsonObject> result_;
    std::array<QJsonValue, 3> kept_compound_;

    QLabel* head_icon_ = nullptr;
    QLabel* head_name_ = nullptr;
    QLabel* head_description_ = nullptr;
    QComboBox* type_choice_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QList<Section*> sections_;
    Section* basics_ = nullptr;
    Section* choices_ = nullptr;
    Section* text_ = nullptr;
    Section* look_ = nullptr;
    Section* image_ = nullptr;
    Section* photos_ = nullptr;
    Section* block_ = nullptr;
    Section* calculation_ = nullptr;
    Section* score_ = nullptr;
    Section* conditions_ = nullptr;
    Section* advanced_ = nullptr;

    QLabel* label_title_ = nullptr;
    QLineEdit* label_input_ = nullptr;
    QLabel* label_hint_ = nullptr;
    QCheckBox* required_ = nullptr;
    QWidget* placeholder_box_ = nullptr;
    QLabel* placeholder_title_ = nullptr;
    QLineEdit* placeholder_input_ = nullptr;
    QLabel* placeholder_hint_ = nullptr;
    QWidget* default_box_ = nullptr;
    QLineEdit* default_input_ = nullptr;

    QPlainTextEdit* options_ = nullptr;
    QWidget* max_selections_box_ = nullptr;
    QSpinBox* max_selections_ = nullptr;
    QLabel* checkbox_hint_ = nullptr;

    QPlainTextEdit* content_ = nullptr;
    QComboBox* heading_level_ = nullptr;

    QLabel* image_preview_ = nullptr;
    QPlainTextEdit* image_url_ = nullptr;
    QLineEdit* image_alt_ = nullptr;
    QSpinBox* image_width_ = nullptr;

    QSpinBox* max_photos_ = nullptr;
    QComboBox* purpose_ = nullptr;

    QLineEdit* block_title_ = nullptr;
    QPlainTextEdit* block_description_ = nullptr;

    QLineEdit* formula_ = nullptr;
    QSpinBox* decimals_ = nullptr;
    QLineEdit* unit_ = nullptr;

    QPlainTextEdit* sources_ = nullptr;
    QPlainTextEdit* value_map_ = nullptr;
    QPlainTextEdit* interpretation_ = nullptr;

    std::array<ConditionRow*, 3> rows_{};

    QLineEdit* id_input_ = nullptr;
    QWidget* hidden_text_box_ = nullptr;
    QLineEdit* hidden_text_ = nullptr;

    QLabel* error_ = nullptr;
    QPushButton* accept_button_ = nullptr;
};

// One condition slot: field, operator and value choices.
class ConditionRow : public QWidget {
    Q_OBJECT
public:
    ConditionRow(int slot, const QJsonArray& others, QWidget* parent = nullptr);

    // Shows a stored simple condition; a compound one only adds the note.
    void show_condition(const QJsonValue& condition);
    std::optional<QJsonObject> read() const;

    bool operator_chosen() const;
    QString field_text() const;
    QComboBox* field_choice() const { return field_; }
    QComboBox* operator_choice() const { return operator_; }
    QComboBox* value_choice() const { return value_; }
    QLabel* compound_note() const { return note_; }

private:
    void update_state();
    void refill_values();

    int slot_;
    QJsonArray others_;
    QComboBox* field_ = nullptr;
    QComboBox* operator_ = nullptr;
    QComboBox* value_ = nullptr;
    QLabel* note_ = nullptr;
};

// A condition value as typed: a decimal number when it holds "." or ","
// ("," as the decimal point), a whole number when it holds neither, text
// when the reading fails or for the list operators.
QJsonValue read_condition_value(const QString& text, const QString& op);

} // namespace quendal::forms
