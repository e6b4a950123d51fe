// The expression language of if-then actions: any text must parse or fail
// cleanly, within the nesting bound, and whatever parses must run to a value
// or an error.
#include <cstddef>
#include <cstdint>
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
    return 0;
}
