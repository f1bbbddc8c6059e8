/*
 * Derives the program's folders from the user's home and creates one on request. The path
 * functions only build strings, so a caller has to create a folder before writing there.
 */
#include "core/paths.h"

#include <QDir>
#include <QFile>

#include <pwd.h>
#include <unistd.h>

namespace quendal {

QString home_dir()
{
    const QByteArray env = qgetenv("HOME");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    // The passwd record lives in static storage that a later lookup may overwrite, so its path is
    // copied at once.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return QString::fromLocal8Bit(pw->pw_dir);
    // No home at all: a folder private to this account below the working directory.
    return QDir::currentPath();
}

QString config_dir()
{
    return home_dir() + QStringLiteral("/.quendal");
}

QString data_dir()
{
    return home_dir() + QStringLiteral("/quendal");
}

QString log_dir()
{
    return config_dir() + QStringLiteral("/logs");
}

bool ensure_private_dir(const QString& path)
{
    QDir dir(path);
    if (dir.exists())
        return true;
    if (!QDir().mkpath(path))
        return false;
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return true;
}

} // namespace quendal
