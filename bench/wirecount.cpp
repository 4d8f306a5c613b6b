#include "wirecount.h"

#include <dlfcn.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

namespace {

std::atomic<int> g_capturePort{-1};
std::atomic<int> g_fd{-1};
std::atomic<std::int64_t> g_lastRecv{0};
std::atomic<bool> g_light{false};
std::mutex g_mutex;
Wire::Counts g_counts;
bool g_inOutput = false; // whether the reply being received so far started with "output;"
std::size_t g_replyPos = 0;
char g_head[8];

using RecvFn = ssize_t (*)(int, void*, size_t, int);
using ConnectFn = int (*)(int, const sockaddr*, socklen_t);

RecvFn realRecv()
{
    static RecvFn fn = reinterpret_cast<RecvFn>(dlsym(RTLD_NEXT, "recv"));
    return fn;
}
ConnectFn realConnect()
{
    static ConnectFn fn = reinterpret_cast<ConnectFn>(dlsym(RTLD_NEXT, "connect"));
    return fn;
}

void account(const char* data, std::size_t size)
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    g_lastRecv = std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
    std::lock_guard lock(g_mutex);
    ++g_counts.chunks;
    g_counts.bytes += size;
    if (size > 0 && data[size - 1] != '\0') ++g_counts.partialChunks;
    if (g_light) return;
    unsigned inChunk = 0, outputsInChunk = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\0') {
            ++inChunk;
            ++g_counts.replies;
            g_inOutput = g_replyPos >= 7 && std::string_view(g_head, 7) == "output;";
            if (g_inOutput) {
                ++g_counts.outputReplies;
                ++outputsInChunk;
            }
            g_replyPos = 0;
        } else {
            if (g_replyPos < sizeof g_head) g_head[g_replyPos] = c;
            ++g_replyPos;
        }
    }
    if (inChunk > 1) ++g_counts.multiReplyChunks;
    if (outputsInChunk % 2) ++g_counts.oddOutputChunks;
}

} // namespace

namespace Wire {
void captureNextConnect(int port)
{
    g_capturePort = port;
}
int clientFd()
{
    return g_fd;
}
void setLight(bool light)
{
    g_light = light;
}
std::int64_t lastRecvNs()
{
    return g_lastRecv;
}
Counts counts()
{
    std::lock_guard lock(g_mutex);
    return g_counts;
}
void reset()
{
    std::lock_guard lock(g_mutex);
    g_counts = {};
    g_replyPos = 0;
}
} // namespace Wire

extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags)
{
    const ssize_t got = realRecv()(fd, buf, len, flags);
    if (got > 0 && fd == g_fd.load(std::memory_order_relaxed) && !(flags & MSG_PEEK))
        account(static_cast<const char*>(buf), std::size_t(got));
    return got;
}

extern "C" int connect(int fd, const sockaddr* address, socklen_t length)
{
    const int port = g_capturePort.load();
    if (port > 0 && address && address->sa_family == AF_INET
        && ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port) == port) {
        g_fd = fd;
        g_capturePort = -1;
    }
    return realConnect()(fd, address, length);
}
