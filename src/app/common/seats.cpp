#include "common/seats.hpp"

#include <fmt/format.h>

namespace tavik::net {

SeatTable::Admission SeatTable::admit(const std::string& address) {
    Admission admission;
    // Made before the lock: a failed allocation leaves the table as it was.
    auto place = std::make_unique<Place>(address);
    std::lock_guard lock(mutex_);
    const size_t mine = count_of_locked(address);
    const bool at_share = mine >= limits_.per_address;
    if (at_share || count_ >= limits_.seats) {
        const Clock::time_point now = now_();
        while (Place* victim = victim_locked(address, mine, at_share, now)) {
            stop_waiting_locked(*victim);
            // One whose connection is ending already gives its seat back itself.
            std::shared_ptr<Evictable> held = victim->holder.lock();
            if (!held) continue;
            victim->evicted = true;
            uncount_locked(victim->address);
            admission.evicted = std::move(held);
            admission.evicted_address = victim->address;
            admission.evicted_waited = now - victim->since;
            break;
        }
    }
    if (count_of_locked(address) >= limits_.per_address || count_ >= limits_.seats) return admission;
    ++by_address_[address];
    ++count_;
    admission.seat.emplace(Seat(this, std::move(place)));
    return admission;
}

SeatTable::Place* SeatTable::victim_locked(const std::string& address, size_t mine, bool own_only,
                                           Clock::time_point now) {
    RoomMaker<Place*> room(mine);
    for (Place* candidate : waiting_) {
        const bool own = candidate->address == address;
        if (own_only && !own) continue;
        const size_t count = count_of_locked(candidate->address);
        // A request waiting its turn is work: only an address that crowds
        // the line gives one up.
        if (candidate->use == Place::Use::Queued && (own || count < mine + 2)) continue;
        // Nor does a client at work make room for one that would only hold
        // its seat instead, until it has been quiet for the kept wait.
        if (!own && count == mine + 1 && candidate->served && now - candidate->since < limits_.kept_wait) continue;
        room.offer(candidate, count, own, static_cast<unsigned>(candidate->use));
    }
    return room.chosen();
}

void SeatTable::give_back(std::unique_ptr<Place>& place) noexcept {
    {
        std::lock_guard lock(mutex_);
        stop_waiting_locked(*place);
        if (!place->evicted) uncount_locked(place->address);
    }
    place.reset();
}

void SeatTable::idle(Seat& seat, std::weak_ptr<Evictable> holder) { wait(seat, Place::Use::Idle, std::move(holder)); }

void SeatTable::head(Seat& seat, std::weak_ptr<Evictable> holder) { wait(seat, Place::Use::Head, std::move(holder)); }

void SeatTable::queued(Seat& seat, std::weak_ptr<Evictable> holder) {
    wait(seat, Place::Use::Queued, std::move(holder));
}

bool SeatTable::working(Seat& seat) {
    if (!seat.holds()) return false;
    Place& place = *seat.ticket();
    std::lock_guard lock(mutex_);
    stop_waiting_locked(place);
    return !place.evicted;
}

void SeatTable::served(Seat& seat) {
    if (!seat.holds()) return;
    std::lock_guard lock(mutex_);
    seat.ticket()->served = true;
}

size_t SeatTable::held() {
    std::lock_guard lock(mutex_);
    return count_;
}

size_t SeatTable::seats_of(const std::string& address) {
    std::lock_guard lock(mutex_);
    return count_of_locked(address);
}

void SeatTable::wait(Seat& seat, Place::Use use, std::weak_ptr<Evictable> holder) {
    if (!seat.holds()) return;
    Place& place = *seat.ticket();
    std::lock_guard lock(mutex_);
    if (place.evicted || place.use == use) return;
    stop_waiting_locked(place);
    // Listed first: an insert that fails to allocate leaves the seat working,
    // never marked waiting without its place in the list.
    const auto at = waiting_.insert(waiting_.end(), &place);
    place.holder = std::move(holder);
    place.use = use;
    place.since = now_();
    place.waiting_at = at;
}

void SeatTable::stop_waiting_locked(Place& place) {
    if (place.use == Place::Use::Working) return;
    waiting_.erase(place.waiting_at);
    place.use = Place::Use::Working;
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

std::optional<SeatTable::Seat> SeatDoor::admit(const std::string& address, const std::string& peer) {
    SeatTable::Admission admission = table_.admit(address);
    if (admission.evicted) {
        admission.evicted->evict();
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(admission.evicted_waited);
        evictions_.write(
            [&] {
                log_("Connection closed to make room",
                     fmt::format("remote={} waited_ms={} for={}", admission.evicted_address, waited.count(), peer));
            },
            [&](uint64_t count) {
                log_("Connections closed to make room not logged", fmt::format("count={}", count));
            });
    }
    if (!admission.seat) {
        refusals_.write([&] { log_(refused_, fmt::format("remote={} max_conn={}", peer, table_.limits().seats)); },
                        [&](uint64_t count) { log_("Rejected connections not logged", fmt::format("count={}", count)); });
    }
    return std::move(admission.seat);
}

}  // namespace tavik::net
