#include "update/install.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/sys_path.hpp"
#include "common/text.hpp"
#include "process/process.hpp"
#include "update/server.hpp"
#include "update/status.hpp"
#include "update/storage.hpp"

namespace tavik::update {
namespace {

nlohmann::json version_value(const std::optional<std::string>& version) {
    return version ? nlohmann::json(*version) : nlohmann::json(nullptr);
}

void write_state(const char* state, const std::optional<std::string>& version) {
    update_status_write({{"state", state}, {"message", ""}, {"version", version_value(version)}});
}

// Why a program failed: the start error, or its standard error trimmed.
std::optional<std::string> program_failure(const Result<ProgramOutput>& ran) {
    if (!ran) return ran.error();
    if (ran->status == 0) return std::nullopt;
    return std::string(trim_space(utf8_lossy(ran->err)));
}

// Clears the install flag at every end of the install that took it.
struct InstallFlagRelease {
    ~InstallFlagRelease() { update_install_running.exchange(false); }
};

}  // namespace

bool on_search_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, name);
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        dirs.remove_prefix(colon + 1);
    }
}

void update_install(const std::optional<std::string>& version, const std::string& dir, const InstallLimits& limits) {
    const std::string image = image_path(dir);
    const std::string key = sys_path(kPublicKey);
    // Without the verifier or its key no signature can be checked, and an
    // unchecked image is neither kept for installation nor written.
    if (::access(key.c_str(), F_OK) != 0 || !on_search_path(kVerifier)) {
        ::unlink(image.c_str());
        update_status_failed("the firmware file cannot be checked: the signature verifier or its key is missing");
        return;
    }
    const bool can_flash = on_search_path(kEraser) && on_search_path(kWriter);
    std::optional<InstallFlagRelease> flag;
    if (can_flash) {
        if (update_install_running.exchange(true)) {
            update_status_failed("an install is already running");
            return;
        }
        flag.emplace();
    }

    write_state("verifying", version);
    RunOptions verify_options;
    verify_options.timeout = limits.verify;
    auto verified = run_program(kVerifier, {image, key}, verify_options);
    if (auto why = program_failure(verified)) {
        ::unlink(image.c_str());
        update_status_failed(why->empty() ? std::string("the firmware file failed its signature check")
                                          : fmt::format("the firmware file failed its signature check: {}", *why));
        return;
    }
    if (!can_flash) {
        update_status_write({{"state", "ready"}, {"message", ""}, {"percent", 100}, {"version", version_value(version)}});
        return;
    }

    write_state("installing", version);
    RunOptions flash_options;
    flash_options.timeout = limits.flash;
    const std::string partition = sys_path(kFlashPartition);
    // Each program gets the paths as arguments of its own: no shell line.
    auto erased = run_program(kEraser, {partition, "0", "0"}, flash_options);
    auto why = program_failure(erased);
    if (!why) why = program_failure(run_program(kWriter, {"-p", partition, image}, flash_options));
    ::unlink(image.c_str());
    if (why) {
        update_status_failed(fmt::format(
            "The firmware update failed: {}. The controller keeps running its current firmware. You can try again.",
            *why));
        return;
    }
    (void)run_program("busybox", {"sync"});
    write_state("installed", version);
}

}  // namespace tavik::update
