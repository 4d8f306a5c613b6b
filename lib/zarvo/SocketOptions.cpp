#include "zarvo/SocketOptions.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace SocketOptions {

void applyTo(int fd)
{
    const auto set = [fd](int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); };
    set(IPPROTO_TCP, TCP_NODELAY, 1);
    set(IPPROTO_TCP, TCP_SYNCNT, synRetries);
    set(IPPROTO_TCP, TCP_USER_TIMEOUT, userTimeoutMs);
    set(SOL_SOCKET, SO_KEEPALIVE, 1);
    set(IPPROTO_TCP, TCP_KEEPIDLE, keepIdleS);
    set(IPPROTO_TCP, TCP_KEEPINTVL, keepIntervalS);
    set(IPPROTO_TCP, TCP_KEEPCNT, keepCount);
}

} // namespace SocketOptions
