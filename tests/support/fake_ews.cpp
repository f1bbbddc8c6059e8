/*
 * Serves an in-memory Exchange mailbox over HTTP or HTTPS on the loopback address, so that tests
 * can run a real client against it. A request is parsed into a small element tree, logged,
 * authenticated by NTLMv2 or optional Basic, then either answered from a canned reply or run as an
 * EWS operation on the folder and item lists. Injected delays, errors, faults and cut connections
 * are applied just before the reply. Test threads and server threads share this state under one
 * mutex, which the public accessors and the request handler take. Call start() before using port()
 * or the URLs; stop() ends pending delays and joins the listener.
 */
#include "tests/support/fake_ews.h"

#include "tests/support/fakeserver.h"
#include "tests/support/testpki.h"

#include <QDateTime>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#define OPENSSL_SUPPRESS_DEPRECATED // MD4 is only in the low-level API without the legacy provider
#include <openssl/hmac.h>
#include <openssl/md4.h>

#include <httplib.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

namespace quendal::test {

namespace ntlm {

// Hashes the UTF-16LE bytes of the password with MD4, with no terminator or length in front: "Ab"
// goes in as 41 00 62 00. The 16-byte result is the key from which checkType3 derives the NTLMv2
// key, so any other encoding would make right passwords fail.
QByteArray ntHash(const QString &password)
{
    QByteArray utf16;
    for (const QChar c : password) {
        utf16.append(char(c.unicode() & 0xff));
        utf16.append(char(c.unicode() >> 8));
    }
    unsigned char out[MD4_DIGEST_LENGTH];
    MD4(reinterpret_cast<const unsigned char *>(utf16.constData()), size_t(utf16.size()), out);
    return QByteArray(reinterpret_cast<const char *>(out), MD4_DIGEST_LENGTH);
}

// The MAC length comes back through `len`, 16 bytes for MD5; the buffer has room for the largest
// digest OpenSSL knows. Both steps of the NTLMv2 check go through here.
QByteArray hmacMd5(const QByteArray &key, const QByteArray &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_md5(), key.constData(), int(key.size()), reinterpret_cast<const unsigned char *>(data.constData()),
         size_t(data.size()), out, &len);
    return QByteArray(reinterpret_cast<const char *>(out), int(len));
}

} // namespace ntlm

namespace {

constexpr const char *kTypes = "http://schemas.microsoft.com/exchange/services/2006/types";
constexpr const char *kMessages = "http://schemas.microsoft.com/exchange/services/2006/messages";
constexpr const char *kSoap = "http://schemas.xmlsoap.org/soap/envelope/";

// Reads little-endian, so the bytes 34 12 give 0x1234. Past the end the result is 0 instead of an
// out-of-range read, and a message that is cut short simply shows zero fields. The casts to quint8
// keep bytes from 0x80 up from being sign-extended.
quint16 u16(const QByteArray &b, int at)
{
    return at + 2 <= b.size() ? quint16(quint8(b[at]) | (quint8(b[at + 1]) << 8)) : 0;
}
// Low half first, as in u16. Four bytes must be left, otherwise the whole value is 0, not just its
// upper half.
quint32 u32(const QByteArray &b, int at)
{
    return at + 4 <= b.size() ? quint32(u16(b, at)) | (quint32(u16(b, at + 2)) << 16) : 0;
}
// Counterpart of u16: low byte first, so 0x1234 is appended as 34 12. type2 builds its message in
// order with these appends, so swapping two calls there shifts the fields after them.
void put16(QByteArray &b, quint16 v)
{
    b.append(char(v & 0xff));
    b.append(char(v >> 8));
}
void put32(QByteArray &b, quint32 v)
{
    put16(b, quint16(v & 0xffff));
    put16(b, quint16(v >> 16));
}
// Follows an NTLM field descriptor: the length is at `at`, the payload offset four bytes later,
// and the two bytes in between are skipped. With `at` = 20 the length is read from 20 and the
// offset from 24, counted from the start of the message. A range that runs past the end gives an
// empty array.
QByteArray secBuf(const QByteArray &msg, int at)
{
    const int len = u16(msg, at);
    const int off = int(u32(msg, at + 4));
    if (off < 0 || off + len > msg.size())
        return {};
    return msg.mid(off, len);
}
QByteArray utf16le(const QString &s)
{
    QByteArray out;
    for (const QChar c : s) {
        out.append(char(c.unicode() & 0xff));
        out.append(char(c.unicode() >> 8));
    }
    return out;
}
// Takes two bytes per character, low byte first; an odd last byte is dropped.
QString fromUtf16le(const QByteArray &b)
{
    QString out;
    for (int i = 0; i + 1 < b.size(); i += 2)
        out.append(QChar(ushort(quint8(b[i]) | (quint8(b[i + 1]) << 8))));
    return out;
}

// A small element tree of the request.
struct Node {
    // Local name without the namespace prefix, so a request may use any prefixes it likes.
    QString name;
    QMap<QString, QString> attrs;
    QString text;
    std::vector<Node> kids;
    // Looks at direct children alone and returns the first match, or null. The pointer refers into
    // `kids` and lasts as long as the tree is left unchanged.
    const Node *child(const QString &n) const
    {
        for (const Node &k : kids)
            if (k.name == n)
                return &k;
        return nullptr;
    }
    // Searches below this node, never the node itself, in document order: a child is compared
    // before its own children, and those before the next sibling. The first match wins, however
    // deep it lies.
    const Node *find(const QString &n) const
    {
        for (const Node &k : kids) {
            if (k.name == n)
                return &k;
            if (const Node *f = k.find(n))
                return f;
        }
        return nullptr;
    }
    // Appends matches in document order and also descends into a matching node. `out` is not
    // cleared, so results add to what it already holds.
    void findAll(const QString &n, std::vector<const Node *> &out) const
    {
        for (const Node &k : kids) {
            if (k.name == n)
                out.push_back(&k);
            k.findAll(n, out);
        }
    }
};

// Returns an unnamed root whose child is the document element. Malformed XML ends the loop early,
// because the reader reports atEnd() after an error; what was read until then is returned. Empty
// input is kept away by serve().
Node parseTree(const QByteArray &bytes)
{
    QXmlStreamReader r(bytes);
    Node root;
    // Holds the open elements, outermost first. Pointers into the `kids` vectors stay valid here
    // because a vector grows only while its owner is the innermost open element, and by then the
    // earlier children in it are closed and off the stack.
    std::vector<Node *> stack{&root};
    while (!r.atEnd()) {
        const auto t = r.readNext();
        if (t == QXmlStreamReader::StartElement) {
            stack.back()->kids.emplace_back();
            Node &n = stack.back()->kids.back();
            n.name = r.name().toString();
            for (const auto &a : r.attributes())
                n.attrs.insert(a.name().toString(), a.value().toString());
            stack.push_back(&n);
        } else if (t == QXmlStreamReader::EndElement) {
            // Text after this belongs to the parent again. The size check below keeps text outside
            // the document element from landing on the unnamed root.
            stack.pop_back();
        } else if (t == QXmlStreamReader::Characters && stack.size() > 1) {
            stack.back()->text += r.text();
        }
    }
    return root;
}

// One planned disturbance, matched against the operation name in serve(). An empty `op` matches
// all operations. `times` is the number of matching requests still to be hit: 2 goes to 1, then 0,
// where the entry stays but has no more effect; -1 never counts down. `code` is read for Fail,
// `ms` for Delay.
struct Injection {
    enum Kind { Delay, Fail, Fault, Drop } kind;
    QString op;
    QString code;
    int ms = 0;
    int times = -1;
};

// NTLM state of one client connection. A non-empty challenge means that a type 2 message went out
// and its answer is still due.
struct Conn {
    QByteArray challenge;
    bool authenticated = false;
};

} // namespace

