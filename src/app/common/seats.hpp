#pragma once
// The seats of one TCP server, shared by every server of the program (HTTP,
// the Modbus TCP server, each gateway): how many connections it serves at
// once, in all and from one peer address, and who gives a seat up when a
// newcomer finds no free one.
//
// A full server is a seat, not a wall. A newcomer takes the seat of a
// connection that waits on its peer (idle between requests, with a request
// begun and unfinished, or with a request read and waiting its turn) from the
// address that holds the most seats: its connection that costs least to
// close (idle, then an unfinished request, then one waiting its turn), the
// one waiting longest among those. A connection is never closed for a
// newcomer from another address that holds as many seats as its own. And a
// client at work keeps its seat: a connection that has been served a request
// gives its seat to an address that holds one seat fewer (which would only
// move the seat, a newcomer with none taking the only seat of another) only
// once it has waited kKeptSeatWait, longer than any master polls; an address
// that holds at least two more than the newcomer gives its longest-waiting
// seat up at once. So one client more than the seats is refused rather than
// making every client miss in turn; an address that holds no seat gets in
// while another address holds more than one connection that waits, a
// connection never served, or a client gone quiet; and however many
// connections a few peers open or leave behind (a leaking HMI, vanished
// masters, half-sent heads) they take seats mostly from each other. The
// newcomer's own address gives a seat up last, at once, and only its own at
// its share. Connections that work on a request keep theirs.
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
#include <string>
#include <unordered_map>

#include "common/log_limiter.hpp"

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

    // One connection's place in the table, guarded by the table's lock. A new
    // seat works (is not evictable) until its connection waits on its peer.
    class Seat {
    public:
        // The peer's address: the share the connection counts against.
        explicit Seat(std::string address) : address_(std::move(address)) {}
        const std::string& address() const { return address_; }

    private:
        friend class SeatTable;
        // Waits, in the order a newcomer takes them: what costs the peer least first.
        enum class Use : uint8_t { Idle, Head, Queued, Working };
        std::string address_;
        std::weak_ptr<Evictable> holder_;  // what eviction closes
        Use use_ = Use::Working;
        std::list<Seat*>::iterator waiting_at_;
        Clock::time_point since_{};  // when its present wait began
        bool served_ = false;
        bool evicted_ = false;
    };

    struct Admission {
        bool admitted = false;
        // The connection that makes room: the caller closes it (evict()).
        std::shared_ptr<Evictable> evicted;
        // Its address and how long it had waited (logs).
        std::string evicted_address;
        Clock::duration evicted_waited{};
    };
    // Counts a seat for a newcomer from `address`, making room as above.
    Admission admit(const std::string& address);
    // Called once by each admitted connection as it ends.
    void release(Seat& seat);
    // The connection waits on its peer with no request begun (for its next
    // request, or for the peer to take an answer). `holder` is what eviction
    // closes; it is held while it does.
    void idle(Seat& seat, std::weak_ptr<Evictable> holder);
    // A request has begun and is not whole yet.
    void head(Seat& seat, std::weak_ptr<Evictable> holder);
    // A request is read and waits its turn (a gateway's line): eviction drops
    // it, answered as refused where the holder can.
    void queued(Seat& seat, std::weak_ptr<Evictable> holder);
    // The connection works on a request: its seat is its own until it waits
    // again. False when it was evicted meanwhile.
    bool working(Seat& seat);
    // The connection has been served a request: its client is at work.
    void served(Seat& seat);

    // Seats held, in all and from one address (tests and logs).
    size_t held();
    size_t held_by(const std::string& address);
    const SeatLimits& limits() const { return limits_; }

private:
    void wait_locked(Seat& seat, Seat::Use use, std::weak_ptr<Evictable> holder);
    void stop_waiting_locked(Seat& seat);
    // The waiting seat that makes room for a newcomer from `address`, which
    // holds `mine` seats; null when none may.
    Seat* victim_locked(const std::string& address, size_t mine, bool own_only, Clock::time_point now);
    void uncount_locked(const std::string& address);
    size_t count_of_locked(const std::string& address) const;

    const SeatLimits limits_;
    const Now now_;
    std::mutex mutex_;
    size_t count_ = 0;
    std::unordered_map<std::string, size_t> by_address_;
    std::list<Seat*> waiting_;  // seats that wait on their peers, longest waiting first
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

    // Whether a newcomer from `address` ("remote" of the log: `peer`) has a seat.
    bool admit(const std::string& address, const std::string& peer);

private:
    void log_limited(LogLimiter& limiter, const char* left_out, std::string message, std::string detail);

    SeatTable& table_;
    std::string refused_;
    Log log_;
    LogLimiter refusals_ = refusal_log_limiter();
    LogLimiter evictions_ = refusal_log_limiter();
};

}  // namespace tavik::net
