#include "update/status.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <statra/store.hpp>

#include "common/console.hpp"
#include "common/sys_path.hpp"
#include "foundation/utf8.hpp"
#include "http/message.hpp"

namespace tavik::update {
namespace {

struct BuiltinServer {
    const char* distro;
    const char* address;
};
// The service network's plain-HTTP mirror and the maker's public server. A
// tampered image from either is refused by the signature check of the install.
constexpr BuiltinServer kBuiltinServers[] = {
    {"norvane", "http://10.20.0.1:2080"},
    {"ozmira", "http://10.20.0.1:2080"},
    {"belvond", "http://10.20.0.1:2080"},
    {"tavik-app", "https://update.tavik-controls.com"},
};



}  // namespace


void update_status_write(nlohmann::json object) {
    (void)statra::store_set(kStatusPath, std::move(object), false, statra::ChangeOrigin::system());
}

void update_status_checking() { update_status_write({{"state", "checking"}, {"message", ""}}); }

void update_status_failed(const std::string& text) {
    console_err(fmt::format("[update] failed: {}\n", text));
    update_status_write({{"state", "failed"}, {"message", text}});
}

std::string read_trimmed_file(const std::string& path) {
    std::ifstream in(path.starts_with("/") ? sys_path(path) : path, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !utf8_valid(text)) return {};
    return std::string(trim_space(text));
}

std::string read_distro() { return read_trimmed_file("/DISTRO"); }

std::optional<std::string> update_server_for_distro(std::string_view distro, std::string_view update_url) {
    std::string configured(trim_space(update_url));
    if (!configured.empty()) return configured;
    for (const auto& row : kBuiltinServers) {
        if (distro == row.distro) return std::string(row.address);
    }
    return std::nullopt;
}

std::string no_server_text(std::string_view distro) {
    return fmt::format("no update server known for this system ({})", distro);
}

}  // namespace tavik::update
