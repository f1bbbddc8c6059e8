#pragma once

#include "core/shell/card_look.h"

#include <QObject>

class QLabel;
class QPushButton;
class QTimer;

// The connection monitor: one background thread that probes the server
// (first after 2 s, then every 3 s; "connection.FIRST_DELAY" and
// "connection.CHECK_INTERVAL" shorten them) and reports changes of
// reachability to the GUI thread. It touches no widget; the main window
// shows the two dialogs below on connection_changed.
namespace quendal::connection {

inline constexpr int FIRST_CHECK_DELAY_MS = 2000;
inline constexpr int CONNECTION_CHECK_INTERVAL_MS = 3000;
inline constexpr int DEFAULT_TIMEOUT_MS = 15000; // each probe request

// Created on the GUI thread, so that its signal reaches GUI receivers queued.
class ConnectionSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    // first_check: the result of the monitor's first probe (only sent when
    // the server was unreachable then).
    void connection_changed(bool connected, bool first_check);
};

// Starts the monitor thread unless one runs. Call on the GUI thread after
// connecting to get_signal_emitter().
void start_connection_monitor();
// Stops it (waits at most 5 s) and disconnects every receiver. A stopped
// monitor can be started again.
void stop_connection_monitor();
bool monitor_running();
// The one emitter (created on first use, lives on the GUI thread).
ConnectionSignals* get_signal_emitter();
// The last probe result; true until a probe fails. Any thread.
bool is_connection_available();
void set_connection_available(bool available);
// One probe round: GET "", "docs" and "health" without token; any HTTP
// answer means reachable.
bool check_server_connection();

// Shown while the server is unreachable: no close button in its title bar,
// Escape closes it. It blocks input to the window it is shown over (the
// main window), not to that window's other windows: what works without a
// server (a form kept in a local file) stays usable, and nothing typed
// there is lost. "Programm beenden" accepts a click only a moment after
// the card appeared ("connection.ARM_DELAY", 1 s), so that a click aimed at
// the window below never ends the program; it asks each window with open
// input first, as quitting does, and ends the program only when none stays.
class ConnectionDialog : public CardDialog {
    Q_OBJECT
public:
    explicit ConnectionDialog(QWidget* parent = nullptr);
    QLabel* status_label() const { return status_; }
    QPushButton* quit_button() const { return quit_; }
    bool animating() const;
    // True once the quit button takes clicks.
    bool armed() const;

    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void animate();
    void quit();
    bool blocks(QObject* receiver) const;
    QLabel* status_ = nullptr;
    QPushButton* quit_ = nullptr;
    QTimer* animation_ = nullptr;
    QTimer* arm_ = nullptr;
    int dots_ = 3;
    bool filtering_ = false;
    bool armed_ = false;
};

// Announces a restored connection and closes itself after 5 s.
class ConnectionRestoredDialog : public CardDialog {
    Q_OBJECT
public:
    explicit ConnectionRestoredDialog(QWidget* parent = nullptr);
    QLabel* countdown_label() const { return countdown_; }
    QPushButton* ok_button() const { return ok_; }
    int remaining() const { return remaining_; }

    void done(int result) override;

private:
    void tick();
    void show_remaining();
    QLabel* countdown_ = nullptr;
    QPushButton* ok_ = nullptr;
    QTimer* timer_ = nullptr;
    int remaining_ = 5;
};

} // namespace quendal::connection
