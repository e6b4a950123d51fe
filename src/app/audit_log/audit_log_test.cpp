#include "audit_log/audit_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/file_util.hpp"
#include "test_support/temp_dir.hpp"

namespace tavik {
namespace {

using nlohmann::json;

using test_support::TempDir;

void append_raw(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << text;
}

std::string line_of(const json& entry) { return *audit_line(entry); }

// What the reader gives back for one line written to a file of its own.
std::vector<json> audit_entries_of(const std::string& line) {
    TempDir d;
    const std::string path = d.path() + "/audit.jsonl";
    audit_write_entry(path, 1 << 20, 1, line);
    return audit_read_entries(path, 1, 0, 10);
}

std::vector<uint64_t> ids(const std::vector<json>& entries) {
    std::vector<uint64_t> out;
    for (const auto& e : entries) out.push_back(e.at("i").get<uint64_t>());
    return out;
}

TEST(AuditLine, SortedCompactJsonFollowedByItsLength) {
    const json entry{{"t", 5}, {"e", "auth"}, {"a", "ok"}, {"u", "u-1"}, {"ip", "1.2.3.4"}, {"m", "login"}};
    const std::string text = R"({"a":"ok","e":"auth","ip":"1.2.3.4","m":"login","t":5,"u":"u-1"})";
    EXPECT_EQ(*audit_line(entry), text + std::to_string(text.size()));
    std::string error;
    EXPECT_FALSE(audit_line(json{{"n", "\xff"}}, &error).has_value());
    EXPECT_FALSE(error.empty());
}

TEST(AuditLine, TimeIsSixtyFourBitsAndNeverMadeUp) {
    struct Case {
        const char* name;
        Result<int64_t> now;
        const char* text;  // the entry {"e":"deny"} once stamped
    } cases[] = {
        {"now", int64_t{1700000000}, R"({"e":"deny","t":1700000000})"},
        {"past 2038", int64_t{2208988800}, R"({"e":"deny","t":2208988800})"},
        {"before 1970", int64_t{-5}, R"({"e":"deny","t":0})"},
        // The clock cannot be read: the entry is kept, at 0 rather than a made-up time.
        {"unknown", err("Value too large for defined data type (os error 75)"), R"({"e":"deny","t":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json entry{{"e", "deny"}};
        audit_stamp(entry, c.now);
        EXPECT_EQ(line_of(entry), std::string(c.text) + std::to_string(std::string(c.text).size()));
        const auto back = audit_entries_of(line_of(entry));
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0], json::parse(c.text));
    }
    // A time the builder gave stays.
    json given{{"t", 7}};
    audit_stamp(given, int64_t{1700000000});
    EXPECT_EQ(given, (json{{"t", 7}}));
}

TEST(AuditFile, RotatesBySizeAndKeepsMaxFiles) {
    TempDir dir;
    const std::string path = dir.file("audit.jsonl");
    for (uint64_t i = 0; i < 12; ++i) audit_write_entry(path, 100, 2, line_of(json{{"i", i}, {"pad", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}}));
    // Each line is 66 bytes: the live file takes two lines before it is full.
    EXPECT_TRUE(std::filesystem::exists(path + ".1"));
    EXPECT_TRUE(std::filesystem::exists(path + ".2"));
    EXPECT_FALSE(std::filesystem::exists(path + ".3"));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ids(audit_read_entries(path, 2, 0, 200)), (std::vector<uint64_t>{11, 10, 9, 8, 7, 6}));
    EXPECT_EQ(ids(audit_read_entries(path, 2, 1, 3)), (std::vector<uint64_t>{10, 9, 8}));
    EXPECT_TRUE(audit_read_entries(path, 2, 50, 10).empty());
    EXPECT_TRUE(audit_read_entries(path, 2, 0, 0).empty());
}

TEST(AuditFile, BatchRotatesMidwayLikeSingleWrites) {
    TempDir dir;
    const std::string path = dir.file("audit.jsonl");
    std::vector<std::string> batch;
    for (uint64_t i = 0; i < 12; ++i)
        batch.push_back(line_of(json{{"i", i}, {"pad", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}}));
    audit_write_entries(path, 100, 2, batch);
    EXPECT_FALSE(std::filesystem::exists(path + ".3"));
    EXPECT_EQ(ids(audit_read_entries(path, 2, 0, 200)), (std::vector<uint64_t>{11, 10, 9, 8, 7, 6}));
}