// State behind FakeEws. The test thread and the server threads both reach it, so the lookups and
// writers below expect the caller to hold `mutex`; they do not lock it themselves, and since
// std::mutex is not recursive they could not do so from serve().
struct FakeEws::Impl {
    Options options;
    QTemporaryDir dir;
    std::unique_ptr<TestPki> pki;
    CertFiles cert;
    std::unique_ptr<httplib::Server> http;
    std::thread thread;
    int port = 0;
    QString error;

    // Guards the lists and maps below as well as `stopRequested`. It is mutable so that const
    // methods of Impl could lock it too.
    mutable std::mutex mutex;
    // Signalled by stop() to end an injected delay early; waiters test `stopRequested` under the
    // mutex.
    std::condition_variable stopping;
    bool stopRequested = false;
    struct User {
        QString password, displayName;
    };
    QMap<QString, User> users; // lower-case email
    QList<Folder> folderList;   // in tree order of creation
    QList<Item> itemList;
    // Messages received through CreateItem, kept apart from `itemList` so that a test sees what
    // was sent even if no copy was saved.
    QList<Item> sentList;
    QList<Logged> log;
    QList<Injection> injections;
    // The client's port stands for its connection, since NTLM authenticates the connection and not
    // the single request.
    QMap<int, Conn> conns; // by remote port
    QMap<QPair<QString, QString>, Raw> raws;
    int nextId = 1;

    // Folders and items draw from one counter, so numbers are not reused across the two. The
    // constructor uses up folder-1 to folder-10, and the first item added without an id becomes
    // item-11.
    QString newId(const char *prefix) { return QStringLiteral("%1-%2").arg(QLatin1String(prefix)).arg(nextId++); }

    const Folder *folder(const QString &id) const
    {
        for (const Folder &f : folderList)
            if (f.id == id)
                return &f;
        return nullptr;
    }
    Folder *folderMut(const QString &id)
    {
        for (Folder &f : folderList)
            if (f.id == id)
                return &f;
        return nullptr;
    }
    // Finds a well-known folder by its fixed key, such as "inbox", independent of the display
    // name. Folders made by addFolder() or CreateFolder have an empty key.
    const Folder *distinguished(const QString &d) const
    {
        for (const Folder &f : folderList)
            if (f.distinguished == d)
                return &f;
        return nullptr;
    }
    Item *itemMut(const QString &id)
    {
        for (Item &i : itemList)
            if (i.id == id)
                return &i;
        return nullptr;
    }
    // Depth first below a folder, children in creation order.
    void descendants(const QString &id, QList<const Folder *> &out) const
    {
        // Each hit is appended before its own subtree. In a fresh store the root yields "Top of
        // Information Store", its seven folders, then "Recoverable Items": nine entries, without
        // the root itself.
        for (const Folder &f : folderList)
            if (f.parentId == id) {
                out.append(&f);
                descendants(f.id, out);
            }
    }
    // Expects the element that contains the id, not the id element itself. The first id of either
    // kind decides: if it is unknown the result is null, and later ids are not tried.
    const Folder *resolveFolderId(const Node &holder) const
    {
        for (const Node &k : holder.kids) {
            if (k.name == QLatin1String("FolderId"))
                return folder(k.attrs.value(QStringLiteral("Id")));
            if (k.name == QLatin1String("DistinguishedFolderId"))
                return distinguished(k.attrs.value(QStringLiteral("Id")));
        }
        return nullptr;
    }

    // ---- answers

    struct Writer {
        // Must stay declared before `w`, which is built with its address and writes into it.
        QByteArray out;
        QXmlStreamWriter w{&out};
        // Opens Envelope, Body, the operation's Response and ResponseMessages, and leaves all four
        // open. Messages are then written inside them until finish() closes them.
        Writer(const QString &op)
        {
            // The prefixes are declared before the first element, so they end up on Envelope and
            // hold for the whole document.
            w.writeStartDocument();
            w.writeNamespace(QString::fromLatin1(kSoap), QStringLiteral("s"));
            w.writeNamespace(QString::fromLatin1(kMessages), QStringLiteral("m"));
            w.writeNamespace(QString::fromLatin1(kTypes), QStringLiteral("t"));
            w.writeStartElement(QString::fromLatin1(kSoap), QStringLiteral("Envelope"));
            w.writeStartElement(QString::fromLatin1(kSoap), QStringLiteral("Body"));
            m(op + QStringLiteral("Response"));
            m(QStringLiteral("ResponseMessages"));
        }
        void m(const QString &n) { w.writeStartElement(QString::fromLatin1(kMessages), n); }
        void t(const QString &n) { w.writeStartElement(QString::fromLatin1(kTypes), n); }
        void end() { w.writeEndElement(); }
        void tt(const QString &n, const QString &v)
        {
            t(n);
            w.writeCharacters(v);
            end();
        }
        void attr(const QString &n, const QString &v) { w.writeAttribute(n, v); }
        // Leaves the ResponseMessage element open so that the caller can add its payload; the
        // caller must close it with end(). The class follows from the code: "NoError" gives
        // Success, while "ErrorItemNotFound" gives Error plus the text "Fehler ErrorItemNotFound".
        void begin(const QString &op, const QString &code = QStringLiteral("NoError"))
        {
            m(op + QStringLiteral("ResponseMessage"));
            attr(QStringLiteral("ResponseClass"), code == QLatin1String("NoError") ? QStringLiteral("Success")
                                                                                   : QStringLiteral("Error"));
            if (code != QLatin1String("NoError")) {
                w.writeTextElement(QString::fromLatin1(kMessages), QStringLiteral("MessageText"),
                                   QStringLiteral("Fehler ") + code);
            }
            w.writeTextElement(QString::fromLatin1(kMessages), QStringLiteral("ResponseCode"), code);
        }
        // A complete message without payload. One failed id adds one such message, and the other
        // ids of the same request are still answered.
        void error(const QString &op, const QString &code)
        {
            begin(op, code);
            end();
        }
        // Empty parts are left out, not written as empty elements. The first half of an Address is
        // the name, the second the mail address.
        void mailbox(const Address &a)
        {
            t(QStringLiteral("Mailbox"));
            if (!a.first.isEmpty())
                tt(QStringLiteral("Name"), a.first);
            if (!a.second.isEmpty())
                tt(QStringLiteral("EmailAddress"), a.second);
            end();
        }
        QByteArray finish()
        {
            // Closes all elements still open, so the four from the constructor need no end() of
            // their own.
            w.writeEndDocument();
            return out;
        }
    };

