/*
 * Runs a scripted HTTP or TLS server on a loopback address, with httplib doing the transport. Each
 * request is turned into a RecordedRequest, passed to the guard, matched against the routes from
 * newest to oldest, logged, answered by a handler or a stored Reply, shown to the filter and the
 * observer, and then sent. Uploads take a second path that can hash the body while it arrives. One
 * mutex protects routes, log, hooks, users and tokens, and callbacks run outside it. start() binds
 * the port and starts the accept thread; stop() wakes waiting answers, cuts connections and joins
 * that thread.
 */
#include "tests/support/fakeserver.h"

#include "tests/support/testpki.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QJsonArray>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace quendal::test {

namespace {

// httplib parses multipart bodies itself and then keeps neither the raw body
// nor the order of the parts; the pre-routing hook parks the real type here
// so the body arrives raw and is decoded below.
const char kParkedContentType[] = "X-Fakeserver-Parked-Content-Type";

// The prefix has to be given in lower case, because only the text is lowered. Leading blanks in
// the text are ignored.
bool startsWithCi(const QByteArray &text, const char *prefix)
{
    return text.trimmed().toLower().startsWith(prefix);
}

QString decodeComponent(QByteArray part)
{
    // Plus signs are replaced before percent decoding, so an escaped plus survives: "a+b%2Bc"
    // becomes "a b+c". The other order would turn both into spaces.
    part.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(part));
}

// Keeps order and duplicates. "a=1&&b&c=x=y" gives a with "1", b with a null string and c with
// "x=y": empty pairs are skipped and only the first equals sign splits.
QueryItems parseUrlEncoded(const QByteArray &text)
{
    QueryItems items;
    for (const QByteArray &pair : text.split('&')) {
        if (pair.isEmpty())
            continue;
        const int eq = pair.indexOf('=');
        if (eq < 0)
            items.append({decodeComponent(pair), QString()});
        else
            items.append({decodeComponent(pair.left(eq)), decodeComponent(pair.mid(eq + 1))});
    }
    return items;
}

// Value of a header parameter such as boundary=... or name="...".
QByteArray headerParam(const QByteArray &header, const QByteArray &param, bool *found = nullptr)
{
    // Cleared up front so that each early exit reports a missing parameter. The flag lets a caller
    // tell filename="" from no filename at all, since both return an empty value.
    if (found)
        *found = false;
    int pos = 0;
    const int n = header.size();
    while (pos < n) {
        // Everything before the first semicolon is the main value, such as form-data, and is
        // passed over. Later rounds start behind the previous value, so a semicolon inside quotes
        // does not split.
        const int semi = header.indexOf(';', pos);
        if (semi < 0)
            break;
        pos = semi + 1;
        while (pos < n && header.at(pos) == ' ')
            ++pos;
        const int eq = header.indexOf('=', pos);
        if (eq < 0)
            break;
        // The key is lowered but param is not, so callers pass param in lower case.
        const QByteArray key = header.mid(pos, eq - pos).trimmed().toLower();
        pos = eq + 1;
        QByteArray value;
        if (pos < n && header.at(pos) == '"') {
            ++pos;
            while (pos < n && header.at(pos) != '"') {
                // A backslash makes the next byte literal, which lets a quoted value contain a
                // quote: "a\"b" yields a"b.
                if (header.at(pos) == '\\' && pos + 1 < n)
                    ++pos;
                value.append(header.at(pos++));
            }
            ++pos;
        } else {
            int end = header.indexOf(';', pos);
            if (end < 0)
                end = n;
            value = header.mid(pos, end - pos).trimmed();
            pos = end;
        }
        if (key == param) {
            if (found)
                *found = true;
            return value;
        }
    }
    return {};
}

// The header lines of one multipart part: name, file name, content type.
void readPartHeaders(const QByteArray &head, MultipartPart &part)
{
    // Splitting at the line feed leaves the carriage return at the end of each line; trimmed()
    // takes it off.
    for (const QByteArray &line : head.split('\n')) {
        const QByteArray l = line.trimmed();
        const int colon = l.indexOf(':');
        // Skips lines without a colon and lines that start with one, as neither has a header name.
        if (colon <= 0)
            continue;
        const QByteArray name = l.left(colon).trimmed();
        const QByteArray value = l.mid(colon + 1).trimmed();
        part.headers.append({name, value});
        if (name.compare("Content-Disposition", Qt::CaseInsensitive) == 0) {
            part.name = QString::fromUtf8(headerParam(value, "name"));
            part.filename = QString::fromUtf8(headerParam(value, "filename", &part.hasFilename));
        } else if (name.compare("Content-Type", Qt::CaseInsensitive) == 0) {
            part.contentType = value;
        }
    }
}

// Needs the whole body in memory. With boundary b, the body "--b", CRLF, "A: 1", two CRLF, "xy",
// CRLF, "--b--" has its header end at 9 and the next delimiter at 15, so the data is the 15 - 9 -
// 4 = 2 bytes "xy". Without a boundary the list is empty; a part with no delimiter after it is
// left out.
QList<MultipartPart> parseMultipart(const QByteArray &body, const QByteArray &contentType)
{
    QList<MultipartPart> parts;
    const QByteArray boundary = headerParam(contentType, "boundary");
    if (boundary.isEmpty())
        return parts;
    const QByteArray delimiter = "--" + boundary;
    int pos = body.indexOf(delimiter);
    while (pos >= 0) {
        pos += delimiter.size();
        if (body.mid(pos, 2) == "--")
            break; // closing delimiter
        if (body.mid(pos, 2) == "\r\n")
            pos += 2;
        const int headerEnd = body.indexOf("\r\n\r\n", pos);
        if (headerEnd < 0)
            break;
        // The line break before a delimiter belongs to the delimiter, not to the data. Searching
        // from headerEnd + 4 also finds it at once when the part is empty.
        const int next = body.indexOf("\r\n" + delimiter, headerEnd + 4);
        if (next < 0)
            break; // truncated: the part is incomplete
        MultipartPart part;
        readPartHeaders(body.mid(pos, headerEnd - pos), part);
        part.data = body.mid(headerEnd + 4, next - headerEnd - 4);
        parts.append(part);
        // Steps over the line break only, so pos stands on the delimiter again, as the top of the
        // loop expects.
        pos = next + 2;
    }
    return parts;
}

// Incremental SHA-256 that owns its OpenSSL context. Copying is disabled because two objects with
// the same pointer would free it twice.
class Sha256 {
public:
    Sha256() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx); }
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void add(const char *data, qint64 size)
    {
        // Zero and negative sizes are skipped, so the cast to size_t cannot wrap. A digest without
        // any data is the one of empty input.
        if (size > 0)
            EVP_DigestUpdate(ctx, data, size_t(size));
    }
    // Finalises the context, so it is called once per object and no add() may follow.
    // StreamingMultipart therefore makes a new Sha256 for each part.
    QByteArray hex()
    {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, out, &len);
        return QByteArray(reinterpret_cast<const char *>(out), int(len)).toHex();
    }

private:
    EVP_MD_CTX *ctx;
};

// Splits a multipart body into parts while it arrives, hashing each part's
// data instead of keeping it. Looks behind by one delimiter at most.
class StreamingMultipart {
public:
    explicit StreamingMultipart(const QByteArray &contentType)
        : delimiter("\r\n--" + headerParam(contentType, "boundary"))
    {
        // The delimiter is stored with its leading line break. This artificial one lets the first
        // delimiter of the body match by the same search as the later ones.
        pending = "\r\n"; // the first delimiter has no line break before it
    }

