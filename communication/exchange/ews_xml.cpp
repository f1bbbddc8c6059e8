/*
 * Builds SOAP requests with a chained stream writer and turns answers into a tree of Node values.
 * The Request constructor leaves the SOAP Body open, m() and t() open elements inside it, and
 * finish() closes what is still open and returns the bytes. parse() makes the tree that the Node
 * lookups then search; the pointers they return point into that tree and are valid as long as it
 * lives unchanged.
 */
#include "communication/exchange/ews_xml.h"

#include <QXmlStreamReader>

namespace quendal::exchange::xml {

Request::Request() : w_(&bytes_)
{
    w_.writeStartDocument();
    // Namespaces declared before the first start element are written on that element, so the
    // Envelope carries all three prefixes.
    w_.writeNamespace(QString::fromLatin1(kSoapNs), QStringLiteral("soap"));
    w_.writeNamespace(QString::fromLatin1(kTypesNs), QStringLiteral("t"));
    w_.writeNamespace(QString::fromLatin1(kMessagesNs), QStringLiteral("m"));
    w_.writeStartElement(QString::fromLatin1(kSoapNs), QStringLiteral("Envelope"));
    w_.writeStartElement(QString::fromLatin1(kSoapNs), QStringLiteral("Header"));
    w_.writeStartElement(QString::fromLatin1(kTypesNs), QStringLiteral("RequestServerVersion"));
    w_.writeAttribute(QStringLiteral("Version"), QStringLiteral("Exchange2010_SP2"));
    w_.writeEndElement();
    w_.writeEndElement();
    w_.writeStartElement(QString::fromLatin1(kSoapNs), QStringLiteral("Body"));
}

Request& Request::m(const char* name)
{
    w_.writeStartElement(QString::fromLatin1(kMessagesNs), QString::fromLatin1(name));
    ++open_;
    return *this;
}

Request& Request::t(const char* name)
{
    w_.writeStartElement(QString::fromLatin1(kTypesNs), QString::fromLatin1(name));
    ++open_;
    return *this;
}

Request& Request::attr(const char* name, const QString& value)
{
    w_.writeAttribute(QString::fromLatin1(name), value);
    return *this;
}

Request& Request::text(const QString& value)
{
    w_.writeCharacters(value);
    return *this;
}

Request& Request::end()
{
    // open_ counts elements opened by m() and t(), not Envelope and Body. A surplus end()
    // therefore does nothing instead of closing the Body too early.
    if (open_ > 0) {
        w_.writeEndElement();
        --open_;
    }
    return *this;
}

Request& Request::distinguished(const char* id, const QString& mailbox)
{
    t("DistinguishedFolderId").attr("Id", QString::fromLatin1(id));
    if (!mailbox.isEmpty())
        t("Mailbox").t_text("EmailAddress", mailbox).end();
    return end();
}

QByteArray Request::finish()
{
    while (open_ > 0)
        end();
    w_.writeEndDocument(); // closes Body and Envelope
    return bytes_;
}

QString Node::attr(const QString& key) const
{
    for (const auto& a : attrs)
        if (a.first == key)
            return a.second;
    return {};
}

const Node* Node::child(const QString& key) const
{
    for (const Node& c : children)
        if (c.name == key)
            return &c;
    return nullptr;
}

std::vector<const Node*> Node::children_named(const QString& key) const
{
    std::vector<const Node*> out;
    for (const Node& c : children)
        if (c.name == key)
            out.push_back(&c);
    return out;
}

QString Node::child_text(const QString& key) const
{
    const Node* c = child(key);
    return c ? c->text : QString();
}

// The node itself is not tested. A child's whole subtree is searched before its next sibling, so a
// deep match in the first child wins over a direct second child.
const Node* Node::find(const QString& key) const
{
    for (const Node& c : children) {
        if (c.name == key)
            return &c;
        if (const Node* d = c.find(key))
            return d;
    }
    return nullptr;
}

// A match is not searched further, so an element of the same name nested inside it is left out.
void Node::find_all(const QString& key, std::vector<const Node*>& out) const
{
    for (const Node& c : children) {
        if (c.name == key)
            out.push_back(&c);
        else
            c.find_all(key, out);
    }
}

std::optional<Node> parse(const QByteArray& bytes, QString* error)
{
    QXmlStreamReader r(bytes);
    Node root;
    std::vector<Node*> stack{&root};
    while (!r.atEnd()) {
        switch (r.readNext()) {
        case QXmlStreamReader::StartElement: {
            // The nameless root takes the first stack place, so an element at depth 64 still
            // passes and one at depth 65 is refused. This also bounds the recursion of the
            // lookups.
            if (stack.size() > 64) {
                if (error)
                    *error = QStringLiteral("XML zu tief verschachtelt");
                return std::nullopt;
            }
            Node& parent = *stack.back();
            // Growing this vector may move the siblings, but those are closed and off the stack.
            // The nodes the stack points to stay where they are.
            parent.children.emplace_back();
            Node& n = parent.children.back();
            n.name = r.name().toString();
            for (const QXmlStreamAttribute& a : r.attributes())
                n.attrs.append({a.name().toString(), a.value().toString()});
            stack.push_back(&n);
            break;
        }
        case QXmlStreamReader::EndElement:
            stack.pop_back();
            break;
        case QXmlStreamReader::Characters:
            // Text may arrive in several pieces, so it is appended. Pure whitespace, such as
            // indentation between elements, is dropped.
            if (stack.size() > 1 && !r.isWhitespace())
                stack.back()->text += r.text();
            break;
        default:
            break;
        }
    }
    if (r.hasError()) {
        if (error)
            *error = QStringLiteral("ungültige XML-Antwort: %1").arg(r.errorString());
        return std::nullopt;
    }
    // The result is the nameless holder; the document element is its child.
    return root;
}

bool to_bool(const QString& text)
{
    return text == QLatin1String("true") || text == QLatin1String("1");
}

} // namespace quendal::exchange::xml
