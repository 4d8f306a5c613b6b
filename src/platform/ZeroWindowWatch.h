#pragma once

#include <QObject>

#include <chrono>

class QTimer;

// Keeps a device that has stopped reading, but whose TCP still answers the
// window probes, from being taken for a dead one.
//
// Linux counts the time that lines wait behind a closed (zero) receive
// window against TCP_USER_TIMEOUT, answered probes or not: a device that
// stops reading for 12 s while polled was dropped with ETIMEDOUT and the
// lines it had not yet read were lost. So while lines wait behind a closed
// window and every probe so far has had its answer (the kernel sets its
// count of unanswered probes back to 0 at each ACK), the user timeout is
// moved on, once a second, to a few seconds past now: a device that stops
// answering is still dropped within seconds of its last answer. When the
// window opens again, the usual timeout comes back.
class ZeroWindowWatch : public QObject {
    Q_OBJECT
public:
    explicit ZeroWindowWatch(QObject* parent = nullptr);

    // After each send on fd: starts watching when lines wait behind a
    // closed window. Looks at most four times a second (one getsockopt).
    void sent(int fd);
    // The connection is gone: stops without touching the socket.
    void forget();

private:
    void check();
    void restore();

    QTimer* m_timer;
    int m_fd = -1;
    bool m_raised = false;
    std::chrono::steady_clock::time_point m_closedSince;
    std::chrono::steady_clock::time_point m_lookedAt{}; // the last look after a send
};
