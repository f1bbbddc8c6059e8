/*
 * Shows the rights of one group as check boxes and saves the changed ones. A worker reads the role
 * groups and the practice's own groups, the combo box picks one, and its tree becomes one box per
 * right, each carrying its dotted key as a property. Saving compares flat key-to-boolean objects,
 * while the server stores nested trees, so rights_of and tree_of convert between the two. The
 * boxes must exist before the edit is opened, because their state is part of what it is opened
 * with. After a save, the rights kept in memory are brought in line with the stored record.
 */
#include "administration/permissions/permissions_page.h"
#include "core/messages.h"
#include "core/ui/failure_label.h"

#include "core/edit/record_edit.h"
#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/wheel_guard.h"
#include "core/worker_keeper.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quendal {

namespace {

const Logger& permissions_page_log()
{
    static const Logger l("quendal.permissions");
    return l;
}

// Turns a number such as 12 into "12" and passes a string through; other types give an empty text.
// The text form lets numeric ids and names like "system_arzt" share one field.
QString id_text(const QJsonValue& v)
{
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    return v.toString();
}

// The role is both the key in the server's answer and the last part of the address a save writes
// to, so it must match the server's spelling. The label is only for display.
struct RoleGroup {
    const char* role;
    const char* label;
};
const RoleGroup kRoleGroups[] = {
    {"arzt", "👨⚕️ Arzt (System)"},
    {"mfa", "🔬 MFA (System)"},
    {"verwaltung", "📋 Verwaltung (System)"},
};

// Passed by value from the worker to the page. Both lists can be filled at once, for example when
// the roles failed to load but the practice's own groups arrived.
struct GroupsRead {
    QList<PermissionsSettingsUI::Group> groups;
    QStringList failures; // why a part of the list is missing
};

// Runs on a worker and touches no widget. The two requests are independent: if one fails, the
// groups of the other are still returned with a line naming the missing part. Role groups come
// first, so they head the combo box.
GroupsRead read_groups()
{
    GroupsRead read;
    const servcon::ApiReply roles =
        servcon::send_request("GET", QStringLiteral("settings/permissions/roles")).expect(servcon::Expect::Object);
    // Without the stored trees the role groups would show everything allowed,
    // and a save would grant it: they are left out until they can be read.
    if (roles.ok) {
        const QJsonObject trees = roles.object().value(QStringLiteral("roles")).toObject();
        for (const RoleGroup& r : kRoleGroups) {
            PermissionsSettingsUI::Group g;
            g.id = QStringLiteral("system_") + QLatin1String(r.role);
            g.name = QString::fromUtf8(r.label);
            // A role missing from a good answer gets an empty tree here, which the editor shows as
            // everything allowed. That differs from a failed request, where the role is not
            // listed.
            g.permissions = trees.value(QLatin1String(r.role)).toObject();
            g.role_group = true;
            read.groups.append(g);
        }
    } else {
        read.failures << quendal::tr("System-Gruppen: {0}").replace(QStringLiteral("{0}"), roles.error());
    }
    // A failed read is said as such, never shown as a practice without groups.
    const servcon::ApiReply custom =
        servcon::send_request("GET", QStringLiteral("settings/usergroups/")).expect(servcon::Expect::Array);
    if (custom.ok) {
        for (const QJsonValue& v : custom.value.toArray()) {
            const QJsonObject o = v.toObject();
            PermissionsSettingsUI::Group g;
            g.raw_id = o.value(QStringLiteral("id"));
            g.id = id_text(g.raw_id);
            g.name = o.value(QStringLiteral("name")).toString();
            g.description = o.value(QStringLiteral("description")).toString();
            g.permissions = o.value(QStringLiteral("permissions")).toObject();
            read.groups.append(g);
        }
    } else {
        read.failures << quendal::tr("Benutzergruppen: {0}").replace(QStringLiteral("{0}"), custom.error());
    }
    return read;
}

// A group's rights for the save helper: one field per right of the editor,
// and the stored tree under "tree" so that a write keeps what the editor
// does not show.
const QString kTree = QStringLiteral("tree");

// Flattens a stored tree. {"tabs": {"chat": false}} becomes "tabs.chat": false, true for the other
// 27 rights, and the original under "tree". The keys of the rights all contain a dot, so none can
// collide with "tree".
QJsonObject rights_of(const QJsonObject& tree)
{
    QJsonObject out{{kTree, tree}};
    for (const QString& key : permissions::leaf_keys())
        out.insert(key, permissions::get_permission_value(tree, key));
    return out;
}

// The reverse of rights_of. It starts from the stored tree and lays each boolean over it, so keys
// unknown to the editor survive. Unchanged rights are written too: one that was absent, and so
// read as allowed, becomes an explicit true.
QJsonObject tree_of(const QJsonObject& rights)
{
    QJsonObject tree = rights.value(kTree).toObject();
    for (auto it = rights.begin(); it != rights.end(); ++it)
        if (it.key() != kTree && it.value().isBool())
            permissions::set_permission_value(tree, it.key(), it.value().toBool());
    return tree;
}

// Gives the save helper a label and a wording for each right, so that a value can be named as
// "erlaubt" or "nicht erlaubt". The "tree" field is left out because it is no right of its own.
edit::Fields rights_fields()
{
    edit::Fields out;
    const auto shown = [](const QJsonValue& v) { return v.toBool() ? quendal::tr("erlaubt") : quendal::tr("nicht erlaubt"); };
    for (const permissions::Category& c : permissions::get_permissions_structure())
        for (const permissions::Entry& e : c.entries)
            for (const permissions::Leaf& l : e.leaves)
                out.append({QString::fromLatin1(l.key), l.label, shown});
    return out;
}

// The group's rights read again, written whole (the tree is one value on
// the server) with the changes laid onto the tree as stored.
std::optional<edit::Route> rights_route(const PermissionsSettingsUI::Group& group)
{
    // The lambdas hold copies of the role or id, never a reference to the group or the page, so
    // the route stays valid after this function returns.
    edit::Route route;
    route.whole = true;
    if (group.role_group) {
        // Cuts off the prefix read_groups put in front: "system_arzt" gives "arzt". Both places
        // must use the same prefix.
        const QString role = group.id.mid(int(qstrlen("system_")));
        route.read = [] {
            return servcon::send_request("GET", QStringLiteral("settings/permissions/roles")).expect(servcon::Expect::Object);
        };
        route.unwrap = [role](const QJsonValue& answer) {
            // A role without a stored tree has everything allowed, as shown.
            return rights_of(answer.toObject().value(QStringLiteral("roles")).toObject().value(role).toObject());
        };
        route.write = [role](const QJsonObject& rights) {
            return servcon::send_request("PUT", QStringLiteral("settings/permissions/roles/") + encode_segment(role),
                                         QJsonValue(QJsonObject{{QStringLiteral("permissions"), tree_of(rights)}}));
        };
        return route;
    }
    bool numeric = false;
    const qint64 id = group.id.toLongLong(&numeric);
    // Own groups are addressed by number. An id such as "12" gives a route; an empty or
    // non-numeric one gives none, and save_permissions then reports the failure without sending
    // anything.
    if (!numeric)
        return std::nullopt;
    route.read = [] { return servcon::send_request("GET", QStringLiteral("settings/usergroups/")).expect(servcon::Expect::Array); };
    // The answer is the list of groups, so the wanted one is picked by its id.
    route.unwrap = [id](const QJsonValue& list) {
        for (const QJsonValue& v : list.toArray())
            if (v.toObject().value(QStringLiteral("id")).toInteger(-1) == id)
                return rights_of(v.toObject().value(QStringLiteral("permissions")).toObject());
        // The group is no longer in the list. This must stay an empty object: rights_of on an
        // empty tree would instead describe a group with everything allowed.
        return QJsonObject();
    };
    // Only the rights: name and description are the group dialog's.
    route.write = [id](const QJsonObject& rights) {
        return servcon::send_request("PATCH", QStringLiteral("settings/usergroups/") + QString::number(id),
                                     QJsonValue(QJsonObject{{QStringLiteral("permissions"), tree_of(rights)}}));
    };
    return route;
}

} // namespace

