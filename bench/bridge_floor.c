/* The floor under zarvo-bridge's polling: the least a program can do to
 * poll N devices the way the bridge must (a round of three requests per
 * interval, one outstanding at a time), with no MQTT, no parsing beyond
 * finding the NUL, no timers per device: one epoll loop, level-triggered,
 * one recv per reply. bench_bridge.py measures its CPU beside the bridge's.
 * "pipelined" sends a round's three requests in one write, as the bridge
 * does, and counts the three NULs of their answers (the floor of that way).
 * PORT may be several first ports, "P1,P2,...", of fleets of 1,000 devices
 * each (the last may have fewer).
 *     zarvo-bench-bridge-floor PORT N INTERVAL_MS PASSWORD [pipelined]
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

struct device {
    int fd;
    int step; /* 0: idle, 1..3: waiting for the reply to request step */
    long long due_ns;
};

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static char lines[3][128];
static size_t lengths[3];

static void send_step(struct device* d)
{
    if (send(d->fd, lines[d->step - 1], lengths[d->step - 1], MSG_NOSIGNAL) < 0) {
        perror("send");
        exit(1);
    }
}

int main(int argc, char** argv)
{
    if (argc != 5 && !(argc == 6 && strcmp(argv[5], "pipelined") == 0)) {
        fprintf(stderr, "usage: %s PORT N INTERVAL_MS PASSWORD [pipelined]\n", argv[0]);
        return 2;
    }
    const int pipelined = argc == 6;
    const int n = atoi(argv[2]);
    int bases[64], fleets = 0;
    for (char* p = argv[1]; *p && fleets < 64; ++p) {
        bases[fleets++] = (int)strtol(p, &p, 10);
        if (*p != ',') break;
    }
    const long long interval = atoll(argv[3]) * 1000000LL;
    const char* forms[3] = {"GET /output?PW=%s&", "GET /input?PW=%s&", "GET /counter?PW=%s&"};
    for (int i = 0; i < 3; ++i) lengths[i] = (size_t)snprintf(lines[i], sizeof lines[i], forms[i], argv[4]);
    char round[384];
    const size_t roundLength = (size_t)snprintf(round, sizeof round, "%s%s%s", lines[0], lines[1], lines[2]);
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    struct device* devices = calloc((size_t)n, sizeof *devices);
    const int ep = epoll_create1(0);
    const long long start = now_ns();
    for (int k = 0; k < n; ++k) {
        const int port = bases[k / 1000 < fleets ? k / 1000 : fleets - 1] + k % 1000;
        struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
            perror("connect");
            return 1;
        }
        devices[k].fd = fd;
        devices[k].due_ns = start + interval * k / n; /* spread over the interval */
        struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (unsigned)k};
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    printf("polling %d devices\n", n);
    fflush(stdout);
    int next = 0; /* devices come due in index order, round after round */
    char buffer[4096];
    struct epoll_event events[256];
    for (;;) {
        long long t = now_ns();
        while (devices[next].due_ns <= t) {
            struct device* d = &devices[next];
            if (d->step == 0 && pipelined) {
                d->step = 1;
                if (send(d->fd, round, roundLength, MSG_NOSIGNAL) < 0) {
                    perror("send");
                    exit(1);
                }
            } else if (d->step == 0) {
                d->step = 1;
                send_step(d);
            }
            d->due_ns += interval;
            next = (next + 1) % n;
        }
        const long long wait = (devices[next].due_ns - t + 999999) / 1000000;
        const int got = epoll_wait(ep, events, 256, (int)wait);
        for (int i = 0; i < got; ++i) {
            struct device* d = &devices[events[i].data.u32];
            const ssize_t r = recv(d->fd, buffer, sizeof buffer, 0);
            if (r <= 0) {
                fprintf(stderr, "device %u gone\n", events[i].data.u32);
                return 1;
            }
            if (pipelined) {
                for (const char* p = buffer; d->step > 0 && (p = memchr(p, '\0', (size_t)(buffer + r - p))); ++p)
                    if (++d->step > 3) d->step = 0;
                continue;
            }
            if (d->step > 0 && memchr(buffer, '\0', (size_t)r)) {
                if (++d->step > 3)
                    d->step = 0;
                else
                    send_step(d);
            }
        }
    }
}
