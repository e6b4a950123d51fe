#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "serial/serial_port_registry.hpp"

using namespace tavik::serial;

// Many threads race for a few names, repeatedly: each round exactly one wins each name.
TEST(SerialPortRegistryConcurrency, OneWinnerPerNameAndRound) {
    constexpr int threads = 8;
    constexpr int rounds = 200;
    const char* names[] = {"/dev/race-0", " /dev/race-1", "/dev/race-2\t"};
    for (int round = 0; round < rounds; ++round) {
        std::atomic<int> wins[3] = {0, 0, 0};
        std::vector<std::thread> pool;
        std::vector<std::optional<SerialPortClaim>> claims(threads * 3);
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                for (int n = 0; n < 3; ++n) {
                    auto c = claim_serial_port(names[n]);
                    if (c) {
                        wins[n]++;
                        claims[static_cast<std::size_t>(t * 3 + n)] = std::move(c);
                    }
                }
            });
        }
        for (auto& th : pool) th.join();
        for (auto& w : wins) ASSERT_EQ(w.load(), 1) << "round " << round;
        claims.clear();  // drops release the names for the next round
        for (auto* n : names) ASSERT_FALSE(serial_port_registry_contains(n));
    }
}
