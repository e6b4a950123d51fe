#include "rules/expr.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace tavik::rules::expr {

bool operator==(const Value& a, const Value& b) {
    // Numbers compare by value whatever their kind; everything else by kind.
    const bool an = a.as_int() || a.as_float();
    const bool bn = b.as_int() || b.as_float();
    if (an && bn) {
        if (a.as_int() && b.as_int()) return *a.as_int() == *b.as_int();
        const double x = a.as_int() ? static_cast<double>(*a.as_int()) : *a.as_float();
        const double y = b.as_int() ? static_cast<double>(*b.as_int()) : *b.as_float();
        return x == y;
    }
    return a.v == b.v;
}

std::string describe(const Value& v) {
    struct V {
        std::string operator()(std::monostate) const { return "empty"; }
        std::string operator()(bool b) const { return b ? "boolean true" : "boolean false"; }
        std::string operator()(std::int64_t i) const { return fmt::format("integer {}", i); }
        std::string operator()(double d) const { return fmt::format("float {}", d); }
        std::string operator()(const std::string& s) const {
            std::string out = "string \"";
            for (char c : s.size() > 64 ? std::string_view(s).substr(0, 64) : std::string_view(s)) {
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            out += s.size() > 64 ? "\"..." : "\"";
            return out;
        }
        std::string operator()(const Tuple& t) const { return fmt::format("tuple of {}", t.size()); }
    };
    return std::visit(V{}, v.v);
}

std::string expected_error(std::string_view what, const Value& got) {
    return fmt::format("expected {}, got {}", what, describe(got));
}

Result<const Tuple*> tuple_of(const Value& arg, std::size_t n) {
    const Tuple* t = arg.as_tuple();
    if (!t || t->size() != n) return err(expected_error(fmt::format("a tuple of {} arguments", n), arg));
    return t;
}

// ---------------------------------------------------------------------------
// Tree

namespace {

enum class Kind : std::uint8_t { Literal, Call, Tuple, Chain, Neg, Not, And, Or, Binary };
enum class Op : std::uint8_t { Add, Sub, Mul, Div, Mod, Pow, Eq, Ne, Lt, Le, Gt, Ge };

const char* op_text(Op op) {
    static constexpr const char* texts[] = {"+", "-", "*", "/", "%", "^", "==", "!=", "<", "<=", ">", ">="};
    return texts[static_cast<int>(op)];
}

struct Node {
    Kind kind = Kind::Literal;
    Op op = Op::Add;
    std::int32_t a = -1;  // first operand, the call's argument
    std::int32_t b = -1;  // second operand
    std::uint32_t depth = 1;
    Value literal;
    std::string name;                 // Call
    std::vector<std::int32_t> items;  // Tuple, Chain (-1: an empty statement)
};

}  // namespace

struct Program::Tree {
    std::vector<Node> nodes;
    std::int32_t root = -1;  // -1: the empty program
};

namespace {

// ---------------------------------------------------------------------------
// Lexer

enum class Tok : std::uint8_t {
    End, Number, String, Name, True, False, LParen, RParen, Comma, Semi,
    Plus, Minus, Star, Slash, Percent, Caret, Bang, EqEq, NotEq, Lt, Le, Gt, Ge, AndAnd, OrOr,
};

struct Token {
    Tok kind = Tok::End;
    std::size_t pos = 0;
    std::string_view text;  // Number, Name
    std::string str;        // String, unescaped
};

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Lexer {
public:
    explicit Lexer(std::string_view s) : s_(s) {}

    Result<Token> next() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
        Token t;
        t.pos = i_;
        if (i_ >= s_.size()) return t;
        const char c = s_[i_];
        if (is_digit(c)) return number(t);
        if (c == '"') return string(t);
        if (is_name_start(c)) {
            std::size_t j = i_ + 1;
            while (j < s_.size() && (is_name_start(s_[j]) || is_digit(s_[j]))) ++j;
            t.text = s_.substr(i_, j - i_);
            i_ = j;
            t.kind = t.text == "true" ? Tok::True : t.text == "false" ? Tok::False : Tok::Name;
            return t;
        }
        auto two = [&](char second, Tok pair, Tok single) {
            if (i_ + 1 < s_.size() && s_[i_ + 1] == second) {
                i_ += 2;
                return pair;
            }
            ++i_;
            return single;
        };
        switch (c) {
            case '(': t.kind = Tok::LParen; ++i_; return t;
            case ')': t.kind = Tok::RParen; ++i_; return t;
            case ',': t.kind = Tok::Comma; ++i_; return t;
            case ';': t.kind = Tok::Semi; ++i_; return t;
            case '+': t.kind = Tok::Plus; ++i_; return t;
            case '-': t.kind = Tok::Minus; ++i_; return t;
            case '*': t.kind = Tok::Star; ++i_; return t;
            case '/': t.kind = Tok::Slash; ++i_; return t;
            case '%': t.kind = Tok::Percent; ++i_; return t;
            case '^': t.kind = Tok::Caret; ++i_; return t;
            case '!': t.kind = two('=', Tok::NotEq, Tok::Bang); return t;
            case '<': t.kind = two('=', Tok::Le, Tok::Lt); return t;
            case '>': t.kind = two('=', Tok::Ge, Tok::Gt); return t;
            case '=':
                if (i_ + 1 < s_.size() && s_[i_ + 1] == '=') {
                    t.kind = Tok::EqEq;
                    i_ += 2;
                    return t;
                }
                break;
            case '&':
                if (i_ + 1 < s_.size() && s_[i_ + 1] == '&') {
                    t.kind = Tok::AndAnd;
                    i_ += 2;
                    return t;
                }
                break;
            case '|':
                if (i_ + 1 < s_.size() && s_[i_ + 1] == '|') {
                    t.kind = Tok::OrOr;
                    i_ += 2;
                    return t;
                }
                break;
            default: break;
        }
        return err(fmt::format("unexpected character '{}' at position {}", printable(c), i_));
    }

private:
    static std::string printable(char c) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) return fmt::format("\\x{:02X}", u);
        return std::string(1, c);
    }

    Result<Token> number(Token& t) {
        std::size_t j = i_;
        while (j < s_.size() && is_digit(s_[j])) ++j;
        if (j + 1 < s_.size() && s_[j] == '.' && is_digit(s_[j + 1])) {
            ++j;
            while (j < s_.size() && is_digit(s_[j])) ++j;
        }
        if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
            std::size_t k = j + 1;
            if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
            if (k >= s_.size() || !is_digit(s_[k]))
                return err(fmt::format("malformed number at position {}", i_));
            while (k < s_.size() && is_digit(s_[k])) ++k;
            j = k;
        }
        if (j < s_.size() && (is_name_start(s_[j]) || s_[j] == '.'))
            return err(fmt::format("malformed number at position {}", i_));
        t.kind = Tok::Number;
        t.text = s_.substr(i_, j - i_);
        i_ = j;
        return t;
    }

    Result<Token> string(Token& t) {
        std::size_t j = i_ + 1;
        for (;;) {
            if (j >= s_.size()) return err(fmt::format("unterminated string at position {}", i_));
            const char c = s_[j];
            if (c == '"') break;
            if (c == '\\') {
                // Only these two escapes exist: a spliced model string keeps the
                // JSON escapes of its quotes and backslashes and nothing else.
                if (j + 1 >= s_.size()) return err(fmt::format("unterminated string at position {}", i_));
                const char e = s_[j + 1];
                if (e != '"' && e != '\\')
                    return err(fmt::format("unsupported escape '\\{}' in string at position {}", printable(e), j));
                t.str += e;
                j += 2;
                continue;
            }
            t.str += c;
            ++j;
        }
        t.kind = Tok::String;
        i_ = j + 1;
        return t;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// ---------------------------------------------------------------------------
// Parser

// A validated decimal text (no '+', a digit first) as the nearest double.
// Past the double range it is infinity; below it, zero or the subnormal
// value, which from_chars reports as out of range and strtod gives.
std::optional<double> decimal_to_double(std::string_view text) {
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ptr != text.data() + text.size()) return std::nullopt;
    if (r.ec == std::errc()) return d;
    if (r.ec != std::errc::result_out_of_range) return std::nullopt;
    const std::string copy(text);  // strtod needs the terminator
    return std::strtod(copy.c_str(), nullptr);
}

