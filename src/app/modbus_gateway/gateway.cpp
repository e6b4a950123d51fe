/*
 * Lets Modbus TCP clients talk to devices on a serial line. For each configured gateway,
 * gateway_main listens and starts one worker, which alone uses the serial port, and one
 * gateway_connection per client. A connection parses a request, answers it itself where no slave
 * is needed, or else queues it through gateway_forward_request and waits for its reply. The worker
 * takes the queue in order, one exchange at a time, and sends each reply back to the connection it
 * came from. The queue is the one thing all of them share.
 */
#include "modbus_gateway/gateway.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <statra/store.hpp>

#include "common/console.hpp"
#include "common/tcp_listen.hpp"
#include "loggers/logger.hpp"
#include "modbus_net/mbap_stream.hpp"
#include "modbus_net/private_runtime.hpp"
#include "serial/serial_port_registry.hpp"

namespace tavik::modbus {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void log(std::string message, std::string detail) {
    global_logger()->log(LogRecord::make(LogSource::ModbusTcpGateway, std::move(message)).with_detail(std::move(detail)));
}

constexpr auto kGatewayPathUnavailable = static_cast<uint8_t>(ExceptionCode::GatewayPathUnavailable);

uint8_t function_byte(const std::variant<Request, std::vector<uint8_t>>& request) {
    if (const auto* r = std::get_if<Request>(&request)) return static_cast<uint8_t>(r->function);
    const auto& pdu = std::get<std::vector<uint8_t>>(request);
    // Bit 7 is left for the exception answer to set: 0x91 gives 0x11. An empty PDU has no function
    // byte and gives 0.
    return pdu.empty() ? uint8_t{0} : static_cast<uint8_t>(pdu[0] & 0x7F);
}

bool is_write(FunctionCode f) {
    return f == FunctionCode::WriteSingleCoil || f == FunctionCode::WriteSingleRegister ||
           f == FunctionCode::WriteMultipleCoils || f == FunctionCode::WriteMultipleRegisters;
}

asio::awaitable<void> sleep_for(std::chrono::microseconds d) {
    // A zero or negative delay returns at once, without giving other tasks a turn.
    if (d.count() <= 0) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    // Takes the error of a cancelled wait, which then simply ends the sleep early instead of
    // throwing.
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Closes the queue when the serial side ends, however it ends, so that waiting
// and later requests get 0x0A.
struct QueueCloser {
    // Shared ownership keeps the queue alive until the destructor has closed it.
    std::shared_ptr<GatewayQueue> queue;
    ~QueueCloser() { queue->close(); }
};

// A read or multiple write of nothing asks no slave anything: the protocol
// allows quantities from 1 only, and a slave's answer to 0 would be carried
// back as a success for a request it never could serve.
bool asks_for_nothing(const Request& request) {
    // Single writes carry a value and no quantity, so the field is not looked at for them.
    switch (request.function) {
        case FunctionCode::WriteSingleCoil:
        case FunctionCode::WriteSingleRegister:
            return false;
        default:
            return request.quantity == 0;
    }
}

}  // namespace

std::string gateway_request_description(uint8_t unit, const Request& request) {
    std::string name = function_name(request.function);
    switch (request.function) {
        case FunctionCode::WriteSingleCoil:
        case FunctionCode::WriteSingleRegister:
            return fmt::format("unit={} {} addr={}", unit, name, request.address);
        default:
            return fmt::format("unit={} {} addr={} cnt={}", unit, name, request.address, request.quantity);
    }
}

// Turns the outcome on the serial line into the client's answer and logs what went wrong. `reopen`
// is only ever set here, never cleared, so the caller must start with false.
Response gateway_rtu_result(const std::string& port, uint8_t unit, const Request& request, RtuOutcome outcome,
                            bool& reopen) {
    const auto function = static_cast<uint8_t>(request.function);
    switch (outcome.kind) {
        case RtuOutcome::Kind::Answered:
            if (outcome.response.kind == Response::Kind::Exception) {
                log("Modbus exception from device",
                    fmt::format("{} {} err={}", port, gateway_request_description(unit, request),
                                exception_name(outcome.response.exception_code)));
                return make_exception_response(function, outcome.response.exception_code);
            }
            // Built from the request alone; what the device echoed is not passed on.
            if (is_write(request.function)) return make_write_ack(request);
            return std::move(outcome.response);
        // Silence speaks against the device, not the port: the client gets code 0x04 and `reopen`
        // stays as it was.
        case RtuOutcome::Kind::TimedOut:
            log("Timeout: no response from device", fmt::format("{} {}", port, gateway_request_description(unit, request)));
            return make_exception_response(function, ExceptionCode::ServerDeviceFailure);
        case RtuOutcome::Kind::Failed:
            break;
    }
    // Only a failed exchange comes this far. The port itself is then in doubt, so the client gets
    // 0x0A and the worker is told to open it anew.
    log("Serial communication error",
        fmt::format("{} {} err={}", port, gateway_request_description(unit, request), outcome.error));
    reopen = true;
    return make_exception_response(function, ExceptionCode::GatewayPathUnavailable);
}

asio::awaitable<void> gateway_rtu_worker(GatewayRtuConf rtu, std::shared_ptr<GatewayQueue> queue,
                                         GatewayTiming timing) {
    // Made before anything can return, so that a port already in use also closes the queue and no
    // client waits for a worker that has gone.
    QueueCloser closer{queue};
    // Claimed once, ahead of the loop: opening the port again later does not claim it a second
    // time.
    if (!serial::serial_port_registry_insert(rtu.port)) {
        log("RTU port already in use", fmt::format("port={}", rtu.port));
        co_return;
    }
    const serial::SerialSettings settings = gateway_serial_settings(rtu);
    // The cap of 2^40 ms comes before the cast, which keeps the value positive. In nanoseconds it
    // is about 1.1e18, still below the 9.2e18 that 64 signed bits hold, so adding it to a time
    // point has room.
    const auto timeout = std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(rtu.timeout, 1ull << 40)));
    console_out("[modbus-tcp-gateway] Starting!\n");
    auto ex = co_await asio::this_coro::executor;

    // Each pass is one opening of the port: open it, serve requests until one fails on the line,
    // then start over with a new link and a new pace.
    for (;;) {
        serial::SerialPort port;
        // Nothing is taken from the queue in here, so requests wait in it until the port opens.
        for (;;) {
            auto opened = serial::SerialPort::open(rtu.port, settings);
            if (opened) {
                port = std::move(*opened);
                break;
            }
            log("Unable to open serial port", fmt::format("{} err={}", rtu.port, opened.error().text));
            co_await sleep_for(timing.reopen_delay);
        }
        // Worked out from what the port reports after opening, not from the settings asked for. It
        // must come before the port is moved into the link.
        const auto gap = gateway_gap(port.read_back(), rtu.polling_delay);
        console_out(fmt::format("[modbus-tcp-gw] Calculated timeout between requests: {}\n", format_duration(gap)));
        RtuLink link(ex, serial::port_line(std::move(port)));
        LinePace pace(gap, timeout, std::chrono::steady_clock::now());

        bool reopen = false;
        while (!reopen) {
            std::optional<GatewayMessage> msg = co_await queue->pop();
            // The queue was closed; returning ends the worker for good.
            if (!msg) co_return;
            // Asked only now, because the seat may have been lost while the message was queued.
            // Skipping it destroys the message together with the reply's sender, so the line is
            // not used for an answer nobody awaits.
            if (msg->on_line && !msg->on_line()) continue;
            const auto hold_until = pace.hold_until(msg->unit);
            // A line that keeps talking is served after one more time-out's patience.
            co_await link.settle(pace.last_end(), hold_until, gap, hold_until + gap + timeout);

            Response reply;
            bool timed_out = false;
            if (const auto* req = std::get_if<Request>(&msg->request)) {
                RtuOutcome outcome = co_await link.transact(msg->unit, *req, timeout);
                timed_out = outcome.kind == RtuOutcome::Kind::TimedOut;
                reply = gateway_rtu_result(rtu.port, msg->unit, *req, std::move(outcome), reopen);
            } else {
                // A PDU that could not be parsed as a known request is never put on the line. The
                // worker answers it with 0x01, in its turn among the others.
                const auto& pdu = std::get<std::vector<uint8_t>>(msg->request);
                log("Unsupported Modbus function code from client",
                    fmt::format("{} unit={} req={}", rtu.port, msg->unit, describe_request_pdu(pdu)));
                reply = make_exception_response(function_byte(msg->request), ExceptionCode::IllegalFunction);
            }
            // Comes before the loop looks at `reopen`, so the client has its error answer before
            // the port is opened again, however long that takes.
            msg->reply.send(std::move(reply));
            pace.ended(msg->unit, timed_out, std::chrono::steady_clock::now());
        }
    }
}

