#pragma once
// The seats of one TCP server, shared by every server of the program (HTTP,
// the Modbus TCP server, each gateway): how many connections it serves at
// once, in all and from one peer address, and who gives a seat up when a
// newcomer finds no free one.
//
// A full server is a seat, not a wall. A newcomer takes the seat of a
// connection that waits on its peer (idle between requests, or with a request
// head begun and unfinished) from the address that holds the most seats: its
// idle-longest connection, else its oldest unfinished head; among addresses
// that hold as many, the connection idle longest. A connection is never
// closed for a newcomer from another address that holds as many seats as its
// own; the newcomer's own address gives a seat up last, and only its own at
// its share. So an address that holds no seat always gets in while any other
// address holds a connection that waits on its peer, and however many
// connections a few peers open or leave behind (a leaking HMI, vanished
// masters, half-sent heads) they take seats only from each other. Connections
// that work on a request keep theirs.
//
// Idle connections are closed only to make room (or by their server's own,
// long, idle limit); a peer that vanished without closing is found by TCP
// keep-alive (tcp_listen) or by the eviction itself.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/log_limiter.hpp"

namespace tavik::net {

// Refused connections of every server are logged alike: at most
// kRefusalLogsPerWindow lines per kRefusalLogWindow, then one line with the
// count of those left out.
inline constexpr uint32_t kRefusalLogsPerWindow = 1;
inline constexpr std::chrono::seconds kRefusalLogWindow{10};
inline LogLimiter refusal_log_limiter() { return LogLimiter(kRefusalLogsPerWindow, kRefusalLogWindow); }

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
};

class SeatTable {
public:
    explicit SeatTable(SeatLimits limits) : limits_(limits) {}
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
        enum class Use : uint8_t { Working, Idle, Head };
        std::string address_;
        std::weak_ptr<Evictable> holder_;  // what eviction closes
        Use use_ = Use::Working;
        std::list<Seat*>::iterator waiting_at_;
        bool evicted_ = false;
    };

    struct Admission {
        bool admitted = false;
        // The connection that makes room: the caller closes it (evict()).
        std::shared_ptr<Evictable> evicted;
    };
    // Counts a seat for a newcomer from `address`, making room as above.
    Admission admit(const std::string& address);
    // Called once by each admitted connection as it ends.
    void release(Seat& seat);
    // The connection waits on its peer with no request begun (for its next
    // request, or for the peer to take an answer). `holder` is what eviction
    // closes; it is held while it does.
    void idle(Seat& seat, std::weak_ptr<Evictable> holder);
    // A request has begun and its head is not whole yet.
    void head(Seat& seat, std::weak_ptr<Evictable> holder);
    // The connection works on a request: its seat is its own until it waits
    // again. False when it was evicted meanwhile.
    bool working(Seat& seat);
    bool evicted(const Seat& seat);

    // Seats held, in all and from one address (tests and logs).
    size_t held();
    size_t held_by(const std::string& address);
    const SeatLimits& limits() const { return limits_; }

private:
    void wait_locked(Seat& seat, Seat::Use use, std::weak_ptr<Evictable> holder);
    void stop_waiting_locked(Seat& seat);
    // The waiting seat that makes room for a newcomer from `address`, which
    // holds `mine` seats; null when none may.
    Seat* victim_locked(const std::string& address, size_t mine, bool own_only);
    void uncount_locked(const std::string& address);
    size_t count_of_locked(const std::string& address) const;

    const SeatLimits limits_;
    std::mutex mutex_;
    size_t count_ = 0;
    std::unordered_map<std::string, size_t> by_address_;
    std::list<Seat*> waiting_;  // idle and begun-head seats, longest waiting first
};

}  // namespace tavik::net
