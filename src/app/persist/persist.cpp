#include "persist/persist.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <thread>

#include <fmt/format.h>
#include <statra/document.hpp>
#include <statra/store.hpp>

#include "common/console.hpp"
#include "common/file_util.hpp"
#include "common/os_error.hpp"
#include "common/panic.hpp"
#include "foundation/device_worker.hpp"
#include "json/json.hpp"
#include "loggers/logger.hpp"

namespace tavik {
namespace {

using Json = nlohmann::json;

constexpr std::chrono::seconds kDelays[] = {std::chrono::seconds(10), std::chrono::seconds(30),
                                            std::chrono::seconds(60), std::chrono::seconds(180),
                                            std::chrono::seconds(600)};
constexpr const char* kDelayTexts[] = {"10s", "30s", "60s", "3m", "10m"};
constexpr uint8_t kMaxLevel = 4;
constexpr std::chrono::milliseconds kFlushRetryPause{100};
constexpr std::chrono::seconds kQuietForLowering{600};

std::string table_path(std::string_view table) { return fmt::format("/persist/{}", table); }

// Counts the bytes of the compact text without building it (the guard runs
// on every write, on tables of up to 1 MB). Numbers may be spelled a byte
// apart from the file writer's; the limits do not hang on a byte.
class CountingAdapter : public nlohmann::detail::output_adapter_protocol<char> {
public:
    void write_character(char) override { ++count; }
    void write_characters(const char*, size_t length) override { count += length; }
    uint64_t count = 0;
};

bool valid_table_name(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}


// What the JSON text of a write under a table adds around the value for the
// members it may create on the way: {"seg":...} per level, and a comma.
uint64_t wrapper_bytes(std::string_view below_table) {
    uint64_t extra = 0;
    size_t pos = 0;
    while (pos <= below_table.size()) {
        size_t slash = below_table.find('/', pos);
        std::string_view seg = below_table.substr(pos, slash == std::string_view::npos ? std::string_view::npos
                                                                                          : slash - pos);
        extra += persist_value_size(Json(std::string(seg))) + 4;  // braces, colon, comma
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return extra;
}

// What wakes the worker: a mark. One queued serves every mark that comes
// before its round.
struct PersistWake {};

// Reads the table's current value and size from the model (0 when absent).
std::pair<uint64_t, bool> model_table_size(const std::string& name) {
    auto v = statra::store_get(table_path(name));
    if (!v || v->is_null()) return {0, false};
    return {persist_value_size(*v), v->is_object()};
}

}  // namespace

uint64_t persist_value_size(const nlohmann::json& value) {
    auto counter = std::make_shared<CountingAdapter>();
    try {
        nlohmann::detail::serializer<Json> s(counter, ' ', Json::error_handler_t::replace);
        s.dump(value, false, false, 0);
    } catch (const std::exception&) {
        return kPersistMaxTotalBytes + 1;
    }
    return counter->count;
}

// The worker's thread. It owns nothing but its wake-ups: the table state is
// shared under mu_, and files are written here, never on an async worker. It
// sleeps until the first flush time or a mark (which may bring an earlier
// one); every wake-up is a round.
class PersistTables::Worker final : public DeviceHandler<PersistWake> {
public:
    Worker(PersistTables& tables, std::chrono::milliseconds longest)
        : tables_(tables),
          longest_(longest),
          round_at_(tables.next_round(longest)),
          thread_(*this, {.name = "persist", .capacity = 1, .now = tables.now_}) {}

    Status start() { return thread_.start(); }
    PushResult wake() { return thread_.post(PersistWake{}); }

