#include "mqtt/transport.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/err.h>

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "mqtt/tls.hpp"

namespace tavik::mqtt {

namespace {

constexpr const char* kClosedByPeer = "I/O: connection closed by peer";

// Waits until `fd` is ready for `events` or the deadline passes (false).
Result<bool> wait_for(int fd, short events, Transport::Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Transport::Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return err(fmt::format("I/O: {}", last_os_error()));
    }
}

struct AddrInfoFree {
    void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

bool is_address(const std::string& host) {
    unsigned char addr[16];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

}  // namespace

Transport::~Transport() {
    if (ssl_ != nullptr) SSL_free(ssl_);
}

Result<std::unique_ptr<Transport>> Transport::open(const std::string& host, std::uint16_t port, SSL_CTX* tls,
                                                   Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (gai != 0) {
        const std::string why = gai == EAI_SYSTEM ? last_os_error() : std::string(gai_strerror(gai));
        return err(fmt::format("I/O: failed to lookup address information: {}", why));
    }
    std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);

    std::unique_ptr<Transport> t(new Transport);
    int last_errno = ECONNREFUSED;
    for (const addrinfo* a = addresses.get(); a != nullptr && !t->fd_; a = a->ai_next) {
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) {
            last_errno = errno;
            continue;
        }
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            last_errno = errno;
            continue;
        }
        auto ready = wait_for(fd.get(), POLLOUT, deadline);
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (!ready) return err(ready.error());
        if (!*ready) return err(std::string("Network timeout"));
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
        if (so_error != 0) {
            last_errno = so_error;
            continue;
        }
        t->fd_ = std::move(fd);
    }
    if (!t->fd_) return err(fmt::format("I/O: {}", os_error_text(last_errno)));
    if (tls == nullptr) return t;

    ERR_clear_error();
    t->ssl_ = SSL_new(tls);
    if (t->ssl_ == nullptr || SSL_set_fd(t->ssl_, t->fd_.get()) != 1)
        return err(fmt::format("TLS: {}", take_openssl_error()));
    // The output buffer may grow (and move) between a write that could not
    // finish and its retry.
    SSL_set_mode(t->ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Server names only: an address is no name to indicate.
    if (!is_address(host) && SSL_set_tlsext_host_name(t->ssl_, host.c_str()) != 1)
        return err(fmt::format("TLS: {}", take_openssl_error()));
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_connect(t->ssl_);
        if (rc == 1) return t;
        const int e = SSL_get_error(t->ssl_, rc);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            auto failed = t->tls_result(rc);
            return err(failed ? std::string("TLS: handshake failed") : failed.error());
        }
        auto ready = wait_for(t->fd_.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (!ready) return err(ready.error());
        if (!*ready) return err(std::string("Network timeout"));
    }
}

Result<std::size_t> Transport::tls_result(int rc) {
    const int saved_errno = errno;
    const int e = SSL_get_error(ssl_, rc);
    wants_write_ = e == SSL_ERROR_WANT_WRITE;
    switch (e) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return std::size_t{0};
        case SSL_ERROR_ZERO_RETURN:
            return err(std::string(kClosedByPeer));
        case SSL_ERROR_SYSCALL: {
            std::string detail = take_openssl_error();
            if (!detail.empty()) return err(fmt::format("TLS: {}", detail));
            if (saved_errno == 0) return err(std::string(kClosedByPeer));
            return err(fmt::format("I/O: {}", os_error_text(saved_errno)));
        }
        default: {
            std::string detail = take_openssl_error();
            return err(fmt::format("TLS: {}", detail.empty() ? fmt::format("error {}", e) : detail));
        }
    }
}

Result<std::size_t> Transport::read(std::span<std::uint8_t> buf) {
    if (ssl_ != nullptr) {
        ERR_clear_error();
        errno = 0;
        const int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
        if (n > 0) {
            wants_write_ = false;
            return static_cast<std::size_t>(n);
        }
        return tls_result(n);
    }
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) return err(std::string(kClosedByPeer));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
        return err(fmt::format("I/O: {}", last_os_error()));
    }
}

Result<std::size_t> Transport::write(std::string_view bytes) {
    if (bytes.empty()) return std::size_t{0};
    if (ssl_ != nullptr) {
        ERR_clear_error();
        errno = 0;
        const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
        if (n > 0) {
            wants_write_ = false;
            return static_cast<std::size_t>(n);
        }
        return tls_result(n);
    }
    for (;;) {
        const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
        return err(fmt::format("I/O: {}", last_os_error()));
    }
}

bool Transport::buffered() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

}  // namespace tavik::mqtt
