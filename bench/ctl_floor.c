/* The floor for zarvo-ctl's figures: the least a program can do to ask the
 * device, in plain C. No options, no framing beyond counting NUL bytes, no
 * output formatting.
 *   zarvo-bench-ctl-floor once ADDRESS PORT
 *       one "read inputs" line, its reply read up to the NUL, exit 0
 *   zarvo-bench-ctl-floor poll ADDRESS PORT INTERVAL_MS SECONDS
 *       every INTERVAL_MS the three read lines in one send, the three replies
 *       read; prints the number of rounds
 * The password comes from ZARVO_PASSWORD, as zarvo-ctl takes it. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int connectTo(const char *address, const char *port)
{
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons((unsigned short)atoi(port));
    if (inet_pton(AF_INET, address, &peer.sin_addr) != 1) return -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (struct sockaddr *)&peer, sizeof peer) < 0) return -1;
    return fd;
}

/* Reads until `replies` NUL bytes have come; 0 on success. */
static int readReplies(int fd, int replies)
{
    char buffer[4096];
    while (replies > 0) {
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return -1;
        for (ssize_t i = 0; i < got; ++i) replies -= buffer[i] == '\0';
    }
    return 0;
}

int main(int argc, char **argv)
{
    const char *pw = getenv("ZARVO_PASSWORD");
    if (!pw) pw = "";
    char lines[1024];
    if (argc == 4 && strcmp(argv[1], "once") == 0) {
        int fd = connectTo(argv[2], argv[3]);
        if (fd < 0) return 3;
        int n = snprintf(lines, sizeof lines, "GET /input?PW=%s&", pw);
        if (send(fd, lines, (size_t)n, MSG_NOSIGNAL) != n || readReplies(fd, 1) != 0) return 3;
        close(fd);
        return 0;
    }
    if (argc == 6 && strcmp(argv[1], "poll") == 0) {
        int fd = connectTo(argv[2], argv[3]);
        if (fd < 0) return 3;
        long intervalNs = atol(argv[4]) * 1000000L;
        double seconds = atof(argv[5]);
        int n = snprintf(lines, sizeof lines, "GET /output?PW=%s&GET /input?PW=%s&GET /counter?PW=%s&", pw, pw, pw);
        struct timespec next, end;
        clock_gettime(CLOCK_MONOTONIC, &next);
        end = next;
        end.tv_sec += (time_t)seconds;
        end.tv_nsec += (long)((seconds - (double)(time_t)seconds) * 1e9);
        if (end.tv_nsec >= 1000000000L) { end.tv_sec += 1; end.tv_nsec -= 1000000000L; }
        long rounds = 0;
        for (;;) {
            if (next.tv_sec > end.tv_sec || (next.tv_sec == end.tv_sec && next.tv_nsec >= end.tv_nsec)) break;
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
            if (send(fd, lines, (size_t)n, MSG_NOSIGNAL) != n || readReplies(fd, 3) != 0) return 3;
            ++rounds;
            next.tv_nsec += intervalNs;
            while (next.tv_nsec >= 1000000000L) { next.tv_sec += 1; next.tv_nsec -= 1000000000L; }
        }
        printf("%ld\n", rounds);
        close(fd);
        return 0;
    }
    fputs("usage: zarvo-bench-ctl-floor once ADDRESS PORT | poll ADDRESS PORT INTERVAL_MS SECONDS\n", stderr);
    return 2;
}
