/*
 * Keeps one heap block behind an atomic pointer and a static store cut into shelves of fixed block
 * sizes. A request goes to the smallest shelf that fits and has a block, first one given back,
 * then one never used. A returned block finds its shelf by its address alone, so callers need not
 * remember a size. Each shelf has its own lock, and nothing here throws.
 */
#include "common/memory_reserve.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace tavik::memory_reserve {
namespace {

struct Size {
    size_t bytes;
    size_t count;
};
// Asio's operations and strands take a few hundred bytes, coroutine frames up
// to a few KiB: 512 KiB in all.
constexpr Size kSizes[] = {{64, 1024}, {256, 256}, {1024, 128}, {4096, 32}, {kLargestBlock, 8}};
constexpr size_t kShelves = sizeof kSizes / sizeof kSizes[0];

// Start of a shelf in the store: shelf 2 begins at 64*1024 + 256*256 = 131072.
constexpr size_t offset_of(size_t shelf) {
    size_t at = 0;
    for (size_t i = 0; i < shelf; ++i) at += kSizes[i].bytes * kSizes[i].count;
    return at;
}
constexpr size_t kStoreBytes = offset_of(kShelves);

alignas(kBlockAlignment) unsigned char g_store[kStoreBytes];

// One size of block: those given back, and how many were never used (left
// untouched, so that the store costs no memory until a shortage).
struct Shelf {
    std::mutex lock;
    // Head of a list whose links lie in the first bytes of the free blocks themselves.
    void* given_back = nullptr;
    size_t fresh = 0;
};
Shelf g_shelves[kShelves];
std::atomic<size_t> g_out{0};

std::atomic<void*> g_heap_block{nullptr};

}  // namespace

void hold() noexcept {
    void* block = std::malloc(kHeapBlock);
    void* none = nullptr;
    // If another thread stored its block first, this one is freed, so at most one is held.
    if (block != nullptr && !g_heap_block.compare_exchange_strong(none, block)) std::free(block);
}

bool give_back() noexcept {
    // The exchange lets only one of several callers get the pointer; the others free null, which
    // does nothing.
    void* block = g_heap_block.exchange(nullptr);
    std::free(block);
    return block != nullptr;
}

void take_again() noexcept {
    if (g_heap_block.load(std::memory_order_relaxed) == nullptr) hold();
}

bool held() noexcept { return g_heap_block.load() != nullptr; }

void* take(size_t size, size_t align) noexcept {
    if (align > kBlockAlignment) return nullptr;
    for (size_t i = 0; i < kShelves; ++i) {
        // A size of 100 skips the 64-byte shelf and gets 256; one above kLargestBlock skips all.
        if (kSizes[i].bytes < size) continue;
        Shelf& shelf = g_shelves[i];
        std::lock_guard lock(shelf.lock);
        void* block = shelf.given_back;
        if (block != nullptr) {
            shelf.given_back = *static_cast<void**>(block);
        } else if (shelf.fresh < kSizes[i].count) {
            block = g_store + offset_of(i) + shelf.fresh++ * kSizes[i].bytes;
        } else {
            continue;  // a larger one serves too
        }
        g_out.fetch_add(1, std::memory_order_relaxed);
        return block;
    }
    return nullptr;
}

bool owns(const void* block) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    const auto store = reinterpret_cast<std::uintptr_t>(g_store);
    return at >= store && at < store + kStoreBytes;
}

// Needs a pointer exactly as take() gave it; nothing is checked here.
void put_back(void* block) noexcept {
    const size_t at = static_cast<size_t>(static_cast<unsigned char*>(block) - g_store);
    size_t i = 0;
    while (i + 1 < kShelves && at >= offset_of(i + 1)) ++i;
    Shelf& shelf = g_shelves[i];
    std::lock_guard lock(shelf.lock);
    *static_cast<void**>(block) = shelf.given_back;
    shelf.given_back = block;
    g_out.fetch_sub(1, std::memory_order_relaxed);
}

size_t blocks_out() noexcept { return g_out.load(std::memory_order_relaxed); }

}  // namespace tavik::memory_reserve
