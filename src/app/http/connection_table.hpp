#pragma once
// The connections one server serves, in all and by address, and which of them
// wait idle (for their first request or the next one), oldest first. A
// connection holds its seat from admission until its session ends or it is
// evicted: an idle one makes room for a newcomer past either bound.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/server.hpp"

namespace tavik::http {

// A connection that can be closed to make room for another.
class Evictable {
public:
    virtual ~Evictable() = default;
    // Closes the connection; what waits on it ends. Called without the
    // table's lock.
    virtual void evict() = 0;
};

class ConnectionTable {
public:
    explicit ConnectionTable(const ServerOptions& options) : options_(options) {}

    // One connection's place in the table, guarded by the table's lock.
    class Seat {
    public:
        // The peer's address: the share the connection counts against.
        explicit Seat(std::string address) : address_(std::move(address)) {}

    private:
        friend class ConnectionTable;
        std::string address_;
        std::weak_ptr<Evictable> holder_;  // what eviction closes
        std::list<Seat*>::iterator idle_at_;
        bool idle_ = false;
        bool evicted_ = false;
    };

    struct Admission {
        bool admitted = false;
        // The idle connection that makes room: the caller closes it.
        std::shared_ptr<Evictable> evicted;
    };
    Admission admit(const std::string& address);
    // Called once by each admitted connection as it ends.
    void release(Seat& seat);
    // `holder` is what eviction closes, held while it does.
    void enter_idle(Seat& seat, std::weak_ptr<Evictable> holder);
    // False when the connection was evicted while idle.
    bool leave_idle(Seat& seat);

private:
    // The oldest idle connection (of `address` when given), no longer idle
    // and no longer counted; empty when there is none.
    std::shared_ptr<Evictable> evict_locked(const std::string* address);
    void uncount_locked(const std::string& address);

    const ServerOptions& options_;
    std::mutex mutex_;
    size_t count_ = 0;
    std::unordered_map<std::string, size_t> by_address_;
    std::list<Seat*> idle_;
};

}  // namespace tavik::http