    // Counts are worked out from the lists at the time of the call, so they follow moves and read
    // marks without any bookkeeping. They cover direct content: items and folders further down do
    // not count for this folder.
    void writeFolder(Writer &x, const Folder &f) const
    {
        int total = 0, unread = 0, children = 0;
        for (const Item &i : itemList)
            if (i.folderId == f.id) {
                ++total;
                unread += i.isRead ? 0 : 1;
            }
        for (const Folder &c : folderList)
            children += c.parentId == f.id ? 1 : 0;
        // The element name depends on the folder class; "IPF.Appointment" alone gives
        // CalendarFolder, and contact folders are written as plain Folder.
        x.t(f.folderClass == QLatin1String("IPF.Appointment") ? QStringLiteral("CalendarFolder")
                                                               : QStringLiteral("Folder"));
        x.t(QStringLiteral("FolderId"));
        x.attr(QStringLiteral("Id"), f.id);
        x.end();
        // The root has no parent, so the element is missing there.
        if (!f.parentId.isEmpty()) {
            x.t(QStringLiteral("ParentFolderId"));
            x.attr(QStringLiteral("Id"), f.parentId);
            x.end();
        }
        x.tt(QStringLiteral("FolderClass"), f.folderClass);
        x.tt(QStringLiteral("DisplayName"), f.name);
        x.tt(QStringLiteral("TotalCount"), QString::number(total));
        x.tt(QStringLiteral("ChildFolderCount"), QString::number(children));
        x.tt(QStringLiteral("UnreadCount"), QString::number(unread));
        x.end();
    }

    // Summary used by FindItem. Body, recipients and attachment ids are absent; a client has to
    // follow up with GetItem for them.
    void writeItemShort(Writer &x, const Item &i) const
    {
        // The kind doubles as the element name, so it has to be a name that is valid in the types
        // namespace.
        x.t(i.kind);
        x.t(QStringLiteral("ItemId"));
        x.attr(QStringLiteral("Id"), i.id);
        x.end();
        if (!i.subject.isEmpty())
            x.tt(QStringLiteral("Subject"), i.subject);
        if (i.kind == QLatin1String("CalendarItem")) {
            x.tt(QStringLiteral("Start"), i.start);
            x.tt(QStringLiteral("End"), i.end);
            x.tt(QStringLiteral("IsAllDayEvent"), i.isAllDay ? QStringLiteral("true") : QStringLiteral("false"));
            if (!i.location.isEmpty())
                x.tt(QStringLiteral("Location"), i.location);
            if (!i.organizer.second.isEmpty()) {
                x.t(QStringLiteral("Organizer"));
                x.mailbox(i.organizer);
                x.end();
            }
        } else {
            x.tt(QStringLiteral("DateTimeReceived"), i.received);
            x.tt(QStringLiteral("HasAttachments"), i.attachments.isEmpty() ? QStringLiteral("false")
                                                                           : QStringLiteral("true"));
            x.tt(QStringLiteral("Importance"), i.importance);
            if (!i.from.first.isEmpty() || !i.from.second.isEmpty()) {
                x.t(QStringLiteral("From"));
                x.mailbox(i.from);
                x.end();
            }
            x.tt(QStringLiteral("IsRead"), i.isRead ? QStringLiteral("true") : QStringLiteral("false"));
        }
        x.end();
    }

    // Detailed form used by GetItem. It lists attachments by id and name but leaves out their
    // content, which GetAttachment delivers. Unlike the summary, it writes Subject even when it is
    // empty.
    void writeItemFull(Writer &x, const Item &i) const
    {
        x.t(i.kind);
        x.t(QStringLiteral("ItemId"));
        x.attr(QStringLiteral("Id"), i.id);
        x.end();
        x.t(QStringLiteral("ParentFolderId"));
        x.attr(QStringLiteral("Id"), i.folderId);
        x.end();
        x.tt(QStringLiteral("Subject"), i.subject);
        x.t(QStringLiteral("Body"));
        x.attr(QStringLiteral("BodyType"), i.bodyType);
        x.w.writeCharacters(i.body);
        x.end();
        if (!i.attachments.isEmpty()) {
            x.t(QStringLiteral("Attachments"));
            for (int n = 0; n < i.attachments.size(); ++n) {
                x.t(QStringLiteral("FileAttachment"));
                x.t(QStringLiteral("AttachmentId"));
                // The id joins item id and position, for example item-11:0 for the first
                // attachment. GetAttachment takes it apart again, so the two places must change
                // together, and the order of the list must stay fixed while a client holds such
                // ids.
                x.attr(QStringLiteral("Id"), QStringLiteral("%1:%2").arg(i.id).arg(n));
                x.end();
                x.tt(QStringLiteral("Name"), i.attachments[n].name);
                if (!i.attachments[n].contentType.isEmpty())
                    x.tt(QStringLiteral("ContentType"), i.attachments[n].contentType);
                x.end();
            }
            x.end();
        }
        // Writes one recipient group, or nothing when it is empty. Attendees get an extra Attendee
        // element around each Mailbox, mail recipients do not.
        auto list = [&x](const QString &name, const QList<Address> &as, bool attendees) {
            if (as.isEmpty())
                return;
            x.t(name);
            for (const Address &a : as) {
                if (attendees)
                    x.t(QStringLiteral("Attendee"));
                x.mailbox(a);
                if (attendees)
                    x.end();
            }
            x.end();
        };
        list(QStringLiteral("ToRecipients"), i.to, false);
        list(QStringLiteral("CcRecipients"), i.cc, false);
        list(QStringLiteral("RequiredAttendees"), i.required, true);
        list(QStringLiteral("OptionalAttendees"), i.optional, true);
        if (!i.internetMessageId.isEmpty())
            x.tt(QStringLiteral("InternetMessageId"), i.internetMessageId);
        x.end();
    }

    // Without a restriction every item passes. With one, the first IsEqualTo found at any depth
    // decides, and a field other than the two known here, or an incomplete comparison, matches
    // nothing, so an unsupported filter shows up as an empty result.
    bool matchesRestriction(const Item &i, const Node *restriction) const
    {
        if (!restriction)
            return true;
        const Node *eq = restriction->find(QStringLiteral("IsEqualTo"));
        const Node *field = eq ? eq->find(QStringLiteral("FieldURI")) : nullptr;
        const Node *constant = eq ? eq->find(QStringLiteral("Constant")) : nullptr;
        if (!field || !constant)
            return false;
        const QString uri = field->attrs.value(QStringLiteral("FieldURI"));
        const QString value = constant->attrs.value(QStringLiteral("Value"));
        if (uri == QLatin1String("message:IsRead"))
            return i.isRead == (value == QLatin1String("true"));
        if (uri == QLatin1String("message:InternetMessageId"))
            return i.internetMessageId == value;
        return false;
    }