PermissionsSettingsUI::PermissionsSettingsUI(QWidget* parent, const QVariantMap& args)
    : QWidget(parent), look_(settings_host::look(args))
{
    auto* outer = new QVBoxLayout(this);
    auto* heading = new QLabel(quendal::tr("Berechtigungsverwaltung"), this);
    heading->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: bold;"));
    outer->addWidget(heading);
    auto* note = new QLabel(quendal::tr("Legen Sie fest, welche Funktionen jede Gruppe sehen und verwenden darf."), this);
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color: grey;"));
    outer->addWidget(note);

    auto* row = new QHBoxLayout();
    auto* label = new QLabel(quendal::tr("Gruppe:"), this);
    label->setFixedWidth(100);
    groups_box_ = new QComboBox(this);
    groups_box_->setObjectName(QStringLiteral("permissionGroup"));
    connect(groups_box_, &QComboBox::currentIndexChanged, this, &PermissionsSettingsUI::on_group_changed);
    row->addWidget(label);
    row->addWidget(groups_box_, 1);
    outer->addLayout(row);
    load_status_ = failure_label(this);
    outer->addWidget(load_status_);
    guard_wheel(this);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    categories_ = new QWidget(scroll);
    categories_layout_ = new QVBoxLayout(categories_);
    // The stretch keeps the categories at the top and must remain the last item:
    // load_permissions_for_group clears everything before it and inserts in front of it.
    categories_layout_->addStretch();
    scroll->setWidget(categories_);
    outer->addWidget(scroll, 1);

    save_ = new QPushButton(quendal::tr("Speichern"), this);
    save_->setObjectName(QStringLiteral("savePermissions"));
    save_->setStyleSheet(QStringLiteral("QPushButton { background: #4CAF50; color: white; font-weight: bold;"
                                        " padding: 6px 18px; border-radius: 4px; }"
                                        " QPushButton:hover { background: #45a049; }"
                                        " QPushButton:disabled { background: #9e9e9e; }"));
    // Stays off until the first load has answered, since there is no group to save before that.
    save_->setEnabled(false);
    connect(save_, &QPushButton::clicked, this, &PermissionsSettingsUI::save_permissions);
    outer->addWidget(save_, 0, Qt::AlignRight);

    // Comes last because the answer fills the combo box, status label and button created above.
    load_groups();
}

