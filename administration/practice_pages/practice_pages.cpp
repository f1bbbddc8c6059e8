/*
 * Builds three settings pages: the signed-in user's account with display choices, the practice's
 * master data, and the chat settings. A page starts one read on a worker when built, fills its
 * widgets in the callback and hands the record to edit_ as the baseline for the next save; until
 * then its save button is disabled. Saving goes through edit_.save_async() with a route of read
 * and write calls, except for a practice record that does not exist yet, which create() sends
 * directly. The callbacks hold a QPointer because the page may be gone when the worker ends.
 */
#include "administration/practice_pages/practice_pages.h"
#include "core/edit/create_once.h"

#include "core/i18n/i18n.h"
#include "core/ui/failure_label.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/session/user_prefs.h"
#include "core/shell/appearance.h"
#include "core/ui/dialogs.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quendal {

namespace {

// Built on first use and then shared, so it does not depend on the order in which static objects
// of other translation units are initialised.
const Logger& practice_pages_log()
{
    static const Logger l("quendal.settings");
    return l;
}

// Turns a JSON value into field text. Numbers pass through qint64 because QString::number(double)
// would print 1234567 as "1.23457e+06". Null, a missing key, booleans, arrays and objects all give
// an empty string, so callers need no check of their own for an absent field.
QString value_text(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    return {};
}

// The fixed height sets the spacing above and below a title; the pages pass 60 for their main
// title and 50 for a subsection.
QLabel* heading(const QString& text, const settings_host::Look& look, int height, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setStyleSheet(look.labelstyle);
    l->setFixedHeight(height);
    return l;
}

QLabel* grey_note(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("color: grey; font-size: 11px;"));
    return l;
}

// Empty when the session holds no user name or only spaces. The user page relies on that: its
// constructor then reads nothing, and usersubmit() stops after the display settings.
QString user_name()
{
    return value_text(config::user().value(QStringLiteral("username"))).trimmed();
}

} // namespace

namespace practice_pages {

// Turns YYYY-MM-DD into DD.MM.YYYY by reversing the parts. Text that does not split into exactly
// three parts, an empty one included, shows as empty. fill() also uses it for the date half of the
// last login.
QString birthday_shown(const QString& stored)
{
    const QStringList parts = stored.split(QLatin1Char('-'));
    if (parts.size() != 3)
        return {};
    return parts[2] + QLatin1Char('.') + parts[1] + QLatin1Char('.') + parts[0];
}

// The inverse of birthday_shown(): DD.MM.YYYY becomes YYYY-MM-DD. The parts are reordered without
// a calendar check, and an empty field gives an empty string.
QString birthday_sent(const QString& typed)
{
    if (!typed.contains(QLatin1Char('.')))
        return {};
    const QStringList parts = typed.split(QLatin1Char('.'));
    if (parts.size() != 3)
        return {};
    return parts[2] + QLatin1Char('-') + parts[1] + QLatin1Char('-') + parts[0];
}

// Accepts "#" with exactly 3 or 6 hex digits, such as "#fff" or "#E3E8EC", but neither "red" nor
// an eight-digit form with alpha. The pattern ends in \z because $ would also match before a
// trailing newline, and the accepted text is pasted into a style sheet.
bool is_colour_code(const QString& code)
{
    static const QRegularExpression re(QStringLiteral("^#([0-9A-Fa-f]{3}|[0-9A-Fa-f]{6})\\z"));
    return re.match(code).hasMatch();
}

// The theme is asked for once, when the user page is built; the result stays in default_colour_
// for the life of that page.
QString default_bubble_color(bool dark)
{
    return dark ? QStringLiteral("#262D31") : QStringLiteral("#E3E8EC");
}

// Reads the role from the session on each call and ignores its case, so "Admin" counts too. A
// missing role is not admin.
bool is_admin()
{
    return value_text(config::user().value(QStringLiteral("role"))).toLower() == QLatin1String("admin");
}

} // namespace practice_pages

// ---- user page ----

namespace {

// One row of the account form. The key serves as the widget's object name, as the key in fields_
// and as the name of the JSON field, so renaming it changes all three.
struct UserField {
    const char* key;
    const char* label;
};
// The order here is the order of the form rows. Labels are only marked for translation and are
// translated when used. The two password rows are input only: fill() never writes them and
// values() leaves them out.
const UserField kUserFields[] = {
    {"username", tr_noop("Nutzername")}, {"title", tr_noop("Titel")},   {"prename", tr_noop("Vorname")},
    {"name", tr_noop("Name")},           {"birthday", tr_noop("Geburtstag")}, {"number", tr_noop("Arztnummer")},
    {"email", tr_noop("E-Mail")},        {"phone", tr_noop("Telefon")}, {"mobil", tr_noop("Mobil")},
    {"fax", tr_noop("FAX")},             {"password", tr_noop("Passwort")},
    {"password2", tr_noop("Passwort wiederholen")},
};

} // namespace

