#pragma once
// Which sanitizer instruments this build, the same under GCC (which defines
// __SANITIZE_*__) and Clang (which answers __has_feature). Tests whose premise
// is native speed or a free descriptor table ask these.
#if defined(__SANITIZE_ADDRESS__)
#define TAVIK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVIK_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define TAVIK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVIK_TSAN 1
#endif
#endif