// Queues one request and suspends until the worker has replied or let the message go. `request` is
// moved from, so the caller cannot use it afterwards.
asio::awaitable<Response> gateway_forward_request(GatewayQueue& queue, uint8_t unit,
                                                  std::variant<Request, std::vector<uint8_t>>& request,
                                                  std::function<bool()> on_line) {
    // Read before the move below empties the request; the error answers still need it.
    const uint8_t function = function_byte(request);
    AsyncOneShot<Response> reply(co_await asio::this_coro::executor);
    GatewayMessage message{unit, std::move(request), reply.sender(), std::move(on_line)};
    // Suspends while the queue is full, which holds back this client alone. The message is a named
    // local because push() takes it by reference and may resume much later.
    bool queued = co_await queue.push(message);
    if (!queued) co_return make_exception_response(function, kGatewayPathUnavailable);
    std::optional<Response> r = co_await reply.receive();
    // No value means the message was dropped unanswered, by a closing queue or by a worker that
    // passed it over.
    if (!r) co_return make_exception_response(function, kGatewayPathUnavailable);
    co_return std::move(*r);
}

asio::awaitable<void> gateway_connection(tcp::socket socket, std::shared_ptr<GatewayQueue> queue,
                                         std::shared_ptr<ConnectionSeat> seat) {
    MbapStream stream(std::move(socket));
    // The stream owns the socket by now; the parameter has been moved from.
    seat->serve(stream.socket());
    for (;;) {
        // Waiting on the client the seat may go to a newcomer; then the
        // connection ends without a word.
        seat->waiting();
        StreamRead r = co_await stream.read_request();
        // Looked at before the result, since a read can end because the seat was taken; that is no
        // client error and is not logged as one.
        if (!seat->working()) co_return;
        if (r.kind == StreamRead::Kind::Closed) co_return;
        if (r.kind != StreamRead::Kind::Frame) {
            log("Client request processing failed", fmt::format("err={}", r.error));
            co_return;
        }
        RequestParse parsed = parse_request_pdu(r.frame.pdu);
        Response reply;
        std::variant<Request, std::vector<uint8_t>> forwarded;
        // Waiting for the line is work, but an address crowding the line gives
        // such a seat to a newcomer: the request is then answered 0x0A and
        // passed over.
        const auto wait_for_line = [&] {
            // The refusal is framed in advance from this request's header, so the seat has a
            // complete answer at hand while this coroutine is suspended.
            seat->queued(
                response_frame(r.frame.header, make_exception_response(parsed.function, kGatewayPathUnavailable)));
            return [weak = std::weak_ptr<ConnectionSeat>(seat)] {
                // The function travels with the message and can outlast this pass of the loop. It
                // therefore holds only a weak pointer, which does not keep the seat alive, and a
                // seat that is gone counts as no longer on line.
                std::shared_ptr<ConnectionSeat> held = weak.lock();
                return held && held->working();
            };
        };
        switch (parsed.status) {
            case RequestParse::Status::Malformed:
                // No exception answer is sent here; the connection just ends.
                log("Client request processing failed", fmt::format("err={}", parsed.text));
                co_return;
            case RequestParse::Status::Exception:
                // Beyond the protocol's limits: no slave could answer it, the line is spared.
                reply = make_exception_response(parsed.function, parsed.exception_code);
                break;
            case RequestParse::Status::Unsupported:
                // Only the PDU is moved out of the frame. Its header stays behind for the call
                // here and for send_response below.
                forwarded = std::move(r.frame.pdu);
                reply = co_await gateway_forward_request(*queue, r.frame.header.unit_id, forwarded, wait_for_line());
                break;
            case RequestParse::Status::Ok:
                // Answered with 0x03 on the spot, without a place in the queue.
                if (asks_for_nothing(parsed.request)) {
                    reply = make_exception_response(parsed.function, ExceptionCode::IllegalDataValue);
                    break;
                }
                forwarded = std::move(parsed.request);
                reply = co_await gateway_forward_request(*queue, r.frame.header.unit_id, forwarded, wait_for_line());
                break;
        }
        // Sending depends on the client as well, so during it the seat may be given away again.
        seat->waiting();
        std::string e = co_await stream.send_response(r.frame.header, reply);
        // Same order as after the read: a send cut short by the loss of the seat ends quietly.
        if (!seat->working()) co_return;
        if (!e.empty()) {
            log("Client request processing failed", fmt::format("err={}", e));
            co_return;
        }
        // Reached only when the whole response went out and the seat is still ours.
        seat->served();
    }
}

