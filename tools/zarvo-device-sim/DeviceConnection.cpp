#include "DeviceConnection.h"

#include "DeviceState.h"
#include "PeerSocket.h"
#include "RejectionLog.h"
#include "ReplyWriter.h"
#include "SimLog.h"
#include "SimStats.h"

#include <QRandomGenerator>

namespace {

// A client sends each line in one write, so a line that stops short has
// usually lost its rest; judge it after this pause instead of waiting forever.
constexpr int lineTimeoutMs = 300;
// Request bytes kept per connection while waiting for a line to complete
// (at least the longest right line, see pendingLimit()): what a client that
// floods the device with junk costs it.
constexpr qsizetype longestPendingRequest = 4 * 1024;
// Lines judged per connection and turn. A read holds up to 800 of the
// shortest lines ("GET /"); the rest wait for later turns of the event loop,
// so that a connection full of junk takes no more of a turn than its share,
// and nothing more is read from it meanwhile.
constexpr int linesPerTurn = 8;
// Replies written but not yet taken by the client. Past this, the connection
// reads nothing more until they drain: a client that sends without reading
// is held back by TCP instead of filling the device's memory.
constexpr qint64 longestUnsentReplies = 64 * 1024;
// Flood: write more only while less than this waits in the socket, so memory
// stays bounded however slowly the client reads.
constexpr qint64 floodLowWater = 16 * 1024;
constexpr int garbageIntervalMs = 10;
// Where the client's next request line starts.
const QByteArray lineStart = QByteArrayLiteral("GET /");

std::string_view view(const QByteArray& bytes, qsizetype from = 0)
{
    return {bytes.constData() + from, static_cast<std::size_t>(bytes.size() - from)};
}

} // namespace

DeviceConnection::DeviceConnection(PeerSocket* socket, const ConnectionContext& context, QObject* parent)
    : QObject(parent)
    , m_context(context)
    , m_socket(socket)
    , m_writer(new ReplyWriter(
          socket, {context.options.faults.delayMs, context.options.faults.splitMs, context.options.faults.batch}, this))
    , m_rejections(new RejectionLog(context.options.logRequests, this))
    , m_peer(socket->peerName() + QString::fromStdString(context.label))
    , m_lineTimeout(this)
    , m_garbageTimer(this)
{
    m_socket->setParent(this);
    SimLog::line("connected: " + m_peer.toStdString());

    connect(m_socket, &PeerSocket::received, this, &DeviceConnection::onReceived);
    connect(m_socket, &PeerSocket::readEnded, this, &DeviceConnection::onReadEnded);
    connect(m_socket, &PeerSocket::failed, this, &DeviceConnection::onGone);
    connect(m_socket, &PeerSocket::bytesWritten, this, &DeviceConnection::onWritten);
    connect(m_writer, &ReplyWriter::repliesWritten, this,
        [this](int count) { m_context.stats.replies += static_cast<std::uint64_t>(count); });
    connect(m_writer, &ReplyWriter::idle, this, [this] {
        if (m_stopped) closeSoon();
    });

    m_lineTimeout.setSingleShot(true);
    connect(&m_lineTimeout, &QTimer::timeout, this, &DeviceConnection::onLineTimeout);

    const Faults& faults = m_context.options.faults;
    if (faults.garbage) {
        connect(&m_garbageTimer, &QTimer::timeout, this, &DeviceConnection::sendGarbage);
        m_garbageTimer.start(garbageIntervalMs);
    }
    if (faults.flood) topUpFlood();
    if (!m_socket->isOpen())
        QMetaObject::invokeMethod(this, &DeviceConnection::onGone, Qt::QueuedConnection);
    else
        m_socket->readNow(); // answered in the pass that accepted it, not a pass later
}

void DeviceConnection::onReceived(QByteArrayView data)
{
    m_context.stats.bytesIn += static_cast<std::uint64_t>(data.size());
    if (m_stopped) return; // past the request limit: the connection is ending
    m_lastReceipt.start();
    m_buffer.append(data);
    if (m_dropping) skipToNextLine();
    judge();
}

