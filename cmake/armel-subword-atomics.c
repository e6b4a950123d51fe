/* Byte and half-word atomics for the ARMv5 build. ARMv5 has no atomic
 * instructions, so every atomic operation is a call into libgcc's __sync_*
 * functions (the kernel's compare-and-swap helper). libgcc's byte and
 * half-word versions return their old value sign-extended (they are typed
 * signed char and short), while Clang 19 takes it as zero-extended: an
 * std::atomic<uint8_t> holding 0x80 or more read back as 0xffffff80 and a
 * compare-and-swap on it went wrong. Linked with --wrap (cmake/Tavik.cmake),
 * every such call lands here first and its result goes back zero-extended. */
#include <stdint.h>

#define TAVIK_OP1(name, T, S)                                          \
    S __real___sync_##name(volatile void* p, T v);                     \
    T __wrap___sync_##name(volatile void* p, T v) { return (T)__real___sync_##name(p, v); }

#define TAVIK_SIZE(n, T, S)                                                        \
    S __real___sync_val_compare_and_swap_##n(volatile void* p, T expected, T desired); \
    T __wrap___sync_val_compare_and_swap_##n(volatile void* p, T expected, T desired) { \
        return (T)__real___sync_val_compare_and_swap_##n(p, expected, desired);        \
    }                                                                              \
    TAVIK_OP1(lock_test_and_set_##n, T, S)                                         \
    TAVIK_OP1(fetch_and_add_##n, T, S)                                             \
    TAVIK_OP1(fetch_and_sub_##n, T, S)                                             \
    TAVIK_OP1(fetch_and_or_##n, T, S)                                              \
    TAVIK_OP1(fetch_and_and_##n, T, S)                                             \
    TAVIK_OP1(fetch_and_xor_##n, T, S)                                             \
    TAVIK_OP1(fetch_and_nand_##n, T, S)                                            \
    TAVIK_OP1(add_and_fetch_##n, T, S)                                             \
    TAVIK_OP1(sub_and_fetch_##n, T, S)                                             \
    TAVIK_OP1(or_and_fetch_##n, T, S)                                              \
    TAVIK_OP1(and_and_fetch_##n, T, S)                                             \
    TAVIK_OP1(xor_and_fetch_##n, T, S)                                             \
    TAVIK_OP1(nand_and_fetch_##n, T, S)

TAVIK_SIZE(1, uint8_t, int8_t)
TAVIK_SIZE(2, uint16_t, int16_t)
