#pragma once
// In-process fake of the practice server for tests and the demo: scripted
// routes on a loopback port, a log of every request, users with bearer
// tokens and an optional TLS mode that requires a client certificate.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace quendal::test {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;
using QueryItems = QList<QPair<QString, QString>>;

// One part of a multipart/form-data body, in the order sent.
struct MultipartPart {
    QString name;
    QString filename;        // empty for a plain field
    bool hasFilename = false; // the part carried a filename parameter
    QByteArray contentType;  // empty when the part carried none
    HeaderList headers;
    QByteArray data;
};

// What the server received, decoded once for the tests.
struct RecordedRequest {
    QString method;
    QString path;          // percent-decoded, with leading "/"
    QByteArray rawPath;    // as sent
    QByteArray rawQuery;   // after "?", as sent
    QueryItems query;      // decoded, in the order sent
    HeaderList headers;
    QByteArray body;
    QJsonDocument json;    // set when the content type names JSON and the body parsed
    bool jsonValid = false;
    QueryItems form;       // x-www-form-urlencoded fields
    QList<MultipartPart> parts;
    bool tls = false;
    bool clientCertPresented = false;
    QString clientCertSubject;    // RFC 2253 form
    QString clientCertCommonName;
    QString remoteAddress;
    int localPort = 0;
    QStringList captures;  // groups of the matched regex route

    QByteArray header(const QByteArray &name) const; // case-insensitive, first one
    bool hasHeader(const QByteArray &name) const;
    QByteArray contentType() const { return header("Content-Type"); }
    QString queryValue(const QString &key) const;
    bool hasQuery(const QString &key) const;
    QString formValue(const QString &key) const;
    bool hasForm(const QString &key) const;
    const MultipartPart *part(const QString &name) const; // first part of that name
    QJsonObject jsonObject() const { return json.object(); }
    QString bearerToken() const; // empty without "Authorization: Bearer"
};

// A scripted answer.
struct Reply {
    int status = 200;
    HeaderList headers;
    QByteArray body;
    QByteArray contentType;   // empty: no Content-Type header
    int delayMs = 0;          // wait before answering
    bool drop = false;        // close the connection without answering
    qsizetype truncateAt = -1; // announce the full length, send this many bytes, close

    static Reply json(const QJsonValue &value, int status = 200); // objects, arrays, scalars
    static Reply raw(const QByteArray &body, const QByteArray &contentType = "application/octet-stream",
                     int status = 200);
    static Reply text(const QString &text, int status = 200);
    static Reply empty(int status = 204);
    static Reply error(int status, const QString &detail); // {"detail": detail}
    static Reply redirect(const QString &url, int status = 302);
    static Reply dropConnection();

    [[nodiscard]] Reply withHeader(const QByteArray &name, const QByteArray &value) const;
    [[nodiscard]] Reply withDelay(int ms) const;
    [[nodiscard]] Reply truncatedAt(qsizetype bytes) const;
};

using Handler = std::function<Reply(const RecordedRequest &)>;

class FakeServer;
namespace detail {
struct FakeServerImpl;
}

// A route of a FakeServer; returned by FakeServer::on/onRegex, owned by the
// server, safe to change while the server runs.
class Route {
public:
    Route &query(const QString &key, const QString &value); // required query item
    Route &queryPresent(const QString &key);
    Route &reply(const Reply &reply);
    Route &sequence(const QList<Reply> &replies); // one per call, the last repeats
    Route &handle(Handler handler);
    Route &requireAuth(bool on = true); // 401 without a valid issued token
    int hits() const;                    // calls answered by this route

    ~Route();
    Route(const Route &) = delete;
    Route &operator=(const Route &) = delete;

private:
    friend struct detail::FakeServerImpl;
    struct Data;
    Route(detail::FakeServerImpl *server, std::unique_ptr<Data> data);
    detail::FakeServerImpl *m_server;
    std::unique_ptr<Data> d;
};

struct CertFiles {
    QString certFile;
    QString keyFile;
};

class FakeServer {
public:
    struct Options {
        QString host = QStringLiteral("127.0.0.1"); // loopback only
        int port = 0;                               // 0 picks a free port
        bool tls = false;                           // https, client certificate required
    };

    FakeServer();
    explicit FakeServer(const Options &options);
    ~FakeServer();
    FakeServer(const FakeServer &) = delete;
    FakeServer &operator=(const FakeServer &) = delete;

    bool start(); // false (see errorString) for a non-loopback host, a taken port, TLS failure
    void stop();
    bool isRunning() const;
    QString errorString() const;

    QString host() const;
    int port() const;
    QString baseUrl() const;                // "http[s]://<host>:<port>/"
    QString url(const QString &path) const; // baseUrl() + path (a leading "/" is dropped)

    // Routes: paths and patterns are written like the client's endpoints,
    // with or without the leading "/"; matched against the decoded path.
    // A query in an exact path ("faxes?direction=inbound") is required like
    // Route::query. Method "" or "*" matches any; a GET route also answers
    // HEAD. Later routes win over earlier ones and over the defaults. A route
    // without reply or handler answers 200 {}. Handlers run on a server
    // thread. The returned Route stays valid until resetRoutes() or the
    // server's end.
    Route &on(const QString &method, const QString &path);
    Route &on(const QString &method, const QString &path, const Reply &reply);
    Route &on(const QString &method, const QString &path, Handler handler);
    Route &onRegex(const QString &method, const QString &pattern); // full match
    Route &onRegex(const QString &method, const QString &pattern, Handler handler);
    void resetRoutes(); // drops every scripted route, keeps the defaults

    // Request log (every request, matched or not, recorded when received,
    // before any delay). requestsTo compares the path only.
    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requestsTo(const QString &method, const QString &path) const;
    RecordedRequest lastRequest() const; // default-constructed when none
    int requestCount() const;
    void clearLog();
    bool waitForRequests(int count, int timeoutMs = 5000) const;
    bool waitForRequestsTo(const QString &method, const QString &path, int count,
                           int timeoutMs = 5000) const;

    // Users and tokens. The default "POST login" answers a JWT for a known
    // user; "GET username/<name>" answers the user's record (token required).
    void addUser(const QString &username, const QString &password, const QJsonObject &record = {});
    QJsonObject userRecord(const QString &username) const; // empty when unknown
    QString issueToken(const QString &username, int lifetimeSeconds = -1);
    void setTokenLifetime(int seconds); // for later tokens; default 3600
    void expireTokens();                // every issued token becomes invalid
    bool isAuthorized(const RecordedRequest &request) const;
    QString authorizedUser(const RecordedRequest &request) const; // empty without a valid token
    static QJsonObject tokenClaims(const QString &token);          // payload, unverified

    // TLS mode: files of the test CA and of a client certificate it signed.
    bool isTls() const;
    QString caCertFile() const;
    QString clientCertFile() const;
    QString clientKeyFile() const;
    // Another client certificate; signedByTestCa = false gives one from a
    // CA the server does not trust.
    CertFiles issueClientCert(const QString &commonName, bool signedByTestCa = true);

private:
    std::unique_ptr<detail::FakeServerImpl> d;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(const QString &host);

} // namespace quendal::test
