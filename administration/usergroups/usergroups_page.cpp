/*
 * Shows user groups as painted list rows and lets the user create, edit and delete those that are
 * not role groups. A worker reads the users and the stored groups; the users become role groups,
 * and both go into one list model that a delegate paints and hit-tests. A click on a row's button
 * travels as a signal with the group's record, then through a queued call to the page, which opens
 * a dialog or asks first. A confirmed change starts a fresh load instead of patching rows. Worker
 * code touches no widget: it fills a plain struct that a second callback applies.
 */
#include "administration/usergroups/usergroups_page.h"
#include "core/ui/failure_label.h"

#include "administration/usergroups/usergroup_dialog.h"
#include "administration/usergroups/usergroup_rules.h"
#include "administration/users/user_admin.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/ui/confirmed_save.h"
#include "core/ui/dialogs.h"

#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

namespace quendal {

namespace {

const Logger& usergroups_page_log()
{
    static const Logger l("quendal.usergroups");
    return l;
}

// What one load carries from the worker to the page. Each failed read adds one line to failures,
// and an empty failures list means both arrays are real answers, even when they have no entries.
struct GroupsRead {
    QJsonArray users;
    QJsonArray custom;
    QStringList failures;
};

// Works on a copy of the base font and sizes it in pixels, because the row heights and offsets it
// has to fit are pixels too.
QFont row_font(const QFont& base, int px, bool bold = false, bool italic = false)
{
    QFont f = base;
    f.setPixelSize(px);
    f.setBold(bold);
    f.setItalic(italic);
    return f;
}

// Margin in pixels at the left and right of a row, shared by the text column and the control
// rectangles so that they stay aligned.
constexpr int kPad = 10;

} // namespace

// ---- the rows ----

namespace usergroups {

// Replaces the rows inside one model reset, so a view never sees a half-filled list; indexes taken
// before the call are invalid afterwards.
void GroupModel::set_groups(const QJsonArray& role_groups, const QJsonArray& custom)
{
    beginResetModel();
    rows_.clear();
    rows_.reserve(role_groups.size() + custom.size());
    for (const QJsonValue& g : role_groups)
        rows_.append({g.toObject(), true});
    for (const QJsonValue& g : custom) {
        const QJsonObject o = g.toObject();
        // toObject() turns an entry that is not an object into an empty one, so this also drops
        // malformed entries, which would otherwise show as blank rows.
        if (!o.isEmpty() && !o.value(QStringLiteral("is_role_group")).toBool())
            rows_.append({o, false});
    }
    endResetModel();
}

void GroupModel::append(const QJsonObject& group, bool is_system)
{
    // First and last row are inclusive and name the position before the insert: with 5 rows
    // present, both are 5. The announcement has to come before rows_ changes.
    beginInsertRows({}, int(rows_.size()), int(rows_.size()));
    rows_.append({group, is_system});
    endInsertRows();
}

void GroupModel::clear()
{
    beginResetModel();
    rows_.clear();
    endResetModel();
}

// A row outside the list gives an empty object instead of failing; the page's queued click handler
// ignores an empty group.
QJsonObject GroupModel::group(int row) const
{
    return row >= 0 && row < rows_.size() ? rows_.at(row).group : QJsonObject();
}

int GroupModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant GroupModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rows_.size())
        return {};
    const Row& r = rows_.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return r.group.value(QStringLiteral("name")).toString();
    case GroupRole:
        return r.group;
    case DescriptionRole:
        return r.group.value(QStringLiteral("description")).toString();
    case MembersRole:
        // Counted through member_ids, so repeats and entries without an id do not add up: [4, 4,
        // 9] shows 2.
        return QStringLiteral("%1 Mitglied(er)").arg(member_ids(r.group.value(QStringLiteral("members"))).size());
    case SystemRole:
        return r.system;
    default:
        return {};
    }
}

// The one source for the button's place: painting, clicks and tooltips all ask here, so they
// cannot drift apart. QRect::right() is the last pixel inside, hence the + 1: in a row spanning x
// 0 to 599 the button takes 554 to 589 and leaves 10 pixels free.
QRect GroupRowDelegate::delete_rect(const QRect& row) const
{
    return QRect(row.right() - kPad - kButton + 1, row.center().y() - kButton / 2, kButton, kButton);
}

QRect GroupRowDelegate::edit_rect(const QRect& row) const
{
    // Sits 6 pixels left of the delete button: with that one at x 554, this one starts at 554 - 42
    // = 512.
    return delete_rect(row).translated(-kButton - 6, 0);
}

