#pragma once
// The seats of a Modbus server (the TCP server, each gateway) under the seat
// policy of every server of the program (common/seats.hpp), for a server whose
// listener and connections all run on its one thread: the listener admits a
// connection or refuses it, closing one that waits on its peer at once to
// make room (both logged through the seat door's limiters).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/seats.hpp"
#include "common/tcp_listen.hpp"

namespace tavik::modbus {

// One connection's seat; the seat is given back when the last owner lets it go.
class ConnectionSeat final : public net::Evictable, public std::enable_shared_from_this<ConnectionSeat> {
public:
    ConnectionSeat(std::shared_ptr<net::SeatTable> table, std::string address)
        : table_(std::move(table)), seat_(std::move(address)) {}
    ConnectionSeat(const ConnectionSeat&) = delete;
    ConnectionSeat& operator=(const ConnectionSeat&) = delete;
    ~ConnectionSeat() override { table_->release(seat_); }

    // The connection's socket, in its final place, before it first waits.
    void serve(boost::asio::ip::tcp::socket& socket) { socket_ = &socket; }
    // Waiting on the peer (for its next request, or for it to take an
    // answer): the seat may be taken for a newcomer.
    void waiting() {
        if (socket_) table_->idle(seat_, weak_from_this());
    }
    // A request read and waiting its turn: the seat may be taken for a
    // newcomer, and the client is then told `refusal` (the request's
    // exception answer) as far as its socket takes it at once.
    void queued(std::vector<uint8_t> refusal) {
        refusal_ = std::move(refusal);
        if (socket_) table_->queued(seat_, weak_from_this());
    }
    // Working on a request; false when the seat was taken meanwhile.
    bool working() {
        refusal_.clear();
        return table_->working(seat_);
    }
    // A request has been answered: the client is at work.
    void served() { table_->served(seat_); }

    // On the server's thread, by the listener, while the connection waits.
    void evict() override {
        if (!socket_) return;
        boost::system::error_code ignored;
        if (!refusal_.empty()) {
            // Never waits: what the socket does not take at once is lost with the connection.
            socket_->non_blocking(true, ignored);
            socket_->send(boost::asio::buffer(refusal_), 0, ignored);
            refusal_.clear();
        }
        socket_->close(ignored);
    }

private:
    std::shared_ptr<net::SeatTable> table_;
    net::SeatTable::Seat seat_;
    boost::asio::ip::tcp::socket* socket_ = nullptr;
    std::vector<uint8_t> refusal_;
};

class ConnectionSeats {
public:
    using Log = net::SeatDoor::Log;

    // `refused` is the server's message for a refused connection.
    ConnectionSeats(net::SeatLimits limits, std::string refused, Log log)
        : table_(std::make_shared<net::SeatTable>(limits)), door_(*table_, std::move(refused), std::move(log)) {}

    // The seat of a connection, or null when no seat may be had (refused).
    std::shared_ptr<ConnectionSeat> admit(const boost::asio::ip::tcp::socket& socket, const std::string& peer) {
        std::string address = net::remote_peer(socket).ip;
        if (!door_.admit(address, peer)) return nullptr;
        return std::make_shared<ConnectionSeat>(table_, std::move(address));
    }

    const std::shared_ptr<net::SeatTable>& table() const { return table_; }

private:
    std::shared_ptr<net::SeatTable> table_;
    net::SeatDoor door_;
};

}  // namespace tavik::modbus
