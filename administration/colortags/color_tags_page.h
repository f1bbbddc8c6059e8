#pragma once

#include "core/edit/create_once.h"
#include "core/ui/unsaved_input.h"

#include "core/edit/record_edit.h"
#include "core/net/servcon.h"
#include "core/settings_host.h"
#include "core/worker_keeper.h"

#include <QAbstractListModel>
#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;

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
class ColorTagDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    explicit ColorTagDialog(QWidget* parent = nullptr, const QJsonObject& tag = {});

    void choose_color();
    // An empty text chooses no icon.
    void select_emoji(const QString& emoji);
    // Checks the name; with a write set, sends the data on a worker and ends
    // accepted only once the server confirmed it.
    void validate_and_accept();
    // {name, color, icon (null for none), sort_order}.
    QJsonObject get_data() const;

    // The creation of `data` (through the creation helper).
    using Make = std::function<edit::Creation(const QJsonObject& data)>;
    using Failed = std::function<void(const servcon::ApiReply& reply)>;
    // A new tag: a creation that did not happen keeps the dialog open with
    // its input and hands the answer to `failed`.
    void set_creation(Make make, Failed failed);
    // An edited tag saves through the save helper by `route`: only what
    // changed, after a look at the tag as stored.
    void set_route(const edit::Route& route, const QJsonObject& tag, Failed failed);
    bool saving() const { return saving_; }
    // Not while a write is on its way: its answer decides.
    void reject() override;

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
    void show_tag(const QJsonObject& tag);

    QString color_;
    QString icon_;
    QLineEdit* name_ = nullptr;
    QLineEdit* sort_ = nullptr;
    QLabel* dot_ = nullptr;
    QLabel* code_ = nullptr;
    QLabel* chosen_ = nullptr;
    QPushButton* remove_icon_ = nullptr;
    QPushButton* save_ = nullptr;
    QList<QPushButton*> emoji_buttons_;
    Make make_;
    Failed failed_;
    std::optional<edit::Route> route_;
    edit::RecordEdit edit_;
    bool saving_ = false;
};

namespace color_tags {

// The tags of the page, one row per tag object of the server's list, in its
// order. The list may be as long as the server makes it: rows are read from
// the answer as they are painted, nothing is built per tag.
class TagModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { TagRole = Qt::UserRole + 1, ColorRole, IconRole, OrderRole };

    using QAbstractListModel::QAbstractListModel;
    void set_tags(const QJsonArray& tags);
    QJsonObject tag(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    // Display: the name; ColorRole: the colour fit for painting ("#888888"
    // for anything else); IconRole; OrderRole: "#<sort_order>".
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QJsonArray tags_;
    QList<int> objects_; // indexes into tags_ of its objects
};

// Paints one card per row: dot, icon, name, order number and the buttons
// "Bearbeiten" and "Löschen", which it answers by signal.
class TagCardDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int CARD_HEIGHT = 60;
    static constexpr int SPACING = 8;

    TagCardDelegate(const Palette& palette, QObject* parent);
    // The two buttons inside a row's rectangle.
    QRect edit_rect(const QRect& row, const QFont& font) const;
    QRect delete_rect(const QRect& row, const QFont& font) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

Q_SIGNALS:
    void edit_clicked(const QJsonObject& tag);
    void delete_clicked(const QJsonObject& tag);

private:
    Palette palette_;
    QPoint hover_{-1, -1}; // the pointer in the view, for the buttons' hover colour
};

} // namespace color_tags

// The settings page "Farbtags": the practice-wide colour tags as cards in
// the server's order. Reads and writes run on workers.
class ColorTagsSettingsUI : public QWidget {
    Q_OBJECT
public:
    explicit ColorTagsSettingsUI(QWidget* parent = nullptr, const QVariantMap& args = {});

    void load_tags();
    void display_tags();
    void add_tag();
    void edit_tag(const QJsonObject& tag);
    void delete_tag(const QJsonObject& tag);

    // For tests.
    const QJsonArray& tags() const { return tags_; }
    QListView* view() const { return view_; }
    color_tags::TagModel* model() const { return model_; }
    color_tags::TagCardDelegate* delegate() const { return delegate_; }
    int card_count() const;
    // The centred text while there are no tags, else nullptr.
    QLabel* empty_label() const;
    // Why the last read failed; hidden after a good one.
    QLabel* failure_label() const { return failure_; }
    QPushButton* new_button() const { return new_; }
    bool busy() const { return busy_; }

Q_SIGNALS:
    void tags_loaded();
    void write_finished(bool ok);

private:
    enum class Write { Create, Update, Delete };
    void remove(const QString& endpoint);
    // The warning of a write the server did not confirm.
    void report_failure(Write kind, const servcon::ApiReply& reply);
    void set_busy(bool busy);

    settings_host::Look look_;
    color_tags::Palette palette_;
    JobToken load_token_;
    bool busy_ = false;
    QJsonArray tags_;
    QListView* view_ = nullptr;
    color_tags::TagModel* model_ = nullptr;
    color_tags::TagCardDelegate* delegate_ = nullptr;
    QLabel* empty_ = nullptr;
    QLabel* failure_ = nullptr;
    QPushButton* new_ = nullptr;
};

} // namespace quendal
