#pragma once
// The expression language of if-then actions: a small parser and a tree-walk
// evaluator, with no I/O of its own. Functions that touch the model are
// supplied by the caller through `Env`.
//
//   statements  a ; b ; c        value of the last one (empty when it is empty)
//   tuple       a, b, c          one value holding the elements
//   logic       ||  &&  !        booleans only, short-circuit
//   compare     == != < <= > >=  numbers by value, strings byte-wise
//   arithmetic  + - * / % ^      integers checked (overflow and division by
//                                zero are errors); with a float the result is a
//                                float; ^ always gives a float; "a" + "b" joins
//   literals    42  1.5  2e3  "text with \" and \\"  true  false
//   calls       name(argument)   several arguments arrive as one tuple
//
// Built-in functions: min, max, abs, floor, ceil, round. There are no
// variables: a bare name is an error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace tavik::rules::expr {

// Nesting beyond this fails the parse: brackets and prefix operators, and the
// depth of the tree that chains of operators build.
inline constexpr std::size_t kMaxDepth = 200;

struct Value;
using Tuple = std::vector<Value>;

struct Value {
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Tuple> v;

    Value() = default;
    static Value boolean(bool b) { return Value{b}; }
    static Value integer(std::int64_t i) { return Value{i}; }
    static Value number(double d) { return Value{d}; }
    static Value text(std::string s) { return Value{std::move(s)}; }
    static Value tuple(Tuple t) { return Value{std::move(t)}; }

    bool empty() const { return v.index() == 0; }
    const bool* as_bool() const { return std::get_if<bool>(&v); }
    const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&v); }
    const double* as_float() const { return std::get_if<double>(&v); }
    const std::string* as_string() const { return std::get_if<std::string>(&v); }
    const Tuple* as_tuple() const { return std::get_if<Tuple>(&v); }

    friend bool operator==(const Value& a, const Value& b);

private:
    template <class T>
    explicit Value(T x) : v(std::move(x)) {}
};

// How messages name a value: empty, boolean true, integer 5, float 2.5,
// string "a", tuple of 2.
std::string describe(const Value& v);
// The error of a function handed the wrong kind of argument.
std::string expected_error(std::string_view what, const Value& got);
// The tuple of exactly n elements a function needs, or the error.
Result<const Tuple*> tuple_of(const Value& arg, std::size_t n);

// The caller's functions. `call` gives nullopt for a name it does not know.
class Env {
public:
    virtual ~Env() = default;
    virtual std::optional<Result<Value>> call(std::string_view name, const Value& argument) = 0;
};

class Program {
public:
    Program(Program&&) noexcept;
    Program& operator=(Program&&) noexcept;
    ~Program();

    // Parses the whole text; nothing runs unless all of it parses.
    static Result<Program> parse(std::string_view text);
    Result<Value> run(Env& env) const;

    struct Tree;

private:
    explicit Program(std::unique_ptr<Tree> tree);
    std::unique_ptr<Tree> tree_;
};

// A decimal text as a double: optional sign, digits with an optional fraction
// and exponent, or inf, infinity and nan in any case; nothing around it. The
// error is the reason ("invalid float literal").
Result<double> parse_f64(std::string_view text);

// Parse and run in one step.
Result<Value> evaluate(std::string_view text, Env& env);

}  // namespace tavik::rules::expr
