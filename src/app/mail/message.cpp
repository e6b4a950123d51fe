#include "mail/message.hpp"

#include <ctime>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "foundation/base64.hpp"
#include "foundation/hex.hpp"
#include "user/codec.hpp"

namespace tavik::mail {

namespace {

constexpr std::size_t kMaxLine = 76;

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// RFC 5322 atext.
bool is_atext(unsigned char c) {
    return is_alnum(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// RFC 2045 token characters.
bool is_token_char(unsigned char c) {
    return c > 0x20 && c < 0x7F && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool valid_user_part(std::string_view s) {
    if (s.empty() || s.size() > 64 || s.front() == '.' || s.back() == '.') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '.') {
            if (s[i - 1] == '.') return false;
        } else if (!is_atext(c)) {
            return false;
        }
    }
    return true;
}

bool valid_domain(std::string_view s) {
    if (s.size() > 2 && s.front() == '[' && s.back() == ']') return parse_ipv4(s.substr(1, s.size() - 2)).has_value();
    if (s.empty() || s.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        const std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!is_alnum(static_cast<unsigned char>(c)) && c != '-') return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool is_printable_ascii(std::string_view s) {
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) return false;
    }
    return true;
}

// Bytes of one encoded word's payload, cut back so that no UTF-8 sequence is
// split between two words.
std::size_t utf8_cut(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s.size();
    std::size_t cut = max;
    for (int back = 0; back < 3 && cut > 1 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++back) --cut;
    return (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80 ? max : cut;
}

// RFC 2047 "B" encoded words, folded one per line: 39 bytes give 52 base64
// characters, so a word is 64 characters and each line stays under 78.
std::string encoded_words(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const std::size_t n = utf8_cut(text, 39);
        if (!out.empty()) out += "\r\n ";
        out += "=?utf-8?B?";
        out += base64_encode(text.substr(0, n));
        out += "?=";
        text.remove_prefix(n);
    }
    return out;
}

// A phrase or unstructured text that may stand as it is: printable ASCII, no
// text a reader would take for an encoded word, short enough for one line.
bool plain_header_text(std::string_view s, std::size_t max) {
    return s.size() <= max && is_printable_ascii(s) && s.find("=?") == std::string_view::npos;
}

std::string display_name(std::string_view name) {
    if (!plain_header_text(name, 60)) return encoded_words(name);
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// RFC 2231 / 5987 attr-char.
bool is_attr_char(unsigned char c) {
    return is_alnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Characters of one RFC 2231 segment of the file name, and how far the rest of
// a UTF-8 sequence (three continuation bytes, "%XX" each) may run past them:
// a segment line stays far below 998 characters whatever the name holds.
constexpr std::size_t kSegmentChars = 60;
constexpr std::size_t kSequenceTail = 3 * 3;

std::string disposition(std::string_view name) {
    std::string out = "Content-Disposition: attachment;\r\n ";
    if (plain_header_text(name, 60)) {
        out += "filename=\"";
        for (char c : name) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }
    std::vector<std::string> pieces(1, "utf-8''");
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        std::string enc = is_attr_char(u) ? std::string(1, c) : "%" + hex_byte(u);
        // A new segment starts inside a UTF-8 sequence only when the bytes are
        // not one: a longer run of continuation bytes than a sequence has.
        const bool continuation = (u & 0xC0) == 0x80;
        const std::size_t limit = continuation ? kSegmentChars + kSequenceTail : kSegmentChars;
        if (pieces.back().size() + enc.size() > limit) pieces.emplace_back();
        pieces.back() += enc;
    }
    if (pieces.size() == 1) return out + "filename*=" + pieces[0];
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += ";\r\n ";
        out += fmt::format("filename*{}*={}", i, pieces[i]);
    }
    return out;
}

// The body as plain 7-bit lines when it is one already, else quoted-printable.
// A body holding "=_" is always encoded: quoted-printable writes "=" as "=3D",
// so the boundary (which starts with "=_") can never appear in the part.
bool body_is_7bit(std::string_view body) {
    if (body.find("=_") != std::string_view::npos) return false;
    std::size_t line = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (c == '\n') {
            line = 0;
            continue;
        }
        if (c == '\r') {
            if (i + 1 < body.size() && body[i + 1] == '\n') continue;
            return false;
        }
        if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
        if (++line > 998) return false;
    }
    return true;
}

// The lines of the body: split at LF, a CR before the LF dropped. A body that
// ends with a line break has an empty last line, so joining the lines with
// CRLF gives back every line break the body had.
std::vector<std::string_view> body_lines(std::string_view body) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = body.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(body.substr(start));
            return lines;
        }
        std::string_view line = body.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
}

void append_quoted_printable_line(std::string& out, std::string_view line) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        const bool at_end = i + 1 == line.size();
        char enc[4] = {static_cast<char>(c), 0, 0, 0};
        std::size_t n = 1;
        if (!((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_end))) {
            enc[0] = '=';
            const std::string digits = hex_byte(c);
            enc[1] = digits[0];
            enc[2] = digits[1];
            n = 3;
        }
        if (width + n > kMaxLine - 1) {
            out += "=\r\n";
            width = 0;
        }
        out.append(enc, n);
        width += n;
    }
}

