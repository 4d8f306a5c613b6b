#include "platform/ClientSocket.h"

#include "platform/ZeroWindowWatch.h"
#include "zarvo/Escape.h"
#include "zarvo/SocketOptions.h"

#include <QSocketNotifier>
#include <QThread>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string socketMessage(const char* text, int number, const char* call)
{
    return std::string("Socket error: ") + text + " (" + std::to_string(number) + "), on API '" + call + "'";
}

// A report about an attempt names the address as it was typed, so that a
// stray blank or an invisible character shows.
std::string attemptMessage(const char* text, int number, const char* call, const QString& host)
{
    return socketMessage(text, number, call) + ", for the address '" + escaped(host.toUtf8().toStdString()) + "'";
}

// errno values that are the outcome of an attempt rather than a reason it
// could not start: they are reported like a connect that fails later.
bool isConnectOutcome(int error)
{
    return error == ECONNREFUSED || error == ENETUNREACH || error == EHOSTUNREACH || error == ETIMEDOUT;
}

constexpr std::size_t longestRead = 64 * 1024;
// What waits for a device that does not read. Past it, lines are dropped
// whole, so that polling cannot pile up without bound.
constexpr std::size_t longestUnsent = 64 * 1024;

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int resolve(const QByteArray& name, int flags, std::uint32_t& address, int& systemError)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(name.constData(), nullptr, &hints, &found);
    systemError = status == EAI_SYSTEM ? errno : 0;
    if (status == 0) {
        address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(found);
    }
    return status;
}

} // namespace

struct ClientSocket::Lookup {
    int status = 0;      // getaddrinfo's result
    int systemError = 0; // errno, when status is EAI_SYSTEM
    std::uint32_t address = 0;
};

ClientSocket::ClientSocket(QObject* parent)
    : QObject(parent)
    , m_zeroWindow(new ZeroWindowWatch(this))
{
}

ClientSocket::~ClientSocket()
{
    releaseSocket();
}

void ClientSocket::setActive(bool active)
{
    if (active) {
        if (m_state == State::Open) return;
        releaseSocket(); // a pending attempt gives way to the new one
        startLookup();
    } else if (m_state == State::Open) {
        closeOpen();
    } else {
        releaseSocket();
    }
}

void ClientSocket::sendText(std::string_view text)
{
    if (m_state != State::Open) return;
    if (!m_unsent.empty()) {
        // Lines leave in order: this one goes after the rest already waiting.
        if (m_unsent.size() + text.size() <= longestUnsent) m_unsent.append(text);
        return;
    }
    const ssize_t sent = ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0 && !wouldBlock(errno)) {
        fail(ErrorKind::Send, "send", errno);
        return;
    }
    // A line cut short is garbage to the device: its rest leaves first
    // once the socket can take it.
    const std::size_t done = sent < 0 ? 0 : static_cast<std::size_t>(sent);
    m_zeroWindow->sent(m_fd);
    if (done < text.size()) {
        m_unsent.assign(text.substr(done));
        m_writeNotifier->setEnabled(true);
    }
}

std::string ClientSocket::receiveText()
{
    if (m_state != State::Open) return {};
    int waiting = 0;
    if (::ioctl(m_fd, FIONREAD, &waiting) < 0 || waiting <= 0) return {};
    // A device that floods the connection must neither stall the window nor
    // grow its memory: what is beyond one read's worth waits in the kernel
    // for the next read event.
    std::string bytes(std::min<std::size_t>(static_cast<std::size_t>(waiting), longestRead), '\0');
    const ssize_t got = ::recv(m_fd, bytes.data(), bytes.size(), 0);
    if (got < 0) {
        if (!wouldBlock(errno)) fail(ErrorKind::Receive, "recv", errno);
        return {};
    }
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

void ClientSocket::startLookup()
{
    m_state = State::LookingUp;
    m_closedByPeer = false;
    const unsigned attempt = ++m_attempt;
    const QByteArray name = m_host.toUtf8();

    // A dotted address resolves to itself at once; it still connects from
    // the event loop, never inside the call that asked for it.
    auto result = std::make_shared<Lookup>();
    result->status = resolve(name, AI_NUMERICHOST, result->address, result->systemError);
    if (result->status == 0) {
        QMetaObject::invokeMethod(
            this, [this, attempt, result] { reportingFailures([&] { lookedUp(attempt, *result); }); },
            Qt::QueuedConnection);
        return;
    }

    // A name may take a while: look it up on a thread of its own and take
    // the answer back on the event loop. If this socket is gone by then, the
    // connection to it is gone too and the answer is dropped.
    QThread* thread
        = QThread::create([name, result] { result->status = resolve(name, 0, result->address, result->systemError); });
    connect(thread, &QThread::finished, this,
        [this, attempt, result] { reportingFailures([&] { lookedUp(attempt, *result); }); });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

void ClientSocket::lookedUp(unsigned attempt, const Lookup& result)
{
    if (attempt != m_attempt || m_state != State::LookingUp) return;
    if (result.status == EAI_SYSTEM) cannotStart("getaddrinfo", result.systemError, std::strerror(result.systemError));
    if (result.status != 0) cannotStart("getaddrinfo", result.status, gai_strerror(result.status));
    connectTo(result.address);
}

void ClientSocket::connectTo(std::uint32_t address)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) cannotStart("socket", errno, std::strerror(errno));
    SocketOptions::applyTo(m_fd);

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(m_port));
    peer.sin_addr.s_addr = address;
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
        established();
        return;
    }
    const int error = errno;
    if (error == EINPROGRESS) {
        m_state = State::Connecting;
        watchWritable();
        return;
    }
    releaseSocket();
    if (isConnectOutcome(error))
        fail(ErrorKind::Connect, "connect", error);
    else
        cannotStart("connect", error, std::strerror(error));
}