    void on_command(PersistWake) override { round_at_ = tables_.now_(); }
    std::optional<WorkerInstant> next_deadline() override { return round_at_; }
    void on_deadline(WorkerInstant) override {
        tables_.worker_round();
        round_at_ = tables_.next_round(longest_);
    }

private:
    PersistTables& tables_;
    const std::chrono::milliseconds longest_;
    Clock::time_point round_at_;
    DeviceWorker<PersistWake> thread_;  // last: stopped before the rest goes
};

PersistTables::PersistTables(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

// Out of line: Worker is complete only here.
PersistTables::~PersistTables() = default;

void PersistTables::log_error(const std::string& message) const {
    // The console line and the error buffer name the source already.
    global_logger()->log(LogRecord::make(LogSource::Persist, message));
}

uint64_t PersistTables::live_total() const {
    uint64_t total = 0;
    for (const auto& [_, t] : tables_) total += t.live_size;
    return total;
}

uint64_t PersistTables::live_size(const std::string& name) const {
    auto it = tables_.find(name);
    return it == tables_.end() ? 0 : it->second.live_size;
}

bool PersistTables::live_object(const std::string& name) const {
    auto it = tables_.find(name);
    return it != tables_.end() && it->second.live_object;
}

std::optional<PersistError> PersistTables::check_table(const std::string& name, uint64_t projected,
                                                      bool skip_sizes, uint64_t new_total) const {
    if (!valid_table_name(name))
        return PersistError{fmt::format("invalid persist table name '{}': use a-z, 0-9, _ (max 32 chars)", name)};
    if (name == "status") return PersistError{"persist table 'status' is reserved"};
    if (!tables_.count(name) && tables_.size() >= kPersistMaxTables)
        return PersistError{fmt::format("too many persist tables (max {})", kPersistMaxTables), true};
    if (skip_sizes) return std::nullopt;
    if (projected > kPersistMaxTableBytes)
        return PersistError{
            fmt::format("persist table '{}' would exceed {} KB", name, kPersistMaxTableBytes / 1024), true};
    if (new_total > kPersistMaxTotalBytes)
        return PersistError{fmt::format("persist total would exceed {} KB", kPersistMaxTotalBytes / 1024), true};
    return std::nullopt;
}

PersistTables::Measured PersistTables::measure(std::string_view path, const nlohmann::json& value) {
    Measured m;
    constexpr std::string_view root = "/persist";
    if (path.substr(0, root.size()) != root) return m;
    const std::string_view rest = path.substr(root.size());
    if (rest.empty()) {
        if (!value.is_object()) return m;
        for (const auto& [name, v] : value.items()) m.sizes.push_back(v.is_null() ? 0 : persist_value_size(v));
        return m;
    }
    if (rest[0] != '/') return m;
    const std::string_view after = rest.substr(1);
    const size_t slash = after.find('/');
    m.size = value.is_null() ? 0 : persist_value_size(value);
    m.extra = slash == std::string_view::npos ? 0 : wrapper_bytes(after.substr(slash + 1));
    return m;
}

Result<std::vector<std::string>, PersistError> PersistTables::check_write(std::string_view path,
                                                                          const nlohmann::json& value) {
    // Sizes first: serializing a large value must not hold the lock.
    const Measured m = measure(path, value);
    std::lock_guard lock(mu_);
    return decide(path, value, m, false);
}

Result<std::vector<std::string>, PersistError> PersistTables::decide(std::string_view path,
                                                                     const nlohmann::json& value,
                                                                     const Measured& measured, bool commit) {
    using R = Result<std::vector<std::string>, PersistError>;
    auto invalid = [](std::string m) { return R(Err<PersistError>{{std::move(m), false}}); };
    auto limit = [](std::string m) { return R(Err<PersistError>{{std::move(m), true}}); };
    auto refuse = [](PersistError e) { return R(Err<PersistError>{std::move(e)}); };

    if (path.empty() || path == "/") {
        if (value.is_object() && value.contains("persist")) return invalid("write persist data via /api/persist/<table>");
        return std::vector<std::string>{};
    }
    constexpr std::string_view root = "/persist";
    if (path.substr(0, root.size()) != root) return std::vector<std::string>{};
    std::string_view rest = path.substr(root.size());
    if (!rest.empty() && rest[0] != '/') return std::vector<std::string>{};

    if (rest.empty()) {
        if (!value.is_object()) return invalid("persist root must be an object of tables");
        const uint64_t total = live_total();
        int64_t delta = 0;
        size_t added = 0;
        std::vector<std::string> names;
        std::vector<uint64_t> projections;
        size_t i = 0;
        for (const auto& [name, v] : value.items()) {
            const uint64_t s = measured.sizes[i++];
            const uint64_t cur = live_size(name);
            // A member merges into an object table; anything else replaces it.
            const uint64_t projected = v.is_null() ? 0 : (v.is_object() && live_object(name)) ? cur + s : s;
            delta += static_cast<int64_t>(projected) - static_cast<int64_t>(cur);
            const uint64_t new_total = static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(total) + delta));
            if (auto e = check_table(name, projected, v.is_null(), 0)) return refuse(std::move(*e));
            if (new_total > kPersistMaxTotalBytes)
                return limit(fmt::format("persist total would exceed {} KB", kPersistMaxTotalBytes / 1024));
            if (!v.is_null() && !tables_.count(name)) {
                ++added;
                if (tables_.size() + added > kPersistMaxTables)
                    return limit(fmt::format("too many persist tables (max {})", kPersistMaxTables));
            }
            names.push_back(name);
            projections.push_back(projected);
        }
        if (commit) {
            i = 0;
            for (const auto& [name, v] : value.items()) {
                const uint64_t projected = projections[i++];
                if (v.is_null() && !tables_.count(name)) continue;
                Table& t = tables_[name];
                t.live_object = v.is_object();
                commit_size(t, projected);
            }
        }
        return names;
    }