Result<Value> number_value(std::string_view text) {
    const bool is_int = text.find_first_of(".eE") == std::string_view::npos;
    if (is_int) {
        std::int64_t i = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), i);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Value::integer(i);
        // Past 64 bits an integer is read as a float, as the model reads it.
    }
    auto d = decimal_to_double(text);
    if (!d) return err(fmt::format("malformed number '{}'", text));
    return Value::number(*d);
}

class Parser {
public:
    explicit Parser(std::string_view text) : lex_(text) {}

    Result<std::unique_ptr<Program::Tree>> parse() {
        tree_ = std::make_unique<Program::Tree>();
        if (auto s = advance(); !s) return err(s.error());
        auto root = chain();
        if (!root) return err(root.error());
        if (tok_.kind != Tok::End) return err(unexpected());
        tree_->root = *root;
        return std::move(tree_);
    }

private:
    using Idx = Result<std::int32_t>;

    Status advance() {
        auto t = lex_.next();
        if (!t) return err(t.error());
        tok_ = std::move(*t);
        return {};
    }

    std::string unexpected() const {
        if (tok_.kind == Tok::End) return "unexpected end of expression";
        return fmt::format("unexpected token at position {}", tok_.pos);
    }

    Idx add(Node n) {
        std::uint32_t d = 0;
        if (n.a >= 0) d = std::max(d, tree_->nodes[static_cast<std::size_t>(n.a)].depth);
        if (n.b >= 0) d = std::max(d, tree_->nodes[static_cast<std::size_t>(n.b)].depth);
        for (auto i : n.items)
            if (i >= 0) d = std::max(d, tree_->nodes[static_cast<std::size_t>(i)].depth);
        n.depth = d + 1;
        if (n.depth > kMaxDepth) return err(std::string("expression nested too deeply"));
        tree_->nodes.push_back(std::move(n));
        return static_cast<std::int32_t>(tree_->nodes.size() - 1);
    }

