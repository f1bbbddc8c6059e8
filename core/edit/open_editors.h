#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

class QWidget;

// One editor per record in this client: an editor window registers itself
// under its record's key ("form:7"); opening that record again brings the
// window forward instead of a second editor whose save would drop the
// first one's changes.
namespace quendal::edit {

// The open editor of `key`, raised and activated; null when none is open
// (a closed one that waits for its deletion counts as none).
QWidget* bring_forward(const QString& key);
// Registers `editor` under `key` until it is destroyed (or another editor
// is held under the key).
void hold(const QString& key, QWidget* editor);

// Saves made in this client, for the other windows that show the same
// record (a second patient tab refreshes its card). GUI thread.
class SavedRecords : public QObject {
    Q_OBJECT
public:
    static SavedRecords& instance();
Q_SIGNALS:
    void saved(const QString& key, const QJsonObject& record);
};
// Tells every window showing `key` that it was saved as `record`.
void announce(const QString& key, const QJsonObject& record);

} // namespace quendal::edit