// Measures the same translated text that paint() draws, so the width follows the language and the
// font. Callers must pass the same font, or the tooltip area would no longer match the painted
// text.
QRect GroupRowDelegate::lock_rect(const QRect& row, const QFont& font) const
{
    const QFontMetrics fm(font);
    const int w = fm.horizontalAdvance(quendal::tr("🔒 System")) + 2;
    return QRect(row.right() - kPad - w + 1, row.center().y() - fm.height() / 2, w, fm.height());
}

QSize GroupRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    // The height comes from the description's length alone, not from the font or the list's width,
    // so paint() has to cope with text that needs more room than this.
    return QSize(600, row_height(index.data(GroupModel::DescriptionRole).toString()));
}

void GroupRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QRect row = option.rect;
    const QPalette& pal = option.palette;
    const bool system = index.data(GroupModel::SystemRole).toBool();
    const bool hover = option.state & QStyle::State_MouseOver;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(pal.color(QPalette::Mid), 1));
    painter->drawLine(row.bottomLeft(), row.bottomRight());

    // The text column ends where the row's controls begin. In an editable row from x 0 to 599 the
    // edit button starts at 512, so the column is 512 - 20 = 492 wide; max() keeps it from going
    // negative in a very narrow list.
    const int right = system ? lock_rect(row, option.font).left() : edit_rect(row).left();
    const QRect column(row.left() + kPad, row.top() + 8, std::max(0, right - kPad - row.left() - kPad), row.height() - 16);
    painter->setPen(pal.color(QPalette::Text));
    const QFont name_font = row_font(option.font, 16, true);
    const QFontMetrics name_fm(name_font);
    painter->setFont(name_font);
    painter->drawText(QRect(column.left(), column.top(), column.width(), name_fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      name_fm.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, column.width()));
    const QFontMetrics count_fm(option.font);
    // The count is anchored to the bottom of the column and the name to its top; the description
    // gets what is left between them.
    const int count_top = column.bottom() - count_fm.height() + 1;
    const QString description = index.data(GroupModel::DescriptionRole).toString();
    if (!description.isEmpty()) {
        painter->setFont(row_font(option.font, 13, false, true));
        const int top = column.top() + name_fm.height() + 2;
        // At most 400 pixels wide, and of zero height when name and count leave no room.
        const QRect text(column.left(), top, std::min(400, column.width()), std::max(0, count_top - 2 - top));
        // The inner save and restore keep the clip to the description. Without them the count and
        // the buttons, drawn later outside this rectangle, would be cut away.
        painter->save();
        painter->setClipRect(text);
        painter->drawText(text, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, description);
        painter->restore();
    }
    painter->setFont(option.font);
    painter->drawText(QRect(column.left(), count_top, column.width(), count_fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      index.data(GroupModel::MembersRole).toString());

    if (system) {
        painter->setPen(pal.color(QPalette::PlaceholderText));
        painter->drawText(lock_rect(row, option.font), Qt::AlignCenter, quendal::tr("🔒 System"));
    } else {
        const auto button = [&](const QRect& r, const QString& glyph, const QColor& bg, const QColor& bg_hover) {
            painter->setPen(Qt::NoPen);
            // hover_ is one position for the whole list and keeps its last value when the mouse
            // leaves. Testing the row's own mouse-over state first stops a button from staying
            // highlighted after that.
            painter->setBrush(hover && r.contains(hover_) ? bg_hover : bg);
            painter->drawEllipse(r);
            painter->setFont(row_font(option.font, 16));
            painter->setPen(pal.color(QPalette::ButtonText));
            painter->drawText(r, Qt::AlignCenter, glyph);
        };
        button(edit_rect(row), QStringLiteral("✏️"), pal.color(QPalette::Button), pal.color(QPalette::Midlight));
        button(delete_rect(row), QStringLiteral("🗑️"), QColor(0xd3, 0x2f, 0x2f), QColor(0xb7, 0x1c, 0x1c));
    }
    painter->restore();
}

