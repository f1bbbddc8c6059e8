#pragma once

#include "core/net/servcon.h"

#include <QObject>

#include <functional>

class QWidget;

// The 401 road: what happens when the server refuses the session token.
// First a silent renewal with the credentials of the running login (at most
// one POST login per 30 s for all threads together); when that fails, the
// login dialog on the GUI thread while the calling thread waits. Other
// threads meeting a 401 meanwhile wait for that login (up to 600 s). After
// a login of the road the response cache is emptied and session_renewed is
// emitted (user_changed when another person logged in); a silent renewal
// emits session_renewed as well. A cancelled login ends the program with
// exit code 0.
//
// Locks: the renewal mutex, and inside it the configuration's own lock (via
// keep_access_token and the session credentials); the keyring is written
// after the renewal mutex is let go. Nothing else here holds
// two locks at once, and no lock is held while the dialog runs.
namespace quendal::session {

inline constexpr int LOGIN_WAIT_SECONDS = 600;
inline constexpr int SILENT_RENEWAL_SECONDS = 30;

// Lives on the GUI thread; its signal reaches GUI receivers queued when it
// is emitted from a worker.
class SessionEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    // After a new token for the same person (a login of the road or a
    // silent renewal): the main window reloads its views.
    void session_renewed();
    // After a login of the road as another person: the main window is built
    // anew for them. The requests that met the 401 are not sent again.
    void user_changed();
};
SessionEvents* session_events();

// Installs handle_unauthorized into the request layer. Call once on the GUI
// thread, after the QApplication exists.
void install_session_handling();

// The road itself; safe on any thread.
servcon::AuthResult handle_unauthorized();

// One silent renewal attempt (used by the road; public for tests). False
// while a login dialog of the road is open: the caller waits for it.
bool try_silent_renewal();

// The main window's first settings read runs with the road muted: a 401
// then reports at once that a login is required, on every thread.
void set_muted(bool muted);
bool is_muted();

// True while a login of the road is in progress.
bool login_in_progress();

// Whether a window holds typed input of the person logged in that is
// neither saved nor discarded (windows that offer has_unsaved_input()).
// GUI thread.
bool open_input();
// Why a login of the road as `username` must wait, in German; empty when it
// may go on. Another person's login waits while open_input(): the input
// stays with the one who typed it, who logs in again to save or discard it.
QString relogin_held(const QString& username);
// Before the program ends: closes each window holding open input, which
// asks its question ("Verwerfen" / "Weiter bearbeiten"). False when one
// stays open because the user keeps editing: the program must not end.
bool close_windows_with_open_input();

// Seams. The login runner shows the login dialog modally on the GUI thread
// and tells whether the user logged in (default: the Login dialog). The exit
// handler ends the program (default: flush the log, then end the process
// at once, since worker threads may be blocked in requests).
using LoginRunner = std::function<bool()>;
void set_login_runner(LoginRunner runner);
using ExitHandler = std::function<void(int code)>;
void set_exit_handler(ExitHandler handler);
// Ends the program through the exit handler.
void end_program(int code);

// Back to the start state (tests): no renewal noted, not muted, default seams.
void reset_for_tests();

} // namespace quendal::session
