#pragma once
// Counts what the window's socket really receives, by wrapping recv() and
// connect() in the benchmark executables. The window consumes every byte it
// gets, so this is the only place where the replies it is handed can be
// counted without changing the client.

#include <atomic>
#include <cstdint>

namespace Wire {

// Set before the window connects: the next connect() to this port marks the
// window's socket; later connects (the plain reference socket) are left alone.
void captureNextConnect(int port);
int clientFd();

struct Counts {
    std::uint64_t chunks = 0;          // recv() calls that returned data
    std::uint64_t replies = 0;         // terminators (NUL) received
    std::uint64_t outputReplies = 0;   // replies starting with "output;"
    std::uint64_t oddOutputChunks = 0; // chunks with an odd number of output replies
    std::uint64_t multiReplyChunks = 0;
    std::uint64_t partialChunks = 0; // chunks not ending in NUL
    std::uint64_t bytes = 0;
};
Counts counts();
void reset();
// Only reads, bytes and partial reads: no scan of every byte, so that a
// flood of megabytes per read is not slowed down by the counting itself.
void setLight(bool light);
// CLOCK_MONOTONIC ns of the window socket's last recv() that returned data.
std::int64_t lastRecvNs();

} // namespace Wire
