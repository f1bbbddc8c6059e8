/*
 * Decides between light and dark by falling through sources: the override, the desktop portal, the
 * window palette, then Light. The other theme functions derive from current(), which works it out
 * afresh on each call but reuses a recent portal answer. The state shared between threads sits
 * behind one mutex, which is let go during the blocking bus call.
 */
#include "core/shell/appearance.h"

#include "core/session/config.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDateTime>
#include <QGuiApplication>
#include <QMutex>
#include <QPalette>
#include <QVariant>

namespace quendal::appearance {
namespace {

// Guards the globals below. It is not recursive, and portal_theme() locks it itself, so call that
// function without holding it.
QMutex g_mutex;
std::optional<Theme> g_override;
// The portal is asked at most every few seconds (the main window checks the
// appearance every second on the GUI thread), and never again once it did
// not answer.
bool g_portal_gone = false;
qint64 g_portal_asked_ms = 0;
std::optional<Theme> g_portal_theme;
constexpr qint64 kPortalCacheMs = 5000;

std::optional<Theme> portal_theme()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    // A missing portal must not hold up the start.
    QDBusMessage answer = bus.call(call, QDBus::Block, 300);
    // NotFound comes from a living portal that lacks the setting, so asking goes on. Another
    // error, such as the 300 ms timeout, ends it for this process.
    if (answer.type() == QDBusMessage::ErrorMessage && answer.errorName() != QLatin1String("org.freedesktop.portal.Error.NotFound")) {
        QMutexLocker lock(&g_mutex);
        g_portal_gone = true;
        return std::nullopt;
    }
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty())
        return std::nullopt;
    QVariant value = answer.arguments().constFirst();
    // The value arrives wrapped once or twice in a variant.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    if (!ok)
        return std::nullopt;
    if (scheme == 1)
        return Theme::Dark;
    if (scheme == 2)
        return Theme::Light;
    return std::nullopt;  // no preference: the palette decides
}

}  // namespace

Theme current()
{
    {
        QMutexLocker lock(&g_mutex);
        if (g_override)
            return *g_override;
    }
    std::optional<Theme> portal;
    bool ask = false;
    {
        QMutexLocker lock(&g_mutex);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // Asked at 10000 ms, a call at 14999 reuses the stored answer and one at 15000 asks again.
        // The time is noted before the bus call, so other threads don't ask as well meanwhile.
        ask = !g_portal_gone && (g_portal_asked_ms == 0 || now - g_portal_asked_ms >= kPortalCacheMs);
        if (ask)
            g_portal_asked_ms = now;
        else
            portal = g_portal_theme;
    }
    if (ask) {
        portal = portal_theme();
        QMutexLocker lock(&g_mutex);
        // An empty answer is stored too: it clears an earlier theme, and the palette decides from
        // then on.
        g_portal_theme = portal;
    }
    if (portal)
        return *portal;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        const QColor window = QGuiApplication::palette().color(QPalette::Window);
        // Lightness runs from 0 to 255: a window colour #1e1e1e has 30 and counts as dark, #f5f5f5
        // has 245 and counts as light.
        return window.lightness() < 128 ? Theme::Dark : Theme::Light;
    }
    return Theme::Light;
}

bool is_dark()
{
    return current() == Theme::Dark;
}

QString theme_name()
{
    return is_dark() ? QStringLiteral("dark") : QStringLiteral("light");
}

QString themed_image(const QString& name)
{
    return config::resource_path(QStringLiteral("img/") + theme_name() + QLatin1Char('/') + name);
}

void set_override(std::optional<Theme> theme)
{
    QMutexLocker lock(&g_mutex);
    g_override = theme;
}

}  // namespace quendal::appearance
