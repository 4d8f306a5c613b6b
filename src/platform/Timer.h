#pragma once

#include <QObject>

#include <cstdint>

class QSocketNotifier;
class QTimer;

// A timer that is always enabled and driven only by its interval:
// setting the interval it already has changes nothing, a new value restarts
// it (the next tick one full interval later), and 0 stops it. Ticks that fall
// due while the event loop is busy are merged into one.
//
// Short intervals run on a timerfd, not a QTimer: Qt rounds each wait up to
// a whole millisecond and, once late, reschedules from "now", which loses
// about one tick in twenty at 1 ms. A timerfd keeps to its own grid. From
// 20 ms on, where that no longer matters, a coarse QTimer takes over: Qt
// lines it up with the window's other timers (the text cursor's blink), so
// an idle window wakes less often (figures in bench/RESULTS.md).
class Timer : public QObject {
    Q_OBJECT
public:
    Timer(QObject* parent, std::uint32_t interval);
    ~Timer() override;

    std::uint32_t interval() const { return m_interval; }
    void setInterval(std::uint32_t milliseconds);
    bool isRunning() const { return m_interval != 0; }

signals:
    void timeout();

private:
    void expired();

    int m_fd;
    QSocketNotifier* m_notifier;
    QTimer* m_coarse;
    std::uint32_t m_interval = 0;
};
