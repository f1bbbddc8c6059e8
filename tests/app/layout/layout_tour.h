#pragma once

#include <QMap>
#include <QSet>
#include <QString>

#include <functional>

class QWidget;

namespace quendal {

class MainWindow;

namespace layout {

// Called with every window of the tour, shown at its opening size with its
// data loaded; the name says where the user is ("Einstellungen / backup").
using Visitor = std::function<void(const QString& name, QWidget* window)>;

// Walks the assembled client as a user would: every main tab and the tabs
// inside it, the patient window with each of its pages, every window the
// registry builds (each key of keys::window), the editing dialogs and the
// viewer, the settings dialog with each page and the tabs on it, and every
// dialog these run modally on the way. `become_admin` signs in an
// administrator before the settings, whose last pages are theirs. Returns
// the window keys whose window it showed.
QSet<QString> tour(MainWindow* main, const Visitor& visit, const std::function<void()>& become_admin = {});

// The window keys the tour does not open, each with the reason why.
const QMap<QString, QString>& windows_not_toured();

// Runs the event loop for about `ms`, and lets the workers deliver.
void settle(int ms = 250);

} // namespace layout
} // namespace quendal
