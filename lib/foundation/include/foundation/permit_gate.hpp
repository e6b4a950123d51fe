#pragma once
// A counting limit taken without waiting: a caller either gets a permit at
// once or is refused, so a full gate never queues work. A permit gives its
// place back when it is destroyed, wherever it has been moved to (a
// background task that outlives its starter takes the permit along).
#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace tavik {

class PermitGate {
public:
    class Permit {
    public:
        Permit(Permit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                gate_ = std::exchange(other.gate_, nullptr);
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

        // Gives the place back now rather than at destruction.
        void release() {
            if (gate_) std::exchange(gate_, nullptr)->taken_.fetch_sub(1, std::memory_order_release);
        }

    private:
        friend class PermitGate;
        explicit Permit(PermitGate* gate) : gate_(gate) {}
        PermitGate* gate_;
    };

    explicit PermitGate(std::size_t permits) : permits_(permits) {}
    PermitGate(const PermitGate&) = delete;
    PermitGate& operator=(const PermitGate&) = delete;

    std::optional<Permit> try_acquire() {
        std::size_t n = taken_.load(std::memory_order_relaxed);
        do {
            if (n >= permits_) return std::nullopt;
        } while (!taken_.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed));
        return Permit(this);
    }

    std::size_t available() const { return permits_ - taken_.load(std::memory_order_acquire); }

private:
    const std::size_t permits_;
    std::atomic<std::size_t> taken_{0};
};

}  // namespace tavik
