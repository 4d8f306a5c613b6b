#pragma once
// Writes a connection's replies in the shape the faults ask for: held back
// into batches, then each write unit (one reply, or one batch) sent late and
// in two halves. Units keep their order; a unit waits for the one before.

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <deque>

class PeerSocket;

struct ReplyShape {
    int delayMs = 0; // a unit goes out this long after its last reply was queued
    int splitMs = 0; // the second half of a unit follows the first this much later
    int batch = 1;   // replies per unit
};

class ReplyWriter : public QObject {
    Q_OBJECT
public:
    ReplyWriter(PeerSocket* socket, ReplyShape shape, QObject* parent);

    // One complete reply, terminator included.
    void queue(const QByteArray& reply);
    // Turns the replies held for an unfilled batch into a unit of their own.
    void releaseBatch();

    // Bytes of the units waiting for their time (not the unfilled batch,
    // which only more requests can complete).
    qint64 waitingBytes() const { return m_waitingBytes; }
    // Nothing held, nothing waiting, nothing half written.
    bool isIdle() const { return m_held.isEmpty() && m_units.empty(); }
    // The first half of a unit is out and the second is not: other bytes
    // written now would land inside a reply.
    bool isMidUnit() const { return !m_units.empty() && m_units.front().firstHalfSent; }

signals:
    void repliesWritten(int count);
    void idle();

private:
    struct Unit {
        QByteArray bytes;
        int replies = 0;
        qint64 dueMs = 0; // on m_clock
        bool firstHalfSent = false;
    };

    void writeDueUnits();
    void scheduleNext();

    PeerSocket* m_socket;
    ReplyShape m_shape;
    QByteArray m_held;
    int m_heldReplies = 0;
    std::deque<Unit> m_units;
    qint64 m_waitingBytes = 0;
    QElapsedTimer m_clock;
    QTimer m_timer;
};