void ClientSocket::connectFinished()
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
    if (error == 0) {
        established();
        return;
    }
    releaseSocket();
    fail(ErrorKind::Connect, "connect", error);
}

void ClientSocket::watchWritable()
{
    m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, [this] { reportingFailures([this] { writable(); }); });
}

void ClientSocket::writable()
{
    if (m_state == State::Connecting)
        connectFinished();
    else if (m_state == State::Open)
        sendUnsent();
}

void ClientSocket::sendUnsent()
{
    const ssize_t sent = ::send(m_fd, m_unsent.data(), m_unsent.size(), MSG_NOSIGNAL);
    if (sent < 0) {
        if (!wouldBlock(errno)) fail(ErrorKind::Send, "send", errno);
        return;
    }
    m_unsent.erase(0, static_cast<std::size_t>(sent));
    m_zeroWindow->sent(m_fd);
    if (m_unsent.empty()) m_writeNotifier->setEnabled(false);
}

void ClientSocket::established()
{
    // From now on writability matters only while a line waits to leave.
    if (!m_writeNotifier) watchWritable();
    m_writeNotifier->setEnabled(false);
    m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, [this] { reportingFailures([this] { readable(); }); });
    m_state = State::Open;
    emit connected();
}

void ClientSocket::readable()
{
    if (m_state != State::Open) return;
    int waiting = 0;
    if (::ioctl(m_fd, FIONREAD, &waiting) == 0 && waiting > 0) {
        emit readyRead();
        return;
    }
    // Readable with nothing waiting: the peer has closed, or failed.
    char byte;
    const ssize_t got = ::recv(m_fd, &byte, 1, MSG_PEEK);
    if (got > 0)
        emit readyRead();
    else if (got == 0) {
        releaseSocket();
        m_closedByPeer = true;
        emit disconnected();
    } else if (!wouldBlock(errno))
        fail(ErrorKind::Receive, "recv", errno);
}

void ClientSocket::closeOpen()
{
    m_closedByPeer = false;
    releaseSocket();
    emit disconnected();
}

void ClientSocket::releaseSocket()
{
    ++m_attempt;
    for (QSocketNotifier** notifier : {&m_readNotifier, &m_writeNotifier}) {
        if (*notifier) {
            // It may be the very notifier whose signal is running now.
            (*notifier)->setEnabled(false);
            (*notifier)->deleteLater();
            *notifier = nullptr;
        }
    }
    m_zeroWindow->forget();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_unsent.clear();
    m_state = State::Closed;
}

void ClientSocket::reportingFailures(const std::function<void()>& work)
{
    try {
        work();
    } catch (const std::exception& e) {
        emit raised(QString::fromLocal8Bit(e.what()));
    }
}

void ClientSocket::fail(ErrorKind kind, const char* call, int number)
{
    int errorCode = number;
    emit error(kind, errorCode);
    if (errorCode == 0) return;
    if (kind == ErrorKind::Connect)
        throw SocketError(attemptMessage(std::strerror(errorCode), errorCode, call, m_host));
    throw SocketError(socketMessage(std::strerror(errorCode), errorCode, call));
}

void ClientSocket::cannotStart(const char* call, int number, const char* text)
{
    const std::string message = attemptMessage(text, number, call, m_host);
    releaseSocket();
    emit disconnected();
    throw SocketError(message);
}
