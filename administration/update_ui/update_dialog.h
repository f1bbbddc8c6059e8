#pragma once
// The update dialog: whether this client is up to date, why an update is
// held back, or the offered version with its notes; the download and
// staging on a worker, then the swap helper or the disk image, and the end
// of the program for the update.

#include "administration/update/update_records.h"
#include "administration/update_ui/update_rules.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QThread;
class QVBoxLayout;

namespace quendal::update {

// Downloads (and, in place, stages) the release on a worker of the keeper.
// Its signals arrive on the GUI thread; after cancel() none arrives.
class UpdateWorker : public QObject {
    Q_OBJECT
public:
    UpdateWorker(const Release& release, bool in_place, QObject* parent = nullptr);
    ~UpdateWorker() override;

    void start();
    // Stops the download (the engine removes its ".part") and drops every
    // later report.
    void cancel();
    bool running() const { return running_; }

Q_SIGNALS:
    void setTotalProgress(int kib);
    void setCurrentProgress(int kib);
    void succeeded(const QString& path);
    void failed(const QString& message);

private:
    Release release_;
    bool in_place_ = false;
    bool running_ = false;
    QPointer<QThread> thread_;
};

// How the program ends for the update. Tests record instead; an empty
// member keeps the real one.
struct Ending {
    std::function<void(int code)> exit_now; // at start-up: no clean-up at all
    // Asks every visible window but `except` to close; true when none stays.
    std::function<bool(QWidget* except)> close_windows;
    std::function<void()> quit_loop; // from the menu: the clean shutdown runs
};
void set_ending_override(std::optional<Ending> ending);

// Mounts the disk image with hdiutil and returns the mount point; raises
// UpdateError with the dialog's message. "update.MOUNT_TIMEOUT" (30 s).
QString mount_disk_image(const QString& image);

class UpdateCheck : public QDialog {
    Q_OBJECT
public:
    // Without a decision the header shows at once and the check runs on a
    // worker; the card follows.
    explicit UpdateCheck(QWidget* parent = nullptr, const std::optional<Decision>& decision = std::nullopt,
                         bool at_startup = false);
    ~UpdateCheck() override;

    void done(int result) override;

    // For tests.
    const Card& card() const { return card_; }
    bool card_shown() const { return card_shown_; }
    bool at_startup() const { return at_startup_; }
    QLabel* status_label() const { return status_; }
    QLabel* title_label() const { return card_title_; }
    QLabel* badge_label() const { return badge_; }
    QLabel* message_label() const { return message_; }
    QLabel* required_label() const { return required_; }
    QLabel* notes_label() const { return notes_; }
    QProgressBar* progress_bar() const { return bar_; }
    QPushButton* main_button() const { return button_; }
    QPushButton* later_button() const { return later_; }
    UpdateWorker* worker() const { return worker_; }
    const ColorScheme& colors() const { return colors_; }

Q_SIGNALS:
    void card_ready();

private:
    void show_decision(const Decision& d);
    void restore_cursor();
    QFrame* make_card();
    QWidget* version_badge(const QString& caption, const QString& version, const QString& caption_color,
                           const QString& number_color);
    void finish_worker();
    void build_header(QVBoxLayout* layout);
    void build_up_to_date_card();
    void build_update_card();
    QLabel* label(const QString& text, int px, bool bold, const QString& color, bool wrap = false);
    void set_status(const QString& text, const QString& color = {}, bool bold = false, bool show_bar = false);
    void start_download();
    void on_total(int kib);
    void on_current(int kib);
    void on_succeeded(const QString& path);
    void on_failed(const QString& message);
    void install_in_place(const QString& new_app);
    void install_disk_image(const QString& image);
    void end_for_update();
    void error_box(const QString& text);
    void stop_worker();

    bool at_startup_ = false;
    bool waiting_ = false;
    ColorScheme colors_;
    Decision decision_;
    Card card_;
    bool card_shown_ = false;
    ProgressRule rule_;
    QPointer<UpdateWorker> worker_;
    QVBoxLayout* layout_ = nullptr;
    QWidget* card_widget_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* card_title_ = nullptr;
    QLabel* badge_ = nullptr;
    QLabel* message_ = nullptr;
    QLabel* required_ = nullptr;
    QLabel* notes_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* button_ = nullptr;
    QPushButton* later_ = nullptr;
};

} // namespace quendal::update
