#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

// The permission editor's fixed tree of keys and the dotted reading and
// writing of a PermissionTree.
namespace quendal::permissions {

struct Leaf {
    const char* key;   // dotted, e.g. "menu.programm.update"
    QString label;     // not translated
    const char* icon;  // may be empty
};

// An entry of a category: a leaf, or a sub-heading with its leaves.
struct Entry {
    QString heading; // empty for a leaf
    QList<Leaf> leaves;
};

struct Category {
    const char* icon;
    const char* label;
    QList<Entry> entries;
};

// The 28 leaves in four categories, in the editor's order.
const QList<Category>& get_permissions_structure();
// Every leaf key in order.
QStringList leaf_keys();

// Walks the tree part by part; a missing part, or a leaf that is not a
// boolean, counts as allowed.
bool get_permission_value(const QJsonObject& tree, const QString& key);
// Sets the leaf, creating the objects on the way (a non-object on the way
// is replaced).
void set_permission_value(QJsonObject& tree, const QString& key, bool value);

} // namespace quendal::permissions
