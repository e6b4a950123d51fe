#pragma once
// The audit log: who did what through the HTTP API. Handlers build an entry and
// hand it to audit_emit, which never blocks (it serialises the entry and queues the
// line); one writer thread appends the lines in queue order, rotating the file by
// size. The entries are read back newest first by audit_read_entries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tavik {

// One change of a model patch or a user-list update; written as {"p","o","n"}.
struct ModelDiffEntry {
    std::string path;
    nlohmann::json old_value;
    nlohmann::json new_value;
};

struct AuditSettings {
    std::string path;
    uint64_t max_size = 2097152;
    uint64_t max_files = 3;
};

// Starts the log once for the process: an empty path leaves it off. Prints the
// start line either way. A second call keeps the first settings. The error
// when the writer thread cannot be started (the log then stays off).
Status audit_start(const AuditSettings& settings);
bool audit_running();
// The settings when running.
std::optional<AuditSettings> audit_settings();

// Texts that come from outside (a typed username) are cut to this many bytes (at a
// UTF-8 character boundary) and marked: "...[cut 8388352 bytes]".
inline constexpr size_t kAuditMaxText = 256;
std::string audit_text(std::string_view text);

// Lines waiting for the writer. Past either bound an entry is dropped and counted
// (an empty queue takes one line of any size); the writer then appends
// {"t":..,"e":"audit","a":"dropped","d":count} once ("t" as audit_stamp gives it).
inline constexpr size_t kAuditMaxQueuedLines = 1000;
inline constexpr size_t kAuditMaxQueuedBytes = 1024 * 1024;

// Queues one entry (an object); dropped when the log is off. An entry without
// "t" is given the time of now (audit_stamp).
void audit_emit(nlohmann::json entry);
// Gives an entry without "t" the time `now`, whole seconds since 1970 (64 bits;
// 0 for a clock before 1970). An unknown time (the wall clock cannot be read)
// is 0, never a made-up one: every entry has an integer "t" for its readers,
// the entry is still worth keeping, and the clock's failure is on standard
// error.
void audit_stamp(nlohmann::json& entry, const Result<int64_t>& now);
void audit_login_ok(const std::string& user_id, const std::string& client_ip, std::string_view kind);
void audit_login_fail(const std::optional<std::string>& user_id, const std::string& typed_name,
                      std::string_view reason, const std::string& client_ip);
// Nothing is written for an empty list. Secret members are masked.
void audit_model_change(const std::string& user_id, const std::vector<ModelDiffEntry>& changes);
// A change of device settings. Secret members of the request value are masked.
void audit_config_change(const std::string& user_id, std::string_view method_tag, std::string_view endpoint,
                         const nlohmann::json& request_value, uint16_t status);

// Blocks until every line queued so far is written (tests, orderly exits).
void audit_drain();

// The line for an entry: compact JSON (keys in byte order) and its byte length.
// Fails with the serialiser's text (invalid UTF-8 in a string).
std::optional<std::string> audit_line(const nlohmann::json& entry, std::string* error = nullptr);

// Appends one line (a newline is added), rotating first when the live file has
// reached max_size. Blocking; only the writer thread calls it.
void audit_write_entry(const std::string& path, uint64_t max_size, uint64_t max_files, std::string_view line);
// Appends lines in order, rotating before each line that finds the file full, and
// syncs the data once per file at the end.
void audit_write_entries(const std::string& path, uint64_t max_size, uint64_t max_files,
                         const std::vector<std::string>& lines);

// The entry text of one stored line (without its line feed): a length suffix
// that fits tells where the entry starts, so garbage before it (a torn earlier
// write) is ignored. Nothing when the line cannot end an entry.
std::optional<std::string_view> audit_entry_text(std::string_view line);

// Entries newest first across the live file and its rotated copies, skipping
// `offset` valid ones and returning at most `n`.
std::vector<nlohmann::json> audit_read_entries(const std::string& path, uint64_t max_files, uint64_t offset,
                                               uint64_t n);

// GET "/tavik/audit-log" after its query was read: status and JSON body text.
struct AuditLogAnswer {
    int status = 200;
    std::string body;
};
AuditLogAnswer audit_log_answer(uint64_t offset, uint64_t n);

}  // namespace tavik
