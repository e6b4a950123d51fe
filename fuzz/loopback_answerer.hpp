#pragma once
// An HTTP server on loopback that answers each request with the next answer it
// was given, byte for byte, and then closes the connection (a connection with
// no answer left is closed at once). For the targets whose client reads the
// answers: the input becomes the server's bytes. "$SERVER" in an answer stands
// for the server's own address ("http://127.0.0.1:PORT"), and then "$LENGTH"
// for the number of bytes after the answer's first blank line. One thread serves
// the connections one after another; every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace fuzz_support {

// Answers as the targets' inputs hold them: each [length: 2 bytes, little end
// first][bytes], the last one cut at the input's end.
inline std::deque<std::string> answers_from(std::string_view in) {
    std::deque<std::string> answers;
    for (size_t at = 0; at + 2 <= in.size();) {
        const size_t n = std::min<size_t>(static_cast<uint8_t>(in[at]) | static_cast<uint8_t>(in[at + 1]) << 8,
                                          in.size() - at - 2);
        answers.emplace_back(in.substr(at + 2, n));
        at += 2 + n;
    }
    return answers;
}

class LoopbackAnswerer {
public:
    LoopbackAnswerer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        base_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        thread_ = std::thread([this] { serve(); });
    }
    LoopbackAnswerer(const LoopbackAnswerer&) = delete;
    LoopbackAnswerer& operator=(const LoopbackAnswerer&) = delete;

    const std::string& base() const { return base_; }

    // The answers for the requests to come, replacing those not yet given.
    void answer_with(std::deque<std::string> answers) {
        for (auto& a : answers)
            for (auto at = a.find("$SERVER"); at != std::string::npos; at = a.find("$SERVER", at + base_.size()))
                a.replace(at, 7, base_);
        for (auto& a : answers) {
            const size_t body = a.find("\r\n\r\n");
            const size_t at = a.find("$LENGTH");
            if (body != std::string::npos && at < body)
                a.replace(at, 7, std::to_string(a.size() - body - 4));
        }
        std::lock_guard lock(mutex_);
        answers_ = std::move(answers);
        requests_ = 0;
    }
    // Requests received since the last answer_with.
    size_t requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    static bool wait_readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }

    // The request's head and as much body as it announces (bounded).
    static void read_request(int fd) {
        std::string got;
        char chunk[16384];
        size_t want = std::string::npos;
        while (got.size() < (1u << 20) && wait_readable(fd, 1000)) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            got.append(chunk, static_cast<size_t>(n));
            const size_t end = got.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            if (want == std::string::npos) {
                want = end + 4;
                for (size_t at = 0; at < end;) {
                    const size_t eol = got.find("\r\n", at);
                    const std::string line = got.substr(at, eol - at);
                    if (line.size() > 15 && ::strncasecmp(line.c_str(), "content-length:", 15) == 0)
                        want += std::strtoull(line.c_str() + 15, nullptr, 10);
                    at = eol + 2;
                }
            }
            if (got.size() >= want) return;
        }
    }

    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            read_request(fd);
            std::string answer;
            bool have = false;
            {
                std::lock_guard lock(mutex_);
                ++requests_;
                if (!answers_.empty()) {
                    answer = std::move(answers_.front());
                    answers_.pop_front();
                    have = true;
                }
            }
            for (size_t at = 0; have && at < answer.size();) {
                const ssize_t n = ::send(fd, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            // Whatever else the client sent is read, so that the close is no reset.
            char drain[4096];
            while (wait_readable(fd, 0) && ::recv(fd, drain, sizeof drain, 0) > 0) {
            }
            ::close(fd);
        }
    }

    int listener_ = -1;
    std::string base_;
    mutable std::mutex mutex_;
    std::deque<std::string> answers_;
    size_t requests_ = 0;
    std::thread thread_;
};

// The one server of a target, for the whole run (never destroyed: its thread
// serves until the process ends).
inline LoopbackAnswerer& loopback_answerer() {
    static auto* server = new LoopbackAnswerer();
    return *server;
}

}  // namespace fuzz_support
