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
            Record* best = nullptr;
            uint64_t best_bytes = 0;
            for (Record* candidate : waiting_) {
                if (texts_[candidate->text.get()] != 1 || now - candidate->begun < patience_ ||
                    candidate->holder.expired() || std::find(chosen.begin(), chosen.end(), candidate) != chosen.end())
                    continue;
                auto [at, fresh] = left.try_emplace(candidate->address, 0);
                if (fresh) at->second = address_bytes_locked(candidate->address);
                // Nobody gives room up to an address that holds as much.
                if (at->second <= mine || at->second <= best_bytes) continue;
                best = candidate;
                best_bytes = at->second;
            }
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
    auto [entry, fresh] = texts_.try_emplace(text.get(), 0);
    if (fresh) total_ += size;
    ++entry->second;
    by_address_[address] += size;
    record->text = std::move(text);
    outcome.claim.emplace(Claim(this, std::move(record)));
    return outcome;
}

void AnswerRoom::waiting(Claim& claim, std::weak_ptr<net::Evictable> holder) {
    if (!claim.record_) return;
    Record& record = *claim.record_;
    std::lock_guard lock(mutex_);
    if (record.given_up || record.waiting) return;
    record.holder = std::move(holder);
    record.waiting = true;
    record.waiting_at = waiting_.insert(waiting_.end(), &record);
}

bool AnswerRoom::working(Claim& claim) {
    if (!claim.record_) return true;
    Record& record = *claim.record_;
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

void AnswerRoom::release(Record& record) {
    std::lock_guard lock(mutex_);
    if (!record.given_up) uncharge_locked(record);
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
