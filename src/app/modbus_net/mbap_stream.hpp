#pragma once
// Modbus TCP request frames over a client's stream, for the server and the
// gateways alike: the bytes are judged by the codec (check_tcp_frame), this
// layer only moves them. Bytes that arrive beyond one frame are kept for the
// next one, so a client may send several requests in one segment.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "modbus_core/pdu.hpp"
#include "modbus_core/tcp.hpp"

namespace tavik::modbus {

struct TcpRequestFrame {
    MbapHeader header;
    std::vector<uint8_t> pdu;
};

// What one read of the stream gives.
struct StreamRead {
    enum class Kind : uint8_t {
        Frame,     // frame holds the next request
        NeedMore,  // (assembler only) no complete frame yet
        Closed,    // the client closed its side between frames
        Failed,  // a frame that cannot be read, or an I/O error: error holds the text
    };
    Kind kind = Kind::Failed;
    TcpRequestFrame frame;
    std::string error;
};

// Sans-I/O part: bytes in, frames out.
class MbapAssembler {
public:
    void feed(const uint8_t* data, std::size_t size) { buffer_.insert(buffer_.end(), data, data + size); }
    // A complete frame (taken out of the buffer), nothing yet, or an error.
    // After an error the stream cannot be resynchronised: the caller closes it.
    StreamRead next();
    bool empty() const { return buffer_.empty(); }

private:
    std::vector<uint8_t> buffer_;
};

class MbapStream {
public:
    explicit MbapStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
    boost::asio::awaitable<StreamRead> read_request();
    // The answer to a request, with its transaction and unit identifiers. Empty
    // text on success, else the error text.
    boost::asio::awaitable<std::string> send_response(const MbapHeader& request, const Response& response);
    boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
    boost::asio::ip::tcp::socket socket_;
    MbapAssembler assembler_;
};

// The frame a response goes out in.
std::vector<uint8_t> response_frame(const MbapHeader& request, const Response& response);

// "127.0.0.1:40000" of a connected socket's peer; "unknown" when it cannot tell.
std::string peer_text(const boost::asio::ip::tcp::socket& socket);

// Opens (close-on-exec), binds (all IPv4 interfaces, address reuse) and listens
// on port with the acceptor; the error of the first step that failed.
boost::system::error_code listen_on_all_interfaces(boost::asio::ip::tcp::acceptor& acceptor, uint16_t port);

}  // namespace tavik::modbus
