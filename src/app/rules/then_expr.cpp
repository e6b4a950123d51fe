/*
 * Evaluates one expression action of a rule and turns its result into a model value. The text
 * first has its placeholders replaced by model values, then the expression evaluator runs it and
 * calls back into a RuleEnv for the rule functions. Those functions read and write the model store
 * or run the script. A RuleEnv lives for one evaluation and carries the failed-conversion flag
 * from str_to_f64 to set and on to the caller. The count of background scripts is shared by all
 * evaluations, because such a script can outlive the one that started it.
 */
#include "rules/then_expr.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include <statra/store.hpp>

#include "common/clock.hpp"
#include "common/console.hpp"
#include "common/text.hpp"
#include "foundation/thread.hpp"
#include "json/json.hpp"
#include "persist/persist.hpp"
#include "process/process.hpp"

namespace tavik::rules {

using expr::Tuple;
using expr::Value;

// Picks the expression type from the JSON type. Null, arrays and objects do not fail: they become
// the empty value.
expr::Value from_model(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: return Value::boolean(v.get<bool>());
        case Json::value_t::string: return Value::text(v.get<std::string>());
        case Json::value_t::number_integer: return Value::integer(v.get<std::int64_t>());
        case Json::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            // Expression integers are signed 64-bit, so 9223372036854775807 stays an integer while
            // 9223372036854775808 becomes a float and may lose its last digits in general.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return Value::integer(static_cast<std::int64_t>(u));
            return Value::number(static_cast<double>(u));
        }
        case Json::value_t::number_float: return Value::number(v.get<double>());
        default: return Value{};  // null, arrays and objects have no expression value
    }
}

Json to_model(const expr::Value& v) {
    if (const auto* b = v.as_bool()) return *b;
    if (const auto* i = v.as_int()) {
        if (*i >= 0) return static_cast<std::uint64_t>(*i);  // the model keeps these unsigned
        return *i;
    }
    // JSON has no spelling for NaN or infinity, so those become null.
    if (const auto* d = v.as_float()) return std::isfinite(*d) ? Json(*d) : Json();
    if (const auto* s = v.as_string()) return *s;
    return nullptr;  // empty and tuples
}

namespace {

// When the program did not exit by itself, status holds 128 plus the signal number: 137 is
// reported as signal 9.
std::string status_text(const ProgramOutput& run) {
    if (run.exited) return fmt::format("exit status: {}", run.status);
    return fmt::format("signal: {}", run.status - 128);
}

// Slots held by background scripts. A slot is taken before the script is spawned and must be given
// back once on every way out, or the limit shrinks for good.
std::atomic<int> g_background_scripts{0};

// Returns the empty value as soon as the script is started; how the script ends is told on the
// console, not to the expression.
Result<Value> run_script_background(const std::string& argument) {
    // fetch_add returns the count before the increment. With 4 running it returns 4, so this call
    // is refused and undoes its own increment. Adding first keeps two callers from both taking the
    // last slot.
    if (g_background_scripts.fetch_add(1) >= kMaxBackgroundScripts) {
        g_background_scripts.fetch_sub(1);
        return err(fmt::format("Failed to execute script in background: {} scripts are still running (at most {})",
                               kMaxBackgroundScripts, kMaxBackgroundScripts));
    }
    auto pid = spawn_program_quiet(kScriptName, {argument});
    if (!pid) {
        g_background_scripts.fetch_sub(1);
        return err(fmt::format("Failed to execute script in background: {}", pid.error()));
    }
    console_out(fmt::format("[rules if-then] Script started with PID: {}\n", *pid));
    // The detached thread reaps the child and holds the slot until then. It copies the pid, since
    // this function has returned by the time the wait ends.
    Status started = start_detached("", [child = *pid] {
        auto run = wait_program(child);
        if (!run)
            console_err(fmt::format("Failed to wait for the child process: {}\n", run.error()));
        else if (!run->exited || run->status != 0)
            console_err(fmt::format("Script exited with status: {}\n", status_text(*run)));
        else
            console_out("Script executed successfully in background.\n");
        g_background_scripts.fetch_sub(1);
    });
    if (!started) {
        // Nobody could reap it: end it now rather than leave a zombie.
        ::kill(*pid, SIGKILL);
        (void)wait_program(*pid);
        // The thread's function never ran, so its decrement has to be made here.
        g_background_scripts.fetch_sub(1);
        return err(fmt::format("Failed to execute script in background: cannot start its waiting thread: {}",
                               started.error()));
    }
    return Value{};
}

// Blocks the caller until the script ends or the limit passes. The script's standard output
// becomes the text value, its error output the error message.
Result<Value> run_script_foreground(const std::string& argument) {
    RunOptions options;
    options.timeout = kForegroundScriptLimit;
    auto run = run_program(kScriptName, {argument}, options);
    if (!run) {
        // A timeout is told from other failures by its message, so both calls must be given the
        // same script name and the same limit.
        if (run.error() == program_timeout_text(kScriptName, options.timeout))
            return err(fmt::format("Script execution failed: {}", run.error()));
        return err(fmt::format("Failed to execute script: {}", run.error()));
    }
    if (!run->exited || run->status != 0) return err(fmt::format("Script execution failed: {}", utf8_lossy(run->err)));
    return Value::text(utf8_lossy(run->out));
}

class RuleEnv final : public expr::Env {
public:
    // Stays set for the rest of the evaluation once a conversion has failed.
    bool conversion_failed = false;

