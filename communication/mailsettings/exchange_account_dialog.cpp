/*
 * Shows the dialog for an Exchange account, fills it from a stored record and builds a record from
 * its inputs again. fields_ ties the parts together: the constructor registers the line edits by
 * name, and fill(), record() and the network actions look them up there. save() creates an account
 * through creation_ or changes one through edit_, depending on whether edit_ was opened; success
 * leads to saved(), which closes the dialog or first imports the calendar. Network work runs on
 * workers with copied strings, while saving_ and busy_ mark what is under way.
 */
#include "communication/mailsettings/exchange_account_dialog.h"

#include "communication/exchange/exchange_connector.h"
#include "communication/mailsettings/mail_accounts_api.h"
#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/settings_host.h"
#include "core/shell/appearance.h"
#include "core/worker_keeper.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

namespace quendal::mailsettings {

namespace {

const Logger& exchange_account_dialog_log()
{
    static const Logger instance("mailsettings");
    return instance;
}

QString text_of(const QJsonObject& o, const QString& key)
{
    // Stored ports may be numbers or text: 587 and "587" both give "587", and a missing key gives
    // an empty text.
    const QJsonValue v = o.value(key);
    return v.isDouble() ? QString::number(v.toInteger()) : v.toString();
}

// Shared by the constructor and the restore step of the test, so the button returns to exactly its
// first caption.
QString test_idle_text() { return quendal::tr("🔌 Verbindung testen"); }

// A non-empty exception means the test threw and result is empty; otherwise result holds the
// connector's answer.
struct TestOutcome {
    QJsonObject result;
    QString exception;
};

// Starts out as a failure, so an early return or an exception in the import needs to set only
// error.
struct SyncOutcome {
    bool ok = false;
    int imported = 0;
    int skipped = 0;
    QString error;
};

} // namespace

ExchangeAccountDialog::ExchangeAccountDialog(QWidget* parent, const QJsonObject& account, bool is_practice)
    : unsaved::InputDialog(parent)
    , account_(account)
    , practice_(is_practice)
{
    setModal(true);
    setWindowTitle(quendal::tr("Exchange-Konto"));
    setMinimumWidth(500);
    // The colours are chosen once, while the dialog is built; a theme changed while it is open
    // does not reach it.
    const bool dark = appearance::is_dark();
    // %1 is the window background, %2 the input background, %3 the text and %4 the border, in the
    // order of the arguments below.
    setStyleSheet(QStringLiteral("QDialog { background-color: %1; } QLabel, QCheckBox, QGroupBox { color: %3; }"
                                 "QLineEdit, QComboBox { background-color: %2; color: %3; border: 1px solid %4;"
                                 " border-radius: 4px; padding: 4px; }"
                                 "QGroupBox { border: 1px solid %4; border-radius: 6px; margin-top: 12px; padding-top: 8px; }"
                                 "QGroupBox::title { subcontrol-origin: margin; left: 8px; padding: 0 4px; }")
                      .arg(dark ? QStringLiteral("#1e1e1e") : QStringLiteral("#f5f5f5"),
                           dark ? QStringLiteral("#2d2d2d") : QStringLiteral("#ffffff"),
                           dark ? QStringLiteral("#ffffff") : QStringLiteral("#2c2c2c"),
                           dark ? QStringLiteral("#4a4a4a") : QStringLiteral("#d0d0d0")));

    auto* layout = new QVBoxLayout(this);
    // The object name doubles as the key in fields_. fill() and record() use the looked-up pointer
    // without a check, so a field renamed here must be renamed there too.
    auto make = [this](const QString& name, QWidget* parent_widget) {
        auto* e = new QLineEdit(parent_widget);
        e->setObjectName(name);
        fields_.insert(name, e);
        return e;
    };
    auto* top = new QFormLayout();
    top->addRow(quendal::tr("Name (optional):"), make(QStringLiteral("name"), this));
    top->addRow(quendal::tr("E-Mail:"), make(QStringLiteral("email"), this));
    layout->addLayout(top);

    auto* smtp = new QGroupBox(quendal::tr("Postausgang (SMTP)"), this);
    auto* sf = new QFormLayout(smtp);
    sf->addRow(quendal::tr("Server:"), make(QStringLiteral("smtp_server"), smtp));
    sf->addRow(quendal::tr("Port:"), make(QStringLiteral("smtp_port"), smtp));
    // The validator limits typing only: the field can still be left empty, and setText() bypasses
    // it, so record() checks the range again.
    fields_.value(QStringLiteral("smtp_port"))->setValidator(new QIntValidator(1, 65535, smtp));
    sf->addRow(quendal::tr("Benutzer:"), make(QStringLiteral("smtp_user"), smtp));
    sf->addRow(quendal::tr("Passwort:"), make(QStringLiteral("smtp_password"), smtp));
    encryption_ = new QComboBox(smtp);
    encryption_->setObjectName(QStringLiteral("smtp_encryption"));
    // These texts are stored as they stand in smtp_encryption, so they are not translated. Their
    // order matters as well: fill() falls back to index 0.
    encryption_->addItems({QStringLiteral("none"), QStringLiteral("tls"), QStringLiteral("starttls")});
    sf->addRow(quendal::tr("Verschlüsselung:"), encryption_);
    layout->addWidget(smtp);

    auto* ews = new QGroupBox(quendal::tr("Exchange Web Services"), this);
    auto* ef = new QFormLayout(ews);
    ef->addRow(quendal::tr("Exchange URL:"), make(QStringLiteral("exchange_url"), ews));
    // The two ews_ fields have no keys of their own in the record; they are loaded from and stored
    // as imap_user and imap_password.
    ef->addRow(quendal::tr("Benutzer:"), make(QStringLiteral("ews_user"), ews));
    ef->addRow(quendal::tr("Passwort:"), make(QStringLiteral("ews_password"), ews));
    layout->addWidget(ews);
    fields_.value(QStringLiteral("smtp_password"))->setEchoMode(QLineEdit::Password);
    fields_.value(QStringLiteral("ews_password"))->setEchoMode(QLineEdit::Password);

    sync_ = new QCheckBox(quendal::tr("Kalender automatisch synchronisieren"), this);
    default_ = new QCheckBox(quendal::tr("Als Standard verwenden"), this);
    layout->addWidget(sync_);
    layout->addWidget(default_);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout();
    test_button_ = new QPushButton(test_idle_text(), this);
    cancel_button_ = new QPushButton(quendal::tr("Abbrechen"), this);
    save_button_ = new QPushButton(quendal::tr("Speichern"), this);
    save_button_->setDefault(true);
    buttons->addWidget(test_button_);
    buttons->addStretch(1);
    buttons->addWidget(cancel_button_);
    buttons->addWidget(save_button_);
    layout->addLayout(buttons);
    connect(test_button_, &QPushButton::clicked, this, &ExchangeAccountDialog::test_connection);
    // Connected to the override, so cancelling obeys the block during a save.
    connect(cancel_button_, &QPushButton::clicked, this, &ExchangeAccountDialog::reject);
    connect(save_button_, &QPushButton::clicked, this, &ExchangeAccountDialog::save);

    // The widgets must be filled before record() is read for edit_. The values handed over then
    // already include what the dialog puts in itself, such as port 587 for an account without one.
    // An empty account leaves edit_ closed, which save() takes as the sign of a new account.
    fill(account_);
    if (!account_.isEmpty())
        edit_.open(account_, opened_values(account_, record()));
    // Comes last, once the widgets exist and hold their opening values.
    watch_user_edits();
}

// Also runs after a save that ended in Reload, so it has to set every input anew and not rely on a
// fresh dialog.
void ExchangeAccountDialog::fill(const QJsonObject& account)
{
    const QString hosted_url = exchange::exchange_default_url();
    const QString hosted_smtp = exchange::exchange_default_smtp();
    const bool edit = !account.isEmpty();
    fields_.value(QStringLiteral("smtp_server"))->setPlaceholderText(hosted_smtp);
    fields_.value(QStringLiteral("exchange_url"))->setPlaceholderText(hosted_url);
    fields_.value(QStringLiteral("name"))->setText(text_of(account, QStringLiteral("name")));
    fields_.value(QStringLiteral("email"))->setText(text_of(account, QStringLiteral("email")));
    // Only an existing account without the key gets the hosted server as real text. A new one
    // shows it merely as a placeholder, and a key that is present but empty stays empty.
    fields_.value(QStringLiteral("smtp_server"))
        ->setText(edit && !account.contains(QStringLiteral("smtp_server")) ? hosted_smtp
                                                                            : text_of(account, QStringLiteral("smtp_server")));
    const QString port = text_of(account, QStringLiteral("smtp_port"));
    fields_.value(QStringLiteral("smtp_port"))->setText(port.isEmpty() ? QStringLiteral("587") : port);
    fields_.value(QStringLiteral("smtp_user"))->setText(text_of(account, QStringLiteral("smtp_user")));
    fields_.value(QStringLiteral("smtp_password"))->setText(text_of(account, QStringLiteral("smtp_password")));
    const QString enc = text_of(account, QStringLiteral("smtp_encryption"));
    // A missing value selects "tls". findText() returns -1 for a text that is not in the list, and
    // qMax turns that into index 0, "none".
    encryption_->setCurrentIndex(qMax(0, encryption_->findText(enc.isEmpty() ? QStringLiteral("tls") : enc)));
    // Unlike the SMTP server, a missing URL is filled in for new accounts too, so the hosted
    // address is saved unless the user changes it.
    fields_.value(QStringLiteral("exchange_url"))
        ->setText(!account.contains(QStringLiteral("exchange_url")) ? hosted_url
                                                                     : text_of(account, QStringLiteral("exchange_url")));
    fields_.value(QStringLiteral("ews_user"))->setText(text_of(account, QStringLiteral("imap_user")));
    fields_.value(QStringLiteral("ews_password"))->setText(text_of(account, QStringLiteral("imap_password")));
    // On for a new account; an existing one without the key counts as off.
    sync_->setChecked(edit ? account.value(QStringLiteral("sync_calendars")).toBool() : true);
    default_->setChecked(account.value(QStringLiteral("is_default")).toBool());
}

QJsonObject ExchangeAccountDialog::record() const
{
    // Trims what was typed around a value. The passwords below are read without it, since blanks
    // can belong to them.
    auto f = [this](const char* key) { return fields_.value(QLatin1String(key))->text().trimmed(); };
    bool port_ok = false;
    // An empty field fails the conversion, and 0 or 70000 is out of range; each of them is stored
    // as 587.
    int port = f("smtp_port").toInt(&port_ok);
    if (!port_ok || port <= 0 || port > 65535)
        port = 587;
    const QString name = f("name");
    // The record carries the full set of keys each time. An empty name becomes null rather than an
    // empty text, and the imap_ server, port and encryption are null because this dialog has no
    // inputs for them.
    QJsonObject r{
        {QStringLiteral("name"), name.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(name)},
        {QStringLiteral("email"), f("email")},
        {QStringLiteral("smtp_server"), f("smtp_server")},
        {QStringLiteral("smtp_port"), port},
        {QStringLiteral("smtp_user"), f("smtp_user")},
        {QStringLiteral("smtp_password"), fields_.value(QStringLiteral("smtp_password"))->text()},
        {QStringLiteral("smtp_encryption"), encryption_->currentText()},
        {QStringLiteral("server_type"), QStringLiteral("exchange")},
        {QStringLiteral("exchange_url"), f("exchange_url")},
        {QStringLiteral("imap_user"), f("ews_user")},
        {QStringLiteral("imap_password"), fields_.value(QStringLiteral("ews_password"))->text()},
        {QStringLiteral("sync_calendars"), sync_->isChecked()},
        {QStringLiteral("is_default"), default_->isChecked()},
        {QStringLiteral("imap_server"), QJsonValue(QJsonValue::Null)},
        {QStringLiteral("imap_port"), QJsonValue(QJsonValue::Null)},
        {QStringLiteral("imap_encryption"), QJsonValue(QJsonValue::Null)},
    };
    // Practice accounts are sent without a userid; for the others it is the current user's.
    if (!practice_)
        r.insert(QStringLiteral("userid"), current_user_id_value());
    return r;
}

void ExchangeAccountDialog::test_connection()
{
    test_button_->setEnabled(false);
    test_button_->setText(quendal::tr("⏳ Teste..."));
    // The inputs are read here and copied into the worker's lambda, which must not touch widgets.
    const QString email = fields_.value(QStringLiteral("email"))->text().trimmed();
    const QString password = fields_.value(QStringLiteral("ews_password"))->text();
    const QString url = fields_.value(QStringLiteral("exchange_url"))->text().trimmed();
    // Undoes everything the test changed, and is used both by the early return and by the
    // callback. A new way out of this method has to call it too, or the button stays disabled.
    auto restore = [this] {
        test_button_->setText(test_idle_text());
        test_button_->setEnabled(true);
        busy_ = false;
    };
    if (email.isEmpty() || password.isEmpty() || url.isEmpty()) {
        settings_host::show_message(this, quendal::tr("Fehler"), quendal::tr("Bitte alle Exchange-Felder ausfüllen"),
                                    QStringLiteral("warning"));
        restore();
        return;
    }
    // Set only once the inputs are complete; restore clears it when the result has been shown.
    busy_ = true;
    WorkerKeeper::instance().run<TestOutcome>(
        this,
        [email, password, url] {
            TestOutcome out;
            try {
                exchange::ExchangeConnector connector(email, password, url);
                out.result = connector.test_connection();
            } catch (const std::exception& e) {
                // Carried back as text, so that the message is shown by the callback and not from
                // the worker.
                out.exception = QString::fromUtf8(e.what());
            }
            return out;
        },
        [this, restore](const TestOutcome& out) {
            // The exception is looked at first, because result is then empty and would otherwise
            // end in the last branch with a blank message.
            if (!out.exception.isEmpty()) {
                settings_host::show_message(this, quendal::tr("Fehler"),
                                            quendal::tr("Verbindungsfehler: {0}").replace(QStringLiteral("{0}"), out.exception),
                                            QStringLiteral("critical"));
            } else if (out.result.value(QStringLiteral("success")).toBool()) {
                const QJsonObject d = out.result.value(QStringLiteral("details")).toObject();
                // Details the connector left out, or gave as empty, show as "N/A"; a missing
                // inbox_count shows as 0.
                auto or_na = [&d](const char* key) {
                    const QString v = d.value(QLatin1String(key)).toString();
                    return v.isEmpty() ? QStringLiteral("N/A") : v;
                };
                const QString text = quendal::tr("✓ Verbindung erfolgreich!") + QStringLiteral("\n\n")
                                     + quendal::tr("E-Mail: ") + or_na("email") + QLatin1Char('\n')
                                     + quendal::tr("Name: ") + or_na("name") + QLatin1Char('\n')
                                     + quendal::tr("Posteingang: {0} Nachrichten")
                                           .replace(QStringLiteral("{0}"),
                                                    QString::number(d.value(QStringLiteral("inbox_count")).toInt()));
                settings_host::show_message(this, quendal::tr("Erfolg"), text, QStringLiteral("information"));
            } else {
                settings_host::show_message(this, quendal::tr("Fehler"), out.result.value(QStringLiteral("message")).toString(),
                                            QStringLiteral("warning"));
            }
            // Reached after each of the three branches.
            restore();
        });
}

// Escape in a QDialog ends here as well, so disabling the cancel button alone would not keep the
// dialog open.
void ExchangeAccountDialog::reject()
{
    if (!saving_) // a save's outcome is always told
        InputDialog::reject();
}

void ExchangeAccountDialog::set_saving(bool on)
{
    // The flag and the two buttons change together: the flag stops reject(), the buttons stop a
    // second save or a cancel. The test button is not touched here.
    saving_ = on;
    save_button_->setEnabled(!on);
    cancel_button_->setEnabled(!on);
}

void ExchangeAccountDialog::save()
{
    // Checked besides the disabled button, so that a call from elsewhere does not start a second
    // save either.
    if (busy())
        return;
    set_saving(true);
    if (!edit_.is_open()) { // a new account
        // When nothing was created, AccountCreation has already told the cause, so only the
        // buttons are freed and the dialog stays open. A further save with the same input then
        // continues the same attempt.
        const bool started = creation_.start(this, practice_, record(), [this](bool created) {
            set_saving(false);
            if (created)
                saved();
            else
                Q_EMIT save_finished();
        });
        // When start() refuses, the callback does not run for this call, so the saving state has
        // to be taken back here.
        if (!started)
            set_saving(false);
        return;
    }
    // Only what was changed here goes out, after a look at the account as
    // stored now.
    edit_.describe(account_fields(true));
    // The route uses the id of the account as opened, while record() supplies the values now in
    // the inputs.
    edit_.save_async(this, record(), account_route(practice_, account_.value(QStringLiteral("id"))), {},
                     [this](const edit::Outcome& out) {
                         set_saving(false);
                         // Unchanged counts as success too: the user gets the same message, and a
                         // ticked calendar box still starts the import.
                         if (out.result == edit::Result::Saved || out.result == edit::Result::Unchanged) {
                             saved();
                             return;
                         }
                         // The inputs are replaced by the record that came back, and edit_ is
                         // opened on it again, so the next save compares with that state and not
                         // the old one. fill() has to run before record() here, as in the
                         // constructor.
                         if (out.result == edit::Result::Reload) {
                             account_ = out.record;
                             fill(account_);
                             edit_.open(account_, opened_values(account_, record()));
                         } else if (out.result == edit::Result::Failed) {
                             // Shows the text of the reply; the inputs keep what was typed, so the
                             // user can correct it and save again.
                             settings_host::show_message(this, quendal::tr("Fehler"), reply_text(out.reply),
                                                         QStringLiteral("critical"));
                         } else if (out.result == edit::Result::Unknown) {
                             // The outcome is unclear, so this is a warning and not an error, and
                             // the dialog is not closed as if the save had worked.
                             settings_host::show_message(this, quendal::tr("Warnung"), out.reply.error(),
                                                         QStringLiteral("warning"));
                         }
                         // Otherwise the dialog stays open with what was typed.
                         Q_EMIT save_finished();
                     });
}

void ExchangeAccountDialog::saved()
{
    settings_host::show_message(this, quendal::tr("Erfolg"), quendal::tr("Exchange-Konto gespeichert!"),
                                QStringLiteral("information"));
    // The checkbox itself decides, not the stored account. Without the import the dialog closes at
    // once, and save_finished follows accept().
    if (!sync_->isChecked()) {
        accept();
        Q_EMIT save_finished();
        return;
    }
    import_calendar();
}

// The import never holds up the save: a failure is only logged.
void ExchangeAccountDialog::import_calendar()
{
    // The save callbacks have already lifted the saving state before saved() runs. It is set again
    // so that the dialog cannot be dismissed while the import runs, and its callback can still
    // close it.
    set_saving(true);
    test_button_->setEnabled(false);
    const QString email = fields_.value(QStringLiteral("email"))->text().trimmed();
    const QString password = fields_.value(QStringLiteral("ews_password"))->text();
    const QString url = fields_.value(QStringLiteral("exchange_url"))->text().trimmed();
    // The import needs some user id; without a logged-in one it gets "0".
    QString user = current_user_id();
    if (user.isEmpty())
        user = QStringLiteral("0");
    WorkerKeeper::instance().run<SyncOutcome>(
        this,
        [email, password, url, user] {
            SyncOutcome out;
            try {
                exchange::ExchangeConnector connector(email, password, url);
                // A failed connection returns with ok still false, so it takes the same path as an
                // exception and ends in the log.
                if (!connector.connect(30)) {
                    out.error = QStringLiteral("Verbindung fehlgeschlagen");
                    return out;
                }
                const QJsonObject stats = connector.sync_calendar_to_quendal({}, user);
                // A missing success value reads as false, so an incomplete answer counts as a
                // failure.
                out.ok = stats.value(QStringLiteral("success")).toBool();
                out.imported = stats.value(QStringLiteral("imported")).toInt();
                out.skipped = stats.value(QStringLiteral("skipped")).toInt();
                out.error = stats.value(QStringLiteral("error")).toString();
            } catch (const std::exception& e) {
                out.error = QString::fromUtf8(e.what());
            }
            return out;
        },
        [this](const SyncOutcome& out) {
            // Only a successful import is shown, with its counts. The account is already stored by
            // now, so the dialog closes with accept() in either case.
            if (out.ok) {
                settings_host::show_message(
                    this, quendal::tr("Kalender-Sync"),
                    quendal::tr("Kalender synchronisiert:") + QLatin1Char('\n')
                        + quendal::tr("Importiert: {0}").replace(QStringLiteral("{0}"), QString::number(out.imported))
                        + QLatin1Char('\n')
                        + quendal::tr("Übersprungen: {0}").replace(QStringLiteral("{0}"), QString::number(out.skipped)),
                    QStringLiteral("information"));
            } else {
                exchange_account_dialog_log().warning(QStringLiteral("Kalender-Import fehlgeschlagen: %1").arg(out.error));
            }
            // Here save_finished is emitted only after the import, since saved() leaves it to this
            // callback; a listener can then take the dialog as done.
            set_saving(false);
            accept();
            Q_EMIT save_finished();
        });
}

QDialog* create_exchange_mail_dialog(QWidget* parent, const QJsonObject& acc, bool is_practice)
{
    // The dialog is returned without being shown. A parent, if given, owns it; without one,
    // deleting it is up to the caller.
    return new ExchangeAccountDialog(parent, acc, is_practice);
}

} // namespace quendal::mailsettings
