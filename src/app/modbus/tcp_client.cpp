#include "modbus/tcp_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/os_error.hpp"

namespace tavik::modbus {
namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

ClientError timed_out() {
    ClientError e;
    e.kind = ClientError::Kind::TimedOut;
    e.text = "Operation timed out";
    return e;
}

ClientError io_error(int errnum) {
    ClientError e;
    e.kind = ClientError::Kind::Io;
    e.text = os_error_text(errnum);
    e.io_kind = io_kind_name(errnum);
    return e;
}

// 0 when ready, else an errno value (ETIMEDOUT when the deadline passed).
int wait_fd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, ms_left(deadline));
        if (n > 0) return 0;
        if (n == 0) return ETIMEDOUT;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

TcpClient::~TcpClient() {
    if (fd_ >= 0) ::close(fd_);
}

ClientResult TcpClient::call(uint8_t unit, const Request& request, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    TcpTransaction transaction(++transaction_, unit, request);
    const std::vector<uint8_t>& frame = transaction.frame();
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Err{io_error(errno)};
        if (const int w = wait_fd(fd_, POLLOUT, deadline); w == ETIMEDOUT) return Err{timed_out()};
        else if (w) return Err{io_error(w)};
    }

    std::array<uint8_t, 512> chunk{};
    for (;;) {
        // Judge what is buffered before waiting for more.
        if (TransactionStep step = transaction.judge(pending_); step.kind != TransactionStep::Kind::NeedMore)
            return client_result(std::move(step));
        if (const int w = wait_fd(fd_, POLLIN, deadline); w == ETIMEDOUT) return Err{timed_out()};
        else if (w) return Err{io_error(w)};
        const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n == 0) {
            ClientError e;
            e.kind = ClientError::Kind::Io;
            e.io_kind = "UnexpectedEof";
            e.text = "connection closed by the device";
            return Err{std::move(e)};
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return Err{io_error(errno)};
        }
        pending_.insert(pending_.end(), chunk.data(), chunk.data() + n);
    }
}

Result<in_addr> parse_ipv4(const std::string& text) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return err("invalid IPv4 address syntax");
    return a;
}

Result<std::unique_ptr<ModbusClient>> connect_tcp_client(in_addr address, uint16_t port,
                                                        std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return err(last_os_error());
    auto client = std::make_unique<TcpClient>(fd);  // closes fd on every early return
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = address;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) return err(last_os_error());
        const int w = wait_fd(fd, POLLOUT, Clock::now() + timeout);
        if (w == ETIMEDOUT) return err("connection timed out");
        if (w) return err(os_error_text(w));
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return err(last_os_error());
        if (so_error) return err(os_error_text(so_error));
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::unique_ptr<ModbusClient>(std::move(client));
}

}  // namespace tavik::modbus