TEST(AuditFile, ReaderSkipsForeignLinesAndToleratesDamage) {
    TempDir dir;
    const std::string path = dir.file("a.jsonl");
    append_raw(path, line_of(json{{"i", 1}}) + "\n");
    append_raw(path, "{\"i\":2}\n");                        // hand-written, no length suffix
    append_raw(path, "not json at all\n");                 // skipped, not counted
    append_raw(path, "{\"broken\n");                        // torn line
    append_raw(path, "garbage" + line_of(json{{"i", 3}}) + "\n");  // suffix finds the start
    append_raw(path, "{\"i\":4}999\n");                      // length does not fit: whole text
    append_raw(path, "\n");
    append_raw(path, "{\"i\":5}");                           // last line without newline
    EXPECT_EQ(ids(audit_read_entries(path, 3, 0, 30)), (std::vector<uint64_t>{5, 4, 3, 2, 1}));
    EXPECT_EQ(ids(audit_read_entries(path, 3, 2, 2)), (std::vector<uint64_t>{3, 2}));
    EXPECT_TRUE(audit_read_entries(dir.file("missing"), 3, 0, 30).empty());
}

TEST(AuditFile, LinesSpanningReadBlocks) {
    TempDir dir;
    const std::string path = dir.file("big.jsonl");
    std::string all;
    const std::string pad(1000, 'p');
    for (uint64_t i = 0; i < 400; ++i) all += line_of(json{{"i", i}, {"pad", pad}}) + "\n";
    // One line longer than a whole block.
    all += line_of(json{{"i", 400}, {"pad", std::string(250000, 'q')}}) + "\n";
    for (uint64_t i = 401; i < 410; ++i) all += line_of(json{{"i", i}, {"pad", pad}}) + "\n";
    append_raw(path, all);
    auto entries = audit_read_entries(path, 0, 0, 200);
    ASSERT_EQ(entries.size(), 200u);
    for (size_t k = 0; k < entries.size(); ++k) EXPECT_EQ(entries[k].at("i").get<uint64_t>(), 409 - k);
    auto tail = audit_read_entries(path, 0, 300, 200);
    ASSERT_EQ(tail.size(), 110u);
    EXPECT_EQ(tail.back().at("i").get<uint64_t>(), 0u);
}

