#pragma once
// Answers the clients have not taken yet, held against one bound shared by
// all connections (kAnswerMemoryLimit).
//
// A text that several answers send (an unchanged model read by several
// clients) is held once, however many take it. A text that does not fit takes
// the room of answers that wait on their peers, as a newcomer takes a seat
// (common/seats.hpp): from the address whose answers hold the most, more than
// the newcomer's address holds, its answer waiting longest first; only answers
// whose text no other answer sends (closing them frees it) and that have been
// under way for `patience` at least (a reader on a fast link is never cut
// while its socket drains), chosen as the seat policy says (RoomMaker). Their
// connections are closed. When not even that
// makes room, the answer is refused. One text always fits when nothing else
// is held, so the whole model can be read whatever its size.
//
// So the slow readers of a model that changes, each holding a text of its
// own, never deny it to the others, and the memory held stays within the
// bound, as long as one answer fits in it.
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/seats.hpp"
#include "foundation/held.hpp"

namespace tavik::http {

class AnswerRoom {
public:
    using Clock = std::chrono::steady_clock;

    AnswerRoom(uint64_t limit, Clock::duration patience) : limit_(limit), patience_(patience) {}
    AnswerRoom(const AnswerRoom&) = delete;
    AnswerRoom& operator=(const AnswerRoom&) = delete;

private:
    struct Record;

public:
    // One answer's share of a text (the kit's held place); keeps the text
    // alive while it is held. The room must outlive it.
    using Claim = Held<AnswerRoom, std::unique_ptr<Record>>;

    struct Outcome {
        std::optional<Claim> claim;  // nothing: refused
        // The connections whose answers made room: the caller closes them.
        std::vector<std::shared_ptr<net::Evictable>> cut;
    };
    // A share of `text` for an answer to `address`.
    Outcome claim(const std::string& address, std::shared_ptr<const std::string> text);

    // The answer waits for its peer to take more; `holder` is what closes it.
    void waiting(Claim& claim, std::weak_ptr<net::Evictable> holder);
    // The answer goes on; false when it gave its room up meanwhile (its
    // connection is being closed).
    bool working(Claim& claim);

    // Bytes held (tests).
    uint64_t held();

private:
    template <class, class>
    friend class tavik::Held;
    void give_back(std::unique_ptr<Record>& record) noexcept;

    struct Record {
        std::string address;
        std::shared_ptr<const std::string> text;
        Clock::time_point begun;
        std::weak_ptr<net::Evictable> holder;
        bool waiting = false;
        bool given_up = false;
        std::list<Record*>::iterator waiting_at;
    };

    void uncharge_locked(Record& record);
    uint64_t address_bytes_locked(const std::string& address) const;

    const uint64_t limit_;
    const Clock::duration patience_;
    std::mutex mutex_;
    uint64_t total_ = 0;
    // Answers under way per text held; a held text stays alive, so its
    // address names it.
    std::unordered_map<const std::string*, size_t> texts_;
    // The bytes of the texts each address's answers send (a text per answer).
    std::unordered_map<std::string, uint64_t> by_address_;
    std::list<Record*> waiting_;  // answers waiting on their peers, longest first
};

}  // namespace tavik::http
