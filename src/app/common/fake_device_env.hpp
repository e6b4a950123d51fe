#pragma once
// The device environment of tests: gets are served from `model` (a path not
// in it cannot be read), sets are recorded and, when `apply_sets`, stored in
// `model` too; lines and records are recorded; the clocks are fields a test
// moves, and pauses move the steady one (a pause with a wake is counted as a
// wait, the others recorded as sleeps). env() binds to this object, which must outlive the environment.
//
// Every member of env() takes the fake's lock, so a device thread may use the
// environment while the test reads the fields through locked() and waits for
// what it expects with wait_until(). A test that calls the environment on its
// own thread only may read the fields directly.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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

    // How long wait_until waits unless told: room for a loaded machine, and an
    // end for a test whose event never comes.
    static constexpr std::chrono::seconds kWaitLimit{5};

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
        e.now = [this] { return locked([&] { return clock; }); };
        e.now_text = [this] { return locked([&] { return wall; }); };
        e.now_secs = [this] { return locked([&] { return wall_secs; }); };
        e.get = [this](const std::string& path) -> std::optional<nlohmann::json> {
            std::lock_guard lock(sync_.mutex);
            auto it = model.find(path);
            if (it == model.end()) return std::nullopt;
            return it->second;
        };
        e.set = [this](const std::string& path, nlohmann::json value, bool force) {
            record([&] {
                if (apply_sets) model[path] = value;
                sets.push_back(Set{path, std::move(value), force});
            });
        };
        e.print = [this](std::string_view line) { record([&] { printed.emplace_back(line); }); };
        e.log = [this](std::string message, std::optional<std::string> detail) {
            record([&] { logs.push_back(Log{std::move(message), std::move(detail)}); });
        };
        e.sleep_until = [this](DeviceEnv::Instant until, const std::function<void(DeviceEnv::Instant)>& wake) {
            record([&] {
                if (wake)
                    ++waits;
                else
                    sleeps.push_back(until > clock ? until - clock : DeviceEnv::Instant::duration::zero());
                if (until > clock) clock = until;
            });
        };
        return e;
    }

    // What f returns, called with the fields locked; f must not call the environment.
    template <class F>
    auto locked(F&& f) const -> decltype(f()) {
        std::lock_guard lock(sync_.mutex);
        return f();
    }

    // Waits until done() holds, asking it again after each set, line, record or
    // pause the environment takes; false when `limit` of real time passed first.
    // done() is called without the lock (it may use locked()).
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(sync_.mutex);
        for (;;) {
            const std::uint64_t seen = sync_.changes;
            lock.unlock();
            if (done()) return true;
            lock.lock();
            if (!sync_.changed.wait_until(lock, end, [&] { return sync_.changes != seen; })) {
                lock.unlock();
                return done();
            }
        }
    }

    // The last value set at `path`; nothing when none was.
    std::optional<nlohmann::json> last_set(const std::string& path) const {
        return locked([&]() -> std::optional<nlohmann::json> {
            for (auto it = sets.rbegin(); it != sets.rend(); ++it)
                if (it->path == path) return it->value;
            return std::nullopt;
        });
    }

private:
    template <class F>
    void record(F&& f) {
        {
            std::lock_guard lock(sync_.mutex);
            f();
            ++sync_.changes;
        }
        sync_.changed.notify_all();
    }

    // A copy of the fake gets a lock of its own (a test may copy or assign a
    // fake while no other thread uses it).
    struct Sync {
        Sync() = default;
        Sync(const Sync& /*other*/) {}
        Sync& operator=(const Sync& /*other*/) { return *this; }
        std::mutex mutex;
        std::condition_variable changed;
        std::uint64_t changes = 0;  // what the environment recorded, for wait_until
    };
    mutable Sync sync_;
};

}  // namespace tavik