bool GroupRowDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                   const QModelIndex& index)
{
    // Role groups have no buttons, so their rows neither repaint for button hover nor answer
    // clicks; their events go on to the base class.
    const bool system = index.data(GroupModel::SystemRole).toBool();
    if (event->type() == QEvent::MouseMove) {
        const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
        const auto over = [&](const QPoint& p) {
            return edit_rect(option.rect).contains(p) ? 1 : delete_rect(option.rect).contains(p) ? 2 : 0;
        };
        // Repaints only when the pointer moves onto or off a button of this row, not on every
        // pixel moved. update() merely schedules the painting, so paint() already sees the hover_
        // stored below.
        if (!system && over(at) != over(hover_))
            if (auto* view = qobject_cast<QAbstractItemView*>(const_cast<QWidget*>(option.widget)))
                view->viewport()->update(option.rect);
        hover_ = at;
    } else if (event->type() == QEvent::MouseButtonRelease && !system) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // The signal carries the whole record rather than a row number, so a reload between the
        // click and its handling cannot make it point at another group. Returning true marks the
        // release as handled.
        if (mouse->button() == Qt::LeftButton) {
            const QPoint at = mouse->position().toPoint();
            if (edit_rect(option.rect).contains(at)) {
                Q_EMIT edit_clicked(index.data(GroupModel::GroupRole).toJsonObject());
                return true;
            }
            if (delete_rect(option.rect).contains(at)) {
                Q_EMIT delete_clicked(index.data(GroupModel::GroupRole).toJsonObject());
                return true;
            }
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

bool GroupRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                 const QModelIndex& index)
{
    if (event->type() != QEvent::ToolTip)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    QString tip;
    if (index.data(GroupModel::SystemRole).toBool()) {
        // The event's position and option.rect are both in viewport coordinates, so they compare
        // without mapping; only showText() needs the global position.
        if (lock_rect(option.rect, option.font).contains(event->pos()))
            tip = quendal::tr("System-Gruppen können nicht bearbeitet oder gelöscht werden");
    } else if (edit_rect(option.rect).contains(event->pos())) {
        tip = quendal::tr("Bearbeiten");
    } else if (delete_rect(option.rect).contains(event->pos())) {
        tip = quendal::tr("Löschen");
    }
    // Over the rest of the row a tip left from a button or the lock is taken down, and false
    // reports that nothing was shown.
    if (tip.isEmpty()) {
        QToolTip::hideText();
        return false;
    }
    QToolTip::showText(event->globalPos(), tip, view);
    return true;
}

} // namespace usergroups

// ---- the page ----

UserGroupsSettingsUI::UserGroupsSettingsUI(QWidget* parent, const QVariantMap& args)
    : QWidget(parent), look_(settings_host::look(args))
{
    auto* v = new QVBoxLayout(this);
    auto* top = new QHBoxLayout();
    auto* heading = new QLabel(quendal::tr("Benutzergruppen"), this);
    heading->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
    add_ = new QPushButton(quendal::tr("+ Gruppe hinzufügen"), this);
    connect(add_, &QPushButton::clicked, this, &UserGroupsSettingsUI::add_group);
    top->addWidget(heading);
    top->addStretch();
    top->addWidget(add_);
    v->addLayout(top);
    // A view over the answers, not a widget per group: however many groups
    // the server sends, only the visible rows are painted.
    model_ = new usergroups::GroupModel(this);
    delegate_ = new usergroups::GroupRowDelegate(this);
    load_status_ = failure_label(this);
    v->addWidget(load_status_);
    list_ = new QListView(this);
    list_->setObjectName(QStringLiteral("groupList"));
    list_->setModel(model_);
    list_->setItemDelegate(delegate_);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without tracking, move events arrive only while a mouse button is held, and the delegate
    // could not follow the pointer to highlight its buttons.
    list_->setMouseTracking(true);
    list_->viewport()->setAttribute(Qt::WA_Hover);
    v->addWidget(list_, 1);
    // Later, with the group as it was clicked: the dialogs run their own
    // loop, which must not run inside the view's mouse handling while a
    // reload may replace the rows.
    const auto later = [this](void (UserGroupsSettingsUI::*act)(const QJsonObject&)) {
        // Wraps a page method in a functor that copies the group and posts the call to the event
        // loop. With the page as context object, Qt drops the call if the page is destroyed first.
        return [this, act](const QJsonObject& group) {
            QMetaObject::invokeMethod(
                this,
                [this, act, group] {
                    if (!group.isEmpty())
                        (this->*act)(group);
                },
                Qt::QueuedConnection);
        };
    };
    connect(delegate_, &usergroups::GroupRowDelegate::edit_clicked, this, later(&UserGroupsSettingsUI::edit_group));
    connect(delegate_, &usergroups::GroupRowDelegate::delete_clicked, this, later(&UserGroupsSettingsUI::delete_group));
    // Activation, such as by keyboard, opens the editor without passing through the delegate, so
    // role groups have to be filtered out here again.
    connect(list_, &QListView::activated, this, [this, edit = later(&UserGroupsSettingsUI::edit_group)](const QModelIndex& index) {
        if (!index.data(usergroups::GroupModel::SystemRole).toBool())
            edit(model_->group(index.row()));
    });
    // Comes last because the answer writes to the model and the status label, which must exist by
    // then.
    load_groups();
}

