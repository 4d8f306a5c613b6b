#include "deviceconnection.h"

#include "devicestate.h"
#include "replywriter.h"
#include "simlog.h"
#include "simstats.h"

#include <QRandomGenerator>
#include <QTcpSocket>

#include <sys/socket.h>

namespace {

// A client sends each line in one write, so a line that stops short has
// usually lost its rest; judge it after this pause instead of waiting forever.
constexpr int lineTimeoutMs = 300;
// Request bytes kept per connection while waiting for a line to complete.
constexpr qsizetype maxBufferedBytes = 64 * 1024;
// Flood: write more only while less than this waits in the socket, so memory
// stays bounded however slowly the client reads.
constexpr qint64 floodLowWater = 16 * 1024;
constexpr int garbageIntervalMs = 10;

std::string_view view(const QByteArray &bytes, qsizetype from = 0)
{
    return {bytes.constData() + from, static_cast<std::size_t>(bytes.size() - from)};
}

QString peerName(const QTcpSocket *socket)
{
    return socket->peerAddress().toString() + u':' + QString::number(socket->peerPort());
}

} // namespace

DeviceConnection::DeviceConnection(QTcpSocket *socket, const ConnectionContext &context, QObject *parent)
    : QObject(parent),
      m_context(context),
      m_socket(socket),
      m_writer(new ReplyWriter(socket, {context.options.faults.delayMs, context.options.faults.splitMs,
                                        context.options.faults.batch}, this)),
      m_peer(peerName(socket)),
      m_lineTimeout(this),
      m_garbageTimer(this)
{
    m_socket->setParent(this);
    // Each write leaves at once in its own segment, so that split and batched
    // replies reach the client in the shape asked for.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    simlog::line("connected: " + m_peer.toStdString());

    connect(m_socket, &QTcpSocket::readyRead, this, &DeviceConnection::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &DeviceConnection::onDisconnected);
    connect(m_writer, &ReplyWriter::repliesWritten, this,
            [this](int count) { m_context.stats.replies += static_cast<std::uint64_t>(count); });
    // Queued: closing from inside a write or a read would pull the socket away
    // under the code that is still using it.
    connect(m_writer, &ReplyWriter::idle, this, &DeviceConnection::closeWhenRepliesAreOut,
            Qt::QueuedConnection);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &DeviceConnection::closeWhenRepliesAreOut,
            Qt::QueuedConnection);

    m_lineTimeout.setSingleShot(true);
    m_lineTimeout.setInterval(lineTimeoutMs);
    connect(&m_lineTimeout, &QTimer::timeout, this, [this] { takeLines(true); });

    const Faults &faults = m_context.options.faults;
    if (faults.garbage) {
        connect(&m_garbageTimer, &QTimer::timeout, this, &DeviceConnection::sendGarbage);
        m_garbageTimer.start(garbageIntervalMs);
    }
    if (faults.flood) {
        connect(m_socket, &QTcpSocket::bytesWritten, this, &DeviceConnection::topUpFlood);
        topUpFlood();
    }
}

void DeviceConnection::onReadyRead()
{
    const QByteArray data = m_socket->readAll();
    m_context.stats.bytesIn += static_cast<std::uint64_t>(data.size());
    if (m_stopped)
        return; // past the request limit: the connection is ending
    m_buffer += data;
    takeLines(false);
    if (m_buffer.size() > maxBufferedBytes) {
        simlog::line("dropped: " + std::to_string(m_buffer.size()) + " bytes from " + m_peer.toStdString()
                     + " without a request line in them");
        m_buffer.clear();
    }
    if (m_buffer.isEmpty())
        m_lineTimeout.stop();
    else
        m_lineTimeout.start();
}

void DeviceConnection::takeLines(bool final)
{
    qsizetype used = 0;
    while (!m_stopped && used < m_buffer.size()) {
        const std::string_view rest = view(m_buffer, used);
        const Frame frame = m_context.framer.next(rest, final);
        if (frame.verdict == Frame::Verdict::NeedMore)
            break;
        handle(frame, rest.substr(0, frame.length));
        used += static_cast<qsizetype>(frame.length);
    }
    if (m_stopped)
        m_buffer.clear();
    else
        m_buffer.remove(0, used);
}

