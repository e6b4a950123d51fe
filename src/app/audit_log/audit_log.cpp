#include "audit_log/audit_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <foundation/device_worker.hpp>
#include <foundation/write_all.hpp>

#include "common/clock.hpp"
#include "common/console.hpp"
#include "common/file_util.hpp"
#include "common/os_error.hpp"
#include "statra/secrets.hpp"

namespace tavik {
namespace {

// The writer thread owns the file; handlers only post lines, so a slow flash
// write never delays a request. The queue is bounded (a flood of failed logins
// must not grow the process): past the bound lines are counted, not kept.
std::string dropped_line(uint64_t count) {
    nlohmann::json entry{{"e", "audit"}, {"a", "dropped"}, {"d", count}};
    audit_stamp(entry, wall_clock_secs());
    return *audit_line(entry);
}

// A queued line and the drops that came just before it (counted while the
// queue had no room, claimed by the next line that found room).
struct AuditLine {
    std::string text;
    uint64_t drops_before = 0;
};

// What the emitters and the drain share with the writer.
struct AuditShared {
    // Held by an emitter for its bound check and post, and by the writer to
    // write the drops that no line has claimed, so a drop always lands after
    // every line queued before it and before every later one.
    std::mutex emit_mutex;
    uint64_t dropped = 0;                // unclaimed drops, under emit_mutex
    std::atomic<size_t> queued_bytes{0};  // of the lines in the queue
    // Lines queued and drops counted so far, and how many of each the writer
    // has put in the file: the drain waits for the second to reach the first.
    std::mutex progress_mutex;
    std::condition_variable progress;
    uint64_t accepted = 0;
    uint64_t refused = 0;
    uint64_t lines_done = 0;
    uint64_t drops_done = 0;
};

// "audit-log": the only writer of the audit files. Owns the batch it is
// writing; calls only the file system and the console. It waits for nothing
// but its queue (and the emitters' short bound check): emitters never wait
// for it, the drain does. Lines taken in one pass (those that queued up while
// the previous batch was synced) are appended together and synced once, so a
// burst of requests costs one flash sync instead of one per entry and the
// queue drains as fast as it fills.
class AuditWriter final : public DeviceHandler<AuditLine> {
public:
    AuditWriter(AuditSettings settings, AuditShared& shared) : settings_(std::move(settings)), shared_(shared) {}

    void on_command(AuditLine line) override {
        shared_.queued_bytes.fetch_sub(line.text.size(), std::memory_order_relaxed);
        if (line.drops_before > 0) add_drops(line.drops_before);
        batch_.push_back(std::move(line.text));
        ++lines_;
    }
    // Due at once when the pass took lines or drops wait with nothing queued:
    // the write ends the pass.
    std::optional<WorkerInstant> next_deadline() override {
        if (batch_.empty() && unclaimed_drops() == 0) return std::nullopt;
        return WorkerInstant::min();
    }
    void on_deadline(WorkerInstant) override {
        if (const uint64_t drops = take_unclaimed_drops()) add_drops(drops);
        audit_write_entries(settings_.path, settings_.max_size, settings_.max_files, batch_);
        batch_.clear();
        {
            std::lock_guard lock(shared_.progress_mutex);
            shared_.lines_done += std::exchange(lines_, 0);
            shared_.drops_done += std::exchange(drops_, 0);
        }
        shared_.progress.notify_all();
    }

private:
    void add_drops(uint64_t count) {
        batch_.push_back(dropped_line(count));
        drops_ += count;
    }
    // Drops no line has claimed yet, once nothing is queued (a queued line was
    // queued before them); zero otherwise.
    uint64_t unclaimed_drops() {
        std::lock_guard lock(shared_.emit_mutex);
        return shared_.queued_bytes.load(std::memory_order_relaxed) == 0 ? shared_.dropped : 0;
    }
    uint64_t take_unclaimed_drops() {
        std::lock_guard lock(shared_.emit_mutex);
        if (shared_.queued_bytes.load(std::memory_order_relaxed) != 0) return 0;
        return std::exchange(shared_.dropped, 0);
    }

