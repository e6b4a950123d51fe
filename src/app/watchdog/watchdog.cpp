/*
 * Keeps the outside watchdog daemon informed from a timer loop on the executor. Each step sends at
 * most one datagram and then arms the timer for the next, so steps of one loop never overlap.
 * Until a registration succeeds, steps only retry it; afterwards they ask the serving check and
 * send keep-alives.
 */
#include "watchdog/watchdog.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "common/console.hpp"
#include "common/os_error.hpp"
#include "common/sys_path.hpp"
#include "foundation/unique_fd.hpp"

namespace tavik {

Status watchdog_send(bool register_client) {
    const std::string path = sys_path(kWatchdogSocket);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equal length is refused too: the zeroed structure must keep one byte to end the path.
    if (path.size() >= sizeof addr.sun_path) return err(os_error_text(ENAMETOOLONG));
    std::memcpy(addr.sun_path, path.data(), path.size());

    const std::string text = register_client ? fmt::format("{} {}", kWatchdogClientName, kWatchdogTimeoutSecs)
                                             : std::string(kWatchdogClientName);
    const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return err(last_os_error());
    ssize_t n;
    do {
        // MSG_DONTWAIT turns a full queue into an error at once; only an interrupted call is
        // repeated.
        n = ::sendto(fd.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return err(last_os_error());
    return {};
}

namespace {

// Runs on the async runtime; owns only its timer. Each send is one
// non-blocking datagram, so the task never holds a worker thread up.
struct WatchdogLoop : std::enable_shared_from_this<WatchdogLoop> {
    WatchdogLoop(const boost::asio::any_io_executor& ex, std::chrono::milliseconds p, ServingCheck s)
        : timer(ex), period(p), serving(std::move(s)) {}

    void step() {
        if (!registered) {
            if (auto r = watchdog_send(true); r) {
                registered = true;
                console_out(fmt::format("[wdt] registered as '{}' timeout={}s\n", kWatchdogClientName,
                                        kWatchdogTimeoutSecs));
            } else {
                console_err(fmt::format("[wdt] register failed: {} (will retry)\n", r.error()));
            }
        } else if (serving && !serving()) {
            console_err("[wdt] the program cannot serve: no keep-alive\n");
        } else if (auto r = watchdog_send(false); !r) {
            console_err(fmt::format("[wdt] kick failed: {}\n", r.error()));
        }
        // Reached on every branch, so no failure stops the loop. The handler's shared pointer
        // keeps the object alive while the timer waits.
        timer.expires_after(period);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            // An error means the wait was cancelled; not stepping again lets the last reference
            // go.
            if (!ec) self->step();
        });
    }

    boost::asio::steady_timer timer;
    std::chrono::milliseconds period;
    ServingCheck serving;
    bool registered = false;
};

}  // namespace

Status watchdog_start(const boost::asio::any_io_executor& executor, std::chrono::milliseconds period,
                      ServingCheck serving) {
    // Must be owned by a shared_ptr before step() runs, since step() calls shared_from_this().
    auto loop = std::make_shared<WatchdogLoop>(executor, period, std::move(serving));
    boost::asio::post(executor, [loop] { loop->step(); });
    return {};
}

}  // namespace tavik
