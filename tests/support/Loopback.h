#pragma once
// Ports on 127.0.0.1 for the tests, without a race between choosing one and
// using it.

#include <QList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

// A port on 127.0.0.1 held by this process: a socket bound to it (port 0,
// read back) that never listens. A connect there is refused; no other
// program is given it for a port 0 of its own, nor can bind it without
// SO_REUSEADDR; but a server the test starts there (the simulated device,
// Mosquitto, QTcpServer, which all set SO_REUSEADDR) can take it. Held
// until the test program ends.
inline quint16 heldPort()
{
    struct Holder {
        int fd = -1;
        ~Holder()
        {
            if (fd >= 0) ::close(fd);
        }
    };
    static QList<std::shared_ptr<Holder>> held;
    auto holder = std::make_shared<Holder>();
    holder->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (holder->fd < 0 || ::setsockopt(holder->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0
        || ::bind(holder->fd, reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::getsockname(holder->fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    held << holder;
    return ntohs(address.sin_port);
}
