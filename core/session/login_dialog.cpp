/*
 * Takes typed, remembered or biometrically confirmed credentials to a stored token and user
 * record. The functions in namespace login block on HTTP and the secret store, so the dialog runs
 * them on WorkerKeeper workers and handles their results in callbacks. All ways in meet in
 * finish_login, which starts sign_in; sign_in_done then shows the failure or accepts the dialog.
 * The flags biometric_running_, signing_in_ and keyring_reading_ keep these ways from overlapping,
 * and each is cleared first in its callback. The automatic finger prompt needs both the setup
 * check and the first keyring read, in either order.
 */
#include "core/session/login_dialog.h"

#include "core/shell/appearance.h"
#include "core/session/biometric.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/net/http_client.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"
#include "core/registry.h"
#include "core/session/secret_store.h"
#include "core/session/session.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/registry_keys.h"
#include "core/ui/screen_fit.h"
#include "core/worker_keeper.h"
#include "core/ui/dialogs.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

namespace quendal {

namespace {

const Logger& login_dialog_log()
{
    // Built at the first call. C++ guards that initialisation against races, which matters because
    // post_login logs from a worker.
    static const Logger logger("quendal.login");
    return logger;
}

// Diagnostics that are not log lines go to standard output.
void diag(const QString& line)
{
    const QByteArray b = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
    std::fflush(stdout);
}

QString service()
{
    return QString::fromLatin1(config::KEYRING_SERVICE);
}

QString last_user_account()
{
    return QString::fromLatin1(login::KEYRING_USERNAME_KEY);
}

std::chrono::milliseconds request_timeout()
{
    return std::chrono::milliseconds(
        interval_ms("servcon.REQUEST_TIMEOUT", int(servcon::REQUEST_TIMEOUT.count())));
}

// Turns the server's "detail" value into text: a string as it is, null or missing as empty, an
// array or object as compact JSON, a number or bool through QVariant, so 42 becomes "42". Empty
// text makes sign_in_done fall back to its own wording.
QString detail_text(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isNull() || v.isUndefined())
        return {};
    if (v.isArray())
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    if (v.isObject())
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    return v.toVariant().toString();
}

} // namespace

// ---------------------------------------------------------------- requests

namespace login {

QString password_account(const QString& username)
{
    // "ada" gives "password_ada". Saving, loading and deleting all build the account here, so a
    // changed prefix would no longer find the passwords already stored.
    return QStringLiteral("password_") + username;
}

LoginAnswer post_login(const QString& username, const QString& password)
{
    http::Request req;
    req.method = "POST";
    req.url = config::base_url() + QStringLiteral("login");
    req.body = QueryBuilder().add(QStringLiteral("username"), username).add(QStringLiteral("password"), password)
                   .toString()
                   .toUtf8();
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}};
    req.timeout = request_timeout();

    LoginAnswer a;
    const http::Result r = http::perform(req);
    // Without any answer, kind keeps its default Failed and status stays 0.
    if (!r.answered()) {
        // libcurl's own words stay in the log; the user reads German.
        login_dialog_log().warning(QStringLiteral("Login-Anfrage ohne Antwort: %1").arg(r.error));
        a.error = http::failure_text(r);
        return a;
    }
    a.status = r.response.status;
    const std::optional<QJsonValue> body = r.response.json();
    // The status decides before the body does: a 502 with an HTML page is still Refused, with an
    // empty detail and the error "HTTP 502".
    if (r.response.status >= 400) {
        a.kind = LoginAnswer::Kind::Refused;
        if (body && body->isObject())
            a.detail = detail_text(body->toObject().value(QStringLiteral("detail")));
        a.error = QStringLiteral("HTTP %1").arg(r.response.status);
        return a;
    }
    // A body that is an array or a plain value gives an empty object here and then fails the token
    // test like an object without the key.
    const QJsonObject obj = body ? body->toObject() : QJsonObject();
    const QJsonValue token = obj.value(QStringLiteral("access_token"));
    // An empty token counts as none. kind stays Failed, so callers can tell this from a refusal by
    // the server.
    if (!token.isString() || token.toString().isEmpty()) {
        // A proxy's page in the server's place reads as every unexpected answer does.
        login_dialog_log().warning(body ? QStringLiteral("Login-Antwort ohne access_token")
                                        : QStringLiteral("Login-Antwort ist kein JSON"));
        a.error = servcon::unexpected_answer_text();
        return a;
    }
    a.kind = LoginAnswer::Kind::Token;
    a.access_token = token.toString();
    a.token_type = obj.value(QStringLiteral("token_type")).toString();
    return a;
}

