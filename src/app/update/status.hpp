#pragma once
// The update chain's shared pieces: the status record at
// "/system/status/update", the one-at-a-time flag, the update server choice
// and the small file reader every step uses.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lifecycle/install_flag.hpp"
#include "common/text.hpp"

namespace tavik::update {

// One upload or download at a time: exchanged false -> true by the handlers,
// cleared when their task ends (also when it unwinds).
inline std::atomic<bool> update_busy{false};

inline constexpr const char* kStatusPath = "/system/status/update";

// Merges the object into the status record (System origin, waits, result ignored).
void update_status_write(nlohmann::json object);
void update_status_checking();
// Prints "[update] failed: {}\n" to standard error and writes state "failed".
void update_status_failed(const std::string& text);

// Whole file as UTF-8, white space (Unicode) trimmed at both ends; empty on any
// failure. The path goes through the root prefix when it is absolute.
std::string read_trimmed_file(const std::string& path);
std::string read_distro();

// The configured address when it is not blank, else the built-in one of the
// distribution; nothing when neither gives one.
std::optional<std::string> update_server_for_distro(std::string_view distro, std::string_view update_url);
std::string no_server_text(std::string_view distro);

// Clears update_busy when it goes out of scope, so a task that unwinds or is
// dropped frees the chain for the next request.
class BusyRelease {
public:
    BusyRelease() = default;
    BusyRelease(BusyRelease&& other) noexcept : armed_(std::exchange(other.armed_, false)) {}
    BusyRelease(const BusyRelease&) = delete;
    BusyRelease& operator=(const BusyRelease&) = delete;
    BusyRelease& operator=(BusyRelease&&) = delete;
    ~BusyRelease() {
        if (armed_) update_busy.exchange(false);
    }

private:
    bool armed_ = true;
};

}  // namespace tavik::update
