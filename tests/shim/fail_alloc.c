/* A malloc that fails on purpose, for black-box tests of a program short of
 * memory. Loaded with LD_PRELOAD into a program built without sanitizers (a
 * sanitizer's allocator lives in the program itself and cannot be replaced).
 *
 * A real shortage lasts: an allocation tried again a moment later fails too.
 * So failures come in runs on one thread or in windows for every thread:
 *
 *   TAVIK_FAIL_ALLOC_MS=T[,T2...]  a burst lasts T milliseconds (default
 *                              4000); with a list, each burst takes the next
 *                              length, from the first again after the last
 *   TAVIK_FAIL_ALLOC_EVERY=N   one allocation in N of each thread fails
 *                              (counted per thread; default 5000)
 *   TAVIK_FAIL_ALLOC_RUN=R     ... and so do that thread's next R - 1
 *                              (default 4: more than a retry or two)
 *   TAVIK_FAIL_ALLOC_WINDOW=W/P  in place of the two above: every allocation
 *                              of every thread fails for the first W ms of
 *                              each P ms of the burst
 *
 * SIGUSR2 starts a burst: from then on, for T ms, malloc, calloc, realloc and
 * the aligned forms fail as set above, returning NULL with errno ENOMEM as an
 * exhausted heap does. Outside a burst nothing fails. At the start of each
 * burst one line on standard error tells how many failed in the one before:
 * "[fail-alloc] failed F of A allocations\n". A child program inherits the
 * library but no burst. A crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE) prints the
 * stack's return addresses before the program dies of it, for addr2line. */
#define _GNU_SOURCE
#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static atomic_llong g_until_ns;  /* end of the burst on CLOCK_MONOTONIC; 0: none yet */
static atomic_llong g_from_ns;   /* its start */
static atomic_ullong g_calls;    /* allocations counted in the burst */
static atomic_ullong g_failed;
static unsigned long long g_every = 5000;
static unsigned long long g_run = 4;
static long long g_window_ns = 0; /* 0: runs per thread, not windows */
static long long g_period_ns = 0;
enum { kLengths = 8 };
static long long g_burst_ns[kLengths] = {4000LL * 1000000};
static int g_lengths = 1;
static int g_bursts; /* started so far */

/* Initial-exec: a thread's first use must not allocate its variables. */
#define THREAD_OWN static __thread __attribute__((tls_model("initial-exec")))
THREAD_OWN unsigned long long t_calls;  /* this thread's allocations in bursts */
THREAD_OWN unsigned long long t_left;   /* failures still to come in its run */

static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int in_window(long long now) {
    const long long from = atomic_load_explicit(&g_from_ns, memory_order_relaxed);
    return (now - from) % g_period_ns < g_window_ns;
}

static int in_run(void) {
    if (t_left == 0 && ++t_calls % g_every == 0) t_left = g_run;
    if (t_left == 0) return 0;
    --t_left;
    return 1;
}

static int fails(void) {
    const long long until = atomic_load_explicit(&g_until_ns, memory_order_relaxed);
    if (until == 0) return 0;
    const long long now = now_ns();
    if (now >= until) {
        t_left = 0;
        return 0;
    }
    atomic_fetch_add_explicit(&g_calls, 1, memory_order_relaxed);
    if (!(g_period_ns != 0 ? in_window(now) : in_run())) return 0;
    atomic_fetch_add_explicit(&g_failed, 1, memory_order_relaxed);
    errno = ENOMEM;
    return 1;
}

