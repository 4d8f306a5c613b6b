#pragma once
// One line on standard error, "zarvo-ctl: ...": every failure and every
// event of a watch that a person reading the terminal should see.

#include <chrono>
#include <cstdio>
#include <string>

namespace Ctl {

inline void note(const std::string& text)
{
    std::fprintf(stderr, "zarvo-ctl: %s\n", text.c_str());
}

// "0.5 s", "10 s": a pause as a note tells it.
inline std::string pauseText(std::chrono::milliseconds pause)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", double(pause.count()) / 1000.0);
    return text;
}

} // namespace Ctl
