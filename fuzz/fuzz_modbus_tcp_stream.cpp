// A Modbus TCP client's byte stream through the server's connection loop:
// the MBAP stream cuts it into requests (several in one segment, one across
// several), each is answered from a small register image, and the loop ends
// at the client's close or the first request it cannot read. The client's
// end is a socket pair driven on the same runtime. The first byte is the size
// of the pieces the stream is sent in; the rest is the stream, sent whole and
// then closed.
// The answers are whole MBAP frames, each carrying the transaction and unit
// identifiers of the request at its place in the stream, in order.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "modbus_tcp_server/register_image.hpp"
#include "modbus_tcp_server/server.hpp"
#include "mbap_frames.hpp"
#include "quiet_model.hpp"

using namespace tavik;
using namespace tavik::modbus;
namespace asio = boost::asio;

namespace {

const std::vector<ModbusRegisterConf>& register_map() {
    using T = ServerRegisterType;
    static const std::vector<ModbusRegisterConf> confs = {
        {"/m/u16", 0, T::HoldingRegister, DataType::UInt16, false},
        {"/m/i32", 1, T::HoldingRegister, DataType::Int32, false},
        {"/m/float", 3, T::HoldingRegister, DataType::Float, false},
        {"/m/bool", 5, T::HoldingRegister, DataType::Bool, false},
        {"/in/u16", 0, T::InputRegister, DataType::UInt16, false},
        {"/in/i64", 1, T::InputRegister, DataType::Int64, false},
    };
    return confs;
}

asio::awaitable<void> send_all(asio::local::stream_protocol::socket& client, std::span<const uint8_t> stream,
                               size_t piece) {
    boost::system::error_code ec;
    while (!stream.empty() && !ec) {
        const size_t n = std::min(piece, stream.size());
        co_await asio::async_write(client, asio::buffer(stream.data(), n), asio::redirect_error(asio::use_awaitable, ec));
        stream = stream.subspan(n);
    }
    client.shutdown(asio::socket_base::shutdown_send, ec);
}

asio::awaitable<void> read_all(asio::local::stream_protocol::socket& client, std::vector<uint8_t>& answers) {
    uint8_t chunk[4096];
    for (;;) {
        boost::system::error_code ec;
        const size_t n =
            co_await client.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        answers.insert(answers.end(), chunk, chunk + n);
        if (ec) co_return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::start_quiet_model();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (size > 8192) return -1;
    const size_t piece = size_t(data[0]) + 1;
    const std::span<const uint8_t> stream(data + 1, size - 1);

    auto state = std::make_shared<ModbusServerState>();
    build_server_state(*state, register_map());
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    asio::io_context io;
    asio::ip::tcp::socket server(io);
    server.assign(asio::ip::tcp::v4(), pair[0]);
    asio::local::stream_protocol::socket client(io);
    client.assign(asio::local::stream_protocol(), pair[1]);

    const ModelWriter writer = [](const PendingWrite&) -> uint8_t { return 0; };
    // An exception out of the loop is a finding, not a quiet end.
    asio::co_spawn(io, tcp_server_connection(state, std::move(server), writer), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    asio::co_spawn(io, send_all(client, stream, piece), asio::detached);
    std::vector<uint8_t> answers;
    asio::co_spawn(io, read_all(client, answers), asio::detached);
    io.run();

    fuzz_support::check_mbap_answers(answers, fuzz_support::mbap_requests(stream));
    return 0;
}