bool setup_required()
{
    http::Request req;
    req.url = config::base_url() + QStringLiteral("system/setup-required");
    req.headers = {{"accept", "application/json"}};
    req.timeout = request_timeout();
    const http::Result r = http::perform(req);
    // An unreachable server reads as "no setup needed", which leaves the login dialog usable
    // instead of opening the wizard.
    if (!r.answered() || r.response.status != 200)
        return false;
    const std::optional<QJsonValue> body = r.response.json();
    // A real JSON true is needed: the string "true" or the number 1 gives false.
    return body && body->isObject() && body->toObject().value(QStringLiteral("setup_required")).toBool(false);
}

// Blocks for up to two server exchanges and the keyring, so it belongs on a worker. The order
// counts: create_userinfo() is handed no token and needs the stored one, and the credentials are
// kept only after the user record has arrived.
SignIn sign_in(const QString& username, const QString& password, bool remember)
{
    SignIn out;
    out.answer = post_login(username, password);
    // Nothing has been written yet, so a wrong password leaves the earlier token, session
    // credentials and keyring entries as they were.
    if (out.answer.kind != LoginAnswer::Kind::Token)
        return out;
    config::update_config({{QStringLiteral("access_token"), out.answer.access_token},
                           {QStringLiteral("token_type"), out.answer.token_type}});
    if (!config::create_userinfo()) {
        config::update_config({{QStringLiteral("access_token"), QString()}});
        out.user_failed = true;
        return out;
    }
    config::set_session_credentials(username, password);
    // An unticked box also forgets a login remembered earlier, even one of another user.
    if (!remember)
        delete_remembered();
    else if (!save_remembered(username, password))
        out.keyring_warning = true;
    out.logged_in = true;
    return out;
}

// Nothing stored gives an empty record without error. A name whose password is missing or empty
// gives the name and nullopt. If reading the password fails for another reason, the name is still
// returned, together with the error.
Remembered load_remembered()
{
    Remembered out;
    const auto store = secret_store();
    const SecretResult name = store->get(service(), last_user_account());
    if (!name.ok()) {
        // NotFound is the ordinary state before anyone has ticked the box, so it is not reported.
        if (name.status != SecretResult::Status::NotFound)
            out.error = name.error.isEmpty() ? QStringLiteral("Schlüsselbund nicht verfügbar") : name.error;
        return out;
    }
    out.username = name.value;
    if (out.username.isEmpty())
        return out;
    const SecretResult pw = store->get(service(), password_account(out.username));
    if (pw.ok() && !pw.value.isEmpty())
        out.password = pw.value;
    else if (!pw.ok() && pw.status != SecretResult::Status::NotFound)
        out.error = pw.error.isEmpty() ? QStringLiteral("Schlüsselbund nicht verfügbar") : pw.error;
    return out;
}

bool save_remembered(const QString& username, const QString& password)
{
    const auto store = secret_store();
    // A password stays only for the one remembered name: a name that is
    // replaced takes its password with it.
    const SecretResult previous = store->get(service(), last_user_account());
    // The old name had to be read before this write: it is the key to the old password's account,
    // which could not be found afterwards.
    SecretResult r = store->set(service(), last_user_account(), username);
    // The password is written only when the name went in; r then holds the first failure, or
    // success, and decides the return value.
    if (r.ok())
        r = store->set(service(), password_account(username), password);
    // With "ada" stored and "bob" saved now, "password_ada" is removed. When "ada" is saved again,
    // the comparison keeps the password just written. The removal's own result is ignored, since
    // the new login is already stored.
    if (r.ok() && previous.ok() && !previous.value.isEmpty() && previous.value != username)
        store->remove(service(), password_account(previous.value));
    if (r.ok())
        return true;
    if (r.status == SecretResult::Status::Locked || r.status == SecretResult::Status::Unavailable)
        return false;
    diag(QStringLiteral("Fehler beim Speichern der Credentials: %1").arg(r.error));
    // Here true means that no warning is due, not that the login was stored.
    return true;
}

