#include "PeerSocket.h"

#include <QHostAddress>

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QString peerNameOf(int fd)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return QStringLiteral("?");
    QHostAddress host(reinterpret_cast<const sockaddr*>(&address));
    const in_port_t port = address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                                         : reinterpret_cast<const sockaddr_in&>(address).sin_port;
    return host.toString() + u':' + QString::number(ntohs(port));
}

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

PeerSocket::PeerSocket(int fd, SocketPoll& poll, QObject* parent)
    : QObject(parent)
    , m_fd(fd)
    , m_poll(poll)
    , m_peer(peerNameOf(fd))
{
    // Each write leaves at once in its own segment, so that split and batched
    // replies reach the client in the shape asked for.
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_interest = EPOLLIN;
    if (!m_poll.watch(m_fd, this, m_interest)) closeDescriptor(); // the kernel's watch limit: the owner sees it closed
}

PeerSocket::~PeerSocket()
{
    closeDescriptor();
}

void PeerSocket::setReading(bool on)
{
    m_reading = on;
    updateInterest();
}

void PeerSocket::readNow()
{
    if (isOpen() && (m_interest & EPOLLIN)) readOnce();
}

void PeerSocket::write(const QByteArray& bytes)
{
    if (!isOpen() || bytes.isEmpty()) return;
    m_out += bytes;
    if (!m_sendAsked && !m_waitingToWrite) {
        m_sendAsked = true;
        m_poll.afterPass(this);
    }
}

void PeerSocket::close()
{
    closeDescriptor();
}

void PeerSocket::reset()
{
    if (!isOpen()) return;
    const linger noLinger{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    closeDescriptor();
}

void PeerSocket::ready(std::uint32_t events)
{
    if (!isOpen()) return; // closed earlier in this pass
    if (events & EPOLLOUT) sendQueued();
    if (!isOpen()) return;
    if (m_interest & EPOLLIN) {
        // An error or hang-up is read as such: recv() says which.
        if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) readOnce();
    } else if (events & (EPOLLERR | EPOLLHUP)) {
        // Reported whether asked for or not: while not reading, the broken
        // connection would be reported again at every pass.
        fail();
    }
}

void PeerSocket::passEnded()
{
    m_sendAsked = false;
    if (!m_waitingToWrite) sendQueued();
}

void PeerSocket::readOnce()
{
    // One thread: every connection reads into the same buffer, and the
    // receiver takes what it keeps during the call.
    static char buffer[readBudget];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n > 0) {
        emit received(QByteArrayView(buffer, n));
    } else if (n == 0) {
        m_readEnded = true;
        updateInterest(); // end of input stays readable: it would be reported at every pass
        emit readEnded();
    } else if (!wouldBlock(errno)) {
        fail();
    }
}

void PeerSocket::sendQueued()
{
    if (!isOpen() || m_out.isEmpty()) return;
    const ssize_t n = ::send(m_fd, m_out.constData(), static_cast<size_t>(m_out.size()), MSG_NOSIGNAL);
    if (n < 0) {
        if (!wouldBlock(errno)) {
            fail();
            return;
        }
        m_waitingToWrite = true;
        updateInterest();
        return;
    }
    m_out.remove(0, n);
    m_waitingToWrite = !m_out.isEmpty();
    updateInterest();
    emit bytesWritten(n);
}

void PeerSocket::updateInterest()
{
    if (!isOpen()) return;
    const std::uint32_t wanted = (m_reading && !m_readEnded ? EPOLLIN : 0u) | (m_waitingToWrite ? EPOLLOUT : 0u);
    if (wanted == m_interest) return;
    m_interest = wanted;
    m_poll.change(m_fd, this, wanted);
}

void PeerSocket::fail()
{
    closeDescriptor();
    emit failed();
}

void PeerSocket::closeDescriptor()
{
    if (!isOpen()) return;
    m_poll.forget(m_fd, this);
    m_out.clear();
    ::close(m_fd);
    m_fd = -1;
}