    Idx binary(Kind k, Op op, std::int32_t a, std::int32_t b) {
        Node n;
        n.kind = k;
        n.op = op;
        n.a = a;
        n.b = b;
        return add(std::move(n));
    }

    bool starts_operand() const {
        switch (tok_.kind) {
            case Tok::Number: case Tok::String: case Tok::Name: case Tok::True: case Tok::False:
            case Tok::LParen: case Tok::Minus: case Tok::Bang: return true;
            default: return false;
        }
    }

    // chain := [tuple] (';' [tuple])*
    Idx chain() {
        std::int32_t first = -1;
        if (starts_operand()) {
            auto t = tuple();
            if (!t) return t;
            first = *t;
        }
        if (tok_.kind != Tok::Semi) return first;
        Node n;
        n.kind = Kind::Chain;
        n.items.push_back(first);
        while (tok_.kind == Tok::Semi) {
            if (auto s = advance(); !s) return err(s.error());
            std::int32_t next = -1;
            if (starts_operand()) {
                auto t = tuple();
                if (!t) return t;
                next = *t;
            }
            n.items.push_back(next);
        }
        return add(std::move(n));
    }

    // tuple := or (',' or)*
    Idx tuple() {
        auto first = logic_or();
        if (!first || tok_.kind != Tok::Comma) return first;
        Node n;
        n.kind = Kind::Tuple;
        n.items.push_back(*first);
        while (tok_.kind == Tok::Comma) {
            if (auto s = advance(); !s) return err(s.error());
            auto e = logic_or();
            if (!e) return e;
            n.items.push_back(*e);
        }
        return add(std::move(n));
    }

