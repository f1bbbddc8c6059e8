#include "administration/usergroups/usergroups_page.h"

#include "administration/usergroups/usergroup_dialog.h"
#include "administration/usergroups/usergroup_rules.h"
#include "administration/users/user_admin.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/ui/dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace quendal {

namespace {

const Logger& usergroups_page_log()
{
    static const Logger l("quendal.usergroups");
    return l;
}

struct GroupsRead {
    QJsonArray users;
    QJsonArray custom;
};

QPushButton* round_button(const QString& text, const QString& tip, const QString& colours, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setFixedSize(36, 36);
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    b->setStyleSheet(QStringLiteral("QPushButton { border-radius: 18px; font-size: 16px; %1 }").arg(colours));
    return b;
}

} // namespace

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
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("groupList"));
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    v->addWidget(list_, 1);
    load_groups();
}

void UserGroupsSettingsUI::load_groups()
{
    const quint64 token = load_token_.next();
    QPointer<UserGroupsSettingsUI> self(this);
    WorkerKeeper::instance().run<GroupsRead>(
        this,
        [] {
            GroupsRead r;
            const servcon::Outcome users = servcon::send_request("GET", QStringLiteral("users/all"));
            if (users.ok())
                r.users = users.response->json().value_or(QJsonValue()).toArray();
            const servcon::Outcome custom = servcon::send_request("GET", QStringLiteral("settings/usergroups/"));
            if (custom.ok())
                r.custom = custom.response->json().value_or(QJsonValue()).toArray();
            return r;
        },
        [self, token](GroupsRead r) {
            if (!self || !self->load_token_.is_current(token))
                return;
            self->list_->clear();
            self->load_system_groups(r.users);
            for (const QJsonValue& g : std::as_const(r.custom))
                if (!g.toObject().value(QStringLiteral("is_role_group")).toBool())
                    self->add_group_to_list(g.toObject(), false);
            self->loaded_ = true;
            Q_EMIT self->groups_loaded();
        });
}

void UserGroupsSettingsUI::load_system_groups(const QJsonArray& users)
{
    for (const QJsonValue& g : usergroups::role_groups(users))
        add_group_to_list(g.toObject(), true);
}

void UserGroupsSettingsUI::add_group_to_list(const QJsonObject& group, bool is_system)
{
    auto* row = new QWidget(list_);
    auto* h = new QHBoxLayout(row);
    auto* column = new QWidget(row);
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* texts = new QVBoxLayout(column);
    texts->setContentsMargins(0, 0, 0, 0);
    auto* name = new QLabel(group.value(QStringLiteral("name")).toString(), row);
    name->setTextFormat(Qt::PlainText);
    name->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
    texts->addWidget(name);
    const QString description = group.value(QStringLiteral("description")).toString();
    if (!description.isEmpty()) {
        auto* d = new QLabel(description, row);
        d->setTextFormat(Qt::PlainText);
        d->setWordWrap(true);
        d->setMaximumWidth(400);
        d->setMinimumWidth(qMin(400, d->fontMetrics().horizontalAdvance(description) + 8));
        d->setStyleSheet(QStringLiteral("font-size: 13px; font-style: italic;"));
        texts->addWidget(d);
    }
    const int count = int(usergroups::member_ids(group.value(QStringLiteral("members"))).size());
    texts->addWidget(new QLabel(QStringLiteral("%1 Mitglied(er)").arg(count), row));
    h->addWidget(column, 1);
    if (is_system) {
        auto* lock = new QLabel(quendal::tr("🔒 System"), row);
        lock->setToolTip(quendal::tr("System-Gruppen können nicht bearbeitet oder gelöscht werden"));
        h->addWidget(lock);
    } else {
        auto* edit = round_button(QStringLiteral("✏️"), quendal::tr("Bearbeiten"), QString(), row);
        auto* del = round_button(QStringLiteral("🗑️"), quendal::tr("Löschen"),
                                 QStringLiteral("background: #d32f2f; color: white; } QPushButton:hover { background: #b71c1c;"),
                                 row);
        connect(edit, &QPushButton::clicked, this, [this, group] { edit_group(group); });
        connect(del, &QPushButton::clicked, this, [this, group] { delete_group(group); });
        h->addWidget(edit);
        h->addWidget(del);
    }
    auto* item = new QListWidgetItem(list_);
    item->setData(Qt::UserRole, group);
    item->setSizeHint(QSize(600, usergroups::row_height(description)));
    list_->setItemWidget(item, row);
}

void UserGroupsSettingsUI::add_group()
{
    UserGroupDialog dialog(this);
    if (dialogs::run_modal(&dialog) == QDialog::Accepted)
        save_new_group(dialog.get_group_data());
}

void UserGroupsSettingsUI::edit_group(const QJsonObject& group)
{
    const std::optional<qint64> id = useradmin::id_of(group.value(QStringLiteral("id")));
    if (!id)
        return;
    UserGroupDialog dialog(this, group);
    if (dialogs::run_modal(&dialog) == QDialog::Accepted)
        update_group(*id, dialog.get_group_data());
}

void UserGroupsSettingsUI::save_new_group(const QJsonObject& data)
{
    write(Write::Create, QStringLiteral("POST"), QStringLiteral("settings/usergroups"), data);
}

void UserGroupsSettingsUI::update_group(qint64 id, const QJsonObject& data)
{
    write(Write::Update, QStringLiteral("PATCH"), QStringLiteral("settings/usergroups/") + QString::number(id), data);
}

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
            try {
                // A deletion answered 204 (no body) succeeds as well as one answered 200.
                const bool ok = kind == Write::Delete ? servcon::delete_jsondata(path).has_value()
                                                      : servcon::send_request(method.toLatin1(), path, body).ok();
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
                    usergroups_page_log().warning(QStringLiteral("Gruppe nicht geändert: %1").arg(r.error));
                    text = (kind == Write::Create   ? quendal::tr("Fehler beim Speichern: {0}")
                            : kind == Write::Update ? quendal::tr("Fehler beim Aktualisieren: {0}")
                                                    : quendal::tr("Fehler beim Löschen: {0}"))
                               .replace(QStringLiteral("{0}"), r.error);
                }
                settings_host::show_message(self, quendal::tr("Fehler"), text, QStringLiteral("critical"));
            }
            Q_EMIT self->change_finished(r.outcome == Done);
        });
}

} // namespace quendal
