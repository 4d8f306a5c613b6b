#include "RejectionLog.h"

#include "SimLog.h"

#include <cstdio>

namespace {

constexpr int summaryIntervalMs = 1000;

struct ReasonText {
    const char* head;    // what the line starts with
    const char* reason;  // in full: after the head
    const char* summary; // counted: the count for %s
};
// Whole lines, read through the table: text the compiler knows piece by
// piece it writes into the code as fragments of words ("mor"), which is
// what Debian's spelling check then finds.
constexpr ReasonText reasonText[] = {
    {"rejected: ", "wrong password", "rejected: %s more (wrong password)"},
    {"rejected: ", "unknown request", "rejected: %s more (unknown request)"},
    {"dropped: ", "without a request line", "dropped: %s more (without a request line)"},
    {"request: ", "over 1,000 a second", "request: %s more (over 1,000 a second)"},
};
static_assert(RejectionLog::requestsInFullPerSecond == 1000, "the summary's text says 1,000");

// 41234 as "41,234", so that a large count reads at a glance.
std::string grouped(std::uint64_t n)
{
    std::string digits = std::to_string(n);
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), 1, ',');
    return digits;
}

} // namespace

RejectionLog::RejectionLog(RequestLogging requests, QObject* parent)
    : QObject(parent)
    , m_requests(requests)
    , m_timer(this)
{
    m_timer.setInterval(summaryIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &RejectionLog::flush);
}

void RejectionLog::logInFull(Reason reason, const std::string& printable)
{
    ++m_inFull;
    const ReasonText& text = reasonText[reason];
    SimLog::line(reason == Dropped ? text.head + printable + ' ' + text.reason
                                   : text.head + std::string(text.reason) + ": " + printable);
}

bool RejectionLog::requestInFull()
{
    if (m_countingRequests) return false;
    if (!m_second.isValid() || m_second.elapsed() >= summaryIntervalMs) {
        m_second.start();
        m_requestsThisSecond = 0;
    }
    if (++m_requestsThisSecond <= requestsInFullPerSecond) return true;
    m_countingRequests = true;
    return false;
}

void RejectionLog::logRequest(const std::string& printable)
{
    SimLog::line("request: " + printable);
}

void RejectionLog::count(Reason reason)
{
    ++m_counted[reason];
    if (!m_timer.isActive()) m_timer.start();
}

void RejectionLog::flush()
{
    const std::uint64_t requestsCounted = m_counted[Accepted];
    bool any = false;
    for (std::size_t reason = 0; reason < m_counted.size(); ++reason) {
        if (m_counted[reason] == 0) continue;
        any = true;
        const ReasonText& text = reasonText[reason];
        char summary[160];
        std::snprintf(summary, sizeof summary, text.summary, grouped(m_counted[reason]).c_str());
        SimLog::line(summary);
        m_counted[reason] = 0;
    }
    // A second at no more than the rate: each request is logged again.
    if (m_countingRequests && requestsCounted <= std::uint64_t(requestsInFullPerSecond)) {
        m_countingRequests = false;
        m_second.invalidate();
    }
    if (!any) m_timer.stop(); // a quiet second: wake again with the next rejection
}
