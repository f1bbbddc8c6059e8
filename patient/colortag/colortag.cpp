/*
 * Turns colour tag data from the server into badges and a menu, and sends the user's choice back.
 * The free functions check and format the tag JSON and make the requests; the widgets build on
 * them. A click on the assign button reads the tag list on a worker, menu_from builds the menu,
 * and each action carries its tag id and state to choose, which posts the change and reports it by
 * signal. The last list that was read stays in the button, so a menu can still open when the
 * server gives no answer.
 */
#include "patient/colortag/colortag.h"

#include "core/ui/load_slot.h"

#include "core/console.h"
#include "core/shell/appearance.h"
#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/worker_keeper.h"

#include <QAction>
#include <QFont>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QMenu>
#include <QMouseEvent>
#include <QRegularExpression>

#include <cstdio>

namespace quendal::colortag {

// The result is pasted into style sheets, so only "#" plus six hex digits gets through; "#fff",
// "red" or a value that is no string becomes grey. The pattern ends in \z because $ would also
// accept a trailing line break.
QString safe_color(const QJsonValue& color)
{
    static const QRegularExpression hex(QStringLiteral("^#[0-9a-fA-F]{6}\\z"));
    const QString c = color.toString();
    return hex.match(c).hasMatch() ? c : QStringLiteral("#888888");
}

// An icon of blanks counts as missing and gets the dot, so a compact badge, which shows nothing
// else, is not left empty.
QString icon_of(const QJsonObject& tag)
{
    const QString icon = tag.value(QStringLiteral("icon")).toString().trimmed();
    return icon.isEmpty() ? QStringLiteral("●") : icon;
}

// The tag id of an assigned entry. "color_tag_id" wins whenever the key is present, even if its
// value is null, and "id" is read only without it. Numbers and numeric strings both work, so 7 and
// "7" give 7; text that is no number gives 0.
int identity(const QJsonObject& tag)
{
    const QJsonValue v = tag.contains(QStringLiteral("color_tag_id")) ? tag.value(QStringLiteral("color_tag_id"))
                                                                     : tag.value(QStringLiteral("id"));
    if (v.isString())
        return v.toString().toInt();
    return v.toInt();
}

// Compares the tag's own "id" with the identity of each assigned entry: tag 7 matches an entry
// with id 31 and color_tag_id 7, but not one with id 7 and color_tag_id 31.
bool is_assigned(const QJsonObject& tag, const QJsonArray& assigned)
{
    const int id = tag.value(QStringLiteral("id")).toInt();
    for (const QJsonValue& a : assigned)
        if (a.isObject() && identity(a.toObject()) == id)
            return true;
    return false;
}

QString entry_text(const QJsonObject& tag, bool assigned)
{
    QString text = (assigned ? QStringLiteral("✓ ") : QStringLiteral("   ")) + icon_of(tag) + QLatin1Char(' ')
        + tag.value(QStringLiteral("name")).toString();
    // Qt takes a single "&" in an action text as the mark of a shortcut key and hides it; doubled,
    // it is shown. This runs on the joined text, so the icon is covered as well as the name.
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString menu_style(bool dark)
{
    return QStringLiteral("QMenu { background: %1; border: 1px solid %2; border-radius: 8px; padding: 6px; }"
                          "QMenu::item { padding: 8px 16px; border-radius: 4px; color: %3; }"
                          "QMenu::item:selected { background: %4; }")
        .arg(dark ? "#2d2d2d" : "white", dark ? "#4a4a4a" : "#e0e0e0", dark ? "#e0e0e0" : "#2c2c2c",
             dark ? "#3a3a3a" : "#f0f0f0");
}

// Qt guesses whether a tooltip is rich text. The wrapper settles that it is, and the escaping
// makes markup in a name appear as typed. Empty text stays empty, since a wrapped one would no
// longer count as "no tooltip".
QString plain_tooltip(const QString& text)
{
    if (text.isEmpty())
        return {};
    return QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>");
}

servcon::ApiReply fetch_tags()
{
    return servcon::send_request("GET", QStringLiteral("color-tags")).expect(servcon::Expect::Array);
}

// `currently_assigned` is the state before the click: true removes the tag, false assigns it. Both
// endpoints take the same body.
servcon::ApiReply toggle(int tag_id, bool currently_assigned, const QString& item_type, int item_id)
{
    const QJsonObject body{{QStringLiteral("color_tag_id"), tag_id},
                           {QStringLiteral("item_type"), item_type},
                           {QStringLiteral("item_id"), item_id}};
    const QString endpoint = currently_assigned ? QStringLiteral("color-tags/remove")
                                                : QStringLiteral("color-tags/assign");
    const servcon::ApiReply out = servcon::send_request("POST", endpoint, QJsonValue(body));
    if (!out.ok)
        console(QStringLiteral("Fehler beim Zuweisen/Entfernen des Farbtags: %1").arg(out.error()));
    return out;
}

// Reads the tags of many items with one request, keyed by item id. No ids means no request. A
// failed request is logged and gives an empty map too, so the result alone does not tell a failure
// from items without tags.
QHash<int, QJsonArray> load_color_tags_for_items(const QString& item_type, const QList<int>& item_ids)
{
    QHash<int, QJsonArray> map;
    if (item_ids.isEmpty())
        return map;
    QJsonArray ids;
    for (int id : item_ids)
        ids.append(id);
    const QJsonObject body{{QStringLiteral("item_type"), item_type}, {QStringLiteral("item_ids"), ids}};
    const servcon::ApiReply out = servcon::send_request("POST", QStringLiteral("color-tags/items/bulk"),
                                                        QJsonValue(body)).expect(servcon::Expect::Object);
    if (!out.ok) {
        console(QStringLiteral("Fehler beim Laden der Bulk-Farbtags: %1").arg(out.error()));
        return map;
    }
    const QJsonObject obj = out.object();
    for (auto it = obj.constBegin(); it != obj.constEnd(); ++it) {
        bool ok = false;
        // JSON object keys are strings: "12" becomes 12, while a key that is no number, or a value
        // that is no array, is skipped without losing the other items.
        const int id = it.key().trimmed().toInt(&ok);
        if (ok && it.value().isArray())
            map.insert(id, it.value().toArray());
    }
    return map;
}

void add_tag_entries(QMenu* menu, const QJsonArray& tags, const QJsonArray& assigned)
{
    for (const QJsonValue& v : tags) {
        if (!v.isObject())
            continue;
        const QJsonObject tag = v.toObject();
        const bool on = is_assigned(tag, assigned);
        QAction* a = menu->addAction(entry_text(tag, on));
        if (on) {
            QFont f = a->font();
            f.setBold(true);
            a->setFont(f);
        }
        // The state is stored with the id when the menu is built, so a choice reverses what the
        // user saw ticked. entry_data reads these same two keys.
        a->setData(QVariantMap{{QStringLiteral("id"), tag.value(QStringLiteral("id")).toInt()},
                               {QStringLiteral("assigned"), on}});
    }
}

EntryData entry_data(const QAction* action)
{
    const QVariantMap m = action->data().toMap();
    return {m.value(QStringLiteral("id")).toInt(), m.value(QStringLiteral("assigned")).toBool()};
}

} // namespace quendal::colortag

namespace quendal {

ColorTagBadge::ColorTagBadge(const QJsonObject& tag, bool compact, QWidget* parent)
    : QLabel(parent), tag_(tag)
{
    // Name and icon come from the tag data; without this the label could take markup in them for
    // rich text.
    setTextFormat(Qt::PlainText);
    setCursor(Qt::PointingHandCursor);
    const QString color = colortag::safe_color(tag.value(QStringLiteral("color")));
    const QString icon = colortag::icon_of(tag);
    const QString name = tag.value(QStringLiteral("name")).toString();
    if (compact) {
        setText(icon);
        setToolTip(colortag::plain_tooltip(name));
        setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 14px; }").arg(color));
    } else {
        setText(icon + QLatin1Char(' ') + name);
        // Both places marked %1 are filled by the one colour, so border and text match.
        setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 12px; font-weight: 600; border: 1px solid %1;"
                                     " border-radius: 4px; padding: 2px 6px; }")
                          .arg(color));
    }
}

