#include "rules/expr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavik::rules::expr {
namespace {

// Functions that show what they were handed and record side effects in order.
class TestEnv final : public Env {
public:
    std::vector<std::string> calls;
    std::optional<Result<Value>> call(std::string_view name, const Value& arg) override {
        if (name == "echo") {
            calls.push_back(describe(arg));
            return Result<Value>(arg);
        }
        if (name == "fail") return Result<Value>(err(std::string("it failed")));
        if (name == "nothing") return Result<Value>(Value{});
        return std::nullopt;
    }
};

std::string run(std::string_view text, TestEnv& env) {
    auto r = evaluate(text, env);
    return r ? describe(*r) : "error: " + r.error();
}

TEST(Expr, Evaluates) {
    const struct {
        const char* text;
        const char* want;
    } cases[] = {
        // numbers: integers stay integers, a float makes the result a float
        {"1 + 2", "integer 3"},
        {"7 / 2", "integer 3"},
        {"-7 / 2", "integer -3"},
        {"7 % 3", "integer 1"},
        {"7.0 / 2", "float 3.5"},
        {"1 + 2.5", "float 3.5"},
        {"2 ^ 10", "float 1024"},
        {"-2 ^ 2", "float -4"},
        {"2 * 3 + 4 * 5", "integer 26"},
        {"2 * (3 + 4)", "integer 14"},
        {"1e3", "float 1000"},
        {"1.5e-3", "float 0.0015"},
        {"-9223372036854775808", "integer -9223372036854775808"},
        {"9223372036854775807", "integer 9223372036854775807"},
        {"9223372036854775808", "float 9.223372036854776e+18"},
        {"18446744073709551615", "float 1.8446744073709552e+19"},
        {"1e999", "float inf"},
        {"- -3", "integer 3"},
        // checked integers
        {"9223372036854775807 + 1", "error: integer overflow in 9223372036854775807 + 1"},
        {"-9223372036854775808 - 1", "error: integer overflow in -9223372036854775808 - 1"},
        {"4611686018427387904 * 2", "error: integer overflow in 4611686018427387904 * 2"},
        {"-9223372036854775808 / -1", "error: integer overflow in -9223372036854775808 / -1"},
        {"-(-9223372036854775808)", "error: integer overflow in -(-9223372036854775808)"},
        {"-9223372036854775808 % -1", "integer 0"},
        {"1 / 0", "error: division by zero"},
        {"1 % 0", "error: division by zero"},
        {"1.0 / 0", "error: division by zero"},
        // strings: only \" and \\ escapes
        {R"("a" + "b")", R"(string "ab")"},
        {R"("say \"hi\" \\ ok")", R"(string "say \"hi\" \\ ok")"},
        {R"("line\nbreak")", R"(error: unsupported escape '\n' in string at position 5)"},
        {R"("open)", "error: unterminated string at position 0"},
        {R"("a" + 1)", "error: expected a number or a string, got string \"a\""},
        {R"(1 + "a")", "error: expected a number or a string, got string \"a\""},
        {R"("a" < "b")", "boolean true"},
        {R"("a" == "a")", "boolean true"},
        {R"("1" == 1)", "boolean false"},
        // comparisons and logic
        {"1 == 1.0", "boolean true"},
        {"3 >= 3", "boolean true"},
        {"2 < 1.5", "boolean false"},
        {"1 != 2", "boolean true"},
        {"true && false || true", "boolean true"},
        {"!true", "boolean false"},
        {"!1", "error: expected a boolean, got integer 1"},
        {"1 && true", "error: expected a boolean, got integer 1"},
        {"1 < \"a\"", "error: expected two numbers or two strings, got string \"a\""},
        {"true == true", "boolean true"},
        // tuples and statements
        {"1, 2.5, \"x\"", "tuple of 3"},
        {"(1, 2)", "tuple of 2"},
        {"1; 2", "integer 2"},
        {"1;", "empty"},
        {"", "empty"},
        {";;", "empty"},
        {"()", "empty"},
        // names and calls
        {"on", "error: unknown name 'on' at position 0"},
        {"1 + x", "error: unknown name 'x' at position 4"},
        {"nope(1)", "error: unknown function 'nope'"},
        {"echo(1, 2)", "tuple of 2"},
        {"echo()", "empty"},
        {"echo(echo(3))", "integer 3"},
        {"min(3, 1.5, 2)", "float 1.5"},
        {"max(3, 1.5, 2)", "integer 3"},
        {"max(4)", "integer 4"},
        {"min(\"a\", 1)", "error: expected a number, got string \"a\""},
        {"abs(-5)", "integer 5"},
        {"floor(2.7)", "float 2"},
        {"round(2.5)", "float 3"},
        {"fail(1)", "error: it failed"},
        // syntax
        {"1 +", "error: unexpected end of expression"},
        {"(1", "error: unexpected end of expression"},
        {"1 2", "error: unexpected token at position 2"},
        {"1 = 2", "error: unexpected character '=' at position 2"},
        {"null", "error: unknown name 'null' at position 0"},
        {"[1]", "error: unexpected character '[' at position 0"},
        {R"({"a":1})", "error: unexpected character '{' at position 0"},
        {"1.", "error: malformed number at position 0"},
        {"1e", "error: malformed number at position 0"},
        {"12abc", "error: malformed number at position 0"},
        {"\x01", "error: unexpected character '\\x01' at position 0"},
    };
    for (const auto& c : cases) {
        TestEnv env;
        EXPECT_EQ(run(c.text, env), c.want) << c.text;
    }
}

TEST(Expr, SideEffectsRunInOrderAndStopAtTheFirstError) {
    const struct {
        const char* text;
        std::vector<std::string> calls;
        const char* want;
    } cases[] = {
        {"echo(1); echo(2)", {"integer 1", "integer 2"}, "integer 2"},
        {"echo(1), echo(2)", {"integer 1", "integer 2"}, "tuple of 2"},
        {"echo(1); fail(0); echo(2)", {"integer 1"}, "error: it failed"},
        // short-circuit logic skips the right side
        {"false && echo(true)", {}, "boolean false"},
        {"true || echo(true)", {}, "boolean true"},
        {"true && echo(true)", {"boolean true"}, "boolean true"},
        // nothing runs unless the whole text parses
        {"echo(1); 1 +", {}, "error: unexpected end of expression"},
        {"echo(1); \"a", {}, "error: unterminated string at position 9"},
        {"nothing(1); echo(3)", {"integer 3"}, "integer 3"},
    };
    for (const auto& c : cases) {
        TestEnv env;
        EXPECT_EQ(run(c.text, env), c.want) << c.text;
        EXPECT_EQ(env.calls, c.calls) << c.text;
    }
}

TEST(Expr, HostileTextIsBoundedAndSpliceSafe) {
    TestEnv env;
    // Deep nesting fails cleanly instead of exhausting the stack.
    EXPECT_EQ(run(std::string(100000, '(') + "1" + std::string(100000, ')'), env),
              "error: expression nested too deeply");
    EXPECT_EQ(run(std::string(100000, '-') + "1", env), "error: expression nested too deeply");
    EXPECT_EQ(run(std::string(100000, '!') + "true", env), "error: expression nested too deeply");
    std::string chain = "1";
    for (int i = 0; i < 10000; ++i) chain += "+1";
    EXPECT_EQ(run(chain, env), "error: expression nested too deeply");
    std::string shallow = "1";
    for (std::size_t i = 1; i < kMaxDepth / 2; ++i) shallow += "+1";
    EXPECT_EQ(run(shallow, env), "integer " + std::to_string(kMaxDepth / 2));
    std::string statements;
    for (int i = 0; i < 1000; ++i) statements += "1;";
    EXPECT_EQ(run(statements, env), "empty");  // statements are a list, not a nesting

    // A JSON string literal spliced into the text stays one string, whatever it holds.
    EXPECT_EQ(run(R"(echo("a\",echo(\"/x\",1,true),\""))", env), R"(string "a\",echo(\"/x\",1,true),\"")");
    EXPECT_EQ(env.calls.size(), 1u);
}

}  // namespace
}  // namespace tavik::rules::expr
