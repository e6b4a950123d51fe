#pragma once
// What a device thread takes from its surroundings: the clocks, the model,
// the console and the log, and a pause on the steady clock. Production binds the process's own (see
// device_env_production.hpp, with the subsystem's model origin and log
// source); tests use FakeDeviceEnv (fake_device_env.hpp). A copy is cheap
// enough to take by value; the production members may be called from any
// thread, the fake's from the test's threads one at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavik {

struct DeviceEnv {
    using Instant = std::chrono::steady_clock::time_point;

    std::function<Instant()> now;              // the steady clock
    std::function<std::string()> now_text;     // the wall clock, RFC 3339 UTC
    std::function<std::uint64_t()> now_secs;   // the wall clock, seconds since the epoch
    // The value at a path; nothing when the path cannot be read (any model error).
    std::function<std::optional<nlohmann::json>(const std::string& path)> get;
    // A waiting write with the subsystem's origin; failures are not reported.
    std::function<void(const std::string& path, nlohmann::json value, bool force)> set;
    std::function<void(std::string_view line)> print;  // standard output, whole lines
    std::function<void(std::string message, std::optional<std::string> detail)> log;  // one record
    // Pauses the calling thread until `until` on the steady clock above. `wake`,
    // when given, is the caller's own wait for work (on its queue) until a
    // steady-clock instant, and may end the pause early; fakes move their clock
    // to `until` instead of calling it.
    std::function<void(Instant until, const std::function<void(Instant)>& wake)> sleep_until;
};

}  // namespace tavik