asio::awaitable<void> gateway_main(ModbusTcpGatewayConfiguration conf, GatewayTiming timing,
                                   std::function<void(uint16_t)> bound) {
    auto ex = co_await asio::this_coro::executor;
    // Without a configured port 0 is used, and the system picks a free one.
    const uint16_t port = conf.tcp.port.value_or(0);
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec = listen_on_all_interfaces(acceptor, port);
    // Fails before the worker is started, so the serial port is not claimed by a gateway that
    // cannot listen.
    if (ec) {
        console_err(fmt::format("[modbus-tcp-gateway] Failed to bind 0.0.0.0:{}: {}\n", port, ec.message()));
        co_return;
    }
    // Passes on the port really in use, the only way to learn it when 0 was asked for.
    if (bound) bound(acceptor.local_endpoint().port());

    // Shared because the worker and the connections are separate tasks that may end in any order.
    auto queue = std::make_shared<GatewayQueue>(ex, kGatewayQueueSize);
    ConnectionSeats seats({.seats = kGatewayMaxConnections,
                           .per_address = kGatewayMaxConnectionsPerAddress,
                           .kept_wait = timing.kept_seat_wait},
                          "Gateway rejected connection: max connections reached",
                          [](std::string message, std::string detail) { log(std::move(message), std::move(detail)); });
    asio::co_spawn(ex, gateway_rtu_worker(conf.rtu, queue, timing), ReportPanic{});

    // The handler may refer to `ex` and `queue` because this coroutine, which holds them, stays
    // suspended here while accepting goes on. Each connection gets its own copy of the queue
    // pointer.
    ec = co_await seats.accept(
        acceptor, [&ex, &queue](tcp::socket socket, std::shared_ptr<ConnectionSeat> seat, const std::string& peer) {
            console_out(fmt::format("[modbus-tcp-gateway] New connection from {}\n", peer));
            asio::co_spawn(ex, gateway_connection(std::move(socket), queue, std::move(seat)), ReportPanic{});
        });
    log("Server stopped due to error", fmt::format("err={}", ec.message()));
}

// Reads the stored configuration and starts one thread per enabled entry. An error is returned
// only when the configuration cannot be read or understood, and then no gateway is started.
Status modbus_gateway_start() {
    auto value = statra::store_get("/modbusTCPGateway");
    if (!value)
        return err(fmt::format("[modbus-tcp-gw] Failed to read Modbus TCP Gateway configuration from the store: {}",
                               value.error()));
    auto settings = gateway_settings_from_json(*value);
    if (!settings)
        return err(fmt::format(
            "[modbus-tcp-gw] Unable to deserialize the configuration map from the provided JSON data: {}",
            settings.error()));
    for (auto& entry : settings->conf) {
        // A port that is absent or 0 means the entry is switched off.
        if (entry.tcp.port.value_or(0) == 0) continue;
        // A gateway whose thread cannot be made stays off without a word; the
        // next entries still get theirs.
        (void)start_private_runtime_thread("modbus-tcp-gateway", [entry](asio::io_context&) {
            // The lambda has its own copy of the entry and the coroutine takes another as its
            // parameter, since the gateway runs on after `settings` is gone.
            return gateway_main(entry);
        });
    }
    return {};
}

}  // namespace tavik::modbus
