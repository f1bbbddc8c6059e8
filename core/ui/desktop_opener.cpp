/*
 * Passes web, mail and file addresses to the desktop through one replaceable opener shared by the
 * whole process. Outside addresses and the client's own files go through different checks, and
 * both then end in desktop_opener(). slot_lock guards the shared slot while it is read, filled or
 * replaced.
 */
#include "core/ui/desktop_opener.h"

#include "core/process/logging.h"

#include <QDesktopServices>
#include <QFileInfo>

#include <mutex>

namespace quendal {

namespace {

const Logger& desktop_opener_log()
{
    static const Logger logger("opener");
    return logger;
}

std::mutex slot_lock;
std::shared_ptr<DesktopOpener>& slot()
{
    static std::shared_ptr<DesktopOpener> s;
    return s;
}

} // namespace

bool SystemDesktopOpener::open_url(const QUrl& url)
{
    return QDesktopServices::openUrl(url);
}

void set_desktop_opener(std::shared_ptr<DesktopOpener> opener)
{
    std::lock_guard lock(slot_lock);
    slot() = std::move(opener);
}

DesktopOpener& desktop_opener()
{
    std::lock_guard lock(slot_lock);
    // Made on first use, and again on the next call after a nullptr was installed.
    if (!slot())
        slot() = std::make_shared<SystemDesktopOpener>();
    return *slot();
}

bool open_outside_url(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    // A mail address sits in the path and has no host, so each scheme has its own test: a bare
    // "mailto:" fails, and so does http without a host.
    const bool web = (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
    const bool mail = scheme == QLatin1String("mailto") && !url.path().isEmpty();
    if (!url.isValid() || !(web || mail)) {
        desktop_opener_log().warning(QStringLiteral("Adresse nicht geöffnet (Schema \"%1\")").arg(scheme));
        return false;
    }
    return desktop_opener().open_url(url);
}

bool open_outside_url(const QString& text)
{
    // StrictMode turns malformed text into an invalid URL instead of repairing it, and the isValid
    // check then refuses it.
    return open_outside_url(QUrl(text.trimmed(), QUrl::StrictMode));
}

bool open_own_file(const QString& path)
{
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isAbsolute() || !info.isFile() || info.isExecutable()) {
        desktop_opener_log().warning(QStringLiteral("Datei nicht geöffnet: %1").arg(path));
        return false;
    }
    // Called directly because open_outside_url refuses the file scheme.
    return desktop_opener().open_url(QUrl::fromLocalFile(info.absoluteFilePath()));
}

} // namespace quendal
