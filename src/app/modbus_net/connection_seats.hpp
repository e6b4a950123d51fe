#pragma once
// The seats of a Modbus server (the TCP server, each gateway) under the seat
// policy of every server of the program (common/seats.hpp), for a server whose
// listener and connections all run on its one thread: the listener admits a
// connection or refuses it (logged through the refusal limiter), and a
// connection that waits on its peer may be closed at once to make room.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "common/log_limiter.hpp"
#include "common/seats.hpp"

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
    // Working on a request; false when the seat was taken meanwhile.
    bool working() { return table_->working(seat_); }

    // On the server's thread, by the listener, while the connection waits.
    void evict() override {
        boost::system::error_code ignored;
        if (socket_) socket_->close(ignored);
    }

private:
    std::shared_ptr<net::SeatTable> table_;
    net::SeatTable::Seat seat_;
    boost::asio::ip::tcp::socket* socket_ = nullptr;
};

class ConnectionSeats {
public:
    // message, detail: the server's log entry.
    using Log = std::function<void(std::string, std::string)>;

    // `refused` is the server's message for a refused connection.
    ConnectionSeats(net::SeatLimits limits, std::string refused, Log log)
        : table_(std::make_shared<net::SeatTable>(limits)), refused_(std::move(refused)), log_(std::move(log)) {}

    // The seat of a connection from `address` ("remote" of the log: `peer`),
    // or null when no seat may be had: refused, and logged at most
    // net::kRefusalLogsPerWindow times per net::kRefusalLogWindow with the
    // count of the rest.
    std::shared_ptr<ConnectionSeat> admit(const std::string& address, const std::string& peer) {
        net::SeatTable::Admission admission = table_->admit(address);
        if (admission.evicted) admission.evicted->evict();
        if (admission.admitted) return std::make_shared<ConnectionSeat>(table_, address);
        const LogLimiter::Verdict verdict = refusals_.admit(LogLimiter::Clock::now());
        if (verdict.left_out != 0) log_("Rejected connections not logged", fmt::format("count={}", verdict.left_out));
        if (verdict.print)
            log_(refused_, fmt::format("remote={} max_conn={}", peer, table_->limits().seats));
        return nullptr;
    }

    const std::shared_ptr<net::SeatTable>& table() const { return table_; }

private:
    std::shared_ptr<net::SeatTable> table_;
    std::string refused_;
    Log log_;
    LogLimiter refusals_ = net::refusal_log_limiter();
};

// The address a connection's seat counts against: its peer's IP address
// (an IPv4-mapped IPv6 peer counts as its IPv4 address).
inline std::string seat_address(const boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) return {};
    auto address = ep.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

}  // namespace tavik::modbus
