#pragma once
// A scripted IMAP peer on a loopback port for tests: every connection runs
// the script on its own thread over a blocking socket. The helpers answer
// the usual commands; the script decides the rest.
#include <QByteArray>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

namespace quendal::test {

class ScriptedImapServer {
public:
    class Session {
    public:
        int index() const { return index_; } // 0 for the first connection
        bool send(const QByteArray& bytes);
        // One line without CRLF; false on close, shutdown or time-out.
        bool read_line(QByteArray* line, int timeout_ms = 5000);
        // Greeting, then each command goes first to `other` (tag,
        // upper-case command, arguments); what it leaves to the default
        // gets the usual answer: CAPABILITY, LOGIN (checked against the
        // server's user), NOOP, EXAMINE/SELECT (every name exists), CLOSE,
        // LOGOUT, else BAD.
        enum class Answer { Default, Done, Close };
        void serve(const std::function<Answer(Session&, const QByteArray& tag, const QByteArray& command,
                                              const QByteArray& args)>& other = {});

    private:
        friend class ScriptedImapServer;
        int fd_ = -1;
        int index_ = 0;
        ScriptedImapServer* server_ = nullptr;
        QByteArray buf_;
    };
    using Script = std::function<void(Session&)>;

    explicit ScriptedImapServer(Script script);
    ~ScriptedImapServer();
    ScriptedImapServer(const ScriptedImapServer&) = delete;
    ScriptedImapServer& operator=(const ScriptedImapServer&) = delete;

    bool start();
    quint16 port() const;
    int connections() const;
    // Every line the peer received, in order, across connections.
    QList<QByteArray> received() const;

    QByteArray user = "anna", password = "geheim";
    QByteArray capabilities = "IMAP4rev1 IDLE LITERAL+";

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace quendal::test
