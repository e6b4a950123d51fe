// Gateway throughput against its line's own bound: single-register and
// 10-register reads through a gateway to a fake slave on a pseudo-terminal that
// answers at once. A pty carries bytes without line delay, so the bound here
// is set by the gap alone, one transaction per max(t3.5, pollingDelay); the
// "wire" column adds the characters of request and answer at the baud rate,
// the bound a real line sets. The slave measures each gap itself, from the
// end of an answer to the next request. Last, a unit that never answers and
// a healthy unit read right after it: how long that next read takes, beside
// the response time-out. Figures go to standard error.
//
//   modbus_gateway_bench [seconds per case, default 2]
#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "foundation/crc16.hpp"
#include "loggers/logger.hpp"
#include "modbus_gateway/gateway.hpp"
#include "modbus_load.hpp"
#include "modbus_net/private_runtime.hpp"

namespace {

using namespace tavik;
using namespace tavik::modbus;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kSilentUnit = 9;

// Answers every 8-byte read request at once with count registers of zeros,
// except those to kSilentUnit; keeps the gaps it saw between an answer and
// the next request.
class FastSlave {
public:
    FastSlave() {
        char name[128];
        termios raw{};
        cfmakeraw(&raw);
        ::openpty(&master_, &slave_, name, &raw, nullptr);
        path_ = name;
        thread_ = std::thread([this] { run(); });
    }
    ~FastSlave() {
        stop_ = true;
        thread_.join();
        ::close(master_);
        ::close(slave_);
    }
    const std::string& path() const { return path_; }
    // The median gap in microseconds since the last call, and forgets them.
    double take_median_gap_us() {
        std::lock_guard lock(mu_);
        std::vector<Clock::duration> g;
        g.swap(gaps_);
        answered_ = false;
        if (g.empty()) return 0;
        std::nth_element(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(g.size() / 2), g.end());
        return std::chrono::duration<double, std::micro>(g[g.size() / 2]).count();
    }

private:
    void run() {
        std::vector<uint8_t> buf;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            uint8_t chunk[256];
            ssize_t n = ::read(master_, chunk, sizeof chunk);
            if (n <= 0) continue;
            const auto arrived = Clock::now();
            buf.insert(buf.end(), chunk, chunk + n);
            while (buf.size() >= 8) {
                {
                    std::lock_guard lock(mu_);
                    if (answered_) gaps_.push_back(arrived - last_answer_);
                }
                const uint8_t unit = buf[0];
                const uint8_t count = buf[5];
                std::vector<uint8_t> out{unit, buf[1], static_cast<uint8_t>(count * 2)};
                buf.erase(buf.begin(), buf.begin() + 8);
                if (unit == kSilentUnit) continue;
                out.resize(3 + count * 2u, 0);
                uint16_t crc = crc16_modbus(out);
                out.push_back(static_cast<uint8_t>(crc));
                out.push_back(static_cast<uint8_t>(crc >> 8));
                (void)!::write(master_, out.data(), out.size());
                std::lock_guard lock(mu_);
                last_answer_ = Clock::now();
                answered_ = true;
            }
        }
    }
    int master_ = -1, slave_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    bool answered_ = false;
    Clock::time_point last_answer_;
    std::vector<Clock::duration> gaps_;
    std::thread thread_;
};

// A gateway on its own runtime thread in front of a fresh slave.
class BenchGateway {
public:
    BenchGateway(uint32_t baud, uint64_t polling_ms, uint64_t timeout_ms) {
        rtu_.baud_rate = baud;
        rtu_.port = slave_.path();
        rtu_.polling_delay = polling_ms;
        rtu_.timeout = timeout_ms;
        std::promise<uint16_t> bound;
        asio::co_spawn(ctx_, gateway_main({rtu_, {0}}, {}, [&](uint16_t p) { bound.set_value(p); }), ReportPanic{});
        thread_ = std::thread([this] { ctx_.run(); });
        port = bound.get_future().get();
    }
    ~BenchGateway() {
        ctx_.stop();
        thread_.join();
    }
    FastSlave& slave() { return slave_; }
    uint16_t port = 0;

private:
    FastSlave slave_;
    GatewayRtuConf rtu_;
    asio::io_context ctx_{1};
    std::thread thread_;
};