    // Takes chunks cut at any place. Each round either uses up a recognised piece of pending and
    // moves to the next state, or returns to wait for more bytes. Parts become visible in the list
    // only when the delimiter after them has arrived.
    void add(const char *data, size_t size)
    {
        pending.append(data, qsizetype(size));
        for (;;) {
            if (state == State::Preamble || state == State::Data) {
                const qsizetype at = pending.indexOf(delimiter);
                if (at < 0) {
                    // The end of pending may be the start of a delimiter whose rest comes in the
                    // next chunk, so that many bytes stay back. For boundary b the delimiter has 5
                    // bytes and 4 are kept; anything before them cannot belong to a split
                    // delimiter.
                    const qsizetype keep = delimiter.size() - 1;
                    if (pending.size() > keep) {
                        consume(pending.size() - keep);
                    }
                    return;
                }
                // consume() and finishPart() both look at the state, so it may change only after
                // them. In the preamble they discard the bytes and add no part.
                consume(at);
                finishPart();
                pending.remove(0, delimiter.size());
                state = State::AfterDelimiter;
            } else if (state == State::AfterDelimiter) {
                // Two bytes decide between the closing "--" and the line break before a part's
                // headers, and they can be split over two chunks.
                if (pending.size() < 2)
                    return;
                if (pending.startsWith("--")) {
                    state = State::Done;
                    return;
                }
                pending.remove(0, 2);
                state = State::Headers;
            } else if (state == State::Headers) {
                const qsizetype end = pending.indexOf("\r\n\r\n");
                if (end < 0) {
                    // Bounds the memory for a header block without an end. Parsing then stops, and
                    // the parts finished so far remain.
                    if (pending.size() > 65536)
                        state = State::Done;
                    return;
                }
                current = MultipartPart();
                readPartHeaders(pending.left(end), current);
                pending.remove(0, end + 4);
                // A fresh digest per part, since hex() used up the previous one. It has to exist
                // before the state becomes Data, because consume() writes to it.
                hash = std::make_unique<Sha256>();
                state = State::Data;
            } else {
                // After the end of the form the rest of the body is dropped, so pending does not
                // grow with it.
                pending.clear();
                return;
            }
        }
    }

    QList<MultipartPart> parts;

private:
    enum class State { Preamble, AfterDelimiter, Headers, Data, Done };

    // Removes n bytes from the front of pending. Only in the Data state do they count as content
    // and go into the part's digest and size; the bytes themselves are not stored.
    void consume(qsizetype n)
    {
        if (state == State::Data) {
            hash->add(pending.constData(), n);
            current.size += n;
        }
        pending.remove(0, n);
    }

    void finishPart()
    {
        // The first delimiter ends the preamble rather than a part, so there is nothing to add
        // then.
        if (state != State::Data)
            return;
        current.sha256 = hash->hex();
        parts.append(current);
    }

    QByteArray delimiter;
    QByteArray pending;
    State state = State::Preamble;
    MultipartPart current;
    std::unique_ptr<Sha256> hash;
};

QByteArray base64Url(const QByteArray &data)
{
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// A snapshot of one connected socket. The descriptor is only borrowed: httplib, or a client in the
// same process, still owns it and closes it.
struct SocketInfo {
    int fd;
    int localPort;
    int peerPort;
    QByteArray peerAddress;
};

int portOf(const sockaddr_storage &addr)
{
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(addr).sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(addr).sin6_port);
    // Other families, such as Unix sockets, have no port. -1 equals no real port, so they drop out
    // of the comparisons made by the callers.
    return -1;
}

// Gives the numeric text form, so it can be compared with httplib's remote_addr. Other families
// give an empty string.
QByteArray addressOf(const sockaddr_storage &addr)
{
    char buf[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(addr).sin_addr, buf, sizeof buf);
    else if (addr.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(addr).sin6_addr, buf, sizeof buf);
    return QByteArray(buf);
}

// Connected TCP sockets of this process. httplib hands handlers no socket, so
// a connection is found by its ports.
QList<SocketInfo> connectedSockets()
{
    QList<SocketInfo> result;
    // Linux lists a process's open descriptors here. QDir::System is needed because sockets show
    // up as links without a real target file, which QDir::Files alone leaves out.
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString &name : fds) {
        bool ok = false;
        const int fd = name.toInt(&ok);
        if (!ok)
            continue;
        sockaddr_storage local{}, peer{};
        socklen_t llen = sizeof local, plen = sizeof peer;
        // Fails for descriptors that are not sockets, which filters out files and pipes.
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &llen) != 0)
            continue;
        // Fails for sockets without a peer, so the listening socket does not get into the result
        // and the callers cannot shut it down.
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &plen) != 0)
            continue;
        result.append({fd, portOf(local), portOf(peer), addressOf(peer)});
    }
    return result;
}

// Shared answer for routes that require a login, with the challenge header that goes with a 401.
Reply notAuthenticated()
{
    return Reply::error(401, QStringLiteral("Not authenticated")).withHeader("WWW-Authenticate", "Bearer");
}

} // namespace

namespace {
// Byte at position `at` of the generated stream, computed from the position alone so any range can
// be made without the ones before it. Position 10 is byte 2 of word 1: 10 >> 3 is 1, and 10 & 7 is
// 2. Adding 1 to the word index keeps the first word from being zero.
char generatedByte(quint64 at)
{
    const quint64 word = ((at >> 3) + 1) * 0x9E3779B97F4A7C15ull;
    return char(word >> ((at & 7) * 8));
}
} // namespace

// Fills out with the stream bytes from offset on; the result does not depend on how a body is cut
// into pieces. Offset 5 and size 20 take three single bytes (5 to 7), two whole words (8 to 23)
// and one last byte (24).
void fillGenerated(char *out, qint64 offset, qint64 size)
{
    qint64 i = 0;
    for (; i < size && ((offset + i) & 7); ++i)
        out[i] = generatedByte(quint64(offset + i));
    // Must give the same bytes as generatedByte(), whose formula is repeated here. The plain
    // memcpy relies on a little-endian machine, where the lowest byte of the word comes first.
    for (; i + 8 <= size; i += 8) { // little-endian words: byte k of word w
        const quint64 word = ((quint64(offset + i) >> 3) + 1) * 0x9E3779B97F4A7C15ull;
        std::memcpy(out + i, &word, 8);
    }
    for (; i < size; ++i)
        out[i] = generatedByte(quint64(offset + i));
}

// The digest a client should get for Reply::generated(size), computed in 1 MiB pieces so that
// large sizes need little memory. A size of 2.5 MiB takes two full pieces and one half; size 0
// gives the digest of empty input.
QByteArray generatedSha256(qint64 size)
{
    Sha256 hash;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (qint64 offset = 0; offset < size; offset += buffer.size()) {
        const qint64 n = std::min<qint64>(buffer.size(), size - offset);
        fillGenerated(buffer.data(), offset, n);
        hash.add(buffer.constData(), n);
    }
    return hash.hex();
}

QByteArray sha256Hex(const QByteArray &data)
{
    Sha256 hash;
    hash.add(data.constData(), data.size());
    return hash.hex();
}

// ---------------------------------------------------------------- RecordedRequest

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    // The first header of that name wins. A missing one gives an empty value, just like one sent
    // empty; hasHeader() tells them apart.
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Returns the first value when a key is repeated. Keys are compared with case, unlike header
// names, and hasQuery() separates a missing key from an empty value.
QString RecordedRequest::queryValue(const QString &key) const
{
    for (const auto &[k, v] : query) {
        if (k == key)
            return v;
    }
    return {};
}

bool RecordedRequest::hasQuery(const QString &key) const
{
    for (const auto &item : query) {
        if (item.first == key)
            return true;
    }
    return false;
}

// Filled only for url-encoded bodies. Fields of a multipart form are found through part() instead.
QString RecordedRequest::formValue(const QString &key) const
{
    for (const auto &[k, v] : form) {
        if (k == key)
            return v;
    }
    return {};
}

bool RecordedRequest::hasForm(const QString &key) const
{
    for (const auto &item : form) {
        if (item.first == key)
            return true;
    }
    return false;
}

// The pointer goes into this record's own list, so it is valid only while the record lives and its
// parts are unchanged. With repeated names the first part is returned.
const MultipartPart *RecordedRequest::part(const QString &name) const
{
    for (const MultipartPart &p : parts) {
        if (p.name == name)
            return &p;
    }
    return nullptr;
}

QString RecordedRequest::bearerToken() const
{
    const QByteArray auth = header("Authorization").trimmed();
    // The scheme is compared without case and needs the space after it. "Bearer" alone has 6
    // characters and is refused by the size test.
    if (auth.size() < 7 || auth.left(7).toLower() != "bearer ")
        return {};
    return QString::fromLatin1(auth.mid(7).trimmed());
}

// ---------------------------------------------------------------- Reply