// default_colour_ has to be set before the body runs, because personalDisplayBox() falls back to
// it when no usable colour is stored.
UserSettingsPage::UserSettingsPage(QWidget* parent, const QVariantMap& args)
    : QWidget(parent), look_(settings_host::look(args)),
      default_colour_(practice_pages::default_bubble_color(appearance::is_dark()))
{
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(heading(quendal::tr("Benutzer"), look_, 60, this));
    auto* form = new QFormLayout();
    for (const UserField& f : kUserFields) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QLatin1String(f.key));
        // The prefix test covers both "password" and "password2", so what is typed into either is
        // masked.
        if (QLatin1String(f.key).startsWith(QLatin1String("password")))
            edit->setEchoMode(QLineEdit::Password);
        form->addRow(quendal::tr(f.label), edit);
        fields_.insert(QLatin1String(f.key), edit);
    }
    // The name stays in values() like the other fields, but it cannot be edited, so it keeps the
    // text that fill() put there.
    fields_.value(QStringLiteral("username"))->setReadOnly(true);
    outer->addLayout(form);
    outer->addWidget(personalDisplayBox());

    auto* facts = new QGroupBox(this);
    auto* facts_form = new QFormLayout(facts);
    for (const auto& [key, label] : {std::pair{"role", tr_noop("Rolle")}, std::pair{"logins", tr_noop("Logins")},
                                     std::pair{"lastlogin", tr_noop("zuletzt angemeldet")}}) {
        auto* value = new QLabel(facts);
        // Without this, QLabel guesses the format and would render markup in a server value as
        // rich text.
        value->setTextFormat(Qt::PlainText);
        facts_form->addRow(quendal::tr(label), value);
        facts_.insert(QLatin1String(key), value);
    }
    outer->addWidget(facts);

    save_ = new QPushButton(QStringLiteral("speichern"), this);
    save_->setEnabled(false);
    connect(save_, &QPushButton::clicked, this, &UserSettingsPage::usersubmit);
    load_status_ = failure_label(this);
    outer->addWidget(load_status_);
    outer->addWidget(save_, 0, Qt::AlignRight);
    outer->addStretch();

    // Read before the worker starts and captured by value, so the worker does not touch the
    // session data.
    const QString name = user_name();
    QPointer<UserSettingsPage> self(this);
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this,
        [name] {
            // An ok reply with an empty object passes as a successful read, which enables the save
            // button. The display settings can then still be saved, although there is no account
            // to write.
            if (name.isEmpty()) { // nobody to read: an empty form
                servcon::ApiReply none;
                none.value = QJsonObject();
                none.ok = true;
                return none;
            }
            return servcon::get_json(QStringLiteral("username"), encode_segment(name), servcon::Expect::Object);
        },
        [self](servcon::ApiReply read) {
            if (!self)
                return;
            // Set after a failed read too: it tells that the read has ended, not that it worked.
            self->loaded_ = true;
            // An account that could not be read is not shown empty, and an
            // empty form is never saved over it.
            self->load_status_->setText(read.ok ? QString() : read.error());
            self->load_status_->setVisible(!read.ok);
            if (read.ok) {
                self->fill(read.object());
                // values() reads the widgets, so fill() has to run first. Otherwise the baseline
                // would hold the empty form, and fields the user never touched would look edited.
                self->edit_.open(read.object(), self->values());
            }
            self->save_->setEnabled(read.ok);
            // Sent after success and failure alike, once the fields, the status label and the save
            // button are in their final state.
            Q_EMIT self->record_loaded();
        });
}

// Creates colour_ and language_, which save_personal_display() reads later, and shows their stored
// values. Nothing is written from this box: the two colour buttons change only the field, and
// storing waits for the page's save button.
QWidget* UserSettingsPage::personalDisplayBox()
{
    auto* box = new QGroupBox(quendal::tr("Darstellung – gilt an jedem Arbeitsplatz, an dem Sie sich anmelden"), this);
    auto* form = new QFormLayout(box);

    auto* row = new QHBoxLayout();
    colour_ = new QLineEdit(box);
    colour_->setObjectName(QStringLiteral("bubbleColour"));
    // The text changes only through show_colour(), so it is a checked colour code or the default
    // whenever it is read back.
    colour_->setReadOnly(true);
    colour_->setFixedWidth(100);
    colour_->setAlignment(Qt::AlignCenter);
    auto* choose = new QPushButton(quendal::tr("🎨 Farbe wählen"), box);
    choose->setFixedSize(130, 30);
    choose->setToolTip(quendal::tr("Eigene Farbe für Chat-Bubbles wählen"));
    auto* reset = new QPushButton(quendal::tr("↻ Standard"), box);
    reset->setFixedSize(90, 30);
    reset->setToolTip(quendal::tr("Auf Standardfarbe zurücksetzen"));
    connect(choose, &QPushButton::clicked, this, &UserSettingsPage::choose_bubble_color);
    connect(reset, &QPushButton::clicked, this, &UserSettingsPage::reset_bubble_color);
    row->addWidget(colour_);
    row->addWidget(choose);
    row->addWidget(reset);
    row->addStretch();
    auto* colour_label = new QLabel(quendal::tr("Chat-Bubble Farbe"), box);
    colour_label->setToolTip(quendal::tr("Farbe, in der Ihre Chat-Nachrichten bei den anderen erscheinen"));
    form->addRow(colour_label, row);
    // A preference that was never set, was stored as null or is no colour code ends up as the
    // default for the current theme.
    const QString stored = user_prefs::get(QStringLiteral("chat_bubble_color")).toString().trimmed();
    show_colour(practice_pages::is_colour_code(stored) ? stored : default_colour_);

    language_ = new QComboBox(box);
    language_->setObjectName(QStringLiteral("language"));
    for (const i18n::LanguageChoice& l : i18n::SUPPORTED_LANGUAGES)
        language_->addItem(quendal::tr(l.label), QString::fromLatin1(l.value));
    // findData() gives -1 for a setting that is not in the list; the first language is then
    // selected instead of leaving the box empty.
    const int current = language_->findData(i18n::get_language_setting());
    language_->setCurrentIndex(current >= 0 ? current : 0);
    // The application name is filled in after translation, so the text that is looked up stays the
    // same whatever the program is called.
    language_->setToolTip(quendal::tr("Wird nach dem nächsten Start von {app} wirksam.")
                              .replace(QStringLiteral("{app}"), QCoreApplication::applicationName()));
    auto* language_col = new QVBoxLayout();
    language_col->addWidget(language_);
    language_col->addWidget(grey_note(quendal::tr("Änderung wird nach dem nächsten Start wirksam."), box));
    form->addRow(quendal::tr("Anzeigesprache"), language_col);
    return box;
}

