#pragma once
// Plain sockets on 127.0.0.1 for the tests: a port where nothing listens,
// and a listener that reads only when told, for a device that stops reading.

#include <QTcpServer>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A port on 127.0.0.1 that was free a moment ago: nothing listens there,
// so a connect is refused, and a server of the test may take it.
inline quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    return probe.serverPort(); // closed again when probe goes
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

class RawListener {
public:
    // A small receive buffer makes a peer that does not read fill it soon.
    explicit RawListener(int receiveBuffer = 0)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
    {
        if (receiveBuffer > 0) ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

    quint16 port() const { return m_port; }
    // The connection accept() took, for a test to write to and read from itself.
    int peer() const { return m_peer; }

    // The connection that came, within 5 s; false when none did.
    bool accept()
    {
        return QTest::qWaitFor([&] { return (m_peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; }, 5000);
    }

    // Reads what has come and goes on reading until 100 ms pass without more.
    QByteArray drain()
    {
        QByteArray got;
        for (int round = 0, idle = 0; round < 20000 && idle < 20; ++round) {
            char buffer[65536];
            const ssize_t n = ::recv(m_peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buffer, n);
                idle = 0;
            } else {
                QTest::qWait(5);
                ++idle;
            }
        }
        return got;
    }

private:
    int m_fd;
    int m_peer = -1;
    quint16 m_port = 0;
};
