// The program's operator new: an allocation that fails is tried again twice,
// a moment apart; one that still fails gives the heap the block held back for
// this (see common/memory_reserve.hpp) and is tried once more, and one that
// fails even then takes a block of the reserve's store if it is small enough.
// Only then is std::bad_alloc thrown. A heap short for an instant (another
// thread's large block about to be freed) then costs nothing, and a heap
// short for longer costs the large allocations (a request's answer, which is
// answered 503) before the small ones that a library's machinery makes where
// it cannot take a failure: Asio leaves a half-made strand to a destructor
// that crashes, and allocates in destructors whose exception ends the
// process. Asio's own handler and frame memory comes from here too (see
// cmake/Tavik.cmake). Freed with free or given back to the store: every form
// that allocates and every form that frees, aligned or not, are replaced
// together.
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "common/memory_reserve.hpp"

namespace {

constexpr int kAttempts = 3;
// How often an allocation looks whether the heap block given back can be
// taken again.
constexpr unsigned kTakeAgainEvery = 1024;

thread_local unsigned t_allocations = 0;

void* from_heap(std::size_t size, std::size_t align) noexcept {
    if (align <= alignof(std::max_align_t)) return std::malloc(size);
    // aligned_alloc wants a size that is a multiple of the alignment.
    return std::aligned_alloc(align, (size + align - 1) / align * align);
}

void* allocate(std::size_t size, std::size_t align) {
    if (size == 0) size = 1;
    for (int attempt = 1;; ++attempt) {
        if (void* block = from_heap(size, align)) {
            if (++t_allocations % kTakeAgainEvery == 0) tavik::memory_reserve::take_again();
            return block;
        }
        if (attempt == kAttempts) break;
        ::sched_yield();
    }
    if (tavik::memory_reserve::give_back()) {
        if (void* block = from_heap(size, align)) return block;
    }
    if (void* block = tavik::memory_reserve::take(size, align)) return block;
    throw std::bad_alloc();
}

void release(void* block) noexcept {
    if (tavik::memory_reserve::owns(block))
        tavik::memory_reserve::put_back(block);
    else
        std::free(block);
}

template <typename Allocate>
void* or_null(Allocate allocate_now) noexcept {
    try {
        return allocate_now();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return or_null([&] { return allocate(size, 0); });
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return or_null([&] { return allocate(size, 0); });
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return or_null([&] { return allocate(size, static_cast<std::size_t>(alignment)); });
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return or_null([&] { return allocate(size, static_cast<std::size_t>(alignment)); });
}

void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