// The field is both display and storage: its text is what gets saved, its background is the
// preview.
void UserSettingsPage::show_colour(const QString& code)
{
    // Only a colour code enters the style sheet.
    const QString shown = practice_pages::is_colour_code(code) ? code : default_colour_;
    colour_->setText(shown);
    const QColor c(shown);
    // Picks black or white text by HSL lightness, which runs from 0 to 255. The light default
    // #E3E8EC has about 231 and gets black text, the dark default #262D31 about 43 and gets white.
    const QString text = c.lightness() > 128 ? QStringLiteral("#000000") : QStringLiteral("#ffffff");
    colour_->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; font-weight: bold;"
                                          " border: 2px solid #888; border-radius: 4px; }")
                               .arg(shown, text));
}

void UserSettingsPage::choose_bubble_color()
{
    const QColor chosen =
        dialogs::choose_color(this, QColor(colour_->text()), quendal::tr("Chat-Bubble Farbe wählen"));
    // An invalid colour leaves the field as it was. HexRgb yields "#rrggbb" without alpha, the
    // form is_colour_code() accepts.
    if (chosen.isValid())
        show_colour(chosen.name(QColor::HexRgb));
}

// Changes only the field. On the next save save_personal_display() finds the default colour there
// and stores null.
void UserSettingsPage::reset_bubble_color()
{
    if (msg::ask(this, quendal::tr("Farbe zurücksetzen"),
                 quendal::tr("Möchten Sie die Chat-Bubble-Farbe auf die Standardfarbe zurücksetzen?"), QMessageBox::No))
        show_colour(default_colour_);
}

// Writes a record into the widgets; keys it lacks leave their field empty. The password fields are
// not touched, so a password being typed survives a reload. The eight plain text keys are listed
// again in values(), and a field added to one list belongs in the other as well.
void UserSettingsPage::fill(const QJsonObject& record)
{
    for (const char* key : {"username", "title", "prename", "name", "email", "phone", "mobil", "fax"})
        fields_.value(QLatin1String(key))->setText(value_text(record.value(QLatin1String(key))));
    fields_.value(QStringLiteral("birthday"))
        ->setText(practice_pages::birthday_shown(value_text(record.value(QStringLiteral("birthday")))));
    fields_.value(QStringLiteral("number"))->setText(value_text(record.value(QStringLiteral("number"))));
    facts_.value(QStringLiteral("role"))->setText(value_text(record.value(QStringLiteral("role"))));
    const QString logins = value_text(record.value(QStringLiteral("logins")));
    // A record without a login count shows "0" rather than a blank.
    facts_.value(QStringLiteral("logins"))->setText(logins.isEmpty() ? QStringLiteral("0") : logins);
    const QString last = value_text(record.value(QStringLiteral("lastlogin")));
    // Splits the timestamp at the T: YYYY-MM-DDThh:mm:ss is shown as "DD.MM.YYYY - hh:mm:ss".
    // QStringList::value() returns an empty string for a missing part, where operator[] would be
    // out of range.
    const QStringList parts = last.split(QLatin1Char('T'));
    facts_.value(QStringLiteral("lastlogin"))
        ->setText(last.isEmpty() ? QString()
                                 : practice_pages::birthday_shown(parts.value(0)) + QStringLiteral(" - ")
                                       + parts.value(1));
}

// Stores colour and language and returns an empty string, or the message to show when the language
// could not be stored. It reads only the widgets of the display box, so it works without an
// account.
QString UserSettingsPage::save_personal_display()
{
    const QString code = colour_->text().trimmed();
    // The default is stored as null rather than as its code, so the user keeps following the
    // theme: after a switch from light to dark the page shows #262D31, not a frozen #E3E8EC. Case
    // is ignored because QColor::name() returns lower case while the defaults are written in upper
    // case.
    if (code.compare(default_colour_, Qt::CaseInsensitive) == 0)
        user_prefs::set(QStringLiteral("chat_bubble_color"), QJsonValue(QJsonValue::Null));
    else
        user_prefs::set(QStringLiteral("chat_bubble_color"), code);
    QString error;
    if (i18n::set_language_setting(language_->currentData().toString(), &error))
        return {};
    practice_pages_log().warning(QStringLiteral("Sprache nicht gespeichert: %1").arg(error));
    // The next start's login dialog reads this copy, not the server's.
    return quendal::tr("Die Sprache wurde auf diesem Rechner nicht gespeichert: {0}").replace(QStringLiteral("{0}"), error);
}

