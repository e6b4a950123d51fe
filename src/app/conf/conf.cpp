#include "conf/conf.hpp"

#include <fmt/format.h>

#include "common/file_util.hpp"

namespace tavik {

namespace {
bool is_blank(std::string_view s) {
    // ASCII white space and the Unicode spaces a text editor may leave behind.
    static constexpr std::string_view kSpaces[] = {
        "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
        "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    while (!s.empty()) {
        const char c = s.front();
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            s.remove_prefix(1);
            continue;
        }
        bool found = false;
        for (std::string_view sp : kSpaces) {
            if (s.starts_with(sp)) {
                s.remove_prefix(sp.size());
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}
}  // namespace

Result<Conf> parse_conf(std::string_view text) { return json::from_text<Conf>(text); }

Result<Conf> load_conf_from(const std::string& path) {
    auto text = read_file(path);
    if (!text.ok()) return err(fmt::format("[app] Failed to read configuration file: {}: {}", path, text.error()));
    if (!json::utf8_valid(*text))
        return err(fmt::format("[app] Failed to read configuration file: {}: stream did not contain valid UTF-8", path));
    return parse_conf(*text);
}

Result<Conf> load_conf() { return load_conf_from(kConfFile); }

std::string effective_firmware_directory(const Conf& conf) {
    return is_blank(conf.firmware_directory) ? std::string(".") : conf.firmware_directory;
}

}  // namespace tavik
