#pragma once
// STOPGAP until src/shared/ReplyReader.h lands on main: the shared reader's
// announced interface, built on the ReplyFramer and parseReply of
// src/Protocol.h. tools/zarvo-bridge/CMakeLists.txt uses this folder only
// while src/shared/ReplyReader.h does not exist; delete it after the merge.

#include "Protocol.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class ReplyKind { Outputs, Inputs, Counter0, Counter1, Counters, Other };

struct Reply {
    ReplyKind kind = ReplyKind::Other;
    ReplyChanges changes;
    std::optional<std::string> failure;
    std::string bytes;
};

class ReplyReader {
public:
    using Clock = std::chrono::steady_clock;

    std::vector<Reply> feed(std::string_view bytes, Clock::time_point now)
    {
        std::vector<Reply> out;
        for (std::string_view r : m_framer.take(bytes)) out.push_back(make(r));
        if (!m_framer.waiting())
            m_deadline.reset();
        else if (m_framer.waitBegan())
            m_deadline = now + std::chrono::milliseconds(ReplyFramer::longestWaitMs);
        return out;
    }
    std::vector<Reply> expire(Clock::time_point now)
    {
        std::vector<Reply> out;
        if (m_deadline && now >= *m_deadline && m_framer.waiting()) {
            out.push_back(make(m_framer.takeWaiting()));
            m_deadline.reset();
        }
        return out;
    }
    std::optional<Clock::time_point> deadline() const { return m_deadline; }
    bool waiting() const { return m_framer.waiting(); }
    std::string_view piece() const { return {}; }
    void clear()
    {
        m_framer.clear();
        m_deadline.reset();
    }

private:
    static Reply make(std::string_view bytes)
    {
        Reply r;
        r.bytes = std::string(bytes);
        r.changes = parseReply(bytes);
        r.failure = r.changes.failure;
        if (bytes.starts_with("o"))
            r.kind = ReplyKind::Outputs;
        else if (bytes.starts_with("i"))
            r.kind = ReplyKind::Inputs;
        else if (bytes.starts_with("counter0;"))
            r.kind = ReplyKind::Counter0;
        else if (bytes.starts_with("counter1;"))
            r.kind = ReplyKind::Counter1;
        else if (bytes.starts_with("counter;"))
            r.kind = ReplyKind::Counters;
        return r;
    }

    ReplyFramer m_framer;
    std::optional<Clock::time_point> m_deadline;
};
