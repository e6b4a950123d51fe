/* A preload for the black-box tests of the cross-built programs under
 * qemu-arm: it moves the program's wall clock by TAVIK_WALL_SHIFT seconds
 * (signed, decimal) and nothing else, as a clock set on the controller does.
 * The monotonic and boot clocks, and so every timer and time-out, stay the
 * kernel's own.
 *
 * Built with 64-bit time (_TIME_BITS=64), so each definition below takes the
 * name a program built that way calls (clock_gettime is __clock_gettime64,
 * time is __time64, ...). The real clock is read from the kernel directly. */
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#if !defined(__USE_TIME_BITS64) || !defined(SYS_clock_gettime64)
#error "the wall-clock preload is for a 32-bit target built with 64-bit time"
#endif

static int64_t shift_secs;

__attribute__((constructor)) static void read_shift(void) {
    const char* text = getenv("TAVIK_WALL_SHIFT");
    if (text) shift_secs = strtoll(text, NULL, 10);
}

static int is_wall_clock(clockid_t id) {
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_REALTIME_ALARM || id == CLOCK_TAI;
}

/* The kernel's 64-bit timespec (its nanoseconds 64 bits wide too). */
struct kernel_timespec64 {
    int64_t tv_sec;
    int64_t tv_nsec;
};

static int read_clock(clockid_t id, struct timespec* out) {
    struct kernel_timespec64 k;
    if (syscall(SYS_clock_gettime64, id, &k) != 0) return -1;
    out->tv_sec = k.tv_sec + (is_wall_clock(id) ? shift_secs : 0);
    out->tv_nsec = (long)k.tv_nsec;
    return 0;
}

int clock_gettime(clockid_t id, struct timespec* ts) { return read_clock(id, ts); }

time_t time(time_t* out) {
    struct timespec ts;
    if (read_clock(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
    if (out) *out = ts.tv_sec;
    return ts.tv_sec;
}

int gettimeofday(struct timeval* tv, void* tz) {
    (void)tz;
    struct timespec ts;
    if (read_clock(CLOCK_REALTIME, &ts) != 0) return -1;
    tv->tv_sec = ts.tv_sec;  /* declared non-null */
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

int timespec_get(struct timespec* ts, int base) {
    if (base != TIME_UTC || read_clock(CLOCK_REALTIME, ts) != 0) return 0;
    return base;
}