    // Runs one operation and returns the whole SOAP reply. `req` is the operation element, the
    // first child of Body, and `user` the lower-case login name. The caller holds the mutex. Most
    // branches add one response message per requested id, in request order, so a client can pair
    // the answers with its ids.
    QByteArray answer(const QString &op, const Node &req, const QString &user)
    {
        Writer x(op);
        if (op == QLatin1String("GetFolder")) {
            for (const Node &id : req.child(QStringLiteral("FolderIds"))->kids) {
                // resolveFolderId() looks at the children of what it is given, so the single id is
                // wrapped in a node of its own. This keeps one answer per id.
                Node holder;
                holder.kids.push_back(id);
                const Folder *f = resolveFolderId(holder);
                if (!f) {
                    x.error(op, QStringLiteral("ErrorFolderNotFound"));
                    continue;
                }
                x.begin(op);
                x.m(QStringLiteral("Folders"));
                writeFolder(x, *f);
                x.end();
                x.end();
            }
        } else if (op == QLatin1String("FindFolder")) {
            const Folder *parent = resolveFolderId(*req.child(QStringLiteral("ParentFolderIds")));
            if (!parent) {
                x.error(op, QStringLiteral("ErrorFolderNotFound"));
            } else {
                // The listing is always the full depth below the parent; paging then cuts a slice
                // out of this flat order.
                QList<const Folder *> all;
                descendants(parent->id, all);
                const Node *view = req.child(QStringLiteral("IndexedPageFolderView"));
                const int offset = view ? view->attrs.value(QStringLiteral("Offset")).toInt() : 0;
                const int max = view ? view->attrs.value(QStringLiteral("MaxEntriesReturned")).toInt() : 1000;
                // mid() clips at the end of the list. Of nine folders, offset 0 with a maximum of
                // 5 gives five entries, and 0 + 5 >= 9 is false, so more follow. Offset 5 gives
                // four entries, and 5 + 4 >= 9 marks the last page.
                const QList<const Folder *> page = all.mid(offset, max);
                x.begin(op);
                x.m(QStringLiteral("RootFolder"));
                // The total before paging, not the size of this page.
                x.attr(QStringLiteral("TotalItemsInView"), QString::number(all.size()));
                x.attr(QStringLiteral("IncludesLastItemInRange"),
                       offset + page.size() >= all.size() ? QStringLiteral("true") : QStringLiteral("false"));
                x.t(QStringLiteral("Folders"));
                for (const Folder *f : page)
                    writeFolder(x, *f);
                x.end();
                x.end();
                x.end();
            }
        } else if (op == QLatin1String("FindItem")) {
            const Folder *parent = resolveFolderId(*req.child(QStringLiteral("ParentFolderIds")));
            if (!parent) {
                x.error(op, QStringLiteral("ErrorFolderNotFound"));
            } else {
                // Pointers into `itemList`. They hold because this branch adds and removes no
                // items and the mutex is held throughout.
                QList<const Item *> hits;
                const Node *cal = req.child(QStringLiteral("CalendarView"));
                const Node *restriction = req.child(QStringLiteral("Restriction"));
                for (const Item &i : itemList) {
                    if (i.folderId != parent->id || !matchesRestriction(i, restriction))
                        continue;
                    if (cal) {
                        const QDateTime vs = QDateTime::fromString(cal->attrs.value(QStringLiteral("StartDate")), Qt::ISODate);
                        const QDateTime ve = QDateTime::fromString(cal->attrs.value(QStringLiteral("EndDate")), Qt::ISODate);
                        const QDateTime s = QDateTime::fromString(i.start, Qt::ISODate);
                        const QDateTime e = QDateTime::fromString(i.end, Qt::ISODate);
                        // Keeps events that overlap the view, with both edges open. For a view
                        // from 10:00 to 11:00, an event from 09:00 to 10:00 is left out because
                        // its end is not after the start of the view, while one from 09:30 to
                        // 10:30 stays. Mail in the same folder is dropped.
                        if (i.kind != QLatin1String("CalendarItem") || !(s < ve && e > vs))
                            continue;
                    }
                    hits.append(&i);
                }
                // Whatever field SortOrder names, the order is newest received first. The stable
                // sort keeps items with equal times in the order they were added, so pages do not
                // shift between requests.
                if (req.child(QStringLiteral("SortOrder")))
                    std::stable_sort(hits.begin(), hits.end(), [](const Item *a, const Item *b) {
                        return QDateTime::fromString(a->received, Qt::ISODate)
                            > QDateTime::fromString(b->received, Qt::ISODate);
                    });
                const Node *view = req.child(QStringLiteral("IndexedPageItemView"));
                const int offset = view ? view->attrs.value(QStringLiteral("Offset")).toInt() : 0;
                // Without a paging view, as with CalendarView, all hits go on one page.
                const int max = view ? view->attrs.value(QStringLiteral("MaxEntriesReturned")).toInt()
                                     : int(hits.size());
                const QList<const Item *> page = hits.mid(offset, max);
                x.begin(op);
                x.m(QStringLiteral("RootFolder"));
                x.attr(QStringLiteral("TotalItemsInView"), QString::number(hits.size()));
                x.attr(QStringLiteral("IncludesLastItemInRange"),
                       offset + page.size() >= hits.size() ? QStringLiteral("true") : QStringLiteral("false"));
                x.t(QStringLiteral("Items"));
                for (const Item *i : page)
                    writeItemShort(x, *i);
                x.end();
                x.end();
                x.end();
            }
        } else if (op == QLatin1String("GetItem")) {
            std::vector<const Node *> ids;
            // Looks below ItemIds alone, so an ItemId elsewhere in the request is not answered.
            req.child(QStringLiteral("ItemIds"))->findAll(QStringLiteral("ItemId"), ids);
            for (const Node *id : ids) {
                const Item *i = itemMut(id->attrs.value(QStringLiteral("Id")));
                if (!i) {
                    x.error(op, QStringLiteral("ErrorItemNotFound"));
                    continue;
                }
                x.begin(op);
                x.m(QStringLiteral("Items"));
                writeItemFull(x, *i);
                x.end();
                x.end();
            }
        } else if (op == QLatin1String("GetAttachment")) {
            std::vector<const Node *> ids;
            req.findAll(QStringLiteral("AttachmentId"), ids);
            for (const Node *id : ids) {
                const QString aid = id->attrs.value(QStringLiteral("Id"));
                // Splits at the last colon, so an item id given by a test may contain colons
                // itself: "a:b:0" is attachment 0 of item "a:b".
                const qsizetype colon = aid.lastIndexOf(QLatin1Char(':'));
                const Item *i = itemMut(aid.left(colon));
                const int n = aid.mid(colon + 1).toInt();
                // The index comes from the request and has to be checked against the list before
                // it is used.
                if (!i || n < 0 || n >= i->attachments.size()) {
                    x.error(op, QStringLiteral("ErrorAttachmentNotFound"));
                    continue;
                }
                const Attachment &a = i->attachments[n];
                x.begin(op);
                x.m(QStringLiteral("Attachments"));
                x.t(QStringLiteral("FileAttachment"));
                x.t(QStringLiteral("AttachmentId"));
                x.attr(QStringLiteral("Id"), aid);
                x.end();
                x.tt(QStringLiteral("Name"), a.name);
                if (!a.contentType.isEmpty())
                    x.tt(QStringLiteral("ContentType"), a.contentType);
                x.tt(QStringLiteral("Content"), QString::fromLatin1(a.content.toBase64()));
                x.end();
                x.end();
                x.end();
            }
        } else if (op == QLatin1String("UpdateItem")) {
            std::vector<const Node *> changes;
            req.findAll(QStringLiteral("ItemChange"), changes);
            // The read mark is the one property that is stored. A change to anything else is
            // answered with success and leaves the item as it was.
            for (const Node *c : changes) {
                Item *i = itemMut(c->child(QStringLiteral("ItemId"))->attrs.value(QStringLiteral("Id")));
                if (!i) {
                    x.error(op, QStringLiteral("ErrorItemNotFound"));
                    continue;
                }
                if (const Node *r = c->find(QStringLiteral("IsRead")))
                    i->isRead = r->text == QLatin1String("true");
                x.begin(op);
                x.end();
            }
        } else if (op == QLatin1String("DeleteItem") || op == QLatin1String("MoveItem")) {
            // Deleting is a move to Deleted Items, so both operations share the loop. No item
            // leaves `itemList`, and it keeps its id after the move.
            const Folder *to = op == QLatin1String("DeleteItem")
                ? distinguished(QStringLiteral("deleteditems"))
                : resolveFolderId(*req.child(QStringLiteral("ToFolderId")));
            std::vector<const Node *> ids;
            req.child(QStringLiteral("ItemIds"))->findAll(QStringLiteral("ItemId"), ids);
            for (const Node *id : ids) {
                Item *i = itemMut(id->attrs.value(QStringLiteral("Id")));
                if (!i || !to) {
                    // A missing item is reported first; the folder error appears when the item
                    // exists but the target does not.
                    x.error(op, i ? QStringLiteral("ErrorFolderNotFound") : QStringLiteral("ErrorItemNotFound"));
                    continue;
                }
                i->folderId = to->id;
                x.begin(op);
                x.end();
            }
        } else if (op == QLatin1String("CreateFolder")) {
            const Folder *parent = resolveFolderId(*req.child(QStringLiteral("ParentFolderId")));
            if (!parent) {
                x.error(op, QStringLiteral("ErrorFolderNotFound"));
            } else {
                for (const Node &f : req.child(QStringLiteral("Folders"))->kids) {
                    Folder nf{newId("folder"), parent->id, f.child(QStringLiteral("DisplayName"))->text,
                              QStringLiteral("IPF.Note"), {}};
                    folderList.append(nf);
                    x.begin(op);
                    x.m(QStringLiteral("Folders"));
                    writeFolder(x, nf);
                    x.end();
                    x.end();
                }
            }
        } else if (op == QLatin1String("UpdateFolder") || op == QLatin1String("MoveFolder")
                   || op == QLatin1String("DeleteFolder")) {
            std::vector<const Node *> ids;
            // Collects every FolderId in the request. For MoveFolder that includes the one inside
            // ToFolderId, which the loop has to leave out. A target given as DistinguishedFolderId
            // has a different element name and is not collected.
            req.findAll(QStringLiteral("FolderId"), ids);
            const Folder *to = nullptr;
            if (op == QLatin1String("MoveFolder"))
                to = resolveFolderId(*req.child(QStringLiteral("ToFolderId")));
            else if (op == QLatin1String("DeleteFolder"))
                to = distinguished(QStringLiteral("deleteditems"));
            for (const Node *id : ids) {
                const QString fid = id->attrs.value(QStringLiteral("Id"));
                if (to && fid == to->id && op == QLatin1String("MoveFolder"))
                    continue; // the target named in ToFolderId
                Folder *f = folderMut(fid);
                if (!f) {
                    x.error(op, QStringLiteral("ErrorFolderNotFound"));
                    continue;
                }
                if (op == QLatin1String("UpdateFolder")) {
                    if (const Node *n = req.find(QStringLiteral("Folder")))
                        if (const Node *dn = n->child(QStringLiteral("DisplayName")))
                            f->name = dn->text;
                } else {
                    // Only the parent link changes. Subfolders and items refer to this folder by
                    // its id, so they move along with it.
                    f->parentId = to->id;
                }
                x.begin(op);
                x.end();
            }
        } else if (op == QLatin1String("CreateItem")) {
            const Node *m = req.find(QStringLiteral("Message"));
            Item sent;
            sent.subject = m->child(QStringLiteral("Subject")) ? m->child(QStringLiteral("Subject"))->text : QString();
            sent.body = m->child(QStringLiteral("Body")) ? m->child(QStringLiteral("Body"))->text : QString();
            // Collects the addresses of one recipient group and leaves the names empty. A missing
            // group gives an empty list.
            auto addresses = [m](const char *name) {
                QList<Address> out;
                if (const Node *holder = m->child(QString::fromLatin1(name)))
                    for (const Node &mb : holder->kids)
                        out.append({{}, mb.child(QStringLiteral("EmailAddress"))->text});
                return out;
            };
            sent.to = addresses("ToRecipients");
            sent.cc = addresses("CcRecipients");
            sent.bcc = addresses("BccRecipients");
            if (const Node *atts = m->child(QStringLiteral("Attachments")))
                for (const Node &a : atts->kids)
                    sent.attachments.append({a.child(QStringLiteral("Name"))->text, {},
                                             QByteArray::fromBase64(a.child(QStringLiteral("Content"))->text.toLatin1())});
            // The sender is the authenticated user, whatever From the request contains.
            sent.from = {users.value(user).displayName, user};
            sent.received = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
            sent.isRead = true;
            // Recorded before a saved copy is considered, so sent() shows the message without item
            // id and folder id even when a copy is stored below.
            sentList.append(sent);
            if (req.attrs.value(QStringLiteral("MessageDisposition")) == QLatin1String("SendAndSaveCopy")) {
                const Node *saved = req.child(QStringLiteral("SavedItemFolderId"));
                // An explicit target folder wins over Sent Items. If that target is unknown, no
                // copy is stored, yet the message counts as sent and the answer is success.
                const Folder *f = saved ? resolveFolderId(*saved) : distinguished(QStringLiteral("sentitems"));
                if (f) {
                    sent.id = newId("item");
                    sent.folderId = f->id;
                    itemList.append(sent);
                }
            }
            x.begin(op);
            x.end();
        } else if (op == QLatin1String("ResolveNames")) {
            // Matches a complete mail address regardless of case, since the map is keyed by
            // lower-case address. Parts of names or addresses find nothing.
            const QString wanted = req.child(QStringLiteral("UnresolvedEntry"))->text.toLower();
            if (!users.contains(wanted)) {
                x.error(op, QStringLiteral("ErrorNameResolutionNoResults"));
            } else {
                x.begin(op);
                x.m(QStringLiteral("ResolutionSet"));
                x.t(QStringLiteral("Resolution"));
                x.mailbox({users.value(wanted).displayName, wanted});
                x.end();
                x.end();
                x.end();
            }
        } else {
            x.error(op, QStringLiteral("ErrorInvalidRequest"));
        }
        return x.finish();
    }

