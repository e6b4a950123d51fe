// Linked into a test binary only when it uses fail_allocations_on: then this
// file's operator new and delete replace the library's for the whole binary.
// Replacing operator new over malloc is the point here, not a mismatch: every
// form that allocates and every form that frees, aligned or not, are replaced
// together.
#include "test_support/fail_allocations.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tavik::test_support {
namespace {

std::atomic<bool> g_armed{false};
std::atomic<std::uint64_t> g_left{0};  // failures still to come
std::atomic<std::size_t> g_least{0};   // smaller allocations go on
char g_name[16] = {};
std::atomic<std::uint64_t> g_failed{0};

bool this_thread_fails(std::size_t bytes) {
    if (!g_armed.load(std::memory_order_acquire) || bytes < g_least.load()) return false;
    char name[16] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return false;
    if (std::strcmp(name, g_name) != 0) return false;
    for (std::uint64_t left = g_left.load(); left != 0;) {
        if (g_left.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

}  // namespace

void fail_allocations_on(std::string_view thread, std::uint64_t count, std::size_t least) {
    const size_t n = thread.size() < 15 ? thread.size() : 15;
    std::memcpy(g_name, thread.data(), n);
    g_name[n] = '\0';
    g_failed.store(0);
    g_left.store(count);
    g_least.store(least);
    g_armed.store(true, std::memory_order_release);
}

void disarm_allocation_failures() { g_armed.store(false, std::memory_order_release); }

std::uint64_t failed_allocations() { return g_failed.load(); }

}  // namespace tavik::test_support

namespace {

void* allocate(std::size_t n, std::size_t align) {
    if (tavik::test_support::this_thread_fails(n)) {
        tavik::test_support::g_failed.fetch_add(1);
        throw std::bad_alloc();
    }
    if (n == 0) n = 1;
    // aligned_alloc wants a size that is a multiple of the alignment.
    void* p = align == 0 ? std::malloc(n) : std::aligned_alloc(align, (n + align - 1) / align * align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* allocate_or_null(std::size_t n, std::size_t align) noexcept {
    try {
        return allocate(n, align);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n, 0); }
void* operator new[](std::size_t n) { return allocate(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate_or_null(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate_or_null(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
