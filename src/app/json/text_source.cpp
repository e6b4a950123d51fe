// The text reader. Messages and the positions they carry follow one rule: an
// error about what was just consumed points at the last consumed byte, an error
// about what comes next points at the byte looked at (columns count bytes,
// column 0 is the start of a line).
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/hex.hpp"
#include "foundation/utf8.hpp"
#include "json/record.hpp"

namespace tavik::json {

namespace {
// Reasons for a syntax error, without a place: the thrower picks the position by calling error or
// peek_error. The Eof codes tell what was open when the text ran out, so `[1` gives EofList while
// `[1,` gives EofValue.
enum class Code : std::uint8_t {
    EofValue,
    EofObject,
    EofList,
    EofString,
    Trailing,
    ExpectedValue,
    ExpectedColon,
    ExpectedObjectCommaOrEnd,
    ExpectedListCommaOrEnd,
    ExpectedIdent,
    KeyMustBeString,
    InvalidEscape,
    InvalidNumber,
    OutOfRange,
    ControlChar,
    LoneSurrogate,
    EndOfHexEscape,
    InvalidCodePoint,
    TrailingComma,
    Recursion,
};

// There is no default case, so a compiler that warns about unhandled enumerators can point at a
// code added without text. The empty string is reached only by a value outside the enum.
const char* code_text(Code c) {
    switch (c) {
        case Code::EofValue: return "EOF while parsing a value";
        case Code::EofObject: return "EOF while parsing an object";
        case Code::EofList: return "EOF while parsing a list";
        case Code::EofString: return "EOF while parsing a string";
        case Code::Trailing: return "trailing characters";
        case Code::ExpectedValue: return "expected value";
        case Code::ExpectedColon: return "expected `:`";
        case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
        case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
        case Code::ExpectedIdent: return "expected ident";
        case Code::KeyMustBeString: return "key must be a string";
        case Code::InvalidEscape: return "invalid escape";
        case Code::InvalidNumber: return "invalid number";
        case Code::OutOfRange: return "number out of range";
        case Code::ControlChar: return "control character (\\u0000-\\u001F) found while parsing a string";
        case Code::LoneSurrogate: return "lone leading surrogate in hex escape";
        case Code::EndOfHexEscape: return "unexpected end of hex escape";
        case Code::InvalidCodePoint: return "invalid unicode code point";
        case Code::TrailingComma: return "trailing comma";
        case Code::Recursion: return "recursion limit exceeded";
    }
    return "";
}

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
}  // namespace

// The grammar behind TextSource, kept as static functions that work on the source's cursor idx_
// over the n_ bytes at p_. There are two ways through it: value builds a whole tree by recursion,
// while the typed readers below step through containers with begin, next_element or next_key, and
// an end call. Both share seq_next, map_next and the depth counter. Failures leave by throwing
// ReadError.
struct TextParser {
    using T = TextSource;

    static void position_at(const T& t, std::size_t i, ReadError& e) {
        const void* nl = i ? ::memrchr(t.p_, '\n', i) : nullptr;
        const std::size_t sol = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - t.p_) + 1 : 0;
        std::size_t line = 1;
        // Counts the newlines up to the line start. It scans from the beginning of the text, a
        // cost paid only when an error gets its position.
        for (const char* q = t.p_; q < t.p_ + sol;) {
            const void* f = std::memchr(q, '\n', static_cast<std::size_t>(t.p_ + sol - q));
            if (!f) break;
            ++line;
            q = static_cast<const char*>(f) + 1;
        }
        e.positioned = true;
        e.line = line;
        e.column = i - sol;
    }
    // idx_ is already past the consumed byte, so it serves unchanged as the offset. A caller must
    // therefore advance over the offending byte before calling this.
    [[noreturn]] static void error(const T& t, Code c) {
        ReadError e{code_text(c)};
        position_at(t, t.idx_, e);
        throw e;
    }
    // The byte looked at is not consumed yet, hence the extra one. At the end of the text there is
    // no such byte, and the offset is clamped to n_.
    [[noreturn]] static void peek_error(const T& t, Code c) {
        ReadError e{code_text(c)};
        position_at(t, t.idx_ + 1 < t.n_ ? t.idx_ + 1 : t.n_, e);
        throw e;
    }

