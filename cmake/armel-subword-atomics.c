/* Byte and half-word atomics for the ARMv5 build. ARMv5 has no atomic
 * instructions, so every atomic operation is a call into libgcc's __sync_*
 * functions (the kernel's compare-and-swap helper). libgcc's byte and
 * half-word versions return their old value sign-extended (they are typed
 * signed char and short), while Clang 19 takes it as zero-extended: an
 * std::atomic<uint8_t> holding 0x80 or more read back as 0xffffff80 and a
 * compare-and-swap on it went wrong. Linked with --wrap (cmake/Tavik.cmake
 * wraps every __wrap_ function defined here), every such call lands here
 * first and its result goes back zero-extended. */
#include <stdint.h>

#define TAVIK_WRAP(name, T, S)                                         \
    S __real___sync_##name(volatile void* p, T v);                     \
    T __wrap___sync_##name(volatile void* p, T v) { return (T)__real___sync_##name(p, v); }

/* Both forms of one read-modify-write: the old value and the new. */
#define TAVIK_RMW(op, n, T, S)            \
    TAVIK_WRAP(fetch_and_##op##_##n, T, S) \
    TAVIK_WRAP(op##_and_fetch_##n, T, S)

#define TAVIK_SIZE(n, T, S)                                                             \
    S __real___sync_val_compare_and_swap_##n(volatile void* p, T expected, T desired);  \
    T __wrap___sync_val_compare_and_swap_##n(volatile void* p, T expected, T desired) { \
        return (T)__real___sync_val_compare_and_swap_##n(p, expected, desired);         \
    }                                                                                   \
    TAVIK_WRAP(lock_test_and_set_##n, T, S)                                             \
    TAVIK_RMW(add, n, T, S)                                                             \
    TAVIK_RMW(sub, n, T, S)                                                             \
    TAVIK_RMW(or, n, T, S)                                                              \
    TAVIK_RMW(and, n, T, S)                                                             \
    TAVIK_RMW(xor, n, T, S)                                                             \
    TAVIK_RMW(nand, n, T, S)

TAVIK_SIZE(1, uint8_t, int8_t)
TAVIK_SIZE(2, uint16_t, int16_t)