// Saves in two stages: first the display settings, then the account through edit_. The first stage
// has already run when a password mismatch or a missing account ends the second. Its error text
// travels in local_error and is shown together with the result of the account save. The early
// returns do not emit save_finished.
void UserSettingsPage::usersubmit()
{
    QString local_error;
    // An exception is logged and goes no further, so trouble with the display settings does not
    // keep the account from being saved.
    try {
        local_error = save_personal_display();
    } catch (const std::exception& e) {
        practice_pages_log().warning(QStringLiteral("Darstellung nicht gespeichert: %1").arg(QString::fromUtf8(e.what())));
    }
    const QString name = user_name();
    // Without an account the display settings were all there was to save; only a problem with them
    // is reported.
    if (name.isEmpty()) {
        if (!local_error.isEmpty())
            settings_host::show_message(this, quendal::tr("Fehler"), local_error, QStringLiteral("warning"));
        return;
    }
    const QString password = fields_.value(QStringLiteral("password"))->text();
    // An empty password field means the password stays as it is, so the repetition is compared
    // only when something was typed.
    if (!password.isEmpty() && password != fields_.value(QStringLiteral("password2"))->text()) {
        settings_host::show_message(this, quendal::tr("Passwort"), quendal::tr("Die Passwörter stimmen nicht überein!"),
                                    QStringLiteral("warning"));
        return;
    }
    QJsonObject now = values();
    // Added by hand because values() never contains the password; a save without a new one does
    // not send the key at all.
    if (!password.isEmpty())
        now.insert(QStringLiteral("password"), password);
    // edit_ is opened only after a successful read, so without one there is no baseline to compare
    // with and no id to write to.
    if (!edit_.is_open())
        return;

    // The account as stored now: the role the server has (it resets a
    // missing one); the id of the account this page read.
    const QString id = value_text(edit_.record().value(QStringLiteral("id")));
    // The read finds the account by its user name, the write addresses it by id. value_text()
    // makes the id usable in a path whether the server sent it as text or as a number, for example
    // 42 as "42".
    edit::Route route;
    route.read = [name] {
        return servcon::send_request("GET", QStringLiteral("username/") + encode_segment(name)).expect(servcon::Expect::Object);
    };
    route.write = [id](const QJsonObject& body) {
        return servcon::patch_jsondata(QStringLiteral("username"), encode_segment(id), body);
    };
    route.complete = [](QJsonObject& body, const QJsonObject& fresh) {
        body.insert(QStringLiteral("role"), fresh.value(QStringLiteral("role")));
    };
    edit::Labels labels;
    for (const UserField& f : kUserFields)
        labels.insert(QLatin1String(f.key), quendal::tr(f.label));
    // Stays disabled while the save runs, so a second click cannot start another one on the same
    // baseline. The callback enables it again for every outcome.
    save_->setEnabled(false);
    QPointer<UserSettingsPage> self(this);
    // now is captured as well, so the callback can tell whether the user went on typing while the
    // save ran.
    edit_.save_async(this, now, route, labels, [self, local_error, now](const edit::Outcome& out) {
        if (!self)
            return;
        self->save_->setEnabled(true);
        // Unchanged counts as success: the user may have altered only the display settings, which
        // were dealt with before this save began.
        const bool ok = out.result == edit::Result::Saved || out.result == edit::Result::Unchanged;
        if (ok) {
            // Cleared only on success, so after a failure the user need not type the new password
            // again. If it stayed after a success, the next save would send it once more.
            self->fields_.value(QStringLiteral("password"))->clear();
            self->fields_.value(QStringLiteral("password2"))->clear();
            // values() has no password key. Without removing it here, the comparison below would
            // fail after each password change and the page would keep its old baseline.
            QJsonObject sent_fields = now;
            sent_fields.remove(QStringLiteral("password"));
            // The page shows the account as stored now (a colleague's field
            // the write took in); input typed while it ran stays.
            if (out.result == edit::Result::Saved && self->values() == sent_fields) {
                QJsonObject stored = out.record;
                // Keeps a password field out of the record that edit_ holds as the new baseline.
                stored.remove(QStringLiteral("password"));
                self->fill(stored);
                // Same order as after the first read: the widgets first, then the baseline taken
                // from them.
                self->edit_.open(stored, self->values());
            }
            servcon::invalidate_cache(QStringLiteral("username"));
            if (local_error.isEmpty())
                settings_host::show_message(self, quendal::tr("Userupdate"), quendal::tr("Änderungen erfolgreich gespeichert!"));
            else
                settings_host::show_message(self, quendal::tr("Userupdate"),
                                            quendal::tr("Änderungen erfolgreich gespeichert!") + QLatin1Char('\n') + local_error,
                                            QStringLiteral("warning"));
        } else if (out.result == edit::Result::Reload) {
            // The form takes over the stored record and the baseline moves with it, so the next
            // save compares with what is now shown. Edits in the account fields are replaced, and
            // the result is reported as not saved.
            self->fill(out.record);
            self->edit_.open(out.record, self->values());
        } else if (out.result == edit::Result::Failed) {
            practice_pages_log().warning(QStringLiteral("Benutzer nicht gespeichert: %1").arg(out.reply.error()));
            settings_host::show_message(self, quendal::tr("Fehler"), QStringLiteral("Keine Antwort vom Server"),
                                        QStringLiteral("critical"));
        } else if (out.result == edit::Result::Unknown) { // it may have arrived: the input stays, the user looks first
            settings_host::show_message(self, quendal::tr("Warnung"), out.reply.error(), QStringLiteral("warning"));
        }
        // Deleted and Cancelled also arrive here; they show no message and leave the input in
        // place.
        Q_EMIT self->save_finished(ok);
    });
}

// The account fields as the server expects them. The result serves as the baseline after each
// fill(), as the data of a save and as the test for input typed meanwhile, so one form state must
// always give the same object.
QJsonObject UserSettingsPage::values() const
{
    QJsonObject body;
    for (const char* key : {"username", "title", "prename", "name", "email", "phone", "mobil", "fax"})
        body.insert(QLatin1String(key), fields_.value(QLatin1String(key))->text());
    body.insert(QStringLiteral("birthday"), practice_pages::birthday_sent(fields_.value(QStringLiteral("birthday"))->text()));
    const QString number = fields_.value(QStringLiteral("number"))->text().trimmed();
    bool numeric = false;
    const qint64 n = number.toLongLong(&numeric);
    // An empty number is sent as 0, "123456" as a JSON number and "12a" unchanged as text. A value
    // too large for qint64 fails the conversion and is sent as text too.
    body.insert(QStringLiteral("number"), number.isEmpty() ? QJsonValue(0) : numeric ? QJsonValue(n) : QJsonValue(number));
    return body;
}

// ---- practice page ----

