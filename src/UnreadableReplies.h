#pragma once

#include <QString>

#include <chrono>
#include <optional>

// How often a device's unreadable replies reach the error report. A modal
// box runs a nested event loop and takes the keyboard and the mouse: a
// device that sends garbage every few milliseconds would have the next box
// up before the operator could reach Disconnect. So one connection opens at
// most one box in any 10 s, counted from the moment the last was
// confirmed; those in between are counted, and the count is told in the
// next box.
class UnreadableReplies {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds quietBetweenBoxes{10};

    // The text of the box to open for this failure now, or nothing while
    // boxes are held back (the failure is then counted).
    std::optional<QString> admit(const QString& message, Clock::time_point now);
    // The box has been confirmed.
    void confirmed(Clock::time_point now);
    // A new connection starts with no count and no hold.
    void reset();

private:
    std::optional<Clock::time_point> m_heldUntil; // max(): a box is open
    int m_held = 0;
};