// The process-wide log can start once per process: everything that needs it runs
// in this one test, the "off" state first.
TEST(AuditLog, EndToEnd) {
    EXPECT_FALSE(audit_running());
    audit_login_ok("u-1", "10.0.0.1", "login");  // dropped
    auto off = audit_log_answer(0, 30);
    EXPECT_EQ(off.status, 200);
    EXPECT_EQ(off.body, "[]");
    EXPECT_EQ(audit_log_answer(0, 201).status, 400);
    EXPECT_EQ(audit_log_answer(0, 201).body, R"({"error":"n must be 200 or less"})");

    TempDir dir;
    ASSERT_TRUE(audit_start({dir.file("audit.jsonl"), 2097152, 3}).ok());
    ASSERT_TRUE(audit_running());
    audit_login_fail(std::nullopt, "ghost", "unknown", "10.0.0.2");
    audit_login_fail(std::string("u-7"), "bob", "password", "::1");
    audit_model_change("u-1", {});  // nothing
    audit_model_change("u-1", {{"/net/conf/wifi", json{{"ssid", "x"}, {"password", "hunter2"}}, json{{"ssid", "y"}, {"password", nullptr}}},
                               {"/mqtt/conf/password", "old-secret", "new-secret"},
                               {"/io/conf/x", 1, nullptr}});
    audit_config_change("u-1", "PO", "/tavik/wireguard", json{{"privateKey", "k"}, {"key", "secret"}}, 200);
    for (int i = 0; i < 50; ++i) audit_login_ok("u-1", "10.0.0.1", "basic");
    audit_drain();

    const std::string text = *read_file(dir.file("audit.jsonl"));
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);

    auto answer = audit_log_answer(50, 200);
    ASSERT_EQ(answer.status, 200);
    const json entries = json::parse(answer.body);
    ASSERT_EQ(entries.size(), 4u);
    const json& config = entries[0];
    EXPECT_EQ(config.at("b"), (json{{"key", "***"}, {"privateKey", "k"}}));
    EXPECT_EQ(config.at("s"), 200);
    EXPECT_EQ(config.at("e"), "/tavik/wireguard");
    const json& model = entries[1];
    EXPECT_EQ(model.at("m"), "P");
    EXPECT_EQ(model.at("c"), json::parse(R"([
        {"p":"/net/conf/wifi","o":{"ssid":"x","password":"***"},"n":{"ssid":"y","password":null}},
        {"p":"/mqtt/conf/password","o":"***","n":"***"},
        {"p":"/io/conf/x","o":1,"n":null}])"));
    EXPECT_EQ(entries[2].at("u"), "u-7");
    EXPECT_EQ(entries[2].at("n"), "bob");
    EXPECT_EQ(entries[2].at("ip"), "::1");
    EXPECT_FALSE(entries[3].contains("u"));
    EXPECT_EQ(entries[3].at("r"), "unknown");
    EXPECT_EQ(entries[3].at("a"), "fail");
    // While the wall clock cannot be read every entry still has its integer "t": 0.
    set_wall_clock_source([](timespec*) {
        errno = EOVERFLOW;
        return -1;
    });
    audit_login_ok("u-1", "10.0.0.9", "login");
    audit_emit(json{{"e", "deny"}, {"u", "u-2"}});
    audit_drain();
    set_wall_clock_source(nullptr);
    const json unknown_time = json::parse(audit_log_answer(0, 2).body);
    ASSERT_EQ(unknown_time.size(), 2u);
    for (const json& e : unknown_time) EXPECT_EQ(e.at("t"), 0) << e;
    EXPECT_EQ(unknown_time[1].at("ip"), "10.0.0.9");
    audit_login_ok("u-1", "10.0.0.1", "login");
    audit_drain();
    EXPECT_GT(json::parse(audit_log_answer(0, 1).body)[0].at("t").get<int64_t>(), 1700000000);
    // A second start keeps the first settings.
    EXPECT_TRUE(audit_start({dir.file("other.jsonl"), 1, 1}).ok());
    EXPECT_EQ(audit_settings()->path, dir.file("audit.jsonl"));

    // A typed username of any size gives a short entry that says it was cut.
    const uint64_t before = std::filesystem::file_size(dir.file("audit.jsonl"));
    audit_login_fail(std::nullopt, std::string(8 << 20, 'a'), "unknown", "10.0.0.3");
    audit_drain();
    EXPECT_LT(std::filesystem::file_size(dir.file("audit.jsonl")) - before, 1024u);
    EXPECT_EQ(json::parse(audit_log_answer(0, 1).body)[0].at("n"),
              std::string(kAuditMaxText, 'a') + "...[cut 8388352 bytes]");

    // While the file cannot be written (here a FIFO nobody reads yet) the queue
    // stops at its bound; what it drops is counted in one line after the rest.
    const std::string path = dir.file("audit.jsonl");
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The writer takes what is queued when it wakes, then blocks opening the FIFO:
    // at most two queues' worth get through, the rest is counted. How many are
    // queued when it wakes depends on scheduling, so the drops may fall between
    // the two batches as well as after them.
    constexpr uint64_t kEmitted = 3 * kAuditMaxQueuedLines;
    for (uint64_t i = 0; i < kEmitted; ++i) audit_emit({{"i", i}});
    uint64_t written = 0;
    uint64_t dropped = 0;
    uint64_t dropped_lines = 0;
    uint64_t next = 0;  // the number the next entry must carry
    for (int round = 0; round < 10 && written + dropped < kEmitted; ++round) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string got;
        char buffer[65536];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
        ::close(fd);
        for (size_t start = 0, nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
            const std::string line = got.substr(start, nl - start);
            const json entry = json::parse(line.substr(0, line.rfind('}') + 1));
            if (entry.contains("i")) {
                // Order kept; every gap is announced, in its place, by the count of what it lost.
                EXPECT_EQ(entry.at("i"), next);
                next = entry.at("i").get<uint64_t>() + 1;
                ++written;
            } else {
                EXPECT_EQ(entry.at("a"), "dropped");
                const uint64_t d = entry.at("d").get<uint64_t>();
                EXPECT_GT(d, 0u);
                dropped += d;
                next += d;
                ++dropped_lines;
            }
        }
    }
    audit_drain();
    std::filesystem::remove(path);
    EXPECT_EQ(written + dropped, kEmitted);
    EXPECT_EQ(next, kEmitted);
    EXPECT_LE(written, 2 * kAuditMaxQueuedLines);
    EXPECT_GE(dropped, kAuditMaxQueuedLines);
    EXPECT_GE(dropped_lines, 1u);  // one per batch that followed drops
}

}  // namespace
}  // namespace tavik
