/*
 * Builds the user administration form (user list, edit fields, role, reminder account, mail cache
 * button) and carries out its loads, saves and deletions. Server requests run on workers whose
 * callbacks fill the widgets. A save goes from patch_user, which copies the widgets, through the
 * checks in run_save to save_edit or create_user, then to the reminder setting, and ends in a
 * message and save_finished. Whoever shows another record must set shown_, fill the form and call
 * open_edit together, because the next save is compared with that state. busy_ holds back a second
 * save or delete, while tokens drop late answers for the list and the detail.
 */
#include "administration/users/admin_tab.h"

#include "core/edit/create_once.h"

#include "administration/practice_pages/practice_pages.h"
#include "administration/users/user_admin.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/shell/appearance.h"
#include "core/wheel_guard.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace quendal {

namespace {

using useradmin::value_text;

const Logger& admin_tab_log()
{
    // A function-local static is built at the first call, and C++ makes that thread-safe, so the
    // worker started by patch_user may be the first caller.
    static const Logger l("quendal.useradmin");
    return l;
}

// `key` serves as the widget's object name, as its key in fields_ and, except for "password2", as
// the name in the request body. `label` is translated only when the form is built.
struct FieldDef {
    const char* key;
    const char* label;
};
// The order here is the order of the rows. A key that starts with "password" gets a hidden echo in
// the constructor; "password2" is compared in run_save but not sent.
const FieldDef kFields[] = {
    {"username", tr_noop("Nutzername")}, {"title", tr_noop("Titel")},     {"prename", tr_noop("Vorname")},
    {"name", tr_noop("Name")},           {"birthday", tr_noop("Geburtstag")}, {"number", tr_noop("Arztnummer")},
    {"email", tr_noop("E-Mail")},        {"phone", tr_noop("Telefon")},   {"mobil", tr_noop("Mobil")},
    {"fax", tr_noop("FAX")},             {"password", tr_noop("Passwort")},
    {"password2", tr_noop("Passwort wiederholen")},
};
// The fields a new user starts without ("Nutzername" to "FAX").
const char* const kDataFields[] = {"username", "title", "prename", "name", "birthday",
                                   "number",   "email", "phone",   "mobil", "fax"};

// Waits for the answer, so it belongs on a worker. toArray() turns any value that is no array into
// an empty one, which lets the caller loop without a check.
QJsonArray list_of(const char* endpoint)
{
    // The mail accounts offered for the reminder: none readable, none offered.
    return servcon::send_request("GET", QLatin1String(endpoint)).expect(servcon::Expect::Array).value.toArray();
}

// Shared wording for a check that could not be settled and for a request that came back with
// status 0.
QString no_answer()
{
    return quendal::tr("Keine Antwort vom Server");
}

// ---- saving: every check, then the write, on a worker

} // namespace

// Copy of the form taken before the worker starts. It travels by value through the whole save, so
// the worker code touches no widget and later typing does not alter a running save.
struct AdminTabUI::SaveInput {
    bool create = false;
    // Name in the record the form was filled from. Comparing it with the typed name is how
    // run_save notices a rename.
    QString shown_username;
    // Raw widget texts by field key, untrimmed and with "password2" included.
    QHash<QString, QString> fields;
    QString role;
    // False when the choice in the box was not changed; save_reminder_then then reports success
    // without a request.
    bool send_reminder = true;
    QJsonValue reminder; // the chosen account's reference, or null
};

// `kind` is handed on to show_message; the values used here are "information", "warning" and
// "critical".
struct AdminTabUI::Message {
    QString title;
    QString text;
    QString kind = QStringLiteral("information");
};

// Result type of two stages. run_save returns either a message that ends the save or `checked`
// with the body to write; after_write returns the final message and, on success, `saved`. The two
// flags are not set together.
struct AdminTabUI::SaveOutcome {
    Message message;
    bool saved = false;
    QJsonObject record; // of the user saved, read back
    // A user passed every check: `body` goes through the save helper (an
    // edit) or the creation helper (a new user).
    bool checked = false;
    QJsonObject body;
    // Taken from the stored record for an edit; stays 0 for a new user.
    qint64 id = 0;
};