    // An unknown name gives nullopt, which is distinct from a known function that failed.
    std::optional<Result<Value>> call(std::string_view name, const Value& arg) override {
        if (name == "str_to_f64") return str_to_f64(arg);
        if (name == "run_script") return run_script(arg);
        if (name == "get") return get(arg);
        if (name == "set") return set(arg);
        if (name == "ts_ms") return Value::integer(static_cast<std::int64_t>(now_ms()));
        return std::nullopt;
    }

private:
    // A non-string argument is an error that ends the call, but a text that is not a number gives
    // the empty value and raises the flag, which set consults later.
    Result<Value> str_to_f64(const Value& arg) {
        const auto* s = arg.as_string();
        if (!s) return err(expr::expected_error("a string", arg));
        auto d = expr::parse_f64(*s);
        if (!d) {
            console_out(fmt::format("[rules if-then] Failed to convert string to f64: {}\n", d.error()));
            conversion_failed = true;
            return Value{};
        }
        return Value::number(*d);
    }

    // Expects (background, argument). Both types are checked before anything is started.
    static Result<Value> run_script(const Value& arg) {
        auto t = expr::tuple_of(arg, 2);
        if (!t) return err(t.error());
        const auto* background = (**t)[0].as_bool();
        if (!background) return err(expr::expected_error("a boolean", (**t)[0]));
        const auto* argument = (**t)[1].as_string();
        if (!argument) return err(expr::expected_error("a string", (**t)[1]));
        return *background ? run_script_background(*argument) : run_script_foreground(*argument);
    }

    // Takes a path, or a tuple of path and fallback. The fallback answers for a path the store
    // cannot give; a stored null still yields the empty value.
    static Result<Value> get(const Value& arg) {
        const Value* path = &arg;
        Value fallback;
        if (const auto* t = arg.as_tuple()) {
            if (t->size() != 2) return err(expr::expected_error("a path or a tuple of 2 arguments", arg));
            path = &(*t)[0];
            fallback = (*t)[1];
        }
        const auto* p = path->as_string();
        if (!p) return err(expr::expected_error("a path string", *path));
        auto v = statra::store_get(*p);
        if (!v) return fallback;
        return from_model(*v);
    }

    // Takes (path, value, force) and an optional condition. The result is the empty value whether
    // or not something was written.
    Result<Value> set(const Value& arg) {
        const auto* t = arg.as_tuple();
        if (!t || (t->size() != 3 && t->size() != 4))
            return err(expr::expected_error("a tuple of 3 or 4 arguments", arg));
        if (t->size() == 4) {
            const auto* when = (*t)[3].as_bool();
            // A false condition ends the call before path and force are looked at: ("/a", 5, true,
            // false) writes nothing and reports no error.
            if (when && !*when) return Value{};
        }
        Json value = to_model((*t)[1]);
        const auto* path = (*t)[0].as_string();
        if (!path) return err(expr::expected_error("a path string", (*t)[0]));
        if ((*t)[1].empty() && conversion_failed) {
            // An empty value after a failed conversion would delete the target.
            console_out(fmt::format("[rules if-then] Error: set({}): the value is not a number; nothing written\n",
                                    *path));
            return Value{};
        }
        const auto* force = (*t)[2].as_bool();
        if (!force) {
            // The persist guard speaks first, as for any write.
            auto check = persist_check_write(*path, value);
            if (!check) {
                persist_record_error(check.error().message);
                return err(fmt::format("[rules] persist write refused: {}", check.error().message));
            }
            return err(expr::expected_error("a boolean", (*t)[2]));
        }
        auto r = persist_guarded_set(*path, std::move(value), *force, statra::ChangeOrigin::automation(), true);
        // A failure of kind Model does not fail the expression; the other kinds do.
        if (!r && r.error().kind != GuardedSetError::Kind::Model)
            return err(fmt::format("[rules] persist write refused: {}", r.error().message));
        return Value{};
    }
};

}  // namespace

// Copies the text and expands placeholders in one pass. With 5 stored at /a, "${/a} + 1" becomes
// "5 + 1". Inserted values are not scanned again, so a stored text containing "${/" stays as it
// is.
Result<std::string> substitute_placeholders(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '$') {
            out += c;
            ++i;
            continue;
        }
        // A dollar sign has no other use in these texts, not even inside a string literal: without
        // "{/" after it the whole substitution fails.
        if (i + 2 >= text.size() || text[i + 1] != '{' || text[i + 2] != '/')
            return err(std::string("Failed to substitute the placeholder"));
        const std::size_t close = text.find('}', i + 2);
        if (close == std::string_view::npos) break;  // unfinished: dropped
        // The path keeps its leading slash: for "${/a}" at 0, close is 4 and the path is the 2
        // characters from position 2.
        const std::string_view path = text.substr(i + 2, close - i - 2);
        auto v = statra::store_get(path);
        // Unlike get, a placeholder has no fallback, so a path that cannot be read stops the
        // action before evaluation.
        if (!v) return err(v.error());
        // The compact JSON text keeps a string one literal: its quotes and
        // backslashes are escaped, and any other escape fails the parse.
        json::append_compact(out, *v);
        i = close + 1;
    }
    return out;
}

Result<ThenOutcome> eval_then_expression(std::string_view text, std::size_t index) {
    auto substituted = substitute_placeholders(text);
    if (!substituted) return err(substituted.error());
    RuleEnv env;
    auto result = expr::evaluate(*substituted, env);
    if (!result) return err(fmt::format("then[{}]: Failed to evaluate expression: {}", index, result.error()));
    // to_model would turn a tuple into null, so it is refused here instead of passing as an empty
    // result.
    if (result->as_tuple()) return err(fmt::format("then[{}]: Failed to parse Eval Value", index));
    return ThenOutcome{to_model(*result), env.conversion_failed};
}

}  // namespace tavik::rules
