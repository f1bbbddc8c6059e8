#pragma once
// In-process fake of an Exchange Web Services endpoint for tests: NTLM
// (NTLMv2 proofs checked against the user's password) per connection, a
// scripted mailbox, answers by SOAP operation, a request log and injected
// delays, SOAP errors and dropped connections. Plain or TLS (TestPki).

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace quendal::test {

class FakeEws {
public:
    struct Options {
        bool tls = false;
        QStringList dnsNames; // extra names in the server certificate
        bool allowBasic = false;
        // How long an idle connection (and its NTLM login) is kept; stop()
        // waits as long for a client that holds one open.
        int keepAliveSeconds = 60;
        // The port wanted (a restarted peer keeps its address); 0, or taken
        // meanwhile: a free one.
        int port = 0;
    };

    struct Attachment {
        QString name;
        QString contentType;
        QByteArray content;
    };
    using Address = QPair<QString, QString>; // name, address

    struct Item {
        QString id;     // set by addItem when empty
        QString folderId;
        QString kind = QStringLiteral("Message"); // or CalendarItem, Contact, MeetingRequest ...
        QString subject;
        Address from;
        QList<Address> to, cc, bcc;
        QString received; // ISO text as the server writes it
        bool isRead = false;
        QString importance = QStringLiteral("Normal");
        QString body;
        QString bodyType = QStringLiteral("Text");
        QString internetMessageId;
        QList<Attachment> attachments;
        // calendar items
        QString start, end, location;
        bool isAllDay = false;
        Address organizer;
        QList<Address> required, optional;
    };

    struct Folder {
        QString id, parentId, name, folderClass, distinguished;
    };

    // One HTTP request as received.
    struct Logged {
        QString method;
        QString path;
        QString operation; // first element of the SOAP body, empty otherwise
        QByteArray body;
        QByteArray authorization; // the header as sent (tests only)
        bool authenticated = false; // the request was served as logged in
        int remotePort = 0;
        QStringList mailboxes; // EmailAddress values of DistinguishedFolderIds
    };

    // A raw answer for paths other than the EWS endpoint (autodiscovery).
    struct Raw {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "text/xml; charset=utf-8";
        QList<QPair<QByteArray, QByteArray>> headers;
        bool requireAuth = true;
    };

    FakeEws();
    explicit FakeEws(const Options &options);
    ~FakeEws();

    bool start();
    void stop();
    QString errorString() const;
    int port() const;
    QString baseUrl() const;  // "http[s]://127.0.0.1:<port>"
    QString endpoint() const; // baseUrl() + "/EWS/Exchange.asmx"
    QString caCertFile() const; // TLS mode

    void addUser(const QString &email, const QString &password, const QString &displayName = {});

    // The mailbox: root, "Top of Information Store" and the well-known
    // folders are there from the start.
    QString rootId() const;
    QString folderId(const QString &distinguished) const; // "inbox", "msgfolderroot", ...
    QString addFolder(const QString &name, const QString &parentId,
                      const QString &folderClass = QStringLiteral("IPF.Note"));
    QString addItem(Item item);
    QList<Folder> folders() const;
    QList<Item> items(const QString &folderId = {}) const; // all when empty
    bool hasItem(const QString &id) const;
    Item item(const QString &id) const;
    // Messages sent by CreateItem, in order.
    QList<Item> sent() const;

    // Injection, by SOAP operation ("" for every one). `times` < 0: always.
    void setDelay(const QString &operation, int ms);
    void failOperation(const QString &operation, const QString &responseCode, int times = -1);
    void faultOperation(const QString &operation, int times = -1); // HTTP 500 with a SOAP fault
    void dropOperation(const QString &operation, int times = -1);  // the connection ends mid-answer
    void clearInjections();

    void onPath(const QString &method, const QString &path, const Raw &reply);

    QList<Logged> requests() const;
    int count(const QString &operation) const; // SOAP requests of that operation
    void clearLog();

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

// The NTLM pieces, for the fake and its own check.
namespace ntlm {
QByteArray ntHash(const QString &password); // MD4 of UTF-16LE
QByteArray hmacMd5(const QByteArray &key, const QByteArray &data);
} // namespace ntlm

} // namespace quendal::test
