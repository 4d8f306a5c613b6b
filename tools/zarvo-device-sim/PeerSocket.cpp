#include "PeerSocket.h"

#include <QHostAddress>

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Bytes taken from the kernel per notification. Small enough that the replies
// to one read overshoot the bound on unsent replies by little.
constexpr qsizetype readChunk = 16 * 1024;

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

} // namespace

PeerSocket::PeerSocket(int fd, QObject* parent)
    : QObject(parent)
    , m_fd(fd)
    , m_peer(peerNameOf(fd))
    , m_readNotifier(fd, QSocketNotifier::Read, this)
    , m_writeNotifier(fd, QSocketNotifier::Write, this)
{
    // Each write leaves at once in its own segment, so that split and batched
    // replies reach the client in the shape asked for.
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_writeNotifier.setEnabled(false);
    connect(&m_readNotifier, &QSocketNotifier::activated, this, &PeerSocket::onReadable);
    connect(&m_writeNotifier, &QSocketNotifier::activated, this, &PeerSocket::onWritable);
}

PeerSocket::~PeerSocket()
{
    closeDescriptor();
}

void PeerSocket::setReading(bool on)
{
    m_readNotifier.setEnabled(on && !m_readEnded && isOpen());
}

void PeerSocket::write(const QByteArray& bytes)
{
    if (!isOpen() || bytes.isEmpty()) return;
    m_out += bytes;
    m_writeNotifier.setEnabled(true);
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

void PeerSocket::onReadable()
{
    QByteArray bytes(readChunk, Qt::Uninitialized);
    const ssize_t n = ::recv(m_fd, bytes.data(), static_cast<size_t>(bytes.size()), 0);
    if (n > 0) {
        bytes.truncate(n);
        emit received(bytes);
    } else if (n == 0) {
        m_readEnded = true;
        m_readNotifier.setEnabled(false); // end of input stays readable: it would fire for ever
        emit readEnded();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        closeDescriptor();
        emit failed();
    }
}

void PeerSocket::onWritable()
{
    const ssize_t n = ::send(m_fd, m_out.constData(), static_cast<size_t>(m_out.size()), MSG_NOSIGNAL);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            closeDescriptor();
            emit failed();
        }
        return;
    }
    m_out.remove(0, n);
    if (m_out.isEmpty()) m_writeNotifier.setEnabled(false);
    emit bytesWritten(n);
}

void PeerSocket::closeDescriptor()
{
    if (!isOpen()) return;
    m_readNotifier.setEnabled(false);
    m_writeNotifier.setEnabled(false);
    m_out.clear();
    ::close(m_fd);
    m_fd = -1;
}