    // A SOAP fault stands directly in Body, without the response messages that Writer would open.
    // That is why it has a writer of its own. `faultcode` and `faultstring` carry no namespace, as
    // SOAP 1.1 has it.
    static QByteArray fault(const QString &text)
    {
        QByteArray out;
        QXmlStreamWriter w(&out);
        w.writeStartDocument();
        w.writeNamespace(QString::fromLatin1(kSoap), QStringLiteral("s"));
        w.writeStartElement(QString::fromLatin1(kSoap), QStringLiteral("Envelope"));
        w.writeStartElement(QString::fromLatin1(kSoap), QStringLiteral("Body"));
        w.writeStartElement(QString::fromLatin1(kSoap), QStringLiteral("Fault"));
        w.writeTextElement(QStringLiteral("faultcode"), QStringLiteral("s:Server"));
        w.writeTextElement(QStringLiteral("faultstring"), text);
        w.writeEndDocument();
        return out;
    }

    // ---- NTLM

    QByteArray type2(const QByteArray &challenge) const
    {
        const QByteArray target = utf16le(QStringLiteral("PRAXIS"));
        // List of type, length and value entries; the pair of zeros at its end terminates it. With
        // the 12 bytes of "PRAXIS" and the 6 of "EWS" it comes to 4 + 12 + 4 + 6 + 4 = 30 bytes.
        QByteArray info;
        put16(info, 2); // MsvAvNbDomainName
        put16(info, quint16(target.size()));
        info += target;
        const QByteArray host = utf16le(QStringLiteral("EWS"));
        put16(info, 1); // MsvAvNbComputerName
        put16(info, quint16(host.size()));
        info += host;
        put16(info, 0);
        put16(info, 0);
        const quint32 flags = 0x00000001 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00010000 | 0x00080000
                            | 0x00800000;
        QByteArray m("NTLMSSP\0", 8);
        put32(m, 2);
        // Length of the fixed part: 8 signature, 4 type, 8 target descriptor, 4 flags, 8
        // challenge, 8 zero bytes and 8 info descriptor. The target name begins at 48 and, being
        // 12 bytes long, puts the info block at 60.
        const int payload = 48;
        put16(m, quint16(target.size()));
        put16(m, quint16(target.size()));
        put32(m, payload);
        put32(m, flags);
        m += challenge;
        m += QByteArray(8, '\0');
        put16(m, quint16(info.size()));
        put16(m, quint16(info.size()));
        put32(m, quint32(payload + target.size()));
        m += target;
        m += info;
        return m;
    }

