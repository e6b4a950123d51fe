// A Modbus TCP-to-RTU gateway as the program runs it, from its TCP client to
// its slave: the client's byte stream cut into requests, each decoded,
// checked and carried out on the serial line, and the slave's answer (or its
// silence, a damaged or foreign answer) carried back. The gateway runs on a
// runtime of its own with a pseudo-terminal as its serial line; the fuzzer is
// both its client (over loopback) and its slave. The input is records [kind]
// [length][bytes]: an even kind adds bytes to the client's stream (sent whole,
// then closed), an odd kind is the slave's answer to the next request on the
// line, with its checksum appended when kind & 2. Requests beyond the answers
// meet a silent slave (20 ms).
// The client's answers are whole MBAP frames answering its requests in order,
// and each exchange ends in time.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "loggers/logger.hpp"
#include "loopback.hpp"
#include "mbap_frames.hpp"
#include "modbus_gateway/gateway.hpp"
#include "scratch_dir.hpp"

using namespace tavik;
using namespace tavik::modbus;

namespace {

struct World {
    int master = -1;
    int slave = -1;
    uint16_t port = 0;
};

World& world() {
    static World* w = [] {
        auto* made = new World;
        char name[128] = {};
        termios raw{};
        ::cfmakeraw(&raw);
        if (::openpty(&made->master, &made->slave, name, &raw, nullptr) != 0) std::abort();
        ::fcntl(made->master, F_SETFL, O_NONBLOCK);
        GatewayRtuConf rtu;
        rtu.baud_rate = 115200;
        rtu.port = name;
        rtu.timeout = 20;
        rtu.polling_delay = 0;
        ModbusTcpGatewayConfiguration conf{rtu, GatewayTcpConf{0}};
        std::promise<uint16_t> bound;
        auto port = bound.get_future();
        std::thread([conf, &bound] {
            boost::asio::io_context io{1};
            boost::asio::co_spawn(io, gateway_main(conf, GatewayTiming{std::chrono::milliseconds(100)},
                                                   [&bound](uint16_t p) { bound.set_value(p); }),
                                  [](std::exception_ptr e) {
                                      if (e) std::rethrow_exception(e);
                                      std::abort();  // the gateway never ends while it can accept
                                  });
            io.run();
        }).detach();
        made->port = port.get();
        return made;
    }();
    return *w;
}

uint16_t crc16(const std::string& bytes) {
    uint16_t crc = 0xFFFF;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

// The length of the RTU request at the front of `line` once it is whole (the
// gateway sends only the eight functions it decodes), else 0.
size_t request_length(const std::string& line) {
    if (line.size() < 2) return 0;
    const auto function = static_cast<uint8_t>(line[1]);
    size_t length = 8;
    if (function == 15 || function == 16) {
        if (line.size() < 7) return 0;
        length = 9 + static_cast<uint8_t>(line[6]);
    }
    return line.size() >= length ? length : 0;
}

int connect_client(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = fuzz_support::loopback_address(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::silence_stdout();
    install_global_logger(std::make_shared<const Logger>(std::vector<LogSink>{}));
    (void)world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A silent slave costs 20 ms a request: a few dozen requests at most.
    if (size > 1024) return -1;
    World& w = world();
    std::string stream;
    std::deque<std::string> answers;
    for (size_t at = 0; at + 2 <= size;) {
        const uint8_t kind = data[at];
        const size_t n = std::min<size_t>(data[at + 1], size - at - 2);
        std::string bytes(reinterpret_cast<const char*>(data + at + 2), n);
        at += 2 + n;
        if (kind % 2 == 0) {
            stream += bytes;
            continue;
        }
        if (kind & 2) {
            const uint16_t crc = crc16(bytes);
            bytes += static_cast<char>(crc & 0xFF);
            bytes += static_cast<char>(crc >> 8);
        }
        answers.push_back(std::move(bytes));
    }

    // What an earlier exchange left on the line is not this one's.
    char scratch[512];
    while (::read(w.master, scratch, sizeof scratch) > 0) {
    }
    const int client = connect_client(w.port);
    size_t sent = 0;
    bool closed_send = false;
    std::string line;
    std::vector<uint8_t> got;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        if (std::chrono::steady_clock::now() > give_up) std::abort();  // an exchange that never ends
        if (!closed_send && sent == stream.size()) {
            ::shutdown(client, SHUT_WR);
            closed_send = true;
        }
        pollfd p[2] = {{client, static_cast<short>(POLLIN | (closed_send ? 0 : POLLOUT)), 0}, {w.master, POLLIN, 0}};
        if (::poll(p, 2, 100) < 0) continue;
        if (p[0].revents & POLLOUT) {
            const ssize_t n = ::send(client, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN) sent = stream.size();  // the gateway closed: nothing more goes
        }
        if (p[1].revents & POLLIN) {
            const ssize_t n = ::read(w.master, scratch, sizeof scratch);
            if (n > 0) line.append(scratch, static_cast<size_t>(n));
            while (const size_t length = request_length(line)) {
                line.erase(0, length);
                if (answers.empty()) continue;
                (void)!::write(w.master, answers.front().data(), answers.front().size());
                answers.pop_front();
            }
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            uint8_t chunk[4096];
            const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
            if (n > 0) {
                got.insert(got.end(), chunk, chunk + n);
                continue;
            }
            if (n == 0 || errno != EAGAIN) break;
        }
    }
    ::close(client);
    fuzz_support::check_mbap_answers(got, fuzz_support::mbap_requests(
                                              {reinterpret_cast<const uint8_t*>(stream.data()), stream.size()}));
    return 0;
}
