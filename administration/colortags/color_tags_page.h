#pragma once

#include "core/settings_host.h"
#include "core/worker_keeper.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace quendal {

namespace color_tags {
// The 38 icons of the tag dialog, in their order (8 per row).
const QStringList& emoji_table();
// The order number: an integer as sent, 0 for anything else.
int sort_order_of(const QJsonValue& value);
// A typed order number: a whole number, else 0.
int sort_order_typed(const QString& text);

struct Palette {
    QString card, card_hover, text, secondary, border, button, button_hover, remove, remove_hover;
};
Palette palette(bool dark);
} // namespace color_tags

// Creates or edits one colour tag.
class ColorTagDialog : public QDialog {
    Q_OBJECT
public:
    explicit ColorTagDialog(QWidget* parent = nullptr, const QJsonObject& tag = {});

    void choose_color();
    // An empty text chooses no icon.
    void select_emoji(const QString& emoji);
    void validate_and_accept();
    // {name, color, icon (null for none), sort_order}.
    QJsonObject get_data() const;

    // For tests.
    QLineEdit* name_field() const { return name_; }
    QLineEdit* sort_field() const { return sort_; }
    QString color() const { return color_; }
    QString icon() const { return icon_; }
    const QList<QPushButton*>& emoji_buttons() const { return emoji_buttons_; }
    QPushButton* remove_icon_button() const { return remove_icon_; }
    QLabel* chosen_label() const { return chosen_; }

private:
    void show_color();

    QString color_;
    QString icon_;
    QLineEdit* name_ = nullptr;
    QLineEdit* sort_ = nullptr;
    QLabel* dot_ = nullptr;
    QLabel* code_ = nullptr;
    QLabel* chosen_ = nullptr;
    QPushButton* remove_icon_ = nullptr;
    QList<QPushButton*> emoji_buttons_;
};

// The settings page "Farbtags": the practice-wide colour tags as cards in
// the server's order. Reads and writes run on workers.
class ColorTagsSettingsUI : public QWidget {
    Q_OBJECT
public:
    explicit ColorTagsSettingsUI(QWidget* parent = nullptr, const QVariantMap& args = {});

    void load_tags();
    void display_tags();
    QFrame* create_tag_card(const QJsonObject& tag, int index);
    void add_tag();
    void edit_tag(const QJsonObject& tag);
    void delete_tag(const QJsonObject& tag);

    // For tests.
    const QJsonArray& tags() const { return tags_; }
    QList<QFrame*> cards() const;
    QLabel* empty_label() const { return empty_; }
    QPushButton* new_button() const { return new_; }
    bool busy() const { return busy_; }

Q_SIGNALS:
    void tags_loaded();
    void write_finished(bool ok);

private:
    enum class Write { Create, Update, Delete };
    void send(Write kind, const QByteArray& method, const QString& endpoint, const QJsonObject& body);
    void set_busy(bool busy);

    settings_host::Look look_;
    color_tags::Palette palette_;
    JobToken load_token_;
    bool busy_ = false;
    QJsonArray tags_;
    QWidget* list_ = nullptr;
    QVBoxLayout* list_layout_ = nullptr;
    QLabel* empty_ = nullptr;
    QPushButton* new_ = nullptr;
};

} // namespace quendal
