#pragma once
// A private Dovecot on loopback ports for the IMAP tests: its own
// configuration, state and (unless told otherwise) mail folders in a
// temporary folder, TLS with a TestPki certificate. Nothing of the system's
// Dovecot service is used.
#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace quendal::test {

class TestPki;

class Dovecot {
public:
    struct Options {
        bool fs_layout = false; // LAYOUT=fs ("/"), else Maildir++ (".")
        bool ssl = true;        // false: no TLS at all, so no STARTTLS
        QString capability;     // imap_capability when set ("IMAP4rev1 ...")
        bool plaintext_auth = true; // false: no login before TLS (disable_plaintext_auth)
        bool debug_log = false;     // mail_debug: the log names each opened mailbox
        // Ports asked for (a restarted demo keeps its account's port); free
        // ones instead when they are taken. 0: free ones.
        quint16 imap_port = 0, imaps_port = 0;
        // The users' mail homes below this folder, which outlives the
        // server (a demo's mailbox); empty: below the temporary folder.
        QString home_dir = QString();
    };
    explicit Dovecot(const Options& options);
    ~Dovecot();

    bool start();
    QString error() const { return error_; }
    static bool available();

    quint16 imap_port() const { return imap_port_; }   // plain and STARTTLS
    quint16 imaps_port() const { return imaps_port_; } // TLS from the first byte
    QString ca_file() const { return ca_file_; }
    // The server certificate (127.0.0.1) and its key, for a peer on the same CA.
    QString cert_file() const { return cert_file_; }
    QString key_file() const { return key_file_; }
    // Dovecot's own log (login lines name "TLS" for encrypted sessions).
    QByteArray log() const;

    // An account record for the test user.
    QJsonObject account(const QString& encryption, const QString& host = "127.0.0.1") const;

    // A session of its own (plain, on imap_port) for setting up and checking.
    class Session {
    public:
        explicit Session(quint16 port);
        ~Session();
        bool ok() const { return ok_; }
        // Sends a tagged command (literals as {n+}) and returns every line up
        // to the tagged one.
        QByteArray run(const QByteArray& command, const QByteArray& literal = {});
        bool append(const QString& folder, const QByteArray& message, const QByteArray& flags = {});
        // Pipelined APPENDs of many messages.
        bool append_many(const QString& folder, const QList<QByteArray>& messages);

    private:
        struct Impl;
        std::unique_ptr<Impl> d;
        bool ok_ = false;
        int tag_ = 0;
    };

    static constexpr const char* kUser = "anna";
    static constexpr const char* kPassword = "geheim";

private:
    bool start_once(bool preferred);

    Options opt_;
    QTemporaryDir dir_;
    std::unique_ptr<TestPki> pki_;
    QProcess process_;
    quint16 imap_port_ = 0, imaps_port_ = 0;
    QString ca_file_, cert_file_, key_file_;
    QString error_;
};

} // namespace quendal::test
