#pragma once
// A one-pass JSON checker that finds the members of the top-level object or
// array in place. It allocates nothing while scanning: every token points into
// the caller's buffer, which need not be NUL-terminated.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pindset {

enum JsonType : int {
    kJsonNone = 0,
    kJsonNull = 1,
    kJsonFalse = 2,
    kJsonTrue = 3,
    kJsonString = 4,
    kJsonInteger = 5,
    kJsonReal = 6,
    kJsonObject = 7,
    kJsonArray = 8,
    kJsonArrayIndex = 9,
};

struct json_token {
    int type = kJsonNone;
    const char* start = nullptr;
    int length = 0;
    int count = 0;
};

inline constexpr int kJsonStackDepth = 32;

enum JsonMode : int { kModeArray = 0, kModeDone = 1, kModeKey = 2, kModeObject = 3 };

struct json_checker_state {
    int state = 0;
    int top = -1;
    int stack[kJsonStackDepth] = {};
    const char* whole_start = nullptr;
    int whole_length = 0;
    int whole_type = 0;
    const char* key_start = nullptr;
    int key_length = 0;
    const char* member_start = nullptr;
    int member_length = 0;
    int member_type = 0;
    int member_count = 0;
    int completed = 0;
};

int json_check(const char* buf, std::size_t len, json_token* out);
int json_get(const char* buf, std::size_t len, int index, json_token* key, json_token* value);
int json_get_value(const char* buf, std::size_t len, const char* name, json_token* value);
int json_isequal(const json_token& token, const char* text);
int json_value_isequal(const char* buf, std::size_t len, const char* name, const char* text);
std::int64_t json_int(const json_token& token);
double json_double(const json_token& token);
std::optional<std::string> json_strdup(const json_token& token);
std::optional<std::string> json_value_strdup(const char* buf, std::size_t len, const char* name);
std::size_t json_decode_string(const char* bytes, std::size_t len, std::uint32_t* code_point);
int hex_to_utf8(unsigned char byte);
std::size_t strtojson(char* dest, const char* src, std::size_t size);

int push(json_checker_state& jc, int mode);
int pop(json_checker_state& jc, int mode);
// Feeds the byte at p; 1 when accepted, 0 when the text is refused.
int JSON_checker_char(json_checker_state& jc, const char* p);
// Type and length of a value finished by the state or action between first and last.
void JSON_set_type(int state_or_action, const char* first, const char* last, int* length, int* type);

}  // namespace pindset