    std::string_view after = rest.substr(1);
    size_t slash = after.find('/');
    std::string name(after.substr(0, slash));
    if (name == "status") return invalid("persist status is read-only");
    const bool whole = slash == std::string_view::npos;
    const uint64_t s = measured.size;
    const uint64_t extra = measured.extra;
    const uint64_t cur = live_size(name);
    uint64_t projected;
    if (whole && !(value.is_object() && live_object(name))) {
        projected = s;  // replaces the table
    } else {
        projected = cur + s + extra;  // merges into it: at most both together
    }
    const uint64_t new_total = live_total() - cur + projected;
    if (auto e = check_table(name, projected, value.is_null(), new_total)) return refuse(std::move(*e));
    if (commit && !(value.is_null() && !tables_.count(name))) {
        Table& t = tables_[name];
        // A write below the table walks or creates objects: the table is one after it.
        t.live_object = !whole || value.is_object();
        commit_size(t, whole && value.is_null() ? 0 : projected);
    }
    return std::vector<std::string>{name};
}

void PersistTables::commit_size(Table& t, uint64_t projected) {
    // An upper bound until mark_dirty measures the model; ++generation tells
    // a measurement taken before this write to keep off.
    t.live_size = projected;
    ++t.generation;
}

Result<std::vector<std::string>, GuardedSetError> PersistTables::write_model(std::string_view path,
                                                                            nlohmann::json value, bool force,
                                                                            const statra::ChangeOrigin& origin,
                                                                            bool wait, ModelWriteCheck observe) {
    const bool tables_touched = path == "/persist" || path.substr(0, 9) == "/persist/";
    if (!tables_touched) {
        // Only the root's "persist" member can be refused here, whatever the tables hold.
        auto names = check_write(path, value);
        if (!names) return Err<GuardedSetError>{{GuardedSetError::Kind::Invalid, names.error().message}};
        const statra::Status r =
            observe ? statra::store_set_checked(path, std::move(value), force, origin, wait, std::move(observe))
            : wait  ? statra::store_set(path, std::move(value), force, origin)
                    : statra::store_set_nowait(path, std::move(value), force, origin);
        if (!r) return Err<GuardedSetError>{{GuardedSetError::Kind::Model, r.error()}};
        return std::move(names).value();
    }
    // The check and the model write are one step: the guard runs on the model's
    // owner thread right before the write, so two writes can never both pass
    // against the same sizes.
    const Measured m = measure(path, value);
    std::optional<Result<std::vector<std::string>, PersistError>> decided;
    auto guard = [&, path_text = std::string(path)](const statra::Value& document,
                                                     const statra::Value& incoming) -> statra::Status {
        {
            std::lock_guard lock(mu_);
            decided.emplace(decide(path_text, incoming, m, true));
            if (!*decided) return statra::Error{decided->error().message};
        }
        return observe ? observe(document, incoming) : statra::Status{};
    };
    const statra::Status r = statra::store_set_checked(path, std::move(value), force, origin, wait, guard);
    if (decided && !*decided) {
        const PersistError& e = decided->error();
        return Err<GuardedSetError>{
            {e.limit ? GuardedSetError::Kind::Limit : GuardedSetError::Kind::Invalid, e.message}};
    }
    if (!r) return Err<GuardedSetError>{{GuardedSetError::Kind::Model, r.error()}};
    if (!decided) return std::vector<std::string>{};
    return std::move(**decided);
}

void PersistTables::record_error(const std::string& message) { write_status(message); }

void PersistTables::mark_dirty(const std::vector<std::string>& names) {
    if (names.empty()) return;
    // The guard checks later writes against what the model holds now.
    std::vector<uint64_t> generations;
    {
        std::lock_guard lock(mu_);
        for (const auto& n : names) generations.push_back(tables_[n].generation);
    }
    std::vector<std::pair<uint64_t, bool>> live;
    live.reserve(names.size());
    for (const auto& n : names) live.push_back(model_table_size(n));
    const auto now = now_();
    {
        std::lock_guard lock(mu_);
        for (size_t i = 0; i < names.size(); ++i) {
            Table& t = tables_[names[i]];
            // A write that passed the guard after this measurement keeps its bound.
            if (t.generation == generations[i]) {
                t.live_size = live[i].first;
                t.live_object = live[i].second;
            }
            if (t.flush_at) continue;
            if (!t.last_write) {
                t.level = 0;
            } else if (now - *t.last_write <= kQuietForLowering) {
                t.level = std::min<uint8_t>(t.level + 1, kMaxLevel);
            } else if (t.level > 0) {
                --t.level;
            }
            t.flush_at = now + kDelays[t.level];
        }
        // The mark may bring a flush time earlier than the one the worker
        // sleeps towards. A wake already queued (Full) serves this mark too:
        // the round it brings sees the table.
        if (worker_) (void)worker_->wake();
    }
}

void PersistTables::write_status(const std::optional<std::string>& error) { publish_status(error, false); }

void PersistTables::publish_status(const std::optional<std::string>& error, bool from_flush) {
    Json tables = Json::object();
    uint64_t total = 0;
    uint64_t count = 0;
    std::optional<std::string> shown = error;
    bool clear = false;
    {
        std::lock_guard lock(mu_);
        for (const auto& [name, t] : tables_) {
            tables[name] = Json{{"flushDelay", kDelayTexts[t.level]}, {"size", static_cast<uint64_t>(t.size)}};
            total += t.size;
            // A table that is still not on disk keeps saying so.
            if (!shown && t.flush_error) shown = t.flush_error;
        }
        count = tables_.size();
        clear = !shown && flush_error_shown_;
        flush_error_shown_ = shown && (from_flush || !error);
    }
    Json status{{"tables", std::move(tables)}, {"tableCount", count}, {"totalSize", total}};
    if (shown) status["lastError"] = *shown;
    if (clear) status["lastError"] = nullptr;
    (void)statra::store_set_nowait("/persist/status", std::move(status), false, statra::ChangeOrigin::system());
}

Status PersistTables::write_table(const std::string& name) {
    auto dir = begin_table_write(name);
    if (!dir) return {};
    // A failure to allocate while the table is read or written costs this
    // write, as a failed file write does: the table stays dirty and the next
    // writer is let in.
    try {
        return end_table_write(name, write_table_file(name, *dir));
    } catch (const std::bad_alloc&) {
        return end_table_write(name, {err("table '" + name + "' not saved: out of memory")});
    }
}

std::optional<std::string> PersistTables::begin_table_write(const std::string& name) {
    std::unique_lock lock(mu_);
    if (!dir_) return std::nullopt;
    // One write per table at a time, so the last rename always carries
    // the newest value read from the model.
    cv_.wait(lock, [&] { return !writing_.count(name); });
    writing_.insert(name);
    tables_[name].flush_at.reset();
    return *dir_;
}

PersistTables::TableWrite PersistTables::write_table_file(const std::string& name, const std::string& dir) {
    bool deleted = false;
    auto value = statra::store_get(table_path(name));
    if (!value) {
        if (!statra::store_get("/persist/status/tableCount"))
            return {err(fmt::format("table '{}' not saved: no answer from the store", name))};
        deleted = true;
    } else if (value->is_null()) {
        deleted = true;
    }
    if (write_hook_) write_hook_(name);

    const std::string file = fmt::format("{}/{}.json", dir, name);
    if (deleted) {
        ::unlink(file.c_str());
        return {{}, true};
    }
    const std::string text = json::to_compact(*value);
    value = statra::Error{""};  // the copy is not needed while the file is written
    if (text.size() > kPersistMaxTableBytes)
        return {err(fmt::format("persist table '{}' is over {} KB, not saved", name, kPersistMaxTableBytes / 1024))};
    if (auto w = write_file_atomic(file, text, 0600); !w)
        return {err(fmt::format("cannot write table '{}': {}", name, w.error()))};
    return {{}, false, text.size()};
}

Status PersistTables::end_table_write(const std::string& name, TableWrite written) {
    const Status& result = written.result;
    bool removed = false;
    {
        std::lock_guard lock(mu_);
        writing_.erase(name);
        auto it = tables_.find(name);
        if (it != tables_.end()) {
            Table& t = it->second;
            if (result && written.deleted && !t.flush_at) {
                tables_.erase(it);
                removed = true;
            } else {
                const auto now = now_();
                t.last_write = now;
                if (result) {
                    t.flush_error.reset();
                    t.size = static_cast<uint32_t>(written.bytes);
                    if (!t.flush_at) {
                        t.live_size = written.bytes;
                        t.live_object = !written.deleted && t.live_object;
                    }
                } else {
                    // The model holds a value the file does not: the table
                    // is written again after its delay, or at shutdown.
                    t.flush_error = result.error();
                    if (!t.flush_at) t.flush_at = now + kDelays[t.level];
                }
            }
        }
    }
    cv_.notify_all();
    if (removed)
        (void)statra::store_set_nowait(fmt::format("/persist/status/tables/{}", name), nullptr, false,
                                       statra::ChangeOrigin::system());
    if (!result) log_error(result.error());
    return result;
}

bool PersistTables::flush_all() {
    std::vector<std::string> names;
    {
        std::lock_guard lock(mu_);
        for (const auto& [name, t] : tables_)
            if (t.flush_at || writing_.count(name)) names.push_back(name);
    }
    for (const auto& name : names) {
        bool dirty;
        {
            std::unique_lock lock(mu_);
            // A write under way may carry an older value than the model holds
            // now; wait for it, then write again if the table is still dirty.
            cv_.wait(lock, [&] { return !writing_.count(name); });
            auto it = tables_.find(name);
            dirty = it != tables_.end() && it->second.flush_at;
        }
        if (dirty) (void)write_table(name);
    }
    std::lock_guard lock(mu_);
    for (const auto& [name, t] : tables_)
        if (t.flush_at) return false;
    return true;
}

void PersistTables::worker_round() {
    std::vector<std::string> due;
    const auto now = now_();
    {
        std::lock_guard lock(mu_);
        for (const auto& [name, t] : tables_)
            if (t.flush_at && *t.flush_at <= now) due.push_back(name);
    }
    if (due.empty()) return;
    std::optional<std::string> last_error;
    for (const auto& name : due)
        if (auto r = write_table(name); !r) last_error = r.error();
    publish_status(last_error, true);
}

PersistTables::Clock::time_point PersistTables::next_round(std::chrono::milliseconds longest) const {
    const auto now = now_();
    std::lock_guard lock(mu_);
    std::optional<Clock::time_point> next;
    for (const auto& [name, t] : tables_)
        if (t.flush_at && (!next || *t.flush_at < *next)) next = t.flush_at;
    auto wait = longest;
    if (next) {
        // A table still due right after a round was not written (the tables
        // are disabled): it is looked at again a little later.
        const auto until = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
        wait = until.count() > 0 ? std::min(wait, until) : kPersistWorkerRetry;
    }
    return now + wait;
}

Status PersistTables::start_worker(std::chrono::milliseconds longest) {
    auto worker = std::make_unique<Worker>(*this, longest);
    Worker* starting = worker.get();
    {
        // In place before its thread runs: a mark made meanwhile queues its
        // wake-up, where it would otherwise find no worker and wait for the
        // longest sleep.
        std::lock_guard lock(mu_);
        worker_ = std::move(worker);
    }
    return starting->start();
}

bool PersistTables::load(const std::string& dir) {
    // Parents first, like mkdir -p.
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = dir.find('/', pos);
        std::string part = dir.substr(0, pos);
        if (!part.empty() && ::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            log_error(fmt::format("cannot create data directory: {}", last_os_error()));
            return false;
        }
        if (pos != std::string::npos) ++pos;
    }
    // By type alone: a directory dated past 2038 is used like any other.
    const auto st = path_type_size(dir);
    if (!st || !S_ISDIR(st->type)) {
        const int e = st ? EEXIST : st.error();
        log_error(fmt::format("cannot create data directory: {}", os_error_text(e)));
        return false;
    }