// The name is read first because the password's account is built from it. NotFound is not
// reported, so calling this with nothing stored is silent.
void delete_remembered()
{
    const auto store = secret_store();
    const SecretResult name = store->get(service(), last_user_account());
    auto report = [](const SecretResult& r) {
        if (!r.ok() && r.status != SecretResult::Status::NotFound)
            diag(QStringLiteral("Fehler beim Löschen der Credentials: %1").arg(r.error));
    };
    report(name);
    if (name.ok() && !name.value.isEmpty())
        report(store->remove(service(), password_account(name.value)));
    report(store->remove(service(), last_user_account()));
}

} // namespace login

// ---------------------------------------------------------------- PasswordEdit

PasswordEdit::PasswordEdit(QWidget* parent) : QLineEdit(parent), theme_(appearance::theme_name())
{
    setEchoMode(QLineEdit::Password);
    toggle_ = addAction(QIcon(appearance::themed_image(QStringLiteral("eye.svg"))), QLineEdit::TrailingPosition);
    toggle_->setObjectName(QStringLiteral("passwordToggle"));
    toggle_->setToolTip(quendal::tr("Passwort anzeigen"));
    connect(toggle_, &QAction::triggered, this, &PasswordEdit::toggle);
}

void PasswordEdit::toggle()
{
    // The echo mode itself is the state, so there is no second flag to keep in step. While the
    // text is hidden, show is true: the text becomes readable, and icon and tooltip change to
    // offer hiding.
    const bool show = echoMode() == QLineEdit::Password;
    setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
    // The theme of the field's construction, as its icons were chosen then.
    const QString icon = QStringLiteral("img/%1/%2").arg(theme_, show ? QStringLiteral("hidden.svg")
                                                                      : QStringLiteral("eye.svg"));
    toggle_->setIcon(QIcon(config::resource_path(icon)));
    toggle_->setToolTip(show ? quendal::tr("Passwort verbergen") : quendal::tr("Passwort anzeigen"));
}

// ---------------------------------------------------------------- LoginMessage

LoginMessage::LoginMessage(const QString& title, const QString& text, QWidget* parent) : CardDialog(parent, false)
{
    setWindowTitle(title);
    setModal(true);
    setMinimumWidth(400);
    QVBoxLayout* box = content();
    heading_ = new QLabel(title, card());
    heading_->setObjectName(QStringLiteral("messageHeading"));
    heading_->setTextFormat(Qt::PlainText);
    QFont font = heading_->font();
    font.setPixelSize(20);
    font.setWeight(QFont::DemiBold);
    heading_->setFont(font);
    box->addWidget(heading_);
    text_ = new QLabel(text, card());
    text_->setObjectName(QStringLiteral("messageText"));
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    // Lets the user copy an error text, for instance to pass it on.
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->addWidget(text_);
    box->addSpacing(6);
    ok_ = make_button(quendal::tr("OK"), true);
    ok_->setObjectName(QStringLiteral("messageOk"));
    ok_->setDefault(true);
    ok_->setAutoDefault(true);
    box->addWidget(ok_);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
}

// Centring waits for the show event because the card's size depends on the wrapped text and is
// settled only then. Without a parent the position is left alone.
void LoginMessage::showEvent(QShowEvent* event)
{
    CardDialog::showEvent(event);
    if (QWidget* owner = parentWidget()) {
        QRect frame = frameGeometry();
        frame.moveCenter(owner->window()->frameGeometry().center());
        move(frame.topLeft());
    }
    // Puts the focus on OK, so that the keyboard alone can dismiss the card.
    ok_->setFocus();
}

// ---------------------------------------------------------------- Login