// Seconds one read of `unit` takes, or a negative number when it failed.
double timed_read(modbus_t* ctx, int unit) {
    uint16_t reg = 0;
    modbus_set_slave(ctx, unit);
    const auto t0 = Clock::now();
    const int got = modbus_read_registers(ctx, 0, 1, &reg);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return got == 1 ? s : -s;
}

}  // namespace

int main(int argc, char** argv) {
    const auto duration = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) * 1000 : 2000);
    install_global_logger(std::make_shared<const Logger>(std::vector<LogSink>{console_sink}));
    std::fprintf(stderr, "%-7s %-5s %-4s %-9s %9s %9s %9s %6s %10s %10s\n", "baud", "delay", "regs", "gap", "req/s",
                 "bound/s", "wire/s", "ratio", "100 reads", "median gap");
    struct Case {
        uint32_t baud;
        uint64_t polling_ms;
        int count;
    };
    // One line each: the port registry keeps every gateway's claim, and a pty
    // number freed by a slave would come back for the next one.
    std::vector<std::unique_ptr<BenchGateway>> gateways;
    for (Case c : {Case{38400, 0, 1}, Case{9600, 5, 1}, Case{115200, 0, 1}, Case{115200, 0, 10}, Case{9600, 0, 10}}) {
        gateways.push_back(std::make_unique<BenchGateway>(c.baud, c.polling_ms, 1000));
        BenchGateway& gw = *gateways.back();
        serial::SerialReadBack line{c.baud, 8, 1, serial::Parity::None};
        const auto gap = gateway_gap(line, c.polling_ms);
        const double bound = 1e6 / static_cast<double>(gap.count());
        // 8 request bytes, 5 + 2 × count answer bytes, 10 bits each.
        const double wire_us = static_cast<double>(gap.count()) + (13.0 + 2.0 * c.count) * 10 * 1e6 / c.baud;
        gw.slave().take_median_gap_us();
        const double rate = bench::modbus_read_rate(gw.port, 1, c.count, duration);
        const double median_gap_us = gw.slave().take_median_gap_us();
        std::fprintf(stderr, "%-7u %-5llu %-4d %-9s %9.0f %9.0f %9.0f %6.2f %9.3fs %8.2fms\n", c.baud,
                     static_cast<unsigned long long>(c.polling_ms), c.count, format_duration(gap).c_str(), rate, bound,
                     1e6 / wire_us, rate / bound, 100 / rate, median_gap_us / 1000);
    }

    // A healthy unit right after a silent one: the silent read costs one
    // time-out; the next read of another unit should cost only its own gap.
    constexpr int kTimeoutMs = 200;
    gateways.push_back(std::make_unique<BenchGateway>(38400, 0, kTimeoutMs));
    BenchGateway& gw = *gateways.back();
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", gw.port);
    modbus_set_response_timeout(ctx, 5, 0);
    if (modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "connect failed: %s\n", modbus_strerror(errno));
        modbus_free(ctx);
        return 1;
    }
    double silent_total = 0, next_total = 0, next_worst = 0;
    int rounds = 0;
    const auto end = Clock::now() + duration;
    do {
        timed_read(ctx, 1);  // the line in its steady state first
        silent_total += -timed_read(ctx, kSilentUnit);
        const double next = timed_read(ctx, 1);
        next_total += next < 0 ? -next : next;
        next_worst = std::max(next_worst, next < 0 ? -next : next);
        ++rounds;
    } while (Clock::now() < end);
    std::fprintf(stderr,
                 "after a silent unit (time-out %d ms, %d rounds): silent read %.3f s, next read of a healthy "
                 "unit %.4f s on average, %.4f s at worst\n",
                 kTimeoutMs, rounds, silent_total / rounds, next_total / rounds, next_worst);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