    Idx logic_or() {
        auto left = logic_and();
        while (left && tok_.kind == Tok::OrOr) {
            if (auto s = advance(); !s) return err(s.error());
            auto right = logic_and();
            if (!right) return right;
            left = binary(Kind::Or, Op::Add, *left, *right);
        }
        return left;
    }

    Idx logic_and() {
        auto left = compare();
        while (left && tok_.kind == Tok::AndAnd) {
            if (auto s = advance(); !s) return err(s.error());
            auto right = compare();
            if (!right) return right;
            left = binary(Kind::And, Op::Add, *left, *right);
        }
        return left;
    }

    Idx compare() {
        auto left = additive();
        for (;;) {
            if (!left) return left;
            Op op;
            switch (tok_.kind) {
                case Tok::EqEq: op = Op::Eq; break;
                case Tok::NotEq: op = Op::Ne; break;
                case Tok::Lt: op = Op::Lt; break;
                case Tok::Le: op = Op::Le; break;
                case Tok::Gt: op = Op::Gt; break;
                case Tok::Ge: op = Op::Ge; break;
                default: return left;
            }
            if (auto s = advance(); !s) return err(s.error());
            auto right = additive();
            if (!right) return right;
            left = binary(Kind::Binary, op, *left, *right);
        }
    }

    Idx additive() {
        auto left = multiplicative();
        while (left && (tok_.kind == Tok::Plus || tok_.kind == Tok::Minus)) {
            const Op op = tok_.kind == Tok::Plus ? Op::Add : Op::Sub;
            if (auto s = advance(); !s) return err(s.error());
            auto right = multiplicative();
            if (!right) return right;
            left = binary(Kind::Binary, op, *left, *right);
        }
        return left;
    }

    Idx multiplicative() {
        auto left = unary();
        while (left && (tok_.kind == Tok::Star || tok_.kind == Tok::Slash || tok_.kind == Tok::Percent)) {
            const Op op = tok_.kind == Tok::Star ? Op::Mul : tok_.kind == Tok::Slash ? Op::Div : Op::Mod;
            if (auto s = advance(); !s) return err(s.error());
            auto right = unary();
            if (!right) return right;
            left = binary(Kind::Binary, op, *left, *right);
        }
        return left;
    }

    struct Nest {
        explicit Nest(std::size_t& d) : depth(d) { ++depth; }
        ~Nest() { --depth; }
        std::size_t& depth;
    };

    Idx unary() {
        Nest nest(depth_);
        if (depth_ > kMaxDepth) return err(std::string("expression nested too deeply"));
        if (tok_.kind == Tok::Bang || tok_.kind == Tok::Minus) {
            const bool neg = tok_.kind == Tok::Minus;
            if (auto s = advance(); !s) return err(s.error());
            if (neg && tok_.kind == Tok::Number) {
                // A negative literal is one number, so the smallest integer reads back.
                const std::string text = "-" + std::string(tok_.text);
                auto v = number_value(text);
                if (!v) return err(v.error());
                if (auto s = advance(); !s) return err(s.error());
                if (tok_.kind != Tok::Caret) {
                    Node n;
                    n.literal = std::move(*v);
                    return add(std::move(n));
                }
                // -2^2 is -(2^2): undo the fold.
                auto positive = number_value(text.substr(1));
                Node lit;
                lit.literal = std::move(*positive);
                auto base = add(std::move(lit));
                if (!base) return base;
                auto p = power_tail(*base);
                if (!p) return p;
                return binary(Kind::Neg, Op::Add, *p, -1);
            }
            auto operand = unary();
            if (!operand) return operand;
            return binary(neg ? Kind::Neg : Kind::Not, Op::Add, *operand, -1);
        }
        auto base = primary();
        if (!base) return base;
        return power_tail(*base);
    }

