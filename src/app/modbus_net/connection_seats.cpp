#include "modbus_net/connection_seats.hpp"

#include <new>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/accept_shortage.hpp"
#include "common/tcp_listen.hpp"
#include "modbus_net/mbap_stream.hpp"

namespace tavik::modbus {
namespace asio = boost::asio;
using asio::ip::tcp;

void ConnectionSeat::evict() {
    if (!socket_) return;
    boost::system::error_code ignored;
    if (!refusal_.empty()) {
        // Never waits: what the socket does not take at once is lost with the connection.
        socket_->non_blocking(true, ignored);
        socket_->send(asio::buffer(refusal_), 0, ignored);
        refusal_.clear();
    }
    socket_->close(ignored);
}

asio::awaitable<boost::system::error_code> ConnectionSeats::accept(tcp::acceptor& acceptor, Serve serve) {
    auto ex = co_await asio::this_coro::executor;
    const auto on_failure = [this](const boost::system::error_code& e) {
        log_("Accept failed, retrying", fmt::format("err={}", e.message()));
    };
    boost::system::error_code ended;
    co_await net::accept_through_shortages(
        net::AcceptBackoff::kFirstPause,
        [&]() -> asio::awaitable<bool> {
            // One connection after a wait on the listener each: the tasks of
            // those admitted before run first, so a request they were sent is
            // read, and counts as work, before a newcomer is judged.
            tcp::socket socket(ex);
            ended = co_await net::accept_connection(acceptor, socket, on_failure);
            if (ended) co_return false;
            // The seat goes back with its owners, wherever this is left.
            const std::string peer = peer_text(socket);
            std::optional<net::SeatTable::Seat> seat = door_.admit(net::remote_peer(socket).ip, peer);
            if (!seat) co_return true;  // closed unread with its socket
            auto connection = std::make_shared<ConnectionSeat>(table_, std::move(*seat));
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            serve(std::move(socket), std::move(connection), peer);
            co_return true;
        },
        [] {
            // Short of memory: only that connection is lost. Anything else
            // ends the listener, reported where its task ends.
            try {
                throw;
            } catch (const std::bad_alloc&) {
            }
        });
    co_return ended;
}

}  // namespace tavik::modbus
