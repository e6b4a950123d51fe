#pragma once
// The two Lua engines: one interpreter state each, a device worker (one
// thread and its bounded queue of events), run guards with an instruction
// hook, timers, the `sys` table and the sandbox of rule scripts. Internal to
// the rules module.
//
// Lock order: run lock (re-entrant per thread), then the state lock, then one
// of the map locks (callbacks, timers, envs, drops), each held only for a
// single lookup or change.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rules/lua_api.hpp"

#include <foundation/device_worker.hpp>
#include <statra/store.hpp>

#include "common/result.hpp"

#include "rules/lua_library.hpp"
#include "rules/rule_table.hpp"

namespace tavik::rules {

using std::chrono::milliseconds;

struct LuaCallbackRef {
    std::uint64_t rule_id = 0;
    std::uint64_t callback_id = 0;
    bool slow = false;
};

struct LuaChange {
    std::string path;
    Json old_value;
    Json new_value;
    LuaCallbackRef ref;
};
struct LuaTimer {
    std::uint64_t timer_id = 0;
    LuaCallbackRef ref;
};
using LuaEvent = std::variant<LuaChange, LuaTimer>;

struct LuaLimits {
    milliseconds warning;
    milliseconds callback;
    milliseconds startup;
};

// The state lock: a fault that unwinds while it is held marks it broken.
struct StateLock {
    std::mutex mu;
    bool broken = false;
};

struct RunGuard;
struct LuaEngine;

// The engine's worker thread runs each queued event through this.
class LuaEventHandler final : public DeviceHandler<LuaEvent> {
public:
    explicit LuaEventHandler(LuaEngine& engine) : engine_(engine) {}
    void on_command(LuaEvent event) override;

private:
    LuaEngine& engine_;
};

struct LuaEngine {
    bool slow = false;
    std::string name;
    LuaLimits limits{};
    // The worker and the sending end of its queue; producers never wait.
    std::unique_ptr<LuaEventHandler> handler;
    std::unique_ptr<DeviceWorker<LuaEvent>> worker;
    std::optional<DevicePoster<LuaEvent>> events;
    std::recursive_mutex run_lock;  // re-entrant per thread, held for a whole run
    StateLock state;
    lua_State* L = nullptr;
    std::map<std::string, int> chunk_cache;  // if-then actions, under `state`
    RunGuard* guard = nullptr;               // the run in progress, under the run lock

    std::mutex envs_mu;
    std::map<std::uint64_t, int> envs;  // rule id -> registry reference

    struct Callback {
        std::uint64_t rule_id;
        int ref;  // registry reference of the function
    };
    std::mutex callbacks_mu;
    std::map<std::uint64_t, Callback> callbacks;

    struct Timer {
        std::uint64_t rule_id;
        std::uint64_t callback_id;
        bool one_shot;
    };
    std::mutex timers_mu;
    std::map<std::uint64_t, Timer> timers;

    std::mutex drops_mu;
    std::uint64_t drop_count = 0;
    std::optional<std::chrono::steady_clock::time_point> last_report;

    // Per Lua rule, under the run lock: its name for reports, its callback
    // runs in a row the guard stopped (their wall time and the worker's CPU
    // time in them), and its pause when it is stopped.
    struct RuleRuns {
        std::optional<std::string> name;
        unsigned guard_stops = 0;
        std::chrono::nanoseconds stopped_wall{};
        std::chrono::nanoseconds stopped_cpu{};
        std::optional<std::chrono::steady_clock::time_point> paused_until;
        milliseconds pause{};  // of the last stop; zero once a run ends in time
        // One-shot timers that fired during the pause: they run at its end.
        std::vector<LuaTimer> deferred;
        std::optional<std::uint64_t> wake_timer;  // ends the pause

    };
    std::map<std::uint64_t, RuleRuns> rule_runs;
    // The first pause of a stopped rule; lua_engine_new sets it.
    milliseconds base_pause{};
    // The CPU time of the calling thread (tests give a clock of their own).
    std::chrono::nanoseconds (*thread_cpu)() = nullptr;

    // Memory of the interpreter state, capped by its own allocator.
    std::size_t mem_used = 0;
    std::size_t mem_limit = 0;
    // The cap refused an allocation since the last full collection.
    bool mem_refused = false;

