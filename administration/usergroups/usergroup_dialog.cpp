/*
 * Form for creating or editing a user group. Name and description are filled at once, while the
 * member boxes follow when a worker has fetched the user list; until then saving is disabled.
 * Saving takes one of three ways, depending on the setters called before: it edits through a
 * route, creates through a function, or just accepts the dialog. The edit needs a starting state
 * that includes the members, so it is opened once both the route and the boxes are there, in
 * whichever order they come.
 */
#include "administration/usergroups/usergroup_dialog.h"

#include "administration/usergroups/usergroup_rules.h"
#include "administration/users/user_admin.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/ui/confirmed_save.h"
#include "core/net/servcon.h"
#include "core/worker_keeper.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quendal {

namespace {

// The flag tells a failed request from a user list that is really empty.
struct UsersRead {
    QJsonArray users;
    bool read = false;
};

} // namespace

// An empty group object means a new group; this changes the title, and the fields start empty.
UserGroupDialog::UserGroupDialog(QWidget* parent, const QJsonObject& group) : unsaved::InputDialog(parent), group_(group)
{
    setWindowTitle(group.isEmpty() ? quendal::tr("Neue Gruppe") : quendal::tr("Gruppe bearbeiten"));
    setMinimumSize(600, 500);
    auto* v = new QVBoxLayout(this);
    v->addWidget(new QLabel(quendal::tr("Gruppenname:"), this));
    name_ = new QLineEdit(this);
    name_->setObjectName(QStringLiteral("groupName"));
    v->addWidget(name_);
    v->addWidget(new QLabel(quendal::tr("Beschreibung:"), this));
    description_ = new QPlainTextEdit(this);
    description_->setObjectName(QStringLiteral("groupDescription"));
    description_->setMaximumHeight(80);
    v->addWidget(description_);
    v->addWidget(new QLabel(quendal::tr("Mitglieder:"), this));
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* inner = new QWidget(scroll);
    members_layout_ = new QVBoxLayout(inner);
    members_note_ = new QLabel(quendal::tr("Benutzer werden geladen …"), inner);
    members_layout_->addWidget(members_note_);
    members_layout_->addStretch();
    scroll->setWidget(inner);
    v->addWidget(scroll, 1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"), this);
    save_ = new QPushButton(quendal::tr("Speichern"), this);
    save_->setDefault(true);
    // Enabled by fill_users only. Saving earlier would send an empty member list, as no box exists
    // yet.
    save_->setEnabled(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, &UserGroupDialog::save);
    buttons->addWidget(cancel);
    buttons->addWidget(save_);
    v->addLayout(buttons);

    name_->setText(group.value(QStringLiteral("name")).toString());
    description_->setPlainText(group.value(QStringLiteral("description")).toString());
    load_group_data();
    watch_user_edits();
}

// The function turns the form's data into the request to create the group; the failure text
// becomes the first line of the error message, above the server's error.
void UserGroupDialog::set_creation(Make make, const QString& failure)
{
    make_ = std::move(make);
    failure_ = failure;
}

void UserGroupDialog::set_route(const edit::Route& route, const QString& failure)
{
    route_ = route;
    // Only has to be non-empty, so that save() does not take its plain accept path. It is not
    // called, because the route branch returns first.
    make_ = [](const QJsonObject&) { return edit::Creation{}; }; // the route writes
    failure_ = failure;
    // If the users are still loading, fill_users opens the edit later, when the boxes can report
    // the members.
    if (users_loaded_)
        edit_.open(group_, get_group_data());
}

// Puts a stored group into the form and makes it the new starting state of the edit. The boxes are
// set before open, so that the form data passed along already matches the stored members.
void UserGroupDialog::show_group(const QJsonObject& stored)
{
    group_ = stored;
    name_->setText(stored.value(QStringLiteral("name")).toString());
    description_->setPlainText(stored.value(QStringLiteral("description")).toString());
    const QList<qint64> members = usergroups::member_ids(stored.value(QStringLiteral("members")));
    for (QCheckBox* box : std::as_const(boxes_))
        box->setChecked(members.contains(box->property("user_id").toLongLong()));
    edit_.open(group_, get_group_data());
}

// Gives readable names for a list of ids. An id without a box is shown as its number.
QString UserGroupDialog::member_names(const QJsonValue& ids) const
{
    QStringList names;
    for (const qint64 id : usergroups::member_ids(ids)) {
        QString name = QString::number(id);
        // The box text carries doubled ampersands, so they are turned back: "A && B" is returned
        // as "A & B".
        for (const QCheckBox* box : boxes_)
            if (box->property("user_id").toLongLong() == id)
                name = box->text().replace(QStringLiteral("&&"), QStringLiteral("&"));
        names << name;
    }
    return names.join(QStringLiteral(", "));
}

void UserGroupDialog::save()
{
    // With neither setter called, the dialog sends nothing and just closes as accepted.
    if (!make_) {
        accept();
        return;
    }
    // Set through the busy callbacks below; keeps a second save from starting while one is
    // running.
    if (busy_)
        return;
    // The member field has its own formatter, as its raw value is a list of ids that would mean
    // nothing to the user.
    if (route_) {
        const edit::Fields fields{
            {QStringLiteral("name"), quendal::tr("Gruppenname")},
            {QStringLiteral("description"), quendal::tr("Beschreibung")},
            {QStringLiteral("members"), quendal::tr("Mitglieder"), [this](const QJsonValue& ids) { return member_names(ids); }}};
        dialogs::accept_when_edited(
            this, edit_, get_group_data(), *route_, fields,
            [this](bool busy) {
                busy_ = busy;
                save_->setEnabled(!busy);
            },
            [this](const QJsonObject& stored) { show_group(stored); },
            [this](const servcon::ApiReply& reply) {
                msg::critical(this, quendal::tr("Fehler"), failure_ + QLatin1Char('\n') + reply.error());
            });
        return;
    }
    // On failure the error is shown over the dialog, and the entered data remains in the form.
    dialogs::accept_when_created(
        this, make_(get_group_data()),
        [this](bool busy) {
            busy_ = busy;
            save_->setEnabled(!busy);
        },
        [this](const servcon::ApiReply& reply) {
            msg::critical(this, quendal::tr("Fehler"), failure_ + QLatin1Char('\n') + reply.error());
        });
}

void UserGroupDialog::load_group_data()
{
    // The dialog may be closed before the answer arrives; the guarded pointer is then null and the
    // result is dropped. The worker function captures nothing and so touches no widget off the GUI
    // thread.
    QPointer<UserGroupDialog> self(this);
    WorkerKeeper::instance().run<UsersRead>(
        this,
        [] {
            UsersRead r;
            const servcon::ApiReply out =
                servcon::send_request("GET", QStringLiteral("users/all")).expect(servcon::Expect::Array);
            r.read = out.ok;
            r.users = out.value.toArray();
            return r;
        },
        [self](UsersRead r) {
            if (self)
                self->fill_users(r.users, r.read);
        });
}

// Builds one box per user and ticks the group's members. After a failed read the note stays
// visible with the error and saving remains disabled, but users_arrived is emitted in both cases,
// so whoever waits for it is not left hanging.
void UserGroupDialog::fill_users(const QJsonArray& users, bool read)
{
    if (!read) {
        members_note_->setText(quendal::tr("Die Benutzerliste konnte nicht geladen werden."));
        Q_EMIT users_arrived();
        return;
    }
    members_note_->hide();
    const QList<qint64> members = usergroups::member_ids(group_.value(QStringLiteral("members")));
    int at = 0;
    for (const QJsonValue& v : users) {
        const QJsonObject u = v.toObject();
        const std::optional<qint64> id = useradmin::id_of(u.value(QStringLiteral("id")));
        // A user without a usable id could not be sent as a member, so no box is made.
        if (!id)
            continue;
        // The ampersands are doubled after the whole label is put together, which covers the
        // deactivated mark too; member_names reverses this.
        auto* box = new QCheckBox(QStringLiteral("%1 %2 (%3)").arg(useradmin::value_text(u.value(QStringLiteral("prename"))),
                                                                  useradmin::value_text(u.value(QStringLiteral("name"))),
                                                                  useradmin::value_text(u.value(QStringLiteral("username"))))
                                          .append(useradmin::deactivated(u) ? useradmin::deactivated_mark() : QString())
                                      .replace(QLatin1Char('&'), QStringLiteral("&&")), // no mnemonic from a name
                                  members_layout_->parentWidget());
        // This property is the only link from a box back to its user; the form data, the names and
        // show_group all read it.
        box->setProperty("user_id", *id);
        box->setChecked(members.contains(*id));
        // Counting from 0 puts the boxes in list order ahead of the hidden note and the stretch.
        members_layout_->insertWidget(at++, box);
        boxes_.append(box);
    }
    // Set only after the last box is in place. Opening the edit earlier would record a starting
    // state with members missing.
    users_loaded_ = true;
    save_->setEnabled(true);
    if (route_)
        edit_.open(group_, get_group_data());
    Q_EMIT users_arrived();
}

// Members come in the order of the boxes, not of the stored group: with users 3, 5, 7 and stored
// members 7, 3 the result is 3, 7.
QJsonObject UserGroupDialog::get_group_data() const
{
    QJsonArray members;
    for (const QCheckBox* box : boxes_)
        if (box->isChecked())
            members.append(box->property("user_id").toLongLong());
    return QJsonObject{{QStringLiteral("name"), name_->text()},
                       {QStringLiteral("description"), description_->toPlainText()},
                       {QStringLiteral("members"), members}};
}

} // namespace quendal
