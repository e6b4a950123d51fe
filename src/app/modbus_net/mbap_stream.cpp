#include "modbus_net/mbap_stream.hpp"

#include <array>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/tcp_listen.hpp"

namespace tavik::modbus {
namespace asio = boost::asio;

StreamRead MbapAssembler::next() {
    StreamRead out;
    FrameVerdict v = check_tcp_frame(buffer_);
    if (v.failed()) {
        out.kind = StreamRead::Kind::Failed;
        out.error = v.error.text;
        return out;
    }
    if (v.need_more()) {
        out.kind = StreamRead::Kind::NeedMore;
        return out;
    }
    std::span<const uint8_t> frame(buffer_.data(), v.length);
    out.kind = StreamRead::Kind::Frame;
    out.frame.header = read_mbap_header(frame);
    auto pdu = tcp_pdu(frame);
    out.frame.pdu.assign(pdu.begin(), pdu.end());
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(v.length));
    return out;
}

asio::awaitable<StreamRead> MbapStream::read_request() {
    std::array<uint8_t, 512> chunk;
    for (;;) {
        if (!assembler_.empty()) {
            StreamRead r = assembler_.next();
            if (r.kind != StreamRead::Kind::NeedMore) co_return r;
        }
        boost::system::error_code ec;
        std::size_t n = co_await socket_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) {
            StreamRead r;
            if (assembler_.empty()) {
                r.kind = StreamRead::Kind::Closed;
            } else {
                r.kind = StreamRead::Kind::Failed;
                r.error = "connection closed inside a frame";
            }
            co_return r;
        }
        if (ec) {
            StreamRead r;
            r.kind = StreamRead::Kind::Failed;
            r.error = ec.message();
            co_return r;
        }
        assembler_.feed(chunk.data(), n);
    }
}

std::vector<uint8_t> response_frame(const MbapHeader& request, const Response& response) {
    std::vector<uint8_t> pdu = encode_response_pdu(response);
    return build_tcp_frame(request.transaction_id, request.unit_id, pdu);
}

asio::awaitable<std::string> MbapStream::send_response(const MbapHeader& request, const Response& response) {
    std::vector<uint8_t> frame = response_frame(request, response);
    boost::system::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec ? ec.message() : std::string();
}

std::string peer_text(const asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) return "unknown";
    if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

boost::system::error_code listen_on_all_interfaces(boost::asio::ip::tcp::acceptor& acceptor, uint16_t port) {
    return net::listen_tcp(acceptor, {boost::asio::ip::address_v4::any(), port});
}

}  // namespace tavik::modbus