void ColorTagBadge::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        Q_EMIT clicked(tag_);
    QLabel::mousePressEvent(event);
}

ColorTagDisplay::ColorTagDisplay(const QString& item_type_, int item_id_, bool compact, QWidget* parent)
    : QWidget(parent), item_type(item_type_), item_id(item_id_), compact_(compact)
{
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(2);
}

// Replaces all badges. The old ones are deleted at once, not later, so badges() returns just the
// new ones afterwards; pointers from an earlier badges() call are invalid from here on.
void ColorTagDisplay::set_tags(const QJsonArray& tags)
{
    for (ColorTagBadge* b : badges()) {
        layout_->removeWidget(b);
        delete b;
    }
    for (const QJsonValue& v : tags)
        if (v.isObject())
            layout_->addWidget(new ColorTagBadge(v.toObject(), compact_, this));
}

QList<ColorTagBadge*> ColorTagDisplay::badges() const
{
    // The child widgets themselves are the record of what is shown, so there is no second list to
    // keep in step with set_tags.
    return findChildren<ColorTagBadge*>(QString(), Qt::FindDirectChildrenOnly);
}

ColorTagAssignButton::ColorTagAssignButton(const QString& item_type_, int item_id_, const QJsonArray& assigned,
                                           QWidget* parent)
    : QPushButton(parent), item_type(item_type_), item_id(item_id_), assigned_(assigned)
{
    setText(QStringLiteral("🏷️"));
    setToolTip(quendal::tr("Farbtags zuweisen"));
    setFixedSize(30, 30);
    const bool dark = appearance::is_dark();
    setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"
                                 "QPushButton:hover { background: %1; border: 1px solid %2; border-radius: 4px; }")
                      .arg(dark ? "#4a4a4a" : "#e5e5e5", dark ? "#5a5a5a" : "#d0d0d0"));
    connect(this, &QPushButton::clicked, this, &ColorTagAssignButton::show_menu);
}