void UserGroupsSettingsUI::load_groups()
{
    // Each load takes a new token, and the answer is applied only if its token is still current.
    // When two loads overlap, the older answer is discarded even if it arrives last, so it cannot
    // overwrite newer rows.
    const quint64 token = load_token_.next();
    QPointer<UserGroupsSettingsUI> self(this);
    WorkerKeeper::instance().run<GroupsRead>(
        this,
        [] {
            GroupsRead r;
            const servcon::ApiReply users =
                servcon::send_request("GET", QStringLiteral("users/all")).expect(servcon::Expect::Array);
            if (users.ok)
                r.users = users.value.toArray();
            else
                r.failures << quendal::tr("Benutzer: {0}").replace(QStringLiteral("{0}"), users.error());
            // Read even if the users failed, so that the status label can name both reasons at
            // once.
            const servcon::ApiReply custom =
                servcon::send_request("GET", QStringLiteral("settings/usergroups/")).expect(servcon::Expect::Array);
            if (custom.ok)
                r.custom = custom.value.toArray();
            else
                r.failures << quendal::tr("Benutzergruppen: {0}").replace(QStringLiteral("{0}"), custom.error());
            return r;
        },
        [self, token](GroupsRead r) {
            // The page may have been destroyed while the worker ran, so self is checked before the
            // token is read through it.
            if (!self || !self->load_token_.is_current(token))
                return;
            // A failed read keeps the rows shown and says so.
            self->load_status_->setText(r.failures.isEmpty() ? QString()
                                                             : quendal::tr("Nicht geladen:") + QLatin1Char('\n')
                                                                   + r.failures.join(QLatin1Char('\n')));
            self->load_status_->setVisible(!r.failures.isEmpty());
            if (!r.failures.isEmpty()) {
                // A failed load also counts as finished: loaded_ is set and groups_loaded fires,
                // so whoever waits for the signal is not left hanging. One failed read is enough
                // to leave all rows as they were, as role groups and stored groups are replaced
                // together.
                self->loaded_ = true;
                Q_EMIT self->groups_loaded();
                return;
            }
            self->show_groups(r.users, r.custom);
            self->loaded_ = true;
            Q_EMIT self->groups_loaded();
        });
}

void UserGroupsSettingsUI::show_groups(const QJsonArray& users, const QJsonArray& custom)
{
    model_->set_groups(usergroups::role_groups(users), custom);
}

// Appends to the rows already there and clears nothing, so a second call lists the role groups
// twice. show_groups() is the one that replaces.
void UserGroupsSettingsUI::load_system_groups(const QJsonArray& users)
{
    for (const QJsonValue& g : usergroups::role_groups(users))
        add_group_to_list(g.toObject(), true);
}

void UserGroupsSettingsUI::add_group_to_list(const QJsonObject& group, bool is_system)
{
    model_->append(group, is_system);
}
void UserGroupsSettingsUI::add_group()
{
    UserGroupDialog dialog(this);
    // The dialog calls this with the data it collected. The helper gets the path to post to, that
    // data, a function that reads the stored groups again, and "name" as the field to go by.
    dialog.set_creation(
        [](const QJsonObject& data) {
            return edit::post_creation(
                QStringLiteral("settings/usergroups"), data,
                [] {
                    return servcon::send_request("GET", QStringLiteral("settings/usergroups/")).expect(servcon::Expect::Array);
                },
                {QStringLiteral("name")});
        },
        quendal::tr("Fehler beim Erstellen der Gruppe."));
    if (dialogs::run_modal(&dialog) == QDialog::Accepted)
        written(quendal::tr("Gruppe erfolgreich erstellt!"));
    else
        load_groups(); // a creation left unclear may be there
}

// load_groups() only starts the read, so change_finished reports the confirmed write and does not
// mean that the list is up to date; groups_loaded tells that.
void UserGroupsSettingsUI::written(const QString& success)
{
    settings_host::show_message(this, quendal::tr("Erfolg"), success);
    load_groups();
    Q_EMIT change_finished(true);
}

