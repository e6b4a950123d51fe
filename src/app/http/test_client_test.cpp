// The test client reads the ends of a connection the way the server's tests
// expect them, whichever way the kernel ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "foundation/unique_fd.hpp"
#include "http/test_client.hpp"

namespace tavik::http::testing {
namespace {

class RawServer {
public:
    RawServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener_.get(), 4) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("listen");
        }
        port = ntohs(addr.sin_port);
    }
    UniqueFd accept() { return UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

    uint16_t port = 0;

private:
    UniqueFd listener_;
};

// Waits until the client's bytes are in the server's socket, unread.
bool bytes_wait(const UniqueFd& fd) {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
}

TEST(TestClient, AResetAfterACutIsAnEndWithoutReply) {
    // A server that closes with a half-sent head still unread resets the
    // connection; what it sent before the reset is still its answer.
    struct Case {
        const char* name;
        std::string answer;
    };
    const Case cases[] = {
        {"nothing sent", ""},
        {"an answer sent first", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
    };
    RawServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.port, 5);
        UniqueFd peer = server.accept();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(client.send("GET /peer HTTP/1.1\r\nHo"));
        ASSERT_TRUE(bytes_wait(peer));
        ASSERT_EQ(::send(peer.get(), c.answer.data(), c.answer.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.answer.size()));
        peer.reset();
        if (!c.answer.empty()) {
            auto reply = client.read_reply();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 200);
            EXPECT_EQ(reply->body, "ok");
        }
        EXPECT_TRUE(client.closed_without_reply());
        // A send after the end fails and changes nothing.
        EXPECT_FALSE(client.send(std::string(1 << 20, 'x')));
        EXPECT_TRUE(client.closed_without_reply());
    }
}

TEST(TestClient, ASilentServerIsNoEnd) {
    RawServer server;
    Client client(server.port, 1);
    UniqueFd peer = server.accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(client.send("GET /peer HTTP/1.1\r\n"));
    EXPECT_FALSE(client.closed_without_reply());
}

}  // namespace
}  // namespace tavik::http::testing
