#pragma once

#include <QString>

class QWidget;

// One editor per record in this client: an editor window registers itself
// under its record's key ("form:7"); opening that record again brings the
// window forward instead of a second editor whose save would drop the
// first one's changes.
namespace quendal::edit {

// The open editor of `key`, raised and activated; null when none is open.
QWidget* bring_forward(const QString& key);
// Registers `editor` under `key` until it is destroyed (or another editor
// is held under the key).
void hold(const QString& key, QWidget* editor);

} // namespace quendal::edit
