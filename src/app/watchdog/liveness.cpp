/*
 * Turns the counters of the watched parts into a verdict. Each round compares a part's count with
 * the one kept from the round before; progress restarts that part's wait, and an idle look clears
 * it. A round without a dead part stamps alive_at_, an atomic that serving() may read from another
 * thread. The list of parts has no lock, so watch() must be finished before liveness_start.
 */
#include "watchdog/liveness.hpp"

#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <thread>

#include <fmt/format.h>

#include "common/panic.hpp"
#include "foundation/thread.hpp"
#include "foundation/unique_fd.hpp"

namespace tavik {

// Construction counts as a sign of life, so serving() holds for one limit before the first round.
LivenessCheck::LivenessCheck(std::chrono::milliseconds limit)
    : limit_(limit), alive_at_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

void LivenessCheck::watch(WatchedPart part) {
    Watched watched;
    watched.part = std::move(part);
    watched_.push_back(std::move(watched));
}

std::chrono::milliseconds LivenessCheck::period() const {
    // The floor matters for limits under 3 ms, where the division gives 0 and the thread would
    // spin.
    return std::max(limit_ / 3, std::chrono::milliseconds(1));
}

std::optional<std::string> LivenessCheck::round(std::chrono::steady_clock::time_point now) {
    for (Watched& w : watched_) {
        const PartProgress seen = w.part.look();
        const bool moved = !w.seen || seen.done != w.done;
        w.seen = true;
        w.done = seen.done;
        if (!seen.waiting) {
            w.waiting_since.reset();
        } else if (moved || !w.waiting_since) {
            // What waits now is counted from here: the part did work since the
            // round before, or nothing waited then.
            w.waiting_since = now;
        } else if (now - *w.waiting_since >= limit_) {
            // Returning here skips the stamp below, so serving() also turns false once the last
            // good round is older than the limit.
            return w.part.name;
        }
    }
    alive_at_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    return std::nullopt;
}

bool LivenessCheck::serving(std::chrono::steady_clock::time_point now) const {
    const std::chrono::steady_clock::time_point alive{
        std::chrono::steady_clock::duration(alive_at_.load(std::memory_order_relaxed))};
    return now - alive <= limit_;
}

Status liveness_start(std::shared_ptr<LivenessCheck> check) {
    // Kept for the last words: a program ended by a lasting shortage of
    // descriptors needs a few to write its tables.
    auto spare = std::make_shared<std::array<UniqueFd, 2>>();
    for (UniqueFd& fd : *spare) fd.reset(::eventfd(0, EFD_CLOEXEC));
    return start_detached("tavik-liveness", [check = std::move(check), spare] {
        for (;;) {
            std::this_thread::sleep_for(check->period());
            if (auto dead = check->round(std::chrono::steady_clock::now())) {
                // Closed first, so that the descriptors are free when fatal_exit needs them.
                for (UniqueFd& fd : *spare) fd.reset();
                fatal_exit(fmt::format("[app] FATAL: the {} answered nothing for {} ms; restarting the app", *dead,
                                       check->limit().count()));
            }
        }
    });
}

}  // namespace tavik
