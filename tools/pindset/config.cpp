#include "config.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <strings.h>
#include <vector>

#include <foundation/unique_fd.hpp>

namespace pindset {
namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

std::optional<std::string> word_value(const char* word) {
    static constexpr const char* kTrue[] = {"on", "high", "true", "up"};
    static constexpr const char* kFalse[] = {"off", "low", "false", "down"};
    for (const char* w : kTrue)
        if (::strcasecmp(word, w) == 0) return std::string("true");
    for (const char* w : kFalse)
        if (::strcasecmp(word, w) == 0) return std::string("false");
    return std::nullopt;
}

}  // namespace

std::string config_json_dup(const json_token& token) {
    if (token.start == nullptr || token.length <= 0) return {};
    return std::string(token.start, static_cast<std::size_t>(token.length));
}

std::optional<std::string> config_find_value(const std::string& gpio, const std::optional<std::string>& mode,
                                             const json_token* values, const char* word) {
    std::optional<std::string> value;
    if (values != nullptr && values->start != nullptr) {
        auto len = static_cast<std::size_t>(values->length);
        for (int i = 0;; ++i) {
            json_token key, v;
            if (!json_get(values->start, len, i, &key, &v)) break;
            if (json_isequal(key, word)) {
                value = config_json_dup(v);
                break;
            }
        }
    }
    if (!value) value = word_value(word);
    if (!value) return std::nullopt;
    if (mode) return R"({"command":"set","data":{"set":[{"gpios":[)" + gpio + R"(],"mode":)" + *mode +
                     R"(,"value":)" + *value + "}]}}";
    return R"({"command":"set","data":{"set":[{"gpios":[)" + gpio + R"(],"value":)" + *value + "}]}}";
}

std::optional<std::string> config_find_alias_file(int fd, const char* alias, const char* word) {
    std::vector<char> buf(kAliasFileMax);
    ssize_t n;
    do n = ::read(fd, buf.data(), buf.size());
    while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    auto len = static_cast<std::size_t>(n);

    json_token member;
    bool found = false;
    for (int i = 0;; ++i) {
        json_token key;
        if (!json_get(buf.data(), len, i, &key, &member)) break;
        if (json_isequal(key, alias)) {
            found = true;
            break;
        }
    }
    if (!found || member.type != kJsonObject) return std::nullopt;
    auto mlen = static_cast<std::size_t>(member.length);
    json_token gpio;
    if (!json_get_value(member.start, mlen, "gpio", &gpio)) return std::nullopt;
    std::optional<std::string> mode;
    json_token t;
    if (json_get_value(member.start, mlen, "mode", &t)) mode = config_json_dup(t);
    json_token values;
    bool has_values = json_get_value(member.start, mlen, "values", &values) != 0;
    return config_find_value(config_json_dup(gpio), mode, has_values ? &values : nullptr, word);
}

std::optional<std::string> config_find_alias(const std::string& directory, const char* alias, const char* word) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
    if (!dir) return std::nullopt;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string path = directory + "/" + entry->d_name;
        tavik::UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
        if (file.get() < 0) continue;
        if (auto request = config_find_alias_file(file.get(), alias, word)) return request;
    }
    return std::nullopt;
}

}  // namespace pindset
