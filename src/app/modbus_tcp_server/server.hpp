#pragma once
// The Modbus TCP server over model values: clients read mapped model values as
// input or holding registers and write them through holding registers.
//
// Thread "modbus-tcp-server" owns a private single-threaded runtime: the
// listener and every connection (at most kServerMaxConnections) are tasks on it. It may wait for the model
// (a client write waits until the write's callbacks have run); it never
// touches the program's shared workers. Model events reach the register image
// on the model's dispatcher thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.hpp"
#include "modbus_net/connection_seats.hpp"
#include "modbus_tcp_server/register_image.hpp"
#include "modbus_tcp_server/request_handler.hpp"

namespace tavik::modbus {

// Clients served at once: a management station and a few tools. Far below
// the process's descriptor limit, so that however many connections one peer
// opens, the HTTP server and the gateways keep descriptors of their own. When
// all are taken, a newcomer takes the seat of a connection that waits on its
// peer, under the seat policy of every server (common/seats.hpp): masters
// that poll keep their seats, and a seventeenth is refused. One address may
// hold every seat (kServerMaxConnectionsPerAddress): an HMI and a master on
// one host share it, and the HMI's connection idle longest makes room.
inline constexpr std::size_t kServerMaxConnections = 16;
inline constexpr std::size_t kServerMaxConnectionsPerAddress = kServerMaxConnections;
// A connection is closed for idling only to make room, or after this long
// without a request or without taking its answer: far longer than any
// master's poll, so a kept connection is never lost while nobody needs its
// seat. Peers that vanished are found sooner by TCP keep-alive.
inline constexpr std::chrono::milliseconds kServerIdleTimeout{3'600'000};

// Test seams; production values stay as they are.
struct ServerLimits {
    std::size_t max_connections = kServerMaxConnections;
    std::chrono::milliseconds idle_timeout = kServerIdleTimeout;
    std::size_t max_connections_per_address = kServerMaxConnectionsPerAddress;
    std::chrono::milliseconds kept_seat_wait = net::kKeptSeatWait;
};

// The constructor's server step: reads "/modbusTCPServer", builds the register
// image and starts the server thread when the port allows it. An error means the
// settings could not be read; the program then runs without the server.
Status modbus_tcp_server_start();

// The listener: subscribes every mapped cell's path, prints the address, binds
// "0.0.0.0:{port}" and accepts until binding or accepting fails (reported on
// standard error). `bound` (tests) receives the bound port.
boost::asio::awaitable<void> tcp_server_listener(std::shared_ptr<ModbusServerState> state, uint16_t port,
                                                 ModelWriter writer = model_write,
                                                 std::function<void(uint16_t)> bound = {}, ServerLimits limits = {});

// Serves one client until it closes, fails, idles past `idle_timeout` or
// gives its seat (when it has one) to a newcomer.
boost::asio::awaitable<void> tcp_server_connection(std::shared_ptr<ModbusServerState> state,
                                                   boost::asio::ip::tcp::socket socket, ModelWriter writer,
                                                   std::chrono::milliseconds idle_timeout = kServerIdleTimeout,
                                                   std::shared_ptr<ConnectionSeat> seat = {});

// Subscribes the model callback for every cell's path (one subscription per register).
void tcp_server_subscribe(const std::shared_ptr<ModbusServerState>& state);

}  // namespace tavik::modbus