namespace {

// As on the user page, one key names the widget, the entry in fields_ and the JSON field. A null
// placeholder means that the field has none.
struct PracticeField {
    const char* key;
    const char* label;
    const char* placeholder;
};
const PracticeField kMasterFields[] = {
    {"name", tr_noop("Praxisname"), nullptr}, {"specialization", tr_noop("Fachgebiet"), nullptr},
    {"street", tr_noop("Straße"), nullptr},   {"plz", tr_noop("PLZ"), nullptr},
    {"location", tr_noop("Ort"), nullptr},    {"phone", tr_noop("Telefon"), nullptr},
    {"fax", tr_noop("Fax"), nullptr},
};
// Kept apart from the master data because these get their own heading and body() trims them.
const PracticeField kFormFields[] = {
    {"email", tr_noop("E-Mail der Praxis"), tr_noop("leer = Adresse aus Einstellungen → E-Mail (Praxis)")},
    {"datenschutzbeauftragter", tr_noop("Datenschutzbeauftragte/r"),
     tr_noop("Name und Kontakt – leer lassen, wenn keine/r benannt ist")},
    {"aufsichtsbehoerde", tr_noop("Datenschutz-Aufsichtsbehörde"),
     tr_noop("z. B. Landesbeauftragte/r für Datenschutz Ihres Bundeslandes, Anschrift")},
    {"verrechnungsstelle", tr_noop("Privatärztl. Verrechnungsstelle"),
     tr_noop("Name und Anschrift – leer, wenn die Praxis selbst abrechnet")},
};

// Not plain ASCII, so it has to be read with QString::fromUtf8().
const char kNoServer[] = "Keine Antwort vom Server.\n\nMögliche Ursachen:\n• Server ist nicht erreichbar\n"
                         "• Netzwerkverbindung unterbrochen\n• Firewall blockiert Zugriff\n\n"
                         "Bitte überprüfen Sie die Server-Verbindung in den Einstellungen.";

// A save that did not arrive: the long "no answer" text only where no
// connection came about; the server's own reason when it answered, and the
// text of a write whose look found it not applied.
QString failure_text(const servcon::ApiReply& reply)
{
    // Status 0 means that no HTTP response came. Two such cases keep their own text: a write that
    // may have arrived, and one that a later look found not applied. A reply with status 500 and a
    // reason shows that reason; without a reason it falls back to the long text.
    if (reply.http_status == 0 && !reply.unanswered && reply.error() != edit::not_arrived_text())
        return QString::fromUtf8(kNoServer);
    return reply.error().isEmpty() ? QString::fromUtf8(kNoServer) : reply.error();
}

} // namespace

PracticeSettingsPage::PracticeSettingsPage(QWidget* parent, const QVariantMap& args)
    : QWidget(parent), look_(settings_host::look(args))
{
    auto* outer = new QVBoxLayout(this);
    // The table is taken by reference so that it keeps its array type and length; as a pointer it
    // could not be looped over. The one lambda thus serves both tables, which differ in size.
    const auto add_fields = [this](QFormLayout* form, const auto& table) {
        for (const PracticeField& f : table) {
            auto* edit = new QLineEdit(this);
            edit->setObjectName(QLatin1String(f.key));
            if (f.placeholder)
                edit->setPlaceholderText(quendal::tr(f.placeholder));
            form->addRow(quendal::tr(f.label), edit);
            fields_.insert(QLatin1String(f.key), edit);
        }
    };
    outer->addWidget(heading(quendal::tr("Praxis"), look_, 60, this));
    auto* master = new QFormLayout();
    add_fields(master, kMasterFields);
    outer->addLayout(master);
    outer->addWidget(heading(quendal::tr("Angaben für Formulare"), look_, 50, this));
    auto* forms = new QFormLayout();
    add_fields(forms, kFormFields);
    outer->addLayout(forms);
    outer->addWidget(grey_note(quendal::tr("Diese Angaben erscheinen in Formularen, z. B. in der Datenschutzinformation."), this));
    // Read-only rather than disabled, so others can still select and copy the text. as_const()
    // keeps the loop from detaching the shared container.
    if (!practice_pages::is_admin())
        for (QLineEdit* e : std::as_const(fields_))
            e->setReadOnly(true);

    save_ = new QPushButton(QStringLiteral("speichern"), this);
    save_->setEnabled(false);
    connect(save_, &QPushButton::clicked, this, &PracticeSettingsPage::praxisupdate);
    load_status_ = failure_label(this);
    outer->addWidget(load_status_);
    outer->addWidget(save_, 0, Qt::AlignRight);
    outer->addStretch();

    QPointer<PracticeSettingsPage> self(this);
    WorkerKeeper::instance().run<servcon::ApiReply>(
        this, [] { return servcon::get_json(QStringLiteral("settings/praxis/1"), QString(), servcon::Expect::Object); },
        [self](servcon::ApiReply read) {
            if (!self)
                return;
            self->loaded_ = true;
            // Not read is not "no practice data yet": the form stays empty and
            // is not saved, so nothing empty overwrites the stored record.
            const bool missing = read.http_status == 404;
            // Three cases: a record was read, there is none yet (404), or the read failed. Only
            // the last shows an error and leaves the save button disabled; a 404 leads to an empty
            // form that can be filled in and saved.
            self->load_status_->setText(read.ok || missing ? QString() : read.error());
            self->load_status_->setVisible(!read.ok && !missing);
            // The empty object given for a 404 makes show_record() clear exists_, which sends the
            // next save to create().
            if (read.ok || missing)
                self->show_record(read.ok ? read.object() : QJsonObject());
            self->save_->setEnabled(read.ok || missing);
            Q_EMIT self->record_loaded();
        });
}

// Puts a record on the page and makes it the baseline. It loops over fields_, so a field added to
// one of the tables is filled without a change here.
void PracticeSettingsPage::show_record(const QJsonObject& record)
{
    for (auto it = fields_.begin(); it != fields_.end(); ++it)
        it.value()->setText(value_text(record.value(it.key())));
    // Decides between update and creation in praxisupdate(). An empty object stands for "no record
    // stored".
    exists_ = !record.isEmpty();
    // body() reads the widgets, so this has to come after the loop above.
    edit_.open(record, body());
}

QJsonObject PracticeSettingsPage::body() const
{
    QJsonObject b;
    for (const PracticeField& f : kMasterFields)
        b.insert(QLatin1String(f.key), fields_.value(QLatin1String(f.key))->text());
    // Trimmed because an entry of only spaces should count as empty. The baseline comes from this
    // same method, so spaces around a stored value do not look like an edit by themselves.
    for (const PracticeField& f : kFormFields)
        b.insert(QLatin1String(f.key), fields_.value(QLatin1String(f.key))->text().trimmed());
    return b;
}