namespace {

using SaveInput = AdminTabUI::SaveInput;
using SaveOutcome = AdminTabUI::SaveOutcome;

// What the form sends for its fields (the birthday as the server takes it).
QJsonObject form_body(const QHash<QString, QString>& fields, const QString& role)
{
    QJsonObject body;
    // Trimmed the same way as for check_name in run_save, so the name that was checked is the name
    // that is sent.
    body.insert(QStringLiteral("username"), fields.value(QStringLiteral("username")).trimmed());
    // Sent as typed and also when empty: a cleared field is a value to store, not a missing key.
    for (const char* key : {"title", "name", "prename", "email", "phone", "mobil", "fax"})
        body.insert(QLatin1String(key), fields.value(QLatin1String(key)));
    // An empty field is sent as 0, "12345" as the JSON number 12345, and a text that does not
    // convert, such as "12a", stays the string "12a".
    const QString number = fields.value(QStringLiteral("number")).trimmed();
    bool numeric = false;
    const qint64 n = number.toLongLong(&numeric);
    body.insert(QStringLiteral("number"), number.isEmpty() ? QJsonValue(0) : numeric ? QJsonValue(n) : QJsonValue(number));
    body.insert(QStringLiteral("birthday"),
                practice_pages::birthday_sent(fields.value(QStringLiteral("birthday")).trimmed()));
    body.insert(QStringLiteral("role"), role);
    // An empty password leaves the key out altogether. Since fill_form clears both password fields
    // before open_edit takes its baseline, a password typed later stands out as a new key.
    const QString password = fields.value(QStringLiteral("password"));
    if (!password.isEmpty())
        body.insert(QStringLiteral("password"), password);
    return body;
}

// The route, the baseline in fill_reminder and the description for the question all have to use
// this same key, or a save would compare different things.
const QString kReminderKey = QStringLiteral("task_reminder_email_account");

// The setting names the mail account by its id, never with its user name or
// password; a value stored whole by an older client still gives its id.
QJsonValue reminder_ref(const QJsonValue& stored)
{
    // Starts as JSON null, so a bool or an array, which match neither branch, end as "no account".
    // For example {"id": 7, "user": "x"} gives {"id": 7}, the plain value 7 gives {"id": 7} too,
    // and true gives null.
    QJsonValue id;
    if (stored.isObject())
        id = stored.toObject().value(QStringLiteral("id"));
    else if (stored.isDouble() || stored.isString())
        id = stored;
    // An object without "id" yields Undefined here, which is a different state from Null and needs
    // its own test.
    if (id.isUndefined() || id.isNull() || value_text(id).isEmpty())
        return QJsonValue(QJsonValue::Null);
    return QJsonObject{{QStringLiteral("id"), id}};
}

// Read and write steps for the reminder setting in the form the save helper takes. The lambdas run
// after this function has returned, so `read` holds its own copy of the path.
edit::Route reminder_route()
{
    const QString path = QStringLiteral("settings/config/task_reminder");
    edit::Route route;
    route.read = [path] { return servcon::send_request("GET", path).expect(servcon::Expect::Object); };
    // An unset setting is a record too, not one deleted.
    route.unwrap = [](const QJsonValue& v) {
        // An unset setting becomes {account: null, "read": true}. The baseline in fill_reminder
        // and the value in save_reminder_then carry the same "read" marker, so the marker itself
        // does not count as a change.
        return QJsonObject{{kReminderKey, reminder_ref(v.toObject().value(kReminderKey))},
                           {QStringLiteral("read"), true}};
    };
    route.unwrap_keeps_version = true;
    route.write = [](const QJsonObject& body) {
        const servcon::ApiReply posted =
            servcon::send_request("POST", QStringLiteral("settings/config/task_reminder"), QJsonValue(body));
        // PATCH follows only a definite refusal of the POST. With an unknown outcome the POST may
        // have been stored, and 412 (Precondition Failed) says the stored state is not the
        // expected one, so a second write could overwrite somebody else's value. A 409, for
        // instance, does go on to PATCH.
        if (posted.ok || posted.unknown() || posted.http_status == 412)
            return posted;
        return servcon::send_request("PATCH", QStringLiteral("settings/config/task_reminder"), QJsonValue(body));
    };
    return route;
}

// The form's fields in its order, for the question; the password hidden.
edit::Fields user_fields()
{
    // Holds the same keys as form_body; keep the two in step. An optional third member turns the
    // raw value into display text: the birthday goes back to its shown form, and the password
    // becomes a fixed row of dots that gives away neither its text nor its length.
    return {{QStringLiteral("username"), quendal::tr("Username")},
            {QStringLiteral("title"), quendal::tr("Titel")},
            {QStringLiteral("prename"), quendal::tr("Vorname")},
            {QStringLiteral("name"), quendal::tr("Name")},
            {QStringLiteral("number"), quendal::tr("Nummer")},
            {QStringLiteral("birthday"), quendal::tr("Geburtstag"),
             [](const QJsonValue& v) { return practice_pages::birthday_shown(value_text(v)); }},
            {QStringLiteral("email"), quendal::tr("E-Mail")},
            {QStringLiteral("phone"), quendal::tr("Telefon")},
            {QStringLiteral("mobil"), quendal::tr("Mobil")},
            {QStringLiteral("fax"), quendal::tr("Fax")},
            {QStringLiteral("role"), quendal::tr("Rolle")},
            {QStringLiteral("password"), quendal::tr("Passwort"), [](const QJsonValue&) { return QStringLiteral("••••••"); }}};
}

// The message after the write: the reminder setting saved beside it, the
// record read back.
SaveOutcome after_write(const SaveInput& in, const servcon::ApiReply& written, bool wrote, bool reminder_saved)
{
    SaveOutcome result;
    // Needs both flags: an unchanged form arrives with `wrote` false and has altered no user.
    if (wrote && written.ok)
        useradmin::forget_user_lists();
    const QString title = in.create ? quendal::tr("Nutzer") : quendal::tr("Userupdate");
    // Has to be tested before the plain failure below, which a write without an answer would match
    // as well.
    if (wrote && !written.ok && written.unknown()) {
        // No answer: the creation helper's look said what it found (not
        // there, or unclear); never "Fehler" in front of a user that may exist.
        result.message = {title, written.error(), QStringLiteral("warning")};
        return result;
    }
    if (wrote && !written.ok) {
        // The server's detail of a refusal; what else went wrong in the
        // request layer's words (a proxy's page confirms nothing).
        const QString reason = written.http_status >= 400 ? useradmin::answer_text(written.http_status, written.raw)
                                                          : written.error();
        result.message = {title, quendal::tr("Beim speichern trat ein Fehler auf:\n") + reason, QStringLiteral("critical")};
        return result;
    }
    // Reached by a confirmed write and also by an edit in which nothing had changed, so pressing
    // save on an untouched form reports success.
    result.saved = true;
    // Also true when the reminder choice was left alone. The user record is stored in each of
    // these three cases; only the wording and the kind differ.
    if (reminder_saved)
        result.message = {title, quendal::tr("Änderungen erfolgreich gespeichert!"), QStringLiteral("information")};
    else if (in.create)
        result.message = {title, quendal::tr("Nutzer erstellt, aber Task-Reminder Einstellung konnte nicht gespeichert werden."),
                          QStringLiteral("warning")};
    else
        result.message = {title,
                          quendal::tr("Benutzerdaten gespeichert, aber Task-Reminder Einstellung konnte nicht gespeichert werden."),
                          QStringLiteral("warning")};
    // Reads the user back under the name just sent. If that read finds nobody or stays unsettled,
    // `record` remains empty, and saved() keeps the typed fields instead of filling the form from
    // nothing.
    const useradmin::NameCheck saved = useradmin::check_name(in.fields.value(QStringLiteral("username")).trimmed());
    if (saved.kind == useradmin::NameCheck::Taken)
        result.record = saved.record;
    return result;
}

// Runs the checks in order and stops at the first that fails. It writes nothing itself: a passed
// form comes back as `checked` with its body, and save_edit does the writing. It waits for server
// answers, so it must stay on a worker.
SaveOutcome run_save(const SaveInput& in)
{
    // Leaves `checked` and `saved` false, which sends the outcome straight to saved(): message,
    // busy state released, form left as typed.
    const auto stop = [](const QString& title, const QString& text, const char* kind = "warning") {
        SaveOutcome o;
        o.message = {title, text, QLatin1String(kind)};
        return o;
    };
    // Surrounding spaces do not count, so a name of blanks is refused like an empty one.
    const QString name = in.fields.value(QStringLiteral("username")).trimmed();
    if (name.isEmpty())
        return stop(quendal::tr("Username"), quendal::tr("Bitte geben Sie einen Nutzernamen ein."));

    // 1.-2. Whose name it is.
    const useradmin::NameCheck check = useradmin::check_name(name);
    // Without an answer the name is neither free nor taken, and treating it as either could create
    // a duplicate or hit the wrong user.
    if (check.kind == useradmin::NameCheck::Unsettled)
        return stop(quendal::tr("Fehler"), no_answer(), "critical");
    // Stays empty for a new user. The stored role is then empty too, and the check for the last
    // administrator below does not apply.
    QJsonObject existing;
    // Example for an edit of "anna": typing "berta" stops with "already in use" if berta exists
    // and with "names cannot be changed here" if not; leaving "anna" goes on if she is found and
    // stops if she has been removed. A new user goes on only when the name is free.
    if (in.create) {
        if (check.kind == useradmin::NameCheck::Taken)
            return stop(quendal::tr("Username"), quendal::tr("Username wird bereits verwendet!"));
    } else if (name != in.shown_username) {
        // Another user's record must never receive this form.
        if (check.kind == useradmin::NameCheck::Taken)
            return stop(quendal::tr("Username"), quendal::tr("Username wird bereits verwendet!"));
        return stop(quendal::tr("Hinweis"),
                    quendal::tr("Nutzernamen lassen sich hier nicht ändern. Es wurde nichts gespeichert."), "information");
    } else if (check.kind == useradmin::NameCheck::Free) {
        return stop(quendal::tr("Hinweis"),
                    quendal::tr("Diesen Nutzer gibt es nicht mehr. Es wurde nichts gespeichert."), "information");
    } else {
        // The name is unchanged and taken, so the record found is the one being edited; the role
        // check and the id below rely on it.
        existing = check.record;
    }

    // 3. The last administrator keeps the role.
    const QString stored_role = value_text(existing.value(QStringLiteral("role")));
    // Roles compare without regard to case, so a change from "Admin" to "admin" is no loss of the
    // role and skips the count.
    if (stored_role.toLower() == QLatin1String("admin") && in.role.toLower() != QLatin1String("admin")) {
        // No value means the count could not be read, which is kept apart from a list that was
        // read; without it the role change is not allowed.
        const std::optional<QJsonArray> admins = useradmin::users_with_role(stored_role);
        if (!admins)
            return stop(quendal::tr("Fehler"), no_answer(), "critical");
        // With one administrator left, that one is the user being edited. With two, either of them
        // may give up the role.
        if (admins->size() == 1)
            return stop(quendal::tr("Bearbeiten"),
                        quendal::tr("Rollenzuweisung nicht möglich. Der Nutzer ist der letzte Administrator"));
    }

    // 4. Day.month.year.
    const QString typed_birthday = in.fields.value(QStringLiteral("birthday")).trimmed();
    // An empty result for a non-empty text is the sign that the date could not be read. An empty
    // field is accepted as "no birthday given".
    const QString birthday = practice_pages::birthday_sent(typed_birthday);
    if (!typed_birthday.isEmpty() && birthday.isEmpty())
        return stop(quendal::tr("Bearbeiten"),
                    quendal::tr("Datumsformat fehlerhaft. Geben sie das Datum bitte wie folgt ein:Tag.Monat.Jahr, "
                                "wobei Tag und Monat als zweistellige Zahl, das Jahr vierstellige Zahl eingegeben "
                                "werden muss."));

    // 5. Passwords.
    const QString password = in.fields.value(QStringLiteral("password"));
    if (!password.isEmpty() && password != in.fields.value(QStringLiteral("password2")))
        return stop(quendal::tr("Passwort"), quendal::tr("Die Passwörter stimmen nicht überein!"));

    // 6. Body. An edit goes on through the save helper: only what was
    // changed, after a look at the user as stored.
    // A new user goes through the creation helper.
    QJsonObject body = form_body(in.fields, in.role);
    SaveOutcome go;
    go.checked = true;
    go.body = body;
    if (!in.create) {
        // The write addresses the user by this id, so a record without a usable one stops the save
        // here.
        const std::optional<qint64> id = useradmin::id_of(existing.value(QStringLiteral("id")));
        if (!id)
            return stop(quendal::tr("Fehler"), no_answer(), "critical");
        go.id = *id;
    }
    return go;
}

// ---- deleting: the guards on a worker, the question on the GUI thread

struct DeleteCheck {
    // `Nothing` is the default and covers a user who is already gone or has no usable id:
    // delete_user then ends without a message. `id` is meaningful only with `Ask`.
    enum Kind { Nothing, NoAnswer, LastAdmin, Self, Ask } kind = Nothing;
    qint64 id = 0;
};

// Asks the server about the target and names the one guard that applies. The order matters: the
// last administrator who picks the own account is told LastAdmin, not Self. It deletes nothing;
// Ask merely allows the question.
DeleteCheck check_delete(const QString& target, const QJsonObject& me)
{
    DeleteCheck out;
    const useradmin::NameCheck check = useradmin::check_name(target);
    if (check.kind == useradmin::NameCheck::Unsettled) {
        out.kind = DeleteCheck::NoAnswer;
        return out;
    }
    if (check.kind == useradmin::NameCheck::Free)
        return out;
    // Refers into the local `check`, which lives until the function returns.
    const QJsonObject& record = check.record;
    const std::optional<qint64> id = useradmin::id_of(record.value(QStringLiteral("id")));
    if (!id)
        return out;
    const QString role = value_text(record.value(QStringLiteral("role")));
    if (role.toLower() == QLatin1String("admin")) {
        const std::optional<QJsonArray> admins = useradmin::users_with_role(role);
        if (!admins) {
            out.kind = DeleteCheck::NoAnswer;
            return out;
        }
        if (admins->size() == 1) {
            out.kind = DeleteCheck::LastAdmin;
            return out;
        }
    }
    // Either the name or the id is enough to recognise the session's own user, so a session record
    // that lacks one of them still protects the account. An empty name is left out of the
    // comparison, since it could match a record without a name.
    const QString my_name = value_text(me.value(QStringLiteral("username")));
    const std::optional<qint64> my_id = useradmin::id_of(me.value(QStringLiteral("id")));
    if ((!my_name.isEmpty() && value_text(record.value(QStringLiteral("username"))) == my_name)
        || (my_id && *my_id == *id)) {
        out.kind = DeleteCheck::Self;
        return out;
    }
    out.kind = DeleteCheck::Ask;
    out.id = *id;
    return out;
}

// The button carries an icon and no text, so the tip doubles as its name for screen readers. The
// parent owns the button.
QToolButton* icon_button(const QString& icon, const QString& tip, QWidget* parent)
{
    auto* b = new QToolButton(parent);
    b->setFixedSize(30, 30);
    b->setIcon(QIcon(appearance::themed_image(icon)));
    b->setIconSize(QSize(20, 20));
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    return b;
}

} // namespace

