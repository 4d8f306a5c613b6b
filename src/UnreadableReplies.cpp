/*
 * One deadline holds boxes back: admit() moves it out of reach, confirmed() sets it a fixed time
 * ahead, and reset() removes it.
 */
#include "UnreadableReplies.h"

#include "platform/ErrorReport.h"

std::optional<QString> UnreadableReplies::admit(const QString& message, Clock::time_point now)
{
    if (m_heldUntil && now < *m_heldUntil) {
        ++m_held;
        return std::nullopt;
    }
    // Until confirmed() or reset(), even failures arriving after 10 s are only counted.
    m_heldUntil = Clock::time_point::max();
    QString text = m_held == 0 ? message : ErrorReport::text(message);
    if (m_held == 1) text += QStringLiteral("\n\n\u2026 and 1 more unreadable reply");
    if (m_held > 1) text += QStringLiteral("\n\n\u2026 and %1 more unreadable replies").arg(m_held);
    m_held = 0;
    return text;
}

void UnreadableReplies::confirmed(Clock::time_point now)
{
    // Confirmed at 5 s, a failure at 14 s is counted and one at 15 s admitted; m_held stays for
    // that box.
    m_heldUntil = now + quietBetweenBoxes;
}

void UnreadableReplies::reset()
{
    m_heldUntil.reset();
    m_held = 0;
}
