#pragma once

#include "core/edit/record_edit.h"
#include "core/settings_host.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>

#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace quendal {

// The settings page "Online-Rezeption" (Host::SettingsPage
// keys::settings::kRezeption): the window the practice embeds in its
// homepage, the knob, booking, questionnaires, codes and replies. Loaded on
// a worker when first shown; saved on a worker with "speichern" disabled
// until the answer. Only administrators can change anything; a failed load
// leaves the page read-only.
class OnlineReceptionSettingsWidget : public QWidget {
    Q_OBJECT
public:
    explicit OnlineReceptionSettingsWidget(QWidget* parent = nullptr, const QVariantMap& args = {});

    void save();
    void copy_embed_code();
    void copy_overlay_code();
    void open_window();
    // The PUT body of what is shown; nullopt with *error on a bad
    // appointment-type line.
    std::optional<QJsonObject> save_body(QString* error) const;

    // For tests.
    bool is_admin() const { return admin_; }
    bool loaded() const { return loaded_; }
    QCheckBox* check(const QString& key) const;
    QLineEdit* field(const QString& key) const;
    QSpinBox* spin(const QString& key) const;
    QComboBox* combo(const QString& key) const;
    QPlainTextEdit* text(const QString& key) const;
    QCheckBox* topic_box(const QString& key) const { return topic_boxes_.value(key); }
    QCheckBox* form_box(const QString& id) const { return form_boxes_.value(id); }
    QListWidget* knob_list() const { return knob_list_; }
    QLabel* status_label() const { return status_; }
    QLabel* booking_hint_label() const { return booking_hint_; }
    QLabel* sending_label() const { return sending_; }
    QLabel* forms_empty_label() const { return forms_empty_; }
    QPlainTextEdit* embed_field() const { return embed_; }
    QPlainTextEdit* overlay_field() const { return overlay_; }
    QPushButton* save_button() const { return save_; }
    QPushButton* copy_button() const { return copy_; }
    QPushButton* overlay_copy_button() const { return copy_overlay_; }
    QPushButton* open_button() const { return open_; }

Q_SIGNALS:
    void settings_loaded(bool ok);
    void save_finished(bool ok);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void load();
    void load_failed(const QString& error);
    void show_answer(const QJsonObject& answer);
    void update_enabled();
    void register_input(const QString& key, QWidget* w);

    settings_host::Look look_;
    bool admin_ = false;
    bool load_started_ = false;
    bool loaded_ = false;
    bool saving_ = false;
    edit::RecordEdit edit_;
    bool first_answer_ = true;
    QHash<QString, QWidget*> inputs_;
    QList<QWidget*> booking_inputs_;
    QHash<QString, QCheckBox*> topic_boxes_;
    QStringList topic_keys_; // the server's order
    QHash<QString, QCheckBox*> form_boxes_;
    QJsonArray forms_;
    QString embed_code_;
    QString overlay_code_;
    QString page_url_;
    QVBoxLayout* topics_layout_ = nullptr;
    QVBoxLayout* forms_layout_ = nullptr;
    QLabel* forms_empty_ = nullptr;
    QListWidget* knob_list_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* booking_hint_ = nullptr;
    QLabel* sending_ = nullptr;
    QPlainTextEdit* embed_ = nullptr;
    QPlainTextEdit* overlay_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* copy_overlay_ = nullptr;
    QPushButton* open_ = nullptr;
    QPushButton* save_ = nullptr;
};

} // namespace quendal