    const char* label() const { return slow ? "slow" : "fast"; }
};

// Bytes one engine's interpreter may hold.
inline constexpr std::size_t kLuaMemoryLimit = 4u << 20;

// Work units (see LuaWorkMeter) between two readings of the clock inside
// library functions and conversions: about 0.1 ms of work on a desktop core,
// a few milliseconds on the controller.
inline constexpr std::size_t kLuaWorkPerClockCheck = 1u << 14;

// Bounds of one conversion between model and Lua values (either direction,
// each value of a table reached twice counted twice). 65,536 values cover
// every model subtree a rule reads and cost at most about 6 MB of model
// nodes; the text bound is the interpreter's own cap, so any string a script
// can hold converts.
inline constexpr std::size_t kLuaConvertMaxValues = 1u << 16;
inline constexpr std::size_t kLuaConvertMaxBytes = kLuaMemoryLimit;

// Callback runs of one rule in a row that the run guard may stop before the
// rule is stopped: its events are passed over for a pause, so that a script
// that can never finish in time does not take its engine from the other
// rules. A run that ends in time starts the count again. The guard reads the
// wall clock, so a rule whose core is busy with other work is stopped too;
// it runs again after the pause, and the pause grows only for a rule that
// spent the stopped runs on its own work (the worker's CPU time at least
// half of their wall time), so a rule stopped by a busy core comes back a
// pause after the core is free, while a script that can never finish costs
// its engine less and less.
inline constexpr unsigned kGuardStopsInARow = 3;
// The first pause; each stop after another for the rule's own work, with no
// run ended in time between, doubles it, up to kLuaPauseDoublings times.
// TAVIK_LUA_PAUSE_MS sets another first pause (tests).
inline constexpr milliseconds kLuaRulePause{60'000};
inline constexpr unsigned kLuaPauseDoublings = 6;
// The calling thread's CPU time (CLOCK_THREAD_CPUTIME_ID); zero when it
// cannot be read.
std::chrono::nanoseconds thread_cpu_time();

LuaEngine& lua_engine(bool slow);
// Only the one-time initialisation (and tests) create engines. The error
// when the worker thread cannot be started (the engine is then not made).
Result<LuaEngine*> lua_engine_new(bool slow, std::string name, std::size_t capacity, LuaLimits limits,
                                  std::size_t memory_limit = kLuaMemoryLimit);
bool lua_engine_exists(bool slow);

void lua_enqueue_event(LuaEvent event);
// Handles one event as the worker thread does (tests call it directly).
void lua_handle_event(LuaEngine& engine, const LuaEvent& event);

// The state lock, taken; a broken one ends the process.
class StateGuard {
public:
    explicit StateGuard(LuaEngine& engine);
    ~StateGuard();
    StateGuard(const StateGuard&) = delete;
    StateGuard& operator=(const StateGuard&) = delete;
    void unlock();

private:
    LuaEngine& engine_;
    bool held_ = true;
    int exceptions_;
};

std::unique_lock<std::recursive_mutex> lock_lua_engine(LuaEngine& engine);
[[noreturn]] void lua_state_broken_exit(bool slow);

Result<LuaCallbackRef> register_lua_callback(LuaEngine& engine, lua_State* L, std::uint64_t rule_id, int fn_index);
Result<std::uint64_t> create_lua_timer(LuaEngine& engine, lua_State* L, std::uint64_t rule_id, int fn_index,
                                       std::uint64_t delay_ms, bool periodic);
bool cancel_lua_timer(LuaEngine& engine, std::uint64_t timer_id);

void lua_model_changed(const std::string& path, const Json& old_value, const Json& new_value,
                       const statra::ChangeOrigin& origin, const statra::Context& context);

// One script run under a time limit. The hook makes the script fail with
// "{name}: execution timeout" once the deadline has passed, and so do the
// library functions and conversions as they count their work (`budget`: the
// units left before they read the clock again).
struct RunGuard {
    LuaEngine* engine = nullptr;
    lua_State* L = nullptr;
    std::uint64_t rule_id = 0;
    std::string name;
    std::chrono::steady_clock::time_point start;
    milliseconds deadline{};
    std::optional<milliseconds> warning;
    bool timed_out = false;
    std::size_t budget = 0;
    RunGuard* outer = nullptr;
};

// Counts work done inside a C function of the run in progress on L; raises
// the run's time-out error once its deadline has passed. Nothing without a run.
void lua_charge_run(lua_State* L, std::size_t units);
// The meter the engines give their guarded library (lua_library.hpp).
LuaWorkMeter lua_run_meter();
void start_run_guard(RunGuard& guard, LuaEngine& engine, std::uint64_t rule_id, std::string name,
                     milliseconds deadline, std::optional<milliseconds> warning);
// Ends the run: its outcome, or the time-out error when the script caught the
// time-out and returned, since a stopped run is a timed-out run all the same.
Status rule_run_guard(RunGuard& guard, Status outcome);

// Calls the function below its nargs arguments on the stack top; the error
// text on failure. Pops the function and the arguments.
Status lua_call_protected(lua_State* L, int nargs);

// Model value <-> Lua value. json_to_lua pushes one value; lua_to_json reads
// the value at idx. Both raise no Lua error: failures come back as texts.
Status json_to_lua(lua_State* L, const Json& value);
Result<Json> lua_to_json(lua_State* L, int idx);

// Pushes a new sandbox environment for a script.
Status lua_sandbox(lua_State* L);

std::string truncate_text(std::string_view text, std::size_t max_bytes);

}  // namespace tavik::rules