    AuditSettings settings_;
    AuditShared& shared_;
    std::vector<std::string> batch_;
    uint64_t lines_ = 0;
    uint64_t drops_ = 0;
};

// Lives as long as the process; the writer thread is never joined.
struct AuditState {
    explicit AuditState(const AuditSettings& s)
        : settings(s),
          writer(s, shared),
          worker(writer, DeviceWorker<AuditLine>::Options{.name = "audit-log", .capacity = kAuditMaxQueuedLines}) {}
    AuditSettings settings;
    AuditShared shared;
    AuditWriter writer;
    DeviceWorker<AuditLine> worker;
};

std::mutex g_start_mutex;
std::atomic<AuditState*> g_state{nullptr};

nlohmann::json masked_at(const std::string& path, const nlohmann::json& value) {
    if (!value.is_null() && statra::is_secret_path(path)) return std::string(statra::kMaskedSecret);
    return statra::masked_copy(value);
}

std::string rotated_name(const std::string& path, uint64_t number) { return fmt::format("{}.{}", path, number); }

// Splits one stored line into its JSON text: the length suffix, when it fits, tells
// where the entry starts, so garbage before it (a torn earlier write) is ignored.
std::optional<std::string_view> entry_text(std::string_view line) {
    size_t j = line.size();
    while (j > 0 && line[j - 1] >= '0' && line[j - 1] <= '9') --j;
    if (j == 0 || line[j - 1] != '}') return std::nullopt;
    const std::string_view digits = line.substr(j);
    if (!digits.empty() && digits.size() <= 19) {
        uint64_t length = 0;
        for (char c : digits) length = length * 10 + static_cast<uint64_t>(c - '0');
        if (length <= j) return line.substr(j - static_cast<size_t>(length), static_cast<size_t>(length));
    }
    return line.substr(0, j);
}

class EntryCollector {
public:
    EntryCollector(uint64_t offset, uint64_t n) : skip_(offset), n_(n) {}
    bool full() const { return out_.size() >= n_; }
    void take_text(std::string_view text) {
        if (full()) return;
        nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
        if (value.is_discarded()) return;
        if (skip_ > 0) {
            --skip_;
            return;
        }
        out_.push_back(std::move(value));
    }
    void take_line(std::string_view line) {
        if (auto text = entry_text(line)) take_text(*text);
    }
    std::vector<nlohmann::json> result() && { return std::move(out_); }

private:
    uint64_t skip_;
    uint64_t n_;
    std::vector<nlohmann::json> out_;
};

constexpr size_t kReadBlock = 102400;

// Reads one file from its end in blocks, handing complete lines newest first.
void read_file_backwards(const std::string& file, EntryCollector& collector) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const auto st = file_type_size(fd);
    if (!st || st->size == 0) {
        ::close(fd);
        return;
    }
    uint64_t pos = st->size;
    std::string carry;  // the start of this line lies in an earlier block
    std::string buffer;
    while (!collector.full()) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(kReadBlock, pos));
        buffer.resize(k);
        size_t got = 0;
        bool failed = false;
        while (got < k) {
            ssize_t r = ::pread(fd, buffer.data() + got, k - got, static_cast<off_t>(pos - k + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                failed = true;
                break;
            }
            got += static_cast<size_t>(r);
        }
        if (failed) {
            // What is left of a line is still worth an entry when it closes one.
            auto brace = carry.rfind('}');
            if (brace != std::string::npos) collector.take_text(std::string_view(carry).substr(0, brace + 1));
            break;
        }
        pos -= k;
        buffer += carry;
        size_t end = buffer.size();
        for (;;) {
            const size_t nl = end == 0 ? std::string::npos : buffer.rfind('\n', end - 1);
            if (nl == std::string::npos) break;
            collector.take_line(std::string_view(buffer).substr(nl + 1, end - nl - 1));
            if (collector.full()) break;
            end = nl;
        }
        if (collector.full()) break;
        carry.assign(buffer, 0, end);
        if (pos == 0) {
            collector.take_line(carry);
            break;
        }
    }
    ::close(fd);
}

}  // namespace