// Updates an existing record through edit_, which sends the changed fields only, or hands the
// whole form to create(). Success ends in saved() on both ways.
void PracticeSettingsPage::praxisupdate()
{
    const QJsonObject data = body();
    if (!exists_) {
        create(data);
        return;
    }
    edit::Route route;
    route.read = [] { return servcon::send_request("GET", QStringLiteral("settings/praxis/1")).expect(servcon::Expect::Object); };
    route.write = [](const QJsonObject& changes) { return servcon::patch_data(QStringLiteral("settings/praxis/1"), changes); };
    edit::Labels labels;
    for (const PracticeField& f : kMasterFields)
        labels.insert(QLatin1String(f.key), quendal::tr(f.label));
    for (const PracticeField& f : kFormFields)
        labels.insert(QLatin1String(f.key), quendal::tr(f.label));
    save_->setEnabled(false);
    QPointer<PracticeSettingsPage> self(this);
    // data is kept for the callback to compare with the form as it is by then.
    edit_.save_async(this, data, route, labels, [self, data](const edit::Outcome& out) {
        if (!self)
            return;
        self->save_->setEnabled(true);
        switch (out.result) {
        case edit::Result::Saved:
            // The page shows the record as stored now (a colleague's field
            // the write took in); input typed while it ran stays.
            if (self->body() == data)
                self->show_record(out.record);
            // saved() emits save_finished(true) itself, hence the return: leaving the switch would
            // emit save_finished(false) after it.
            self->saved(false);
            return;
        case edit::Result::Unchanged: // nothing sent (read-only fields, no edit): no success, the page stays
            settings_host::show_message(self, quendal::tr("Hinweis"), edit::unchanged_text());
            // Reported as true although nothing was sent, since the form and the stored record do
            // not differ. Unlike saved(), this does not accept the dialog.
            Q_EMIT self->save_finished(true);
            return;
        case edit::Result::Reload:
            // The form now shows the stored record in place of the input. Nothing of this save was
            // written, so it ends as not saved.
            self->show_record(out.record);
            break;
        case edit::Result::Deleted:
            self->exists_ = false; // a save now creates it again
            break;
        case edit::Result::Failed:
            settings_host::show_message(self, quendal::tr("Fehler"), failure_text(out.reply), QStringLiteral("critical"));
            break;
        case edit::Result::Unknown: // it may have arrived: the input stays, the user looks first
            settings_host::show_message(self, quendal::tr("Warnung"), out.reply.error(), QStringLiteral("warning"));
            break;
        case edit::Result::Cancelled:
            break;
        }
        // Reached only by the outcomes that left the switch with break, none of which stored the
        // input.
        Q_EMIT self->save_finished(false);
    });
}

// Stores the practice data when the page knows of no record. The worker looks again first, because
// one may have been added since the page was read; it then updates that record instead of posting
// a new one. If the write gets no answer, a second look decides which result is reported.
void PracticeSettingsPage::create(const QJsonObject& data)
{
    enum Outcome { Updated, Created, Failed };
    struct Done {
        // Starts as Failed, so a result that nobody filled in cannot pass for a success.
        Outcome outcome = Failed;
        servcon::ApiReply reply; // the failed read or write
    };
    save_->setEnabled(false);
    QPointer<PracticeSettingsPage> self(this);
    WorkerKeeper::instance().run<Done>(
        this,
        [data] {
            // Used before the write and again after an unanswered one, so both looks apply the
            // same rules.
            const auto read = [] {
                return servcon::send_request("GET", QStringLiteral("settings/praxis/1")).expect(servcon::Expect::Object);
            };
            // A failed read is no missing record: creating one then would
            // give the practice a second.
            const servcon::ApiReply existing = read();
            // A 404 is the expected case and goes on to the write; any other failed read ends here
            // with its own reply for the message.
            if (!existing.ok && existing.http_status != 404)
                return Done{Failed, existing};
            // A reply that is ok but holds an empty object counts as missing, the same rule as in
            // show_record().
            const bool exists = existing.ok && !existing.object().isEmpty();
            const servcon::ApiReply response = exists
                                                   ? servcon::patch_data(QStringLiteral("settings/praxis/1"), data)
                                                   : servcon::post_data(QStringLiteral("settings/praxis"), data);
            if (response.ok)
                return Done{exists ? Updated : Created, response};
            // A write with a clear refusal needs no second look; its reply already holds the
            // reason.
            if (!response.unknown())
                return Done{Failed, response};
            // No answer: the record as stored now tells whether it arrived.
            const servcon::ApiReply again = read();
            // Compares only the keys that were sent, so fields the server adds, such as an id, do
            // not matter. Equal values mean that the write arrived and only its answer was lost.
            if (again.ok && edit::same_values(again.object(), data, data.keys()))
                return Done{exists ? Updated : Created, again};
            // Keeps the reply of the write but replaces its text by what the second look found. A
            // record with other values, or a 404, shows that the write did not arrive. If the look
            // failed as well, the outcome remains open.
            servcon::ApiReply told = response;
            QJsonObject v;
            v.insert(QStringLiteral("error"), again.ok || again.http_status == 404 ? edit::not_arrived_text()
                                                                                  : edit::unknown_save_text());
            told.value = v;
            // False once the second look gave a clear answer, true when it failed too.
            // failure_text() reads this flag together with the text.
            told.unanswered = !(again.ok || again.http_status == 404);
            return Done{Failed, told};
        },
        [self](Done done) {
            if (!self)
                return;
            self->save_->setEnabled(true);
            if (done.outcome == Failed) {
                // An open outcome is a warning, because the data may be stored after all; a
                // definite failure is shown as an error.
                if (done.reply.unknown())
                    settings_host::show_message(self, quendal::tr("Warnung"), done.reply.error(), QStringLiteral("warning"));
                else
                    settings_host::show_message(self, quendal::tr("Fehler"), failure_text(done.reply),
                                                QStringLiteral("critical"));
                Q_EMIT self->save_finished(false);
                return;
            }
            // Only the wording depends on the flag: an existing record that was updated reports
            // "gespeichert", a new one "erstellt".
            self->saved(done.outcome == Created);
        });
}