// All answers of the first load, gathered in one worker run and applied in one callback, so the
// form does not appear half filled between requests.
struct AdminTabUI::Initial {
    QJsonArray users;
    QString users_error; // the list could not be read: none is shown as the practice's
    QStringList roles;
    QJsonObject own;
    QJsonArray user_accounts;
    QJsonArray praxis_accounts;
    // Separates a setting that could not be read from one that was read and is unset; both leave
    // `reminder` without an account.
    bool reminder_read = false;
    // As stored, possibly a whole account object; fill_reminder cuts it down with reminder_ref.
    QJsonValue reminder;
};

// Builds the widgets first and then starts one worker run for the data. The form is on screen
// before any answer has arrived, and list_loaded marks the end of the load.
AdminTabUI::AdminTabUI(QWidget* parent, const QVariantMap& args) : QWidget(parent), look_(settings_host::look(args))
{
    auto* outer = new QHBoxLayout(this);

    // Left: the list, its sort box and buttons.
    auto* left = new QWidget(this);
    left->setFixedWidth(220);
    auto* lv = new QVBoxLayout(left);
    lv->setContentsMargins(0, 0, 0, 0);
    list_ = new QListWidget(left);
    list_->setObjectName(QStringLiteral("userList"));
    list_->setFixedWidth(210);
    list_->setStyleSheet(QStringLiteral("QListWidget::item:selected { background: rgba(160, 160, 160, 30); color: palette(text); }"));
    // itemClicked follows a click by the user, so clearing or refilling the list does not load a
    // record, and clicking the same row again reads it afresh.
    connect(list_, &QListWidget::itemClicked, this, &AdminTabUI::get_user_detail);
    lv->addWidget(list_);
    auto* buttons = new QHBoxLayout();
    sort_ = new QCheckBox(quendal::tr("Aufsteigend"), left);
    connect(sort_, &QCheckBox::clicked, this, &AdminTabUI::onchooseSorted);
    reload_ = icon_button(QStringLiteral("refresh-20.svg"), quendal::tr("Liste neu laden"), left);
    delete_ = icon_button(QStringLiteral("minus.svg"), quendal::tr("Nutzer löschen"), left);
    new_ = icon_button(QStringLiteral("add-20.svg"), quendal::tr("Neuer Nutzer"), left);
    connect(reload_, &QToolButton::clicked, this, &AdminTabUI::create_list);
    connect(delete_, &QToolButton::clicked, this, &AdminTabUI::delete_user);
    connect(new_, &QToolButton::clicked, this, &AdminTabUI::add_User);
    buttons->addWidget(sort_);
    buttons->addStretch();
    buttons->addWidget(reload_);
    buttons->addWidget(delete_);
    buttons->addWidget(new_);
    lv->addLayout(buttons);
    outer->addWidget(left);

    // Right: the form, scrolled where the dialog is small.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* right = new QWidget(scroll);
    auto* rv = new QVBoxLayout(right);
    auto* form = new QFormLayout();
    // Each edit is filed in fields_ under its key. The rest of the class reaches the edits through
    // that map, so a key missing from kFields would give a null pointer there.
    for (const FieldDef& f : kFields) {
        auto* edit = new QLineEdit(right);
        edit->setObjectName(QLatin1String(f.key));
        if (QLatin1String(f.key).startsWith(QLatin1String("password")))
            edit->setEchoMode(QLineEdit::Password);
        form->addRow(quendal::tr(f.label), edit);
        fields_.insert(QLatin1String(f.key), edit);
    }
    rv->addLayout(form);

    auto* facts = new QGroupBox(right);
    auto* facts_form = new QFormLayout(facts);
    role_ = new QComboBox(facts);
    role_->setObjectName(QStringLiteral("role"));
    facts_form->addRow(quendal::tr("Rolle"), role_);
    logins_ = new QLabel(facts);
    // Without this QLabel guesses the format, and a server value that looks like markup would be
    // rendered instead of shown.
    logins_->setTextFormat(Qt::PlainText);
    facts_form->addRow(quendal::tr("Logins"), logins_);
    lastlogin_ = new QLabel(facts);
    lastlogin_->setTextFormat(Qt::PlainText);
    facts_form->addRow(quendal::tr("zuletzt angemeldet"), lastlogin_);
    rv->addWidget(facts);

    auto* general = new QGroupBox(quendal::tr("Allgemeine Einstellungen"), right);
    auto* general_form = new QFormLayout(general);
    reminder_ = new QComboBox(general);
    reminder_->setObjectName(QStringLiteral("taskReminder"));
    // Must stay the first item and without data. Index 0 means "no account" throughout: the
    // searches for an id start at 1, and patch_user sends null for it.
    reminder_->addItem(quendal::tr("(Keine)"));
    reminder_->setToolTip(quendal::tr("Wählen Sie den E-Mail-Account für automatische Task-Erinnerungen"));
    auto* reminder_label = new QLabel(quendal::tr("Task-Reminder E-Mail:"), general);
    reminder_label->setToolTip(reminder_->toolTip());
    general_form->addRow(reminder_label, reminder_);
    cache_ = new QPushButton(quendal::tr("🗑️ Cache leeren"), general);
    cache_->setToolTip(quendal::tr("Löscht alle zwischengespeicherten E-Mails. Nützlich bei Anzeigeproblemen."));
    connect(cache_, &QPushButton::clicked, this, &AdminTabUI::clear_email_cache);
    auto* cache_label = new QLabel(quendal::tr("E-Mail Cache:"), general);
    cache_label->setToolTip(quendal::tr("Löscht alle zwischengespeicherten E-Mails"));
    general_form->addRow(cache_label, cache_);
    rv->addWidget(general);
    guard_wheel(right);

    save_ = new QPushButton(QStringLiteral("speichern"), right);
    save_->setObjectName(QStringLiteral("save"));
    // The mode is read at the click, not when the connection is made, so one button serves both
    // new and existing users.
    connect(save_, &QPushButton::clicked, this, [this] { patch_user(mode_ == Mode::Create); });
    rv->addWidget(save_, 0, Qt::AlignRight);
    rv->addStretch();
    scroll->setWidget(right);
    outer->addWidget(scroll, 1);

    // Save and delete stay disabled until the first load is in; before that there is no shown
    // record to compare with.
    set_busy(true);
    // Read here and copied into the worker, so the worker does not reach into the session itself.
    const QString me = value_text(config::user().value(QStringLiteral("username"))).trimmed();
    // Turns null when the form is destroyed. The callback may come after that and has to test it
    // before touching any member.
    QPointer<AdminTabUI> self(this);
    WorkerKeeper::instance().run<Initial>(
        this,
        [me] {
            // The requests run one after the other, and a failed one leaves its own part empty
            // without ending the load.
            Initial in;
            const servcon::ApiReply users =
                servcon::get_json(QStringLiteral("users/"), QString(), servcon::Expect::Array);
            in.users = users.value.toArray();
            if (!users.ok)
                in.users_error = users.error();
            const servcon::ApiReply roles = servcon::send_request("GET", QStringLiteral("roles/"));
            // A failed request is passed on as empty bytes, so the text of an error answer is not
            // searched for roles.
            in.roles = useradmin::roles_from_answer(roles.ok ? roles.raw : QByteArray());
            if (!me.isEmpty()) {
                const useradmin::NameCheck own = useradmin::check_name(me);
                in.own = own.record;
            }
            in.user_accounts = list_of("settings/usermail/all");
            in.praxis_accounts = list_of("settings/praxismail/all");
            const servcon::ApiReply stored = servcon::send_request("GET", QStringLiteral("settings/config/task_reminder"))
                                                 .expect(servcon::Expect::Object);
            in.reminder_read = stored.ok;
            in.reminder = stored.object().value(QStringLiteral("task_reminder_email_account"));
            return in;
        },
        [self](Initial in) {
            if (!self)
                return;
            self->fill_list(in.users);
            if (!in.users_error.isEmpty())
                self->message(quendal::tr("Fehler"),
                              quendal::tr("Die Benutzerliste konnte nicht geladen werden.") + QLatin1Char('\n')
                                  + in.users_error,
                              QStringLiteral("warning"));
            // Before fill_form, because that selects the user's role in this box and fill_roles
            // would clear the selection again.
            self->fill_roles(in.roles);
            self->fill_form(in.own);
            self->shown_ = in.own;
            self->open_edit(); // the own record as shown is what a save compares with
            self->fill_reminder(in);
            self->loaded_ = true;
            self->set_busy(false);
            Q_EMIT self->list_loaded();
        });
}

