/* The floor under zarvo-bridge's polling: the least a program can do to
 * poll N devices the way the bridge must, with no MQTT, no parsing beyond
 * counting NULs, no allocation after the start: one thread, one epoll loop,
 * level triggered. bench_bridge.py measures its CPU beside the bridge's.
 *
 * "grid" (the real floor): each device's round on the bridge's own time
 * grid (the same hash of its id "dK", the same 10 ms steps), a round's
 * three requests in one send, read only when epoll says so. "burst": the
 * same with every device in one place, so that the devices are awake when
 * their requests come; the difference to "grid" is what loopback charges
 * the sender for waking its peers, which a device behind a network card
 * would pay itself. The older ways stay for comparison: without a mode,
 * one request outstanding at a time ("serial"); "pipelined", a round's
 * three in one write, due times spread by index.
 * It prints "rounds N" each second (rounds answered in full so far).
 * PORT may be several first ports, "P1,P2,...", of fleets of 1,000 devices
 * each (the last may have fewer).
 *     zarvo-bench-bridge-floor PORT N INTERVAL_MS PASSWORD [pipelined|grid|burst]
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
    int next; /* grid: the next device of the same place, -1 at the end */
};

/* The bridge's device hash (tools/zarvo-bridge/DeviceHash.h): FNV-1a 64,
 * then MurmurHash3's finalizer; the place takes the low 32 bits. */
static unsigned long long device_hash(const char* id)
{
    unsigned long long h = 0xcbf29ce484222325ULL;
    for (; *id; ++id) {
        h ^= (unsigned char)*id;
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

#define GRID_NS 10000000LL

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

static void send_round(struct device* d, const char* round, size_t length)
{
    if (send(d->fd, round, length, MSG_NOSIGNAL) < 0) {
        perror("send");
        exit(1);
    }
}

/* Rounds at their places: a list of devices per place of the interval,
 * each place's list sent in one go when its time comes; a device still
 * waiting for its last round is skipped (late), as the bridge counts it. */
static int grid(struct device* devices, int n, long long interval, int ep, const char* round, size_t roundLength,
    int burst)
{
    long long places = interval / GRID_NS;
    if (places < 1) places = 1;
    const long long period = interval > GRID_NS ? interval : GRID_NS;
    int* first = malloc((size_t)places * sizeof *first);
    for (long long p = 0; p < places; ++p) first[p] = -1;
    for (int k = 0; k < n; ++k) {
        char id[32];
        snprintf(id, sizeof id, "d%d", k);
        const long long place = burst ? 0 : (long long)((device_hash(id) & 0xffffffffULL) % (unsigned long long)places);
        devices[k].next = first[place];
        first[place] = k;
    }
    long long t = now_ns();
    long long slot = t / GRID_NS + 1; /* the next step of the grid */
    long long rounds = 0, late = 0, lastReport = t;
    char buffer[4096];
    struct epoll_event events[256];
    for (;;) {
        t = now_ns();
        while (slot * GRID_NS <= t) {
            const long long place = ((slot * GRID_NS) % period) / GRID_NS;
            if (place < places && (slot * GRID_NS) % period == place * GRID_NS) {
                for (int k = first[place]; k >= 0; k = devices[k].next) {
                    struct device* d = &devices[k];
                    if (d->step != 0) {
                        ++late;
                        continue;
                    }
                    d->step = 1;
                    send_round(d, round, roundLength);
                }
            }
            ++slot;
        }
        if (t - lastReport >= 1000000000LL) {
            lastReport = t;
            printf("rounds %lld late %lld\n", rounds, late);
            fflush(stdout);
        }
        const struct timespec wait = {.tv_sec = 0, .tv_nsec = slot * GRID_NS - t};
        const int got = epoll_pwait2(ep, events, 256, &wait, NULL);
        for (int i = 0; i < got; ++i) {
            struct device* d = &devices[events[i].data.u32];
            const ssize_t r = recv(d->fd, buffer, sizeof buffer, 0);
            if (r <= 0) {
                fprintf(stderr, "device %u gone\n", events[i].data.u32);
                return 1;
            }
            for (const char* p = buffer; d->step > 0 && (p = memchr(p, '\0', (size_t)(buffer + r - p))); ++p)
                if (++d->step > 3) {
                    d->step = 0;
                    ++rounds;
                }
        }
    }
}

int main(int argc, char** argv)
{
    const char* mode = argc == 6 ? argv[5] : "serial";
    if ((argc != 5 && argc != 6)
        || (strcmp(mode, "serial") && strcmp(mode, "pipelined") && strcmp(mode, "grid") && strcmp(mode, "burst"))) {
        fprintf(stderr, "usage: %s PORT N INTERVAL_MS PASSWORD [pipelined|grid|burst]\n", argv[0]);
        return 2;
    }
    const int onGrid = !strcmp(mode, "grid") || !strcmp(mode, "burst");
    const int pipelined = onGrid || !strcmp(mode, "pipelined");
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
    if (onGrid) return grid(devices, n, interval, ep, round, roundLength, !strcmp(mode, "burst"));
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
