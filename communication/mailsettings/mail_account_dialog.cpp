/*
 * Shows one IMAP/SMTP account as a form, fills it from a JSON record and reads it back into one
 * for the server. The constructor builds the widgets, then fill() writes the record into them; for
 * an existing account the shown state becomes the base edit_ compares with on save. record()
 * extends test_settings(), so the connection test and the save work on the same server values.
 * Folder loading, test and save take a copy of the input and report back through callbacks, which
 * also update the buttons.
 */
#include "communication/mailsettings/mail_account_dialog.h"

#include "communication/mailsettings/connection_test.h"
#include "communication/mailsettings/mail_accounts_api.h"
#include "communication/mailsettings/mail_probe.h"
#include "core/i18n/i18n.h"
#include "core/settings_host.h"
#include "core/worker_keeper.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>


namespace quendal::mailsettings {

namespace {

// Numbers need their own path because QJsonValue::toString() is empty for anything but a string: a
// stored 587 shows as "587", while null or a missing key leaves the field empty.
QString mail_account_dialog_text_of(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    return v.isDouble() ? QString::number(v.toInteger()) : v.toString();
}

QJsonValue text_or_null(const QString& text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

// Accepts 1 to 65535: " 465 " gives 465, while "", "0" and "70000" give the fallback. The field's
// validator does not replace this check, since text() also returns unfinished input.
QJsonValue port_or(const QString& text, const QJsonValue& fallback)
{
    bool ok = false;
    const int p = text.trimmed().toInt(&ok);
    return ok && p > 0 && p <= 65535 ? QJsonValue(p) : fallback;
}

QString mail_account_dialog_test_idle_text() { return quendal::tr("🔌 Verbindung testen"); }
QString folder_idle_text() { return quendal::tr("📁 Ordner vom Server laden"); }

} // namespace

// fill() and record() use the registered inputs without a null check, so each has to exist before
// fill() runs near the end. Personal accounts get a folder section, practice accounts a group
// section; the pointers of the section not built stay null, so code using them has to know
// practice_.
MailAccountDialog::MailAccountDialog(QWidget* parent, bool practice, const QJsonObject& account,
                                     std::shared_ptr<ConnectionTestQueue> tests)
    : unsaved::InputDialog(parent)
    , practice_(practice)
    , account_(account)
    , tests_(std::move(tests))
{
    setModal(true);
    if (practice_) {
        setWindowTitle(quendal::tr("Praxis-Mail-Konto"));
        setMinimumWidth(500);
    } else {
        setWindowTitle(quendal::tr("Persönliches Mail-Konto - {app}"));
        setMinimumSize(500, 400);
    }
    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* layout = new QVBoxLayout(body);
    scroll->setWidget(body);
    outer->addWidget(scroll, 1);

    auto* top = new QFormLayout();
    auto* name = new QLineEdit(body);
    name->setObjectName(QStringLiteral("name"));
    auto* email = new QLineEdit(body);
    email->setObjectName(QStringLiteral("email"));
    fields_.insert(QStringLiteral("name"), name);
    fields_.insert(QStringLiteral("email"), email);
    top->addRow(practice_ ? quendal::tr("Name:") : quendal::tr("Name (optional):"), name);
    top->addRow(quendal::tr("E-Mail:"), email);
    layout->addLayout(top);
    layout->addWidget(server_section(quendal::tr("Postausgang (SMTP)"), QStringLiteral("smtp")));
    layout->addWidget(server_section(quendal::tr("Posteingang (IMAP)"), QStringLiteral("imap")));

    default_ = new QCheckBox(quendal::tr("Als Standard verwenden"), body);
    if (!practice_) {
        auto* box = new QGroupBox(quendal::tr("Sichtbare Ordner"), body);
        auto* v = new QVBoxLayout(box);
        folder_button_ = new QPushButton(folder_idle_text(), box);
        connect(folder_button_, &QPushButton::clicked, this, &MailAccountDialog::load_folders);
        v->addWidget(folder_button_);
        folder_area_ = new QWidget(box);
        folder_layout_ = new QVBoxLayout(folder_area_);
        folder_layout_->setContentsMargins(0, 0, 0, 0);
        folder_area_->hide();
        v->addWidget(folder_area_);
        layout->addWidget(box);
        layout->addWidget(default_);
    } else {
        layout->addWidget(default_);
        add_groups(layout);
    }
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout();
    test_button_ = new QPushButton(mail_account_dialog_test_idle_text(), this);
    test_button_->setStyleSheet(QStringLiteral("QPushButton { background-color: #2563eb; color: white; padding: 6px 12px; border-radius: 4px; }"
                                               "QPushButton:disabled { background-color: #93b4f5; }"));
    cancel_button_ = new QPushButton(quendal::tr("Abbrechen"), this);
    save_button_ = new QPushButton(quendal::tr("Speichern"), this);
    save_button_->setDefault(true);
    buttons->addWidget(test_button_);
    buttons->addStretch(1);
    buttons->addWidget(cancel_button_);
    buttons->addWidget(save_button_);
    outer->addLayout(buttons);
    connect(test_button_, &QPushButton::clicked, this, &MailAccountDialog::test_connection);
    connect(cancel_button_, &QPushButton::clicked, this, &MailAccountDialog::reject);
    connect(save_button_, &QPushButton::clicked, this, &MailAccountDialog::save);

    fill(account_);
    // Opened just for an existing account; save() later tells an edit from a new account by
    // is_open(). The base comes from record() after fill(), so both sides of the later comparison
    // went through the same trimming and port rules.
    if (!account_.isEmpty())
        edit_.open(account_, opened_values(account_, record()));
    resize(560, 640);
    watch_user_edits();
}

MailAccountDialog::~MailAccountDialog() = default;

void MailAccountDialog::fill(const QJsonObject& account)
{
    // An edited account fills the fields from its record; a new one shows
    // the usual ports and TLS.
    const bool edit = !account.isEmpty();
    fields_.value(QStringLiteral("name"))->setText(mail_account_dialog_text_of(account, QStringLiteral("name")));
    fields_.value(QStringLiteral("email"))->setText(mail_account_dialog_text_of(account, QStringLiteral("email")));
    for (const QString& prefix : {QStringLiteral("smtp"), QStringLiteral("imap")}) {
        for (const char* f : {"_server", "_port", "_user", "_password"}) {
            const QString key = prefix + QLatin1String(f);
            fields_.value(key)->setText(mail_account_dialog_text_of(account, key));
        }
        const QString enc = mail_account_dialog_text_of(account, prefix + QStringLiteral("_encryption"));
        QComboBox* combo = encryptions_.value(prefix);
        // An empty value is shown as "tls". findText() gives -1 for a text not in the list, which
        // qMax turns into index 0, the entry "none".
        combo->setCurrentIndex(qMax(0, combo->findText(enc.isEmpty() ? QStringLiteral("tls") : enc)));
    }
    // Has to follow the loop, which writes empty text into the port fields of a new account.
    if (!edit) {
        fields_.value(QStringLiteral("smtp_port"))->setText(QStringLiteral("587"));
        fields_.value(QStringLiteral("imap_port"))->setText(QStringLiteral("993"));
    }
    default_->setChecked(account.value(QStringLiteral("is_default")).toBool());
}

// Registers its inputs under names such as "smtp_port", which are also the keys of the account
// record. fill() and test_settings() look them up by these names, so a changed suffix has to
// change there too. The box gets its parent when the constructor adds it to the layout.
QWidget* MailAccountDialog::server_section(const QString& title, const QString& prefix)
{
    auto* box = new QGroupBox(title);
    auto* form = new QFormLayout(box);
    auto add = [&](const char* suffix, const QString& label) {
        auto* edit = new QLineEdit(box);
        edit->setObjectName(prefix + QLatin1String(suffix));
        fields_.insert(edit->objectName(), edit);
        form->addRow(label, edit);
        return edit;
    };
    add("_server", quendal::tr("Server:"));
    add("_port", quendal::tr("Port:"))->setValidator(new QIntValidator(1, 65535, box));
    add("_user", quendal::tr("Benutzer:"));
    add("_password", quendal::tr("Passwort:"))->setEchoMode(QLineEdit::Password);
    auto* combo = new QComboBox(box);
    combo->setObjectName(prefix + QStringLiteral("_encryption"));
    // These texts are stored as they stand and searched again by fill(), so they are not
    // translated.
    combo->addItems({QStringLiteral("none"), QStringLiteral("tls"), QStringLiteral("starttls")});
    encryptions_.insert(prefix, combo);
    form->addRow(quendal::tr("Verschlüsselung:"), combo);
    return box;
}

// An empty or missing stored list means all groups. The groups are fetched while the constructor
// runs; if that fails, no group boxes appear and groups_read_ stays false, which record() needs to
// know.
void MailAccountDialog::add_groups(QVBoxLayout* layout)
{
    auto* box = new QGroupBox(quendal::tr("Sichtbar für Gruppen:"));
    auto* v = new QVBoxLayout(box);
    const QJsonArray stored = account_.value(QStringLiteral("visible_to_groups")).toArray();
    QStringList names;
    for (const QJsonValue& n : stored)
        names << n.toString();
    all_groups_ = new QCheckBox(quendal::tr("Alle Gruppen"), box);
    all_groups_->setChecked(names.isEmpty());
    v->addWidget(all_groups_);
    const std::optional<QJsonArray> groups = user_groups();
    groups_read_ = groups.has_value();
    for (const QJsonValue& g : groups.value_or(QJsonArray())) {
        const QJsonObject group = g.toObject();
        const QString name = mail_account_dialog_text_of(group, QStringLiteral("name"));
        // The record lists groups by name, so one without a name could not be stored.
        if (name.isEmpty())
            continue;
        const int members = group.value(QStringLiteral("member_count")).toInt();
        auto* check = new QCheckBox(quendal::tr("{0} ({1} Mitglieder)")
                                        .replace(QStringLiteral("{0}"), name)
                                        .replace(QStringLiteral("{1}"), QString::number(members)),
                                    box);
        // The label also holds the member count, so record() reads the plain name from this
        // property.
        check->setProperty("group_name", name);
        check->setChecked(names.contains(name));
        v->addWidget(check);
        group_boxes_ << check;
    }
    connect(all_groups_, &QCheckBox::toggled, this, &MailAccountDialog::all_groups_toggled);
    // The tick was set before the signal was connected, so the handler is called once by hand to
    // bring the group boxes into the matching state.
    all_groups_toggled(all_groups_->isChecked());
    layout->addWidget(box);
}

// Keeps "Alle Gruppen" and the single groups exclusive. Unticking it enables the groups again but
// does not bring their earlier ticks back.
void MailAccountDialog::all_groups_toggled(bool on)
{
    for (QCheckBox* c : std::as_const(group_boxes_)) {
        if (on)
            c->setChecked(false);
        c->setEnabled(!on);
    }
}

QComboBox* MailAccountDialog::encryption(const QString& prefix) const
{
    return encryptions_.value(prefix);
}

// Texts are trimmed, passwords are not, because a space can belong to them. Blank SMTP texts go
// out as "", and an unusable SMTP port as 587; blank IMAP values and an unusable IMAP port become
// null.
QJsonObject MailAccountDialog::test_settings() const
{
    auto f = [this](const char* key) { return fields_.value(QLatin1String(key))->text().trimmed(); };
    // Also decides about imap_encryption: the combo box has a selection even when IMAP is not
    // used, so without a server null is sent instead.
    const QString imap_server = f("imap_server");
    return QJsonObject{
        {QStringLiteral("smtp_server"), f("smtp_server")},
        {QStringLiteral("smtp_port"), port_or(f("smtp_port"), 587)},
        {QStringLiteral("smtp_user"), f("smtp_user")},
        {QStringLiteral("smtp_password"), fields_.value(QStringLiteral("smtp_password"))->text()},
        {QStringLiteral("smtp_encryption"), encryptions_.value(QStringLiteral("smtp"))->currentText()},
        {QStringLiteral("imap_server"), text_or_null(imap_server)},
        {QStringLiteral("imap_port"), port_or(f("imap_port"), QJsonValue::Null)},
        {QStringLiteral("imap_user"), text_or_null(f("imap_user"))},
        {QStringLiteral("imap_password"), text_or_null(fields_.value(QStringLiteral("imap_password"))->text())},
        {QStringLiteral("imap_encryption"), imap_server.isEmpty()
                                                ? QJsonValue(QJsonValue::Null)
                                                : QJsonValue(encryptions_.value(QStringLiteral("imap"))->currentText())},
    };
}

// Reads the widgets and also account_, from which it carries over choices that were not loaded
// into the form, so account_ has to be current. A blank name becomes null for a personal account
// and stays "" for a practice account.
QJsonObject MailAccountDialog::record() const
{
    QJsonObject r = test_settings();
    const QString name = fields_.value(QStringLiteral("name"))->text().trimmed();
    r.insert(QStringLiteral("name"), practice_ ? QJsonValue(name) : text_or_null(name));
    r.insert(QStringLiteral("email"), fields_.value(QStringLiteral("email"))->text().trimmed());
    r.insert(QStringLiteral("is_default"), default_->isChecked());
    // The stored folders stay unless a personal account's folder list was loaded. Undefined
    // becomes null, because inserting undefined into a QJsonObject removes the key.
    const QJsonValue stored_folders = account_.value(QStringLiteral("visible_folders"));
    QJsonValue folders = stored_folders.isUndefined() ? QJsonValue(QJsonValue::Null) : stored_folders;
    if (practice_) {
        QJsonArray groups;
        if (!all_groups_->isChecked())
            for (QCheckBox* c : group_boxes_)
                if (c->isChecked())
                    groups.append(c->property("group_name").toString());
        // No ticked group gives null, the same value as "Alle Gruppen", and add_groups() shows it
        // that way when the account is opened again.
        QJsonValue visible = groups.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(groups);
        // Without the group list no box could be ticked: the stored choice
        // stays rather than opening the account to every group.
        if (!groups_read_ && !all_groups_->isChecked())
            visible = account_.value(QStringLiteral("visible_to_groups"));
        if (visible.isUndefined())
            visible = QJsonValue(QJsonValue::Null);
        r.insert(QStringLiteral("visible_to_groups"), visible);
    } else {
        r.insert(QStringLiteral("userid"), current_user_id_value());
        // Before a load there are no boxes, and reading them would replace the stored folders by
        // null. After it, ticked INBOX and Sent give "INBOX,Sent"; no tick gives null, which
        // folders_arrived() shows as every folder ticked.
        if (folders_loaded_) {
            QStringList ticked;
            for (QCheckBox* c : folder_boxes_)
                if (c->isChecked())
                    ticked << c->text();
            folders = ticked.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(ticked.join(QLatin1Char(',')));
        }
    }
    r.insert(QStringLiteral("visible_folders"), folders);
    return r;
}

// Uses the login as typed, so folders can be loaded before the first save. Needs a personal
// account, since the folder button exists just there. The button is off meanwhile, so a second
// click starts no other load.
void MailAccountDialog::load_folders()
{
    folder_button_->setEnabled(false);
    folder_button_->setText(quendal::tr("⏳ Lade Ordner..."));
    ImapLogin login;
    login.host = fields_.value(QStringLiteral("imap_server"))->text().trimmed();
    login.user = fields_.value(QStringLiteral("imap_user"))->text().trimmed();
    login.password = fields_.value(QStringLiteral("imap_password"))->text();
    login.port = port_or(fields_.value(QStringLiteral("imap_port"))->text(), 993).toInt();
    login.encryption = encryptions_.value(QStringLiteral("imap"))->currentText();
    // folders_arrived() is not reached on this path, so the button has to be set back here.
    if (login.host.isEmpty() || login.user.isEmpty() || login.password.isEmpty()) {
        settings_host::show_message(this, quendal::tr("Fehler"), quendal::tr("Bitte IMAP-Zugangsdaten eingeben"),
                                    QStringLiteral("warning"));
        folder_button_->setText(folder_idle_text());
        folder_button_->setEnabled(true);
        return;
    }
    WorkerKeeper::instance().run<FolderListing>(
        this, [login] { return list_imap_folders(login, 10000); },
        [this](const FolderListing& listing) { folders_arrived(listing); });
}

// On failure the button is enabled again for another try, and boxes of an earlier load stay. On
// success it keeps the disabled state set by load_folders(); just its text changes.
void MailAccountDialog::folders_arrived(const FolderListing& listing)
{
    if (!listing.ok) {
        if (listing.list_refused)
            settings_host::show_message(this, quendal::tr("Fehler"), quendal::tr("Konnte Ordner nicht laden"),
                                        QStringLiteral("warning"));
        else
            settings_host::show_message(this, quendal::tr("Fehler"),
                                        quendal::tr("Konnte Ordner nicht laden: {0}").replace(QStringLiteral("{0}"), listing.error),
                                        QStringLiteral("critical"));
        folder_button_->setText(folder_idle_text());
        folder_button_->setEnabled(true);
        return;
    }
    // Boxes of an earlier load have to go first, otherwise record() would list their folders
    // twice. Deleting a widget also takes it out of the layout.
    qDeleteAll(folder_boxes_);
    folder_boxes_.clear();
    const QString stored = account_.value(QStringLiteral("visible_folders")).toString();
    // Without SkipEmptyParts an empty value would split into one empty name, and no folder would
    // be ticked. This way nothing stored ticks all folders, and "INBOX,Sent" ticks these two.
    const QStringList visible = stored.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& name : listing.folders) {
        auto* box = new QCheckBox(name, folder_area_);
        box->setChecked(visible.isEmpty() || visible.contains(name));
        folder_layout_->addWidget(box);
        folder_boxes_ << box;
    }
    folders_loaded_ = true;
    folder_area_->show();
    folder_button_->setText(quendal::tr("✓ Ordner geladen"));
}

// Tests the values as typed, saved or not. Just the test button is off meanwhile, and the callback
// sets it back after the message for both results.
void MailAccountDialog::test_connection()
{
    test_button_->setEnabled(false);
    test_button_->setText(quendal::tr("⏳ Teste..."));
    tests_->start(test_settings(), this, [this](bool ok, const QString& message) {
        if (ok)
            settings_host::show_message(this, quendal::tr("Test erfolgreich"), message, QStringLiteral("information"));
        else
            settings_host::show_message(this, quendal::tr("Test fehlgeschlagen"), message, QStringLiteral("warning"));
        test_button_->setText(mail_account_dialog_test_idle_text());
        test_button_->setEnabled(true);
    });
}

// QDialog also comes here for Escape and for closing the window, which the disabled "Abbrechen"
// button does not cover.
void MailAccountDialog::reject()
{
    if (!saving_) // a save's outcome is always told
        InputDialog::reject();
}

// Each path that ends a save has to call this with false, otherwise reject() keeps refusing and
// save() returns at once.
void MailAccountDialog::set_saving(bool on)
{
    saving_ = on;
    save_button_->setEnabled(!on);
    cancel_button_->setEnabled(!on);
}

// Without an open edit_ the account is new and goes through creation_; otherwise the input is
// compared with the state taken at opening. Both paths lock the dialog first, unlock it when the
// outcome arrives and accept it on success.
void MailAccountDialog::save()
{
    if (saving_)
        return;
    if (!edit_.is_open()) { // a new account
        // Set before start(), so the callback's set_saving(false) comes later however soon it
        // runs.
        set_saving(true);
        const bool started = creation_.start(this, practice_, record(), [this](bool created) {
            set_saving(false);
            if (created) {
                settings_host::show_message(this, quendal::tr("Erfolg"), quendal::tr("Gespeichert!"),
                                            QStringLiteral("information"));
                accept();
            }
            Q_EMIT save_finished();
        });
        if (!started)
            set_saving(false);
        return;
    }
    // Only what was changed here goes out, after a look at the account as
    // stored now: a colleague's port or password saved meanwhile stays.
    set_saving(true);
    edit_.describe(account_fields(false));
    edit_.save_async(this, record(), account_route(practice_, account_.value(QStringLiteral("id"))), {},
                     [this](const edit::Outcome& out) {
                         set_saving(false);
                         // An edit with nothing to change counts as success too, with the same
                         // message.
                         if (out.result == edit::Result::Saved || out.result == edit::Result::Unchanged) {
                             settings_host::show_message(this, quendal::tr("Erfolg"), quendal::tr("Gespeichert!"),
                                                         QStringLiteral("information"));
                             accept();
                         } else if (out.result == edit::Result::Reload) {
                             // The order matters: record() carries stored values over from
                             // account_ and reads the fields fill() has written. Opening edit_
                             // again makes the next save compare with this record and not with the
                             // old one.
                             account_ = out.record;
                             fill(account_);
                             edit_.open(account_, opened_values(account_, record()));
                         } else if (out.result == edit::Result::Failed) {
                             settings_host::show_message(this, quendal::tr("Fehler"), reply_text(out.reply),
                                                         QStringLiteral("critical"));
                         } else if (out.result == edit::Result::Unknown) {
                             settings_host::show_message(this, quendal::tr("Warnung"), out.reply.error(),
                                                         QStringLiteral("warning"));
                         }
                         // Otherwise the dialog stays open with what was typed.
                         Q_EMIT save_finished();
                     });
}

} // namespace quendal::mailsettings