    // Leftovers of table writes only: the directory may hold other files.
    (void)remove_stale_temp_files(dir, [](std::string_view target) {
        return ends_with(target, ".json") && valid_table_name(target.substr(0, target.size() - 5)) &&
               target != "status.json";
    });
    std::vector<std::string> entries;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) entries.emplace_back(e->d_name);
        ::closedir(d);
    }
    std::sort(entries.begin(), entries.end());
    std::vector<std::pair<std::string, Json>> loaded;
    for (const auto& entry : entries) {
        const std::string path = dir + "/" + entry;
        if (!ends_with(entry, ".json")) continue;
        std::string stem = entry.substr(0, entry.size() - 5);
        // "status" would overwrite the status object: never a table.
        if (!valid_table_name(stem) || stem == "status") continue;
        auto text = read_regular_file(path, kPersistMaxTableBytes);
        if (!text) {
            log_error(fmt::format("cannot read table file '{}': {}; table starts empty this boot, file kept", path,
                                  text.error().text));
            continue;
        }
        // The project's reader: nesting is bounded, so a hostile file cannot
        // exhaust the stack of a later walk.
        auto value = json::parse(*text);
        if (!value) {
            const std::string bad = dir + "/" + stem + ".bad";
            ::unlink(bad.c_str());
            ::rename(path.c_str(), bad.c_str());
            log_error(fmt::format("table file '{}' unreadable, moved aside; table starts empty", path));
            continue;
        }
        if (value->is_null()) continue;  // nothing to hold: the table starts empty
        loaded.emplace_back(std::move(stem), std::move(*value));
    }

    const auto now = now_();
    size_t held = 0;
    for (auto& [name, value] : loaded) {
        const uint64_t size = persist_value_size(value);
        // A file the reader accepts may still nest too deep for the model below
        // "/persist/<table>" (written by an older program): kept aside as unreadable.
        if (auto fits = statra::check_nesting(table_path(name), value); !fits) {
            const std::string path = dir + "/" + name + ".json";
            const std::string bad = dir + "/" + name + ".bad";
            ::unlink(bad.c_str());
            ::rename(path.c_str(), bad.c_str());
            log_error(fmt::format("table file '{}' nests too deep, moved aside; table starts empty", path));
            continue;
        }
        ++held;
        {
            std::lock_guard lock(mu_);
            Table& t = tables_[name];
            t.last_write = now;
            t.size = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
            t.live_size = size;
            t.live_object = value.is_object();
        }
        (void)statra::store_set_nowait(table_path(name), std::move(value), false, statra::ChangeOrigin::system());
    }
    console_out(fmt::format("[persist] {} table(s) loaded from {}\n", held, dir));
    write_status(std::nullopt);
    std::lock_guard lock(mu_);
    dir_ = dir;
    return true;
}