// The list, reload and new-user buttons stay usable meanwhile, which is why their answers are
// guarded by tokens. A path that ends a save or a delete has to call this with false, or both
// buttons remain dead.
void AdminTabUI::set_busy(bool busy)
{
    busy_ = busy;
    save_->setEnabled(!busy);
    delete_->setEnabled(!busy);
}

void AdminTabUI::message(const QString& title, const QString& text, const QString& kind)
{
    settings_host::show_message(this, title, text, kind);
}

void AdminTabUI::fill_list(const QJsonArray& users)
{
    // Deletes the old items along with the current selection; pointers to earlier rows are invalid
    // after this.
    list_->clear();
    for (const QJsonValue& v : users) {
        const QJsonObject u = v.toObject();
        // An element without a user name is no user: it gets no row.
        if (value_text(u.value(QStringLiteral("username"))).trimmed().isEmpty())
            continue;
        // Passing the list to the constructor both appends the row and hands over its ownership.
        auto* item = new QListWidgetItem(useradmin::row_text(u), list_);
        // The row text is composed for display, so the plain name is kept beside it;
        // get_user_detail and delete_user read it from here.
        item->setData(kUsernameRole, value_text(u.value(QStringLiteral("username"))));
        item->setData(kIdRole, u.value(QStringLiteral("id")).toVariant());
        item->setSizeHint(QSize(200, 40));
        // Greyed out by colour alone: the item's flags are untouched, so a deactivated user can
        // still be clicked and edited.
        if (useradmin::deactivated(u))
            item->setForeground(list_->palette().color(QPalette::Disabled, QPalette::Text));
    }
}

