/*
 * Keeps one open editor per record key and passes on news of saves: hold stores a window,
 * bring_forward finds and activates it, and announce emits the signal of the shared SavedRecords
 * object.
 */
#include "core/edit/open_editors.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

namespace quendal::edit {

namespace {

// GUI thread only, like the windows it holds.
QHash<QString, QPointer<QWidget>>& editors()
{
    static QHash<QString, QPointer<QWidget>> held;
    return held;
}

} // namespace

QWidget* bring_forward(const QString& key)
{
    auto it = editors().find(key);
    if (it == editors().end())
        return nullptr;
    QWidget* w = it->data();
    // A destroyed window leaves a null QPointer behind; the stale entry is dropped here, at the
    // next lookup of its key.
    if (!w || !w->isVisible()) { // gone, or closed and about to go
        editors().erase(it);
        return nullptr;
    }
    if (w->isMinimized())
        w->showNormal();
    w->show();
    w->raise();
    w->activateWindow();
    return w;
}

void hold(const QString& key, QWidget* editor)
{
    if (!key.isEmpty() && editor)
        editors().insert(key, editor);
}

SavedRecords& SavedRecords::instance()
{
    static SavedRecords hub;
    return hub;
}

void announce(const QString& key, const QJsonObject& record)
{
    Q_EMIT SavedRecords::instance().saved(key, record);
}

} // namespace quendal::edit
