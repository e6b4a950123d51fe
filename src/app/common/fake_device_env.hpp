#pragma once
// The device environment of tests: gets are served from `model` (a path not
// in it cannot be read), sets are recorded and, when `apply_sets`, stored in
// `model` too; lines and records are recorded; the clocks are fields a test
// moves, and pauses move the steady one (a pause with a wake is counted as a
// wait, the others recorded as sleeps). env() binds to this object, which must outlive the environment.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/device_env.hpp"

namespace tavik {

struct FakeDeviceEnv {
    struct Set {
        std::string path;
        nlohmann::json value;
        bool force = false;
    };
    struct Log {
        std::string message;
        std::optional<std::string> detail;
    };

    DeviceEnv::Instant clock = DeviceEnv::Instant{} + std::chrono::hours(1);
    std::string wall = "2026-01-01T00:00:00+00:00";
    std::uint64_t wall_secs = 1767225600;  // the same instant
    std::map<std::string, nlohmann::json> model;
    bool apply_sets = false;
    std::vector<Set> sets;
    std::vector<std::string> printed;
    std::vector<Log> logs;
    std::vector<DeviceEnv::Instant::duration> sleeps;
    int waits = 0;

    DeviceEnv env() {
        DeviceEnv e;
        e.now = [this] { return clock; };
        e.now_text = [this] { return wall; };
        e.now_secs = [this] { return wall_secs; };
        e.get = [this](const std::string& path) -> std::optional<nlohmann::json> {
            auto it = model.find(path);
            if (it == model.end()) return std::nullopt;
            return it->second;
        };
        e.set = [this](const std::string& path, nlohmann::json value, bool force) {
            if (apply_sets) model[path] = value;
            sets.push_back(Set{path, std::move(value), force});
        };
        e.print = [this](std::string_view line) { printed.emplace_back(line); };
        e.log = [this](std::string message, std::optional<std::string> detail) {
            logs.push_back(Log{std::move(message), std::move(detail)});
        };
        e.sleep_until = [this](DeviceEnv::Instant until, const std::function<void(DeviceEnv::Instant)>& wake) {
            if (wake)
                ++waits;
            else
                sleeps.push_back(until > clock ? until - clock : DeviceEnv::Instant::duration::zero());
            if (until > clock) clock = until;
        };
        return e;
    }

    // The last value set at `path`; nothing when none was.
    std::optional<nlohmann::json> last_set(const std::string& path) const {
        for (auto it = sets.rbegin(); it != sets.rend(); ++it)
            if (it->path == path) return it->value;
        return std::nullopt;
    }
};

}  // namespace tavik
