#include "json.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

namespace pindset {
namespace {

// States.
enum : int {
    S_GO = 0, S_OK, S_OB, S_KE, S_CO, S_VA, S_AR, S_ST, S_ES, S_U1, S_U2, S_U3, S_U4, S_MI, S_ZE,
    S_IN, S_FR, S_E1, S_E2, S_E3, S_T1, S_T2, S_T3, S_F1, S_F2, S_F3, S_F4, S_N1, S_N2, S_N3,
    kStates
};
// Actions (negative, so they never collide with a state).
enum : int {
    A_REFUSE = -1, A_COLON = -2, A_COMMA = -3, A_CLOSE_STRING = -4, A_OPEN_ARRAY = -5,
    A_CLOSE_ARRAY = -6, A_OPEN_OBJECT = -7, A_CLOSE_OBJECT = -8, A_CLOSE_EMPTY_OBJECT = -9
};
// Byte classes.
enum : int {
    C_SPACE = 0, C_WHITE, C_LCURB, C_RCURB, C_LSQRB, C_RSQRB, C_COLON, C_COMMA, C_QUOTE, C_BACKS,
    C_SLASH, C_PLUS, C_MINUS, C_POINT, C_ZERO, C_DIGIT, C_LOW_A, C_LOW_B, C_LOW_C, C_LOW_D, C_LOW_E,
    C_LOW_F, C_LOW_L, C_LOW_N, C_LOW_R, C_LOW_S, C_LOW_T, C_LOW_U, C_ABCDF, C_E, C_ETC, C_EOT,
    kClasses
};

using Table = std::array<std::array<signed char, kClasses>, kStates>;

constexpr void value_start(Table& t, int s) {
    t[s][C_LCURB] = A_OPEN_OBJECT;
    t[s][C_LSQRB] = A_OPEN_ARRAY;
    t[s][C_QUOTE] = S_ST;
    t[s][C_PLUS] = S_MI;
    t[s][C_MINUS] = S_MI;
    t[s][C_ZERO] = S_ZE;
    t[s][C_DIGIT] = S_IN;
    t[s][C_LOW_F] = S_F1;
    t[s][C_LOW_N] = S_N1;
    t[s][C_LOW_T] = S_T1;
}

constexpr void white(Table& t, int s, int next) {
    t[s][C_SPACE] = static_cast<signed char>(next);
    t[s][C_WHITE] = static_cast<signed char>(next);
}

// What may follow a finished number (or any value, for the done state).
constexpr void value_end(Table& t, int s) {
    white(t, s, S_OK);
    t[s][C_EOT] = S_OK;
    t[s][C_RCURB] = A_CLOSE_OBJECT;
    t[s][C_RSQRB] = A_CLOSE_ARRAY;
    t[s][C_COMMA] = A_COMMA;
}

constexpr void hex_digits(Table& t, int s, int next) {
    for (int c : {C_ZERO, C_DIGIT, C_LOW_A, C_LOW_B, C_LOW_C, C_LOW_D, C_LOW_E, C_LOW_F, C_ABCDF, C_E})
        t[s][c] = static_cast<signed char>(next);
}

constexpr Table make_table() {
    Table t{};
    for (auto& row : t)
        for (auto& cell : row) cell = A_REFUSE;
    white(t, S_GO, S_GO);
    value_start(t, S_GO);
    value_end(t, S_OK);
    white(t, S_OB, S_OB);
    t[S_OB][C_RCURB] = A_CLOSE_EMPTY_OBJECT;
    t[S_OB][C_QUOTE] = S_ST;
    white(t, S_KE, S_KE);
    t[S_KE][C_QUOTE] = S_ST;
    white(t, S_CO, S_CO);
    t[S_CO][C_COLON] = A_COLON;
    white(t, S_VA, S_VA);
    value_start(t, S_VA);
    white(t, S_AR, S_AR);
    value_start(t, S_AR);
    t[S_AR][C_RSQRB] = A_CLOSE_ARRAY;
    for (int c = 0; c < kClasses; ++c)
        if (c != C_WHITE && c != C_EOT) t[S_ST][c] = S_ST;
    t[S_ST][C_QUOTE] = A_CLOSE_STRING;
    t[S_ST][C_BACKS] = S_ES;
    for (int c : {C_QUOTE, C_BACKS, C_SLASH, C_LOW_B, C_LOW_F, C_LOW_N, C_LOW_R, C_LOW_T}) t[S_ES][c] = S_ST;
    t[S_ES][C_LOW_U] = S_U1;
    hex_digits(t, S_U1, S_U2);
    hex_digits(t, S_U2, S_U3);
    hex_digits(t, S_U3, S_U4);
    hex_digits(t, S_U4, S_ST);
    t[S_MI][C_ZERO] = S_ZE;
    t[S_MI][C_DIGIT] = S_IN;
    value_end(t, S_ZE);
    t[S_ZE][C_POINT] = S_FR;
    value_end(t, S_IN);
    t[S_IN][C_POINT] = S_FR;
    t[S_IN][C_ZERO] = S_IN;
    t[S_IN][C_DIGIT] = S_IN;
    t[S_IN][C_LOW_E] = S_E1;
    t[S_IN][C_E] = S_E1;
    value_end(t, S_FR);
    t[S_FR][C_ZERO] = S_FR;
    t[S_FR][C_DIGIT] = S_FR;
    t[S_FR][C_LOW_E] = S_E1;
    t[S_FR][C_E] = S_E1;
    t[S_E1][C_PLUS] = S_E2;
    t[S_E1][C_MINUS] = S_E2;
    t[S_E1][C_ZERO] = S_E3;
    t[S_E1][C_DIGIT] = S_E3;
    t[S_E2][C_ZERO] = S_E3;
    t[S_E2][C_DIGIT] = S_E3;
    value_end(t, S_E3);
    t[S_E3][C_ZERO] = S_E3;
    t[S_E3][C_DIGIT] = S_E3;
    t[S_T1][C_LOW_R] = S_T2;
    t[S_T2][C_LOW_U] = S_T3;
    t[S_T3][C_LOW_E] = S_OK;
    t[S_F1][C_LOW_A] = S_F2;
    t[S_F2][C_LOW_L] = S_F3;
    t[S_F3][C_LOW_S] = S_F4;
    t[S_F4][C_LOW_E] = S_OK;
    t[S_N1][C_LOW_U] = S_N2;
    t[S_N2][C_LOW_L] = S_N3;
    t[S_N3][C_LOW_L] = S_OK;
    return t;
}

constexpr Table kTransitions = make_table();

// The class of a byte, or -1 for a control byte that is refused outright.
int byte_class(unsigned char b) {
    if (b >= 0x80) return C_ETC;
    switch (b) {
    case ' ': return C_SPACE;
    case '\t': case '\n': case '\r': return C_WHITE;
    case '{': return C_LCURB;
    case '}': return C_RCURB;
    case '[': return C_LSQRB;
    case ']': return C_RSQRB;
    case ':': return C_COLON;
    case ',': return C_COMMA;
    case '"': return C_QUOTE;
    case '\\': return C_BACKS;
    case '/': return C_SLASH;
    case '+': return C_PLUS;
    case '-': return C_MINUS;
    case '.': return C_POINT;
    case '0': return C_ZERO;
    case 'a': return C_LOW_A;
    case 'b': return C_LOW_B;
    case 'c': return C_LOW_C;
    case 'd': return C_LOW_D;
    case 'e': return C_LOW_E;
    case 'f': return C_LOW_F;
    case 'l': return C_LOW_L;
    case 'n': return C_LOW_N;
    case 'r': return C_LOW_R;
    case 's': return C_LOW_S;
    case 't': return C_LOW_T;
    case 'u': return C_LOW_U;
    case 'A': case 'B': case 'C': case 'D': case 'F': return C_ABCDF;
    case 'E': return C_E;
    default: break;
    }
    if (b >= '1' && b <= '9') return C_DIGIT;
    if (b < 0x20) return -1;
    return C_ETC;
}

bool is_number(int type) { return type == kJsonInteger || type == kJsonReal; }

// The current top-level member ends at q.
void member_ends(json_checker_state& jc, const char* q) {
    jc.completed += 1;
    if (jc.member_type == kJsonNone) JSON_set_type(jc.state, jc.member_start, q, &jc.member_length, &jc.member_type);
}

void set_member(json_checker_state& jc, int type, const char* p) {
    jc.member_type = type;
    jc.member_length = static_cast<int>(p - jc.member_start + 1);
}

int refuse(json_checker_state& jc) {
    jc.state = A_REFUSE;
    return 0;
}

int close_container(json_checker_state& jc, int action, const char* p) {
    JSON_set_type(action, jc.whole_start, p, &jc.whole_length, &jc.whole_type);
    jc.state = S_OK;
    return 1;
}

int run_action(json_checker_state& jc, int action, const char* p) {
    switch (action) {
    case A_OPEN_OBJECT:
        if (!push(jc, kModeKey)) return refuse(jc);
        jc.state = S_OB;
        return 1;
    case A_OPEN_ARRAY:
        if (!push(jc, kModeArray)) return refuse(jc);
        jc.state = S_AR;
        return 1;
    case A_CLOSE_EMPTY_OBJECT:
        if (!pop(jc, kModeKey)) return refuse(jc);
        if (jc.top == 1 && jc.member_type == kJsonNone) set_member(jc, kJsonObject, p);
        return close_container(jc, action, p);
    case A_CLOSE_OBJECT:
        if (!pop(jc, kModeObject)) return refuse(jc);
        if (jc.top == 0) {
            member_ends(jc, p - 1);
        } else if (jc.top == 1) {
            jc.member_count += 1;
            if (jc.member_type == kJsonNone) set_member(jc, kJsonObject, p);
        }
        return close_container(jc, action, p);
    case A_CLOSE_ARRAY:
        if (!pop(jc, kModeArray)) return refuse(jc);
        if (jc.state != S_AR) {
            if (jc.top == 0)
                member_ends(jc, p - 1);
            else if (jc.top == 1)
                jc.member_count += 1;
        }
        if (jc.top == 1 && jc.member_type == kJsonNone) set_member(jc, kJsonArray, p);
        return close_container(jc, action, p);
    case A_CLOSE_STRING:
        if (jc.top < 0) return refuse(jc);
        switch (jc.stack[jc.top]) {
        case kModeDone:
            JSON_set_type(S_ST, jc.whole_start, p, &jc.whole_length, &jc.whole_type);
            jc.state = S_OK;
            return 1;
        case kModeKey:
            if (jc.top == 1) jc.key_length = static_cast<int>(p - jc.key_start + 1);
            jc.state = S_CO;
            return 1;
        case kModeArray:
        case kModeObject:
            if (jc.top == 1 && jc.member_type == kJsonNone) set_member(jc, kJsonString, p);
            jc.state = S_OK;
            return 1;
        default:
            return refuse(jc);
        }
    case A_COMMA:
        if (jc.top < 0) return refuse(jc);
        if (jc.stack[jc.top] == kModeObject) {
            if (!pop(jc, kModeObject) || !push(jc, kModeKey)) return refuse(jc);
            if (jc.top == 1)
                member_ends(jc, p - 1);
            else if (jc.top == 2)
                jc.member_count += 1;
            jc.state = S_KE;
            return 1;
        }
        if (jc.stack[jc.top] == kModeArray) {
            if (jc.top == 1)
                member_ends(jc, p - 1);
            else if (jc.top == 2)
                jc.member_count += 1;
            jc.state = S_VA;
            return 1;
        }
        return refuse(jc);
    case A_COLON:
        if (!pop(jc, kModeKey) || !push(jc, kModeObject)) return refuse(jc);
        jc.state = S_VA;
        return 1;
    default:
        return refuse(jc);
    }
}

void start_checker(json_checker_state& jc) {
    jc = json_checker_state{};
    jc.top = -1;
    push(jc, kModeDone);
}

// After the last byte: the end-of-text transition finishes a number that runs
// to the end of the buffer.
bool finish(json_checker_state& jc, const char* last) {
    if (jc.state < 0) return false;
    if (jc.state != S_OK) {
        int next = kTransitions[jc.state][C_EOT];
        if (next != S_OK) return false;
        JSON_set_type(jc.state, jc.whole_start, last, &jc.whole_length, &jc.whole_type);
        jc.state = S_OK;
    }
    return jc.top == 0 && jc.stack[0] == kModeDone && jc.whole_type != kJsonNone;
}

}  // namespace

int push(json_checker_state& jc, int mode) {
    if (jc.top + 1 >= kJsonStackDepth) return 0;
    jc.top += 1;
    jc.stack[jc.top] = mode;
    return 1;
}

int pop(json_checker_state& jc, int mode) {
    if (jc.top < 0 || jc.stack[jc.top] != mode) return 0;
    jc.top -= 1;
    return 1;
}

void JSON_set_type(int state_or_action, const char* first, const char* last, int* length, int* type) {
    int t = kJsonNone;
    switch (state_or_action) {
    case S_ST: t = kJsonString; break;
    case S_ZE: case S_IN: t = kJsonInteger; break;
    case S_FR: case S_E3: t = kJsonReal; break;
    case S_T3: t = kJsonTrue; break;
    case S_F4: t = kJsonFalse; break;
    case S_N3: t = kJsonNull; break;
    case A_CLOSE_EMPTY_OBJECT: case A_CLOSE_OBJECT: t = kJsonObject; break;
    case A_CLOSE_ARRAY: t = kJsonArray; break;
    default: break;
    }
    *type = t;
    *length = static_cast<int>(last - first + 1);
}

int JSON_checker_char(json_checker_state& jc, const char* p) {
    if (jc.state < 0) return 0;
    int cls = byte_class(static_cast<unsigned char>(*p));
    if (cls < 0) return refuse(jc);
    int next = kTransitions[jc.state][cls];
    if (next == A_REFUSE) return refuse(jc);

    if (jc.state == S_GO && next != S_GO) jc.whole_start = p;
    if (jc.top == 1) {
        if ((jc.state == S_OB || jc.state == S_KE) && next != jc.state) {
            jc.key_start = p;
        } else if ((jc.state == S_VA || jc.state == S_AR) && next != jc.state) {
            jc.member_start = p;
            jc.member_type = kJsonNone;
            jc.member_count = 0;
        }
    }
    if (jc.state != S_OK && next == S_OK) {
        JSON_set_type(jc.state, jc.whole_start, p, &jc.whole_length, &jc.whole_type);
        bool number = is_number(jc.whole_type);
        if (number) jc.whole_length -= 1;
        if (jc.top == 1 && (jc.stack[1] == kModeArray || jc.stack[1] == kModeObject)) {
            JSON_set_type(jc.state, jc.member_start, p, &jc.member_length, &jc.member_type);
            if (number) jc.member_length -= 1;
        }
    }
    if (next >= 0) {
        jc.state = next;
        return 1;
    }
    return run_action(jc, next, p);
}

int json_check(const char* buf, std::size_t len, json_token* out) {
    if (buf == nullptr || len == 0) return 0;
    json_checker_state jc;
    start_checker(jc);
    for (std::size_t i = 0; i < len; ++i)
        if (!JSON_checker_char(jc, buf + i)) return 0;
    if (!finish(jc, buf + len - 1)) return 0;
    if (out != nullptr) *out = json_token{jc.whole_type, jc.whole_start, jc.whole_length, jc.completed};
    return 1;
}

int json_get(const char* buf, std::size_t len, int index, json_token* key, json_token* value) {
    if (buf == nullptr || index < 0) return 0;
    json_checker_state jc;
    start_checker(jc);
    for (std::size_t i = 0; i < len; ++i) {
        if (!JSON_checker_char(jc, buf + i)) return 0;
        if (jc.member_type != kJsonNone && jc.completed == index + 1) {
            if (key != nullptr) {
                if (jc.whole_start != nullptr && *jc.whole_start == '{')
                    *key = json_token{kJsonString, jc.key_start, jc.key_length, 0};
                else
                    *key = json_token{kJsonArrayIndex, nullptr, 0, index};
            }
            if (value != nullptr) *value = json_token{jc.member_type, jc.member_start, jc.member_length, jc.member_count};
            return 1;
        }
    }
    return 0;
}

int json_isequal(const json_token& token, const char* text) {
    if (token.type != kJsonString || token.start == nullptr || text == nullptr) return 0;
    std::size_t n = std::strlen(text);
    if (static_cast<std::size_t>(token.length) != n + 2) return 0;
    return std::memcmp(token.start + 1, text, n) == 0 ? 1 : 0;
}

int json_get_value(const char* buf, std::size_t len, const char* name, json_token* value) {
    json_token whole;
    if (!json_check(buf, len, &whole) || whole.type != kJsonObject || whole.count < 1) return 0;
    for (int i = 0; i < whole.count; ++i) {
        json_token key, v;
        if (!json_get(buf, len, i, &key, &v)) return 0;
        if (json_isequal(key, name)) {
            if (value != nullptr) *value = v;
            return 1;
        }
    }
    return 0;
}

int json_value_isequal(const char* buf, std::size_t len, const char* name, const char* text) {
    json_token v;
    if (!json_get_value(buf, len, name, &v)) return 0;
    return json_isequal(v, text);
}

namespace {
// The token's text for numeric conversion: a string's content, at most 31 bytes.
bool numeric_text(const json_token& token, char (&out)[32]) {
    const char* s = token.start;
    int n = token.length;
    if (s == nullptr || n <= 0) return false;
    if (token.type == kJsonString) {
        if (n < 2) return false;
        s += 1;
        n -= 2;
    }
    if (n <= 0) return false;
    if (n > 31) n = 31;
    std::memcpy(out, s, static_cast<std::size_t>(n));
    out[n] = '\0';
    return true;
}
}  // namespace

std::int64_t json_int(const json_token& token) {
    char text[32];
    if (!numeric_text(token, text)) return 0;
    return std::strtoll(text, nullptr, 0);
}

double json_double(const json_token& token) {
    char text[32];
    if (!numeric_text(token, text)) return 0;
    return std::strtod(text, nullptr);
}

std::optional<std::string> json_strdup(const json_token& token) {
    if (token.type != kJsonString || token.start == nullptr || token.length < 2) return std::nullopt;
    return std::string(token.start + 1, static_cast<std::size_t>(token.length - 2));
}

std::optional<std::string> json_value_strdup(const char* buf, std::size_t len, const char* name) {
    json_token v;
    if (!json_get_value(buf, len, name, &v)) return std::nullopt;
    return json_strdup(v);
}

int hex_to_utf8(unsigned char byte) {
    if (byte >= '0' && byte <= '9') return byte - '0';
    if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
    if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
    return 0;
}

std::size_t json_decode_string(const char* bytes, std::size_t len, std::uint32_t* code_point) {
    if (len == 0) return 0;
    auto b = [bytes](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    std::uint32_t b0 = b(0);
    if (b0 != '\\') {
        if (b0 >= 0xC0 && b0 <= 0xDF && len >= 2) {
            *code_point = ((b0 & 0x1F) << 6) | (b(1) & 0x3F);
            return 2;
        }
        if (b0 >= 0xE0 && b0 <= 0xEF && len >= 3) {
            *code_point = ((b0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
            return 3;
        }
        if (b0 >= 0xF0 && b0 <= 0xF7 && len >= 4) {
            *code_point = ((b0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
            return 4;
        }
        *code_point = b0;
        return 1;
    }
    if (len >= 2) {
        switch (b(1)) {
        case '"': case '\\': case '/': *code_point = b(1); return 2;
        case 'b': *code_point = 0x08; return 2;
        case 'f': *code_point = 0x0C; return 2;
        case 'n': *code_point = 0x0A; return 2;
        case 'r': *code_point = 0x0D; return 2;
        case 't': *code_point = 0x09; return 2;
        case 'u':
            if (len >= 6) {
                std::uint32_t v = 0;
                for (std::size_t i = 2; i < 6; ++i)
                    v = (v << 4) | static_cast<std::uint32_t>(hex_to_utf8(static_cast<unsigned char>(bytes[i])));
                *code_point = v;
                return 6;
            }
            break;
        default: break;
        }
    }
    *code_point = '\\';
    return 1;
}

std::size_t strtojson(char* dest, const char* src, std::size_t size) {
    if (size == 0 || dest == nullptr) return 0;
    std::size_t w = 0;
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(src); s != nullptr && *s != 0; ++s) {
        char out[2];
        std::size_t n = 2;
        switch (*s) {
        case '"': out[0] = '\\'; out[1] = '"'; break;
        case '\\': out[0] = '\\'; out[1] = '\\'; break;
        case '\n': out[0] = '\\'; out[1] = 'n'; break;
        case '\r': out[0] = '\\'; out[1] = 'r'; break;
        case '\t': out[0] = '\\'; out[1] = 't'; break;
        default:
            if (*s >= 0x80) {
                out[0] = static_cast<char>(0xC0 | (*s >> 6));
                out[1] = static_cast<char>(0x80 | (*s & 0x3F));
            } else {
                out[0] = static_cast<char>(*s);
                n = 1;
            }
        }
        if (w + n >= size) break;
        std::memcpy(dest + w, out, n);
        w += n;
    }
    dest[w] = '\0';
    return w;
}

}  // namespace pindset
