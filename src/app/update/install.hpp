#pragma once
// Puts the stored image onto the flash: the signature check, then erase and
// write of the partition, each step in the status record. The image is never
// left as ready or written without a passed signature check.
#include <chrono>
#include <optional>
#include <string>

namespace tavik::update {

inline constexpr const char* kVerifier = "fw-verify";
inline constexpr const char* kEraser = "flash_erase";
inline constexpr const char* kWriter = "nandwrite";
inline constexpr const char* kPublicKey = "/etc/fw-verify.pub";
inline constexpr const char* kFlashPartition = "/dev/mtd2";

struct InstallLimits {
    std::chrono::milliseconds verify{std::chrono::minutes(10)};
    std::chrono::milliseconds flash{std::chrono::minutes(30)};
};

// True when an executable of that name is on PATH.
bool on_search_path(const std::string& name);

// Blocks until the install ended; run on a thread of its own.
void update_install(const std::optional<std::string>& version, const std::string& dir,
                    const InstallLimits& limits = {});

}  // namespace tavik::update