// Judges a turn's worth of the lines received; what is left gets a turn of
// its own after the event loop has run once more, and nothing more is read
// until the lines are judged.
void DeviceConnection::judge()
{
    if (m_stopped || m_gone) return;
    m_backlog = takeLines(false);
    if (m_backlog) {
        QMetaObject::invokeMethod(this, &DeviceConnection::judge, Qt::QueuedConnection);
    } else if (m_buffer.size() > pendingLimit()) {
        m_rejections->add(RejectionLog::Dropped,
            [&] { return std::to_string(m_buffer.size()) + " bytes from " + m_peer.toStdString(); });
        // The rest of this line is still to come, perhaps the rest of a
        // password: it goes too, up to where a request line starts.
        m_buffer.clear();
        m_buffer.squeeze();
        m_dropping = true;
    }
    if (m_buffer.isEmpty())
        m_lineTimeout.stop();
    else if (!m_lineTimeout.isActive())
        m_lineTimeout.start(lineTimeoutMs);
    updateReading();
}

// Not restarted at every read, which would cost a timer's removal and
// insertion per read: the timer checks, when it runs, how long it has
// really been quiet.
void DeviceConnection::onLineTimeout()
{
    const qint64 quiet = m_lastReceipt.elapsed();
    if (quiet < lineTimeoutMs) {
        m_lineTimeout.start(static_cast<int>(lineTimeoutMs - quiet));
        return;
    }
    takeLines(true);
    updateReading();
}

qsizetype DeviceConnection::pendingLimit() const
{
    return std::max<qsizetype>(longestPendingRequest, static_cast<qsizetype>(m_context.framer.longestLine()));
}

// The peer has shut down its sending side (or closed): what it sent is
// judged and answered as usual, and once the replies are out the connection
// is closed from this side too.
void DeviceConnection::onReadEnded()
{
    if (!m_stopped) takeLines(true);
    m_stopped = true;
    m_backlog = false;
    m_lineTimeout.stop();
    m_garbageTimer.stop();
    m_writer->releaseBatch();
    closeSoon();
}

void DeviceConnection::onWritten()
{
    updateReading();
    if (m_context.options.faults.flood) topUpFlood();
    if (m_stopped) closeSoon();
}

void DeviceConnection::updateReading()
{
    // Once stopped, bytes are still read (and dropped), so that the close
    // finds nothing unread and ends with FIN, not RST.
    const bool reading
        = m_stopped || (!m_backlog && m_socket->bytesToWrite() + m_writer->waitingBytes() < longestUnsentReplies);
    m_socket->setReading(reading);
    // The rest of a line cut short may be waiting in the kernel, unread: the
    // pause is not the client's, so it does not count towards judging the line.
    if (!reading) {
        m_lineTimeout.stop();
    } else if (!m_buffer.isEmpty() && !m_lineTimeout.isActive()) {
        m_lastReceipt.start();
        m_lineTimeout.start(lineTimeoutMs);
    }
}

void DeviceConnection::skipToNextLine()
{
    const qsizetype start = m_buffer.indexOf(lineStart);
    if (start >= 0) {
        m_buffer.remove(0, start);
        m_dropping = false;
    } else {
        // Keeps what may be the beginning of a "GET /" cut by the read.
        m_buffer.remove(0, std::max<qsizetype>(0, m_buffer.size() - (lineStart.size() - 1)));
    }
}

bool DeviceConnection::takeLines(bool final)
{
    if (m_dropping) {
        if (final) m_buffer.clear(); // the tail of a dropped line is no line of its own
        if (!m_buffer.startsWith(lineStart)) return false;
    }
    qsizetype used = 0;
    int judged = 0;
    bool more = false;
    while (!m_stopped && used < m_buffer.size()) {
        if (!final && judged == linesPerTurn) {
            more = true;
            break;
        }
        const std::string_view rest = view(m_buffer, used);
        const Frame frame = m_context.framer.next(rest, final);
        if (frame.verdict == Frame::Verdict::NeedMore) break;
        handle(frame, rest.substr(0, frame.length));
        used += static_cast<qsizetype>(frame.length);
        ++judged;
    }
    if (m_stopped) {
        m_buffer.clear();
        m_buffer.squeeze();
        return false;
    }
    m_buffer.remove(0, used);
    return more;
}

