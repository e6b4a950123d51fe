#pragma once
// The program's own check that the parts it serves with still answer: each
// part (the asynchronous workers, the model's owner) is asked to run a small
// job once a period; a part that leaves its job unrun for `limit` is one that
// cannot go on (lost in a failure of its own machinery, or blocked), and the
// program ends with a line that names it, so that the service manager starts
// it again rather than leave it alive and serving nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tavik {

struct LivenessProbe {
    std::string name;  // in the fatal line: "the {name} answered nothing for {limit}"
    // Queues `answer` to run on the part; false when the part is gone already.
    std::function<bool(std::function<void()> answer)> ask;
};

// The probe of an HTTP server on this host's loopback `port`: a request for a
// path nobody serves, answered when any status line comes back within
// `timeout`, or the connection is closed unanswered (a refusal for want of
// room is an answer too). It covers what every request needs: accepting, the
// workers and the sockets.
LivenessProbe http_liveness_probe(std::string name, std::uint16_t port, std::chrono::milliseconds timeout);

inline constexpr std::chrono::milliseconds kLivenessPeriod{1000};
inline constexpr std::chrono::milliseconds kLivenessLimit{5000};

// Starts the thread "tavik-liveness" that asks every probe once a period.
Status liveness_start(std::vector<LivenessProbe> probes, std::chrono::milliseconds period = kLivenessPeriod,
                      std::chrono::milliseconds limit = kLivenessLimit);

// One round, for tests: asks the probes whose last job ran, and gives the
// name of one whose job has waited `limit` or more (or that is gone).
class LivenessRounds {
public:
    LivenessRounds(std::vector<LivenessProbe> probes, std::chrono::milliseconds limit);
    std::optional<std::string> round(std::chrono::steady_clock::time_point now);

private:
    struct Watched;
    std::vector<std::shared_ptr<Watched>> watched_;
    std::chrono::milliseconds limit_;
};

}  // namespace tavik
