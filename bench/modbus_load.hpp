#pragma once
// The load client of the Modbus benchmarks, built on libmodbus: `connections`
// threads, each with its own connection, reading `count` holding registers
// back to back for `duration`. Gives requests per second over all of them.
#include <modbus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace tavik::bench {

inline double modbus_read_rate(uint16_t port, int connections, int count, std::chrono::milliseconds duration) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&] {
            modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
            modbus_set_response_timeout(ctx, 2, 0);
            if (modbus_connect(ctx) != 0) {
                std::fprintf(stderr, "connect failed: %s\n", modbus_strerror(errno));
                modbus_free(ctx);
                return;
            }
            modbus_set_slave(ctx, 1);
            uint16_t regs[125];
            uint64_t n = 0, bad = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (modbus_read_registers(ctx, 0, count, regs) == count)
                    ++n;
                else
                    ++bad;
            }
            done += n;
            failed += bad;
            modbus_close(ctx);
            modbus_free(ctx);
        });
    }
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(duration);
    stop = true;
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (failed) std::fprintf(stderr, "  (%llu failed requests)\n", static_cast<unsigned long long>(failed.load()));
    return static_cast<double>(done.load()) / secs;
}

}  // namespace tavik::bench
