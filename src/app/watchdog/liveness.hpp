#pragma once
// The program's own check that the parts every request needs still work (the
// HTTP server's accepting, the model's owner thread). A part is dead only when
// work waits for it and it has made no progress at all for `limit`: no
// connection accepted, no request served. How long one answer takes says
// nothing: on the controller's one core a part that is only slow, busy or
// flooded still moves its count now and then, and ending it would cost the
// live values and every setting written since the last save. A dead part ends
// the program with a line that names it, so that the service manager starts it
// again rather than leave it alive and serving nothing.
//
// The check reads counters the parts keep and asks nothing of them: it takes
// no seat, no login session and no disk, and wakes no part. Its own thread
// wakes once a period.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tavik {

// What a part tells the check at one look.
struct PartProgress {
    std::uint64_t done = 0;  // moves with every piece of work the part finishes
    bool waiting = false;    // work waits for the part now
};

struct WatchedPart {
    std::string name;  // in the fatal line: "the {name} answered nothing for {limit} ms"
    // Must neither block nor wake the part; any thread.
    std::function<PartProgress()> look;
};

// In the order of the watchdog's keep-alive interval: a part stopped for good
// is caught well inside the daemon's own time-out, and no slowness the
// controller meets lasts that long without a single piece of work done.
inline constexpr std::chrono::milliseconds kLivenessLimit{30000};

// The check itself: the verdict of each round over the watched parts, and
// whether the rounds go on. The rounds run on one thread (the check's own, or
// a test's); serving() may be asked on any.
class LivenessCheck {
public:
    explicit LivenessCheck(std::chrono::milliseconds limit = kLivenessLimit);
    LivenessCheck(const LivenessCheck&) = delete;
    LivenessCheck& operator=(const LivenessCheck&) = delete;

    // Adds a part, before the rounds start.
    void watch(WatchedPart part);

    // One look at every part: the name of one that has been found waiting,
    // without its count moving, at every round over `limit` or longer.
    std::optional<std::string> round(std::chrono::steady_clock::time_point now);

    // Whether a round found every part alive within the limit before `now`:
    // what the watchdog keep-alive goes out on, so that a check that no longer
    // runs (its thread lost or blocked) leaves the daemon to restart the
    // program.
    bool serving(std::chrono::steady_clock::time_point now) const;

    std::chrono::milliseconds limit() const { return limit_; }
    // The time between rounds: a third of the limit, so a part stopped for
    // good is named within the limit and two periods.
    std::chrono::milliseconds period() const;

private:
    struct Watched {
        WatchedPart part;
        bool seen = false;
        std::uint64_t done = 0;
        // The round since which every round found the part waiting, its count
        // unmoved.
        std::optional<std::chrono::steady_clock::time_point> waiting_since;
    };
    std::vector<Watched> watched_;
    std::chrono::milliseconds limit_;
    std::atomic<std::chrono::steady_clock::rep> alive_at_;  // the last round that found every part alive
};

// Starts the thread "tavik-liveness", which runs a round of `check` once a
// period and ends the program on a dead part: "[app] FATAL: the {name}
// answered nothing for {limit} ms; restarting the app", after the last words
// (the persisted tables). It keeps two descriptors for those last words, so a
// shortage of descriptors that ends the program still lets the tables reach
// the disk.
Status liveness_start(std::shared_ptr<LivenessCheck> check);

}  // namespace tavik