const QList<permissions::Category>& PermissionsSettingsUI::get_permissions_structure()
{
    return permissions::get_permissions_structure();
}

bool PermissionsSettingsUI::get_permission_value(const QJsonObject& tree, const QString& key)
{
    return permissions::get_permission_value(tree, key);
}

void PermissionsSettingsUI::set_permission_value(QJsonObject& tree, const QString& key, bool value)
{
    permissions::set_permission_value(tree, key, value);
}

void PermissionsSettingsUI::load_groups()
{
    // The page can be closed while the worker is reading. The guarded pointer is then null and the
    // answer is dropped before any widget is touched.
    QPointer<PermissionsSettingsUI> self(this);
    WorkerKeeper::instance().run<GroupsRead>(this, [] { return read_groups(); }, [self](GroupsRead read) {
        if (!self)
            return;
        self->load_status_->setText(
            read.failures.isEmpty()
                ? QString()
                : quendal::tr("Nicht geladen:") + QLatin1Char('\n') + read.failures.join(QLatin1Char('\n')));
        self->load_status_->setVisible(!read.failures.isEmpty());
        self->groups_ = read.groups;
        // Clearing and refilling the box would emit index changes and rebuild the check boxes in
        // between. With the signals blocked, the one call to on_group_changed below does it once,
        // after groups_ and the box agree.
        const QSignalBlocker block(self->groups_box_);
        self->groups_box_->clear();
        for (const Group& g : std::as_const(self->groups_))
            self->groups_box_->addItem(g.name);
        self->groups_box_->setCurrentIndex(self->groups_.isEmpty() ? -1 : 0);
        self->on_group_changed(self->groups_box_->currentIndex());
        self->loaded_ = true;
        self->save_->setEnabled(true);
        Q_EMIT self->groups_loaded();
    });
}

