/*
 * Runs the Modbus TCP server from stored settings to socket. Startup builds the register state and
 * launches a listener on its own runtime thread; the listener subscribes to the mapped model
 * paths, binds the port and spawns one coroutine per accepted client. Each connection then loops
 * over reading a request, computing its answer and sending it, with a time limit on both network
 * steps. Model callbacks and all connections share one ModbusServerState through a shared_ptr.
 */
#include "modbus_tcp_server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <statra/store.hpp>

#include "common/console.hpp"
#include "common/io_deadline.hpp"
#include "common/tcp_listen.hpp"
#include "loggers/logger.hpp"
#include "modbus_net/mbap_stream.hpp"
#include "modbus_net/private_runtime.hpp"

namespace tavik::modbus {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A missing or undecodable register map is an error. The state returned has cells but no values,
// so reads answer busy until changes arrive.
Result<std::shared_ptr<ModbusServerState>> read_settings() {
    auto conf = statra::store_get("/modbusTCPServer/registersConf");
    if (!conf)
        return err(fmt::format("[modbus-tcp-server] Failed to read Modbus TCP Server configuration from the store: {}",
                               conf.error()));
    auto list = register_map_from_json(*conf);
    if (!list)
        return err(fmt::format(
            "[modbus-tcp-server] Unable to deserialize the configuration map from the provided JSON data: {}",
            list.error()));
    auto state = std::make_shared<ModbusServerState>();
    build_server_state(*state, *list);
    return state;
}

}  // namespace

void tcp_server_subscribe(const std::shared_ptr<ModbusServerState>& state) {
    auto callback = std::make_shared<const statra::ModelCallback>(
        [](const std::string& path, const statra::Value&, const statra::Value& new_value, const statra::ChangeOrigin&,
           const statra::Context& context) {
            // The state travels in the subscription context instead of a capture, so one callback
            // object serves all paths.
            auto s = context.as<ModbusServerState>();
            if (!s) return;
            tcp_server_model_event(path, new_value, *s);
        });
    // Guards the tables while they are walked, since a change for a path subscribed a moment ago
    // may already be waiting to store its value. The callback takes this same mutex, so it must
    // not be run from inside store_subscribe on this thread.
    std::lock_guard lock(state->mutex);
    for (const auto* table : {&state->input, &state->holding})
        for (const auto& [addr, cell] : *table) statra::store_subscribe(cell.path, callback, statra::Context(state));
}

// The parameters are taken by value because the coroutine is spawned and suspends; references to
// the listener's variables could dangle after it ends.
asio::awaitable<void> tcp_server_connection(std::shared_ptr<ModbusServerState> state, tcp::socket socket,
                                            ModelWriter writer, std::chrono::milliseconds idle_timeout,
                                            std::shared_ptr<ConnectionSeat> seat) {
    // Has to come before the move in the next statement, which leaves this socket unusable.
    const std::string peer = peer_text(socket);
    MbapStream stream(std::move(socket));
    // The seat is given the stream's socket, since that one is now the live connection.
    if (seat) seat->serve(stream.socket());
    const auto idle = [&] {
        modbus_server_log("Idle connection closed",
                          fmt::format("remote={} idle_ms={}", peer, idle_timeout.count()));
    };
    for (;;) {
        StreamRead r;
        {
            // One limit covers the whole request, so a client sending a byte at a time cannot
            // extend it. The block ends before the request is handled, which keeps slow model
            // writes from counting as idle time.
            const net::IoDeadline deadline(stream.socket(), std::chrono::steady_clock::now() + idle_timeout);
            // Waiting on the client the seat may go to a newcomer; then the
            // connection ends without a word.
            if (seat) seat->waiting();
            r = co_await stream.read_request();
            // Checked before the read result: if the seat was given away, whatever the read
            // returned no longer matters and would only produce a misleading log record.
            if (seat && !seat->working()) co_return;
            // Comes before the check of r.kind so that a timeout is logged as an idle connection
            // and not as a failed request.
            if (deadline.expired()) {
                idle();
                co_return;
            }
        }
        // The client hanging up is a normal end and leaves no log record.
        if (r.kind == StreamRead::Kind::Closed) co_return;
        if (r.kind != StreamRead::Kind::Frame) {
            modbus_server_log("Client request processing failed", fmt::format("err={}", r.error));
            co_return;
        }
        // Runs without a suspension point, model writes included, so requests of one connection
        // are answered strictly in order.
        ServerAnswer answer = tcp_server_answer(*state, r.frame.pdu, writer);
        if (!answer.response) {
            modbus_server_log("Client request processing failed", fmt::format("err={}", answer.error));
            co_return;
        }
        std::string e;
        {
            // Sending gets a full limit of its own, so a client that stops reading its answers is
            // dropped as idle too.
            const net::IoDeadline deadline(stream.socket(), std::chrono::steady_clock::now() + idle_timeout);
            if (seat) seat->waiting();
            // The request's header goes along because Modbus TCP clients match an answer to its
            // request by the transaction identifier.
            e = co_await stream.send_response(r.frame.header, *answer.response);
            if (seat && !seat->working()) co_return;
            if (deadline.expired()) {
                idle();
                co_return;
            }
        }
        if (!e.empty()) {
            modbus_server_log("Client request processing failed", fmt::format("err={}", e));
            co_return;
        }
        // Counts only after the answer has been sent without error, so a connection that fails
        // earlier is not marked as served.
        if (seat) seat->served();
    }
}

