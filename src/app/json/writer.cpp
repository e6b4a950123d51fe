#include <charconv>
#include <cmath>
#include <cstring>

#include "foundation/hex.hpp"
#include "foundation/utf8.hpp"
#include "json/json.hpp"

namespace tavik::json {

// Shortest round-trip digits laid out the way the rest of the system has always
// printed doubles: plain decimals for exponents -5 < e <= 16 (always with a
// fraction, "1.0"), else "1e20" / "1.5e-7".
void append_shortest(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    if (std::signbit(v)) out += '-';
    if (v == 0) {
        out += "0.0";
        return;
    }
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    // buf: d[.ddd]e(+|-)xx
    char digits[24];
    int len = 0;
    const char* p = buf;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') digits[len++] = *p;
    int exp10 = 0;
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp10);
    const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
    const int k = kk - len;
    if (k >= 0 && kk <= 16) {
        out.append(digits, static_cast<std::size_t>(len));
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits + kk, static_cast<std::size_t>(len - kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, static_cast<std::size_t>(len));
    } else {
        out += digits[0];
        if (len > 1) {
            out += '.';
            out.append(digits + 1, static_cast<std::size_t>(len - 1));
        }
        out += 'e';
        char e[8];
        const auto er = std::to_chars(e, e + sizeof e, kk - 1);
        out.append(e, er.ptr);
    }
}

void append_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    append_shortest(out, v);
}

std::string format_double(double v) {
    std::string s;
    append_double(s, v);
    return s;
}

void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c >= 0x80) {
            std::size_t len;
            if (utf8::step(p + i, n - i, len)) {
                i += len;
                continue;
            }
            out.append(s.data() + start, i - start);
            out += "\xEF\xBF\xBD";
            i += len;
            start = i;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(s.data() + start, i - start);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                hex_append(out, c, HexCase::Lower);
        }
        ++i;
        start = i;
    }
    out.append(s.data() + start, n - start);
    out += '"';
}

namespace {
template <class J>
void scalar(std::string& out, const J& v) {
    char buf[24];
    switch (v.type()) {
        case J::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
        case J::value_t::number_unsigned: {
            const auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::uint64_t>());
            out.append(buf, r.ptr);
            return;
        }
        case J::value_t::number_integer: {
            const auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::int64_t>());
            out.append(buf, r.ptr);
            return;
        }
        case J::value_t::number_float: append_double(out, v.template get<double>()); return;
        case J::value_t::string: append_quoted(out, v.template get_ref<const std::string&>()); return;
        default: out += "null"; return;
    }
}

template <class J>
void compact(std::string& out, const J& v) {
    if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : v.template get_ref<const typename J::array_t&>()) {
            if (!first) out += ',';
            first = false;
            compact(out, e);
        }
        out += ']';
    } else if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [k, e] : v.template get_ref<const typename J::object_t&>()) {
            if (!first) out += ',';
            first = false;
            append_quoted(out, k);
            out += ':';
            compact(out, e);
        }
        out += '}';
    } else {
        scalar(out, v);
    }
}

void newline(std::string& out, int indent) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

template <class J>
void pretty(std::string& out, const J& v, int indent) {
    if (v.is_array()) {
        const auto& a = v.template get_ref<const typename J::array_t&>();
        if (a.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& e : a) {
            if (!first) out += ',';
            first = false;
            newline(out, indent + 1);
            pretty(out, e, indent + 1);
        }
        newline(out, indent);
        out += ']';
    } else if (v.is_object()) {
        const auto& o = v.template get_ref<const typename J::object_t&>();
        if (o.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& [k, e] : o) {
            if (!first) out += ',';
            first = false;
            newline(out, indent + 1);
            append_quoted(out, k);
            out += ": ";
            pretty(out, e, indent + 1);
        }
        newline(out, indent);
        out += '}';
    } else {
        scalar(out, v);
    }
}

template <class To, class From>
To convert(const From& v) {
    switch (v.type()) {
        case From::value_t::array: {
            To a(To::value_t::array);
            auto& dst = a.template get_ref<typename To::array_t&>();
            for (const auto& e : v.template get_ref<const typename From::array_t&>()) dst.push_back(convert<To>(e));
            return a;
        }
        case From::value_t::object: {
            To o(To::value_t::object);
            for (const auto& [k, e] : v.template get_ref<const typename From::object_t&>()) o[k] = convert<To>(e);
            return o;
        }
        case From::value_t::boolean: return To(v.template get<bool>());
        case From::value_t::number_unsigned: return To(v.template get<std::uint64_t>());
        case From::value_t::number_integer: return To(v.template get<std::int64_t>());
        case From::value_t::number_float: return To(v.template get<double>());
        case From::value_t::string: return To(v.template get_ref<const std::string&>());
        default: return To(nullptr);
    }
}
}  // namespace

void append_compact(std::string& out, const Value& v) { compact(out, v); }

std::string to_compact(const Value& v) {
    std::string s;
    compact(s, v);
    return s;
}
std::string to_compact(const OrderedValue& v) {
    std::string s;
    compact(s, v);
    return s;
}
std::string to_pretty(const Value& v) {
    std::string s;
    pretty(s, v, 0);
    return s;
}
std::string to_pretty(const OrderedValue& v) {
    std::string s;
    pretty(s, v, 0);
    return s;
}


Value to_model(const OrderedValue& v) { return convert<Value>(v); }
OrderedValue to_ordered(const Value& v) { return convert<OrderedValue>(v); }

}  // namespace tavik::json
