#include "common/seats.hpp"

#include <fmt/format.h>

namespace tavik::net {

SeatTable::Admission SeatTable::admit(const std::string& address) {
    Admission admission;
    std::lock_guard lock(mutex_);
    const size_t mine = count_of_locked(address);
    const bool at_share = mine >= limits_.per_address;
    if (at_share || count_ >= limits_.seats) {
        const Clock::time_point now = now_();
        while (Seat* victim = victim_locked(address, mine, at_share, now)) {
            stop_waiting_locked(*victim);
            // One whose connection is ending already gives its seat back itself.
            std::shared_ptr<Evictable> held = victim->holder_.lock();
            if (!held) continue;
            victim->evicted_ = true;
            uncount_locked(victim->address_);
            admission.evicted = std::move(held);
            admission.evicted_address = victim->address_;
            admission.evicted_waited = now - victim->since_;
            break;
        }
    }
    if (count_of_locked(address) >= limits_.per_address || count_ >= limits_.seats) return admission;
    ++by_address_[address];
    ++count_;
    admission.admitted = true;
    return admission;
}

SeatTable::Seat* SeatTable::victim_locked(const std::string& address, size_t mine, bool own_only,
                                          Clock::time_point now) {
    Seat* best = nullptr;
    size_t best_count = 0;
    // waiting_ runs longest waiting first: the first seat of a kind wins its ties.
    for (Seat* candidate : waiting_) {
        const bool own = candidate->address_ == address;
        if (own_only && !own) continue;
        const size_t count = count_of_locked(candidate->address_);
        if (!own) {
            // Nobody makes room for an address that holds as many seats as its own.
            if (count <= mine) continue;
            // Nor does a client at work for one that would only hold its seat instead.
            if (count == mine + 1 && candidate->served_ && now - candidate->since_ < limits_.kept_wait) continue;
        }
        if (best) {
            if (count < best_count) continue;
            if (count == best_count && candidate->use_ >= best->use_) continue;
        }
        best = candidate;
        best_count = count;
    }
    return best;
}

void SeatTable::release(Seat& seat) {
    std::lock_guard lock(mutex_);
    stop_waiting_locked(seat);
    if (!seat.evicted_) uncount_locked(seat.address_);
    seat.evicted_ = true;
}

void SeatTable::idle(Seat& seat, std::weak_ptr<Evictable> holder) {
    std::lock_guard lock(mutex_);
    wait_locked(seat, Seat::Use::Idle, std::move(holder));
}

void SeatTable::head(Seat& seat, std::weak_ptr<Evictable> holder) {
    std::lock_guard lock(mutex_);
    wait_locked(seat, Seat::Use::Head, std::move(holder));
}

void SeatTable::queued(Seat& seat, std::weak_ptr<Evictable> holder) {
    std::lock_guard lock(mutex_);
    wait_locked(seat, Seat::Use::Queued, std::move(holder));
}

bool SeatTable::working(Seat& seat) {
    std::lock_guard lock(mutex_);
    stop_waiting_locked(seat);
    return !seat.evicted_;
}

void SeatTable::served(Seat& seat) {
    std::lock_guard lock(mutex_);
    seat.served_ = true;
}

size_t SeatTable::held() {
    std::lock_guard lock(mutex_);
    return count_;
}

size_t SeatTable::held_by(const std::string& address) {
    std::lock_guard lock(mutex_);
    return count_of_locked(address);
}

void SeatTable::wait_locked(Seat& seat, Seat::Use use, std::weak_ptr<Evictable> holder) {
    if (seat.evicted_ || seat.use_ == use) return;
    stop_waiting_locked(seat);
    // Listed first: an insert that fails to allocate leaves the seat working,
    // never marked waiting without its place in the list.
    const auto at = waiting_.insert(waiting_.end(), &seat);
    seat.holder_ = std::move(holder);
    seat.use_ = use;
    seat.since_ = now_();
    seat.waiting_at_ = at;
}

void SeatTable::stop_waiting_locked(Seat& seat) {
    if (seat.use_ == Seat::Use::Working) return;
    waiting_.erase(seat.waiting_at_);
    seat.use_ = Seat::Use::Working;
}

void SeatTable::uncount_locked(const std::string& address) {
    --count_;
    auto at = by_address_.find(address);
    if (at != by_address_.end() && --at->second == 0) by_address_.erase(at);
}

size_t SeatTable::count_of_locked(const std::string& address) const {
    auto at = by_address_.find(address);
    return at == by_address_.end() ? 0 : at->second;
}

bool SeatDoor::admit(const std::string& address, const std::string& peer) {
    SeatTable::Admission admission = table_.admit(address);
    if (admission.evicted) {
        admission.evicted->evict();
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(admission.evicted_waited);
        log_limited(evictions_, "Connections closed to make room not logged", "Connection closed to make room",
                    fmt::format("remote={} waited_ms={} for={}", admission.evicted_address, waited.count(), peer));
    }
    if (admission.admitted) return true;
    log_limited(refusals_, "Rejected connections not logged", refused_,
                fmt::format("remote={} max_conn={}", peer, table_.limits().seats));
    return false;
}

void SeatDoor::log_limited(LogLimiter& limiter, const char* left_out, std::string message, std::string detail) {
    const LogLimiter::Verdict verdict = limiter.admit(LogLimiter::Clock::now());
    if (verdict.left_out != 0) log_(left_out, fmt::format("count={}", verdict.left_out));
    if (verdict.print) log_(std::move(message), std::move(detail));
}

}  // namespace tavik::net