Reply Reply::json(const QJsonValue &value, int status)
{
    Reply r;
    r.status = status;
    r.contentType = "application/json";
    // QJsonDocument holds only an object or an array at the top, so other values take the detour
    // below.
    if (value.isObject()) {
        r.body = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    } else if (value.isArray()) {
        r.body = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    } else {
        // A bare scalar: serialise inside an array and take the brackets off.
        const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        // Drops the first and the last byte: "[true]" has 6 bytes, and the 4 from position 1 on
        // are "true".
        r.body = wrapped.mid(1, wrapped.size() - 2);
    }
    return r;
}

Reply Reply::raw(const QByteArray &body, const QByteArray &contentType, int status)
{
    Reply r;
    r.status = status;
    r.body = body;
    r.contentType = contentType;
    return r;
}

Reply Reply::text(const QString &text, int status)
{
    return raw(text.toUtf8(), "text/plain; charset=utf-8", status);
}

// Leaves body and content type unset, so send() writes no Content-Type for it.
Reply Reply::empty(int status)
{
    Reply r;
    r.status = status;
    return r;
}

// Puts the text under "detail", the same key the default login route uses for its list of missing
// fields.
Reply Reply::error(int status, const QString &detail)
{
    return json(QJsonObject{{QStringLiteral("detail"), detail}}, status);
}

Reply Reply::redirect(const QString &url, int status)
{
    Reply r;
    r.status = status;
    r.headers.append({"Location", url.toUtf8()});
    return r;
}

// Only sets a flag. send() acts on it after the delay, so the two can be combined to hang up late.
Reply Reply::dropConnection()
{
    Reply r;
    r.drop = true;
    return r;
}

// Works on a copy, like the other modifiers below, so a Reply kept by a test or a route is not
// changed. Headers are appended and do not replace one of the same name.
Reply Reply::withHeader(const QByteArray &name, const QByteArray &value) const
{
    Reply r = *this;
    r.headers.append({name, value});
    return r;
}

Reply Reply::withDelay(int ms) const
{
    Reply r = *this;
    r.delayMs = ms;
    return r;
}

// Stores only the length. The bytes come from fillGenerated() while sending, and generatedSha256()
// gives the matching digest.
Reply Reply::generated(qint64 size, const QByteArray &contentType)
{
    Reply r;
    r.generatedSize = size;
    r.contentType = contentType;
    return r;
}

Reply Reply::trickling(int msPerByte) const
{
    Reply r = *this;
    // At least 1, because send() and sendStreamed() take 0 as no trickling.
    r.trickleMs = std::max(1, msPerByte);
    return r;
}

Reply Reply::chunkedBody() const
{
    Reply r = *this;
    r.chunked = true;
    return r;
}

// Sends that many bytes, waits ms and then ends the connection without the rest. 0 stalls before
// the first body byte; a negative count means no stall.
Reply Reply::stallingAfter(qint64 bytes, int ms) const
{
    Reply r = *this;
    r.stallAfter = bytes;
    r.stallMs = ms;
    return r;
}

// The full length is still announced, so the client can notice the missing bytes. A position at or
// behind the end of the body cuts nothing.
Reply Reply::truncatedAt(qsizetype bytes) const
{
    Reply r = *this;
    r.truncateAt = bytes;
    return r;
}

// ---------------------------------------------------------------- internals

struct Route::Data {
    // Compared with the request's method as it was recorded, which is why addRoute() raises it to
    // upper case.
    QString method; // upper case, empty = any
    QString path;   // without leading "/"
    bool regex = false;
    bool isDefault = false;
    QRegularExpression pattern;
    QueryItems requiredQuery;
    QStringList presentQuery;
    // Answers in order of the hits; the last one repeats. Used only while no handler is set.
    QList<Reply> replies;
    Handler handler;
    bool auth = false;
    bool hashUploads = false;
    int uploadPauseMs = 0; // per 64 KiB received
    // Requests answered by this route, counted after the login check. Also the 1-based position in
    // replies.
    int hits = 0;
};

namespace detail {

// The password stays beside the record and not in it, because the record is what the user route
// sends out.
struct User {
    QString password;
    QJsonObject record;
};

// What the server knows of a token: its user and the end of its life in seconds since the epoch.
// Logins are checked against this entry, not against the claims inside the token.
struct Token {
    QString user;
    qint64 expires;
};

// State and request handling behind FakeServer. The worker threads of httplib and the test's
// thread meet here, so routes, hooks, log, users and tokens are touched only with the mutex held.
// Methods ending in Locked expect the caller to hold it already.
struct FakeServerImpl {
    FakeServer::Options options;
    QString error;
    int port = -1;
    std::unique_ptr<httplib::Server> http;
    std::thread thread;

    // Not recursive: code that holds it must not call a method that locks it again. Handlers,
    // guard, filter and observer are therefore copied out and run without it.
    mutable std::mutex mutex;
    mutable std::condition_variable logChanged;
    // Answers that are being delayed, stalled or trickled wait on this, so stop() can end their
    // wait early by setting stopRequested and notifying.
    std::condition_variable stopping;
    bool stopRequested = false;

    // A list of pointers keeps each Route at its address while others are added, so the references
    // handed out by on() stay usable until resetRoutes() removes the route.
    std::list<std::unique_ptr<Route>> routes;
    QList<RecordedRequest> log;
    FakeServer::Guard guard;
    FakeServer::Observer observer;
    FakeServer::AnswerFilter answerFilter;
    struct Lateness {
        QString method;
        QRegularExpression path;
        int ms = 0;
    };
    QList<Lateness> lateness;

    QHash<QString, User> users;
    QHash<QByteArray, Token> tokens; // by the token's SHA-256: the sessions can be kept on disk
    QByteArray tokenKey;
    int tokenLifetime = 3600;

    // Declared before the certificate makers, so it is destroyed after them and their files exist
    // as long as they do.
    std::unique_ptr<QTemporaryDir> tlsDir;
    std::unique_ptr<TestPki> pki;
    std::unique_ptr<TestPki> foreignPki;
    CertFiles serverCert;
    CertFiles clientCert;

    // Brings the path to the stored form, without leading slash or anchors: "^/fax/(\d+)$" is kept
    // as "fax/(\d+)". A plain "/faxes?direction=inbound" becomes path "faxes" plus a required
    // query item. In a pattern the question mark is an operator and stays. The method "*" is
    // stored as empty, which matches any.
    Route &addRoute(const QString &method, const QString &path, bool regex, bool isDefault = false)
    {
        auto data = std::make_unique<Route::Data>();
        data->method = method == QLatin1String("*") ? QString() : method.toUpper();
        QString p = path;
        if (regex && p.startsWith(QLatin1Char('^')))
            p.remove(0, 1);
        if (regex && p.endsWith(QLatin1Char('$')))
            p.chop(1);
        if (p.startsWith(QLatin1Char('/')))
            p.remove(0, 1);
        // "faxes?direction=inbound" as the client writes it: the query items become required.
        const int q = regex ? -1 : int(p.indexOf(QLatin1Char('?')));
        if (q >= 0) {
            data->requiredQuery = parseUrlEncoded(p.mid(q + 1).toUtf8());
            p.truncate(q);
        }
        data->path = p;
        data->regex = regex;
        data->isDefault = isDefault;
        // Anchored on both sides, so the pattern has to match the whole path and not just a piece
        // of it.
        if (regex)
            data->pattern = QRegularExpression(QRegularExpression::anchoredPattern(p));
        std::lock_guard lock(mutex);
        routes.push_back(std::unique_ptr<Route>(new Route(this, std::move(data))));
        return *routes.back();
    }

    // Whether `later` takes every request `earlier` would answer.
    static bool covers(const Route::Data &later, const Route::Data &earlier)
    {
        // A later route for any method covers them all. An earlier route for any method is covered
        // only by another such route.
        if (!later.method.isEmpty() && later.method != earlier.method)
            return false;
        // Each condition of the later route must already be demanded by the earlier one, or some
        // requests would still reach the earlier. So "faxes" covers "faxes?direction=inbound", but
        // not the other way round.
        for (const auto &item : later.requiredQuery)
            if (!earlier.requiredQuery.contains(item))
                return false;
        for (const QString &key : later.presentQuery) {
            // A required key with a value also proves that the key is present.
            const bool named = earlier.presentQuery.contains(key)
                               || std::any_of(earlier.requiredQuery.cbegin(), earlier.requiredQuery.cend(),
                                              [&](const auto &item) { return item.first == key; });
            if (!named)
                return false;
        }
        // Whether one pattern includes another is not worked out. Only the identical pattern text
        // counts as covering.
        if (earlier.regex)
            return later.regex && later.path == earlier.path;
        return later.regex ? later.pattern.match(earlier.path).hasMatch() : later.path == earlier.path;
    }

