#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <vector>

namespace quendal {

// A JSON value whose objects keep their keys in the order they were set
// (QJsonObject sorts them). Written like json_dump: indent per level,
// non-ASCII characters as they are.
class OrderedJson {
public:
    OrderedJson(QJsonValue value = {}) : leaf_(std::move(value)) {}
    static OrderedJson object();

    // Sets a key of an object; a key set before keeps its place.
    OrderedJson& set(const QString& key, OrderedJson value);
    bool is_object() const { return object_; }
    qsizetype size() const { return qsizetype(keys_.size()); }

    QByteArray dump(int indent = 2) const;

private:
    void dump_into(QByteArray& out, int indent, int level) const;

    bool object_ = false;
    QJsonValue leaf_;
    std::vector<QString> keys_;
    std::vector<OrderedJson> values_;
};

} // namespace quendal