void UserGroupsSettingsUI::edit_group(const QJsonObject& group)
{
    // Without a readable id there is no path to save to, so no dialog opens. For id 12 the path
    // becomes "settings/usergroups/12".
    const std::optional<qint64> id = useradmin::id_of(group.value(QStringLiteral("id")));
    if (!id)
        return;
    UserGroupDialog dialog(this, group);
    const QString path = QStringLiteral("settings/usergroups/") + QString::number(*id);
    dialog.set_route(dialogs::listed_record_route(QStringLiteral("settings/usergroups/"), group.value(QStringLiteral("id")), path),
                     quendal::tr("Fehler beim Aktualisieren der Gruppe."));
    // Unlike after a creation, a dialog closed without being accepted starts no reload here.
    if (dialogs::run_modal(&dialog) == QDialog::Accepted)
        written(quendal::tr("Gruppe erfolgreich aktualisiert!"));
}


// Asks by the group's name but deletes by its id; without a readable id it returns before asking.
// The outcome arrives later through write(), so nothing is removed from the list here.
void UserGroupsSettingsUI::delete_group(const QJsonObject& group)
{
    const std::optional<qint64> id = useradmin::id_of(group.value(QStringLiteral("id")));
    if (!id)
        return;
    if (!msg::ask(this, quendal::tr("Gruppe löschen"),
                  quendal::tr("Möchten Sie die Gruppe '{0}' wirklich löschen?")
                      .replace(QStringLiteral("{0}"), group.value(QStringLiteral("name")).toString()),
                  QMessageBox::No))
        return;
    write(Write::Delete, QStringLiteral("DELETE"), QStringLiteral("settings/usergroups/") + QString::number(*id), {});
}

// Sends one change from a worker and reports it on the page. Done means the request succeeded,
// Refused that it came back without success, Failed that it threw; kind picks the request function
// and the wording.
void UserGroupsSettingsUI::write(Write kind, const QString& method, const QString& path, const QJsonValue& body)
{
    enum Outcome { Done, Refused, Failed };
    struct Result {
        int outcome = Refused;
        QString error;
    };
    QPointer<UserGroupsSettingsUI> self(this);
    WorkerKeeper::instance().run<Result>(
        this,
        [kind, method, path, body] {
            Result r;
            // Turns an exception into an ordinary result, so that the page can show its text and
            // still emit change_finished.
            try {
                // A deletion answered 204 (no body) succeeds as well as one answered 200.
                const bool ok = kind == Write::Delete ? servcon::delete_jsondata(path).has_value()
                                                      : servcon::send_request(method.toLatin1(), path, body).ok;
                r.outcome = ok ? Done : Refused;
            } catch (const std::exception& e) {
                r.outcome = Failed;
                r.error = QString::fromUtf8(e.what());
            }
            return r;
        },
        [self, kind](Result r) {
            if (!self)
                return;
            QString text;
            // Only a confirmed change reloads the list; after Refused or Failed the rows stay as
            // they are and an error message appears.
            if (r.outcome == Done) {
                text = kind == Write::Create   ? quendal::tr("Gruppe erfolgreich erstellt!")
                       : kind == Write::Update ? quendal::tr("Gruppe erfolgreich aktualisiert!")
                                               : quendal::tr("Gruppe erfolgreich gelöscht!");
                settings_host::show_message(self, quendal::tr("Erfolg"), text);
                self->load_groups();
            } else {
                if (r.outcome == Refused)
                    text = kind == Write::Create   ? quendal::tr("Fehler beim Erstellen der Gruppe.")
                           : kind == Write::Update ? quendal::tr("Fehler beim Aktualisieren der Gruppe.")
                                                   : quendal::tr("Fehler beim Löschen der Gruppe.");
                else {
                    // Only this branch has an exception text, so it alone writes to the log and
                    // fills {0} with the reason.
                    usergroups_page_log().warning(QStringLiteral("Gruppe nicht geändert: %1").arg(r.error));
                    text = (kind == Write::Create   ? quendal::tr("Fehler beim Speichern: {0}")
                            : kind == Write::Update ? quendal::tr("Fehler beim Aktualisieren: {0}")
                                                    : quendal::tr("Fehler beim Löschen: {0}"))
                               .replace(QStringLiteral("{0}"), r.error);
                }
                settings_host::show_message(self, quendal::tr("Fehler"), text, QStringLiteral("critical"));
            }
            // Emitted for failures too, after the message, so a listener gets an answer in either
            // case; true stands for Done alone.
            Q_EMIT self->change_finished(r.outcome == Done);
        });
}

} // namespace quendal
