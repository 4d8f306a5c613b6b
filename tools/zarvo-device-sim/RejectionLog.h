#pragma once
// The "rejected:" lines of one connection. A client sending garbage makes
// millions of rejected lines a second, and a log with a line for each is
// unreadable (and fills a disk). The first few are logged in full; after
// that they are counted, and once a second one line per reason says how many
// more there were: "rejected: 41,234 more (unknown request)". Stretches of
// bytes dropped for holding no request line are logged the same way
// ("dropped: ..."), so that junk cannot flood the log either.

#include <QObject>
#include <QTimer>

#include <array>
#include <cstdint>
#include <string>

class RejectionLog : public QObject {
    Q_OBJECT
public:
    enum Reason { WrongPassword, UnknownRequest, Dropped };

    explicit RejectionLog(QObject* parent);

    // `printable()` gives what was rejected, as it may be printed; it is
    // called only for the lines logged in full, so that a flood of junk
    // costs a count per line, not a text.
    template <typename Printable> void add(Reason reason, Printable&& printable)
    {
        if (m_inFull < linesInFull)
            logInFull(reason, printable());
        else
            count(reason);
    }
    // Logs what has been counted and not yet said; the connection calls it
    // before it ends, so that no count is lost.
    void flush();

private:
    static constexpr int linesInFull = 5;

    void logInFull(Reason reason, const std::string& printable);
    void count(Reason reason);

    int m_inFull = 0;
    std::array<std::uint64_t, 3> m_counted{};
    QTimer m_timer;
};
