#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>

// A timer that is always enabled and driven only by its interval:
// setting the interval it already has changes nothing, a new value restarts
// it (the next tick one full interval later), and 0 stops it.
class Timer : public QObject {
    Q_OBJECT
public:
    Timer(QObject* parent, std::uint32_t interval);

    std::uint32_t interval() const { return m_interval; }
    void setInterval(std::uint32_t milliseconds);
    bool isRunning() const { return m_timer.isActive(); }

signals:
    void timeout();

private:
    QTimer m_timer;
    std::uint32_t m_interval = 0;
};
