// The expression language of if-then actions: any text must parse or fail
// cleanly, within the nesting bound, and whatever parses must run to a value
// or an error. The same text goes through the number parse of str_to_f64,
// whose every accepted text the C library must read the same way.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rules/expr.hpp"

namespace {

class FuzzEnv final : public tavik::rules::expr::Env {
public:
    std::optional<tavik::Result<tavik::rules::expr::Value>> call(std::string_view name,
                                                                 const tavik::rules::expr::Value& arg) override {
        using R = tavik::Result<tavik::rules::expr::Value>;
        if (name == "echo") return R(arg);
        if (name == "fail") return R(tavik::err(std::string("failed")));
        return std::nullopt;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    FuzzEnv env;
    auto program = tavik::rules::expr::Program::parse(text);
    if (program) {
        auto value = program->run(env);
        if (value) (void)tavik::rules::expr::describe(*value);
    }
    if (auto d = tavik::rules::expr::parse_f64(text)) {
        const std::string copy(text);
        char* end = nullptr;
        const double want = std::strtod(copy.c_str(), &end);
        if (end != copy.c_str() + copy.size()) __builtin_trap();
        if (std::isnan(want) ? !std::isnan(*d) : (want != *d || std::signbit(want) != std::signbit(*d)))
            __builtin_trap();
    }
    return 0;
}