    // Repeats the client's NTLMv2 calculation with the stored password and compares the results.
    // `challenge` must be the one sent in the type 2 message on the same connection. An unknown
    // user, a wrong signature or a wrong message type gives false.
    bool checkType3(const QByteArray &m, const QByteArray &challenge) const
    {
        if (!m.startsWith(QByteArray("NTLMSSP\0", 8)) || u32(m, 8) != 3)
            return false;
        const QByteArray nt = secBuf(m, 20);
        const QByteArray domainRaw = secBuf(m, 28);
        const QByteArray userRaw = secBuf(m, 36);
        // Bit 0 of the flags says how user and domain are encoded. In a message too short to hold
        // flags, u32 gives 0 and the names are read as Latin-1.
        const bool unicode = u32(m, 60) & 0x1;
        const QString user = unicode ? fromUtf16le(userRaw) : QString::fromLatin1(userRaw);
        const QString domain = unicode ? fromUtf16le(domainRaw) : QString::fromLatin1(domainRaw);
        const auto it = users.constFind(user.toLower());
        if (it == users.constEnd() || nt.size() <= 24)
            return false; // NTLMv1 answers are 24 bytes: not accepted
        // The user name goes in upper case, the domain exactly as the client sent it. Changing the
        // case of the domain too would break the comparison for clients that send it in mixed
        // case.
        const QByteArray v2 = ntlm::hmacMd5(ntlm::ntHash(it->password), utf16le(user.toUpper() + domain));
        // The first 16 bytes are the client's proof, the rest is the data it was calculated over
        // together with the challenge. For an answer of 100 bytes the blob has 84.
        const QByteArray proof = nt.left(16);
        const QByteArray blob = nt.mid(16);
        return ntlm::hmacMd5(v2, challenge + blob) == proof;
    }

    // Returns true when the request may be served; otherwise res is set.
    bool authenticate(const httplib::Request &req, httplib::Response &res, QString *user)
    {
        const QByteArray header = QByteArray::fromStdString(req.get_header_value("Authorization"));
        Conn &c = conns[req.remote_port];
        if (header.startsWith("NTLM ")) {
            const QByteArray msg = QByteArray::fromBase64(header.mid(5));
            if (u32(msg, 8) == 1) {
                // A new handshake cancels an earlier login on this connection until it is
                // completed.
                c.authenticated = false;
                c.challenge.resize(8);
                for (int i = 0; i < 8; ++i)
                    c.challenge[i] = char(QRandomGenerator::global()->bounded(256));
                res.status = 401;
                res.set_header("WWW-Authenticate", ("NTLM " + type2(c.challenge).toBase64()).toStdString());
                return false;
            }
            // A type 3 message counts only while a challenge is outstanding, and success uses the
            // challenge up, so the same message cannot log in twice.
            if (u32(msg, 8) == 3 && !c.challenge.isEmpty() && checkType3(msg, c.challenge)) {
                c.authenticated = true;
                const QByteArray userRaw = secBuf(msg, 36);
                c.challenge.clear();
                c.challenge = QByteArray();
                *user = ((u32(msg, 60) & 1) ? fromUtf16le(userRaw) : QString::fromLatin1(userRaw)).toLower();
                // Later requests carry no credentials, so the name is remembered beside the
                // connection state.
                userOf[req.remote_port] = *user;
                return true;
            }
            // Any other NTLM message, including a failed answer, resets the connection. The client
            // has to begin again with type 1.
            c = Conn{};
        } else if (header.startsWith("Basic ") && options.allowBasic) {
            const QByteArray pair = QByteArray::fromBase64(header.mid(6));
            // Splits at the first colon, so a password may contain colons but a user name may not.
            const qsizetype colon = pair.indexOf(':');
            const QString u = QString::fromUtf8(pair.left(colon)).toLower();
            if (colon > 0 && users.contains(u) && users.value(u).password == QString::fromUtf8(pair.mid(colon + 1))) {
                *user = u;
                return true;
            }
        } else if (c.authenticated) {
            *user = userOf.value(req.remote_port);
            return true;
        }
        res.status = 401;
        // Both schemes are offered as separate headers when Basic is allowed, and the client
        // chooses.
        res.set_header("WWW-Authenticate", "NTLM");
        if (options.allowBasic)
            res.set_header("WWW-Authenticate", "Basic realm=\"ews\"");
        return false;
    }
    QMap<int, QString> userOf;

