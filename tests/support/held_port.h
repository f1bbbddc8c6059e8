#pragma once
// A port held while the object lives: bound on 127.0.0.1 and never
// listening. The system gives a bound port to no other program (neither to
// a bind asking for any port nor to an outgoing connection), a connection
// to 127.0.0.1 on it is refused, and fake servers on the other loopback
// aliases share it. A port found free and let go could be taken by another
// test before it is used, so a "closed port" is held this way.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quendal::test {

class HeldPort {
public:
    HeldPort()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
            && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~HeldPort()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    // 0 when the system gave no port.
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace quendal::test
