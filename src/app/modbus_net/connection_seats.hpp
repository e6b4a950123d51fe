#pragma once
// The listener of a Modbus server (the TCP server, each gateway) and the seats
// of its connections, under the seat policy of every server of the program
// (common/seats.hpp), for a server whose listener and connections all run on
// its one thread: the listener admits a connection or refuses it, closing one
// that waits on its peer at once to make room (both logged through the seat
// door's limiters).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/seats.hpp"

namespace tavik::modbus {

// One connection's seat; the seat is given back when the last owner lets it go.
class ConnectionSeat final : public net::Evictable, public std::enable_shared_from_this<ConnectionSeat> {
public:
    ConnectionSeat(std::shared_ptr<net::SeatTable> table, net::SeatTable::Seat seat)
        : table_(std::move(table)), seat_(std::move(seat)) {}
    ConnectionSeat(const ConnectionSeat&) = delete;
    ConnectionSeat& operator=(const ConnectionSeat&) = delete;

    // The connection's socket, in its final place, before it first waits.
    void serve(boost::asio::ip::tcp::socket& socket) { socket_ = &socket; }
    // Waiting on the peer (for its next request, or for it to take an
    // answer): the seat may be taken for a newcomer.
    void waiting() {
        if (socket_) table_->idle(seat_, weak_from_this());
    }
    // A request read and waiting its turn: the client is at work, and its
    // seat goes only to a newcomer from an address that holds two or more
    // fewer; the client is then told `refusal` (the request's exception
    // answer) as far as its socket takes it at once.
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
    void evict() override;

private:
    std::shared_ptr<net::SeatTable> table_;  // outlives the seat
    net::SeatTable::Seat seat_;
    boost::asio::ip::tcp::socket* socket_ = nullptr;
    std::vector<uint8_t> refusal_;
};

class ConnectionSeats {
public:
    using Log = net::SeatDoor::Log;
    // Serves one admitted connection ("127.0.0.1:40000" of the log: `peer`)
    // as a task of the server's runtime.
    using Serve = std::function<void(boost::asio::ip::tcp::socket socket, std::shared_ptr<ConnectionSeat> seat,
                                     const std::string& peer)>;

    // `refused` is the server's message for a refused connection; `log`
    // writes the server's log entries.
    ConnectionSeats(net::SeatLimits limits, std::string refused, Log log)
        : table_(std::make_shared<net::SeatTable>(limits)), door_(*table_, std::move(refused), log), log_(log) {}

    // The listener: accepts connections one after another on the listening
    // `acceptor`, closes a refused one unread and hands an admitted one to
    // `serve`. Short of memory for one connection, that connection is
    // closed and its seat given back, and accepting goes on after a pause.
    // Failures that pass (descriptors or memory short) are logged once per
    // run as "Accept failed, retrying" and retried; the error of any other
    // failure ends the listener.
    boost::asio::awaitable<boost::system::error_code> accept(boost::asio::ip::tcp::acceptor& acceptor, Serve serve);

private:
    std::shared_ptr<net::SeatTable> table_;  // shared with the connections, which may outlive the listener
    net::SeatDoor door_;
    Log log_;
};

}  // namespace tavik::modbus