Login::Login(QWidget* parent) : CardDialog(parent)
{
    setWindowTitle(quendal::tr("Login"));
    setMinimumSize(fit_to_screen(QSize(520, 750), parent));

    set_logo_height(120);

    QVBoxLayout* box = content();
    // The number is filled in after translation, so the translations hold one text for every
    // version.
    auto* version = new QLabel(quendal::tr("Version {version}").replace(QStringLiteral("{version}"), config::version()),
                               card());
    version->setTextFormat(Qt::PlainText);
    version->setAlignment(Qt::AlignCenter);
    add_under_title(version); // name, version, logo

    auto* user_label = new QLabel(quendal::tr("Username / E-Mail:"), card());
    user_label->setTextFormat(Qt::PlainText);
    username_ = new QLineEdit(card());
    username_->setObjectName(QStringLiteral("username"));
    username_->setMinimumHeight(36);
    box->addWidget(user_label);
    box->addWidget(username_);

    auto* pw_label = new QLabel(quendal::tr("Passwort:"), card());
    pw_label->setTextFormat(Qt::PlainText);
    password_ = new PasswordEdit(card());
    password_->setObjectName(QStringLiteral("password"));
    password_->setMinimumHeight(36);
    box->addWidget(pw_label);
    box->addWidget(password_);

    remember_ = new QCheckBox(quendal::tr("Anmeldedaten merken"), card());
    remember_->setChecked(true);
    box->addWidget(remember_);

    login_button_ = make_button(quendal::tr("Login"), true);
    login_button_->setObjectName(QStringLiteral("loginButton"));
    login_button_->setDefault(true);
    box->addWidget(login_button_);
    connect(login_button_, &QPushButton::clicked, this, &Login::login_with_password);

    // Where biometrics are not available, biometric_button_ stays null; set_busy and
    // schedule_auto_biometric test for that.
    if (biometric::is_biometric_available()) {
        auto* oder = new QLabel(quendal::tr("oder"), card());
        oder->setAlignment(Qt::AlignCenter);
        box->addWidget(oder);
        biometric_button_ = make_button(quendal::tr("Mit Touch ID/Face ID anmelden"));
        biometric_button_->setObjectName(QStringLiteral("biometricButton"));
        box->addWidget(biometric_button_);
        connect(biometric_button_, &QPushButton::clicked, this, &Login::biometric_button_clicked);
    }
    box->addStretch(1);

    auto* close = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    connect(close, &QShortcut::activated, this, &QDialog::reject);
    connect(username_, &QLineEdit::textChanged, this, &Login::update_placeholder);
    connect(username_, &QLineEdit::returnPressed, password_, qOverload<>(&QWidget::setFocus));
    connect(password_, &QLineEdit::returnPressed, this, &Login::login_with_password);

    // Comes after the widgets are built, because its callback writes into them.
    load_credentials();
    // A zero timer fires once the event loop runs, when exec() has shown the dialog and its frame
    // has a real size.
    QTimer::singleShot(0, this, &Login::centre_on_screen);
    // The timer is bound to this dialog, so it does not fire after the dialog is destroyed.
    QTimer::singleShot(interval_ms("login.SETUP_CHECK_DELAY", 100), this, &Login::run_setup_check);
}

Login::~Login()
{
    // The override cursor belongs to the whole application and is stacked. A dialog destroyed
    // during a login has to take its own off, or the wait cursor would stay.
    if (busy_cursor_)
        QApplication::restoreOverrideCursor();
}

void Login::message(const QString& title, const QString& text)
{
    // Returns once the card is closed, so sign_in_done reaches accept() only after its warning has
    // been dismissed.
    LoginMessage card(title, text, this);
    dialogs::run_modal(&card);
}

void Login::load_credentials()
{
    // On a worker: a locked keyring may keep the store busy for seconds,
    // and the dialog has to take input meanwhile.
    credentials_loading_ = true;
    username_->setFocus();
    // The worker function touches no member of the dialog: it returns a value, which the second
    // function puts into the widgets. The other worker calls here follow the same pattern.
    WorkerKeeper::instance().run<login::Remembered>(
        this, [] { return login::load_remembered(); },
        [this](const login::Remembered& r) { credentials_loaded(r); });
}

void Login::credentials_loaded(const login::Remembered& r)
{
    credentials_loading_ = false;
    // What the user typed meanwhile stays, and so does the focus.
    const bool untouched = username_->text().isEmpty() && password_->text().isEmpty();
    if (!r.error.isEmpty()) {
        diag(QStringLiteral("Fehler beim Laden der Credentials: %1").arg(r.error));
        if (untouched)
            username_->setFocus();
        return;
    }
    if (r.username.isEmpty()) {
        if (untouched)
            username_->setFocus();
        return;
    }
    // untouched was determined before this call, which itself makes the name field non-empty;
    // testing the fields again further down would give the wrong answer.
    if (untouched)
        username_->setText(r.username);
    if (!r.password) {
        if (untouched)
            password_->setFocus();
        return;
    }
    // Kept even under another typed name: it serves only its own name.
    remembered_user_ = r.username;
    remembered_password_ = r.password;
    update_placeholder();
    // Someone who has begun to type keeps the focus and gets no automatic finger prompt from here.
    if (!untouched)
        return;
    login_button_->setFocus();
    schedule_auto_biometric();
}