std::optional<std::string_view> audit_entry_text(std::string_view line) { return entry_text(line); }

Status audit_start(const AuditSettings& settings) {
    if (settings.path.empty()) {
        console_out("[audit] no audit file configured, audit logging disabled\n");
        return {};
    }
    {
        std::lock_guard lock(g_start_mutex);
        if (g_state.load() == nullptr) {
            auto state = std::make_unique<AuditState>(settings);
            if (Status started = state->worker.start(); !started) return started;
            g_state.store(state.release());
        }
    }
    console_out(fmt::format("[audit] logging to {} (max_size={}, max_files={})\n", settings.path,
                            settings.max_size, settings.max_files));
    return {};
}

bool audit_running() { return g_state.load() != nullptr; }

std::optional<AuditSettings> audit_settings() {
    AuditState* state = g_state.load();
    if (!state) return std::nullopt;
    return state->settings;
}

std::optional<std::string> audit_line(const nlohmann::json& entry, std::string* error) {
    std::string text;
    try {
        text = entry.dump();
    } catch (const nlohmann::json::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
    text += std::to_string(text.size());
    return text;
}

void audit_stamp(nlohmann::json& entry, const Result<int64_t>& now) {
    if (!entry.is_object() || entry.contains("t")) return;
    entry["t"] = now ? std::max<int64_t>(*now, 0) : 0;
}

void audit_emit(nlohmann::json entry) {
    AuditState* state = g_state.load();
    if (!state) return;
    audit_stamp(entry, wall_clock_secs());
    std::string error;
    auto line = audit_line(entry, &error);
    if (!line) {
        console_err(fmt::format("[audit] failed to serialize entry: {}\n", error));
        return;
    }
    AuditShared& shared = state->shared;
    bool taken = false;
    {
        std::lock_guard lock(shared.emit_mutex);
        // One line of any size (an admin's large patch) is taken into an empty
        // queue; the line count is the queue's own bound.
        const size_t size = line->size();
        const size_t queued = shared.queued_bytes.load(std::memory_order_relaxed);
        if (queued == 0 || queued + size <= kAuditMaxQueuedBytes) {
            shared.queued_bytes.fetch_add(size, std::memory_order_relaxed);
            taken = state->worker.post(AuditLine{std::move(*line), shared.dropped}) == PushResult::Queued;
            if (taken)
                shared.dropped = 0;
            else
                shared.queued_bytes.fetch_sub(size, std::memory_order_relaxed);
        }
        if (!taken) ++shared.dropped;
    }
    std::lock_guard progress(shared.progress_mutex);
    ++(taken ? shared.accepted : shared.refused);
}

std::string audit_text(std::string_view text) {
    if (text.size() <= kAuditMaxText) return std::string(text);
    size_t keep = kAuditMaxText;
    // Back to the start of a UTF-8 character, so the cut never makes text invalid.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    return fmt::format("{}...[cut {} bytes]", text.substr(0, keep), text.size() - keep);
}

void audit_drain() {
    AuditState* state = g_state.load();
    if (!state) return;
    AuditShared& shared = state->shared;
    std::unique_lock lock(shared.progress_mutex);
    const uint64_t lines = shared.accepted;
    const uint64_t drops = shared.refused;
    shared.progress.wait(lock, [&] { return shared.lines_done >= lines && shared.drops_done >= drops; });
}

void audit_login_ok(const std::string& user_id, const std::string& client_ip, std::string_view kind) {
    if (!audit_running()) return;
    audit_emit({{"e", "auth"}, {"a", "ok"}, {"u", user_id}, {"ip", audit_text(client_ip)}, {"m", kind}});
}

void audit_login_fail(const std::optional<std::string>& user_id, const std::string& typed_name,
                      std::string_view reason, const std::string& client_ip) {
    if (!audit_running()) return;
    nlohmann::json entry{{"e", "auth"}, {"a", "fail"}, {"n", audit_text(typed_name)},
                         {"ip", audit_text(client_ip)}, {"r", reason}};
    if (user_id) entry["u"] = *user_id;
    audit_emit(std::move(entry));
}

void audit_model_change(const std::string& user_id, const std::vector<ModelDiffEntry>& changes) {
    if (!audit_running() || changes.empty()) return;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : changes) {
        list.push_back({{"p", c.path}, {"o", masked_at(c.path, c.old_value)}, {"n", masked_at(c.path, c.new_value)}});
    }
    audit_emit({{"u", user_id}, {"m", "P"}, {"c", std::move(list)}});
}