PersistTables& persist_tables() {
    static PersistTables* tables = new PersistTables();  // never destroyed: the worker outlives main
    return *tables;
}

Result<std::vector<std::string>, PersistError> persist_check_write(std::string_view path,
                                                                   const nlohmann::json& value) {
    return persist_tables().check_write(path, value);
}
void persist_record_error(const std::string& message) { persist_tables().record_error(message); }
void persist_mark_dirty(const std::vector<std::string>& names) { persist_tables().mark_dirty(names); }
void persist_flush_all() { (void)persist_tables().flush_all(); }

void persist_flush_before_exit(std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
        bool done = false;
        try {
            done = persist_tables().flush_all();
        } catch (const std::bad_alloc&) {
        }
        if (done || std::chrono::steady_clock::now() >= until) return;
        std::this_thread::sleep_for(kFlushRetryPause);
    }
}

Status persist_start(const std::string& dir) {
    if (!persist_tables().load(dir)) return {};
    // Tables would change and never reach the disk: not a state to run on.
    if (Status started = persist_tables().start_worker(); !started)
        panic(spawn_failure_text(started.error()));
    return {};
}

Result<std::vector<std::string>, GuardedSetError> persist_write_model(std::string_view path, nlohmann::json value,
                                                                      bool force, const statra::ChangeOrigin& origin,
                                                                      bool wait, ModelWriteCheck observe) {
    return persist_tables().write_model(path, std::move(value), force, origin, wait, std::move(observe));
}

Result<void, GuardedSetError> persist_guarded_set(std::string_view path, nlohmann::json value, bool force,
                                                  const statra::ChangeOrigin& origin, bool wait) {
    auto names = persist_write_model(path, std::move(value), force, origin, wait);
    if (!names) {
        if (names.error().kind != GuardedSetError::Kind::Model) persist_record_error(names.error().message);
        return Err<GuardedSetError>{names.error()};
    }
    persist_mark_dirty(*names);
    return {};
}

}  // namespace tavik
