/*
 * Loads settings: a file is read, checked as UTF-8 and only then parsed into a Conf, and parser
 * errors pass through without the file's path.
 */
#include "conf/conf.hpp"

#include <fmt/format.h>

#include "common/file_util.hpp"
#include "common/text.hpp"
#include "foundation/utf8.hpp"

namespace tavik {

Result<Conf> parse_conf(std::string_view text) { return json::from_text<Conf>(text); }

Result<Conf> load_conf_from(const std::string& path) {
    auto text = read_file(path);
    if (!text.ok()) return err(fmt::format("[app] Failed to read configuration file: {}: {}", path, text.error()));
    if (!utf8_valid(*text))
        return err(fmt::format("[app] Failed to read configuration file: {}: stream did not contain valid UTF-8", path));
    return parse_conf(*text);
}

Result<Conf> load_conf() { return load_conf_from(kConfFile); }

std::string effective_firmware_directory(const Conf& conf) {
    // Trimming only decides emptiness: " fw " comes back with its blanks, "   " becomes ".".
    return trim_space(conf.firmware_directory).empty() ? std::string(".") : conf.firmware_directory;
}

}  // namespace tavik
