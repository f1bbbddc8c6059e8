/*
 * Looks up one user's dashboard settings in a JSON file in the home directory and never writes to
 * it; a record of the user's own wins over the records shared at the top level.
 */
#include "core/session/legacy_dashboard_config.h"

#include "core/fileutil.h"
#include "core/paths.h"

namespace quendal {

QString legacy_dashboard_config_file()
{
    return home_dir() + QStringLiteral("/.quendal_dashboard_config.json");
}

QJsonObject load_user_config_from_file(const QString& key, const QString& path)
{
    const QJsonObject file = read_json_object(path.isEmpty() ? legacy_dashboard_config_file() : path);
    const QJsonValue users = file.value(QStringLiteral("users"));
    if (users.isObject()) {
        const QJsonValue mine = users.toObject().value(key);
        // An entry that is no object counts as absent, and the shared records below are used.
        if (mine.isObject())
            return mine.toObject();
    }

    QJsonObject result;
    const QJsonValue widgets = file.value(QStringLiteral("widgets"));
    if (widgets.isObject()) {
        QJsonObject w = widgets.toObject();
        // The inbox widget was once called "scans".
        if (w.contains(QStringLiteral("scans")) && !w.contains(QStringLiteral("inbox")))
            w.insert(QStringLiteral("inbox"), w.value(QStringLiteral("scans")));
        result.insert(QStringLiteral("widgets"), w);
    }
    const QJsonValue colors = file.value(QStringLiteral("gradient_colors"));
    if (colors.isObject())
        result.insert(QStringLiteral("gradient_colors"), colors);
    // A missing record leaves its key out, so absent and empty stay distinguishable.
    return result;
}

} // namespace quendal