// The text part's headers and content, without a line break after the last
// line (the caller adds the one that ends the message or the part).
void append_text_part(std::string& out, std::string_view body) {
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    const bool plain = body_is_7bit(body);
    out += plain ? "Content-Transfer-Encoding: 7bit\r\n\r\n" : "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    const auto lines = body_lines(body);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += "\r\n";
        if (plain) out += lines[i];
        else append_quoted_printable_line(out, lines[i]);
    }
}

void append_base64(std::string& out, std::string_view bytes) {
    const std::string text = base64_encode(bytes);
    for (std::size_t i = 0; i < text.size(); i += kMaxLine) {
        out.append(text, i, kMaxLine);
        out += "\r\n";
    }
}

std::string random_hex(std::size_t bytes) {
    auto r = random_bytes(bytes);
    if (r) return hex_encode(*r, HexCase::Lower);
    // The random source failing must not stop a mail; the time is unique enough.
    return fmt::format("{:0{}x}", now_ms(), bytes * 2);
}

}  // namespace

std::vector<std::string> split_recipients(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find_first_of(",;", start);
        const std::string_view piece =
            trim_space(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!piece.empty()) out.emplace_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

bool valid_address(std::string_view address) {
    if (address.size() > 254) return false;
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos) return false;
    return valid_user_part(address.substr(0, at)) && valid_domain(address.substr(at + 1));
}

bool valid_mime_type(std::string_view text) {
    if (text.size() > 255) return false;
    std::size_t i = 0;
    auto token = [&] {
        const std::size_t start = i;
        while (i < text.size() && is_token_char(static_cast<unsigned char>(text[i]))) ++i;
        return i > start;
    };
    auto blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    if (!token() || i >= text.size() || text[i++] != '/' || !token()) return false;
    while (true) {
        blanks();
        if (i == text.size()) return true;
        if (text[i++] != ';') return false;
        blanks();
        if (!token() || i >= text.size() || text[i++] != '=') return false;
        if (i < text.size() && text[i] == '"') {
            ++i;
            while (i < text.size() && text[i] != '"') {
                const auto c = static_cast<unsigned char>(text[i]);
                if (c == '\\') ++i;
                else if ((c < 0x20 && c != '\t') || c >= 0x7F) return false;
                ++i;
            }
            if (i >= text.size()) return false;
            ++i;
        } else if (!token()) {
            return false;
        }
    }
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

std::string rfc5322_date(long long unix_secs) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = static_cast<std::time_t>(unix_secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday % 7], tm.tm_mday,
                       kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

MimeStamp fresh_stamp(std::string_view domain) {
    return {rfc5322_date(static_cast<long long>(now_secs())),
            fmt::format("<{}.{}@{}>", now_ms(), random_hex(12), domain), "=_tavik_" + random_hex(16)};
}

Result<std::string> write_mime(const MimeFields& f, const MimeStamp& stamp) {
    if (!valid_address(f.from)) return err("the sender address cannot go into a header");
    for (const auto& to : f.to) {
        if (!valid_address(to)) return err("a recipient address cannot go into a header");
    }
    if (f.to.empty()) return err("no recipient");
    if (has_line_break(f.from_name) || has_line_break(f.subject)) return err("line break in a header text");
    if (has_line_break(stamp.date) || has_line_break(stamp.message_id) || !valid_mime_type("a/b; b=\"" + stamp.boundary + "\"") ||
        stamp.boundary.empty() || stamp.boundary.size() > 70) {
        return err("bad message stamp");
    }
    if (f.attachment) {
        if (has_line_break(f.attachment->name) || f.attachment->name.empty()) return err("bad attachment file name");
        if (!valid_mime_type(f.attachment->content_type)) return err("bad attachment type");
    }

    std::string out;
    out.reserve(f.body.size() + (f.attachment ? f.attachment->content.size() * 4 / 3 + 1024 : 0) + 1024);
    out += "From: ";
    if (!f.from_name.empty()) out += display_name(f.from_name) + "\r\n <" + f.from + ">\r\n";
    else out += f.from + "\r\n";
    out += "To: ";
    for (std::size_t i = 0; i < f.to.size(); ++i) {
        if (i > 0) out += ",\r\n ";
        out += f.to[i];
    }
    out += "\r\nSubject: ";
    out += plain_header_text(f.subject, 68) ? f.subject : encoded_words(f.subject);
    out += "\r\nDate: " + stamp.date + "\r\nMessage-ID: " + stamp.message_id + "\r\nMIME-Version: 1.0\r\n";
    if (!f.attachment) {
        append_text_part(out, f.body);
        // SMTP needs the message to end with a line break; a lone part has no
        // delimiter to keep its last one apart.
        if (!out.ends_with("\r\n")) out += "\r\n";
        return out;
    }
    out += "Content-Type: multipart/mixed;\r\n boundary=\"" + stamp.boundary + "\"\r\n\r\n";
    out += "--" + stamp.boundary + "\r\n";
    append_text_part(out, f.body);
    // The line break before a delimiter belongs to the delimiter.
    out += "\r\n--" + stamp.boundary + "\r\n";
    out += "Content-Type: " + f.attachment->content_type + "\r\n";
    out += disposition(f.attachment->name) + "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    append_base64(out, f.attachment->content);
    out += "--" + stamp.boundary + "--\r\n";
    return out;
}

}  // namespace tavik::mail
