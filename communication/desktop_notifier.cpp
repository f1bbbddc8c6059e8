/*
 * Sends desktop notifications over D-Bus and routes button clicks back to the callback given with
 * the post. post stores the callback under the id the server returns; action_invoked or
 * notification_closed later takes it out again. A recording variant stands in for the desktop, and
 * notifier() hands out whichever one is set for the process.
 */
#include "communication/desktop_notifier.h"

#include "core/clock.h"
#include "core/i18n/i18n_base.h"
#include "core/process/logging.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include <mutex>

namespace quendal::chat {

namespace {

const Logger& desktop_notifier_log()
{
    static const Logger l("quendal.notify");
    return l;
}

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// Guards the g_notifier pointer only, not calls made on the notifier itself.
std::mutex g_lock;
std::shared_ptr<DesktopNotifier> g_notifier;

} // namespace

bool Notify_User(DesktopNotifier& notifier, const QString& title, const QString& message, const QStringList& buttons,
                 DesktopNotifier::Clicked on_clicked)
{
    if (notifier.post(title, message, buttons, on_clicked))
        return true;
    // Without buttons the second attempt would be the same as the first. After a time-out the
    // retry costs no second wait, because the quiet period set by the first attempt makes post
    // return at once.
    if (buttons.isEmpty())
        return false;
    return notifier.post(title, message, {}, {});
}

FreedesktopNotifier::FreedesktopNotifier(QObject* parent) : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    connected_ = true;
    // Restricted to the notification server: other peers on the bus cannot
    // play an answer.
    bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                SLOT(action_invoked(uint, QString)));
    bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                SLOT(notification_closed(uint, uint)));
}

bool FreedesktopNotifier::post(const QString& title, const QString& body, const QStringList& buttons,
                               Clicked on_clicked)
{
    if (!connected_ || clock().now_msecs() < quiet_until_ms_)
        return false;
    // The protocol wants a flat list of key and label pairs: "Ja" becomes "Ja", "Ja". With the
    // text as key, ActionInvoked brings back what the callback expects.
    QStringList actions;
    for (const QString& b : buttons)
        actions << b << b;
    QVariantMap hints;
    // The urgency hint must travel as a D-Bus byte; a plain int would be sent with another type.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(2));
    hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    // The arguments must match Notify's signature in order and type, hence the explicit casts. The
    // 0 means that no earlier notification is replaced, and -1 leaves the display time to the
    // server.
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // Servers that support markup would read the body as such.
    call << QString::fromLatin1(APP_NAME) << uint(0) << QString() << title << body.toHtmlEscaped() << actions
         << hints << int(-1);
    // QDBus::Block waits without an event loop, so no click is delivered on this thread before the
    // id is stored below.
    const QDBusMessage reply =
        QDBusConnection::sessionBus().call(call, QDBus::Block, interval_ms("notify.timeout", POST_TIMEOUT_MS));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        desktop_notifier_log().warning(QStringLiteral("Benachrichtigung nicht angenommen: %1").arg(reply.errorMessage()));
        // Only a missing answer starts the quiet period. Other errors come back quickly, so the
        // next post may try again.
        const QString error = reply.errorName();
        if (error == QLatin1String("org.freedesktop.DBus.Error.NoReply")
            || error == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
            quiet_until_ms_ = clock().now_msecs() + interval_ms("notify.quiet", QUIET_MS);
        return false;
    }
    const uint id = reply.arguments().constFirst().toUInt();
    if (!buttons.isEmpty() && on_clicked) {
        // order_ lists each pending id once, oldest first. An id the server uses again replaces
        // its entry and keeps its place; the 101st entry pushes out the oldest, whose click is
        // then ignored.
        if (!pending_.contains(id))
            order_.append(id);
        pending_.insert(id, Pending{buttons, std::move(on_clicked)});
        while (order_.size() > MAX_PENDING)
            pending_.remove(order_.takeFirst());
    }
    return true;
}

void FreedesktopNotifier::action_invoked(uint id, const QString& action)
{
    const auto it = pending_.constFind(id);
    // Only the buttons this notification offered are answers.
    if (it == pending_.constEnd() || !it->buttons.contains(action))
        return;
    // Copied because remove invalidates the iterator. The entry goes before the call, so the
    // callback may post again and a repeated signal finds nothing.
    const Clicked cb = it->on_clicked;
    pending_.remove(id);
    order_.removeOne(id);
    if (cb)
        cb(action);
}

void FreedesktopNotifier::notification_closed(uint id, uint)
{
    if (pending_.remove(id))
        order_.removeOne(id);
}

// Refused posts count as attempts too: with fail_with_buttons, one Notify_User call with buttons
// gives two attempts and one posted entry.
bool RecordingNotifier::post(const QString& title, const QString& body, const QStringList& buttons, Clicked on_clicked)
{
    ++attempts;
    if (fail_all || (fail_with_buttons && !buttons.isEmpty()))
        return false;
    posted.append({title, body, buttons, std::move(on_clicked)});
    return true;
}

// The entry stays in the list, so the same answer can be played again.
bool RecordingNotifier::click(int index, const QString& button) const
{
    if (index < 0 || index >= posted.size() || !posted[index].buttons.contains(button) || !posted[index].on_clicked)
        return false;
    posted[index].on_clicked(button);
    return true;
}

// The caller gets its own share, so a notifier replaced meanwhile lives until that caller lets go.
// After set_notifier(nullptr) the next call makes a new FreedesktopNotifier.
std::shared_ptr<DesktopNotifier> notifier()
{
    std::lock_guard lock(g_lock);
    if (!g_notifier)
        g_notifier = std::make_shared<FreedesktopNotifier>();
    return g_notifier;
}

void set_notifier(std::shared_ptr<DesktopNotifier> n)
{
    std::lock_guard lock(g_lock);
    g_notifier = std::move(n);
}

} // namespace quendal::chat
