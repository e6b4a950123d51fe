#pragma once
// Answers as a connection writes them: at once where the socket takes them,
// and awaited under the connection's deadline only for what it does not.
// Answers not yet taken count against the bound all connections share
// (AnswerRoom).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/answer_room.hpp"
#include "http/connection_deadline.hpp"
#include "http/message.hpp"
#include "http/seat_use.hpp"
#include "http/server_options.hpp"

namespace tavik::http {

class AnswerWriter {
public:
    // Told how many answers an answer's text closed to make room.
    using RoomTaken = std::function<void(size_t cut)>;
    // `peer` is the address whose share of the room the answers count in.
    AnswerWriter(boost::asio::ip::tcp::socket& socket, ConnectionDeadline& deadline, const ServerOptions& options,
                 AnswerRoom& room, const std::string& peer, SeatUse& seat, RoomTaken room_taken)
        : socket_(socket), deadline_(deadline), options_(options), room_(room), peer_(peer), seat_(seat),
          room_taken_(std::move(room_taken)) {}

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
    // waits, its seat may go to a newcomer, and the room its text holds
    // (`claim`) to another answer (the write then fails). A body that needs
    // its next buffer ends with need_buffer.
    template <class Serializer>
    boost::asio::awaitable<boost::system::error_code> send(Serializer& serializer, bool head_only,
                                                           AnswerRoom::Claim* claim = nullptr);
    boost::asio::awaitable<bool> write_shared(Response& response, bool head_only, unsigned version, bool keep_alive);
    boost::asio::awaitable<bool> write_file(Response& response, bool head_only, unsigned version, bool keep_alive);
    boost::asio::awaitable<ssize_t> read_chunk(const FileRegion& file, uint64_t offset, std::vector<char>& chunk);

    boost::asio::ip::tcp::socket& socket_;
    ConnectionDeadline& deadline_;
    const ServerOptions& options_;
    AnswerRoom& room_;
    const std::string& peer_;
    SeatUse& seat_;
    RoomTaken room_taken_;
};

}  // namespace tavik::http