    void wait(int ms)
    {
        std::unique_lock lock(mutex);
        stopping.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopRequested; });
    }

    // Handles one request from parsing to reply, on a server thread. Parsing and filling the log
    // entry need no shared state and happen before the lock. From then on the mutex is held to the
    // end, except while a delay waits, so operations do not interleave.
    void serve(const httplib::Request &req, httplib::Response &res)
    {
        const QByteArray body = QByteArray::fromStdString(req.body);
        Logged entry;
        entry.method = QString::fromStdString(req.method);
        entry.path = QString::fromStdString(req.path);
        entry.body = body;
        entry.authorization = QByteArray::fromStdString(req.get_header_value("Authorization"));
        entry.remotePort = req.remote_port;
        Node tree;
        if (!body.isEmpty()) {
            tree = parseTree(body);
            if (const Node *b = tree.find(QStringLiteral("Body")); b && !b->kids.empty())
                entry.operation = b->kids.front().name;
            // A well-known folder may name the mailbox it belongs to. These addresses are logged
            // so that a test can check which mailbox was asked for.
            std::vector<const Node *> dist;
            tree.findAll(QStringLiteral("DistinguishedFolderId"), dist);
            for (const Node *n : dist)
                if (const Node *e = n->find(QStringLiteral("EmailAddress")))
                    entry.mailboxes << e->text;
        }
        std::unique_lock lock(mutex);
        QString user;
        // A canned reply needs an exact match of method and path and takes precedence over the EWS
        // endpoint. It is not touched by injections.
        const bool raw = raws.contains({entry.method, entry.path});
        const Raw rawReply = raws.value({entry.method, entry.path});
        const bool needAuth = !raw || rawReply.requireAuth;
        const bool ok = !needAuth || authenticate(req, res, &user);
        // Stays false for canned replies that need no login, so count() leaves them out even
        // though they were served.
        entry.authenticated = ok && needAuth;
        // Logged before the verdict is acted on, so rejected requests and handshake rounds appear
        // in requests() too.
        log.append(entry);
        if (!ok)
            return;
        if (raw) {
            res.status = rawReply.status;
            for (const auto &h : rawReply.headers)
                res.set_header(h.first.toStdString(), h.second.toStdString());
            res.set_content(rawReply.body.toStdString(), rawReply.contentType.toStdString());
            return;
        }
        // The login was checked first, so a wrong path without credentials gives 401 and not 404.
        if (entry.path != QLatin1String("/EWS/Exchange.asmx") || entry.operation.isEmpty()) {
            res.status = 404;
            return;
        }
        // Injections, in the order given; each counts down.
        int delay = 0;
        QString failCode;
        bool faulted = false, dropped = false;
        for (Injection &inj : injections) {
            if (!inj.op.isEmpty() && inj.op != entry.operation)
                continue;
            if (inj.times == 0)
                continue;
            // Each matching entry is used up by this request, even if another kind wins below. Of
            // several delays the longest applies; of several error codes the last.
            if (inj.times > 0)
                --inj.times;
            switch (inj.kind) {
            case Injection::Delay:
                delay = std::max(delay, inj.ms);
                break;
            case Injection::Fail:
                failCode = inj.code;
                break;
            case Injection::Fault:
                faulted = true;
                break;
            case Injection::Drop:
                dropped = true;
                break;
            }
        }
        if (delay > 0) {
            // The wait releases the mutex, so other requests and the test itself can go on
            // meanwhile. The operation then works on the state as it is after the delay.
            stopping.wait_for(lock, std::chrono::milliseconds(delay), [this] { return stopRequested; });
            if (stopRequested)
                return;
        }
        QByteArray answerBody;
        // A fault wins over an error code, and with either of them the operation is not carried
        // out, so the mailbox stays unchanged.
        if (faulted) {
            res.status = 500;
            answerBody = fault(QStringLiteral("Der Server hat die Anfrage nicht verarbeitet"));
        } else if (!failCode.isEmpty()) {
            Writer x(entry.operation);
            x.error(entry.operation, failCode);
            answerBody = x.finish();
        } else {
            const Node *b = tree.find(QStringLiteral("Body"));
            answerBody = answer(entry.operation, b->kids.front(), user);
        }
        // The operation has already run at this point: a dropped CreateItem is in sent() although
        // the client never gets its full answer. That is the case a client must handle when it
        // thinks about sending again.
        if (dropped) {
            const std::string full = answerBody.toStdString();
            // Announces the full length, writes at most 64 bytes or half the answer, then returns
            // false to make the library give up the connection. An answer of 100 bytes is cut
            // after 50, one of 1000 after 64.
            res.set_content_provider(full.size(), "text/xml; charset=utf-8",
                                     [full](size_t offset, size_t, httplib::DataSink &sink) {
                                         if (offset == 0)
                                             sink.write(full.data(), std::min<size_t>(full.size() / 2, 64));
                                         return false;
                                     });
            return;
        }
        res.set_content(answerBody.toStdString(), "text/xml; charset=utf-8");
    }
};

FakeEws::FakeEws() : FakeEws(Options{}) {}

FakeEws::FakeEws(const Options &options) : d(std::make_unique<Impl>())
{
    d->options = options;
    // Returns the new id, because the next folders need it as their parent. Parents must therefore
    // be added before their children.
    auto add = [this](const QString &name, const QString &parent, const QString &cls, const QString &dist) {
        const QString id = d->newId("folder");
        d->folderList.append({id, parent, name, cls, dist});
        return id;
    };
    const QString root = add(QString(), {}, QStringLiteral("IPF.Note"), QStringLiteral("root"));
    const QString top = add(QStringLiteral("Top of Information Store"), root, QStringLiteral("IPF.Note"),
                            QStringLiteral("msgfolderroot"));
    add(QStringLiteral("Inbox"), top, QStringLiteral("IPF.Note"), QStringLiteral("inbox"));
    add(QStringLiteral("Sent Items"), top, QStringLiteral("IPF.Note"), QStringLiteral("sentitems"));
    add(QStringLiteral("Drafts"), top, QStringLiteral("IPF.Note"), QStringLiteral("drafts"));
    add(QStringLiteral("Deleted Items"), top, QStringLiteral("IPF.Note"), QStringLiteral("deleteditems"));
    add(QStringLiteral("Junk Email"), top, QStringLiteral("IPF.Note"), QStringLiteral("junkemail"));
    add(QStringLiteral("Calendar"), top, QStringLiteral("IPF.Appointment"), QStringLiteral("calendar"));
    add(QStringLiteral("Contacts"), top, QStringLiteral("IPF.Contact"), QStringLiteral("contacts"));
    add(QStringLiteral("Recoverable Items"), root, QStringLiteral("IPF.Note"), QStringLiteral("recoverableitemsroot"));
}

FakeEws::~FakeEws()
{
    // The listener thread has to be joined before Impl is destroyed, since its handler uses the
    // Impl pointer.
    stop();
}

