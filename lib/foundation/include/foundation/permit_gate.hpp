#pragma once
// A counting limit taken without waiting: a caller either gets a permit at
// once or is refused, so a full gate never queues work. A permit is the kit's
// held place (held.hpp): it gives its place back when it is destroyed,
// wherever it has been moved to (a background task that outlives its starter
// takes the permit along).
#include <atomic>
#include <cstddef>
#include <optional>

#include "foundation/held.hpp"

namespace tavik {

class PermitGate {
public:
    using Permit = Held<PermitGate>;

    explicit PermitGate(std::size_t permits) : permits_(permits) {}
    PermitGate(const PermitGate&) = delete;
    PermitGate& operator=(const PermitGate&) = delete;

    std::optional<Permit> try_acquire() {
        std::size_t n = taken_.load(std::memory_order_relaxed);
        do {
            if (n >= permits_) return std::nullopt;
        } while (!taken_.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed));
        return Permit(this, Nothing{});
    }

    std::size_t available() const { return permits_ - taken_.load(std::memory_order_acquire); }

private:
    template <class, class>
    friend class Held;
    void give_back(Nothing&) noexcept { taken_.fetch_sub(1, std::memory_order_release); }

    const std::size_t permits_;
    std::atomic<std::size_t> taken_{0};
};

}  // namespace tavik
