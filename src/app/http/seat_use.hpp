#pragma once
// What a connection tells its seat while it serves a request: that it waits
// on its peer (the rest of a request begun, an answer not taken yet), so a
// newcomer may be given the seat, or that it works and keeps it. Used on the
// connection's strand only.
#include <memory>
#include <utility>

#include "common/seats.hpp"

namespace tavik::http {

class SeatUse {
public:
    SeatUse(net::SeatTable& table, net::SeatTable::Seat& seat) : table_(table), seat_(seat) {}
    // What eviction closes.
    void set_holder(std::weak_ptr<net::Evictable> holder) { holder_ = std::move(holder); }
    const std::weak_ptr<net::Evictable>& holder() const { return holder_; }

    // The peer owes the rest of a request begun: its head or its body.
    void awaiting_request() { table_.head(seat_, holder_); }
    // The peer has yet to take an answer.
    void awaiting_reader() { table_.idle(seat_, holder_); }
    // The connection works again; false when its seat went to a newcomer
    // meanwhile (its socket is being closed).
    bool working() { return table_.working(seat_); }

private:
    net::SeatTable& table_;
    net::SeatTable::Seat& seat_;
    std::weak_ptr<net::Evictable> holder_;
};

}  // namespace tavik::http
