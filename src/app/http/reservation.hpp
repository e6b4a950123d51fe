#pragma once
// Memory that clients make the server hold (request bodies, answers not yet
// taken) counted against bounds shared by all connections.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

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

// Texts that several answers send at once (Response::shared_body): each is held
// once against the bound, from the start of its first answer to the end of its
// last, however many clients take it.
class SharedTextHolds {
public:
    SharedTextHolds(std::atomic<uint64_t>& total, uint64_t limit) : total_(total), limit_(limit) {}
    SharedTextHolds(const SharedTextHolds&) = delete;
    SharedTextHolds& operator=(const SharedTextHolds&) = delete;

    // One answer's share of a text; keeps the text alive.
    class Hold {
    public:
        Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), text_(std::move(other.text_)) {}
        Hold& operator=(Hold&& other) noexcept {
            if (this != &other) {
                drop();
                owner_ = std::exchange(other.owner_, nullptr);
                text_ = std::move(other.text_);
            }
            return *this;
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { drop(); }

    private:
        friend class SharedTextHolds;
        void drop() {
            if (owner_) std::exchange(owner_, nullptr)->release(*text_);
        }
        Hold(SharedTextHolds* owner, std::shared_ptr<const std::string> text)
            : owner_(owner), text_(std::move(text)) {}
        SharedTextHolds* owner_;
        std::shared_ptr<const std::string> text_;
    };

    // A share of a text already held costs nothing more; a text not held yet
    // needs its bytes within the bound (or alone_fits and nothing else held at
    // all, as Reservation::grow_to). Nothing when it does not fit.
    std::optional<Hold> hold(std::shared_ptr<const std::string> text, bool alone_fits) {
        std::lock_guard lock(mutex_);
        auto [entry, fresh] = answers_.try_emplace(text.get(), 0);
        if (fresh) {
            const uint64_t size = text->size();
            uint64_t now = total_.load(std::memory_order_relaxed);
            do {
                if (now + size > limit_ && !(alone_fits && now == 0)) {
                    answers_.erase(entry);
                    return std::nullopt;
                }
            } while (!total_.compare_exchange_weak(now, now + size, std::memory_order_relaxed));
        }
        ++entry->second;
        return Hold(this, std::move(text));
    }

private:
    void release(const std::string& text) {
        std::lock_guard lock(mutex_);
        auto entry = answers_.find(&text);
        if (entry == answers_.end() || --entry->second > 0) return;
        answers_.erase(entry);
        total_.fetch_sub(text.size(), std::memory_order_relaxed);
    }

    std::atomic<uint64_t>& total_;
    const uint64_t limit_;
    std::mutex mutex_;
    // Answers under way per text held; a held text stays alive, so its address
    // names it.
    std::unordered_map<const std::string*, size_t> answers_;
};

}  // namespace tavik::http
