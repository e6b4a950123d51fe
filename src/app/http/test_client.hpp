#pragma once
// A deliberately small HTTP/1.1 client over a raw loopback socket, independent
// of the server's own parser, for tests and the benchmark. Every read is bounded
// by a receive timeout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::http::testing {

struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n.size() == name.size()) {
                bool same = true;
                for (size_t i = 0; i < n.size(); ++i) {
                    if (std::tolower(static_cast<unsigned char>(n[i])) !=
                        std::tolower(static_cast<unsigned char>(name[i]))) {
                        same = false;
                    }
                }
                if (same) return v;
            }
        }
        return std::nullopt;
    }
};

struct ClientOptions {
    // The loopback address the connection comes from ("127.0.0.2"); the kernel's choice when empty.
    const char* from = nullptr;
    // A small receive buffer for a client that stops reading; the kernel's default when 0.
    int receive_buffer = 0;
};

class Client {
public:
    explicit Client(uint16_t port, int timeout_seconds = 10, ClientOptions options = {}) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        timeval tv{timeout_seconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (options.receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
        }
        if (options.from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            if (::inet_pton(AF_INET, options.from, &local.sin_addr) != 1 ||
                ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                ::close(fd_);
                throw std::runtime_error("bind");
            }
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect");
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { ::close(fd_); }

    // False when the peer stopped taking bytes (closed, reset, timed out).
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // One reply; nullopt when the connection ends (or times out) before a whole
    // reply arrived. `head` marks the reply to a HEAD request (no body).
    std::optional<Reply> read_reply(bool head = false) {
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        Reply reply;
        std::string_view head_text(buffer_.data(), end);
        size_t line_end = head_text.find("\r\n");
        std::string_view status_line = head_text.substr(0, line_end);
        if (status_line.size() < 12) return std::nullopt;
        reply.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
        size_t pos = line_end == std::string_view::npos ? head_text.size() : line_end + 2;
        while (pos < head_text.size()) {
            size_t e = head_text.find("\r\n", pos);
            if (e == std::string_view::npos) e = head_text.size();
            std::string_view line = head_text.substr(pos, e - pos);
            size_t colon = line.find(':');
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
            pos = e + 2;
        }
        buffer_.erase(0, end + 4);
        if (head || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304) return reply;
        if (auto length = reply.header("content-length")) {
            size_t want = std::stoull(*length);
            while (buffer_.size() < want) {
                if (!fill()) return std::nullopt;
            }
            reply.body = buffer_.substr(0, want);
            buffer_.erase(0, want);
            return reply;
        }
        while (fill()) {
        }
        reply.body = std::move(buffer_);
        buffer_.clear();
        return reply;
    }

    // True once bytes wait to be read (without reading them), false after timeout_ms.
    bool readable(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, timeout_ms) == 1;
    }

    // True when the server ended the connection (closed or reset it) without
    // sending anything more.
    bool closed_without_reply() {
        while (fill()) {
        }
        return buffer_.empty() && ended_;
    }

    std::optional<Reply> request(std::string_view method, std::string_view target, std::string_view extra = "",
                                 std::string_view body = "") {
        std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
        text += extra;
        const bool framed = extra.find("Content-Length") != std::string_view::npos ||
                            extra.find("Transfer-Encoding") != std::string_view::npos;
        if (!framed && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")) {
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        text += "\r\n";
        text += body;
        if (!send(text)) return std::nullopt;
        return read_reply(method == "HEAD");
    }

private:
    bool fill() {
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<size_t>(n));
            return true;
        }
        // A server that closes while bytes of ours wait unread in its socket
        // resets the connection instead: for the client that is the same end.
        // Bytes sent before the reset are still read first. Only a timeout
        // leaves the connection open.
        ended_ = n == 0 || errno == ECONNRESET || errno == EPIPE;
        return false;
    }

    int fd_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

// One request on a fresh connection.
inline std::optional<Reply> fetch(uint16_t port, std::string_view method, std::string_view target,
                                  std::string_view extra = "", std::string_view body = "") {
    Client c(port);
    return c.request(method, target, extra, body);
}

}  // namespace tavik::http::testing
