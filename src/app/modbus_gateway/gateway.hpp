#pragma once
// Modbus TCP-to-RTU gateways. Each configured gateway pairs a TCP listener
// with one serial line and carries every client request out as the same
// request on the line, one RTU transaction at a time.
//
// Thread "modbus-tcp-gateway" (one per gateway) owns a private single-threaded
// runtime; the listener, each client connection (at most kGatewayMaxConnections) and the serial
// side are tasks on it. The request queue is the only path from connections
// to the serial side; the serial side owns the port and the gap timing. The
// gateways take no part in the model once started.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.hpp"
#include "modbus_core/pdu.hpp"
#include "common/async_channel.hpp"
#include "modbus_gateway/line_pace.hpp"
#include "modbus_gateway/rtu_link.hpp"
#include "modbus_gateway/settings.hpp"
#include "modbus_net/connection_seats.hpp"

namespace tavik::modbus {

inline constexpr std::size_t kGatewayQueueSize = 32;
// Clients served at once. When all five seats are taken, a newcomer takes the
// seat of a connection that waits on its peer (idle, with its request's
// answer not yet taken, or with its request waiting for the line) under the
// seat policy of every server (common/seats.hpp): a master that polls keeps
// its seat, and a sixth is refused. A master whose request is on the line or
// waits for it is at work and keeps its seat and its request; only an address
// that crowds the line (two or more seats more than the newcomer's) gives the
// seat of its request waiting longest up, the request answered 0x0A and
// passed over. One address may hold every seat
// (kGatewayMaxConnectionsPerAddress).
// There is no idle time limit: idle clients give their seats up when someone
// needs them, and TCP keep-alive finds peers that vanished.
inline constexpr int kGatewayMaxConnections = 5;
inline constexpr int kGatewayMaxConnectionsPerAddress = kGatewayMaxConnections;

// One client request on its way to the serial side: a decoded request of the
// eight supported functions, or the raw PDU of any other request (answered
// 0x01 by the serial side, which still keeps the gap).
struct GatewayMessage {
    uint8_t unit = 0;
    std::variant<Request, std::vector<uint8_t>> request;
    AsyncOneShot<Response>::Sender reply;
    // Called as the request's turn comes: false when its client gave its seat
    // up meanwhile; the request is then passed over, unanswered.
    std::function<bool()> on_line;
};
using GatewayQueue = AsyncQueue<GatewayMessage>;

// Test seams; production values stay as they are.
struct GatewayTiming {
    std::chrono::milliseconds reopen_delay{2000};
    std::chrono::milliseconds kept_seat_wait = net::kKeptSeatWait;
};

// "unit={} {} addr={} cnt={}", or without " cnt=" when there is no quantity.
std::string gateway_request_description(uint8_t unit, const Request& request);

// The constructor's gateway step: reads "/modbusTCPGateway" and starts one
// thread per entry with a TCP port. An error means the settings could not be
// read; no gateway runs then.
Status modbus_gateway_start();

// The body of one gateway's runtime: binds the listener (a failure is
// reported on standard error and ends the gateway before its serial side
// runs), spawns the serial side and accepts until accepting fails. `bound`
// (tests) receives the bound port.
boost::asio::awaitable<void> gateway_main(ModbusTcpGatewayConfiguration conf, GatewayTiming timing = {},
                                          std::function<void(uint16_t)> bound = {});

boost::asio::awaitable<void> gateway_rtu_worker(GatewayRtuConf rtu, std::shared_ptr<GatewayQueue> queue,
                                                GatewayTiming timing);

// Serves one client until it closes, fails or gives its seat to a newcomer.
boost::asio::awaitable<void> gateway_connection(boost::asio::ip::tcp::socket socket,
                                                std::shared_ptr<GatewayQueue> queue,
                                                std::shared_ptr<ConnectionSeat> seat);

// Queues the request and waits for its reply; exception 0x0A when the serial
// side has ended or drops the reply. `on_line`: see GatewayMessage.
// The request is moved from (a reference, so no temporary lives across the wait).
boost::asio::awaitable<Response> gateway_forward_request(GatewayQueue& queue, uint8_t unit,
                                                         std::variant<Request, std::vector<uint8_t>>& request,
                                                         std::function<bool()> on_line = {});

// The reply for the outcome of one transaction, with its log entry; sets
// `reopen` for a failure of the line itself.
Response gateway_rtu_result(const std::string& port, uint8_t unit, const Request& request, RtuOutcome outcome,
                            bool& reopen);

}  // namespace tavik::modbus
