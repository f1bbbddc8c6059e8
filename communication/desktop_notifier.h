#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace quendal::chat {

// Desktop notifications with answer buttons. Posting happens on the GUI
// thread; a click on a button calls back there with the button's text.
class DesktopNotifier {
public:
    using Clicked = std::function<void(const QString& button)>;

    virtual ~DesktopNotifier() = default;
    // One notification; false when the desktop did not accept it. `body` is
    // plain text.
    virtual bool post(const QString& title, const QString& body, const QStringList& buttons, Clicked on_clicked) = 0;
};

// Posts with the buttons, and once more without them when that fails; a
// second failure is ignored. True when one of them was accepted.
bool Notify_User(DesktopNotifier& notifier, const QString& title, const QString& message, const QStringList& buttons,
                 DesktopNotifier::Clicked on_clicked);

// org.freedesktop.Notifications on the session bus: urgency critical, the
// message sound, one action per button (its text as the key). Waits,
// bounded, until the notification server has taken the notification.
class FreedesktopNotifier : public QObject, public DesktopNotifier {
    Q_OBJECT
public:
    // Notifications whose answer is still awaited; older ones are forgotten.
    static constexpr int MAX_PENDING = 100;
    // Time-out of one post ("notify.timeout") and the pause after one ran
    // out ("notify.quiet"), in ms.
    static constexpr int POST_TIMEOUT_MS = 3000;
    static constexpr int QUIET_MS = 60'000;

    explicit FreedesktopNotifier(QObject* parent = nullptr);
    bool post(const QString& title, const QString& body, const QStringList& buttons, Clicked on_clicked) override;
    int pending() const { return int(pending_.size()); }

private Q_SLOTS:
    void action_invoked(uint id, const QString& action);
    void notification_closed(uint id, uint reason);

private:
    struct Pending {
        QStringList buttons;
        Clicked on_clicked;
    };
    bool connected_ = false;
    // A server that does not answer in time is left alone for a while, so
    // a burst of messages cannot hold the window for a time-out each.
    qint64 quiet_until_ms_ = 0;
    QHash<uint, Pending> pending_;
    QList<uint> order_;
};

// Keeps what was posted, for tests; click() plays the user's answer.
class RecordingNotifier : public DesktopNotifier {
public:
    struct Posted {
        QString title, body;
        QStringList buttons;
        Clicked on_clicked;
    };

    bool post(const QString& title, const QString& body, const QStringList& buttons, Clicked on_clicked) override;
    // Calls back the i-th notification's button; false when there is none.
    bool click(int index, const QString& button) const;

    QList<Posted> posted;
    int attempts = 0;
    // Posts with buttons are refused; with fail_all every post is.
    bool fail_with_buttons = false;
    bool fail_all = false;
};

// The notifier the chat uses: set_notifier's, else one FreedesktopNotifier
// for the process (made on first use, on the GUI thread).
std::shared_ptr<DesktopNotifier> notifier();
void set_notifier(std::shared_ptr<DesktopNotifier> n);

} // namespace quendal::chat