// The common end of a successful update or creation: the cache is dropped before the message
// appears and the dialog is accepted, and the signal comes last.
void PracticeSettingsPage::saved(bool created)
{
    // The start-up check and a reopened dialog read the stored record.
    servcon::invalidate_cache(QStringLiteral("settings/praxis"));
    settings_host::show_message(this, quendal::tr("Erfolg"),
                                created ? quendal::tr("Praxisdaten erfolgreich erstellt!")
                                        : quendal::tr("Praxisdaten erfolgreich gespeichert!"));
    settings_host::accept_dialog(this);
    Q_EMIT save_finished(true);
}

// ---- chat page ----

namespace {

// Each name is the last part of the setting's path under system-settings, its key in the records
// given to edit_, and the value failed_key takes when its write fails.
const char kNameFormat[] = "chat_name_format";
const char kRetention[] = "chat_retention_days";
const char kRooms[] = "chat_create_rooms_permission";

// Shown where nothing is stored. The two combo box defaults must equal the data of an entry,
// because select_value() silently takes the first entry for an unknown value.
struct ChatValues {
    QString name_format = QStringLiteral("Vorname Nachname");
    QString retention = QStringLiteral("365");
    QString rooms = QStringLiteral("admin");
};

// Reads one setting and takes its "value" as text. A reply that is no object, or has no such
// field, gives an empty string.
QString stored_value(const char* key)
{
    return value_text(servcon::get_jsondata(QStringLiteral("system-settings"), encode_segment(QString::fromLatin1(key)))
                          .toObject()
                          .value(QStringLiteral("value")));
}

// The three chat settings as stored (empty where none is), read fresh.
QJsonObject chat_record()
{
    // Dropped before the first of the three reads, so none of them is answered with a value kept
    // from earlier.
    servcon::invalidate_cache(QStringLiteral("system-settings"));
    return QJsonObject{{QLatin1String(kNameFormat), stored_value(kNameFormat)},
                       {QLatin1String(kRetention), stored_value(kRetention)},
                       {QLatin1String(kRooms), stored_value(kRooms)}};
}

// Looks up the entry's data, not its label, so it works in any display language. An unknown or
// empty value selects the first entry.
void select_value(QComboBox* box, const QString& value)
{
    const int i = box->findData(value);
    box->setCurrentIndex(i >= 0 ? i : 0);
}

} // namespace

ChatSettingsPage::ChatSettingsPage(QWidget* parent, const QVariantMap& args)
    : QWidget(parent), look_(settings_host::look(args))
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget(scroll);
    auto* v = new QVBoxLayout(inner);
    v->addWidget(heading(quendal::tr("Chat Einstellungen"), look_, 60, inner));

    // Adds one setting as a bold label, its control and a grey note below. The rows follow the
    // order of the calls.
    const auto section = [inner, v](const QString& label, QWidget* control, const QString& note) {
        auto* l = new QLabel(label, inner);
        l->setStyleSheet(QStringLiteral("font-weight: bold;"));
        v->addWidget(l);
        v->addWidget(control);
        v->addWidget(grey_note(note, inner));
        v->addSpacing(10);
    };
    name_format_ = new QComboBox(inner);
    name_format_->setObjectName(QStringLiteral("chatNameFormat"));
    // The stored values stay German whatever the display language.
    name_format_->addItem(quendal::tr("Vorname Nachname"), QStringLiteral("Vorname Nachname"));
    name_format_->addItem(quendal::tr("Nachname, Vorname"), QStringLiteral("Nachname, Vorname"));
    section(quendal::tr("Namensformat im Chat"), name_format_,
            quendal::tr("Legt fest, wie Benutzernamen im Chat angezeigt werden."));
    retention_ = new QLineEdit(inner);
    retention_->setObjectName(QStringLiteral("chatRetention"));
    section(quendal::tr("Nachrichtenspeicherung (Tage)"), retention_,
            quendal::tr("Legt fest, wie lange Chat-Nachrichten gespeichert werden. Ältere Nachrichten werden automatisch gelöscht."));
    rooms_ = new QComboBox(inner);
    rooms_->setObjectName(QStringLiteral("chatRooms"));
    rooms_->addItem(QStringLiteral("Nur Admins"), QStringLiteral("admin"));
    rooms_->addItem(QStringLiteral("Alle Benutzer"), QStringLiteral("all"));
    section(quendal::tr("Raum-Erstellung"), rooms_, quendal::tr("Legt fest, wer neue Chat-Räume erstellen darf."));
    // Others see the settings but cannot change them. The save button does not depend on the role;
    // chat_settings_update() checks it again.
    const bool admin = practice_pages::is_admin();
    // The casts give the list a single element type; with two kinds of widget in it the type could
    // not be deduced.
    for (QWidget* w : {static_cast<QWidget*>(name_format_), static_cast<QWidget*>(retention_),
                       static_cast<QWidget*>(rooms_)})
        w->setEnabled(admin);

    save_ = new QPushButton(quendal::tr("Speichern"), inner);
    save_->setEnabled(false);
    connect(save_, &QPushButton::clicked, this, &ChatSettingsPage::chat_settings_update);
    v->addWidget(save_, 0, Qt::AlignRight);
    v->addStretch();
    // Comes after the layout has been set on inner and filled, as QScrollArea requires. The scroll
    // area then owns inner.
    scroll->setWidget(inner);
    outer->addWidget(scroll);

    QPointer<ChatSettingsPage> self(this);
    WorkerKeeper::instance().run<QJsonObject>(
        this, [] { return chat_record(); },
        [self](QJsonObject values) {
            if (!self)
                return;
            // The values are shown before the flag, the button and the signal, so whoever waits
            // for settings_loaded() finds a filled page.
            self->show_values(values);
            self->loaded_ = true;
            self->save_->setEnabled(true);
            Q_EMIT self->settings_loaded();
        });
}