void AdminTabUI::create_list()
{
    // With two quick reloads the first answer no longer holds the current token and is dropped
    // without a signal, even if it arrives last.
    const quint64 token = list_token_.next();
    QPointer<AdminTabUI> self(this);
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [] { return servcon::get_json(QStringLiteral("users/"), QString(), servcon::Expect::Array); },
        [self, token](servcon::ApiReply users) {
            if (!self || !self->list_token_.is_current(token))
                return;
            // A failed read keeps the list shown.
            if (users.ok)
                self->fill_list(users.value.toArray());
            else
                self->message(quendal::tr("Fehler"),
                              quendal::tr("Die Benutzerliste konnte nicht geladen werden.") + QLatin1Char('\n')
                                  + users.error(),
                              QStringLiteral("warning"));
            Q_EMIT self->list_loaded();
        });
}

void AdminTabUI::onchooseSorted(bool descending)
{
    list_->sortItems(descending ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void AdminTabUI::fill_roles(const QStringList& roles)
{
    role_->clear();
    role_->addItems(roles);
}

void AdminTabUI::select_role(const QString& role)
{
    if (role.isEmpty())
        return;
    // The exact spelling wins. Otherwise "arzt" selects an entry "Arzt". The baseline in open_edit
    // reads the same box, so the other spelling does not look like a change.
    int i = role_->findText(role, Qt::MatchExactly);
    if (i < 0)
        i = role_->findText(role, Qt::MatchFixedString); // roles compare without regard to case
    if (i < 0) {
        // A role the list lacks stays the user's role; saving must not give another one.
        role_->addItem(role);
        i = role_->count() - 1;
    }
    role_->setCurrentIndex(i);
}

// Fills widgets only. The caller still has to set shown_ and call open_edit afterwards, otherwise
// the next save compares this user with the one shown before.
void AdminTabUI::fill_form(const QJsonObject& record)
{
    // These keys have to exist in kFields: value() of an unknown key returns a null pointer, which
    // is used here without a test.
    for (const char* key : {"username", "title", "prename", "name", "number", "email", "phone", "mobil", "fax"})
        fields_.value(QLatin1String(key))->setText(value_text(record.value(QLatin1String(key))));
    fields_.value(QStringLiteral("birthday"))
        ->setText(practice_pages::birthday_shown(value_text(record.value(QStringLiteral("birthday")))));
    // Never carry a password typed for one user over to another.
    fields_.value(QStringLiteral("password"))->clear();
    fields_.value(QStringLiteral("password2"))->clear();
    select_role(value_text(record.value(QStringLiteral("role"))));
    const QString logins = value_text(record.value(QStringLiteral("logins")));
    // A record without a login count is shown as "0" rather than as a blank.
    logins_->setText(logins.isEmpty() ? QStringLiteral("0") : logins);
    lastlogin_->setText(useradmin::last_login_text(record.value(QStringLiteral("lastlogin"))));
}

// Appends the accounts behind "(Keine)" without clearing the box, so it is meant for the one call
// after the first load. It then selects the stored account and sets the state that later saves
// compare with.
void AdminTabUI::fill_reminder(const Initial& in)
{
    // The items keep the account's reference only: its credentials stay
    // with the mail settings.
    for (const QJsonValue& v : in.user_accounts)
        reminder_->addItem(useradmin::account_label(v.toObject(), QStringLiteral("User")), reminder_ref(v).toObject());
    for (const QJsonValue& v : in.praxis_accounts)
        reminder_->addItem(useradmin::account_label(v.toObject(), QStringLiteral("Praxis")), reminder_ref(v).toObject());
    // True while the box does not show what is stored, either because the setting could not be
    // read or because its account is not among the items.
    reminder_unshown_ = !in.reminder_read;
    reminder_stored_ = in.reminder_read ? reminder_ref(in.reminder) : QJsonValue(QJsonValue::Null);
    if (in.reminder_read && reminder_stored_.isObject()) {
        const QString id = value_text(reminder_stored_.toObject().value(QStringLiteral("id")));
        // Assumed until an item with the stored id is found. If id 9 is stored and only 3 and 5
        // are offered, "(Keine)" stays selected and this stays true.
        reminder_unshown_ = true;
        // Ids are compared as text, since a stored id may be a string as well as a number.
        for (int i = 1; i < reminder_->count(); ++i) {
            if (value_text(reminder_->itemData(i).toJsonObject().value(QStringLiteral("id"))) == id) {
                reminder_->setCurrentIndex(i);
                reminder_unshown_ = false;
                break;
            }
        }
    }
    // Index that patch_user compares with to decide whether the reminder is sent at all.
    reminder_initial_ = reminder_->currentIndex();
    // Has the shape that reminder_route's unwrap produces, so an unchanged setting compares as
    // equal.
    const QJsonObject shown{{kReminderKey, reminder_stored_}, {QStringLiteral("read"), true}};
    if (in.reminder_read)
        reminder_edit_.open(shown, shown);
    else
        reminder_edit_.open({}, {});
}

// Saves the reminder choice if it was changed, then calls `done` with whether it is stored as
// wanted. With nothing to send, `done` runs at once, inside this call; otherwise it runs from the
// helper's callback.
void AdminTabUI::save_reminder_then(const SaveInput& in, std::function<void(bool)> done)
{
    if (!in.send_reminder) {
        done(true);
        return;
    }
    const QJsonObject now{{kReminderKey, in.reminder}, {QStringLiteral("read"), true}};
    QPointer<AdminTabUI> self(this);
    // Turns a reference into the text of its item for the question. An id that no item carries is
    // shown as the bare id.
    reminder_edit_.describe({{kReminderKey, quendal::tr("Task-Reminder E-Mail:"), [self](const QJsonValue& v) {
                                  if (!self || !v.isObject())
                                      return quendal::tr("(Keine)");
                                  const QString id = value_text(v.toObject().value(QStringLiteral("id")));
                                  for (int i = 1; i < self->reminder_->count(); ++i)
                                      if (value_text(self->reminder_->itemData(i).toJsonObject().value(QStringLiteral("id"))) == id)
                                          return self->reminder_->itemText(i);
                                  return id;
                              }}});
    reminder_edit_.save_async(this, now, reminder_route(), {}, [self, done](const edit::Outcome& out) {
        // The user chose to take over what is stored. Box, reference index and baseline move
        // together, or the next save would send or compare an outdated choice.
        if (self && out.result == edit::Result::Reload) {
            // The stored choice is shown; it was not this one.
            self->reminder_stored_ = out.record.value(kReminderKey);
            const QString id = value_text(self->reminder_stored_.toObject().value(QStringLiteral("id")));
            int index = 0;
            for (int i = 1; i < self->reminder_->count(); ++i)
                if (!id.isEmpty() && value_text(self->reminder_->itemData(i).toJsonObject().value(QStringLiteral("id"))) == id)
                    index = i;
            self->reminder_->setCurrentIndex(index);
            self->reminder_initial_ = index;
            // An account is stored but no item has its id, so the box falls back to "(Keine)"
            // without that being the stored value.
            self->reminder_unshown_ = !id.isEmpty() && index == 0;
            self->reminder_edit_.open(out.record, out.record);
        }
        // A reload counts as not saved: the choice made in this form was given up for the stored
        // one.
        done(out.result == edit::Result::Saved || out.result == edit::Result::Unchanged);
    });
}

// Joins the two halves of a save: first the reminder, then the closing message, which needs both
// results. `wrote` is false when the record had no changes. The second step goes back to a worker
// because after_write reads the user again.
void AdminTabUI::after_user_write(const SaveInput& in, const servcon::ApiReply& written, bool wrote, bool create)
{
    QPointer<AdminTabUI> self(this);
    save_reminder_then(in, [self, in, written, wrote, create](bool reminder_saved) {
        if (!self)
            return;
        WorkerKeeper::instance().run<SaveOutcome>(
            self.data(), [in, written, wrote, reminder_saved] { return after_write(in, written, wrote, reminder_saved); },
            [self, create, wrote, written](SaveOutcome done) {
                if (!self)
                    return;
                // A refused edit ends here. The form keeps the typed text and the earlier
                // baseline, so it can be corrected and saved again.
                if (wrote && !written.ok && !create) {
                    self->set_busy(false);
                    self->message(done.message.title, done.message.text, done.message.kind);
                    Q_EMIT self->save_finished(false);
                    return;
                }
                self->saved(done, create);
            });
    });
}

void AdminTabUI::get_user_detail(QListWidgetItem* item)
{
    if (!item)
        return;
    mode_ = Mode::Edit;
    const QString name = item->data(kUsernameRole).toString();
    // Clicking a second row before the first answer is in makes the first one outdated, so the
    // form ends with the row clicked last.
    const quint64 token = detail_token_.next();
    QPointer<AdminTabUI> self(this);
    WorkerKeeper::instance().run<useradmin::NameCheck>(
        this, [name] { return useradmin::check_name(name); },
        [self, token](useradmin::NameCheck check) {
            if (!self || !self->detail_token_.is_current(token))
                return;
            // A user who has gone and a check without an answer are treated alike: the form keeps
            // the record it had.
            if (check.kind != useradmin::NameCheck::Taken) {
                self->message(quendal::tr("Fehler"), no_answer(), QStringLiteral("critical"));
                return;
            }
            self->mode_ = Mode::Edit;
            self->shown_ = check.record;
            self->fill_form(check.record);
            self->open_edit();
            Q_EMIT self->detail_shown();
        });
}

void AdminTabUI::add_User()
{
    // shown_ and edit_ still hold the earlier user. That does no harm in this mode, because the
    // checks for a new user do not use the shown name and create_user sends the whole body.
    mode_ = Mode::Create;
    // An answer still on its way for a clicked row would otherwise fill the emptied form and
    // switch it back to editing.
    detail_token_.invalidate();
    for (const char* key : kDataFields)
        fields_.value(QLatin1String(key))->clear();
    logins_->clear();
    lastlogin_->clear();
}

// Copies the widgets, then lets run_save check the copy on a worker. The busy state set here lasts
// through the writes and is released at whichever point the save ends.
void AdminTabUI::patch_user(bool create)
{
    if (busy_)
        return;
    SaveInput in;
    in.create = create;
    in.shown_username = value_text(shown_.value(QStringLiteral("username")));
    for (auto it = fields_.constBegin(); it != fields_.constEnd(); ++it)
        in.fields.insert(it.key(), it.value()->text());
    in.role = role_->currentText();
    // The reminder goes only when the choice was changed here.
    in.send_reminder = reminder_->currentIndex() != reminder_initial_;
    // Index 0 is "(Keine)" and -1 an empty selection; both are sent as null. For the rest, the
    // item's data gives the id alone.
    in.reminder = reminder_->currentIndex() <= 0 ? QJsonValue(QJsonValue::Null)
                                                 : reminder_ref(reminder_->currentData().toJsonObject());
    set_busy(true);
    QPointer<AdminTabUI> self(this);
    WorkerKeeper::instance().run<SaveOutcome>(
        this,
        [in] {
            // An exception becomes an ordinary outcome with a message, so the callback still runs
            // through saved() and releases the buttons.
            try {
                return run_save(in);
            } catch (const std::exception& e) {
                admin_tab_log().warning(QStringLiteral("Nutzer nicht gespeichert: %1").arg(QString::fromUtf8(e.what())));
                SaveOutcome o;
                o.message = {quendal::tr("Fehler"), quendal::tr("Ein Fehler ist aufgetreten."), QStringLiteral("critical")};
                return o;
            }
        },
        [self, create, in](SaveOutcome out) {
            if (!self)
                return;
            // Passed checks lead on to the write with the form still busy; anything else ends the
            // save here.
            if (out.checked)
                self->save_edit(in, out);
            else
                self->saved(out, create);
        });
}

// Hands the creation helper three steps: how to send the user, how to list the users, and how to
// recognise the new one in that list. The last two serve to find out whether a POST without an
// answer went through.
void AdminTabUI::create_user(const SaveInput& in, const SaveOutcome& checked)
{
    const QString name = value_text(checked.body.value(QStringLiteral("username")));
    edit::Creation c;
    c.input = checked.body;
    // The body is copied into the lambda, which runs after `checked` has gone out of scope.
    c.write = [body = checked.body](const QString&) {
        return servcon::send_request("POST", QStringLiteral("register"), QJsonValue(body));
    };
    c.find = [] { return servcon::send_request("GET", QStringLiteral("users/all")).expect(servcon::Expect::Array); };
    // Exact comparison: "Anna" in the list does not prove that "anna" was created.
    c.matches = [name](const QJsonObject& listed) { return value_text(listed.value(QStringLiteral("username"))) == name; };
    QPointer<AdminTabUI> self(this);
    const bool started = edit::create_async(this, c, [self, in](const edit::Created& made) {
        if (!self)
            return;
        // Also called for a refused creation; after_write tells the cases apart by the reply.
        self->after_user_write(in, made.reply, true, true);
    });
    if (!started) { // another creation of this form still runs: its answer decides
        set_busy(false);
        Q_EMIT save_finished(false);
    }
}

// Writes a form that passed run_save. A new user branches off to create_user; an edit goes through
// the save helper, and its result decides whether the reminder is saved too.
void AdminTabUI::save_edit(const SaveInput& in, const SaveOutcome& checked)
{
    if (in.create) {
        create_user(in, checked);
        return;
    }
    edit::Route route;
    const QString name = value_text(checked.body.value(QStringLiteral("username")));
    // Reads by name but writes by id. run_save has made sure that the name is the unchanged one,
    // so both address the same user.
    route.read = [name] {
        return servcon::send_request("GET", QStringLiteral("username/") + encode_segment(name)).expect(servcon::Expect::Object);
    };
    route.write = [id = checked.id](const QJsonObject& body) {
        return servcon::send_request("PATCH", QStringLiteral("username/") + QString::number(id), QJsonValue(body));
    };
    route.key = QJsonObject{{QStringLiteral("id"), checked.id}, {QStringLiteral("username"), name}};
    edit_.describe(user_fields());
    edit_.save_async(this, checked.body, route, {}, [this, in](const edit::Outcome& out) {
        if (out.result == edit::Result::Saved || out.result == edit::Result::Unchanged) {
            // An unchanged record still goes on, because the reminder choice may have changed on
            // its own.
            const bool wrote = out.result == edit::Result::Saved;
            // Settled by a read after a write without answer: stored, though the write's reply is none.
            const servcon::ApiReply written = out.settled ? servcon::ApiReply{out.record, true, 200} : out.reply;
            after_user_write(in, written, wrote, false);
            return;
        }
        if (out.result == edit::Result::Failed) {
            // The reminder choice is still saved beside the refused record.
            after_user_write(in, out.reply, true, false);
            return;
        }
        // From here on nothing more is sent, the reminder included, so the form is released at
        // once.
        set_busy(false);
        if (out.result == edit::Result::Reload) {
            // Same three steps as after a click in the list; open_edit comes last because it reads
            // both shown_ and the filled widgets.
            shown_ = out.record;
            fill_form(out.record);
            open_edit();
        } else if (out.result == edit::Result::Unknown) {
            message(quendal::tr("Warnung"), out.reply.error(), QStringLiteral("warning"));
        }
        // Otherwise ("Abbrechen", deleted meanwhile) the form keeps what was typed.
        Q_EMIT save_finished(false);
    });
}

// Common end of a save, for refused checks as well as finished writes: releases the form, takes
// over what was stored, shows the message and emits the signal last.
void AdminTabUI::saved(const SaveOutcome& out, bool create)
{
    set_busy(false);
    if (out.saved) {
        // What was saved is what the form now edits; the stored reminder too.
        reminder_unshown_ = false;
        reminder_initial_ = reminder_->currentIndex();
        // An empty record means the user was saved but could not be read back. The typed fields
        // stay, and the passwords are cleared so that the next save does not send them again.
        if (!out.record.isEmpty()) {
            shown_ = out.record;
            fill_form(out.record);
            open_edit();
        } else {
            fields_.value(QStringLiteral("password"))->clear();
            fields_.value(QStringLiteral("password2"))->clear();
        }
        // The user exists now, so the next click on save must be an edit, and the list needs the
        // new row.
        if (create) {
            mode_ = Mode::Edit;
            create_list();
        }
    }
    message(out.message.title, out.message.text, out.message.kind);
    Q_EMIT save_finished(out.saved);
}

// Takes the baseline for the next save and has to run right after fill_form, before anything is
// typed. It goes through form_body, like the later save, so conversions cancel out: an empty
// number gives 0 both times and does not count as a change.
void AdminTabUI::open_edit()
{
    QHash<QString, QString> fields;
    for (auto it = fields_.constBegin(); it != fields_.constEnd(); ++it)
        fields.insert(it.key(), it.value()->text());
    edit_.open(shown_, form_body(fields, role_->currentText()));
}

void AdminTabUI::delete_user()
{
    if (busy_)
        return;
    const QJsonObject me = config::user();
    QListWidgetItem* item = list_->currentItem();
    // The current item may exist without being selected, hence the second test. With no row
    // selected the target is the session's own user, whom check_delete compares with `me`.
    const QString target = item && item->isSelected() ? item->data(kUsernameRole).toString()
                                                      : value_text(me.value(QStringLiteral("username")));
    if (target.isEmpty())
        return;
    set_busy(true);
    QPointer<AdminTabUI> self(this);
    WorkerKeeper::instance().run<DeleteCheck>(
        this, [target, me] { return check_delete(target, me); },
        [self](DeleteCheck check) {
            if (!self)
                return;
            // Released before the question is asked; deluserid sets it again once the answer is
            // yes.
            self->set_busy(false);
            switch (check.kind) {
            case DeleteCheck::Nothing:
                break;
            case DeleteCheck::NoAnswer:
                self->message(quendal::tr("Fehler"), no_answer(), QStringLiteral("critical"));
                break;
            case DeleteCheck::LastAdmin:
                self->message(quendal::tr("Löschen"),
                              quendal::tr("Löschen nicht möglich. Der Nutzer ist der letzte Administrator"),
                              QStringLiteral("warning"));
                break;
            case DeleteCheck::Self:
                self->message(quendal::tr("Löschen"), quendal::tr("Sie können sich nicht selbst löschen."),
                              QStringLiteral("warning"));
                break;
            case DeleteCheck::Ask:
                // Returns instead of breaking, because deluserid emits delete_finished itself and
                // the signal below would come on top of it.
                self->deluserid(check.id);
                return;
            }
            Q_EMIT self->delete_finished(false);
        });
}

// Works with the id that passed the guards, not with the selection, so choosing another row
// meanwhile does not change who is deleted.
void AdminTabUI::deluserid(qint64 id)
{
    if (!msg::ask(this, quendal::tr("Löschen"), quendal::tr("Sind Sie sicher, dass Sie den User löschen möchen?"),
                  QMessageBox::No)) {
        Q_EMIT delete_finished(false);
        return;
    }
    set_busy(true);
    QPointer<AdminTabUI> self(this);
    WorkerKeeper::instance().run<QString>(
        this,
        [id] {
            // The worker returns the reason for a failure, and an empty string stands for success.
            const servcon::ApiReply out = servcon::send_request("DELETE", QStringLiteral("userid/") + QString::number(id));
            if (out.ok) {
                useradmin::forget_user_lists();
                return QString();
            }
            // A status such as 403 shows the server's own explanation, 0 means no answer came, and
            // any other failure is put in the request layer's words.
            const QString reason = out.http_status >= 400 ? useradmin::answer_text(out.http_status, out.raw)
                                   : out.http_status == 0 ? no_answer()
                                                          : out.error();
            // An empty reason would be taken for success by the callback, so it is replaced.
            return reason.isEmpty() ? no_answer() : reason;
        },
        [self](QString failure) {
            if (!self)
                return;
            self->set_busy(false);
            if (failure.isEmpty()) {
                // The form may still show the deleted user; saving it then stops in run_save,
                // which no longer finds the name.
                self->create_list();
            } else {
                self->message(quendal::tr("Löschen"),
                              quendal::tr("Der Nutzer konnte nicht gelöscht werden:\n{0}").replace(QStringLiteral("{0}"), failure),
                              QStringLiteral("critical"));
            }
            // On success this comes before the new list does, since create_list only starts the
            // request; list_loaded reports that one.
            Q_EMIT self->delete_finished(failure.isEmpty());
        });
}

// Does its work directly in this call, without a worker, so the form waits until the files are
// gone.
void AdminTabUI::clear_email_cache()
{
    if (!msg::ask(this, quendal::tr("Cache leeren"),
                  quendal::tr("Möchten Sie wirklich alle zwischengespeicherten E-Mails löschen?\n\nDie E-Mails werden "
                              "beim nächsten Öffnen eines Ordners neu vom Server geladen."),
                  QMessageBox::No))
        return;
    try {
        // No value means the directory does not exist, 0 that it held no cache files; otherwise it
        // is the number of files deleted.
        const std::optional<int> deleted = useradmin::clear_cache_files(useradmin::mail_cache_dir());
        if (!deleted)
            message(quendal::tr("Info"), quendal::tr("Cache-Verzeichnis existiert nicht."), QStringLiteral("information"));
        else if (*deleted == 0)
            message(quendal::tr("Info"), quendal::tr("Keine Cache-Dateien gefunden."), QStringLiteral("information"));
        else
            message(quendal::tr("Erfolg"),
                    quendal::tr("✓ {0} Cache-Datei(en) wurden gelöscht.\n\nDie E-Mails werden beim nächsten Öffnen neu "
                                "geladen.")
                        .replace(QStringLiteral("{0}"), QString::number(*deleted)),
                    QStringLiteral("information"));
    } catch (const std::exception& e) {
        message(quendal::tr("Fehler"),
                quendal::tr("Fehler beim Leeren des Cache:\n{0}").replace(QStringLiteral("{0}"), QString::fromUtf8(e.what())),
                QStringLiteral("critical"));
    }
}

} // namespace quendal
