/*
 * Builds and writes JSON whose object keys stay in the order they were set. A value is either a
 * leaf or an object held as two parallel lists of keys and values; dump() starts dump_into() at
 * level 0, which calls itself for each member one level deeper.
 */
#include "communication/chat/ordered_json.h"

#include "core/fileutil.h"

namespace quendal {

OrderedJson OrderedJson::object()
{
    OrderedJson o;
    o.object_ = true;
    return o;
}

OrderedJson& OrderedJson::set(const QString& key, OrderedJson value)
{
    // Setting a key turns a leaf into an object, and its leaf value is no longer written.
    object_ = true;
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) {
            values_[i] = std::move(value);
            return *this;
        }
    }
    keys_.push_back(key);
    values_.push_back(std::move(value));
    return *this;
}

QByteArray OrderedJson::dump(int indent) const
{
    QByteArray out;
    dump_into(out, indent, 0);
    return out;
}

void OrderedJson::dump_into(QByteArray& out, int indent, int level) const
{
    if (!object_) {
        // json_dump writes from level 0; shift its inner lines to this level.
        QByteArray text = json_dump(leaf_, indent);
        // With indent 2 at level 1, each line after a nested array's first gets 2 more spaces.
        if (indent > 0 && level > 0)
            text.replace('\n', "\n" + QByteArray(indent * level, ' '));
        out += text;
        return;
    }
    if (keys_.empty()) {
        out += "{}";
        return;
    }
    out += '{';
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (i > 0)
            out += indent > 0 ? "," : ", ";
        if (indent > 0) {
            out += '\n';
            out += QByteArray(indent * (level + 1), ' ');
        }
        out += json_dump(QJsonValue(keys_[i]), 0);
        out += ": ";
        values_[i].dump_into(out, indent, level + 1);
    }
    if (indent > 0) {
        out += '\n';
        out += QByteArray(indent * level, ' ');
    }
    out += '}';
}

} // namespace quendal
