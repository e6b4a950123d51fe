#include "http/answer_room.hpp"

#include <algorithm>

namespace tavik::http {

AnswerRoom::Outcome AnswerRoom::claim(const std::string& address, std::shared_ptr<const std::string> text) {
    Outcome outcome;
    const uint64_t size = text->size();
    auto record = std::make_unique<Record>();
    record->address = address;
    record->begun = Clock::now();
    std::lock_guard lock(mutex_);
    auto held = texts_.find(text.get());
    if (held == texts_.end() && total_ + size > limit_ && total_ != 0) {
        // Room made by answers that wait on their peers, chosen one at a time
        // as seats are: none is closed unless they make room enough together.
        const uint64_t mine = address_bytes_locked(address);
        std::unordered_map<std::string, uint64_t> left;  // by address, once the chosen ones go
        std::vector<Record*> chosen;
        uint64_t freed = 0;
        const auto now = Clock::now();
        while (total_ - freed + size > limit_) {
            net::RoomMaker<Record*> room(mine);
            for (Record* candidate : waiting_) {
                // Only an answer whose text is its own frees it.
                const auto sent = texts_.find(candidate->text.get());
                if (sent == texts_.end() || sent->second != 1 || now - candidate->begun < patience_ ||
                    candidate->holder.expired() || std::find(chosen.begin(), chosen.end(), candidate) != chosen.end())
                    continue;
                auto [at, fresh] = left.try_emplace(candidate->address, 0);
                if (fresh) at->second = address_bytes_locked(candidate->address);
                room.offer(candidate, at->second);
            }
            Record* best = room.chosen();
            if (!best) break;
            chosen.push_back(best);
            freed += best->text->size();
            left[best->address] -= best->text->size();
        }
        if (total_ - freed + size > limit_) return outcome;
        for (Record* victim : chosen) {
            if (std::shared_ptr<net::Evictable> holder = victim->holder.lock()) outcome.cut.push_back(std::move(holder));
            uncharge_locked(*victim);
            victim->given_up = true;
        }
    }
    // Both entries made before either counts: a failed allocation leaves the
    // counts as they were.
    auto [entry, fresh] = texts_.try_emplace(text.get(), 0);
    try {
        by_address_[address] += size;
    } catch (...) {
        if (fresh) texts_.erase(entry);
        throw;
    }
    if (fresh) total_ += size;
    ++entry->second;
    record->text = std::move(text);
    outcome.claim.emplace(Claim(this, std::move(record)));
    return outcome;
}

void AnswerRoom::waiting(Claim& claim, std::weak_ptr<net::Evictable> holder) {
    if (!claim.holds()) return;
    Record& record = *claim.ticket();
    std::lock_guard lock(mutex_);
    if (record.given_up || record.waiting) return;
    record.holder = std::move(holder);
    record.waiting = true;
    record.waiting_at = waiting_.insert(waiting_.end(), &record);
}

bool AnswerRoom::working(Claim& claim) {
    if (!claim.holds()) return true;
    Record& record = *claim.ticket();
    std::lock_guard lock(mutex_);
    if (record.waiting) {
        waiting_.erase(record.waiting_at);
        record.waiting = false;
    }
    return !record.given_up;
}

uint64_t AnswerRoom::held() {
    std::lock_guard lock(mutex_);
    return total_;
}

void AnswerRoom::give_back(std::unique_ptr<Record>& record) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (!record->given_up) uncharge_locked(*record);
    }
    // The text may be the last reference to it: let it go outside the lock.
    record.reset();
}

void AnswerRoom::uncharge_locked(Record& record) {
    if (record.waiting) {
        waiting_.erase(record.waiting_at);
        record.waiting = false;
    }
    const uint64_t size = record.text->size();
    auto at = by_address_.find(record.address);
    if (at != by_address_.end() && (at->second -= size) == 0) by_address_.erase(at);
    auto text = texts_.find(record.text.get());
    if (text != texts_.end() && --text->second == 0) {
        texts_.erase(text);
        total_ -= size;
    }
}

uint64_t AnswerRoom::address_bytes_locked(const std::string& address) const {
    auto at = by_address_.find(address);
    return at == by_address_.end() ? 0 : at->second;
}

}  // namespace tavik::http
