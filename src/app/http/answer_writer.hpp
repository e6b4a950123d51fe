#pragma once
// Answers as a connection writes them: at once where the socket takes them,
// and awaited under the connection's deadline only for what it does not.
// Answers not yet taken count against the bound all connections share.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connection_deadline.hpp"
#include "http/message.hpp"
#include "http/reservation.hpp"
#include "http/seat_use.hpp"
#include "http/server.hpp"

namespace tavik::http {

class AnswerWriter {
public:
    AnswerWriter(boost::asio::ip::tcp::socket& socket, ConnectionDeadline& deadline, const ServerOptions& options,
                 std::atomic<uint64_t>& answer_bytes, SharedTextHolds& shared_answers, SeatUse& seat)
        : socket_(socket), deadline_(deadline), options_(options), answer_bytes_(answer_bytes),
          shared_answers_(shared_answers), seat_(seat) {}

    // False when the connection should end.
    boost::asio::awaitable<bool> write_response(Response& response, bool head_only, unsigned version,
                                                bool keep_alive);
    // Answers a request whose body stays unread, then closes gently: a close
    // with unread bytes would reset the connection and the client might lose the
    // answer before reading it. What still arrives is dropped, for a short while.
    boost::asio::awaitable<void> write_and_linger(Response response, bool head_only, unsigned version);

private:
    // Writes the message (its head alone when head_only) as far as the socket
    // takes it at once, then waits for the peer to take the rest: io_timeout at
    // the most, and send_stall_timeout at the most without progress. While it
    // waits, its seat may go to a newcomer (the write then fails). A body
    // that needs its next buffer ends with need_buffer.
    template <class Serializer>
    boost::asio::awaitable<boost::system::error_code> send(Serializer& serializer, bool head_only);
    boost::asio::awaitable<bool> write_shared(Response& response, bool head_only, unsigned version, bool keep_alive);
    boost::asio::awaitable<bool> write_file(Response& response, bool head_only, unsigned version, bool keep_alive);
    boost::asio::awaitable<ssize_t> read_chunk(const FileRegion& file, uint64_t offset, std::vector<char>& chunk);

    boost::asio::ip::tcp::socket& socket_;
    ConnectionDeadline& deadline_;
    const ServerOptions& options_;
    std::atomic<uint64_t>& answer_bytes_;
    SharedTextHolds& shared_answers_;
    SeatUse& seat_;
};

}  // namespace tavik::http
