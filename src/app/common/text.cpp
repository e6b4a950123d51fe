#include "common/text.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

// Header-only UTF-8 stepping shared with the JSON writer.
#include "foundation/utf8.hpp"

namespace tavik {
namespace {
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

std::size_t unicode_space_before(std::string_view s) {
    if (s.empty()) return 0;
    const char c = s.back();
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (std::string_view sp : kWideSpaces)
        if (s.ends_with(sp)) return sp.size();
    return 0;
}
}  // namespace

std::size_t unicode_space_at(std::string_view s) {
    if (s.empty()) return 0;
    const char c = s.front();
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (std::string_view sp : kWideSpaces)
        if (s.starts_with(sp)) return sp.size();
    return 0;
}

std::string_view trim_space(std::string_view s) {
    while (std::size_t n = unicode_space_at(s)) s.remove_prefix(n);
    while (std::size_t n = unicode_space_before(s)) s.remove_suffix(n);
    return s;
}

bool has_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (unicode_space_at(s.substr(i))) return true;
    return false;
}

std::vector<std::string_view> split_space(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0, start = 0;
    bool in_word = false;
    while (i < s.size()) {
        if (std::size_t n = unicode_space_at(s.substr(i))) {
            if (in_word) words.push_back(s.substr(start, i - start));
            in_word = false;
            i += n;
        } else {
            if (!in_word) start = i;
            in_word = true;
            ++i;
        }
    }
    if (in_word) words.push_back(s.substr(start));
    return words;
}

std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    while (!s.empty()) {
        std::size_t nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return lines;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (p[i] < 0x80) {
            out += static_cast<char>(p[i++]);
            continue;
        }
        std::size_t len = 0;
        if (utf8::step(p + i, bytes.size() - i, len))
            out.append(bytes.substr(i, len));
        else
            out += "\uFFFD";
        i += len;
    }
    return out;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
    if (text.empty() || text.size() >= 16) return std::nullopt;
    std::array<std::uint8_t, 4> out{};
    std::size_t pos = 0;
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        const std::size_t len = pos - start;
        if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
        out[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return out;
}

std::string ipv4_text(std::uint32_t a) {
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

bool is_ipv6(std::string_view text) {
    if (text.empty() || text.size() > 45) return false;
    // inet_pton also takes an embedded dotted IPv4 tail; it refuses zones,
    // brackets and white space, as the standard text form does.
    char buf[46];
    text.copy(buf, text.size());
    buf[text.size()] = '\0';
    unsigned char addr[16];
    return ::inet_pton(AF_INET6, buf, addr) == 1;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace tavik
