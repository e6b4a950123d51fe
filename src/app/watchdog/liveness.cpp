#include "watchdog/liveness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/panic.hpp"
#include "common/tcp_listen.hpp"
#include "foundation/thread.hpp"

namespace tavik {

struct LivenessRounds::Watched {
    LivenessProbe probe;
    std::atomic<bool> answered{true};
    std::chrono::steady_clock::time_point asked{};
};

LivenessRounds::LivenessRounds(std::vector<LivenessProbe> probes, std::chrono::milliseconds limit) : limit_(limit) {
    for (auto& p : probes) {
        auto w = std::make_shared<Watched>();
        w->probe = std::move(p);
        watched_.push_back(std::move(w));
    }
}

std::optional<std::string> LivenessRounds::round(std::chrono::steady_clock::time_point now) {
    for (const auto& w : watched_) {
        if (!w->answered.load()) {
            if (now - w->asked >= limit_) return w->probe.name;
            continue;
        }
        w->answered.store(false);
        w->asked = now;
        bool queued = false;
        try {
            queued = w->probe.ask([w] { w->answered.store(true); });
        } catch (const std::bad_alloc&) {
            // Short of memory for the job: asked again next round.
            w->answered.store(true);
            continue;
        }
        if (!queued) return w->probe.name;
    }
    return std::nullopt;
}

namespace {

// One request on a fresh loopback connection; true once "HTTP/" comes back,
// or the server closes the connection unanswered (it accepted it: a flood
// past the server's bounds is closed so).
bool http_answers(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Out of descriptors the check cannot ask, and the server cannot accept
    // either: its accept loop waits that out by itself and serves again when
    // descriptors are free, which a restart would only cost the live values.
    if (fd < 0) return errno == EMFILE || errno == ENFILE;
    if (net::short_of_descriptors()) {
        ::close(fd);
        return true;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Waits for the socket to become ready for `events`; false past the deadline.
    const auto ready = [&](short events) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        return ::poll(&p, 1, static_cast<int>(left.count())) == 1;
    };
    bool answered = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        (errno == EINPROGRESS && ready(POLLOUT))) {
        static constexpr char kRequest[] = "GET /.liveness HTTP/1.0\r\n\r\n";
        if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRequest - 1)) {
            char head[5];
            size_t got = 0;
            while (got < sizeof head && ready(POLLIN)) {
                const ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
                if (n <= 0) {
                    answered = got == 0 && (n == 0 || errno == ECONNRESET);
                    break;
                }
                got += static_cast<size_t>(n);
            }
            if (got == sizeof head) answered = std::memcmp(head, "HTTP/", sizeof head) == 0;
        }
    }
    ::close(fd);
    return answered;
}

}  // namespace

LivenessProbe http_liveness_probe(std::string name, std::uint16_t port, std::chrono::milliseconds timeout) {
    // Asked on the liveness thread, which waits for the answer itself.
    return {std::move(name), [port, timeout](std::function<void()> answer) {
                if (http_answers(port, timeout)) answer();
                return true;
            }};
}

Status liveness_start(std::vector<LivenessProbe> probes, std::chrono::milliseconds period,
                      std::chrono::milliseconds limit) {
    auto rounds = std::make_shared<LivenessRounds>(std::move(probes), limit);
    return start_detached("tavik-liveness", [rounds, period, limit] {
        for (;;) {
            std::this_thread::sleep_for(period);
            if (auto stuck = rounds->round(std::chrono::steady_clock::now()))
                fatal_exit(fmt::format("[app] FATAL: the {} answered nothing for {} ms; restarting the app", *stuck,
                                       limit.count()));
        }
    });
}

}  // namespace tavik