    // Lists routes that can no longer answer because a later one takes all their requests, as "GET
    // faxes" or, for a pattern, with a tilde before the path. Default routes are not reported,
    // since tests may replace them by adding their own.
    QStringList shadowedRoutes() const
    {
        std::lock_guard lock(mutex);
        QStringList out;
        for (auto it = routes.begin(); it != routes.end(); ++it) {
            const Route::Data &earlier = *(*it)->d;
            if (earlier.isDefault)
                continue;
            for (auto later = std::next(it); later != routes.end(); ++later) {
                if (!covers(*(*later)->d, earlier))
                    continue;
                out << (earlier.method.isEmpty() ? QStringLiteral("*") : earlier.method) + QLatin1Char(' ')
                           + (earlier.regex ? QStringLiteral("~") : QString()) + earlier.path;
                break;
            }
        }
        return out;
    }

    // Destroys the routes added by tests, so references returned by on() or onRegex() must not be
    // used afterwards. The default routes and their hit counts remain.
    void resetRoutes()
    {
        std::lock_guard lock(mutex);
        routes.remove_if([](const std::unique_ptr<Route> &r) { return !r->d->isDefault; });
    }

    // Checks method, path and query, without regard to login. A GET route also takes HEAD. Extra
    // query items in the request do no harm; only the listed ones must be there. Captures are
    // written for pattern routes alone.
    static bool matches(const Route::Data &r, const RecordedRequest &req, QStringList *captures)
    {
        if (!r.method.isEmpty() && r.method != req.method
            && !(r.method == QLatin1String("GET") && req.method == QLatin1String("HEAD")))
            return false;
        // Routes are stored without the leading slash, so it is taken off the request path as
        // well. The path is already percent-decoded.
        const QString path = req.path.mid(1);
        if (r.regex) {
            const QRegularExpressionMatch m = r.pattern.match(path);
            if (!m.hasMatch())
                return false;
            *captures = m.capturedTexts().mid(1);
        } else if (r.path != path) {
            return false;
        }
        for (const auto &[key, value] : r.requiredQuery) {
            bool found = false;
            for (const auto &item : req.query)
                found = found || (item.first == key && item.second == value);
            if (!found)
                return false;
        }
        for (const QString &key : r.presentQuery) {
            if (!req.hasQuery(key))
                return false;
        }
        return true;
    }

    // Tokens are stored under their digest only, so what sessions() returns does not contain a
    // usable token.
    static QByteArray tokenDigest(const QString &token)
    {
        return QCryptographicHash::hash(token.toLatin1(), QCryptographicHash::Sha256).toHex();
    }

    // Empty means not logged in: no bearer token, an unknown one or an expired one. A token is
    // invalid from the very second it expires.
    QString authorizedUserLocked(const RecordedRequest &req) const
    {
        const QString token = req.bearerToken();
        if (token.isEmpty())
            return {};
        const auto it = tokens.constFind(tokenDigest(token));
        if (it == tokens.constEnd() || it->expires <= QDateTime::currentSecsSinceEpoch())
            return {};
        return it->user;
    }

    QString issueTokenLocked(const QString &user, int lifetime)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // A negative lifetime selects the default. 0 makes a token that is expired at once, as the
        // check uses expires <= now.
        const qint64 expires = now + (lifetime < 0 ? tokenLifetime : lifetime);
        const QJsonObject header{{QStringLiteral("alg"), QStringLiteral("HS256")},
                                 {QStringLiteral("typ"), QStringLiteral("JWT")}};
        // The random jti makes tokens differ even for the same user in the same second. Otherwise
        // two logins would share one entry in the table.
        const QJsonObject claims{
            {QStringLiteral("sub"), user},
            {QStringLiteral("exp"), expires},
            {QStringLiteral("iat"), now},
            {QStringLiteral("jti"), QString::number(QRandomGenerator::global()->generate64(), 16)}};
        // Header and claims are encoded separately and joined by a dot; the signature covers
        // exactly this text. tokenClaims() relies on the three-part form.
        const QByteArray signingInput = base64Url(QJsonDocument(header).toJson(QJsonDocument::Compact))
            + '.' + base64Url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
        const QByteArray signature =
            QMessageAuthenticationCode::hash(signingInput, tokenKey, QCryptographicHash::Sha256);
        const QString token = QString::fromLatin1(signingInput + '.' + base64Url(signature));
        tokens.insert(tokenDigest(token), {user, expires});
        return token;
    }

