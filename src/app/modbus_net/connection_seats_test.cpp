// The one listener of the Modbus servers, on a loopback port.
#include "modbus_net/connection_seats.hpp"

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "modbus_net/mbap_stream.hpp"
#include "modbus_net/test_client.hpp"

namespace tavik::modbus {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Polls `done` until it holds or ten seconds have passed; whether it held.
template <typename Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A connection whose task cannot be made (memory short after its seat was
// given) is closed; its seat comes back and the listener serves the next.
TEST(ConnectionSeats, AFailedAllocationAfterAdmissionGivesTheSeatBackAndTheListenerGoesOn) {
    asio::io_context ctx(1);
    tcp::acceptor acceptor(ctx);
    ASSERT_FALSE(listen_on_all_interfaces(acceptor, 0));
    const uint16_t port = acceptor.local_endpoint().port();
    std::vector<std::pair<std::string, std::string>> logs;  // on ctx's thread until it ends
    ConnectionSeats seats({.seats = 1, .per_address = 1}, "Rejected",
                          [&](std::string message, std::string detail) { logs.emplace_back(message, detail); });
    std::atomic<int> served{0};
    std::vector<tcp::socket> sockets;
    std::vector<std::shared_ptr<ConnectionSeat>> held;
    asio::co_spawn(ctx,
                   seats.accept(acceptor,
                                [&](tcp::socket socket, std::shared_ptr<ConnectionSeat> seat, const std::string&) {
                                    // The first connection's task cannot be made.
                                    if (served.fetch_add(1) == 0) throw std::bad_alloc();
                                    sockets.push_back(std::move(socket));
                                    held.push_back(std::move(seat));
                                }),
                   asio::detached);
    std::thread runner([&] { ctx.run(); });

    test::RawClient starved(port, 5000);
    EXPECT_TRUE(starved.closed_by_peer());
    // The only seat is free again: the next one gets it and keeps it...
    test::RawClient second(port, 5000);
    EXPECT_TRUE(eventually([&] { return served.load() == 2; }));
    // ...and one more is refused.
    test::RawClient third(port, 5000);
    EXPECT_TRUE(third.closed_by_peer());
    EXPECT_EQ(served.load(), 2);

    ctx.stop();
    runner.join();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].first, "Rejected");
    EXPECT_EQ(logs[0].second.rfind("remote=127.0.0.1:", 0), 0u) << logs[0].second;
    EXPECT_NE(logs[0].second.find(" max_conn=1"), std::string::npos) << logs[0].second;
}

}  // namespace
}  // namespace tavik::modbus
