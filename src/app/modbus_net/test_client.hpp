#pragma once
// Test seam: a blocking Modbus TCP client on raw bytes, so tests write the
// frames themselves instead of trusting the codec under test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <algorithm>
#include <vector>

#include <foundation/sanitizers.hpp>

namespace tavik::modbus::test {

class RawClient {
public:
    // `from`: the loopback address the connection comes from ("127.0.0.2"); the kernel's choice when null.
    explicit RawClient(uint16_t port, int timeout_ms = 5000, const char* from = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }
    bool send(const std::vector<uint8_t>& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // One MBAP frame (header included); nothing on time-out or close.
    std::optional<std::vector<uint8_t>> frame() {
        std::vector<uint8_t> out(7);
        if (!read_exact(out.data(), 7)) return std::nullopt;
        std::size_t len = (std::size_t(out[4]) << 8) | out[5];
        if (len < 1) return std::nullopt;
        out.resize(6 + len);
        if (!read_exact(out.data() + 7, len - 1)) return std::nullopt;
        return out;
    }
    // Sends and reads one answer.
    std::optional<std::vector<uint8_t>> ask(const std::vector<uint8_t>& bytes) {
        if (!send(bytes)) return std::nullopt;
        return frame();
    }
    // True when the peer closed (or reset) the connection within the receive time-out.
    bool closed_by_peer() {
        uint8_t b;
        ssize_t n = ::recv(fd_, &b, 1, 0);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    bool read_exact(uint8_t* p, std::size_t n) {
        while (n > 0) {
            ssize_t r = ::recv(fd_, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
};

// The sanitizer build's undefined-behaviour checks probe memory through a
// pipe when they check a dynamic type, and fail in a process with no free
// descriptor: tests that starve the process run in the other builds only.
#if defined(TAVIK_ASAN)
inline constexpr bool kCanStarveDescriptors = false;
#else
inline constexpr bool kCanStarveDescriptors = true;
#endif

// Test seam: takes every descriptor the process may still open (under a
// lowered limit) until released; the limit comes back with release().
class DescriptorFiller {
public:
    DescriptorFiller() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            fds_.push_back(fd);
        }
    }
    ~DescriptorFiller() { release(); }
    // Frees one descriptor for the caller's own use.
    void free_one() {
        if (fds_.empty()) return;
        ::close(fds_.back());
        fds_.pop_back();
    }
    void release() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> fds_;
};

}  // namespace tavik::modbus::test
