// Modbus TCP server throughput: reads of 10 and 100 holding registers at 1 and
// 8 client connections, against our server and against a minimal libmodbus
// mapping server serving the same registers, in the same run and with the
// same libmodbus load client. Figures go to standard error; the server's own
// per-request console lines go to standard output (send them to /dev/null).
//
//   modbus_server_bench [seconds per case, default 2]
#include <modbus.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "loggers/logger.hpp"
#include "modbus_load.hpp"
#include "modbus_net/private_runtime.hpp"
#include "modbus_tcp_server/server.hpp"

namespace {

using namespace tavik;
using namespace tavik::modbus;
namespace asio = boost::asio;

constexpr int kRegisters = 100;

// The reference: libmodbus's own mapping server, many clients through select().
class LibmodbusServer {
public:
    LibmodbusServer() {
        ctx_ = modbus_new_tcp("127.0.0.1", 0);
        map_ = modbus_mapping_new(0, 0, kRegisters, 0);
        for (int i = 0; i < kRegisters; ++i) map_->tab_registers[i] = static_cast<uint16_t>(i);
        listen_ = modbus_tcp_listen(ctx_, 64);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~LibmodbusServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
        modbus_mapping_free(map_);
        modbus_free(ctx_);
    }
    uint16_t port() const { return port_; }

private:
    void run() {
        fd_set all;
        FD_ZERO(&all);
        FD_SET(listen_, &all);
        int maxfd = listen_;
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stop_) {
            fd_set ready = all;
            timeval tv{0, 100000};
            if (::select(maxfd + 1, &ready, nullptr, nullptr, &tv) <= 0) continue;
            for (int fd = 0; fd <= maxfd; ++fd) {
                if (!FD_ISSET(fd, &ready)) continue;
                if (fd == listen_) {
                    int c = ::accept(listen_, nullptr, nullptr);
                    if (c >= 0) {
                        FD_SET(c, &all);
                        if (c > maxfd) maxfd = c;
                    }
                    continue;
                }
                modbus_set_socket(ctx_, fd);
                int rc = modbus_receive(ctx_, query);
                if (rc > 0) {
                    modbus_reply(ctx_, query, rc, map_);
                } else if (rc == -1) {
                    ::close(fd);
                    FD_CLR(fd, &all);
                }
            }
        }
    }
    modbus_t* ctx_;
    modbus_mapping_t* map_;
    int listen_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    const auto duration = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) * 1000 : 2000);
    install_global_logger(std::make_shared<const Logger>(std::vector<LogSink>{console_sink}));

    // Our server, on a runtime of its own, with the registers known as if the
    // model had announced them.
    auto state = std::make_shared<ModbusServerState>();
    std::vector<ModbusRegisterConf> confs;
    for (int i = 0; i < kRegisters; ++i)
        confs.push_back({"/r/" + std::to_string(i), static_cast<uint16_t>(i), ServerRegisterType::HoldingRegister,
                         DataType::UInt16, false});
    build_server_state(*state, confs);
    for (int i = 0; i < kRegisters; ++i)
        tcp_server_model_event("/r/" + std::to_string(i), nlohmann::json(static_cast<uint64_t>(i)), *state);
    asio::io_context ctx(1);
    std::promise<uint16_t> bound;
    asio::co_spawn(ctx, tcp_server_listener(state, 0, model_write, [&](uint16_t p) { bound.set_value(p); }),
                   ReportPanic{});
    std::thread server([&] { ctx.run(); });
    const uint16_t ours = bound.get_future().get();
    LibmodbusServer reference;

    std::fprintf(stderr, "%-10s %-6s %14s %14s %7s\n", "registers", "conns", "ours req/s", "libmodbus req/s", "ratio");
    for (int count : {10, 100}) {
        for (int conns : {1, 8}) {
            double a = bench::modbus_read_rate(ours, conns, count, duration);
            double b = bench::modbus_read_rate(reference.port(), conns, count, duration);
            std::fprintf(stderr, "%-10d %-6d %14.0f %14.0f %7.2f\n", count, conns, a, b, b > 0 ? a / b : 0.0);
        }
    }
    ctx.stop();
    server.join();
    return 0;
}
