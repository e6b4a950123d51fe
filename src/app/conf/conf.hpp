#pragma once
// "conf.json": where the program's own files and the settings files of outside
// services lie. Read once at start-up; a change takes effect at the next start.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/record.hpp"

namespace tavik {

struct Conf {
    std::string ui_root;
    std::string data_file;
    std::string user_file;
    std::string firmware_directory;
    std::string update_url;
    std::string netd_file;
    std::string chrony_file = "chrony.conf";
    std::string audit_file = "audit.jsonl";  // empty: no audit log
    std::uint64_t audit_max_size = 2097152;
    std::uint32_t audit_max_files = 3;
    std::string persist_dir = "persist";
};

// Declaration order decides which missing member is named first and the
// positions of the array form.
constexpr auto json_record(const Conf*) {
    namespace j = json;
    return j::record("Conf",                                                       //
                     j::field<&Conf::ui_root>("uiRoot"),                            //
                     j::field<&Conf::data_file>("dataFile"),                        //
                     j::field<&Conf::user_file>("userFile"),                        //
                     j::field<&Conf::firmware_directory>("firmwareDirectory"),      //
                     j::field<&Conf::update_url>("updateUrl", j::kDefault),         //
                     j::field<&Conf::netd_file>("netdFile"),                        //
                     j::field<&Conf::chrony_file>("chronyFile", j::kDefault),       //
                     j::field<&Conf::audit_file>("auditFile", j::kDefault),         //
                     j::field<&Conf::audit_max_size>("auditMaxSize", j::kDefault),  //
                     j::field<&Conf::audit_max_files>("auditMaxFiles", j::kDefault),
                     j::field<&Conf::persist_dir>("persistDir", j::kDefault));
}

inline constexpr const char* kConfFile = "conf.json";

// Reads "conf.json" from the working directory. Errors: "[app] Failed to read
// configuration file: conf.json: {os error text}" when the file cannot be read,
// else the reader's message with its line and column.
Result<Conf> load_conf();
// The same for another file (tests); the message names that path.
Result<Conf> load_conf_from(const std::string& path);
Result<Conf> parse_conf(std::string_view text);

// The firmware directory to use: "." when the setting is empty or only blanks.
std::string effective_firmware_directory(const Conf& conf);

}  // namespace tavik
