#pragma once

#include "core/net/servcon.h"
#include "core/worker_keeper.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QList>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <optional>

class QHBoxLayout;
class QMenu;

// Practice-wide colour tags on documents, e-mails, notes and record-card
// entries: the shared pieces every item list uses.
namespace quendal::colortag {

// Item types on the wire.
inline constexpr const char* PATFILE = "patfile";
inline constexpr const char* EMAIL = "email";
inline constexpr const char* NOTE = "note";
inline constexpr const char* RECORD = "record";

// A tag's colour as "#rrggbb"; anything else from the server becomes
// "#888888" before it reaches a style sheet.
QString safe_color(const QJsonValue& color);
// The tag's emoji, "●" when it has none.
QString icon_of(const QJsonObject& tag);
// The tag identity: `color_tag_id` of an assignment entry, else `id`.
int identity(const QJsonObject& tag);
// Whether `tag` (from the tag list, by its `id`) is among `assigned`.
bool is_assigned(const QJsonObject& tag, const QJsonArray& assigned);
// Menu entry: "✓ " or three blanks, icon, blank, name; "&" doubled.
QString entry_text(const QJsonObject& tag, bool assigned);
// Style sheet of every tag menu.
QString menu_style(bool dark);
// Text for a tool tip, never read as markup.
QString plain_tooltip(const QString& text);

// GET color-tags: the list, or the failure (http_status 0 when no answer
// came at all).
servcon::ApiReply fetch_tags();
// POST color-tags/assign or color-tags/remove; ok only when the server
// confirmed it.
servcon::ApiReply toggle(int tag_id, bool currently_assigned, const QString& item_type, int item_id);

// The tags of many items in one call; a missing id means no tags. Empty on
// any failure, and without a request for an empty id list.
QHash<int, QJsonArray> load_color_tags_for_items(const QString& item_type, const QList<int>& item_ids);

// Adds one checkable-looking entry per tag to `menu` (assigned ones bold);
// each action carries the tag id and whether it is assigned.
void add_tag_entries(QMenu* menu, const QJsonArray& tags, const QJsonArray& assigned);
// What add_tag_entries stored on an action.
struct EntryData {
    int tag_id = 0;
    bool assigned = false;
};
EntryData entry_data(const QAction* action);

} // namespace quendal::colortag

namespace quendal {

// One tag in its colour; compact shows only the icon with the name as tip.
class ColorTagBadge : public QLabel {
    Q_OBJECT
public:
    ColorTagBadge(const QJsonObject& tag, bool compact, QWidget* parent = nullptr);
    const QJsonObject& tag() const { return tag_; }

Q_SIGNALS:
    void clicked(const QJsonObject& tag);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QJsonObject tag_;
};

// A row of badges for one item.
class ColorTagDisplay : public QWidget {
    Q_OBJECT
public:
    ColorTagDisplay(const QString& item_type, int item_id, bool compact = true, QWidget* parent = nullptr);

    void set_tags(const QJsonArray& tags);
    QList<ColorTagBadge*> badges() const;

    QString item_type;
    int item_id = 0;

private:
    bool compact_ = true;
    QHBoxLayout* layout_ = nullptr;
};

// The small "🏷️" button whose menu assigns and removes tags of one item.
class ColorTagAssignButton : public QPushButton {
    Q_OBJECT
public:
    ColorTagAssignButton(const QString& item_type, int item_id, const QJsonArray& assigned = {},
                         QWidget* parent = nullptr);

    void set_assigned_tags(const QJsonArray& tags) { assigned_ = tags; }
    const QJsonArray& assigned_tags() const { return assigned_; }

    // Reads the tags and builds the menu (owned by the button), or nullptr
    // when there is nothing to offer. The click reads on a worker and pops
    // the menu up with the answer (`menu_shown` then).
    QMenu* build_menu();
    QMenu* menu() const { return menu_; }

    QString item_type;
    int item_id = 0;

Q_SIGNALS:
    void tags_changed(const QString& item_type, int item_id);
    // An assign or remove the server did not confirm: its German text.
    void tag_failed(const QString& text);
    void menu_shown(QMenu* menu);

private:
    void show_menu();
    QMenu* menu_from(const servcon::ApiReply& read);
    void choose(const QAction* action);

    QJsonArray assigned_;
    QJsonArray known_tags_; // the last list read, used when a read fails
    QMenu* menu_ = nullptr;
    JobToken reads_;
};

} // namespace quendal