    // Builds the record from httplib's request plus the body passed in, which is empty when the
    // upload is to be hashed. The order matters: the real content type has to be restored before
    // it decides how the body is decoded.
    RecordedRequest record(const httplib::Request &req, const QByteArray &body) const
    {
        RecordedRequest r;
        r.method = QString::fromStdString(req.method);
        const QByteArray target = QByteArray::fromStdString(req.target);
        const int q = target.indexOf('?');
        // The raw path keeps its escapes, so a test can see how the client encoded it. The decoded
        // path next to it is what routes and log searches use.
        r.rawPath = q < 0 ? target : target.left(q);
        r.rawQuery = q < 0 ? QByteArray() : target.mid(q + 1);
        r.path = QString::fromUtf8(QByteArray::fromPercentEncoding(r.rawPath));
        r.query = parseUrlEncoded(r.rawQuery);

        QByteArray parked;
        for (const auto &[key, value] : req.headers) {
            // httplib files the peer's addresses under these names.
            if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT")
                continue;
            if (key == kParkedContentType) {
                parked = QByteArray::fromStdString(value);
                continue;
            }
            r.headers.append({QByteArray::fromStdString(key), QByteArray::fromStdString(value)});
        }
        // Puts the multipart type with its boundary back in place of the substitute from the
        // pre-routing hook. The parking header itself does not show up in the record.
        if (!parked.isEmpty()) {
            for (auto &h : r.headers) {
                if (h.first.compare("Content-Type", Qt::CaseInsensitive) == 0)
                    h.second = parked;
            }
        }
        r.body = body;
        r.bodySize = body.size();
        const QByteArray type = r.contentType();
        // Matches types such as application/problem+json too. An unreadable body leaves jsonValid
        // false and does not stop the request.
        if (type.toLower().contains("json")) {
            QJsonParseError err;
            r.json = QJsonDocument::fromJson(r.body, &err);
            r.jsonValid = err.error == QJsonParseError::NoError;
        } else if (startsWithCi(type, "application/x-www-form-urlencoded")) {
            r.form = parseUrlEncoded(r.body);
        } else if (startsWithCi(type, "multipart/form-data")) {
            r.parts = parseMultipart(r.body, type);
        }
        r.remoteAddress = QString::fromStdString(req.remote_addr);
        r.localPort = req.local_port;
        if (req.ssl) {
            r.tls = true;
            // Returns an own reference, released by X509_free() below. Null means the client
            // presented no certificate.
            if (X509 *peer = SSL_get1_peer_certificate(req.ssl)) {
                r.clientCertPresented = true;
                X509_NAME *subject = X509_get_subject_name(peer);
                BIO *bio = BIO_new(BIO_s_mem());
                // Without the ESC_MSB flag, bytes above 127 are written as they are, so names with
                // umlauts arrive as UTF-8 instead of as escapes.
                X509_NAME_print_ex(bio, subject, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
                char *data = nullptr;
                const long len = BIO_get_mem_data(bio, &data);
                // data points into the BIO's buffer, so the text is copied before BIO_free().
                r.clientCertSubject = QString::fromUtf8(data, int(len));
                BIO_free(bio);
                char cn[256] = {0};
                if (X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn) > 0)
                    r.clientCertCommonName = QString::fromUtf8(cn);
                // The serial goes through a BIGNUM because it can be longer than any built-in
                // integer. Both the number and the hex text belong to this code and are freed
                // here.
                if (BIGNUM *serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(peer), nullptr)) {
                    if (char *hex = BN_bn2hex(serial)) {
                        r.clientCertSerial = QByteArray(hex);
                        OPENSSL_free(hex);
                    }
                    BN_free(serial);
                }
                X509_free(peer);
            }
        }
        return r;
    }

    // Ends the connection that carried req without an answer.
    static void dropConnection(const httplib::Request &req)
    {
        const QByteArray peer = QByteArray::fromStdString(req.remote_addr);
        // Compares both ports and the peer's address. A client in the same process has the ports
        // the other way round, so its own socket is not hit. shutdown() ends the traffic but
        // leaves the descriptor open for httplib to close.
        for (const SocketInfo &s : connectedSockets()) {
            if (s.localPort == req.local_port && s.peerPort == req.remote_port && s.peerAddress == peer)
                ::shutdown(s.fd, SHUT_RDWR);
        }
    }

    // Idle keep-alive connections would hold httplib's workers for seconds.
    void shutdownConnections() const
    {
        // Takes only sockets whose local end is the server's port. stop() needs this before it
        // joins the thread, or it would wait until idle clients go away.
        for (const SocketInfo &s : connectedSockets()) {
            if (s.localPort == port)
                ::shutdown(s.fd, SHUT_RDWR);
        }
    }

    // The route that would answer: whether it hashes what it receives.
    bool hashesUploads(const RecordedRequest &rec, int *pauseMs = nullptr) const
    {
        // Searches from the newest route like serve(), so both pick the same route as long as
        // routes do not change in between. It works on the headers alone, since the body has not
        // been read yet.
        std::lock_guard lock(mutex);
        for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
            QStringList captures;
            if (matches(*(*it)->d, rec, &captures)) {
                if (pauseMs)
                    *pauseMs = (*it)->d->uploadPauseMs;
                return (*it)->d->hashUploads;
            }
        }
        return false;
    }

    // Requests with a body: read through httplib's content reader, so a
    // hashing route never holds the body.
    void serveWithReader(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader)
    {
        // A first record without body, just to find the route. When the route does not hash, a
        // second record with the complete body is made, because the decoding of JSON and forms
        // happens in record().
        RecordedRequest head = record(req, QByteArray());
        int pauseMs = 0;
        if (!hashesUploads(head, &pauseMs)) {
            std::string body;
            reader([&body](const char *data, size_t size) {
                body.append(data, size);
                return true;
            });
            serve(req, res, record(req, QByteArray::fromStdString(body)));
            return;
        }
        Sha256 whole;
        std::unique_ptr<StreamingMultipart> multipart;
        if (startsWithCi(head.contentType(), "multipart/form-data"))
            multipart = std::make_unique<StreamingMultipart>(head.contentType());
        qint64 size = 0;
        reader([&](const char *data, size_t n) {
            whole.add(data, qint64(n));
            const qint64 step = 64 * 1024;
            // Pauses whenever the total passes a multiple of 64 KiB. With 60000 bytes received and
            // 16000 arriving, 0 becomes 1 and it waits once; a chunk crossing several multiples
            // also waits once. Sleeping here slows the reading, which in turn holds back the
            // sender.
            if (pauseMs > 0 && (size + qint64(n)) / step > size / step)
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            size += qint64(n);
            if (multipart)
                multipart->add(data, n);
            return true;
        });
        // The body of this record stays empty; handlers get the size, the digest and, for forms,
        // the parts with their own digests.
        head.bodySize = size;
        head.bodySha256 = whole.hex();
        if (multipart)
            head.parts = multipart->parts;
        serve(req, res, std::move(head));
    }

    void serve(const httplib::Request &req, httplib::Response &res)
    {
        serve(req, res, record(req, QByteArray::fromStdString(req.body)));
    }

    // The common end of both paths. The lock is taken three times for short stretches and released
    // for the waits and callbacks, so a slow handler does not block other requests and may use the
    // server's own methods.
    void serve(const httplib::Request &req, httplib::Response &res, RecordedRequest rec)
    {
        Reply reply;
        Handler handler;
        bool found = false;
        FakeServer::Guard check;
        int late_ms = 0;
        {
            std::lock_guard lock(mutex);
            check = guard;
            // The longest matching wait counts, not the sum: 100 ms and 300 ms give 300 ms. An
            // empty method matches any.
            for (const Lateness& l : lateness)
                if ((l.method.isEmpty() || l.method == rec.method) && l.path.match(rec.path).hasMatch())
                    late_ms = std::max(late_ms, l.ms);
        }
        // A late server: the wait comes before the answer is made, outside
        // the lock, so other requests go on meanwhile.
        if (late_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(late_ms));
        std::optional<Reply> refused;
        // Runs before the routes. A refusal sets found, so no route is tried and no hit is
        // counted, but the request is still logged.
        if (check)
            refused = check(rec);
        {
            std::lock_guard lock(mutex);
            if (refused) {
                found = true;
                reply = *refused;
            }
            // The newest route wins, so a test can override a default route or an earlier one of
            // its own by adding another.
            for (auto it = routes.rbegin(); it != routes.rend() && !found; ++it) {
                Route::Data &r = *(*it)->d;
                QStringList captures;
                if (!matches(r, rec, &captures))
                    continue;
                found = true;
                rec.captures = captures;
                // A refused login ends the search here and does not count as a hit, so the
                // sequence of replies is not advanced by it.
                if (r.auth && authorizedUserLocked(rec).isEmpty()) {
                    reply = notAuthenticated();
                    break;
                }
                ++r.hits;
                // With replies A and B, hit 1 gives A, hit 2 gives B and hit 3 gives B again,
                // since the position is capped at the size. A route with neither handler nor
                // replies answers with an empty JSON object.
                if (r.handler)
                    handler = r.handler;
                else if (!r.replies.isEmpty())
                    reply = r.replies.at(qMin(r.hits, int(r.replies.size())) - 1);
                else
                    reply = Reply::json(QJsonObject());
            }
            if (!found)
                reply = Reply::error(404, QStringLiteral("Not Found"));
            // Logged before the handler runs and before anything is sent. Whoever waits for a
            // request can thus wake up while its answer is still on the way.
            log.append(rec);
        }
        logChanged.notify_all();

        if (handler) {
            try {
                // An exception in a test's handler becomes a 500 answer with its message.
                reply = handler(rec);
            } catch (const std::exception &e) {
                reply = Reply::error(500, QStringLiteral("Handler-Fehler: ") + QString::fromUtf8(e.what()));
            }
        }
        FakeServer::Observer seen;
        FakeServer::AnswerFilter filter;
        {
            std::lock_guard lock(mutex);
            seen = observer;
            filter = answerFilter;
        }
        // The filter may change the reply, so it comes first; the observer then sees what is going
        // to be sent. Both also get refusals and 404 answers.
        if (filter)
            filter(rec, reply);
        if (seen)
            seen(rec, reply);
        send(reply, req, res);
    }

    void send(const Reply &reply, const httplib::Request &req, httplib::Response &res)
    {
        if (reply.delayMs > 0) {
            // wait_for() releases the mutex while it waits, so other requests continue. stop()
            // ends the wait early.
            std::unique_lock lock(mutex);
            stopping.wait_for(lock, std::chrono::milliseconds(reply.delayMs), [this] { return stopRequested; });
        }
        if (reply.drop) {
            dropConnection(req);
            res.status = 500; // never reaches the peer
            return;
        }
        res.status = reply.status;
        for (const auto &[name, value] : reply.headers)
            res.set_header(name.toStdString(), value.toStdString());
        const std::string type = reply.contentType.toStdString();
        // These need control over when each piece goes out, so they cannot use a plain body. They
        // are tested before the simple cut, because sendStreamed() handles truncation itself.
        if (reply.generatedSize >= 0 || reply.chunked || reply.stallAfter >= 0 || reply.trickleMs > 0) {
            sendStreamed(reply, res, type.empty() ? "application/octet-stream" : type);
            return;
        }
        if (reply.truncateAt >= 0 && reply.truncateAt < reply.body.size()) {
            // Copied into the provider, which httplib calls only after this method has returned
            // and the Reply may be gone.
            const std::string body = reply.body.toStdString();
            const size_t cut = size_t(reply.truncateAt);
            res.set_content_provider(
                body.size(), type.empty() ? "application/octet-stream" : type,
                [body, cut](size_t offset, size_t, httplib::DataSink &sink) {
                    // The first call writes the first cut bytes, the next one comes with offset
                    // equal to cut and ends the connection. With a cut at 0 the first call already
                    // ends it.
                    if (offset >= cut)
                        return false; // httplib closes the connection
                    sink.write(body.data() + offset, cut - offset);
                    return true;
                });
        } else if (type.empty()) {
            res.body = reply.body.toStdString();
        } else {
            res.set_content(reply.body.toStdString(), type);
        }
    }

    // Generated, chunked and stalling bodies, produced piece by piece.
    void sendStreamed(const Reply &reply, httplib::Response &res, const std::string &type)
    {
        const bool generated = reply.generatedSize >= 0;
        // Shared, since the body has to outlive this call and httplib copies the provider; each
        // copy then points to the same bytes.
        const auto fixed = std::make_shared<QByteArray>(reply.body);
        const qint64 total = generated ? reply.generatedSize : fixed->size();
        const qint64 stallAfter = reply.stallAfter;
        const int stallMs = reply.stallMs;
        const int trickleMs = reply.trickleMs;
        // A cut body announces its whole length and ends the connection early.
        const qint64 cutAt = reply.truncateAt >= 0 && reply.truncateAt < total ? reply.truncateAt : -1;
        // Writes the next piece from offset; false ends the connection.
        auto produce = [this, generated, fixed, total, stallAfter, stallMs, trickleMs, cutAt](size_t offset,
                                                                                              httplib::DataSink &sink) {
            const qint64 at = qint64(offset);
            // Tested before the stall, so when both are set to the same position the connection is
            // cut without a wait.
            if (cutAt >= 0 && at >= cutAt)
                return false;
            if (stallAfter >= 0 && at >= stallAfter) {
                std::unique_lock lock(mutex);
                // After the wait the connection ends in any case, whether the time ran out or
                // stop() was called.
                stopping.wait_for(lock, std::chrono::milliseconds(stallMs), [this] { return stopRequested; });
                return false;
            }
            // At most 256 KiB per call, shortened so that a piece ends exactly at the stall or cut
            // position. With a stall after 300000 bytes the pieces are 262144 and 37856, and the
            // next call finds at equal to stallAfter.
            qint64 n = std::min<qint64>(256 * 1024, total - at);
            if (stallAfter >= 0)
                n = std::min(n, stallAfter - at);
            if (cutAt >= 0)
                n = std::min(n, cutAt - at);
            if (n <= 0)
                return true;
            if (trickleMs > 0) {
                std::unique_lock lock(mutex);
                if (stopping.wait_for(lock, std::chrono::milliseconds(trickleMs), [this] { return stopRequested; }))
                    return false;
                // One byte per wait, for fixed and generated bodies alike.
                n = 1;
            }
            if (!generated)
                return sink.write(fixed->constData() + at, size_t(n));
            // One buffer per worker thread, reused between calls, so no lock is needed and large
            // bodies do not allocate for each piece.
            thread_local std::vector<char> buffer;
            buffer.resize(size_t(n));
            fillGenerated(buffer.data(), at, n);
            return sink.write(buffer.data(), size_t(n));
        };
        if (reply.chunked) {
            res.set_chunked_content_provider(type, [produce, total, stallAfter](size_t offset, httplib::DataSink &sink) {
                // A chunked body has no announced length, so its end must be signalled by done().
                // A cut or a stall returns false earlier, and the closing chunk is missing then.
                if (qint64(offset) >= total && (stallAfter < 0 || stallAfter >= total)) {
                    sink.done();
                    return true;
                }
                return produce(offset, sink);
            });
        } else {
            res.set_content_provider(size_t(total), type,
                                     [produce](size_t offset, size_t, httplib::DataSink &sink) {
                                         return produce(offset, sink);
                                     });
        }
    }

    // Called from the constructor before a test can add routes. As the search starts at the newest
    // route, these serve only what no test route takes, and resetRoutes() keeps them.
    void addDefaultRoutes()
    {
        addRoute(QStringLiteral("GET"), QString(), false, true)
            .reply(Reply::json(QJsonObject{{QStringLiteral("Server"), QStringLiteral("quenDal")}}));

        addRoute(QStringLiteral("POST"), QStringLiteral("login"), false, true)
            .handle([this](const RecordedRequest &req) {
                // Missing fields are reported before the password is looked at, one entry for
                // each, with status 422. A field sent empty counts as present and leads to the 401
                // below.
                if (!req.hasForm(QStringLiteral("username")) || !req.hasForm(QStringLiteral("password"))) {
                    QJsonArray missing;
                    for (const QString &field : {QStringLiteral("username"), QStringLiteral("password")}) {
                        if (!req.hasForm(field))
                            missing.append(QJsonObject{
                                {QStringLiteral("loc"), QJsonArray{QStringLiteral("body"), field}},
                                {QStringLiteral("msg"), QStringLiteral("field required")},
                                {QStringLiteral("type"), QStringLiteral("value_error.missing")}});
                    }
                    return Reply::json(QJsonObject{{QStringLiteral("detail"), missing}}, 422);
                }
                const QString name = req.formValue(QStringLiteral("username"));
                // Allowed because serve() runs handlers without the lock. The token has to be made
                // under it, as issueTokenLocked() writes to the table.
                std::lock_guard lock(mutex);
                const auto it = users.constFind(name);
                if (it == users.constEnd() || it->password != req.formValue(QStringLiteral("password")))
                    return Reply::error(401, QStringLiteral("Incorrect username or password"))
                        .withHeader("WWW-Authenticate", "Bearer");
                return Reply::json(QJsonObject{{QStringLiteral("access_token"), issueTokenLocked(name, -1)},
                                               {QStringLiteral("token_type"), QStringLiteral("bearer")}});
            });

        addRoute(QStringLiteral("GET"), QStringLiteral("username/([^/]+)"), true, true)
            .requireAuth()
            .handle([this](const RecordedRequest &req) {
                std::lock_guard lock(mutex);
                // The first capture is the name from the path, already percent-decoded.
                const auto it = users.constFind(req.captures.value(0));
                if (it == users.constEnd())
                    return Reply::error(404, QStringLiteral("User not found"));
                return Reply::json(it->record);
            });
    }
};

} // namespace detail