// On failure it returns false and errorString() has the reason. Users, items and injections may be
// set before or after, since they are independent of the server object.
bool FakeEws::start()
{
    struct sigaction old{};
    // Writing to a connection the client has closed would raise SIGPIPE and end the test process.
    // The setting holds for the whole process, so a handler that is already installed is left
    // alone.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
        signal(SIGPIPE, SIG_IGN);
    if (d->options.tls) {
        // Keys and certificates are written below the temporary directory, which lives as long as
        // this object. The server reads them from there, and caCertFile() names the CA that a
        // client has to trust.
        d->pki = std::make_unique<TestPki>(d->dir.path(), QStringLiteral("Quendal Test EWS CA"));
        if (!d->pki->isValid() || !d->pki->issueServerCert(QStringLiteral("ews"), &d->cert, d->options.dnsNames)) {
            d->error = d->pki->errorString();
            return false;
        }
        d->http = std::make_unique<httplib::SSLServer>(d->cert.certFile.toLocal8Bit().constData(),
                                                       d->cert.keyFile.toLocal8Bit().constData());
    } else {
        d->http = std::make_unique<httplib::Server>();
    }
    if (!d->http->is_valid()) {
        d->error = QStringLiteral("Server konnte nicht eingerichtet werden");
        return false;
    }
    // Allows a fixed port to be bound again while connections of an earlier server still linger in
    // the system.
    d->http->set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    d->http->set_keep_alive_max_count(100000); // NTLM lives on the connection
    d->http->set_keep_alive_timeout(d->options.keepAliveSeconds);
    d->http->set_tcp_nodelay(true);
    auto handler = [impl = d.get()](const httplib::Request &req, httplib::Response &res) { impl->serve(req, res); };
    d->http->Get(".*", handler);
    d->http->Post(".*", handler);
    // A wanted port from 1 to 65535 is tried first; if there is none or it cannot be bound, any
    // free port is requested. Tests should therefore read port() after start() and not rely on the
    // option.
    d->port = d->options.port > 0 && d->options.port <= 65535
                      && d->http->bind_to_port("127.0.0.1", d->options.port)
                  ? d->options.port
                  : d->http->bind_to_any_port("127.0.0.1");
    if (d->port <= 0) {
        d->error = QStringLiteral("kein freier Port");
        return false;
    }
    // The thread gets the plain pointer; stop() joins it before the server object is released.
    httplib::Server *http = d->http.get();
    d->thread = std::thread([http] { http->listen_after_bind(); });
    // Gives the listener up to 5000 rounds of 1 ms, about five seconds, to report that it runs, so
    // that a stop() soon afterwards meets a running server.
    for (int i = 0; i < 5000 && !http->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void FakeEws::stop()
{
    // Makes a second call, or one without start(), do nothing; the destructor relies on that.
    if (!d->http)
        return;
    {
        // The flag is set under the mutex so that a handler about to wait cannot miss it. The lock
        // ends with this block, because handlers need the mutex to finish and join() would
        // otherwise wait for them forever.
        std::lock_guard lock(d->mutex);
        d->stopRequested = true;
    }
    // Wakes delayed requests before the server is stopped. Without it join() would last until the
    // longest injected delay had run out.
    d->stopping.notify_all();
    d->http->stop();
    if (d->thread.joinable())
        d->thread.join();
    d->http.reset();
}

QString FakeEws::errorString() const { return d->error; }
int FakeEws::port() const { return d->port; }
QString FakeEws::baseUrl() const
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(d->options.tls ? "https" : "http").arg(d->port);
}
QString FakeEws::endpoint() const { return baseUrl() + QStringLiteral("/EWS/Exchange.asmx"); }
QString FakeEws::caCertFile() const { return d->pki ? d->pki->caCertFile() : QString(); }

void FakeEws::addUser(const QString &email, const QString &password, const QString &displayName)
{
    // Keyed in lower case because the login checks lower the name they receive. Adding the same
    // address again replaces password and name.
    std::lock_guard lock(d->mutex);
    d->users.insert(email.toLower(), {password, displayName});
}

// Takes no lock here, since folderId() does and the mutex cannot be locked twice.
QString FakeEws::rootId() const { return folderId(QStringLiteral("root")); }

QString FakeEws::folderId(const QString &distinguished) const
{
    std::lock_guard lock(d->mutex);
    const Folder *f = d->distinguished(distinguished);
    // An empty string stands for an unknown key.
    return f ? f->id : QString();
}

QString FakeEws::addFolder(const QString &name, const QString &parentId, const QString &folderClass)
{
    std::lock_guard lock(d->mutex);
    const QString id = d->newId("folder");
    d->folderList.append({id, parentId, name, folderClass, {}});
    return id;
}

QString FakeEws::addItem(Item item)
{
    std::lock_guard lock(d->mutex);
    // An id given by the test is kept as it is, otherwise one is generated. The returned id is the
    // one that GetItem and the other operations accept.
    if (item.id.isEmpty())
        item.id = d->newId("item");
    d->itemList.append(item);
    return item.id;
}

QList<FakeEws::Folder> FakeEws::folders() const
{
    std::lock_guard lock(d->mutex);
    return d->folderList;
}

QList<FakeEws::Item> FakeEws::items(const QString &folderId) const
{
    std::lock_guard lock(d->mutex);
    QList<Item> out;
    // An empty folder id selects the items of all folders.
    for (const Item &i : d->itemList)
        if (folderId.isEmpty() || i.folderId == folderId)
            out.append(i);
    return out;
}

bool FakeEws::hasItem(const QString &id) const
{
    std::lock_guard lock(d->mutex);
    // itemMut() can be called from this const method because `d` is a pointer, and constness does
    // not pass through it.
    return d->itemMut(id) != nullptr;
}

FakeEws::Item FakeEws::item(const QString &id) const
{
    std::lock_guard lock(d->mutex);
    const Item *i = d->itemMut(id);
    // An unknown id gives a default item; use hasItem() to tell the two cases apart.
    return i ? *i : Item{};
}

QList<FakeEws::Item> FakeEws::sent() const
{
    std::lock_guard lock(d->mutex);
    return d->sentList;
}

void FakeEws::setDelay(const QString &operation, int ms)
{
    std::lock_guard lock(d->mutex);
    // With -1 the delay applies until clearInjections(). A second call for the same operation adds
    // an entry and does not replace the first; the longer delay then wins.
    d->injections.append({Injection::Delay, operation, {}, ms, -1});
}

void FakeEws::failOperation(const QString &operation, const QString &responseCode, int times)
{
    std::lock_guard lock(d->mutex);
    // `times` counts matching requests: 1 makes the next one fail and lets the one after it
    // through, a negative value fails them until the injections are cleared.
    d->injections.append({Injection::Fail, operation, responseCode, 0, times});
}

void FakeEws::faultOperation(const QString &operation, int times)
{
    std::lock_guard lock(d->mutex);
    d->injections.append({Injection::Fault, operation, {}, 0, times});
}

void FakeEws::dropOperation(const QString &operation, int times)
{
    std::lock_guard lock(d->mutex);
    d->injections.append({Injection::Drop, operation, {}, 0, times});
}

void FakeEws::clearInjections()
{
    std::lock_guard lock(d->mutex);
    d->injections.clear();
}

void FakeEws::onPath(const QString &method, const QString &path, const Raw &reply)
{
    std::lock_guard lock(d->mutex);
    // A second reply for the same method and path replaces the first.
    d->raws.insert({method, path}, reply);
}

QList<FakeEws::Logged> FakeEws::requests() const
{
    std::lock_guard lock(d->mutex);
    return d->log;
}

int FakeEws::count(const QString &operation) const
{
    std::lock_guard lock(d->mutex);
    int n = 0;
    // Requests answered with 401 are logged but not counted. An NTLM login can leave three
    // entries, without credentials, with type 1 and with type 3, of which the last alone counts as
    // a call.
    for (const Logged &l : d->log)
        n += l.operation == operation && l.authenticated ? 1 : 0;
    return n;
}

void FakeEws::clearLog()
{
    std::lock_guard lock(d->mutex);
    d->log.clear();
}

} // namespace quendal::test
