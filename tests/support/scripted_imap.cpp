/*
 * Runs a TCP listener on loopback whose acceptor thread gives each connection a thread of its own,
 * and that thread runs the script on a Session. start() binds and begins accepting; the destructor
 * stops and joins the threads before it closes a descriptor. A Session cuts the byte stream into
 * lines in read_line, which also logs them to one list shared by the connections, and serve() is a
 * command loop built on read_line and send.
 */
#include "tests/support/scripted_imap.h"

#include <QMutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace quendal::test {

struct ScriptedImapServer::Impl {
    Script script;
    int listen_fd = -1;
    quint16 port = 0;
    std::atomic<bool> down{false};
    std::atomic<int> connections{0};
    std::thread acceptor;
    // Guards fds, sessions and received; the flag and the counter are atomic and can be read
    // without it.
    mutable QMutex lock;
    std::vector<std::thread> sessions;
    std::vector<int> fds;
    QList<QByteArray> received;
};

ScriptedImapServer::ScriptedImapServer(Script script) : d(std::make_unique<Impl>())
{
    d->script = std::move(script);
}

ScriptedImapServer::~ScriptedImapServer()
{
    // The order matters: once the acceptor is joined, no new descriptor or session can appear, so
    // the lists walked below are final.
    d->down = true;
    if (d->listen_fd >= 0)
        ::shutdown(d->listen_fd, SHUT_RDWR);
    if (d->acceptor.joinable())
        d->acceptor.join();
    {
        QMutexLocker g(&d->lock);
        // Shutting a socket down wakes a session blocked in poll or recv, so the joins below need
        // not wait for its time-out.
        for (int fd : d->fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : d->sessions)
        if (t.joinable())
            t.join();
    // Closed only after the joins: a number closed earlier could be reused by the system while a
    // session still held it.
    for (int fd : d->fds)
        ::close(fd);
    if (d->listen_fd >= 0)
        ::close(d->listen_fd);
}

bool ScriptedImapServer::start()
{
    d->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(d->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zero-initialised, so the port is 0 and the system picks a free one; getsockname below reads
    // back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failure here leaves the acceptor unstarted and the socket to the destructor.
    if (::bind(d->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(d->listen_fd, 16) != 0)
        return false;
    socklen_t len = sizeof a;
    ::getsockname(d->listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    d->port = ntohs(a.sin_port);
    d->acceptor = std::thread([this] {
        while (!d->down) {
            pollfd p{d->listen_fd, POLLIN, 0};
            // The 100 ms limit makes the loop look at the down flag again even when nobody
            // connects.
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int fd = ::accept(d->listen_fd, nullptr, nullptr);
            if (fd < 0)
                continue;
            QMutexLocker g(&d->lock);
            d->fds.push_back(fd);
            // Post-increment: the first connection gets index 0 while the counter already says 1.
            const int index = d->connections++;
            d->sessions.emplace_back([this, fd, index] {
                Session s;
                s.fd_ = fd;
                s.index_ = index;
                s.server_ = this;
                // Sessions share this one script object and may run it at the same time, so state
                // it captures needs its own protection.
                d->script(s);
                ::shutdown(fd, SHUT_RDWR);
            });
        }
    });
    return true;
}

quint16 ScriptedImapServer::port() const
{
    return d->port;
}

int ScriptedImapServer::connections() const
{
    return d->connections;
}

QList<QByteArray> ScriptedImapServer::received() const
{
    QMutexLocker g(&d->lock);
    return d->received;
}

bool ScriptedImapServer::Session::send(const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd_, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool ScriptedImapServer::Session::read_line(QByteArray* line, int timeout_ms)
{
    int waited = 0;
    for (;;) {
        // The buffer is searched before any wait, since one recv can bring several lines. With "a1
        // NOOP\r\na2 LO" buffered, i is 7: "a1 NOOP" is returned, 9 bytes go, and "a2 LO" waits
        // for its rest.
        const qsizetype i = buf_.indexOf("\r\n");
        if (i >= 0) {
            *line = buf_.left(i);
            buf_.remove(0, i + 2);
            QMutexLocker g(&server_->d->lock);
            server_->d->received.append(*line);
            return true;
        }
        if (server_->d->down || waited >= timeout_ms)
            return false;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, 50);
        // Time is counted in poll rounds of 50, so the default 5000 allows 100 rounds.
        waited += 50;
        if (r <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buf_.append(chunk, n);
    }
}

void ScriptedImapServer::Session::serve(
    const std::function<Answer(Session&, const QByteArray&, const QByteArray&, const QByteArray&)>& other)
{
    const QByteArray caps = server_->capabilities;
    if (!send("* OK [CAPABILITY " + caps + "] scripted ready\r\n"))
        return;
    QByteArray line;
    while (read_line(&line, 20000)) {
        const QList<QByteArray> words = line.split(' ');
        // A line without a second word has no command to answer and is skipped silently.
        if (words.size() < 2)
            continue;
        const QByteArray tag = words.at(0);
        const QByteArray cmd = words.at(1).toUpper();
        // The 2 stands for the two spaces around the command. For "a1 NOOP" the start is 2 + 4 + 2
        // = 8, past the 7 bytes of the line, which gives empty arguments.
        const QByteArray args = line.mid(tag.size() + cmd.size() + 2);
        const Answer a = other ? other(*this, tag, cmd, args) : Answer::Default;
        if (a == Answer::Close)
            return;
        if (a == Answer::Done)
            continue;
        if (cmd == "CAPABILITY") {
            send("* CAPABILITY " + caps + "\r\n" + tag + " OK done\r\n");
        } else if (cmd == "LOGIN") {
            // Only the quoted form with a single space matches. User and password are read here
            // without the lock, so set them before a client connects.
            const QByteArray want = '"' + server_->user + "\" \"" + server_->password + '"';
            send(args == want ? tag + " OK [CAPABILITY " + caps + "] Logged in\r\n"
                              : tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
        } else if (cmd == "NOOP" || cmd == "CLOSE") {
            send(tag + " OK done\r\n");
        } else if (cmd == "EXAMINE" || cmd == "SELECT") {
            send("* 3 EXISTS\r\n* 0 RECENT\r\n" + tag + " OK [READ-ONLY] done\r\n");
        } else if (cmd == "LOGOUT") {
            send("* BYE bye\r\n" + tag + " OK done\r\n");
            return;
        } else {
            send(tag + " BAD unknown\r\n");
        }
    }
}

} // namespace quendal::test