// ---------------------------------------------------------------- Route

Route::Route(detail::FakeServerImpl *server, std::unique_ptr<Data> data)
    : m_server(server), d(std::move(data))
{
}

Route::~Route() = default;

// Adds a condition; repeated calls must all be met. Like the other setters it returns the route
// for chaining and locks, so it may be called while the server runs.
Route &Route::query(const QString &key, const QString &value)
{
    std::lock_guard lock(m_server->mutex);
    d->requiredQuery.append({key, value});
    return *this;
}

Route &Route::queryPresent(const QString &key)
{
    std::lock_guard lock(m_server->mutex);
    d->presentQuery.append(key);
    return *this;
}

Route &Route::reply(const Reply &reply)
{
    return sequence({reply});
}

// Replaces a handler and starts counting at zero, so the first reply of the new list comes next.
// An empty list leads to the empty JSON object from serve().
Route &Route::sequence(const QList<Reply> &replies)
{
    std::lock_guard lock(m_server->mutex);
    d->replies = replies;
    d->handler = nullptr;
    d->hits = 0;
    return *this;
}

Route &Route::handle(Handler handler)
{
    std::lock_guard lock(m_server->mutex);
    // serve() prefers the handler to stored replies. The hit count carries on, in contrast to
    // sequence().
    d->handler = std::move(handler);
    d->replies.clear();
    return *this;
}

Route &Route::throttleUploads(int msPer64KiB)
{
    {
        // The inner block releases the mutex before hashUploads() locks it again; holding it would
        // deadlock. Hashing is turned on because the pauses exist only in that way of reading.
        std::lock_guard lock(m_server->mutex);
        d->uploadPauseMs = msPer64KiB;
    }
    return hashUploads(true);
}

Route &Route::hashUploads(bool on)
{
    std::lock_guard lock(m_server->mutex);
    d->hashUploads = on;
    return *this;
}

Route &Route::requireAuth(bool on)
{
    std::lock_guard lock(m_server->mutex);
    d->auth = on;
    return *this;
}

int Route::hits() const
{
    std::lock_guard lock(m_server->mutex);
    return d->hits;
}

// ---------------------------------------------------------------- FakeServer

