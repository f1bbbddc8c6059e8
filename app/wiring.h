#pragma once

#include "core/startup/startup.h"

class QApplication;

namespace quendal {
class MainWindow;

namespace app {

// Every subsystem's factories and services, once.
void register_all();
// The start-up steps with discovery, the server choice and the login.
StartupSteps startup_steps(QApplication* app);
// Side panel, quick search, status line and the BDT, scan and session seams
// for a main window that was just built.
void attach_main_window(MainWindow* window);
// The seams of every main window (set once, before the first is built).
void install_main_window_seams();

}  // namespace app
}  // namespace quendal