void DeviceConnection::handle(const Frame &frame, std::string_view line)
{
    ++m_context.stats.requests;
    ++m_requests;
    const std::string shown = m_context.framer.printable(frame, line);
    switch (frame.verdict) {
    case Frame::Verdict::Accepted:
        simlog::line("request: " + shown);
        answer(*frame.form);
        break;
    case Frame::Verdict::WrongPassword:
        ++m_context.stats.rejected;
        simlog::line("rejected: wrong password: " + shown);
        break;
    case Frame::Verdict::Unknown:
    case Frame::Verdict::NeedMore:
        ++m_context.stats.rejected;
        simlog::line("rejected: unknown request: " + shown);
        break;
    }
    if (requestLimit() > 0 && m_requests >= requestLimit())
        stopTakingRequests();
}

void DeviceConnection::answer(const RequestForm &form)
{
    const std::string reply = m_context.state.answer(form.action, form.channel);
    if (m_context.options.faults.silent)
        return;
    m_writer->queue(QByteArray::fromStdString(reply) + m_context.options.terminator);
}

int DeviceConnection::requestLimit() const
{
    const Faults &faults = m_context.options.faults;
    return faults.closeAfter > 0 ? faults.closeAfter : faults.resetAfter;
}

void DeviceConnection::stopTakingRequests()
{
    m_stopped = true;
    m_lineTimeout.stop();
    m_garbageTimer.stop();
    const bool reset = m_context.options.faults.resetAfter > 0;
    simlog::line((reset ? "resetting " : "closing ") + m_peer.toStdString() + " after "
                 + std::to_string(m_requests) + " requests");
    m_writer->releaseBatch(); // a batch that will never fill goes out now
    QMetaObject::invokeMethod(this, &DeviceConnection::closeWhenRepliesAreOut, Qt::QueuedConnection);
}

void DeviceConnection::closeWhenRepliesAreOut()
{
    if (!m_stopped || m_closing || m_gone)
        return;
    if (!m_writer->isIdle() || m_socket->bytesToWrite() > 0)
        return; // called again by the writer or by bytesWritten
    m_closing = true;
    if (m_context.options.faults.resetAfter > 0) {
        // With a zero linger time close() sends RST instead of FIN. Everything
        // has left the socket's buffer, so the replies are not lost with it.
        const linger noLinger{1, 0};
        ::setsockopt(static_cast<int>(m_socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger,
                     sizeof noLinger);
        m_socket->abort();
    } else {
        m_socket->disconnectFromHost();
    }
}

void DeviceConnection::onDisconnected()
{
    if (m_gone)
        return;
    m_gone = true;
    m_lineTimeout.stop();
    m_garbageTimer.stop();
    // Judge what the peer left behind, so that the log says what it was.
    if (!m_stopped)
        takeLines(true);
    simlog::line("disconnected: " + m_peer.toStdString());
    deleteLater();
}

void DeviceConnection::topUpFlood()
{
    if (m_stopped || m_gone || m_writer->isMidUnit()
        || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    const DeviceState &state = m_context.state;
    const QByteArray &end = m_context.options.terminator;
    const QByteArray round = QByteArray::fromStdString(state.outputReply()) + end
                             + QByteArray::fromStdString(state.inputReply()) + end
                             + QByteArray::fromStdString(state.countersReply()) + end;
    // Written bytes stay in the socket's buffer until the event loop runs, so
    // this loop ends after about floodLowWater bytes; the round limit keeps it
    // bounded even if a write went straight through.
    for (int rounds = 0; rounds < 1024 && m_socket->bytesToWrite() < floodLowWater; ++rounds) {
        m_socket->write(round);
        m_context.stats.replies += 3;
    }
}

void DeviceConnection::sendGarbage()
{
    if (m_writer->isMidUnit() || m_socket->state() != QAbstractSocket::ConnectedState)
        return; // never inside a reply: garbage comes between replies
    QRandomGenerator *random = QRandomGenerator::global();
    QByteArray bytes(random->bounded(1, 9), Qt::Uninitialized);
    for (char &byte : bytes)
        byte = static_cast<char>(random->bounded(256));
    m_socket->write(bytes);
}