asio::awaitable<void> tcp_server_listener(std::shared_ptr<ModbusServerState> state, uint16_t port, ModelWriter writer,
                                          std::function<void(uint16_t)> bound, ServerLimits limits) {
    // Subscribing before the port opens means that changes are already being recorded when the
    // first client connects.
    tcp_server_subscribe(state);
    std::string address = fmt::format("0.0.0.0:{}", port);
    console_out(fmt::format("[modbus-tcp-server] {}\n", address));

    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec = listen_on_all_interfaces(acceptor, port);
    // A failed bind ends only this coroutine with a console message; the caller of
    // modbus_tcp_server_start is not told.
    if (ec) {
        console_err(fmt::format("[modbus-tcp-server] Failed to bind {}: {}\n", address, ec.message()));
        co_return;
    }
    // Reports the port actually bound, which matters when 0 was requested and the system picked
    // one.
    if (bound) bound(acceptor.local_endpoint().port());
    ConnectionSeats seats({.seats = limits.max_connections,
                           .per_address = limits.max_connections_per_address,
                           .kept_wait = limits.kept_seat_wait},
                          "Server rejected connection: max connections reached",
                          [](std::string message, std::string detail) {
                              modbus_server_log(std::move(message), std::move(detail));
                          });
    // Capturing by reference works because this frame stays suspended here for as long as the
    // handler can be called. Each connection receives its own copies of the state and the writer.
    ec = co_await seats.accept(
        acceptor, [&](tcp::socket socket, std::shared_ptr<ConnectionSeat> seat, const std::string&) {
            asio::co_spawn(ex, tcp_server_connection(state, std::move(socket), writer, limits.idle_timeout, std::move(seat)),
                           ReportPanic{});
        });
    // Accepting goes on until it fails, so reaching this line means that no new clients will be
    // served.
    console_err(fmt::format("[modbus-tcp-server] Server stopped due to error: {}\n", ec.message()));
}

Status modbus_tcp_server_start() {
    auto state = read_settings();
    if (!state) return err(state.error());
    auto port_value = statra::store_get("/modbusTCPServer/port");
    // A missing or unusable port counts as the server being switched off and gives success, unlike
    // a bad register map above.
    if (!port_value) return {};
    auto port = server_port_from_json(*port_value);
    if (!port) return {};
    // The lambda copies this pointer, so the state outlives this function, which returns while the
    // server thread runs.
    std::shared_ptr<ModbusServerState> shared = std::move(*state);
    // A server whose thread cannot be made stays off, silently; the rest of
    // the program runs on without it.
    (void)start_private_runtime_thread("modbus-tcp-server", [shared, p = *port](asio::io_context&) {
        return tcp_server_listener(shared, p);
    });
    return {};
}

}  // namespace tavik::modbus
