/* Counts a process's heap allocations, for the bench's "allocations per
 * round" figure: preloaded (LD_PRELOAD) into the bridge, it counts every
 * malloc, calloc, realloc, aligned_alloc, posix_memalign and memalign (C++'s
 * operator new comes through malloc), and writes the count since the start
 * to the file named by MALLOC_COUNT_FILE when the process gets SIGUSR2 (a
 * signal the bridge does not use). The bench reads it before and after a
 * span and divides by the rounds of that span.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_ulong allocations;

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
    if (!path) return;
    char text[32];
    const int n = snprintf(text, sizeof text, "%lu\n", (unsigned long)atomic_load(&allocations));
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    if (write(fd, text, (size_t)n) < 0) {
    }
    close(fd);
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
}

void* malloc(size_t size)
{
    if (!real_malloc) return early_alloc(size);
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return real_malloc(size);
}

void* calloc(size_t n, size_t size)
{
    if (!real_calloc) return early_alloc(n * size); /* zeroed: static storage */
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return real_calloc(n, size);
}

void* realloc(void* p, size_t size)
{
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return real_realloc(p, size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return real_aligned_alloc(alignment, size);
}

int posix_memalign(void** p, size_t alignment, size_t size)
{
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return real_posix_memalign(p, alignment, size);
}

void* memalign(size_t alignment, size_t size)
{
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return real_memalign(alignment, size);
}

void free(void* p)
{
    if ((char*)p >= early && (char*)p < early + sizeof early) return;
    if (real_free) real_free(p);
}