void audit_config_change(const std::string& user_id, std::string_view method_tag, std::string_view endpoint,
                         const nlohmann::json& request_value, uint16_t status) {
    if (!audit_running()) return;
    audit_emit({{"u", user_id},
                {"m", method_tag},
                {"e", endpoint},
                {"b", statra::masked_copy(request_value)},
                {"s", status}});
}

namespace {
void data_sync_and_close(int& fd) {
    if (fd < 0) return;
    int rc;
    do {
        rc = ::fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) console_err(fmt::format("[audit] failed to sync: {}\n", last_os_error()));
    ::close(fd);
    fd = -1;
}

void rotate_if_full(const std::string& path, uint64_t max_size, uint64_t max_files, int& fd) {
    // By size alone: a live file dated past 2038 rotates like any other.
    const auto st = path_type_size(path);
    if (st) {
        if (st->size >= max_size) {
            // What was appended so far belongs to the file being rotated away.
            data_sync_and_close(fd);
            (void)::unlink(rotated_name(path, max_files).c_str());
            for (uint64_t i = max_files; i >= 2; --i) {
                (void)::rename(rotated_name(path, i - 1).c_str(), rotated_name(path, i).c_str());
            }
            if (::rename(path.c_str(), rotated_name(path, 1).c_str()) != 0) {
                console_err(fmt::format("[audit] rotation failed: {}\n", last_os_error()));
            }
        }
    } else if (st.error() != ENOENT) {
        console_err(fmt::format("[audit] rotation failed: {}\n", os_error_text(st.error())));
    }
}
}  // namespace

void audit_write_entries(const std::string& path, uint64_t max_size, uint64_t max_files,
                         const std::vector<std::string>& lines) {
    int fd = -1;
    for (const auto& line : lines) {
        rotate_if_full(path, max_size, max_files, fd);
        if (fd < 0) {
            // Entries name users and addresses: owner only.
            fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) {
                console_err(fmt::format("[audit] failed to open {}: {}\n", path, last_os_error()));
                continue;
            }
        }
        std::string bytes;
        bytes.reserve(line.size() + 1);
        bytes.append(line);
        bytes += '\n';
        if (const int error = write_all(fd, bytes)) {
            console_err(fmt::format("[audit] failed to write entry: {}\n", os_error_text(error)));
            ::close(fd);
            fd = -1;
        }
    }
    data_sync_and_close(fd);
}

void audit_write_entry(const std::string& path, uint64_t max_size, uint64_t max_files, std::string_view line) {
    audit_write_entries(path, max_size, max_files, {std::string(line)});
}

std::vector<nlohmann::json> audit_read_entries(const std::string& path, uint64_t max_files, uint64_t offset,
                                               uint64_t n) {
    EntryCollector collector(offset, n);
    for (uint64_t i = 0; i <= max_files && !collector.full(); ++i) {
        read_file_backwards(i == 0 ? path : rotated_name(path, i), collector);
    }
    return std::move(collector).result();
}

AuditLogAnswer audit_log_answer(uint64_t offset, uint64_t n) {
    if (n > 200) return {400, nlohmann::json{{"error", "n must be 200 or less"}}.dump()};
    auto settings = audit_settings();
    if (!settings) return {200, "[]"};
    nlohmann::json list = nlohmann::json::array();
    for (auto& entry : audit_read_entries(settings->path, settings->max_files, offset, n)) {
        list.push_back(std::move(entry));
    }
    return {200, list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace tavik
