// Rules engine: events through an if-then rule (model change in, action out)
// beside the bare model set/subscribe round trip that carries them, and the
// expression actions' parse and evaluation. Run: rules_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "loggers/logger.hpp"
#include "rules/expr.hpp"
#include "rules/if_then.hpp"
#include "rules/rule_table.hpp"
#include "rules/then_expr.hpp"
#include "statra/store.hpp"

namespace {

using nlohmann::json;
using statra::ChangeOrigin;

class NoFunctions final : public tavik::rules::expr::Env {
public:
    std::optional<tavik::Result<tavik::rules::expr::Value>> call(std::string_view,
                                                                 const tavik::rules::expr::Value&) override {
        return std::nullopt;
    }
};

// The model with a few rules, started once for the whole run.
void start_model() {
    static const bool started = [] {
        tavik::install_global_logger(std::make_shared<const tavik::Logger>(std::vector<tavik::LogSink>{}));
        statra::Options options;
        options.line_sink = [](std::string_view) {};  // the console would dominate every figure
        json doc = {{"b", {{"flag", true}, {"p1", 4}, {"p2", 2.5}, {"p3", 3}, {"p4", 8}, {"p5", 2}}}};
        if (!statra::start(doc, options).ok()) std::abort();

        // The bare round trip: a subscriber that writes the action's value itself.
        // Like the rules' action, it writes a constant.
        statra::store_subscribe("/bare/in", [](const std::string&, const json&, const json&, const ChangeOrigin&,
                                               const statra::Context&) {
            (void)statra::store_set("/bare/out", 1, false, ChangeOrigin::automation());
        });

        json rules = json::array();
        for (int checks : {1, 10}) {
            json check = json::array();
            for (int i = 0; i < checks; ++i) check.push_back({{"op", "equal"}, {"pointer", "/b/flag"}, {"value", true}});
            rules.push_back({{"id", checks},
                             {"enabled", true},
                             {"conf",
                              {{"type", "ifThen"},
                               {"ignoreLastValue", true},
                               {"check", check},
                               {"if", {{{"op", "more"}, {"pointer", fmt::format("/r{}/in", checks)}, {"value", -1}}}},
                               {"then", {{{"op", "set"}, {"pointer", fmt::format("/r{}/out", checks)}, {"value", 1}}}}}}});
        }
        rules.push_back({{"id", 100},
                         {"enabled", true},
                         {"conf",
                          {{"type", "ifThen"},
                           {"ignoreLastValue", true},
                           {"if", {{{"op", "more"}, {"pointer", "/r0/in"}, {"value", -1}}}},
                           {"then", {{{"op", "set"}, {"pointer", "/r0/out"}, {"value", 1}}}}}}});
        if (!tavik::rules::rules_start_from(rules).ok()) std::abort();
        return true;
    }();
    (void)started;
}

// One event: a waiting write of a fresh value; it returns once the callbacks
// (and so the action's write) are done.
void run_events(benchmark::State& state, const char* path) {
    start_model();
    std::uint64_t i = 0;
    for (auto _ : state) {
        if (!statra::store_set(path, ++i, false, ChangeOrigin::rest()).ok()) state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Event_BareSubscriber(benchmark::State& state) { run_events(state, "/bare/in"); }
void BM_Event_IfThen_NoCheck(benchmark::State& state) { run_events(state, "/r0/in"); }
void BM_Event_IfThen_1Check(benchmark::State& state) { run_events(state, "/r1/in"); }
void BM_Event_IfThen_10Checks(benchmark::State& state) { run_events(state, "/r10/in"); }
BENCHMARK(BM_Event_BareSubscriber)->UseRealTime();
BENCHMARK(BM_Event_IfThen_NoCheck)->UseRealTime();
BENCHMARK(BM_Event_IfThen_1Check)->UseRealTime();
BENCHMARK(BM_Event_IfThen_10Checks)->UseRealTime();

// The rule layer alone: the callback's lookup and condition test for an
// event whose condition does not hold (no action, so no model round trip).
void BM_IfThenCallback_ConditionOnly(benchmark::State& state) {
    start_model();
    const statra::Context context(std::make_shared<tavik::rules::IfThenContext>(
        tavik::rules::IfThenContext{json(-1), 100}));
    const std::string path = "/r0/in";
    const json old_value = 1, new_value = -5;
    for (auto _ : state)
        tavik::rules::if_then_on_change(path, old_value, new_value, ChangeOrigin::rest(), context);
}
BENCHMARK(BM_IfThenCallback_ConditionOnly);

// The text a 5-placeholder expression becomes once the values are spliced in.
void BM_Expr_ParseAndRun_5Values(benchmark::State& state) {
    NoFunctions env;
    const std::string text = "4 + 2.5 * 3 - 8 / 2 > 2";
    for (auto _ : state) {
        auto r = tavik::rules::expr::evaluate(text, env);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_Expr_ParseAndRun_5Values);

// The whole expression action: five model reads for the placeholders, then
// parse and run.
void BM_ThenExpression_5Placeholders(benchmark::State& state) {
    start_model();
    const std::string text = "${/b/p1} + ${/b/p2} * ${/b/p3} - ${/b/p4} / ${/b/p5} > 2";
    for (auto _ : state) {
        auto r = tavik::rules::eval_then_expression(text, 0);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ThenExpression_5Placeholders)->UseRealTime();

// The same action with the values read by get() in place of placeholders.
void BM_ThenExpression_5Gets(benchmark::State& state) {
    start_model();
    const std::string text =
        "get(\"/b/p1\") + get(\"/b/p2\") * get(\"/b/p3\") - get(\"/b/p4\") / get(\"/b/p5\") > 2";
    for (auto _ : state) {
        auto r = tavik::rules::eval_then_expression(text, 0);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ThenExpression_5Gets)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
