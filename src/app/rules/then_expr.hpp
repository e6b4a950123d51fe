#pragma once
// Expression actions: placeholders "${/path}" replaced by the model's values,
// then the expression evaluated with the rule functions str_to_f64,
// run_script, get, set and ts_ms.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "rules/expr.hpp"
#include "rules/rule_table.hpp"

namespace tavik::rules {

// The script run_script starts, found on PATH.
inline constexpr const char* kScriptName = "tavik_app_script.sh";
// A foreground script holds up every model change while it runs; past this
// it is killed and the expression fails.
inline constexpr std::chrono::milliseconds kForegroundScriptLimit{30000};
// Background scripts running at once; more are refused.
inline constexpr int kMaxBackgroundScripts = 4;

struct ThenOutcome {
    Json value;
    // str_to_f64 met a text that is not a number during the evaluation.
    bool conversion_failed = false;
};

// Evaluates the expression of then[index]. Errors are the texts the rule
// reports.
Result<ThenOutcome> eval_then_expression(std::string_view text, std::size_t index);

// Step one alone: the text with every placeholder replaced by the compact JSON
// text of its model value.
Result<std::string> substitute_placeholders(std::string_view text);

// Conversions between model values and expression values.
expr::Value from_model(const Json& v);
Json to_model(const expr::Value& v);

}  // namespace tavik::rules
