#pragma once

#include "core/edit/create_once.h"
#include "core/edit/record_edit.h"
#include "core/worker_keeper.h"

#include "forms/dialogs/field_dialog.h"
#include "forms/look/branding.h"
#include "forms/look/editor_palette.h"

#include <QFrame>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <QImage>

#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSplitter;
class QTabWidget;
class QTimer;
class QVBoxLayout;

namespace quendal {
class LoadSlot;
class MainWindowApi;
}

namespace quendal::forms {

class BrandingTab;

// A preview card: hover look, and a left double click runs its action once
// the event loop is reached again (the action opens a dialog that rebuilds
// the preview, which deletes this card).
class _FieldCard : public QFrame {
    Q_OBJECT
public:
    explicit _FieldCard(std::function<void()> action, QWidget* parent = nullptr);

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::function<void()> action_;
};

// The designer's workbench for one FormDefinition: palette and building
// blocks, a live preview of the sheet, the tabs "Allgemein" and "Regeln";
// saves to the server or, without one, to a local JSON file.
class FormEditorWindow : public QWidget, public FormFieldSource {
    Q_OBJECT
public:
    // use_server: given by the opener, else the connection monitor's last
    // result. The opener (parent) is told after every save by form_saved().
    explicit FormEditorWindow(QWidget* parent = nullptr, const QJsonObject& form_data = {},
                              const QString& form_file = {}, const QJsonValue& form_id = QJsonValue(),
                              std::optional<bool> use_server = std::nullopt);
    ~FormEditorWindow() override;

    QJsonArray form_fields() const override;

    const QJsonObject& current_form() const { return current_form_; }
    QJsonObject& current_form() { return current_form_; }
    QJsonValue form_id() const { return form_id_; }
    QString current_file() const { return current_file_; }
    bool use_server() const { return use_server_; }
    bool is_modified() const;
    // The same for the main window's look at open input (keys::contract::kHasUnsavedInput).
    Q_INVOKABLE bool has_unsaved_input() const { return is_modified(); }
    BrandingTab* branding_tab() const { return branding_tab_; }
    MainWindowApi* main_window() const;
    // The window opens at once; the practice look, the practice details and
    // name, the categories and the building blocks are read on workers, all
    // at the same time. "Speichern" is off until the look the form is saved
    // with is there, "HTML exportieren" until the look and details the page
    // carries are; the slot above the preview says "Wird geladen …", or
    // why the look could not be read, with "Erneut laden".
    bool loading() const;
    LoadSlot* look_slot() const { return look_slot_; }

    QLineEdit* title_input = nullptr;
    QPlainTextEdit* description_input = nullptr;

public Q_SLOTS:
    // Saves on workers (the local file road at once); save_finished tells
    // the outcome. While a save runs, another call sends nothing.
    void save_form();
    void refresh_preview();
    void load_alert_rules();
    void _update_header();
    void toggle_alert_rules();

    // Field actions (positions in current_form().fields).
    void add_field(const QString& type);
    void edit_field(int index);
    void duplicate_field(int index);
    void delete_field(int index);
    void move_field(int index, int delta);
    void delete_block(int index);
    void add_preset(const QJsonObject& preset);
    void load_presets();

    // The online link for a patient: token, link dialog, QR code, browser.
    void generate_online_link();
    // The link dialog for a token just made.
    void show_online_link(const QJsonObject& token);
    std::optional<QString> show_patient_selection_dialog();
    void copy_to_clipboard(const QString& text);
    void show_qr_code(const QString& link);
    void save_qr_code(const QImage& image);
    void open_in_browser(const QString& link);
    bool check_gateway_status(const std::optional<QString>& gateway = std::nullopt);

    // The standalone page: export_html asks for the file and writes it.
    void export_html();
    QString generate_html() const;

    // The AI assistant: each opens its dialog and takes the result over.
    void ai_generate_form();
    void ai_generate_alerts();
    void ai_prefill_form();

Q_SIGNALS:
    void form_saved();
    // The answer to save_form(): true when it went through (after form_saved).
    void save_finished(bool ok);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void set_saving(bool on);
    // The practice look and name; `again`: past the cache ("Erneut laden").
    void read_look(bool again);
    void read_details();
    void load_categories();
    void show_presets(const servcon::ApiReply& r);
    void show_look_state();
    void update_save_button();
    void server_saved(const edit::Outcome& out, const QJsonObject& sent);
    void server_created(const edit::Created& made, const QJsonObject& sent);
    // Marks the window saved as `sent` (typing meanwhile stays unsaved).
    void saved(bool on_server, const QJsonObject& sent);
    QWidget* build_header();
    QWidget* build_palette();
    QWidget* build_preview();
    QWidget* build_settings();
    QWidget* build_general_tab();
    QWidget* build_rules_tab();
    QWidget* field_card(const QJsonObject& field, int index, int count);
    QWidget* block_card(int start, int end);
    QWidget* field_body(const QJsonObject& shown);
    QLayout* badges(const QJsonObject& field);
    void apply_general();
    void fill_categories();
    void choose_category();
    void new_category();
    void save_as_preset();
    void add_rule();
    void edit_rule();
    void delete_rule();
    void apply_submit_task();
    void take_snapshot();
    // Shows a definition read from the server in every part of the editor.
    void show_form(const QJsonObject& form);
    QByteArray canonical() const;
    void set_status(const QString& text, int ms = 4000);
    std::optional<QJsonObject> run_field_dialog(const QJsonObject& field);
    void scroll_to_end();
    QJsonArray fields() const;
    void set_fields(const QJsonArray& fields);
    int block_end(int start) const;

    QJsonObject current_form_;
    QString current_file_;
    QJsonValue form_id_;
    bool use_server_ = false;
    std::optional<QByteArray> snapshot_;
    // The form as read at opening (or last saved): a save lays only its
    // changes onto the form as stored now.
    edit::RecordEdit edit_;
    QPointer<QObject> opener_;
    EditorPalette palette_;
    bool saving_ = false;
    // "Speichern" of the question on closing: the window closes after the save.
    bool close_after_save_ = false;
    bool filling_ = false;
    std::optional<QJsonArray> categories_;
    PraxisLook look_;
    QJsonObject details_;
    bool look_pending_ = false;
    bool name_pending_ = false;
    bool details_pending_ = false;
    bool categories_pending_ = false;
    bool presets_pending_ = false;
    JobToken look_token_;
    JobToken name_token_;
    JobToken details_token_;
    JobToken categories_token_;
    JobToken presets_token_;
    LoadSlot* look_slot_ = nullptr;

    QLabel* title_label_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* export_button_ = nullptr;
    QListWidget* presets_ = nullptr;
    QScrollArea* preview_scroll_ = nullptr;
    QWidget* sheet_ = nullptr;
    QVBoxLayout* sheet_layout_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QSplitter* splitter_ = nullptr;
    bool palette_fitted_ = false;
    QComboBox* status_choice_ = nullptr;
    QComboBox* category_choice_ = nullptr;
    QCheckBox* must_complete_ = nullptr;
    QCheckBox* important_ = nullptr;
    QListWidget* rules_ = nullptr;
    QCheckBox* task_enabled_ = nullptr;
    QLineEdit* task_group_ = nullptr;
    QLabel* status_line_ = nullptr;
    BrandingTab* branding_tab_ = nullptr;
    QTimer* status_timer_ = nullptr;
};

// The proposed file name of a local save: "<title>.json" with "/" and
// control characters replaced.
QString proposed_file_name(const QString& title);

} // namespace quendal::forms