void ChatSettingsPage::show_values(const QJsonObject& stored)
{
    // A setting not stored yet shows its default, which the first save stores.
    const ChatValues defaults;
    // An empty stored text counts as "not stored" and gives way to the default.
    const auto value = [&stored](const char* key, const QString& fallback) {
        const QString v = stored.value(QLatin1String(key)).toString();
        return v.isEmpty() ? fallback : v;
    };
    select_value(name_format_, value(kNameFormat, defaults.name_format));
    retention_->setText(value(kRetention, defaults.retention));
    select_value(rooms_, value(kRooms, defaults.rooms));
    // Unlike on the other pages, the baseline is the stored record and not what the widgets show.
    // If no retention is stored, the baseline holds "" while the field shows 365, so the first
    // save sees a difference and writes 365. With values() as baseline the default would look
    // unchanged and never be stored.
    edit_.open(stored, stored);
}

// Takes the entries' data rather than their labels, so a translated label never reaches the
// server.
QJsonObject ChatSettingsPage::values() const
{
    return QJsonObject{{QLatin1String(kNameFormat), name_format_->currentData().toString()},
                       {QLatin1String(kRetention), retention_->text()},
                       {QLatin1String(kRooms), rooms_->currentData().toString()}};
}

void ChatSettingsPage::chat_settings_update()
{
    if (!practice_pages::is_admin()) {
        settings_host::show_message(this, quendal::tr("Keine Berechtigung"),
                                    quendal::tr("Nur Administratoren können Chat-Einstellungen ändern."),
                                    QStringLiteral("warning"));
        return;
    }
    // Only the settings changed here, after a look at them as stored now.
    auto failed_key = std::make_shared<QString>();
    // failed_key is filled by the write and read in the callback after this method has returned;
    // the shared pointer keeps it alive for both.
    edit::Route route;
    // A read that fails is a failure, not empty settings: after a write
    // without answer it must not pass for "not arrived".
    route.read = [] {
        QJsonObject record;
        // Each setting is a resource of its own, so one look takes three requests. The first real
        // failure ends it and is returned as the result of the whole read.
        for (const char* key : {kNameFormat, kRetention, kRooms}) {
            const servcon::ApiReply r = servcon::send_request(
                "GET", QStringLiteral("system-settings/") + encode_segment(QString::fromLatin1(key)));
            if (!r.ok && r.http_status != 404) // 404: none stored yet
                return r;
            // A setting that is not stored becomes an empty text, as in chat_record(), so this
            // record can be compared with the baseline.
            record.insert(QLatin1String(key), r.ok ? value_text(r.object().value(QStringLiteral("value"))) : QString());
        }
        // Wraps the combined record as one successful reply, since a route's read returns a single
        // reply.
        return servcon::ApiReply{record, true, 200};
    };
    route.write = [failed_key](const QJsonObject& changes) {
        // The answer when none of the three keys is in changes: success without a request.
        servcon::ApiReply response{QJsonObject{}, true, 200};
        // Each only after the one before was stored.
        for (const char* key : {kNameFormat, kRetention, kRooms}) {
            if (!changes.contains(QLatin1String(key)))
                continue;
            // Stops at the first failure, but what was written before it stays stored. If name
            // format and retention are changed and the retention fails, the new name format is
            // kept and failed_key holds chat_retention_days.
            response = servcon::put_jsondata(QStringLiteral("system-settings/") + encode_segment(QString::fromLatin1(key)),
                                             QJsonObject{{QStringLiteral("value"), changes.value(QLatin1String(key))}});
            if (!response.ok) {
                *failed_key = QString::fromLatin1(key);
                return response;
            }
        }
        return response;
    };
    // The labels are given to edit_ here, which is why save_async() below gets an empty set.
    edit_.describe({{QLatin1String(kNameFormat), quendal::tr("Namensformat im Chat")},
                    {QLatin1String(kRetention), quendal::tr("Nachrichtenspeicherung (Tage)")},
                    {QLatin1String(kRooms), quendal::tr("Raum-Erstellung")}});
    save_->setEnabled(false);
    QPointer<ChatSettingsPage> self(this);
    edit_.save_async(this, values(), route, {}, [self, failed_key](const edit::Outcome& out) {
        if (!self)
            return;
        self->save_->setEnabled(true);
        // Unchanged gets the same message as Saved and accepts the dialog too.
        const bool ok = out.result == edit::Result::Saved || out.result == edit::Result::Unchanged;
        if (ok) {
            settings_host::show_message(self, quendal::tr("Erfolg"), quendal::tr("Chat-Einstellungen erfolgreich gespeichert!"));
            settings_host::accept_dialog(self);
        } else if (out.result == edit::Result::Reload) {
            // Shows the stored settings and makes them the new baseline; the user's choices are
            // replaced and the dialog stays open.
            self->show_values(out.record);
        } else if (out.result == edit::Result::Failed) {
            const QString reason = *failed_key == QLatin1String(kNameFormat) ? quendal::tr("Fehler beim Speichern des Chat-Namensformats")
                                   : *failed_key == QLatin1String(kRetention) ? quendal::tr("Fehler beim Speichern der Chat-Retention")
                                                                              : quendal::tr("Fehler beim Speichern der Chat-Raum-Berechtigung");
            settings_host::show_message(
                self, quendal::tr("Fehler"),
                quendal::tr("Fehler beim Speichern der Chat-Einstellungen:\n{0}").replace(QStringLiteral("{0}"), reason),
                QStringLiteral("critical"));
        } else if (out.result == edit::Result::Unknown) { // it may have arrived: the input stays, the user looks first
            settings_host::show_message(self, quendal::tr("Warnung"), out.reply.error(), QStringLiteral("warning"));
        }
        // Otherwise the page keeps what was entered.
        Q_EMIT self->save_finished(ok);
    });
}

} // namespace quendal