    // base ['^' unary]: right-associative, binds tighter than a prefix operator.
    Idx power_tail(std::int32_t base) {
        if (tok_.kind != Tok::Caret) return base;
        if (auto s = advance(); !s) return err(s.error());
        auto exponent = unary();
        if (!exponent) return exponent;
        return binary(Kind::Binary, Op::Pow, base, *exponent);
    }

    Idx primary() {
        switch (tok_.kind) {
            case Tok::Number: {
                auto v = number_value(tok_.text);
                if (!v) return err(v.error());
                Node n;
                n.literal = std::move(*v);
                if (auto s = advance(); !s) return err(s.error());
                return add(std::move(n));
            }
            case Tok::String: {
                Node n;
                n.literal = Value::text(std::move(tok_.str));
                if (auto s = advance(); !s) return err(s.error());
                return add(std::move(n));
            }
            case Tok::True:
            case Tok::False: {
                Node n;
                n.literal = Value::boolean(tok_.kind == Tok::True);
                if (auto s = advance(); !s) return err(s.error());
                return add(std::move(n));
            }
            case Tok::Name: {
                std::string name(tok_.text);
                const std::size_t pos = tok_.pos;
                if (auto s = advance(); !s) return err(s.error());
                if (tok_.kind != Tok::LParen)
                    return err(fmt::format("unknown name '{}' at position {}", name, pos));
                auto arg = parenthesised();
                if (!arg) return arg;
                Node n;
                n.kind = Kind::Call;
                n.name = std::move(name);
                n.a = *arg;
                return add(std::move(n));
            }
            case Tok::LParen: {
                auto inner = parenthesised();
                if (!inner) return inner;
                if (*inner >= 0) return inner;
                return add(Node{});  // "()" is the empty value
            }
            default: return err(unexpected());
        }
    }

    // '(' [tuple] ')'; -1 for nothing inside.
    Idx parenthesised() {
        if (auto s = advance(); !s) return err(s.error());
        std::int32_t inner = -1;
        if (tok_.kind != Tok::RParen) {
            auto t = tuple();
            if (!t) return t;
            inner = *t;
        }
        if (tok_.kind != Tok::RParen) return err(unexpected());
        if (auto s = advance(); !s) return err(s.error());
        return inner;
    }

    Lexer lex_;
    Token tok_;
    std::unique_ptr<Program::Tree> tree_;
    std::size_t depth_ = 0;
};

// ---------------------------------------------------------------------------
// Evaluation

using Res = Result<Value>;

std::string overflow(Op op, std::int64_t a, std::int64_t b) {
    return fmt::format("integer overflow in {} {} {}", a, op_text(op), b);
}

double as_double(const Value& v) { return v.as_int() ? static_cast<double>(*v.as_int()) : *v.as_float(); }
bool is_number(const Value& v) { return v.as_int() || v.as_float(); }

Res arithmetic(Op op, const Value& a, const Value& b) {
    if (op == Op::Add && a.as_string() && b.as_string()) return Value::text(*a.as_string() + *b.as_string());
    if (!is_number(a) || !is_number(b)) {
        const Value& bad = is_number(a) ? b : a;
        return err(expected_error(op == Op::Add ? "a number or a string" : "a number", bad));
    }
    if (op == Op::Pow) return Value::number(std::pow(as_double(a), as_double(b)));
    if (a.as_int() && b.as_int()) {
        const std::int64_t x = *a.as_int(), y = *b.as_int();
        std::int64_t r = 0;
        switch (op) {
            case Op::Add:
                if (__builtin_add_overflow(x, y, &r)) return err(overflow(op, x, y));
                return Value::integer(r);
            case Op::Sub:
                if (__builtin_sub_overflow(x, y, &r)) return err(overflow(op, x, y));
                return Value::integer(r);
            case Op::Mul:
                if (__builtin_mul_overflow(x, y, &r)) return err(overflow(op, x, y));
                return Value::integer(r);
            case Op::Div:
                if (y == 0) return err(std::string("division by zero"));
                if (x == std::numeric_limits<std::int64_t>::min() && y == -1) return err(overflow(op, x, y));
                return Value::integer(x / y);
            case Op::Mod:
                if (y == 0) return err(std::string("division by zero"));
                if (y == -1) return Value::integer(0);
                return Value::integer(x % y);
            default: break;
        }
    }
    const double x = as_double(a), y = as_double(b);
    switch (op) {
        case Op::Add: return Value::number(x + y);
        case Op::Sub: return Value::number(x - y);
        case Op::Mul: return Value::number(x * y);
        case Op::Div:
            if (y == 0) return err(std::string("division by zero"));
            return Value::number(x / y);
        case Op::Mod:
            if (y == 0) return err(std::string("division by zero"));
            return Value::number(std::fmod(x, y));
        default: return Value::number(0);
    }
}

