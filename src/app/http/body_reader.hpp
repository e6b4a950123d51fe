#pragma once
// Request bodies as a connection reads them: whole into the request, skipped,
// or piece by piece for a streaming handler. The reads run on the
// connection's strand under its deadline.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "common/result.hpp"
#include "http/connection_deadline.hpp"
#include "http/message.hpp"
#include "http/reservation.hpp"
#include "http/seat_use.hpp"
#include "http/server_options.hpp"

namespace tavik::http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Read size of a connection.
inline constexpr size_t kReadSize = 4096;

// Bytes of a body that is skipped go here; nobody reads them.
inline constexpr size_t kDiscardArea = 8192;
inline char* discard_area() {
    thread_local std::array<char, kDiscardArea> area;
    return area.data();
}

// The peer closed, reset or went silent: nothing to answer.
bool is_close_error(const boost::system::error_code& ec);
// The request itself is malformed.
bool is_parse_error(const boost::system::error_code& ec);

struct BodyRead {
    enum class Kind { Read, Refused, Failed } kind = Kind::Read;
    Response refusal;  // Refused: 503 past the shared bound, 413 past the body's own limit
};

class BodyReader {
public:
    BodyReader(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, ConnectionDeadline& deadline,
               const ServerOptions& options, boost::asio::io_context& io, SeatUse& seat)
        : socket_(socket), buffer_(buffer), deadline_(deadline), options_(options), io_(io), seat_(seat) {}

    // Reads an admitted request's body into request.body, holding its bytes
    // against the bound of `reservation` (past it: refused busy, 503), `most`
    // bytes at the most (past it: refused 413, unread where it says so).
    boost::asio::awaitable<BodyRead> read_body(RequestParser& parser, Request& request, Reservation& reservation,
                                               uint64_t most);
    // Reads and drops the rest of a body nobody uses; false when the connection
    // failed or the body was too long to skip.
    boost::asio::awaitable<bool> skip_body(RequestParser& parser);
    static bool expects_continue(const RequestParser& parser);

    // The body of a streaming route, read for its handler piece by piece: the
    // handler waits on the pool while each piece is read on this connection's
    // strand, so the connection is never used from two threads. The piece
    // buffer is shared with the read in flight, which may outlive a handler
    // that gave up waiting.
    class StreamedBody final : public BodySource {
    public:
        enum class End { Open, Complete, Limit, Malformed, Lost, Late };
        StreamedBody(BodyReader& reader, RequestParser& parser)
            : reader_(reader), parser_(parser), start_(std::chrono::steady_clock::now()) {
            reader_.read_ended_ = start_;
        }
        Result<std::string_view> next() override;
        End end() const { return end_; }
        bool continue_sent() const { return continue_sent_; }

    private:
        BodyReader& reader_;
        RequestParser& parser_;
        std::chrono::steady_clock::time_point start_;
        std::shared_ptr<std::vector<char>> piece_;
        uint64_t received_ = 0;
        bool continue_sent_ = false;
        End end_ = End::Open;
    };

    struct Piece {
        size_t size = 0;
        StreamedBody::End end = StreamedBody::End::Open;
        // Taken off the client's clock while this piece was read (see read_some).
        std::chrono::steady_clock::duration excused{};
    };

private:
    // Reads the next bytes of the body into piece (at least one unless the body
    // ended or failed), first telling a client that waits for it to go on.
    boost::asio::awaitable<Piece> read_piece(RequestParser& parser, std::shared_ptr<std::vector<char>> piece,
                                             std::chrono::steady_clock::time_point start, uint64_t received,
                                             bool send_continue);
    // Deadline for the body: request_timeout after the head plus one second per
    // min_body_rate bytes that have arrived, and body_stall_timeout after the
    // last bytes (`progress`) at the latest.
    std::chrono::steady_clock::time_point arm_body_deadline(std::chrono::steady_clock::time_point start,
                                                            uint64_t received,
                                                            std::chrono::steady_clock::time_point progress);
    // One read of body bytes under the body's deadline (the client's clock:
    // `start`, `progress`, `received`), while the seat waits on the peer: false
    // when the seat went to a newcomer meanwhile. A body's time limit blames
    // only the client: time the server spent elsewhere, its bytes unread, is
    // taken off its clock.
    boost::asio::awaitable<bool> read_some(RequestParser& parser, boost::system::error_code& ec,
                                           std::chrono::steady_clock::time_point& start,
                                           std::chrono::steady_clock::time_point& progress, uint64_t received);

    boost::asio::ip::tcp::socket& socket_;
    boost::beast::flat_buffer& buffer_;
    ConnectionDeadline& deadline_;
    const ServerOptions& options_;
    boost::asio::io_context& io_;
    SeatUse& seat_;
    // When the last read of the body in hand ended: from there to the next
    // read the server was not waiting for the client.
    std::chrono::steady_clock::time_point read_ended_{};
};

}  // namespace tavik::http
