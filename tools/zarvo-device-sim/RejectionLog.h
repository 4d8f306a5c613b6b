#pragma once
// The "rejected:" and "request:" lines of one connection. A client sending garbage makes
// millions of rejected lines a second, and a log with a line for each is
// unreadable (and fills a disk). The first few are logged in full; after
// that they are counted, and once a second one line per reason says how many
// more there were: "rejected: 41,234 more (unknown request)". Stretches of
// bytes dropped for holding no request line are logged the same way
// ("dropped: ..."), so that junk cannot flood the log either.
//
// Valid requests are logged each, so that a client finds its own in the log;
// but 20 clients pipelining them wrote 95.8 MB of log in 6 s. So past
// requestsInFullPerSecond in a second on one connection they are counted
// too, "request: 41,234 more (over 1,000 a second)" once a second, until a
// second with no more than that many; --log-requests all logs every one
// and off none.

#include "Options.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <array>
#include <cstdint>
#include <string>

class RejectionLog : public QObject {
    Q_OBJECT
public:
    enum Reason { WrongPassword, UnknownRequest, Dropped, Accepted };
    static constexpr int requestsInFullPerSecond = 1000;

    RejectionLog(RequestLogging requests, QObject* parent);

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
    // A request taken and answered.
    template <typename Printable> void addRequest(Printable&& printable)
    {
        if (m_requests == RequestLogging::Off) return;
        if (m_requests == RequestLogging::All || requestInFull())
            logRequest(printable());
        else
            count(Accepted);
    }
    // Logs what has been counted and not yet said; the connection calls it
    // before it ends, so that no count is lost.
    void flush();

private:
    static constexpr int linesInFull = 5;

    void logInFull(Reason reason, const std::string& printable);
    void count(Reason reason);
    bool requestInFull();
    void logRequest(const std::string& printable);

    const RequestLogging m_requests;
    int m_inFull = 0;
    int m_requestsThisSecond = 0;
    bool m_countingRequests = false; // over the rate: counted until a second under it
    QElapsedTimer m_second;          // since the first request of this second in full
    std::array<std::uint64_t, 4> m_counted{};
    QTimer m_timer;
};