/* Async-signal-safe: digits by hand, one write. */
static char* put_number(char* at, unsigned long long n) {
    char digits[24];
    int k = 0;
    do {
        digits[k++] = (char)('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (k > 0) *at++ = digits[--k];
    return at;
}

static void start_burst(int sig) {
    (void)sig;
    const int saved = errno;
    char line[96];
    char* at = line;
    static const char head[] = "[fail-alloc] failed ";
    static const char mid[] = " of ";
    static const char tail[] = " allocations\n";
    memcpy(at, head, sizeof head - 1);
    at = put_number(at + sizeof head - 1, atomic_exchange(&g_failed, 0));
    memcpy(at, mid, sizeof mid - 1);
    at = put_number(at + sizeof mid - 1, atomic_exchange(&g_calls, 0));
    memcpy(at, tail, sizeof tail - 1);
    at += sizeof tail - 1;
    (void)!write(STDERR_FILENO, line, (size_t)(at - line));
    const long long now = now_ns();
    atomic_store(&g_from_ns, now);
    atomic_store(&g_until_ns, now + g_burst_ns[g_bursts++ % g_lengths]);
    errno = saved;
}

static void crashed(int sig) {
    static const char head[] = "[fail-alloc] crashed; stack:\n";
    (void)!write(STDERR_FILENO, head, sizeof head - 1);
    void* frames[64];
    const int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    signal(sig, SIG_DFL);
    raise(sig);
}

static unsigned long long setting(const char* name, unsigned long long fallback) {
    const char* text = getenv(name);
    if (text == NULL || *text == '\0') return fallback;
    char* end = NULL;
    const unsigned long long value = strtoull(text, &end, 10);
    return *end == '\0' && value > 0 ? value : fallback;
}

/* "T" or "T1,T2,...": each above zero. */
static void lengths_setting(void) {
    const char* text = getenv("TAVIK_FAIL_ALLOC_MS");
    if (text == NULL || *text == '\0') return;
    long long lengths[kLengths];
    int n = 0;
    for (;;) {
        char* end = NULL;
        const unsigned long long ms = strtoull(text, &end, 10);
        if (end == text || ms == 0 || n == kLengths) return;
        lengths[n++] = (long long)ms * 1000000LL;
        if (*end == '\0') break;
        if (*end != ',') return;
        text = end + 1;
    }
    memcpy(g_burst_ns, lengths, sizeof lengths[0] * (size_t)n);
    g_lengths = n;
}

/* "W/P": both above zero, W below P. */
static void window_setting(void) {
    const char* text = getenv("TAVIK_FAIL_ALLOC_WINDOW");
    if (text == NULL || *text == '\0') return;
    char* end = NULL;
    const unsigned long long window = strtoull(text, &end, 10);
    if (*end != '/') return;
    const unsigned long long period = strtoull(end + 1, &end, 10);
    if (*end != '\0' || window == 0 || period <= window) return;
    g_window_ns = (long long)window * 1000000LL;
    g_period_ns = (long long)period * 1000000LL;
}

__attribute__((constructor)) static void fail_alloc_init(void) {
    g_every = setting("TAVIK_FAIL_ALLOC_EVERY", g_every);
    g_run = setting("TAVIK_FAIL_ALLOC_RUN", g_run);
    lengths_setting();
    window_setting();
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = start_burst;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, NULL);
    /* The unwinder is loaded now: a crash must not need an allocation. */
    void* frame[1];
    (void)backtrace(frame, 1);
    action.sa_handler = crashed;
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGSEGV, &action, NULL);
    sigaction(SIGBUS, &action, NULL);
    sigaction(SIGILL, &action, NULL);
    sigaction(SIGFPE, &action, NULL);
}

void* malloc(size_t size) { return fails() ? NULL : __libc_malloc(size); }

void* calloc(size_t count, size_t size) { return fails() ? NULL : __libc_calloc(count, size); }

void* realloc(void* block, size_t size) {
    /* A shrink to nothing frees: it cannot fail. */
    if (block != NULL && size == 0) return __libc_realloc(block, size);
    return fails() ? NULL : __libc_realloc(block, size);
}

void* memalign(size_t alignment, size_t size) { return fails() ? NULL : __libc_memalign(alignment, size); }

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    if (fails()) return ENOMEM;
    void* block = __libc_memalign(alignment, size);
    if (block == NULL) return ENOMEM;
    *out = block;
    return 0;
}

void* valloc(size_t size) { return memalign((size_t)sysconf(_SC_PAGESIZE), size); }
