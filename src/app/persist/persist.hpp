#pragma once
// Persist tables: named JSON values under "/persist/<table>" that survive
// restarts, each kept in "<table>.json" of the persist directory.
//
// Every writer that may touch "/persist" (the model patch of the HTTP API,
// rule writes, Lua's set) goes through the same guard, in this order:
//   1. persist_check_write(path, value): the tables the write touches, or a
//      PersistError (limit: answer 413; otherwise 400);
//   2. on PersistError: persist_record_error(message) and refuse the write;
//   3. else the model write, and after its success persist_mark_dirty(tables).
// persist_guarded_set does all three; its model write (persist_write_model)
// repeats step 1 on the model's owner thread right before the write is
// applied, so check and write are one step for concurrent writers.
//
// A dirty table is written by the worker after an adaptive delay (10 s rising
// to 10 min for a table that keeps changing); SIGTERM, restart and reboot call
// persist_flush_all. A table whose write failed stays dirty: it is written again
// after its delay and at shutdown, and its error is shown as the status's
// "lastError" until a write of it succeeds. "/persist/status" reports tables,
// sizes, delays and the last error.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace statra {
struct ChangeOrigin;
}

namespace tavik {

// statra::WriteCheck, spelled out so that this header stays light.
using ModelWriteCheck = std::function<Status(const nlohmann::json& document, const nlohmann::json& incoming)>;

inline constexpr size_t kPersistMaxTables = 16;
inline constexpr uint64_t kPersistMaxTableBytes = 1024 * 1024;
inline constexpr uint64_t kPersistMaxTotalBytes = 5120 * 1024;
// The worker sleeps until the next flush time or a mark; a longer sleep ends
// after this and looks again. A table still due right after a round (the
// tables are disabled) is looked at again kPersistWorkerRetry later.
inline constexpr std::chrono::milliseconds kPersistWorkerLongestSleep{3'600'000};
inline constexpr std::chrono::milliseconds kPersistWorkerRetry{1000};

struct PersistError {
    std::string message;
    bool limit = false;  // a size or count limit, not an invalid request
};

// Byte length of the compact JSON text of a value (text that is not UTF-8
// counted as the writer replaces it); a value that cannot be serialized
// counts as one byte over every limit.
uint64_t persist_value_size(const nlohmann::json& value);

// A refused guarded write: Invalid and Limit come from the tables' rules (400
// and 413 on the API), Model from the model library.
struct GuardedSetError {
    enum class Kind { Invalid, Limit, Model };
    Kind kind;
    std::string message;
};

// The table state, the guard and the writer. One process-wide instance serves
// the program (the free functions below); tests make their own.
class PersistTables {
public:
    using Clock = std::chrono::steady_clock;
    explicit PersistTables(std::function<Clock::time_point()> now = &Clock::now);
    ~PersistTables();
    PersistTables(const PersistTables&) = delete;
    PersistTables& operator=(const PersistTables&) = delete;

    Result<std::vector<std::string>, PersistError> check_write(std::string_view path,
                                                               const nlohmann::json& value);
    // The model write itself, checked by the same rules on the model's owner
    // thread right before it is applied, so that concurrent writes cannot both
    // pass against the same sizes. The tables it touched, for mark_dirty.
    // `observe`, when given, runs on the owner thread once the write is allowed,
    // right before it is applied (see statra::WriteCheck, the same type).
    Result<std::vector<std::string>, GuardedSetError> write_model(std::string_view path, nlohmann::json value,
                                                                         bool force, const statra::ChangeOrigin& origin,
                                                                         bool wait, ModelWriteCheck observe = {});
    void record_error(const std::string& message);
    void mark_dirty(const std::vector<std::string>& names);
    void write_status(const std::optional<std::string>& error);
    Status write_table(const std::string& name);
    // True when every table is on disk afterwards.
    bool flush_all();

    // Start-up load from dir into "/persist". False when dir cannot be
    // created: the tables then stay disabled (writes do nothing) for the run.
    bool load(const std::string& dir);
    // One worker round: writes every table whose flush time has come, then
    // the status. The worker thread calls it after each wake-up.
    void worker_round();
    // Starts the worker thread "persist": it sleeps until the first flush time
    // or a mark, then runs one round. It ends with this object.
    Status start_worker(std::chrono::milliseconds longest = kPersistWorkerLongestSleep);

