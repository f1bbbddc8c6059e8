#pragma once

#include "core/shell/card_look.h"

#include <QStringList>

#include <functional>
#include <vector>

class QLabel;
class QPushButton;
class QTimer;

namespace quendal {

// One step of the clean shutdown.
struct ShutdownStep {
    const char* name;
    std::function<void()> run;
};

// Runs every step in its own guard, in order: a step that throws is written
// to the log and the next one still runs. Returns the names of the failed steps.
QStringList run_shutdown_steps(const std::vector<ShutdownStep>& steps);

// "Möchten Sie {app} wirklich beenden?" with a countdown that accepts the
// dialog by itself after five ticks (interval "shutdown.quit_tick", 1 s).
class QuitDialog : public CardDialog {
    Q_OBJECT
public:
    explicit QuitDialog(QWidget* parent = nullptr);

    int remaining() const { return remaining_; }
    bool counting() const;
    QLabel* countdown_label() const { return countdown_; }
    QPushButton* quit_button() const { return quit_; }
    QPushButton* cancel_button() const { return cancel_; }

    static QString countdown_text(int seconds);

private:
    void tick();

    int remaining_ = 5;
    QTimer* timer_ = nullptr;
    QLabel* countdown_ = nullptr;
    QPushButton* quit_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// The about box.
class InfoScreen : public CardDialog {
    Q_OBJECT
public:
    explicit InfoScreen(QWidget* parent = nullptr);
    static QString feature_text();
};

} // namespace quendal
