#include "datafile/datafile.hpp"

#include <mutex>

#include <statra/store.hpp>

#include "common/file_util.hpp"
#include "json/json.hpp"
#include "process/process.hpp"

namespace tavik {
namespace {

using Json = nlohmann::json;

std::mutex g_path_mu;
std::optional<std::string> g_path;

// Held across snapshot, serialization and write of every save and restore:
// the last rename always carries the newest snapshot, and no save can slip in
// after a restore wrote the backup.
std::mutex g_write_mu;
bool g_restore_written = false;

}  // namespace

void set_data_file_path(const std::string& path) {
    std::lock_guard lock(g_path_mu);
    if (!g_path) g_path = path;
}

std::optional<std::string> data_file_path() {
    std::lock_guard lock(g_path_mu);
    return g_path;
}

void strip_persist(Json& value) {
    if (value.is_object()) value.erase("persist");
}

void null_status_members(Json& value) {
    if (!value.is_object()) return;
    for (auto& [name, member] : value.items()) {
        if (name == "status") {
            member = nullptr;
        } else if (member.is_object()) {
            null_status_members(member);
        }
    }
}

std::string data_file_text(const Json& value) { return json::to_pretty(value); }

Status save_data_file() {
    const auto path = data_file_path();
    if (!path) return err("data file path not initialized");
    {
        std::lock_guard lock(g_write_mu);
        if (g_restore_written) return err("a restored backup replaces the data file at the coming restart; not saved");
        auto model = statra::store_get("");
        if (!model) return err(model.error());
        null_status_members(*model);
        strip_persist(*model);
        const std::string text = data_file_text(*model);
        model = statra::Error{""};  // the copy is not needed while the file is written
        if (auto w = write_file_atomic(*path, text, 0600); !w) return w;
    }
    auto sync = run_program_inherit("busybox", {"sync"}, kSyncTimeout);
    // Only a failure to start counts; a sync that hangs past its bound has
    // still been started.
    if (!sync && sync.error() != program_timeout_text("busybox", kSyncTimeout)) return err(sync.error());
    return {};
}

Status restore_data_file(Json backup, const std::string& path) {
    auto net = statra::store_get("/net");
    if (net) {
        if (!backup.is_object()) return err("the backup is not a JSON object");
        backup["net"] = std::move(*net);
    }
    std::optional<Json> conf;
    if (backup.is_object()) {
        auto oz = backup.find("ozmira");
        if (oz != backup.end() && oz->is_object() && oz->contains("conf")) conf = (*oz)["conf"];
    }
    std::optional<Json> live;
    if (auto oz = statra::store_get("/ozmira"); oz) {
        live = std::move(*oz);
        if (live->is_object()) {
            live->erase("conf");
            if (conf) (*live)["conf"] = std::move(*conf);
        }
    }
    if (!backup.is_object()) return err("the backup is not a JSON object");
    if (live) {
        backup["ozmira"] = std::move(*live);
    } else {
        backup.erase("ozmira");
    }
    strip_persist(backup);
    const std::string text = data_file_text(backup);
    backup = Json();  // only the text is written: the value is not held beside it
    std::lock_guard lock(g_write_mu);
    if (auto w = write_file_atomic(path, text, 0600); !w) return w;
    g_restore_written = true;
    return {};
}

void reset_restore_mark_for_tests() {
    std::lock_guard lock(g_write_mu);
    g_restore_written = false;
}

}  // namespace tavik
