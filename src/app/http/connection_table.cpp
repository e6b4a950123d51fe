/*
 * Counts admitted connections in total and per address, and gives a newcomer past a bound the seat
 * of the longest idle one. A seat moves in and out of the idle list under one mutex. Evicting
 * uncounts the seat at once, but closing the connection is left to admit's caller, outside the
 * lock.
 */
#include "http/connection_table.hpp"

namespace tavik::http {

ConnectionTable::Admission ConnectionTable::admit(const std::string& address) {
    Admission admission;
    std::lock_guard lock(mutex_);
    auto& mine = by_address_[address];
    if (mine >= options_.max_connections_per_address) {
        admission.evicted = evict_locked(&address);
    } else if (count_ >= options_.max_connections) {
        admission.evicted = evict_locked(nullptr);
    }
    // by_address_ may have rehashed while the evicted one was taken off.
    auto& now = by_address_[address];
    // With a per-address limit of 1, evicting erases the address's entry; the lookup above
    // recreates it at 0, so the newcomer passes and ends at 1.
    if (now >= options_.max_connections_per_address || count_ >= options_.max_connections) {
        // The lookup inserted a zero entry; refused addresses would otherwise pile up in the map.
        if (now == 0) by_address_.erase(address);
        return admission;
    }
    ++now;
    ++count_;
    admission.admitted = true;
    return admission;
}

std::shared_ptr<Evictable> ConnectionTable::evict_locked(const std::string* address) {
    for (auto at = idle_.begin(); at != idle_.end(); ++at) {
        Seat& candidate = **at;
        if (address && candidate.address_ != *address) continue;
        // One whose session is ending already gives its seat back itself.
        std::shared_ptr<Evictable> held = candidate.holder_.lock();
        if (!held) continue;
        idle_.erase(at);
        candidate.idle_ = false;
        // Keeps release from uncounting this seat a second time.
        candidate.evicted_ = true;
        uncount_locked(candidate.address_);
        return held;
    }
    return nullptr;
}

void ConnectionTable::uncount_locked(const std::string& address) {
    --count_;
    auto at = by_address_.find(address);
    if (at != by_address_.end() && --at->second == 0) by_address_.erase(at);
}

void ConnectionTable::release(Seat& seat) {
    std::lock_guard lock(mutex_);
    if (seat.idle_) idle_.erase(seat.idle_at_);
    seat.idle_ = false;
    if (!seat.evicted_) uncount_locked(seat.address_);
    seat.evicted_ = true;
}

void ConnectionTable::enter_idle(Seat& seat, std::weak_ptr<Evictable> holder) {
    std::lock_guard lock(mutex_);
    if (seat.evicted_ || seat.idle_) return;
    seat.holder_ = std::move(holder);
    // Appending keeps the oldest at the front, where evict_locked starts; list iterators survive
    // other seats' erasures.
    seat.idle_at_ = idle_.insert(idle_.end(), &seat);
    seat.idle_ = true;
}

bool ConnectionTable::leave_idle(Seat& seat) {
    std::lock_guard lock(mutex_);
    if (seat.idle_) idle_.erase(seat.idle_at_);
    seat.idle_ = false;
    return !seat.evicted_;
}

}  // namespace tavik::http