    // Test seam: called inside write_table after the table was read from the
    // model and before its file is touched.
    void set_write_hook(std::function<void(const std::string& name)> hook) { write_hook_ = std::move(hook); }

private:
    struct Table {
        std::optional<Clock::time_point> last_write;
        std::optional<Clock::time_point> flush_at;
        uint8_t level = 0;
        uint32_t size = 0;       // as last written or loaded (shown in the status)
        uint64_t live_size = 0;  // as the model holds it now (checked by the guard)
        bool live_object = false;
        uint64_t generation = 0;  // writes that passed the guard
        std::optional<std::string> flush_error;  // of the last write, when it failed
    };
    // Sizes of a write's value, measured before the lock is taken.
    struct Measured {
        std::vector<uint64_t> sizes;  // "/persist": each member's
        uint64_t size = 0;            // a table path: the value's
        uint64_t extra = 0;           // and the members created on the way
    };
    static Measured measure(std::string_view path, const nlohmann::json& value);
    // The guard's verdict under mu_; commit records the write's projected sizes.
    Result<std::vector<std::string>, PersistError> decide(std::string_view path, const nlohmann::json& value,
                                                          const Measured& measured, bool commit);
    static void commit_size(Table& t, uint64_t projected);
    std::optional<PersistError> check_table(const std::string& name, uint64_t projected, bool skip_sizes,
                                            uint64_t new_total) const;
    uint64_t live_total() const;
    uint64_t live_size(const std::string& name) const;
    bool live_object(const std::string& name) const;
    void log_error(const std::string& message) const;
    // A table write in three steps: wait for the table's turn and take it (the
    // folder, or nothing while the tables are disabled); read the table from
    // the model and write or remove its file; give the turn back and record
    // the outcome.
    struct TableWrite {
        Status result;
        bool deleted = false;  // the table is gone from the model and its file removed
        uint64_t bytes = 0;    // the file's size as written
    };
    std::optional<std::string> begin_table_write(const std::string& name);
    TableWrite write_table_file(const std::string& name, const std::string& dir);
    Status end_table_write(const std::string& name, TableWrite written);
    // write_status, telling whether `error` is a table write's failure.
    void publish_status(const std::optional<std::string>& error, bool from_flush);

    // The next time the worker looks at the tables, `longest` at the latest.
    Clock::time_point next_round(std::chrono::milliseconds longest) const;

    std::function<Clock::time_point()> now_;
    std::function<void(const std::string&)> write_hook_;
    mutable std::mutex mu_;
    std::condition_variable cv_;  // writes ending
    std::map<std::string, Table> tables_;
    std::set<std::string> writing_;
    // "lastError" shows a table write's failure, to be removed once no table
    // fails any more.
    bool flush_error_shown_ = false;
    std::optional<std::string> dir_;
    // Last: it stops before what it uses goes. Set once, under mu_.
    class Worker;
    std::unique_ptr<Worker> worker_;
};

// The process-wide instance and the operations other modules call.
PersistTables& persist_tables();
Result<std::vector<std::string>, PersistError> persist_check_write(std::string_view path,
                                                                   const nlohmann::json& value);
void persist_record_error(const std::string& message);
void persist_mark_dirty(const std::vector<std::string>& names);
// Writes every dirty table now on the calling thread, after any table write
// already under way, and returns when done. Errors are only logged.
void persist_flush_all();
// For a program that ends on a failure: persist_flush_all, again after a short
// pause while a table stays unwritten (a failed allocation is often over a
// moment later), for at most `patience`.
void persist_flush_before_exit(std::chrono::milliseconds patience = std::chrono::seconds(3));
// Start-up (application constructor): loads dir and, when it could be
// created, starts the worker thread "persist". A directory that cannot be
// created is logged by the load and leaves the tables off; the step as a
// whole does not fail.
Status persist_start(const std::string& dir);

// The guarded model write of every writer under "/persist".
// The model write alone (no record_error, no mark_dirty): for callers that
// answer refusals themselves. Every write may go through it; writes outside
// "/persist" pass the guard untouched.
Result<std::vector<std::string>, GuardedSetError> persist_write_model(std::string_view path, nlohmann::json value,
                                                                      bool force, const statra::ChangeOrigin& origin,
                                                                      bool wait, ModelWriteCheck observe = {});
Result<void, GuardedSetError> persist_guarded_set(std::string_view path, nlohmann::json value, bool force,
                                                  const statra::ChangeOrigin& origin, bool wait);

}  // namespace tavik