Res comparison(Op op, const Value& a, const Value& b) {
    if (op == Op::Eq) return Value::boolean(a == b);
    if (op == Op::Ne) return Value::boolean(!(a == b));
    int c = 0;  // -1, 0, 1; 2 when unordered (NaN)
    if (a.as_int() && b.as_int()) {
        c = *a.as_int() < *b.as_int() ? -1 : *a.as_int() > *b.as_int() ? 1 : 0;
    } else if (is_number(a) && is_number(b)) {
        const double x = as_double(a), y = as_double(b);
        c = x < y ? -1 : x > y ? 1 : x == y ? 0 : 2;
    } else if (a.as_string() && b.as_string()) {
        const int r = a.as_string()->compare(*b.as_string());
        c = r < 0 ? -1 : r > 0 ? 1 : 0;
    } else {
        const Value& bad = (is_number(a) || a.as_string()) ? b : a;
        return err(expected_error("two numbers or two strings", bad));
    }
    if (c == 2) return Value::boolean(false);
    switch (op) {
        case Op::Lt: return Value::boolean(c < 0);
        case Op::Le: return Value::boolean(c <= 0);
        case Op::Gt: return Value::boolean(c > 0);
        default: return Value::boolean(c >= 0);
    }
}

Res builtin(std::string_view name, const Value& arg, bool* found) {
    *found = true;
    if (name == "min" || name == "max") {
        const bool is_min = name == "min";
        const Tuple single{arg};
        const Tuple& items = arg.as_tuple() ? *arg.as_tuple() : single;
        if (items.empty()) return err(expected_error("at least one number", arg));
        Value best;
        for (const auto& v : items) {
            if (!is_number(v)) return err(expected_error("a number", v));
            if (best.empty()) {
                best = v;
                continue;
            }
            auto less = comparison(Op::Lt, v, best);
            auto more = comparison(Op::Gt, v, best);
            if ((is_min && *less->as_bool()) || (!is_min && *more->as_bool())) best = v;
        }
        return best;
    }
    if (name == "abs") {
        if (const auto* i = arg.as_int()) {
            if (*i == std::numeric_limits<std::int64_t>::min()) return err(fmt::format("integer overflow in abs({})", *i));
            return Value::integer(*i < 0 ? -*i : *i);
        }
        if (const auto* d = arg.as_float()) return Value::number(std::fabs(*d));
        return err(expected_error("a number", arg));
    }
    if (name == "floor" || name == "ceil" || name == "round") {
        if (arg.as_int()) return arg;
        const auto* d = arg.as_float();
        if (!d) return err(expected_error("a number", arg));
        return Value::number(name == "floor" ? std::floor(*d) : name == "ceil" ? std::ceil(*d) : std::round(*d));
    }
    *found = false;
    return Value{};
}

class Runner {
public:
    Runner(const Program::Tree& t, Env& env) : t_(t), env_(env) {}

