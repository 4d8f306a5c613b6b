#pragma once
// Finding request lines in the bytes of a connection. Request lines carry no
// terminator and the password inside them may hold any byte ("&", "=",
// blanks, bytes above 127), so a line is recognised by its whole text: the
// prefix, the configured password and the suffix. Plain C++ on bytes.

#include "RequestForms.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct Frame {
    enum class Verdict {
        NeedMore,      // the bytes may still become a request line: wait
        Accepted,      // a known request with the right password
        WrongPassword, // a known prefix and suffix around another password
        Unknown,       // anything else, garbage included
    };
    Verdict verdict = Verdict::NeedMore;
    std::size_t length = 0;            // bytes the line takes from the buffer
    const RequestForm* form = nullptr; // for Accepted and WrongPassword
};

class RequestFramer {
public:
    explicit RequestFramer(std::string password);

    // Judges the line at the start of `buffer`. With `final` set (nothing more
    // has come for a while, or the peer has gone) the bytes are judged as they
    // are and the verdict is never NeedMore for a non-empty buffer; the length
    // of any other verdict is at least 1, so a loop over a buffer always ends.
    Frame next(std::string_view buffer, bool final) const;

    // The line as it may be printed: the password masked as "***" (never its
    // length or any of its bytes), other bytes escaped, long texts cut.
    std::string printable(const Frame& frame, std::string_view line) const;

    // The length of the longest right line.
    std::size_t longestLine() const;

private:
    std::string m_password;
    std::vector<std::string> m_lines; // requestForms[i] with the password: the exact accepted text
};