// Fetches on the calling thread and returns only after the answer; show_menu is the way that does
// not block the window.
QMenu* ColorTagAssignButton::build_menu()
{
    return menu_from(colortag::fetch_tags());
}

// The button owns the menu, and the pointer holds until the next call that builds one. On null the
// earlier menu is left as it was.
QMenu* ColorTagAssignButton::menu_from(const servcon::ApiReply& read)
{
    // Without an answer the list of the last read stands; an answer that is
    // not the list opens no menu.
    if (read.ok)
        known_tags_ = read.value.toArray();
    else if (read.http_status != 0)
        return nullptr;
    // Reached with an empty list when nothing was ever read, or when a good answer held no tags,
    // which also clears the remembered list.
    if (known_tags_.isEmpty())
        return nullptr;
    // The menu is a child of the button, so without this each click would leave another one behind
    // until the button goes.
    delete menu_;
    menu_ = new QMenu(this);
    menu_->setStyleSheet(colortag::menu_style(appearance::is_dark()));
    colortag::add_tag_entries(menu_, known_tags_, assigned_);
    connect(menu_, &QMenu::triggered, this, &ColorTagAssignButton::choose);
    return menu_;
}

void ColorTagAssignButton::show_menu()
{
    // The list is read on a worker: the window answers while the server is
    // slow; a second click meanwhile asks anew and only its answer opens.
    read_newest<servcon::ApiReply>(this, reads_, [] { return colortag::fetch_tags(); },
                                   [this](const servcon::ApiReply& read) {
                                       if (QMenu* m = menu_from(read)) {
                                           // popup returns at once, unlike exec, so menu_shown
                                           // goes out while the menu is open.
                                           m->popup(mapToGlobal(rect().bottomLeft()));
                                           Q_EMIT menu_shown(m);
                                       }
                                   });
}

void ColorTagAssignButton::choose(const QAction* action)
{
    // Off the GUI thread; the button stays off until the answer, so a
    // second choice cannot cross the first.
    const colortag::EntryData d = colortag::entry_data(action);
    setEnabled(false);
    // Copies for the worker and the answer: the button's own item may change while the request
    // runs, and the signal must name the item that was changed.
    const QString type = item_type;
    const int id = item_id;
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [d, type, id] { return colortag::toggle(d.tag_id, d.assigned, type, id); },
        [this, type, id](servcon::ApiReply r) {
            // A button that moved on to another item meanwhile keeps its state.
            if (item_type == type && item_id == id)
                setEnabled(true);
            if (r.ok)
                Q_EMIT tags_changed(type, id);
            else
                Q_EMIT tag_failed(r.error());
        });
}

} // namespace quendal