// Called by credentials_loaded and setup_check_done; whichever comes second finds all conditions
// met. The scheduled flag is never reset, so a dialog prompts by itself at most once, even when
// the prompt is cancelled.
void Login::schedule_auto_biometric()
{
    // Both the setup check and the remembered login have to be in.
    if (!biometric_button_ || !remembered_password_ || !setup_clear_ || auto_biometric_scheduled_)
        return;
    auto_biometric_scheduled_ = true;
    QTimer::singleShot(interval_ms("login.AUTO_BIOMETRIC_DELAY", 100), this, &Login::start_auto_biometric);
}

void Login::update_placeholder()
{
    // The remembered password belongs to its own name only.
    const bool usable = remembered_password_ && username_->text().trimmed() == remembered_user_;
    // The hint stands in for the stored password, which is never put into the field. The name is
    // trimmed as in login_with_password, so hint and login agree: " ada " still matches "ada".
    password_->setPlaceholderText(usable ? quendal::tr("Gespeichert - oder Passwort eingeben") : QString());
}

void Login::centre_on_screen()
{
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The available area leaves out task bars and docks. For an area of 1920 x 1040 at 0,0 and a
    // frame of 520 x 750, the top left corner becomes 700,145.
    const QRect area = screen->availableGeometry();
    QRect frame = frameGeometry();
    frame.moveCenter(area.center());
    move(frame.topLeft());
}

void Login::run_setup_check()
{
    // On a worker: a server that answers slowly must not hold up a click on
    // "Login", which sends its own request at once.
    setup_check_running_ = true;
    WorkerKeeper::instance().run<bool>(
        this, [] { return login::setup_required(); }, [this](bool required) { setup_check_done(required); });
}

void Login::setup_check_done(bool required)
{
    setup_check_running_ = false;
    // The user was quicker: a login under way or done needs no setup.
    if (!isVisible() || signing_in_ || result() == QDialog::Accepted)
        return;
    if (required) {
        // setup_clear_ stays false on this path, so no automatic finger prompt follows the wizard.
        open_setup_wizard();
        return;
    }
    setup_clear_ = true;
    schedule_auto_biometric();
}

void Login::open_setup_wizard()
{
    QString error;
    bool accepted = false;
    // An exception while the wizard is made ends up in error just like a missing wizard; both are
    // reported below and the login dialog stays open.
    try {
        QWidget* widget = Registry::instance().create(Host::Window, keys::window::kSetupWizard, this);
        if (!widget) {
            error = QStringLiteral("kein Einrichtungsassistent vorhanden");
        } else if (auto* dialog = qobject_cast<QDialog*>(widget)) {
            dialog->setModal(true);
            accepted = dialog->exec() == QDialog::Accepted;
            // The wizard was created with the login dialog as parent and would otherwise live as
            // long as it does. Deferred deletion lets events still pending for it finish.
            dialog->deleteLater();
        } else {
            // Until the wizard exists its placeholder is shown in a frame of its own.
            QDialog frame(this);
            frame.setWindowTitle(widget->windowTitle());
            auto* layout = new QVBoxLayout(&frame);
            // The frame becomes the owner, so the widget is destroyed with it at the end of this
            // block.
            widget->setParent(&frame);
            layout->addWidget(widget);
            auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &frame);
            connect(buttons, &QDialogButtonBox::rejected, &frame, &QDialog::reject);
            layout->addWidget(buttons);
            // The result is not used: a placeholder creates no account, so accepted stays false
            // and no success message appears.
            frame.exec();
        }
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (!error.isEmpty()) {
        diag(QStringLiteral("Setup-Wizard Fehler: %1").arg(error));
        message(quendal::tr("Fehler"),
                quendal::tr("Fehler beim Setup: {error}").replace(QStringLiteral("{error}"), error));
        return;
    }
    if (accepted)
        message(quendal::tr("Erfolg"),
                quendal::tr("Administrator-Account erstellt!\nBitte melden Sie sich jetzt an."));
}

void Login::login_with_password()
{
    // set_busy disables the buttons, but Return in the password field still arrives here. The
    // flags stop a second login from starting beside the first.
    if (biometric_running_ || signing_in_ || keyring_reading_)
        return;
    const QString name = username_->text().trimmed();
    if (name.isEmpty()) {
        message(quendal::tr("Fehler"), quendal::tr("Username darf nicht leer sein!"));
        return;
    }
    // An empty password field is allowed for the remembered name alone, so a stored password is
    // not sent under another name. A typed password takes precedence.
    const bool remembered_usable = remembered_password_ && name == remembered_user_;
    QString password = password_->text();
    if (password.isEmpty() && !remembered_usable) {
        message(quendal::tr("Fehler"), quendal::tr("Passwort darf nicht leer sein!"));
        return;
    }
    // The test above let an empty password pass only with a remembered one present, so the
    // optional holds a value here.
    if (password.isEmpty())
        password = *remembered_password_;
    finish_login(name, password, false);
}

