#pragma once

#include "core/shell/card_look.h"

#include <QLineEdit>
#include <QString>

#include <chrono>
#include <optional>

class QAction;
class QCheckBox;
class QLabel;
class QPushButton;

namespace quendal {

namespace login {

// Secret store accounts of the remembered login (service "Quendal-Client",
// the token's service): the last user name and "password_<user name>".
inline constexpr const char* KEYRING_USERNAME_KEY = "last_username";
QString password_account(const QString& username);

// One POST login (form fields username and password, no token, 10 s or
// "servcon.REQUEST_TIMEOUT"). Shared by the dialog and the silent renewal.
struct LoginAnswer {
    enum class Kind {
        Token,   // access_token (and token_type) received
        Refused, // status 400 or above; detail holds the server's text if any
        Failed,  // no connection, time-out, or a body that is not the expected JSON
    };
    Kind kind = Kind::Failed;
    int status = 0;
    QString access_token;
    QString token_type;
    QString detail;
    QString error; // for Failed (and a refusal without detail): what went wrong
};
LoginAnswer post_login(const QString& username, const QString& password);

// GET system/setup-required without token: true only for a 200 answer whose
// object has setup_required true; every failure counts as false.
bool setup_required();

// The whole password login, off the GUI thread: POST login, the token
// stored, the user record read (the token cleared again when that fails),
// the session credentials kept and the login remembered or forgotten.
struct SignIn {
    LoginAnswer answer;
    bool user_failed = false;     // a token, but no user record
    bool keyring_warning = false; // logged in; the keyring refused the credentials
    bool logged_in = false;
};

// The remembered login, read from the secret store.
struct Remembered {
    QString username;                // empty: none remembered
    std::optional<QString> password; // nullopt: none for that name
    QString error;                   // a store failure (not "not found")
};
Remembered load_remembered();
// Saves name and password. Returns false when the store is locked or has no
// service (the warning case); other failures only go to standard output.
bool save_remembered(const QString& username, const QString& password);
void delete_remembered();

SignIn sign_in(const QString& username, const QString& password, bool remember);

} // namespace login

// A password field with a trailing eye action that shows and hides the text.
class PasswordEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit PasswordEdit(QWidget* parent = nullptr);
    QAction* toggle_action() const { return toggle_; }
    bool text_shown() const { return echoMode() == QLineEdit::Normal; }

private:
    void toggle();
    QAction* toggle_ = nullptr;
    QString theme_;
};

// A message of the login dialog in the card look: the title as window title
// and as heading, the text word-wrapped below (plain text: it may be the
// server's), an "OK" button; at least 400 px wide, centred over its parent.
class LoginMessage : public CardDialog {
    Q_OBJECT
public:
    LoginMessage(const QString& title, const QString& text, QWidget* parent = nullptr);
    QLabel* heading() const { return heading_; }
    QLabel* text_label() const { return text_; }
    QPushButton* ok_button() const { return ok_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLabel* heading_ = nullptr;
    QLabel* text_ = nullptr;
    QPushButton* ok_ = nullptr;
};

// The login dialog: obtains the token, loads the user, keeps the session
// credentials and, when asked to, remembers the login in the secret store.
// exec() is accepted only after a successful login; closing it (window
// close, Escape, Ctrl+W) rejects it.
class Login : public CardDialog {
    Q_OBJECT
public:
    explicit Login(QWidget* parent = nullptr);
    ~Login() override;

    QLineEdit* username_edit() const { return username_; }
    PasswordEdit* password_edit() const { return password_; }
    QCheckBox* remember_box() const { return remember_; }
    QPushButton* login_button() const { return login_button_; }
    // Null when biometrics are not offered on this workstation.
    QPushButton* biometric_button() const { return biometric_button_; }
    bool has_remembered_password() const { return remembered_password_.has_value(); }
    // True while the biometric helper runs.
    bool biometric_running() const { return biometric_running_; }
    // True while the login's requests run (on a worker).
    bool signing_in() const { return signing_in_; }
    bool setup_check_running() const { return setup_check_running_; }
    // True while the remembered login is read from the secret store (on a
    // worker: a locked keyring may take seconds to answer).
    bool credentials_loading() const { return credentials_loading_; }

    void reject() override;

private:
    void load_credentials();
    void credentials_loaded(const login::Remembered& remembered);
    void biometric_credentials_loaded(const login::Remembered& remembered);
    void schedule_auto_biometric();
    void centre_on_screen();
    void run_setup_check();
    void open_setup_wizard();
    void login_with_password();
    void biometric_button_clicked();
    void start_auto_biometric();
    void start_biometric(const QString& username, const QString& password, bool automatic);
    void biometric_done(bool confirmed, const QString& username, const QString& password, bool automatic);
    void setup_check_done(bool required);
    void finish_login(const QString& username, const QString& password, bool biometric);
    void sign_in_done(const login::SignIn& outcome, const QString& username, bool biometric);
    void set_busy(bool busy, bool wait_cursor);
    void update_placeholder();
    // Runs a LoginMessage over the dialog (through dialogs::run_modal).
    void message(const QString& title, const QString& text);

    QLineEdit* username_ = nullptr;
    PasswordEdit* password_ = nullptr;
    QCheckBox* remember_ = nullptr;
    QPushButton* login_button_ = nullptr;
    QPushButton* biometric_button_ = nullptr;
    QString remembered_user_;
    std::optional<QString> remembered_password_; // never shown
    bool biometric_running_ = false;
    bool signing_in_ = false;
    bool setup_check_running_ = false;
    bool setup_clear_ = false; // the setup check said no setup is needed
    bool credentials_loading_ = false;
    bool keyring_reading_ = false; // the biometric button's read
    bool auto_biometric_scheduled_ = false;
    bool busy_cursor_ = false;
};

// Shows the login dialog modally. True when the user logged in (token, user
// record and session credentials set); false when the user closed the
// dialog, after which the start-up ends the program.
bool run_login(QWidget* parent = nullptr);

} // namespace quendal
