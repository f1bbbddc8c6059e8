#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QXmlStreamWriter>

#include <optional>
#include <vector>

namespace quendal::exchange::xml {

inline constexpr const char* kSoapNs = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* kTypesNs = "http://schemas.microsoft.com/exchange/services/2006/types";
inline constexpr const char* kMessagesNs = "http://schemas.microsoft.com/exchange/services/2006/messages";

// A SOAP request: envelope, header with the server version, body. Outside
// values go in only as element text or attribute values, which the stream
// writer escapes.
class Request {
public:
    Request();
    // <m:name>, <t:name>
    Request& m(const char* name);
    Request& t(const char* name);
    Request& attr(const char* name, const QString& value);
    Request& text(const QString& value);
    Request& end();
    Request& t_text(const char* name, const QString& value) { return t(name).text(value).end(); }
    Request& field(const char* uri) { return t("FieldURI").attr("FieldURI", QString::fromLatin1(uri)).end(); }
    // A well-known folder of the mailbox, named for delegate access.
    Request& distinguished(const char* id, const QString& mailbox);
    Request& folder_id(const QString& id) { return t("FolderId").attr("Id", id).end(); }
    Request& item_id(const QString& id) { return t("ItemId").attr("Id", id).end(); }
    QByteArray finish();

private:
    QByteArray bytes_;
    QXmlStreamWriter w_;
    int open_ = 0;
};

// A small element tree for answers; names without their prefix.
struct Node {
    QString name;
    QList<QPair<QString, QString>> attrs;
    QString text;
    std::vector<Node> children;

    QString attr(const QString& key) const;
    const Node* child(const QString& key) const;
    std::vector<const Node*> children_named(const QString& key) const;
    QString child_text(const QString& key) const; // empty when missing
    const Node* find(const QString& key) const;   // first descendant, depth first
    void find_all(const QString& key, std::vector<const Node*>& out) const;
};

std::optional<Node> parse(const QByteArray& bytes, QString* error);

// "true"/"1" as EWS writes booleans.
bool to_bool(const QString& text);

} // namespace quendal::exchange::xml