// The common last step of typed and biometric logins. The biometric flag changes nothing in the
// request; it only selects the wording when the server refuses without a text.
void Login::finish_login(const QString& username, const QString& password, bool biometric)
{
    // Another person waits while the one before has typed input open: it is
    // theirs to save or discard, and no one else's to see or decide about.
    if (const QString held = session::relogin_held(username); !held.isEmpty()) {
        login_dialog_log().info(QStringLiteral("Anmeldung als andere Person zurückgehalten: ungespeicherte Eingaben offen"));
        message(quendal::tr("Anmeldung"), held);
        return;
    }
    signing_in_ = true;
    set_busy(true, true);
    // Read here because a worker must not touch widgets. Ticking or unticking the box later does
    // not affect the login under way.
    const bool remember = remember_->isChecked();
    // The requests and the keyring on a worker: the dialog stays responsive
    // and its error comes within the login's own time-out.
    WorkerKeeper::instance().run<login::SignIn>(
        this, [username, password, remember] { return login::sign_in(username, password, remember); },
        [this, username, biometric](const login::SignIn& outcome) { sign_in_done(outcome, username, biometric); });
}

void Login::sign_in_done(const login::SignIn& outcome, const QString& username, bool biometric)
{
    // Comes before every return below; left set, it would block all further attempts in this
    // dialog.
    signing_in_ = false;
    set_busy(false, true);
    // Closed meanwhile: the user gave up on this login.
    if (!isVisible())
        return;
    const login::LoginAnswer& answer = outcome.answer;
    // The server's own text comes first. A 401 with a detail shows that detail; a 502 without one
    // shows "HTTP 502" after a typed login, but just the general failure text after a biometric
    // one.
    if (answer.kind == login::LoginAnswer::Kind::Refused && !answer.detail.isEmpty()) {
        message(quendal::tr("Fehler"), answer.detail);
        return;
    }
    if (answer.kind == login::LoginAnswer::Kind::Refused && biometric) {
        message(quendal::tr("Fehler"), quendal::tr("Login fehlgeschlagen"));
        return;
    }
    if (answer.kind != login::LoginAnswer::Kind::Token) {
        login_dialog_log().warning(QStringLiteral("Login fehlgeschlagen: %1").arg(answer.error));
        message(quendal::tr("Fehler"),
                quendal::tr("Login fehlgeschlagen: {error}").replace(QStringLiteral("{error}"), answer.error));
        return;
    }
    // The token did arrive, but sign_in has emptied it again, so the dialog stays open for another
    // attempt.
    if (outcome.user_failed) {
        message(quendal::tr("Fehler"),
                quendal::tr("Fehler beim Laden der Benutzerinformationen.\nBitte versuchen Sie es erneut."));
        return;
    }
    // Not a failure: the session is already set up, and the dialog is accepted after the message.
    if (outcome.keyring_warning)
        message(quendal::tr("Warnung"),
                quendal::tr("Anmeldedaten konnten nicht im Keychain gespeichert werden.\n\nMögliche Ursachen:\n"
                            "• Keychain ist gesperrt\n• App hat keine Keychain-Berechtigung\n\n"
                            "Sie müssen sich beim nächsten Start erneut anmelden."));
    login_dialog_log().info(QStringLiteral("Angemeldet als %1").arg(username));
    accept();
}

// Escape, Ctrl+W and the window's close button all end up in this override, so the check covers
// each of them.
void Login::reject()
{
    // Closing the re-login ends the program, which would take the open input
    // with it: it stays until its author has logged in and dealt with it.
    if (session::login_in_progress() && session::open_input()) {
        const QString person = config::user().value(QStringLiteral("username")).toString();
        message(quendal::tr("Anmeldung"),
                quendal::tr("Es sind noch ungespeicherte Eingaben von {0} offen. {app} kann erst beendet werden, "
                            "wenn {0} sich angemeldet und sie gespeichert oder verworfen hat.")
                    .replace(QStringLiteral("{0}"), person));
        return;
    }
    // Work still running is not cancelled. sign_in_done and the biometric callbacks find the
    // dialog hidden and then do no more than reset their state.
    CardDialog::reject();
}