// An index outside the list, such as the -1 of an empty combo box, loads an empty group, which
// clears the check boxes.
void PermissionsSettingsUI::on_group_changed(int index)
{
    if (index >= 0 && index < groups_.size())
        load_permissions_for_group(groups_.at(index));
    else
        load_permissions_for_group(Group{});
}

void PermissionsSettingsUI::load_permissions_for_group(const Group& group)
{
    // Stops at one item to spare the stretch. Taking an item out of the layout deletes neither it
    // nor its widget, so both are deleted here. The widget goes at once rather than later, because
    // shown_rights searches the children and would otherwise still find the previous group's
    // boxes.
    while (categories_layout_->count() > 1) {
        QLayoutItem* item = categories_layout_->takeAt(0);
        delete item->widget();
        delete item;
    }
    // Only the empty placeholder group has neither id nor name; a group that merely lacks a name
    // is still shown.
    if (group.id.isEmpty() && group.name.isEmpty())
        return;
    int at = 0;
    for (const permissions::Category& c : get_permissions_structure())
        categories_layout_->insertWidget(at++, create_category_group(c, group.permissions));
    // Has to follow the loop, since shown_rights reads the boxes just built. It also starts the
    // edit afresh for this group, with the stored rights beside what the boxes show.
    edit_.open(rights_of(group.permissions), shown_rights());
}

// Reads the boxes into the flat form of rights_of, without "tree". The search goes through nested
// children, so it reaches the boxes inside each category.
QJsonObject PermissionsSettingsUI::shown_rights() const
{
    QJsonObject out;
    for (const QCheckBox* check : categories_->findChildren<QCheckBox*>()) {
        const QString key = check->property(kKeyProperty).toString();
        if (!key.isEmpty())
            out.insert(key, check->isChecked());
    }
    return out;
}

QGroupBox* PermissionsSettingsUI::create_category_group(const permissions::Category& category, const QJsonObject& tree)
{
    // The title as a label inside the box: a group box's own title is cut
    // after the emoji, whose width the style measures short.
    auto* box = new QGroupBox(categories_);
    auto* layout = new QVBoxLayout(box);
    auto* title = new QLabel(QString::fromUtf8(category.icon) + QLatin1Char(' ') + QString::fromUtf8(category.label), box);
    title->setObjectName(QStringLiteral("categoryTitle"));
    title->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 14px;"));
    layout->addWidget(title);
    create_permission_items(layout, box, category.entries, tree);
    return box;
}

// Builds the boxes for one category in table order. An entry with an empty heading adds only its
// leaf; the others get a sub-heading above their leaves.
void PermissionsSettingsUI::create_permission_items(QVBoxLayout* layout, QWidget* box,
                                                    const QList<permissions::Entry>& entries, const QJsonObject& tree)
{
    for (const permissions::Entry& e : entries) {
        if (!e.heading.isEmpty()) {
            auto* heading = new QLabel(QStringLiteral("  ") + e.heading, box);
            heading->setObjectName(QStringLiteral("subHeading"));
            heading->setStyleSheet(QStringLiteral("font-weight: bold; color: #555;"));
            layout->addWidget(heading);
        }
        for (const permissions::Leaf& l : e.leaves) {
            const QString icon = QString::fromUtf8(l.icon);
            auto* check = new QCheckBox(icon.isEmpty() ? QStringLiteral("  ") + l.label
                                                       : QStringLiteral("  ") + icon + QLatin1Char(' ') + l.label,
                                        box);
            // The property is the only link from a box back to its right. Both collecting methods
            // skip boxes without it.
            check->setProperty(kKeyProperty, QString::fromLatin1(l.key));
            check->setChecked(get_permission_value(tree, QString::fromLatin1(l.key)));
            layout->addWidget(check);
        }
    }
}

