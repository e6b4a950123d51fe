#pragma once
// A place taken under a limit (a permit of a gate, a connection's seat, an
// answer's share of the answer memory), as the one who took it holds it:
// move-only, and given back exactly once, when released or destroyed,
// wherever it has been moved to (a background task that outlives its starter
// takes it along). Only the owner of the limit makes one: it hands out a
// ticket of its own (nothing, an entry of its table) and gets that ticket
// back through `give_back(Ticket&)`, which a class template friend of the
// owner may call:
//
//     class Gate {
//     public:
//         using Permit = Held<Gate>;
//     private:
//         template <class, class> friend class tavik::Held;
//         void give_back(Nothing&);
//     };
#include <utility>

namespace tavik {

// The ticket of a limit that only counts.
struct Nothing {};

template <class Owner, class Ticket = Nothing>
class Held {
public:
    Held(Held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), ticket_(std::move(other.ticket_)) {}
    Held& operator=(Held&& other) noexcept {
        if (this != &other) {
            release();
            owner_ = std::exchange(other.owner_, nullptr);
            ticket_ = std::move(other.ticket_);
        }
        return *this;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release(); }

    // Gives the place back now rather than at destruction; then it holds nothing.
    void release() noexcept {
        if (owner_) std::exchange(owner_, nullptr)->give_back(ticket_);
    }
    // Whether it still holds its place (a moved-from or released one does not).
    bool holds() const { return owner_ != nullptr; }

private:
    friend Owner;
    Held(Owner* owner, Ticket ticket) : owner_(owner), ticket_(std::move(ticket)) {}
    // The owner's view of its place.
    Ticket& ticket() { return ticket_; }
    const Ticket& ticket() const { return ticket_; }

    Owner* owner_;
    Ticket ticket_;
};

}  // namespace tavik
