#pragma once
// The seats of one TCP server, shared by every server of the program (HTTP,
// the Modbus TCP server, each gateway): how many connections it serves at
// once, in all and from one peer address, and who gives a seat up when a
// newcomer finds no free one.
//
// A full server is a seat, not a wall. A newcomer takes the seat of a
// connection that waits on its peer (idle between requests, with a request
// begun and unfinished, or with a request read and waiting its turn) from the
// address that holds the most seats (RoomMaker): its connection that costs
// least to close (idle, then an unfinished request, then one waiting its
// turn), the one waiting longest among those. A connection is never closed
// for a newcomer from another address that holds as many seats as its own.
// And a client at work keeps its seat from an address that holds one seat
// fewer (which would only move the seat, a newcomer with none taking the only
// seat of another): a connection whose request waits its turn keeps it
// however long the turn takes, and one that has been served a request keeps
// it until it has waited kKeptSeatWait, longer than any master polls. An
// address that holds at least two more than the newcomer gives its
// longest-waiting seat up at once. So one client more than the seats is
// refused rather than making every client miss in turn; an address that holds
// no seat gets in while another address holds more than one connection that
// waits, a connection that never sent a whole request, or a client gone
// quiet; and however many connections a few peers open or leave behind (a
// leaking HMI, vanished masters, half-sent heads) they take seats mostly from
// each other. The newcomer's own address gives a waiting seat up last, but at
// once, and only its own at its share (a restarted master's lingering
// connection). Connections that work on a request keep theirs.
//
// Idle connections are closed only to make room (or by their server's own,
// long, idle limit); a peer that vanished without closing is found by TCP
// keep-alive (tcp_listen) or by the eviction itself.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/log_limiter.hpp"
#include "foundation/held.hpp"

