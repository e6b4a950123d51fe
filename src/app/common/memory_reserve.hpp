#pragma once
// Memory set aside at start for the moments the heap has none: the program's
// operator new turns to it when an allocation still fails after its retries,
// so that the machinery of a loop (Asio's handlers, strands and coroutine
// frames, which cannot take a failure in every place) goes on, and the last
// words of a program that ends can still be written.
//
// Two parts: a block of the heap held from start (given back to the heap at
// the first shortage and before the last words, taken again once the heap has
// room for it), and a store of small blocks outside the heap (static memory,
// touched only when used), which a shortage cannot take away.
#include <cstddef>

namespace tavik::memory_reserve {

// The heap block: held from start.
inline constexpr size_t kHeapBlock = 256 * 1024;
// The largest block the store gives; larger allocations fail as the heap does.
inline constexpr size_t kLargestBlock = 16 * 1024;
inline constexpr size_t kBlockAlignment = 64;

// Takes the heap block (once, while the program starts).
void hold() noexcept;
// Gives the heap block back to the heap; false when it was not held.
bool give_back() noexcept;
// Takes the heap block again when it was given back and the heap has room;
// cheap when held. Called now and then by the program's operator new.
void take_again() noexcept;
bool held() noexcept;

// A block of the store of at least `size` bytes aligned to `align` (at most
// kBlockAlignment), or nullptr when none is free.
void* take(size_t size, size_t align = alignof(std::max_align_t)) noexcept;
// Whether `block` came from take().
bool owns(const void* block) noexcept;
// Returns a block that came from take().
void put_back(void* block) noexcept;
// Blocks of the store in use now.
size_t blocks_out() noexcept;

}  // namespace tavik::memory_reserve
