/* Counts a process's heap allocations, for the bench's "allocations per
 * round" figure: preloaded (LD_PRELOAD) into the bridge, it counts every
 * malloc, calloc, realloc, aligned_alloc, posix_memalign and memalign (C++'s
 * operator new comes through malloc), and writes the count since the start
 * to the file named by MALLOC_COUNT_FILE when the process gets SIGUSR2 (a
 * signal the bridge does not use). The bench reads it before and after a
 * span and divides by the rounds of that span.
 *
 * Between the first SIGUSR2 and the second (the span), each allocation's
 * call stack is also looked at: the file's second number counts those that
 * libmosquitto itself made (its copy of each message published, its
 * packets), which the bridge does not own. With MALLOC_COUNT_TRACE naming a
 * file, the span's stacks are written there too (backtrace_symbols_fd:
 * "binary(+offset)" lines, for addr2line), at most 5,000 of them. Every
 * allocation is counted in the first number either way.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_ulong allocations;
static atomic_ulong in_mosquitto; /* of those in the span: libmosquitto's own */
static atomic_int signals;        /* SIGUSR2s so far: the span is between the first and the second */
static int trace_fd = -1;         /* MALLOC_COUNT_TRACE, open */
static atomic_int traces;         /* written so far */
static __thread int in_count;     /* backtrace and dladdr may allocate */

static void count(void)
{
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    if (atomic_load(&signals) != 1 || in_count) return;
    in_count = 1;
    void* frames[32];
    const int n = backtrace(frames, 32);
    /* Whose: the first caller outside this file, the C library and the C++
     * library (operator new, std::string). A string the bridge makes inside
     * one of libmosquitto's callbacks is the bridge's. */
    for (int i = 1; i < n; ++i) {
        Dl_info info;
        if (!dladdr(frames[i], &info) || !info.dli_fname) break;
        const char* f = info.dli_fname;
        if (strstr(f, "malloc-count") || strstr(f, "libc.so") || strstr(f, "libstdc++")) continue;
        if (strstr(f, "libmosquitto")) atomic_fetch_add_explicit(&in_mosquitto, 1, memory_order_relaxed);
        break;
    }
    if (trace_fd >= 0 && atomic_fetch_add(&traces, 1) < 5000) {
        static const char mark[] = "--- allocation\n";
        if (write(trace_fd, mark, sizeof mark - 1) < 0) {
        }
        backtrace_symbols_fd(frames + 1, n - 1, trace_fd);
    }
    in_count = 0;
}

static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);
static void* (*real_aligned_alloc)(size_t, size_t);
static int (*real_posix_memalign)(void**, size_t, size_t);
static void* (*real_memalign)(size_t, size_t);
static void (*real_free)(void*);

/* dlsym may itself call calloc before real_calloc is known: a few bytes
 * from here serve it. */
static char early[4096];
static size_t early_used;

static void* early_alloc(size_t size)
{
    size = (size + 15) & ~(size_t)15;
    if (early_used + size > sizeof early) return NULL;
    void* p = early + early_used;
    early_used += size;
    return p;
}

static void report(int sig)
{
    (void)sig;
    const char* path = getenv("MALLOC_COUNT_FILE");
    if (path) {
        char text[48];
        const int n = snprintf(text, sizeof text, "%lu %lu\n", (unsigned long)atomic_load(&allocations),
            (unsigned long)atomic_load(&in_mosquitto));
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            if (write(fd, text, (size_t)n) < 0) {
            }
            close(fd);
        }
    }
    atomic_fetch_add(&signals, 1);
}

__attribute__((constructor)) static void init(void)
{
    real_calloc = dlsym(RTLD_NEXT, "calloc");
    real_malloc = dlsym(RTLD_NEXT, "malloc");
    real_realloc = dlsym(RTLD_NEXT, "realloc");
    real_aligned_alloc = dlsym(RTLD_NEXT, "aligned_alloc");
    real_posix_memalign = dlsym(RTLD_NEXT, "posix_memalign");
    real_memalign = dlsym(RTLD_NEXT, "memalign");
    real_free = dlsym(RTLD_NEXT, "free");
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = report;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &sa, NULL);
    void* warm[2];
    backtrace(warm, 2); /* loads what it needs now, not inside a malloc */
    const char* trace = getenv("MALLOC_COUNT_TRACE");
    if (trace) trace_fd = open(trace, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
}

void* malloc(size_t size)
{
    if (!real_malloc) return early_alloc(size);
    count();
    return real_malloc(size);
}

void* calloc(size_t n, size_t size)
{
    if (!real_calloc) return early_alloc(n * size); /* zeroed: static storage */
    count();
    return real_calloc(n, size);
}

void* realloc(void* p, size_t size)
{
    count();
    return real_realloc(p, size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    count();
    return real_aligned_alloc(alignment, size);
}

int posix_memalign(void** p, size_t alignment, size_t size)
{
    count();
    return real_posix_memalign(p, alignment, size);
}

void* memalign(size_t alignment, size_t size)
{
    count();
    return real_memalign(alignment, size);
}

void free(void* p)
{
    if ((char*)p >= early && (char*)p < early + sizeof early) return;
    if (real_free) real_free(p);
}