void Login::biometric_button_clicked()
{
    if (biometric_running_ || signing_in_ || keyring_reading_)
        return;
    // The button reads the store anew (the name in the field is not used),
    // off the GUI thread like the first read.
    keyring_reading_ = true;
    set_busy(true, false);
    WorkerKeeper::instance().run<login::Remembered>(
        this, [] { return login::load_remembered(); },
        [this](const login::Remembered& r) { biometric_credentials_loaded(r); });
}

void Login::biometric_credentials_loaded(const login::Remembered& r)
{
    keyring_reading_ = false;
    // Undone before start_biometric sets its own flag and disables the buttons again; an early
    // return below thus leaves the dialog usable.
    set_busy(false, false);
    if (!isVisible() || result() == QDialog::Accepted)
        return;
    if (!r.error.isEmpty()) {
        message(quendal::tr("Fehler"),
                quendal::tr("Fehler beim Laden der Anmeldedaten: {error}").replace(QStringLiteral("{error}"), r.error));
        return;
    }
    // A name without a password is of no use to a biometric login and counts as nothing stored.
    if (r.username.isEmpty() || !r.password) {
        message(quendal::tr("Info"),
                quendal::tr("Keine gespeicherten Anmeldedaten gefunden.\n\nBitte melden Sie sich zunächst mit "
                            "Username und Passwort an und aktivieren Sie \"Anmeldedaten merken\"."));
        return;
    }
    start_biometric(r.username, *r.password, false);
}

void Login::start_auto_biometric()
{
    // The state may have changed during the delay: the user may have started a login, pressed the
    // biometric button or closed the dialog.
    if (biometric_running_ || signing_in_ || keyring_reading_ || !isVisible())
        return;
    const QString name = username_->text().trimmed();
    // A name edited since the keyring was read no longer fits the stored password, so the prompt
    // is dropped silently.
    if (name.isEmpty() || !remembered_password_ || name != remembered_user_)
        return;
    start_biometric(name, *remembered_password_, true);
}

// Name and password travel with the callback as copies. What is logged in after the confirmation
// is therefore what was chosen at the start, even if the fields are edited while the helper waits.
void Login::start_biometric(const QString& username, const QString& password, bool automatic)
{
    biometric_running_ = true;
    set_busy(true, false);
    const QString reason = quendal::tr("die Anmeldung bestätigen");
    // The helper may wait up to 35 s for a finger: off the GUI thread.
    WorkerKeeper::instance().run<bool>(
        this, [reason] { return biometric::authenticate_with_biometric(reason); },
        [this, username, password, automatic](bool confirmed) {
            biometric_done(confirmed, username, password, automatic);
        });
}

void Login::biometric_done(bool confirmed, const QString& username, const QString& password, bool automatic)
{
    biometric_running_ = false;
    set_busy(false, false);
    // Closed meanwhile: the answer comes too late.
    if (!isVisible() || result() == QDialog::Accepted)
        return;
    if (!confirmed) {
        // The user did not ask for an automatic prompt, so its failure shows no message and just
        // offers the password field. After a click on the button, the failure is reported.
        if (automatic)
            password_->setFocus();
        else
            message(quendal::tr("Info"),
                    quendal::tr("Biometrische Authentifizierung fehlgeschlagen oder abgebrochen."));
        return;
    }
    finish_login(username, password, true);
}

// Disables or enables the buttons and, with wait_cursor, switches the cursor too. The finger
// prompt and its keyring read pass false, since they leave the cursor alone.
void Login::set_busy(bool busy, bool wait_cursor)
{
    login_button_->setEnabled(!busy);
    if (biometric_button_)
        biometric_button_->setEnabled(!busy);
    // busy_cursor_ pairs each override with one restore: two calls with (true, true) push a single
    // cursor, and a (false, true) without one before it restores nothing.
    if (!wait_cursor || busy == busy_cursor_)
        return;
    busy_cursor_ = busy;
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

bool run_login(QWidget* parent)
{
    Login dialog(parent);
    // The dialog is gone when this returns. Token, user record and session credentials outlast it
    // because sign_in has put them into the configuration.
    return dialog.exec() == QDialog::Accepted;
}

} // namespace quendal
