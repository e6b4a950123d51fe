#pragma once
// Memory that clients make the server hold (request bodies) counted against
// bounds shared by all connections.
#include <atomic>
#include <cstdint>

namespace tavik::http {

// Bytes this request holds against one of the shared bounds.
class Reservation {
public:
    Reservation(std::atomic<uint64_t>& total, uint64_t limit) : total_(total), limit_(limit) {}
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() {
        if (held_ > 0) total_.fetch_sub(held_, std::memory_order_relaxed);
    }
    // Grows what is held to `size` bytes; false (nothing changed) past the
    // bound, unless alone_fits and nothing else is held at all.
    bool grow_to(uint64_t size, bool alone_fits = false) {
        if (size <= held_) return true;
        const uint64_t more = size - held_;
        uint64_t now = total_.load(std::memory_order_relaxed);
        do {
            if (now + more > limit_ && !(alone_fits && now == 0)) return false;
        } while (!total_.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
        held_ = size;
        return true;
    }

private:
    std::atomic<uint64_t>& total_;
    const uint64_t limit_;
    uint64_t held_ = 0;
};

}  // namespace tavik::http
