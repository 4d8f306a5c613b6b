/*
 * Gathers replies in a held buffer until the batch fills or is released, then queues them as one
 * timed unit. A single-shot timer serves only the front unit, so later units wait even when
 * already due. Releases and timeouts run the same write loop.
 */
#include "ReplyWriter.h"

#include "PeerSocket.h"

#include <algorithm>

ReplyWriter::ReplyWriter(PeerSocket* socket, ReplyShape shape, QObject* parent)
    : QObject(parent)
    , m_socket(socket)
    , m_shape(shape)
    , m_timer(this)
{
    m_clock.start();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &ReplyWriter::writeDueUnits);
}

void ReplyWriter::queue(const QByteArray& reply)
{
    m_held += reply;
    ++m_heldReplies;
    if (m_heldReplies >= m_shape.batch) releaseBatch();
}

void ReplyWriter::releaseBatch()
{
    if (m_heldReplies == 0) return;
    m_units.push_back({m_held, m_heldReplies, m_clock.elapsed() + m_shape.delayMs, false});
    m_waitingBytes += m_held.size();
    m_held.clear();
    m_heldReplies = 0;
    writeDueUnits();
}

void ReplyWriter::writeDueUnits()
{
    if (!m_socket->isOpen()) {
        m_units.clear(); // the peer has gone: nobody is left to write to
        m_waitingBytes = 0;
    }
    while (!m_units.empty()) {
        Unit& unit = m_units.front();
        if (m_clock.elapsed() < unit.dueMs) break;
        // A unit of one byte cannot be split; without a split pause it goes whole.
        const bool split = m_shape.splitMs > 0 && unit.bytes.size() > 1;
        // Five bytes leave as two, then three; the unit stays in front with a new due time, so
        // nothing overtakes its second half.
        if (split && !unit.firstHalfSent) {
            m_socket->write(unit.bytes.left(unit.bytes.size() / 2));
            unit.firstHalfSent = true;
            unit.dueMs = m_clock.elapsed() + m_shape.splitMs;
            continue;
        }
        m_socket->write(split ? unit.bytes.mid(unit.bytes.size() / 2) : unit.bytes);
        m_waitingBytes -= unit.bytes.size();
        // Copied first, as pop_front() destroys the unit behind the reference; receivers of the
        // signal then see the queue already updated.
        const int replies = unit.replies;
        m_units.pop_front();
        emit repliesWritten(replies);
    }
    scheduleNext();
    if (isIdle()) emit idle();
}

void ReplyWriter::scheduleNext()
{
    if (m_units.empty()) {
        m_timer.stop();
        return;
    }
    // The unit may have come due since the loop looked; a negative interval is not valid for
    // QTimer.
    const qint64 wait = std::max<qint64>(0, m_units.front().dueMs - m_clock.elapsed());
    m_timer.start(static_cast<int>(wait));
}