// Gives the nested form and starts from an empty tree, so it holds only the rights shown under
// this widget. Saving uses shown_rights and tree_of instead, which keep the other stored keys.
QJsonObject PermissionsSettingsUI::collect_permissions_from_widget(const QWidget* widget) const
{
    QJsonObject tree;
    for (const QCheckBox* check : widget->findChildren<QCheckBox*>()) {
        const QString key = check->property(kKeyProperty).toString();
        if (!key.isEmpty())
            set_permission_value(tree, key, check->isChecked());
    }
    return tree;
}

void PermissionsSettingsUI::save_permissions()
{
    const int index = groups_box_->currentIndex();
    if (index < 0 || index >= groups_.size()) {
        settings_host::show_message(this, quendal::tr("Fehler"), quendal::tr("Keine Gruppe ausgewählt."),
                                    QStringLiteral("critical"));
        return;
    }
    // A copy, because groups_ can be replaced by a reload while the save is running.
    const Group group = groups_.at(index);
    const std::optional<edit::Route> route = rights_route(group);
    // Shared by a group without a route and by a failed write, so both show the same message.
    const auto refused = [this] {
        settings_host::show_message(this, quendal::tr("Fehler"),
                                    quendal::tr("Die Berechtigungen konnten nicht gespeichert werden.\n"
                                                "Möglicherweise ist der Server noch nicht auf dem nötigen Stand."),
                                    QStringLiteral("critical"));
    };
    if (!route) {
        refused();
        Q_EMIT save_finished(false);
        return;
    }
    // Only the rights changed here go onto the group's rights as stored:
    // a colleague's change of another right stays.
    save_->setEnabled(false);
    groups_box_->setEnabled(false); // the edit belongs to the group shown
    edit_.describe(rights_fields());
    // The state of the boxes is taken at this moment and handed over together with the route. The
    // rest runs in the callback once the outcome is known.
    edit_.save_async(this, shown_rights(), *route, {}, [this, index, group, refused](const edit::Outcome& out) {
        save_->setEnabled(true);
        groups_box_->setEnabled(true);
        // A reload during the save may have shortened or reordered the list. If index was 4 and
        // only three groups remain, or another id now stands there, the record must not be put
        // onto that entry.
        const bool same = index < groups_.size() && groups_.at(index).id == group.id;
        switch (out.result) {
        case edit::Result::Saved:
        case edit::Result::Unchanged:
            // An unchanged save shows the same success message, but nothing was written, so the
            // kept rights and the permission cache are left as they are.
            if (out.result == edit::Result::Saved) {
                if (same)
                    groups_[index].permissions = tree_of(out.record);
                config::reset_permission_cache();
            }
            settings_host::show_message(this, quendal::tr("Erfolg"),
                                        quendal::tr("Berechtigungen gespeichert.\n\nSie gelten für die betroffenen "
                                                    "Benutzer ab dem nächsten Start von {app}."));
            Q_EMIT save_finished(true);
            return;
        case edit::Result::Reload:
            if (same) {
                // Takes over the rights the helper handed back and rebuilds the boxes from them,
                // which also opens a new edit on that state. It still counts as not saved, so the
                // signal below reports false.
                groups_[index].permissions = tree_of(out.record);
                load_permissions_for_group(groups_.at(index));
            }
            break;
        case edit::Result::Failed:
            // The log gets the actual reason, while the user sees the general message.
            permissions_page_log().warning(QStringLiteral("Berechtigungen nicht gespeichert: %1").arg(out.reply.error()));
            refused();
            break;
        case edit::Result::Unknown: // may have arrived: said so, the boxes stay as set
            settings_host::show_message(this, quendal::tr("Warnung"), out.reply.error(), QStringLiteral("warning"));
            break;
        default: // cancelled, or deleted (said so): the boxes stay as set
            break;
        }
        // Saved and unchanged outcomes have returned above, so each outcome emits the signal once.
        Q_EMIT save_finished(false);
    });
}

} // namespace quendal
