#include "RejectionLog.h"

#include "SimLog.h"

namespace {

constexpr int linesInFull = 5;
constexpr int summaryIntervalMs = 1000;

const char* const reasonText[] = {"wrong password", "unknown request"};

// 41234 as "41,234", so that a large count reads at a glance.
std::string grouped(std::uint64_t n)
{
    std::string digits = std::to_string(n);
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), 1, ',');
    return digits;
}

} // namespace

RejectionLog::RejectionLog(QObject* parent)
    : QObject(parent)
    , m_timer(this)
{
    m_timer.setInterval(summaryIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &RejectionLog::flush);
}

void RejectionLog::add(Reason reason, const std::string& shown)
{
    if (m_inFull < linesInFull) {
        ++m_inFull;
        SimLog::line("rejected: " + std::string(reasonText[reason]) + ": " + shown);
        return;
    }
    ++m_counted[reason];
    if (!m_timer.isActive()) m_timer.start();
}

void RejectionLog::flush()
{
    bool any = false;
    for (std::size_t reason = 0; reason < m_counted.size(); ++reason) {
        if (m_counted[reason] == 0) continue;
        any = true;
        SimLog::line("rejected: " + grouped(m_counted[reason]) + " more (" + reasonText[reason] + ')');
        m_counted[reason] = 0;
    }
    if (!any) m_timer.stop(); // a quiet second: wake again with the next rejection
}
