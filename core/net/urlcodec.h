#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

namespace quendal {

// Percent-encodes one path segment built from data: everything but
// A-Z a-z 0-9 - . _ ~ is encoded as UTF-8 bytes; a segment of only dots is
// encoded whole, so it can never step up a folder.
QString encode_segment(QStringView segment);

// Joins data-built segments with "/", each encoded.
QString encode_path(const QStringList& segments);

// Builds a query string ("a=1&b=x%20y") with every key and value encoded.
class QueryBuilder {
public:
    QueryBuilder& add(const QString& key, const QString& value);
    QueryBuilder& add(const QString& key, qint64 value);
    QueryBuilder& add(const QString& key, int value) { return add(key, qint64(value)); }
    QueryBuilder& add(const QString& key, bool value);
    QueryBuilder& add(const QString& key, const char* value) { return add(key, QString::fromUtf8(value)); }
    // A null QVariant is left out.
    QueryBuilder& add(const QString& key, const QVariant& value);

    bool isEmpty() const { return parts_.isEmpty(); }
    QString toString() const;
    // "?<query>", or nothing when empty.
    QString withQuestionMark() const;

private:
    QStringList parts_;
};

} // namespace quendal
