#pragma once
// Plain sockets on 127.0.0.1 for the tests: a port of the test's own, and a
// listener for tests that play the device themselves, step by step, without
// an event loop. A device with a script of its own is FakeDevice.h.

#include <QList>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

// A port on 127.0.0.1 held by this test program until it ends: a socket
// bound to it (port 0, read back) that never listens, so there is no race
// between choosing the port and using it. A connect there is refused; no
// other program is given it for a port 0 of its own, nor can bind it
// without SO_REUSEADDR; a server the test starts there (the simulated
// device, Mosquitto, QTcpServer, which all set SO_REUSEADDR) can take it.
inline quint16 freePort()
{
    struct Holder {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ~Holder()
        {
            if (fd >= 0) ::close(fd);
        }
    };
    static QList<std::shared_ptr<Holder>> held;
    auto holder = std::make_shared<Holder>();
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

// 127.0.0.1:port, for a test's own connect().
inline sockaddr_in loopbackAddress(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A listening socket on a port 0 of its own; the test reads and writes the
// accepted connection itself.
class RawListener {
public:
    RawListener()
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address = loopbackAddress(0);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(m_fd, 1) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~RawListener()
    {
        if (m_peer >= 0) ::close(m_peer);
        ::close(m_fd);
    }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    quint16 port() const { return m_port; }
    // The connection accept() took, for a test to write to and read from itself.
    int peer() const { return m_peer; }

    // The connection that came, within 5 s; false when none did.
    bool accept()
    {
        return QTest::qWaitFor([&] { return (m_peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; }, 5000);
    }

private:
    int m_fd;
    int m_peer = -1;
    quint16 m_port = 0;
};
