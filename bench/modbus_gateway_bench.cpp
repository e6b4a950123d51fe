// Gateway throughput: reads of 10 holding registers through a gateway to a
// fake slave on a pseudo-terminal that answers at once. A pty carries bytes
// without line delay, so the bound is set by the gap alone: one transaction
// per max(t3.5, pollingDelay). Figures go to standard error.
//
//   modbus_gateway_bench [seconds per case, default 2]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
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

// Answers every 8-byte read request at once with count registers of zeros.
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

private:
    void run() {
        std::vector<uint8_t> buf;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            uint8_t chunk[256];
            ssize_t n = ::read(master_, chunk, sizeof chunk);
            if (n <= 0) continue;
            buf.insert(buf.end(), chunk, chunk + n);
            while (buf.size() >= 8) {
                uint8_t count = buf[5];
                std::vector<uint8_t> out{buf[0], buf[1], static_cast<uint8_t>(count * 2)};
                out.resize(3 + count * 2u, 0);
                uint16_t crc = crc16_modbus(out);
                out.push_back(static_cast<uint8_t>(crc));
                out.push_back(static_cast<uint8_t>(crc >> 8));
                (void)!::write(master_, out.data(), out.size());
                buf.erase(buf.begin(), buf.begin() + 8);
            }
        }
    }
    int master_ = -1, slave_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    const auto duration = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) * 1000 : 2000);
    install_global_logger(std::make_shared<const Logger>(std::vector<LogSink>{console_sink}));
    std::fprintf(stderr, "%-8s %-12s %-9s %12s %12s %7s\n", "baud", "pollingDelay", "gap", "req/s", "bound req/s",
                 "ratio");
    struct Case {
        uint32_t baud;
        uint64_t polling_ms;
    };
    // One line each: the port registry keeps every gateway's claim, and a pty
    // number freed by a slave would come back for the next one.
    std::vector<std::unique_ptr<FastSlave>> slaves;
    for (Case c : {Case{115200, 0}, Case{9600, 0}, Case{9600, 5}}) {
        slaves.push_back(std::make_unique<FastSlave>());
        FastSlave& slave = *slaves.back();
        GatewayRtuConf rtu;
        rtu.baud_rate = c.baud;
        rtu.port = slave.path();
        rtu.polling_delay = c.polling_ms;
        asio::io_context ctx(1);
        std::promise<uint16_t> bound;
        asio::co_spawn(ctx, gateway_main({rtu, {0}}, {}, [&](uint16_t p) { bound.set_value(p); }), ReportPanic{});
        std::thread t([&] { ctx.run(); });
        uint16_t port = bound.get_future().get();
        serial::SerialReadBack line{c.baud, 8, 1, serial::Parity::None};
        auto gap = gateway_gap(line, c.polling_ms);
        double limit = 1e6 / static_cast<double>(gap.count());
        double rate = bench::modbus_read_rate(port, 1, 10, duration);
        std::fprintf(stderr, "%-8u %-12llu %-9s %12.0f %12.0f %7.2f\n", c.baud,
                     static_cast<unsigned long long>(c.polling_ms), format_duration(gap).c_str(), rate, limit,
                     rate / limit);
        ctx.stop();
        t.join();
    }
    return 0;
}