namespace tavik::net {

// Refused connections of every server, and connections closed to make room,
// are logged alike: at most kRefusalLogsPerWindow lines of each per
// kRefusalLogWindow, then one line with the count of those left out.
inline constexpr uint32_t kRefusalLogsPerWindow = 1;
inline constexpr std::chrono::seconds kRefusalLogWindow{10};
inline LogLimiter refusal_log_limiter() { return LogLimiter(kRefusalLogsPerWindow, kRefusalLogWindow); }

// How long a served client waiting on its peer keeps a seat that would only
// move to another address: beyond the poll period of any master (a minute at
// most, with room for its jitter) and a browser's pause between two clicks;
// below the HTTP server's idle limit (2 minutes) and the 3 minutes TCP
// keep-alive takes to find a vanished peer (tcp_listen), which would free
// such a seat anyway.
inline constexpr std::chrono::milliseconds kKeptSeatWait{90'000};

// The seat policy of every limit a newcomer may find full (the seats of each
// server, the memory of HTTP answers not yet taken): a place that waits on its
// peer makes room, from the holder that holds the most, more than the
// newcomer's own holder holds (or from that holder itself, last); among that
// holder's places, the one that costs its peer least, then the one waiting
// longest. The caller offers the places that may go, longest waiting first.
template <class Place>
class RoomMaker {
public:
    // `mine`: what the newcomer's holder holds.
    explicit RoomMaker(uint64_t mine) : mine_(mine) {}

    // `holds`: what the place's holder holds; `own`: it is the newcomer's
    // holder; `cost`: what closing the place costs its peer (lower goes first).
    void offer(Place place, uint64_t holds, bool own = false, unsigned cost = 0) {
        // Nobody makes room for a holder that holds as much as its own.
        if (!own && holds <= mine_) return;
        if (chosen_ && (holds < holds_ || (holds == holds_ && cost >= cost_))) return;
        chosen_ = std::move(place);
        holds_ = holds;
        cost_ = cost;
    }
    // The place that makes room; a null one when none may.
    const Place& chosen() const { return chosen_; }

private:
    const uint64_t mine_;
    Place chosen_{};
    uint64_t holds_ = 0;
    unsigned cost_ = 0;
};

// A connection that can be closed to make room for another.
class Evictable {
public:
    virtual ~Evictable() = default;
    // Closes the connection; what waits on it ends. Called without the
    // table's lock, by whoever admitted the newcomer.
    virtual void evict() = 0;
};

struct SeatLimits {
    size_t seats = 0;        // connections served at once
    size_t per_address = 0;  // of them, from one peer address: its share
    std::chrono::milliseconds kept_wait = kKeptSeatWait;
};

class SeatTable {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit SeatTable(SeatLimits limits, Now now = Clock::now) : limits_(limits), now_(std::move(now)) {}
    SeatTable(const SeatTable&) = delete;
    SeatTable& operator=(const SeatTable&) = delete;

private:
    struct Place;

public:
    // One connection's seat, held for the connection's whole life and given
    // back when it goes (the kit's held place). The table must outlive it. A
    // new seat works (is not evictable) until its connection waits on its peer.
    using Seat = Held<SeatTable, std::unique_ptr<Place>>;

    struct Admission {
        std::optional<Seat> seat;  // nothing: refused
        // The connection that makes room: the caller closes it (evict()).
        std::shared_ptr<Evictable> evicted;
        // Its address and how long it had waited (logs).
        std::string evicted_address;
        Clock::duration evicted_waited{};
    };
    // A seat for a newcomer from `address`, making room as above.
    Admission admit(const std::string& address);
    // The connection waits on its peer with no request begun (for its next
    // request, or for the peer to take an answer). `holder` is what eviction
    // closes; it is held while it does.
    void idle(Seat& seat, std::weak_ptr<Evictable> holder);
    // A request has begun and is not whole yet.
    void head(Seat& seat, std::weak_ptr<Evictable> holder);
    // A request is read and waits its turn (a gateway's line): the client is
    // at work, and only an address that holds two or more seats more than the
    // newcomer's gives such a seat up; eviction drops the request, answered
    // as refused where the holder can.
    void queued(Seat& seat, std::weak_ptr<Evictable> holder);
    // The connection works on a request: its seat is its own until it waits
    // again. False when it was evicted meanwhile.
    bool working(Seat& seat);
    // The connection has been served a request: its client is at work.
    void served(Seat& seat);

    // Seats held, in all and from one address (tests and logs).
    size_t held();
    size_t seats_of(const std::string& address);
    const SeatLimits& limits() const { return limits_; }

private:
    template <class, class>
    friend class tavik::Held;
    void give_back(std::unique_ptr<Place>& place) noexcept;

    struct Place {
        // Waits, in the order a newcomer takes them: what costs the peer least first.
        enum class Use : uint8_t { Idle, Head, Queued, Working };
        explicit Place(std::string a) : address(std::move(a)) {}
        std::string address;  // the share the connection counts against
        std::weak_ptr<Evictable> holder;  // what eviction closes
        Use use = Use::Working;
        std::list<Place*>::iterator waiting_at;
        Clock::time_point since{};  // when its present wait began
        bool served = false;
        bool evicted = false;
    };

    void wait(Seat& seat, Place::Use use, std::weak_ptr<Evictable> holder);
    void stop_waiting_locked(Place& place);
    // The waiting place that makes room for a newcomer from `address`, which
    // holds `mine` seats; null when none may.
    Place* victim_locked(const std::string& address, size_t mine, bool own_only, Clock::time_point now);
    void uncount_locked(const std::string& address);
    size_t count_of_locked(const std::string& address) const;

    const SeatLimits limits_;
    const Now now_;
    std::mutex mutex_;
    size_t count_ = 0;
    std::unordered_map<std::string, size_t> by_address_;
    std::list<Place*> waiting_;  // places that wait on their peers, longest waiting first
};

// The door of one server: admits a newcomer into its seat table or refuses
// it, closes the connection that makes room, and logs both, each through a
// limiter of its own (refusal_log_limiter), so an operator sees why a client
// lost its connection or was turned away without a flood filling the log.
class SeatDoor {
public:
    // message, detail: one log entry of the server.
    using Log = std::function<void(std::string, std::string)>;

    // `refused`: the server's message for a refused connection.
    SeatDoor(SeatTable& table, std::string refused, Log log)
        : table_(table), refused_(std::move(refused)), log_(std::move(log)) {}

    // The seat of a newcomer from `address` ("remote" of the log: `peer`);
    // nothing when it is refused.
    std::optional<SeatTable::Seat> admit(const std::string& address, const std::string& peer);

private:
    SeatTable& table_;
    std::string refused_;
    Log log_;
    LimitedLog refusals_{refusal_log_limiter()};
    LimitedLog evictions_{refusal_log_limiter()};
};

}  // namespace tavik::net