bool isLoopbackHost(const QString &host)
{
    // Only this name is accepted. Other names are not resolved and count as foreign, even if they
    // point to this machine.
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QByteArray h = host.toLatin1();
    in_addr v4{};
    if (inet_pton(AF_INET, h.constData(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.constData(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

FakeServer::FakeServer() : FakeServer(Options()) {}

FakeServer::FakeServer(const Options &options) : d(std::make_unique<detail::FakeServerImpl>())
{
    d->options = options;
    // Binding and baseUrl() then use one fixed IPv4 address, the one the server certificate is
    // issued for.
    if (d->options.host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        d->options.host = QStringLiteral("127.0.0.1");
    d->tokenKey.resize(32);
    // Fills 8 words of 4 bytes, which are the 32 bytes reserved above. Resizing the key means
    // changing this count too.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(d->tokenKey.data()), 8);
    d->addDefaultRoutes();

    if (options.tls) {
        d->tlsDir = std::make_unique<QTemporaryDir>();
        if (!d->tlsDir->isValid()) {
            d->error = QStringLiteral("Kein temporärer Ordner für die Testzertifikate");
            return;
        }
        d->pki = std::make_unique<TestPki>(d->tlsDir->path(), QStringLiteral("Quendal Test CA"));
        // A failure is only noted in error, as a constructor has no result. start() then refuses
        // to run because the certificate file name is empty.
        if (!d->pki->isValid() || !d->pki->issueServerCert(QStringLiteral("127.0.0.1"), &d->serverCert)
            || !d->pki->issueClientCert(QStringLiteral("quendal-test-client"), &d->clientCert))
            d->error = QStringLiteral("Testzertifikate fehlgeschlagen: ") + d->pki->errorString();
    }
}

FakeServer::~FakeServer()
{
    stop();
}

bool FakeServer::start()
{
    if (isRunning())
        return true;
    // Checked before anything is created, so a test server does not listen on an address that
    // other machines can reach.
    if (!isLoopbackHost(d->options.host)) {
        d->error = QStringLiteral("Nur Loopback-Adressen erlaubt, nicht: ") + d->options.host;
        return false;
    }
    if (d->options.tls && (!d->pki || !d->pki->isValid() || d->serverCert.certFile.isEmpty()))
        return false; // error set by the constructor

    // A peer that hangs up must not end the process while a worker writes.
    struct sigaction old{};
    // Replaces only the default action. A handler the program has installed itself stays.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
        signal(SIGPIPE, SIG_IGN);

    if (d->options.tls) {
        // Handing over the CA file makes httplib ask clients for a certificate and check it
        // against this CA.
        d->http = std::make_unique<httplib::SSLServer>(d->serverCert.certFile.toLocal8Bit().constData(),
                                                       d->serverCert.keyFile.toLocal8Bit().constData(),
                                                       d->pki->caCertFile().toLocal8Bit().constData());
    } else {
        d->http = std::make_unique<httplib::Server>();
    }
    if (!d->http->is_valid()) {
        d->error = QStringLiteral("TLS-Server konnte nicht eingerichtet werden");
        d->http.reset();
        return false;
    }
    // Only SO_REUSEADDR: httplib's default also sets SO_REUSEPORT, which would
    // let two servers share a port silently.
    d->http->set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    d->http->set_tcp_nodelay(true); // answers go out at once, not after a delayed ACK
    // A kept-alive connection occupies a worker for as long as it is open, so up to 16 connections
    // are served at the same time.
    d->http->new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Runs before httplib reads the body, which is what makes the exchange of the content type
    // effective.
    d->http->set_pre_routing_handler([](const httplib::Request &req, httplib::Response &) {
        // The request object is httplib's own non-const local.
        auto &mutableReq = const_cast<httplib::Request &>(req);
        const auto it = mutableReq.headers.find("Content-Type");
        if (it != mutableReq.headers.end()
            && startsWithCi(QByteArray::fromStdString(it->second), "multipart/form-data")) {
            // Copied first, because erase() invalidates the iterator. The substitute type keeps
            // httplib from parsing the form itself.
            const std::string original = it->second;
            mutableReq.headers.erase(it);
            mutableReq.headers.emplace("Content-Type", "application/octet-stream");
            mutableReq.headers.emplace(kParkedContentType, original);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto handler = [impl = d.get()](const httplib::Request &req, httplib::Response &res) {
        impl->serve(req, res);
    };
    auto withReader = [impl = d.get()](const httplib::Request &req, httplib::Response &res,
                                       const httplib::ContentReader &reader) {
        impl->serveWithReader(req, res, reader);
    };
    d->http->Get(".*", handler);
    d->http->Post(".*", handler);
    d->http->Put(".*", handler);
    d->http->Patch(".*", handler);
    d->http->Delete(".*", handler);
    // Registered besides the plain handlers: httplib tries the reader variants for requests that
    // carry a body, and the plain ones serve the rest.
    d->http->Post(".*", withReader);
    d->http->Put(".*", withReader);
    d->http->Patch(".*", withReader);
    d->http->Delete(".*", withReader);
    d->http->Options(".*", handler);

    const std::string host = d->options.host.toStdString();
    // After a stop the server comes back on the same port, as a real one would.
    const int wanted = d->port > 0 ? d->port : d->options.port;
    const int bound = wanted == 0 ? d->http->bind_to_any_port(host)
                                  : (d->http->bind_to_port(host, wanted) ? wanted : -1);
    if (bound <= 0) {
        d->error = QStringLiteral("Port %1 auf %2 nicht verfügbar").arg(wanted).arg(d->options.host);
        d->http.reset();
        return false;
    }
    d->port = bound;
    // Done after the bind and before the accept thread starts, so the longer queue is in place for
    // the first clients.
    widen_listen_queue(bound);
    {
        std::lock_guard lock(d->mutex);
        // Still true after an earlier stop(). Left that way, delays would end at once and stalls
        // would not wait.
        d->stopRequested = false;
    }
    httplib::Server *http = d->http.get();
    // The thread uses the raw pointer, so the server object may be deleted only after the join in
    // stop().
    d->thread = std::thread([http] { http->listen_after_bind(); });
    // stop() only works once the accept loop runs.
    for (int i = 0; i < 5000 && !http->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    d->error.clear();
    return true;
}

// Does nothing when the server is not set up, so it can be called twice and from the destructor.
// The port is kept, and start() binds to it again.
void FakeServer::stop()
{
    if (!d->http)
        return;
    {
        // The flag is set under the mutex, so a worker that is just about to wait cannot miss it.
        std::lock_guard lock(d->mutex);
        d->stopRequested = true;
    }
    d->stopping.notify_all();
    // First no new connections, then the existing ones are cut, then the join. Joining earlier
    // would wait for workers that sit on idle connections.
    d->http->stop();
    d->shutdownConnections();
    if (d->thread.joinable())
        d->thread.join();
    d->http.reset();
}

bool FakeServer::isRunning() const { return d->http && d->http->is_running(); }
QString FakeServer::errorString() const { return d->error; }
QString FakeServer::host() const { return d->options.host; }
// Stays known after stop(). Before the first start it is the configured port, which may be 0.
int FakeServer::port() const { return d->port > 0 ? d->port : d->options.port; }

QString FakeServer::baseUrl() const
{
    // An IPv6 address needs brackets in a URL, as in "[::1]", to separate it from the port.
    const QString h = d->options.host.contains(QLatin1Char(':')) ? QLatin1Char('[') + d->options.host + QLatin1Char(']')
                                                                 : d->options.host;
    return QStringLiteral("%1://%2:%3/").arg(d->options.tls ? "https" : "http", h).arg(port());
}

QString FakeServer::url(const QString &path) const
{
    // baseUrl() ends with a slash, so one at the start of path is dropped to avoid a double one.
    return baseUrl() + (path.startsWith(QLatin1Char('/')) ? path.mid(1) : path);
}

// The returned route is active at once, even before it has a reply; until then it answers with an
// empty JSON object.
Route &FakeServer::on(const QString &method, const QString &path)
{
    return d->addRoute(method, path, false);
}

Route &FakeServer::on(const QString &method, const QString &path, const Reply &reply)
{
    return on(method, path).reply(reply);
}

Route &FakeServer::on(const QString &method, const QString &path, Handler handler)
{
    return on(method, path).handle(std::move(handler));
}

Route &FakeServer::onRegex(const QString &method, const QString &pattern)
{
    return d->addRoute(method, pattern, true);
}

Route &FakeServer::onRegex(const QString &method, const QString &pattern, Handler handler)
{
    return onRegex(method, pattern).handle(std::move(handler));
}

void FakeServer::resetRoutes()
{
    d->resetRoutes();
}

QStringList FakeServer::shadowedRoutes() const
{
    return d->shadowedRoutes();
}

// Token digests with user and expiry, for keeping logins over a restart. Expired entries are left
// out.
QJsonObject FakeServer::sessions() const
{
    std::lock_guard lock(d->mutex);
    QJsonObject out;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (auto it = d->tokens.cbegin(); it != d->tokens.cend(); ++it)
        if (it->expires > now)
            out.insert(QString::fromLatin1(it.key()),
                       QJsonObject{{QStringLiteral("user"), it->user}, {QStringLiteral("expires"), it->expires}});
    return out;
}

// Adds to the existing tokens and replaces equal digests. It works although a new server has
// another signing key, because logins are looked up by digest and the signature is not consulted.
void FakeServer::restoreSessions(const QJsonObject &sessions)
{
    std::lock_guard lock(d->mutex);
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        const QJsonObject s = it.value().toObject();
        d->tokens.insert(it.key().toLatin1(), {s.value(QStringLiteral("user")).toString(),
                                               s.value(QStringLiteral("expires")).toInteger()});
    }
}

void FakeServer::setGuard(Guard guard)
{
    std::lock_guard lock(d->mutex);
    d->guard = std::move(guard);
}

void FakeServer::setObserver(Observer observer)
{
    std::lock_guard lock(d->mutex);
    d->observer = std::move(observer);
}

void FakeServer::setAnswerFilter(AnswerFilter filter)
{
    std::lock_guard lock(d->mutex);
    d->answerFilter = std::move(filter);
}

void FakeServer::answerLate(const QString &method, const QString &pattern, int ms)
{
    std::lock_guard lock(d->mutex);
    // Matched against the request path with its leading slash, unlike routes, so the slash is
    // added here when missing.
    QString p = pattern.startsWith(QLatin1Char('/')) ? pattern : QLatin1Char('/') + pattern;
    d->lateness.append({method, QRegularExpression(QRegularExpression::anchoredPattern(p)), ms});
}

void FakeServer::clearLateness()
{
    std::lock_guard lock(d->mutex);
    d->lateness.clear();
}

// Returns a copy, so the caller can go through it while new requests are logged.
QList<RecordedRequest> FakeServer::requests() const
{
    std::lock_guard lock(d->mutex);
    return d->log;
}

QList<RecordedRequest> FakeServer::requestsTo(const QString &method, const QString &path) const
{
    // Compared with the decoded path without query, so the caller passes neither escapes nor a
    // question mark.
    const QString wanted = path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
    QList<RecordedRequest> result;
    std::lock_guard lock(d->mutex);
    for (const RecordedRequest &r : d->log) {
        if (r.method.compare(method, Qt::CaseInsensitive) == 0 && r.path == wanted)
            result.append(r);
    }
    return result;
}

RecordedRequest FakeServer::lastRequest() const
{
    std::lock_guard lock(d->mutex);
    // An empty log gives a default record instead of an invalid reference.
    return d->log.isEmpty() ? RecordedRequest() : d->log.constLast();
}

int FakeServer::requestCount() const
{
    std::lock_guard lock(d->mutex);
    return int(d->log.size());
}

void FakeServer::clearLog()
{
    std::lock_guard lock(d->mutex);
    d->log.clear();
}

// Counts everything since the last clearLog(), not just what arrives during the call, so it
// returns at once when enough is there. False means the time ran out.
bool FakeServer::waitForRequests(int count, int timeoutMs) const
{
    std::unique_lock lock(d->mutex);
    return d->logChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return d->log.size() >= count; });
}

bool FakeServer::waitForRequestsTo(const QString &method, const QString &path, int count,
                                   int timeoutMs) const
{
    const QString wanted = path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
    std::unique_lock lock(d->mutex);
    return d->logChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        int n = 0;
        for (const RecordedRequest &r : d->log)
            n += r.method.compare(method, Qt::CaseInsensitive) == 0 && r.path == wanted;
        return n >= count;
    });
}

void FakeServer::addUser(const QString &username, const QString &password, const QJsonObject &record)
{
    QJsonObject rec = record;
    // The record is sent out by the user route, so a password in it is removed. Adding a name
    // again replaces both password and record.
    rec.remove(QStringLiteral("password"));
    if (!rec.contains(QStringLiteral("username")))
        rec.insert(QStringLiteral("username"), username);
    std::lock_guard lock(d->mutex);
    d->users.insert(username, {password, rec});
}

QJsonObject FakeServer::userRecord(const QString &username) const
{
    std::lock_guard lock(d->mutex);
    return d->users.value(username).record;
}

// Creates a login without a password check, and the user need not exist. A negative lifetime means
// the default.
QString FakeServer::issueToken(const QString &username, int lifetimeSeconds)
{
    std::lock_guard lock(d->mutex);
    return d->issueTokenLocked(username, lifetimeSeconds);
}

// Affects tokens issued from now on; existing ones keep their expiry.
void FakeServer::setTokenLifetime(int seconds)
{
    std::lock_guard lock(d->mutex);
    d->tokenLifetime = seconds;
}

void FakeServer::expireTokens()
{
    std::lock_guard lock(d->mutex);
    // Forgets the tokens instead of changing their expiry. Either way the next request with one
    // gets the 401 answer.
    d->tokens.clear();
}

bool FakeServer::isAuthorized(const RecordedRequest &request) const
{
    return !authorizedUser(request).isEmpty();
}

QString FakeServer::authorizedUser(const RecordedRequest &request) const
{
    std::lock_guard lock(d->mutex);
    return d->authorizedUserLocked(request);
}

// Reads the middle part of a token without checking signature or expiry. Anything that does not
// have three parts or valid base64 gives an empty object.
QJsonObject FakeServer::tokenClaims(const QString &token)
{
    const QStringList parts = token.split(QLatin1Char('.'));
    if (parts.size() != 3)
        return {};
    const auto decoded = QByteArray::fromBase64Encoding(
        parts.at(1).toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    if (!decoded)
        return {};
    return QJsonDocument::fromJson(*decoded).object();
}

bool FakeServer::isTls() const { return d->options.tls; }
// Empty without TLS, as there is no CA to sign with.
QByteArray FakeServer::signCsr(const QByteArray &csrPem, int days)
{
    return d->pki ? d->pki->signRequest(csrPem, days) : QByteArray();
}

QString FakeServer::caCertFile() const { return d->pki ? d->pki->caCertFile() : QString(); }
QString FakeServer::clientCertFile() const { return d->clientCert.certFile; }
QString FakeServer::clientKeyFile() const { return d->clientCert.keyFile; }

// With signedByTestCa false the certificate comes from a second CA that the server was not given,
// for testing refusals. Without TLS the returned file names are empty.
CertFiles FakeServer::issueClientCert(const QString &commonName, bool signedByTestCa)
{
    CertFiles files;
    if (!d->tlsDir)
        return files;
    if (signedByTestCa) {
        if (d->pki)
            d->pki->issueClientCert(commonName, &files);
        return files;
    }
    // Created on first use and kept, so later foreign certificates share one issuer. Its own
    // subfolder keeps its files apart from those of the real test CA.
    if (!d->foreignPki) {
        const QString dir = d->tlsDir->filePath(QStringLiteral("foreign"));
        QDir().mkpath(dir);
        d->foreignPki = std::make_unique<TestPki>(dir, QStringLiteral("Fremde Test-CA"));
    }
    d->foreignPki->issueClientCert(commonName, &files);
    return files;
}

// Raises the number of connections that may wait to be accepted. httplib does not hand out its
// listening socket, so it is searched among the process's descriptors by port.
void widen_listen_queue(int port)
{
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString& name : fds) {
        const int fd = name.toInt();
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            continue;
        int bound_port = -1;
        if (addr.ss_family == AF_INET)
            bound_port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
        else if (addr.ss_family == AF_INET6)
            bound_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
        int listening = 0;
        socklen_t flag_len = sizeof listening;
        // Accepted connections have the same local port as the listener, so the port alone is not
        // enough. Calling listen() again on a listening socket just changes its queue length.
        if (bound_port == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_len) == 0 && listening)
            ::listen(fd, 128);
    }
}

} // namespace quendal::test