void DeviceConnection::handle(const Frame& frame, std::string_view line)
{
    ++m_context.stats.requests;
    ++m_requests;
    const auto printable = [&] { return m_context.framer.printable(frame, line); };
    switch (frame.verdict) {
    case Frame::Verdict::Accepted:
        m_rejections->addRequest(printable);
        answer(*frame.form);
        break;
    case Frame::Verdict::WrongPassword:
        ++m_context.stats.rejected;
        m_rejections->add(RejectionLog::WrongPassword, printable);
        break;
    case Frame::Verdict::Unknown:
    case Frame::Verdict::NeedMore:
        ++m_context.stats.rejected;
        m_rejections->add(RejectionLog::UnknownRequest, printable);
        break;
    }
    if (requestLimit() > 0 && m_requests >= requestLimit()) stopTakingRequests();
}

void DeviceConnection::answer(const RequestForm& form)
{
    const std::string reply = m_context.state.answer(form.action, form.channel);
    if (m_context.options.faults.silent) return;
    m_writer->queue(QByteArray::fromStdString(reply) + m_context.options.terminator);
}

int DeviceConnection::requestLimit() const
{
    const Faults& faults = m_context.options.faults;
    return faults.closeAfter > 0 ? faults.closeAfter : faults.resetAfter;
}

void DeviceConnection::stopTakingRequests()
{
    m_stopped = true;
    m_lineTimeout.stop();
    m_garbageTimer.stop();
    const bool reset = m_context.options.faults.resetAfter > 0;
    SimLog::line((reset ? "resetting " : "closing ") + m_peer.toStdString() + " after " + std::to_string(m_requests)
        + " requests");
    m_writer->releaseBatch(); // a batch that will never fill goes out now
    closeSoon();
}

// Queued: closing from inside a write or a read would pull the socket away
// under the code that is still using it.
void DeviceConnection::closeSoon()
{
    QMetaObject::invokeMethod(this, &DeviceConnection::closeWhenRepliesAreOut, Qt::QueuedConnection);
}

void DeviceConnection::closeWhenRepliesAreOut()
{
    if (!m_stopped || m_closing || m_gone) return;
    if (!m_writer->isIdle() || m_socket->bytesToWrite() > 0) return; // called again by the writer or by bytesWritten
    m_closing = true;
    // Everything has left for the kernel, so a reset does not lose replies.
    if (m_context.options.faults.resetAfter > 0 && m_requests >= m_context.options.faults.resetAfter)
        m_socket->reset();
    else
        m_socket->close();
    finish();
}

void DeviceConnection::onGone()
{
    if (m_gone) return;
    // Judge what the peer left behind, so that the log says what it was.
    if (!m_stopped) takeLines(true);
    finish();
}

void DeviceConnection::finish()
{
    if (m_gone) return;
    m_gone = true;
    m_lineTimeout.stop();
    m_garbageTimer.stop();
    m_rejections->flush();
    SimLog::line("disconnected: " + m_peer.toStdString());
    deleteLater();
}

void DeviceConnection::topUpFlood()
{
    if (m_stopped || m_gone || m_writer->isMidUnit() || !m_socket->isOpen()) return;
    const DeviceState& state = m_context.state;
    const QByteArray& end = m_context.options.terminator;
    const QByteArray round = QByteArray::fromStdString(state.outputReply()) + end
        + QByteArray::fromStdString(state.inputReply()) + end + QByteArray::fromStdString(state.countersReply()) + end;
    // Written bytes stay in the socket's buffer until the event loop runs, so
    // this loop ends after about floodLowWater bytes; the round limit is a
    // second bound.
    for (int rounds = 0; rounds < 1024 && m_socket->bytesToWrite() < floodLowWater; ++rounds) {
        m_socket->write(round);
        m_context.stats.replies += 3;
    }
}

void DeviceConnection::sendGarbage()
{
    if (m_writer->isMidUnit() || !m_socket->isOpen()) return;     // never inside a reply: garbage comes between replies
    if (m_socket->bytesToWrite() >= longestUnsentReplies) return; // a client that does not read gets no more of it
    QRandomGenerator* random = QRandomGenerator::global();
    QByteArray bytes(random->bounded(1, 9), Qt::Uninitialized);
    for (char& byte : bytes) byte = static_cast<char>(random->bounded(256));
    m_socket->write(bytes);
}