    Res eval(std::int32_t idx) {
        if (idx < 0) return Value{};
        const Node& n = t_.nodes[static_cast<std::size_t>(idx)];
        switch (n.kind) {
            case Kind::Literal: return n.literal;
            case Kind::Tuple: {
                Tuple items;
                items.reserve(n.items.size());
                for (auto i : n.items) {
                    auto v = eval(i);
                    if (!v) return v;
                    items.push_back(std::move(*v));
                }
                return Value::tuple(std::move(items));
            }
            case Kind::Chain: {
                Value last;
                for (auto i : n.items) {
                    auto v = eval(i);
                    if (!v) return v;
                    last = std::move(*v);
                }
                return last;
            }
            case Kind::Call: {
                auto arg = eval(n.a);
                if (!arg) return arg;
                if (auto r = env_.call(n.name, *arg)) return std::move(*r);
                bool found = false;
                auto r = builtin(n.name, *arg, &found);
                if (!found) return err(fmt::format("unknown function '{}'", n.name));
                return r;
            }
            case Kind::Neg: {
                auto v = eval(n.a);
                if (!v) return v;
                if (const auto* i = v->as_int()) {
                    if (*i == std::numeric_limits<std::int64_t>::min()) return err(fmt::format("integer overflow in -({})", *i));
                    return Value::integer(-*i);
                }
                if (const auto* d = v->as_float()) return Value::number(-*d);
                return err(expected_error("a number", *v));
            }
            case Kind::Not: {
                auto v = eval(n.a);
                if (!v) return v;
                if (const auto* b = v->as_bool()) return Value::boolean(!*b);
                return err(expected_error("a boolean", *v));
            }
            case Kind::And:
            case Kind::Or: {
                auto left = eval(n.a);
                if (!left) return left;
                const bool* l = left->as_bool();
                if (!l) return err(expected_error("a boolean", *left));
                if (n.kind == Kind::And ? !*l : *l) return Value::boolean(*l);
                auto right = eval(n.b);
                if (!right) return right;
                const bool* r = right->as_bool();
                if (!r) return err(expected_error("a boolean", *right));
                return Value::boolean(*r);
            }
            case Kind::Binary: {
                auto left = eval(n.a);
                if (!left) return left;
                auto right = eval(n.b);
                if (!right) return right;
                if (n.op >= Op::Eq) return comparison(n.op, *left, *right);
                return arithmetic(n.op, *left, *right);
            }
        }
        return Value{};
    }

private:
    const Program::Tree& t_;
    Env& env_;
};

}  // namespace

Program::Program(std::unique_ptr<Tree> tree) : tree_(std::move(tree)) {}
Program::Program(Program&&) noexcept = default;
Program& Program::operator=(Program&&) noexcept = default;
Program::~Program() = default;

Result<Program> Program::parse(std::string_view text) {
    auto tree = Parser(text).parse();
    if (!tree) return err(tree.error());
    return Program(std::move(*tree));
}

Result<Value> Program::run(Env& env) const {
    Runner r(*tree_, env);
    return r.eval(tree_->root);
}

Result<Value> evaluate(std::string_view text, Env& env) {
    auto p = Program::parse(text);
    if (!p) return err(p.error());
    return p->run(env);
}

Result<double> parse_f64(std::string_view text) {
    if (text.empty()) return err(std::string("cannot parse float from empty string"));
    const std::string invalid = "invalid float literal";
    std::string_view body = text;
    bool neg = false;
    if (body[0] == '+' || body[0] == '-') {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    auto lower_is = [&](std::string_view word) {
        if (body.size() != word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i)
            if ((body[i] | 0x20) != word[i]) return false;
        return true;
    };
    if (lower_is("inf") || lower_is("infinity"))
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (lower_is("nan")) return std::numeric_limits<double>::quiet_NaN();
    // digits [. digits] [e [sign] digits], with at least one digit before the exponent
    std::size_t i = 0, mantissa_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return err(invalid);
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return err(invalid);
    }
    if (i != body.size()) return err(invalid);
    // from_chars wants at least one digit before a '.'.
    std::string buf;
    if (body[0] == '.') buf = "0";
    buf.append(body);
    if (buf.back() == '.') buf += '0';
    auto d = decimal_to_double(buf);
    if (!d) return err(invalid);
    return neg ? -*d : *d;
}

}  // namespace tavik::rules::expr
