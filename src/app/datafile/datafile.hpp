#pragma once
// The data file: the model's copy on disk, read once at start-up. Saves write
// the whole model except "/persist", with every "status" member reachable
// through objects alone set to null; a restore writes an uploaded backup in
// its place for the next start.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tavik {

// Bound on the "busybox sync" after a save.
inline constexpr std::chrono::milliseconds kSyncTimeout{60'000};

// Set once by the application constructor right after the model has started;
// later calls keep the first path.
void set_data_file_path(const std::string& path);
std::optional<std::string> data_file_path();

// Removes the root member "persist" of an object; other values stay.
void strip_persist(nlohmann::json& value);
// Nulls every member named "status" reachable from the root through objects
// alone; arrays (and everything inside them) are not entered.
void null_status_members(nlohmann::json& value);
// The file's text: two-space indentation, members in the model's order, no
// newline at the end; text that is not UTF-8 is written as U+FFFD.
std::string data_file_text(const nlohmann::json& value);

// Writes the current model to the data file, then runs "busybox sync"
// (only a failure to start it fails the save). Saves are serialized, so the
// file always ends as the newest snapshot. After a restore has written its
// file, saves write nothing and fail until the process exits: the program is
// about to restart with the backup.
Status save_data_file();

// Writes backup to path in place of the data file: the model's current "net"
// replaces the backup's (when the model has one), "ozmira" is the model's
// live part with only "conf" from the backup, "persist" is dropped. Fails
// (file untouched) when backup is not an object or the write fails. The
// caller then restarts with restart_app(true).
Status restore_data_file(nlohmann::json backup, const std::string& path);

// Test seam: forgets that a restore was written.
void reset_restore_mark_for_tests();

}  // namespace tavik