    // The end is -1, which no byte can equal because bytes are widened through unsigned char.
    static int peek(const T& t) { return t.idx_ < t.n_ ? static_cast<unsigned char>(t.p_[t.idx_]) : -1; }
    // Here the end reads as 0, the same as a real NUL byte. That suits tests for digits, signs or
    // `e`; where the end needs its own message, peek must be used.
    static int peek_or_null(const T& t) { return t.idx_ < t.n_ ? static_cast<unsigned char>(t.p_[t.idx_]) : 0; }
    // Does not advance at the end, so idx_ never passes n_.
    static int next(T& t) { return t.idx_ < t.n_ ? static_cast<unsigned char>(t.p_[t.idx_++]) : -1; }
    static int next_or_null(T& t) { return t.idx_ < t.n_ ? static_cast<unsigned char>(t.p_[t.idx_++]) : 0; }

    // Skips whitespace and returns the next byte without consuming it, or -1 at the end. Callers
    // rely on idx_ standing exactly on the returned byte.
    static int ws(T& t) {
        while (t.idx_ < t.n_) {
            const char c = t.p_[t.idx_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++t.idx_;
        }
        return -1;
    }

    // Matches the tail of a literal whose first letter the caller has consumed. The wrong byte is
    // consumed too, so `nulx` reports column 4. What follows the literal is not looked at; the
    // next structural check refuses `nullx`.
    static void ident(T& t, const char* rest) {
        for (; *rest; ++rest) {
            const int c = next(t);
            if (c < 0) error(t, Code::EofValue);
            if (c != *rest) error(t, Code::ExpectedIdent);
        }
    }

    // ---- numbers ----
    static Number finish_float(T& t, std::size_t start) {
        // strtod needs a terminating NUL, and the text is a slice that may go on after the number.
        // Up to 63 characters fit on the stack with their NUL; longer numbers use a string.
        char small[64];
        std::string big;
        const std::size_t len = t.idx_ - start;
        const char* z;
        if (len < sizeof small) {
            std::memcpy(small, t.p_ + start, len);
            small[len] = 0;
            z = small;
        } else {
            big.assign(t.p_ + start, len);
            z = big.c_str();
        }
        const double d = std::strtod(z, nullptr);
        // Only overflow is refused: `1e400` becomes infinity and fails, while a number too small
        // for a double, such as `1e-400`, is accepted as whatever strtod returns for it.
        if (d == HUGE_VAL || d == -HUGE_VAL) error(t, Code::OutOfRange);
        Number n;
        n.kind = Number::F64;
        n.f = d;
        return n;
    }
    // Takes one optional sign and then at least one digit. The first digit goes through next, so
    // `1ex` fails at the x and `1e` as an unexpected end.
    static Number exponent(T& t, std::size_t start) {
        ++t.idx_;  // e or E
        const int s = peek_or_null(t);
        if (s == '+' || s == '-') ++t.idx_;
        const int c = next(t);
        if (c < 0) error(t, Code::EofValue);
        if (!is_digit(c)) error(t, Code::InvalidNumber);
        while (is_digit(peek_or_null(t))) ++t.idx_;
        return finish_float(t, start);
    }
    static Number decimal(T& t, std::size_t start) {
        ++t.idx_;  // '.'
        bool any = false;
        while (is_digit(peek_or_null(t))) {
            ++t.idx_;
            any = true;
        }
        // At least one digit must follow the point. The byte in its place is only looked at, so
        // the error for `1.x` points at the x.
        if (!any) peek_error(t, peek(t) < 0 ? Code::EofValue : Code::InvalidNumber);
        const int c = peek_or_null(t);
        if (c == 'e' || c == 'E') return exponent(t, start);
        return finish_float(t, start);
    }
    // Picks the number's kind once the integer digits are read. sig is the magnitude without its
    // sign, and start is kept so that a fraction or exponent can convert the whole text again
    // instead of continuing from sig.
    static Number after_integer(T& t, bool positive, std::uint64_t sig, std::size_t start) {
        const int c = peek_or_null(t);
        if (c == '.') return decimal(t, start);
        if (c == 'e' || c == 'E') return exponent(t, start);
        Number n;
        if (positive) {
            n.kind = Number::U64;
            n.u = sig;
        } else if (sig == 0 || sig > (std::uint64_t{1} << 63)) {
            // "-0" and negatives beyond 64 bits are floating point.
            n.kind = Number::F64;
            n.f = -static_cast<double>(sig);
        } else {
            n.kind = Number::I64;
            // The magnitude 2^63 has no positive int64 counterpart to negate, so
            // `-9223372036854775808` is mapped to INT64_MIN directly. Smaller ones fit, as `-5`
            // does with sig 5.
            n.i = sig == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(sig);
        }
        return n;
    }
    // At the first digit; a '-' (positive false) is consumed already.
    static Number integer(T& t, bool positive) {
        // Steps back over the consumed '-', so that the text handed to strtod keeps its sign.
        const std::size_t start = positive ? t.idx_ : t.idx_ - 1;
        const int c = next(t);
        if (c < 0) error(t, Code::EofValue);
        if (c == '0') {
            // A leading zero must stand alone: `01` fails at the 1, while `0`, `0.5` and `0e1` go
            // on.
            if (is_digit(peek_or_null(t))) peek_error(t, Code::InvalidNumber);
            return after_integer(t, positive, 0, start);
        }
        if (c < '1' || c > '9') error(t, Code::InvalidNumber);
        std::uint64_t sig = static_cast<std::uint64_t>(c - '0');
        for (;;) {
            const int d = peek_or_null(t);
            if (!is_digit(d)) return after_integer(t, positive, sig, start);
            const auto digit = static_cast<std::uint64_t>(d - '0');
            // Tests sig * 10 + digit for overflow without computing it. With sig
            // 1844674407370955161, digit 5 passes and gives exactly UINT64_MAX; with digit 6 the
            // bound drops to 1844674407370955160 and the number becomes a double. The digit is not
            // consumed yet, so the loop below takes it with the rest.
            if (sig > (UINT64_MAX - digit) / 10) {
                // Too long for 64 bits: the rest is read as a double.
                while (is_digit(peek_or_null(t))) ++t.idx_;
                const int e = peek_or_null(t);
                if (e == '.') return decimal(t, start);
                if (e == 'e' || e == 'E') return exponent(t, start);
                return finish_float(t, start);
            }
            ++t.idx_;
            sig = sig * 10 + digit;
        }
    }

    // ---- strings ----
    static unsigned hex_escape(T& t) {
        if (t.n_ - t.idx_ < 4) {
            t.idx_ = t.n_;
            error(t, Code::EofString);
        }
        unsigned v = 0;
        bool ok = true;
        // A bad digit does not stop the loop: all four bytes are consumed first, so the error
        // points at the fourth one wherever the bad digit is.
        for (int k = 0; k < 4; ++k) {
            const int d = hex_digit_value(t.p_[t.idx_ + static_cast<std::size_t>(k)]);
            v <<= 4;
            if (d >= 0) v |= static_cast<unsigned>(d);
            else ok = false;
        }
        t.idx_ += 4;
        if (!ok) error(t, Code::InvalidEscape);
        return v;
    }
    // Appends the character of one escape; the backslash is already consumed. Since error does not
    // return, the cases that call it do not fall into the next.
    static void escape(T& t, std::string& out) {
        const int c = next(t);
        switch (c) {
            case -1: error(t, Code::EofString);
            case '"': out += '"'; return;
            case '\\': out += '\\'; return;
            case '/': out += '/'; return;
            case 'b': out += '\b'; return;
            case 'f': out += '\f'; return;
            case 'n': out += '\n'; return;
            case 'r': out += '\r'; return;
            case 't': out += '\t'; return;
            case 'u': break;
            default: error(t, Code::InvalidEscape);
        }
        const unsigned n = hex_escape(t);
        if (n >= 0xDC00 && n <= 0xDFFF) error(t, Code::LoneSurrogate);
        if (n < 0xD800 || n > 0xDBFF) {
            utf8::append(out, n);
            return;
        }
        // Looked at before next, because next would return -1 at the end and the text running out
        // would be reported as a wrong byte.
        if (peek(t) < 0) error(t, Code::EofString);
        if (next(t) != '\\') error(t, Code::EndOfHexEscape);
        if (peek(t) < 0) error(t, Code::EofString);
        if (next(t) != 'u') error(t, Code::EndOfHexEscape);
        const unsigned n2 = hex_escape(t);
        if (n2 < 0xDC00 || n2 > 0xDFFF) error(t, Code::LoneSurrogate);
        utf8::append(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    }
    // Finds the end of a run that can be copied as it stands: the index of the next quote,
    // backslash or control byte, or n_. The unsigned cast matters, since with a signed char the
    // bytes from 0x80 up would compare below 0x20 and stop the run.
    static std::size_t scan(const T& t, std::size_t i) {
        const char* p = t.p_;
        while (i < t.n_) {
            const auto c = static_cast<unsigned char>(p[i]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i;
        }
        return i;
    }
    // After the opening quote.
    static void string(T& t, std::string& out) {
        out.clear();
        bool bad = false;
        std::size_t start = t.idx_;
        for (;;) {
            const std::size_t i = scan(t, t.idx_);
            t.idx_ = i;
            if (i == t.n_) error(t, Code::EofString);
            const char c = t.p_[i];
            if (c == '"' || c == '\\') {
                // Checking each run by itself is enough: the bytes that end a run are ASCII and
                // cannot lie inside a multi-byte sequence, so a sequence cut short by an escape is
                // invalid in its own run. The result is only remembered here; a bad escape,
                // control byte or missing quote later in the string is reported in its place.
                if (!bad && !utf8_valid(std::string_view(t.p_ + start, i - start))) bad = true;
                out.append(t.p_ + start, i - start);
                t.idx_ = i + 1;
                if (c == '"') {
                    // The cursor is past the closing quote by now, so the error points there and
                    // not at the invalid bytes.
                    if (bad) error(t, Code::InvalidCodePoint);
                    return;
                }
                escape(t, out);
                // The next run begins after the escape, whose decoded text is already in out.
                start = t.idx_;
                continue;
            }
            // The control byte is consumed first so that the error points at it.
            t.idx_ = i + 1;
            error(t, Code::ControlChar);
        }
    }
    static void ignore_string(T& t) {
        bool bad = false;
        std::size_t start = t.idx_;
        for (;;) {
            const std::size_t i = scan(t, t.idx_);
            t.idx_ = i;
            if (i == t.n_) error(t, Code::EofString);
            const char c = t.p_[i];
            if (c != '"' && c != '\\') error(t, Code::ControlChar);
            // A skipped string is checked as a read one is (bytes that are not
            // UTF-8, a NUL after the backslash, lone surrogates): what the
            // parser refuses, no record accepts.
            if (!bad && !utf8_valid(std::string_view(t.p_ + start, i - start))) bad = true;
            t.idx_ = i + 1;
            if (c == '"') {
                if (bad) error(t, Code::InvalidCodePoint);
                return;
            }
            // An escape gives at most 4 bytes, kept inline.
            std::string scratch;
            escape(t, scratch);
            start = t.idx_;
        }
    }
    // A value nobody reads, checked without recursion, so that the nesting of
    // an ignored member never matters. Its scalars pass the same checks as read
    // ones (a number beyond a double, a string that is not UTF-8): what a read
    // member refuses, no record accepts in a skipped one.
    static void ignore(T& t) {
        // Brackets of the containers around the current one, one character for each level. The
        // innermost open container is held in enclosing or frame instead, so the string stays
        // empty until a second level opens.
        std::string stack;
        // The opening bracket of the container that the value about to be read belongs to, or 0 at
        // the top level.
        char enclosing = 0;
        for (;;) {
            const int c = ws(t);
            char frame = 0;
            switch (c) {
                case -1: peek_error(t, Code::EofValue);
                case 'n': ++t.idx_; ident(t, "ull"); break;
                case 't': ++t.idx_; ident(t, "rue"); break;
                case 'f': ++t.idx_; ident(t, "alse"); break;
                case '-': ++t.idx_; (void)integer(t, false); break;
                case '"': ++t.idx_; ignore_string(t); break;
                case '[':
                case '{':
                    // A container inside another saves the outer one. For `[1,{"a":2}]` the brace
                    // pushes '['; after the 2, '}' closes the object, '[' is popped, and ']' then
                    // finds the stack empty and ends the skip.
                    if (enclosing) stack += enclosing;
                    enclosing = 0;
                    ++t.idx_;
                    frame = static_cast<char>(c);
                    break;
                default:
                    if (!is_digit(c)) peek_error(t, Code::ExpectedValue);
                    (void)integer(t, true);
            }
            bool accept_comma;
            if (frame) {
                // Right after an opening bracket no comma may come, but the closing bracket may,
                // which lets empty containers through.
                accept_comma = false;
            } else if (enclosing) {
                frame = enclosing;
                enclosing = 0;
                accept_comma = true;
            } else if (!stack.empty()) {
                frame = stack.back();
                stack.pop_back();
                accept_comma = true;
            } else {
                return;
            }
            // Closes as many containers as end here, leaving the loop when another element or
            // member must follow. A comma goes straight on to that next item, so `[1,]` fails at
            // the bracket with "expected value".
            for (;;) {
                const int d = ws(t);
                if (d == ',' && accept_comma) {
                    ++t.idx_;
                    break;
                }
                if (!((d == ']' && frame == '[') || (d == '}' && frame == '{'))) {
                    if (d < 0) peek_error(t, frame == '[' ? Code::EofList : Code::EofObject);
                    if (accept_comma)
                        peek_error(t, frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd);
                    // Only reached just after an opening bracket: the byte starts the first
                    // element or key and is judged by the code that reads it.
                    break;
                }
                ++t.idx_;
                if (stack.empty()) return;
                frame = stack.back();
                stack.pop_back();
                accept_comma = true;
            }
            // In an object the key and colon are consumed here, so the outer loop sees only
            // values.
            if (frame == '{') {
                const int k = ws(t);
                if (k < 0) peek_error(t, Code::EofValue);
                if (k != '"') peek_error(t, Code::KeyMustBeString);
                ++t.idx_;
                ignore_string(t);
                const int col = ws(t);
                if (col < 0) peek_error(t, Code::EofObject);
                if (col != ':') peek_error(t, Code::ExpectedColon);
                ++t.idx_;
            }
            enclosing = frame;
        }
    }

    // The value found where exp was expected: consume it if it is a scalar and
    // fail with "invalid type".
    [[noreturn]] static void invalid_type(T& t, const Expected& exp) {
        std::string what;
        switch (peek_or_null(t)) {
            case 'n': ++t.idx_; ident(t, "ull"); what = "null"; break;
            case 't': ++t.idx_; ident(t, "rue"); what = "boolean `true`"; break;
            case 'f': ++t.idx_; ident(t, "alse"); what = "boolean `false`"; break;
            case '-': ++t.idx_; what = describe(integer(t, false)); break;
            case '"': ++t.idx_; string(t, t.scratch_); what = describe_string(t.scratch_); break;
            case '[': what = "sequence"; break;
            case '{': what = "map"; break;
            default:
                if (!is_digit(peek_or_null(t))) peek_error(t, Code::ExpectedValue);
                what = describe(integer(t, true));
        }
        ReadError e{msg_invalid_type(what, exp)};
        position_at(t, t.idx_, e);
        throw e;
    }

    // ---- containers ----
    static void enter(T& t) {
        if (--t.depth_left_ == 0) peek_error(t, Code::Recursion);
        ++t.idx_;
    }
    // Moves to the next element: true leaves the cursor on its first byte, false leaves the
    // closing bracket for seq_end. first must be true for a new container and is cleared at its
    // first element; from then on a comma is required. A leading comma, as in `[,1]`, passes here
    // and is refused by the reader of the element.
    static bool seq_next(T& t, bool& first) {
        int c = ws(t);
        if (c == ']') return false;
        if (c == ',' && !first) {
            ++t.idx_;
            c = ws(t);
        } else if (c >= 0) {
            if (!first) peek_error(t, Code::ExpectedListCommaOrEnd);
            first = false;
        } else {
            peek_error(t, Code::EofList);
        }
        // A bracket seen here comes after a comma, since the one that ends the list returned
        // above.
        if (c == ']') peek_error(t, Code::TrailingComma);
        if (c < 0) peek_error(t, Code::EofValue);
        return true;
    }
    // Works as seq_next does, but also reads the key into the caller's buffer. On true the colon
    // is still to come, so colon must run before the value is read.
    static bool map_next(T& t, bool& first, std::string& key) {
        int c = ws(t);
        if (c == '}') return false;
        if (c == ',' && !first) {
            ++t.idx_;
            c = ws(t);
        } else if (c >= 0) {
            if (!first) peek_error(t, Code::ExpectedObjectCommaOrEnd);
            first = false;
        } else {
            peek_error(t, Code::EofObject);
        }
        if (c == '"') {
            ++t.idx_;
            string(t, key);
            return true;
        }
        if (c == '}') peek_error(t, Code::TrailingComma);
        if (c < 0) peek_error(t, Code::EofValue);
        peek_error(t, Code::KeyMustBeString);
    }
    static void colon(T& t) {
        const int c = ws(t);
        if (c == ':') {
            ++t.idx_;
            return;
        }
        peek_error(t, c < 0 ? Code::EofObject : Code::ExpectedColon);
    }
    // Consumes the closing bracket. A caller may stop before the elements run out; then a comma
    // followed by more gives "trailing characters" at the next element, and a comma followed by
    // the bracket gives "trailing comma".
    static void seq_end(T& t) {
        const int c = ws(t);
        if (c == ']') {
            ++t.idx_;
            return;
        }
        if (c == ',') {
            ++t.idx_;
            peek_error(t, ws(t) == ']' ? Code::TrailingComma : Code::Trailing);
        }
        peek_error(t, c < 0 ? Code::EofList : Code::Trailing);
    }
    static void map_end(T& t) {
        const int c = ws(t);
        if (c == '}') {
            ++t.idx_;
            return;
        }
        // Any comma counts as a trailing one here, without a look at what follows it.
        peek_error(t, c == ',' ? Code::TrailingComma : c < 0 ? Code::EofObject : Code::Trailing);
    }

    static Value number_value(const Number& n) {
        if (n.kind == Number::U64) return Value(n.u);
        if (n.kind == Number::I64) return Value(n.i);
        return Value(n.f);
    }

    // Builds the tree by recursion, one call for each nested value. The budget taken in enter
    // bounds the stack, which ignore does not need because it keeps its own.
    static Value value(T& t) {
        const int c = ws(t);
        switch (c) {
            case -1: peek_error(t, Code::EofValue);
            case 'n': ++t.idx_; ident(t, "ull"); return Value(nullptr);
            case 't': ++t.idx_; ident(t, "rue"); return Value(true);
            case 'f': ++t.idx_; ident(t, "alse"); return Value(false);
            case '-': ++t.idx_; return number_value(integer(t, false));
            case '"': {
                ++t.idx_;
                Value v(Value::value_t::string);
                // Decodes straight into the string held by the value, which saves a copy.
                string(t, v.get_ref<std::string&>());
                return v;
            }
            case '[': {
                enter(t);
                Value v(Value::value_t::array);
                auto& a = v.get_ref<Value::array_t&>();
                bool first = true;
                while (seq_next(t, first)) a.push_back(value(t));
                // The level is returned once the elements are done. seq_next stopped at the
                // bracket, so seq_end only has to consume it.
                ++t.depth_left_;
                seq_end(t);
                return v;
            }
            case '{': {
                enter(t);
                Value v(Value::value_t::object);
                auto& o = v.get_ref<Value::object_t&>();
                bool first = true;
                std::string key;
                while (map_next(t, first, key)) {
                    colon(t);
                    Value member = value(t);
                    // The last duplicate wins: `{"a":1,"a":2}` yields 2. The moved-from key can be
                    // used again because string clears it before writing.
                    o.insert_or_assign(std::move(key), std::move(member));
                }
                ++t.depth_left_;
                map_end(t);
                return v;
            }
            default:
                if (!is_digit(c)) peek_error(t, Code::ExpectedValue);
                return number_value(integer(t, true));
        }
    }

    // Per nesting level: has the open container given no element yet?
    static bool first(const T& t) {
        const auto level = static_cast<unsigned>(kMaxDepth - t.depth_left_);
        return (t.first_[level / 64] >> (level % 64)) & 1U;
    }
    static void set_first(T& t, bool v) {
        const auto level = static_cast<unsigned>(kMaxDepth - t.depth_left_);
        const std::uint64_t bit = std::uint64_t{1} << (level % 64);
        if (v) t.first_[level / 64] |= bit;
        else t.first_[level / 64] &= ~bit;
    }
    // enter must run first, because it changes the level that set_first writes to. The bit is set
    // each time, since an earlier container at the same depth has usually cleared it.
    static void begin(T& t) {
        enter(t);
        set_first(t, true);
    }
};

using P = TextParser;

// The first letter decides the result, and ident then insists on the rest of the word. Anything
// else ends in invalid_type, which does not return.
bool TextSource::read_bool() {
    const int c = P::ws(*this);
    if (c < 0) P::peek_error(*this, Code::EofValue);
    if (c == 't' || c == 'f') {
        ++idx_;
        P::ident(*this, c == 't' ? "rue" : "alse");
        return c == 't';
    }
    P::invalid_type(*this, Expected{"a boolean"});
}

Number TextSource::read_number(const Expected& exp) {
    const int c = P::ws(*this);
    if (c < 0) P::peek_error(*this, Code::EofValue);
    if (c == '-') {
        ++idx_;
        return P::integer(*this, false);
    }
    if (is_digit(c)) return P::integer(*this, true);
    P::invalid_type(*this, exp);
}

void TextSource::read_string(std::string& out, const Expected& exp) {
    const int c = P::ws(*this);
    if (c < 0) P::peek_error(*this, Code::EofValue);
    if (c != '"') P::invalid_type(*this, exp);
    ++idx_;
    P::string(*this, out);
}

// False means that another value, or the end, comes next, and only whitespace was consumed, so the
// caller can go on to read it. An 'n' commits to null: `nope` throws instead of returning false.
bool TextSource::read_null() {
    if (P::ws(*this) != 'n') return false;
    ++idx_;
    P::ident(*this, "ull");
    return true;
}

Value TextSource::read_any() { return P::value(*this); }

void TextSource::skip() { P::ignore(*this); }

// Returns count when nothing matches, which read_identifier tests for. With equal names the first
// index wins.
static std::size_t find_name(const char* const* names, std::size_t count, std::string_view name) {
    for (std::size_t i = 0; i < count; ++i)
        if (name == names[i]) return i;
    return count;
}

std::size_t Source::read_identifier(const char* const* names, std::size_t count) {
    std::string name;
    read_string(name, Expected{"variant identifier"});
    const std::size_t i = find_name(names, count, name);
    if (i == count) fail(msg_unknown_variant(name, names, count));
    return i;
}

// Accepts a variant as a plain string or as an object with one member whose value is null: `"a"`
// and `{"a":null}` give the same index. Any other value in the object is an invalid type, and a
// second member is refused.
std::size_t TextSource::read_variant(const char* const* names, std::size_t count) {
    const int c = P::ws(*this);
    if (c == '"') return read_identifier(names, count);
    if (c == '{') {
        P::enter(*this);
        const std::size_t i = read_identifier(names, count);
        P::colon(*this);
        const int u = P::ws(*this);
        if (u < 0) P::peek_error(*this, Code::EofValue);
        if (u != 'n') P::invalid_type(*this, Expected{"unit"});
        ++idx_;
        P::ident(*this, "ull");
        // Gives back the level taken by enter; this path closes the object itself and does not use
        // end_map.
        ++depth_left_;
        const int e = P::ws(*this);
        if (e == '}') {
            ++idx_;
            return i;
        }
        P::error(*this, e < 0 ? Code::EofObject : Code::ExpectedValue);
    }
    P::peek_error(*this, c < 0 ? Code::EofValue : Code::ExpectedValue);
}

// A record may come as a list or as an object. The returned shape tells the caller whether to step
// with next_element and end_seq, or with next_key, value_follows and end_map.
Source::Shape TextSource::begin_struct(const Expected& exp) {
    const int c = P::ws(*this);
    if (c < 0) P::peek_error(*this, Code::EofValue);
    if (c != '[' && c != '{') P::invalid_type(*this, exp);
    P::begin(*this);
    return c == '[' ? Shape::Seq : Shape::Map;
}

void TextSource::begin_seq(const Expected& exp) {
    const int c = P::ws(*this);
    if (c < 0) P::peek_error(*this, Code::EofValue);
    if (c != '[') P::invalid_type(*this, exp);
    P::begin(*this);
}

void TextSource::begin_map(const Expected& exp) {
    const int c = P::ws(*this);
    if (c < 0) P::peek_error(*this, Code::EofValue);
    if (c != '{') P::invalid_type(*this, exp);
    P::begin(*this);
}

// The flag is loaded and stored around seq_next because other containers may be opened and closed
// between two calls. They must be ended by then, or the bit of the wrong level is read.
bool TextSource::next_element() {
    bool f = P::first(*this);
    const bool more = P::seq_next(*this, f);
    P::set_first(*this, f);
    return more;
}

bool TextSource::next_key(std::string& key) {
    bool f = P::first(*this);
    const bool more = P::map_next(*this, f, key);
    P::set_first(*this, f);
    return more;
}

void TextSource::value_follows() { P::colon(*this); }

// The level goes back before the bracket is checked, so it is returned even when seq_end throws.
// end_map keeps the same order.
void TextSource::end_seq() {
    ++depth_left_;
    P::seq_end(*this);
}

void TextSource::end_map() {
    ++depth_left_;
    P::map_end(*this);
}

// Gives a position to an error raised without one, and leaves an error that has one alone. For
// `{"a":1}` with a required field absent, end_map consumes the brace and the error lands on column
// 7.
void TextSource::abandon(Shape shape, ReadError& e) {
    if (e.positioned) return;
    // The container's end is still looked for, as far as it goes, before the
    // position is taken: a missing field points at the closing brace.
    try {
        if (shape == Shape::Seq) end_seq();
        else end_map();
    } catch (const ReadError&) {
    }
    place(e);
}

// Only whitespace may follow the top-level value; `1 2` fails at the 2.
void TextSource::finish() {
    if (P::ws(*this) >= 0) P::peek_error(*this, Code::Trailing);
}

void TextSource::place(ReadError& e) const { P::position_at(*this, idx_, e); }

// Reads exactly one value and turns a ReadError into an error result. Other exceptions, such as a
// failed allocation, pass through to the caller.
Result<Value> parse(std::string_view text) {
    TextSource src(text);
    try {
        Value v = src.read_any();
        src.finish();
        return v;
    } catch (const ReadError& e) {
        return err(e.text());
    }
}

}  // namespace tavik::json
