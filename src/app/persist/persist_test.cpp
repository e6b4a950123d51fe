/*
 * Runs the persist tables against the model library and real files in a temporary directory, with
 * time taken from a clock that the tests move by hand. The usual path is a guarded write (check,
 * model write, mark), a step of the clock, a worker round called directly, then a look at the
 * table file and at "/persist/status". One test starts the real worker thread instead, and two go
 * through the process-wide guarded write. The model and the captured log outlive a single test, so
 * the fixture clears "/persist" and drops old log lines before each test body.
 */
#include "persist/persist.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <statra/store.hpp>

#include "common/file_util.hpp"
#include "json/json.hpp"
#include "loggers/logger.hpp"
#include "test_support/fake_clock.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/std_capture.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/quiet_model.hpp"

using namespace tavik;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// Console lines (without newline) logged with the persist source.
std::vector<std::string> take_log() {
    // Callers compare the whole result, so they rely on a call leaving nothing behind for the next
    // one. The last character dropped from each line is the newline that the console format ends
    // with.
    std::vector<std::string> lines;
    for (const auto& r : test_support::LogCapture::get().take(LogSource::Persist)) {
        std::string line = format_console_line(r);
        line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

// Registered from a static initializer because GoogleTest wants its environments before the tests
// run. GoogleTest owns the object and deletes it, so nothing here may. The variable exists to make
// the registration happen.
const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new test_support::QuietModel([] { test_support::LogCapture::get(); }));

// A missing path becomes the string "<absent>", so that one EXPECT_EQ covers both presence and
// value and prints something readable on failure. A table that really stored this string could not
// be told apart.
Json model(const std::string& path) {
    auto v = statra::store_get(path);
    return v ? *v : Json("<absent>");
}

// Members are declared in the order they are needed: dir_ is initialized from tmp_. Tables made in
// a test body are locals, so they are gone before the clock they read and the directory they write
// to.
class Persist : public ::testing::Test {
protected:
    // Null removes the whole subtree, including the status the previous test published. Without
    // this, an old "lastError" or table would show up in the next test's comparisons. The log is
    // taken last, so that lines from earlier work are dropped too.
    void SetUp() override {
        ASSERT_TRUE(statra::store_set("/persist", nullptr, false, statra::ChangeOrigin::system()).ok());
        take_log();
    }

    // With load false the instance has no directory: the guard still answers, but nothing reaches
    // disk. The capture swallows what the load prints to the console and ends before the tables
    // are returned.
    std::unique_ptr<PersistTables> make(bool load = true) {
        auto t = std::make_unique<PersistTables>(clock_.source());
        if (load) {
            test_support::StdCapture quiet;
            EXPECT_TRUE(t->load(dir_));
        }
        return t;
    }
    // The guarded write every writer makes.
    static Result<void, PersistError> put(PersistTables& t, const std::string& path, Json value) {
        // The check must come before std::move gives the value away, and the mark after the model
        // write, since a flush reads the table from the model. Check and write are two separate
        // steps here, unlike in write_model, so tests must not call this from two threads at once.
        auto names = t.check_write(path, value);
        if (!names) return Err<PersistError>{names.error()};
        EXPECT_TRUE(statra::store_set(path, std::move(value), false, statra::ChangeOrigin::rest()).ok());
        t.mark_dirty(*names);
        return {};
    }
    std::string file(const std::string& table) const { return dir_ + "/" + table + ".json"; }
    bool exists(const std::string& path) const { return ::access(path.c_str(), F_OK) == 0; }

    test_support::TempDir tmp_{"tavik-persist"};
    const std::string dir_ = tmp_.path();
    test_support::FakeClock clock_;
};

TEST_F(Persist, GuardRefusesInvalidRequestsAndPassesOthers) {
    // No directory is needed, because the guard decides from path and value alone. The rows sit at
    // the edges of the rules: a 33-character name is refused and a 32-character one accepted,
    // "/persistent" shares only a prefix with "/persist", and a root write is refused just when it
    // carries a "persist" member. Accepted writes outside "/persist" touch no table, hence their
    // empty name lists.
    auto t = make(false);
    struct Case {
        const char* path;
        Json value;
        const char* error;  // nullptr: accepted
        std::vector<std::string> names;
    } cases[] = {
        {"", {{"persist", {{"t", 1}}}}, "write persist data via /api/persist/<table>", {}},
        {"/", {{"persist", 1}}, "write persist data via /api/persist/<table>", {}},
        {"", {{"io", 1}}, nullptr, {}},
        {"/io/status/x", {{"persist", 1}}, nullptr, {}},
        {"/persistent/x", 1, nullptr, {}},
        {"/persist", 5, "persist root must be an object of tables", {}},
        {"/persist", nullptr, "persist root must be an object of tables", {}},
        {"/persist/status/x", 1, "persist status is read-only", {}},
        {"/persist/status", nullptr, "persist status is read-only", {}},
        {"/persist/Bad-Name/x", 1, "invalid persist table name 'Bad-Name': use a-z, 0-9, _ (max 32 chars)", {}},
        {"/persist/", 1, "invalid persist table name '': use a-z, 0-9, _ (max 32 chars)", {}},
        {"/persist/abcdefghijklmnopqrstuvwxyz0123456", 1,
         "invalid persist table name 'abcdefghijklmnopqrstuvwxyz0123456': use a-z, 0-9, _ (max 32 chars)", {}},
        {"/persist", {{"status", {{"x", 1}}}}, "persist table 'status' is reserved", {}},
        {"/persist/abcdefghijklmnopqrstuvwxyz012345", 1, nullptr, {"abcdefghijklmnopqrstuvwxyz012345"}},
        {"/persist/t1", {{"a", 1}}, nullptr, {"t1"}},
        {"/persist/t_2/deep/er", nullptr, nullptr, {"t_2"}},
        {"/persist", {{"a", 1}, {"b", nullptr}}, nullptr, {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + std::string(" ") + c.value.dump());
        auto r = t->check_write(c.path, c.value);
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message, c.error);
            // All these refusals are invalid requests rather than exceeded limits, which is the
            // difference between answer 400 and answer 413.
            EXPECT_FALSE(r.error().limit);
        } else {
            ASSERT_TRUE(r.ok()) << r.error().message;
            EXPECT_EQ(*r, c.names);
        }
    }
}

TEST_F(Persist, TableCountLimit) {
    auto t = make();
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(put(*t, "/persist/t" + std::to_string(i), i).ok());
    auto r = t->check_write("/persist/extra/x", 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "too many persist tables (max 16)");
    EXPECT_TRUE(r.error().limit);
    // A path inside a table that already exists adds no name, so it passes even with all 16 places
    // taken.
    EXPECT_TRUE(t->check_write("/persist/t3/x", 1).ok());
    // Root writes count the new names they bring.
    ASSERT_TRUE(put(*t, "/persist", {{"t15", nullptr}}).ok());
    (void)t->write_table("t15");
    // With t15 removed and its removal written, 15 tables are left. Bringing n1 and n2 would make
    // 17 and is refused as a whole; n1 alone makes 16 and fits.
    auto root = t->check_write("/persist", {{"n1", 1}, {"n2", 2}});
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error().message, "too many persist tables (max 16)");
    EXPECT_TRUE(root.error().limit);
    EXPECT_TRUE(t->check_write("/persist", {{"n1", 1}}).ok());
}

TEST_F(Persist, SizeLimitsFollowTheTablesAsTheyAreNow) {
    auto t = make();
    const std::string k600(600 * 1024, 'x');
    const std::string k700(700 * 1024, 'y');
    // Asks the guard only: nothing is stored or marked, so the sizes it counts change through put
    // alone. The "[limit]" suffix lets one string comparison check both the message and the flag.
    auto refused = [&](const std::string& path, const Json& v) {
        auto r = t->check_write(path, v);
        return r.ok() ? std::string("accepted") : r.error().message + (r.error().limit ? " [limit]" : "");
    };
    // The limit counts JSON text, not characters: 1048576 letters plus two quotes are 1048578
    // bytes, two over the limit.
    EXPECT_EQ(refused("/persist/big", std::string(1024 * 1024, 'z')), "persist table 'big' would exceed 1024 KB [limit]");

    // Two writes into one table that each fit alone: the second must see the
    // first, even though nothing has been flushed yet.
    ASSERT_TRUE(put(*t, "/persist/big/a", k600).ok());
    // Each value is about 600 KB and fits alone, but together they need more than 1200 KB of the
    // 1024 KB a table may have.
    EXPECT_EQ(refused("/persist/big/b", k600), "persist table 'big' would exceed 1024 KB [limit]");
    // An object written at the table merges: both count.
    EXPECT_EQ(refused("/persist/big", {{"b", k600}}), "persist table 'big' would exceed 1024 KB [limit]");
    EXPECT_EQ(refused("/persist", {{"big", {{"b", k600}}}}), "persist table 'big' would exceed 1024 KB [limit]");
    // A scalar written at the table replaces it: only the new size counts.
    EXPECT_EQ(refused("/persist/big", k700), "accepted");
    ASSERT_TRUE(put(*t, "/persist/big", k700).ok());
    // Writing the same 700 KB again must not count it twice: 1400 KB would be refused, while a
    // replacement stays at 700 KB.
    EXPECT_EQ(refused("/persist/big", k700), "accepted");
    // Removing data is never refused for size.
    EXPECT_EQ(refused("/persist/big", nullptr), "accepted");

    // Total: five nearly full tables leave room for less than 300 KB.
    ASSERT_TRUE(put(*t, "/persist/big", nullptr).ok());
    // Each table takes 1000002 bytes with its quotes, below the 1048576 allowed per table. Five
    // make 5000010 of 5242880, leaving 242870, so a sixth of 300002 bytes does not fit. Dropping
    // f0 in the same write brings the sum to 4300010, which does.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(put(*t, "/persist/f" + std::to_string(i), std::string(1000 * 1000, 'f')).ok());
    EXPECT_EQ(refused("/persist/six", std::string(300 * 1000, 's')), "persist total would exceed 5120 KB [limit]");
    EXPECT_EQ(refused("/persist", {{"six", std::string(300 * 1000, 's')}}), "persist total would exceed 5120 KB [limit]");
    // ... unless the same root write frees a table.
    EXPECT_EQ(refused("/persist", {{"f0", nullptr}, {"six", std::string(300 * 1000, 's')}}), "accepted");
}

TEST_F(Persist, FlushDelayRisesWithChangesAndFallsAfterQuiet) {
    auto t = make();
    ASSERT_TRUE(put(*t, "/persist/t1", {{"a", 1}}).ok());
    // The first change of a new table waits 10 s. Looking at 9 s and again at 10 s pins the moment
    // from both sides, a pattern the loop below repeats for each longer delay.
    clock_ += 9s;
    t->worker_round();
    EXPECT_FALSE(exists(file("t1")));
    clock_ += 1s;
    t->worker_round();
    auto text = read_file(file("t1"));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, R"({"a":1})");
    struct stat st {};
    ASSERT_EQ(::stat(file("t1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(model("/persist/status"),
              Json::parse(R"({"tableCount":1,"tables":{"t1":{"flushDelay":"10s","size":7}},"totalSize":7})"));

    const char* want[] = {"30s", "60s", "3m", "10m", "10m"};
    const std::chrono::seconds wait[] = {30s, 60s, 180s, 600s, 600s};
    // Each pass changes the table 20 s after its last write, too soon to count as quiet, so the
    // delay climbs a step until it stays at 10 minutes. The delay runs from the change, not from
    // the last write: in the first pass the file still holds 1 at 29 s after the change and holds
    // 2 at 30 s.
    for (int i = 0; i < 5; ++i) {
        clock_ += 20s;
        ASSERT_TRUE(put(*t, "/persist/t1/a", i + 2).ok());
        clock_ += wait[i] - 1s;
        t->worker_round();
        EXPECT_EQ(*read_file(file("t1")), fmt::format(R"({{"a":{}}})", i + 1)) << i;
        clock_ += 1s;
        t->worker_round();
        EXPECT_EQ(*read_file(file("t1")), fmt::format(R"({{"a":{}}})", i + 2)) << i;
        EXPECT_EQ(model("/persist/status/tables/t1/flushDelay"), want[i]);
    }
    // More than 10 minutes of quiet lowers the delay one step.
    clock_ += 601s;
    ASSERT_TRUE(put(*t, "/persist/t1/a", 100).ok());
    // One step below 10 minutes is 3 minutes, so 180 s are enough. Had the delay stayed at the
    // top, the file would still hold the 6 from the last pass.
    clock_ += 180s;
    t->worker_round();
    EXPECT_EQ(*read_file(file("t1")), R"({"a":100})");
    EXPECT_EQ(model("/persist/status/tables/t1/flushDelay"), "3m");
}

TEST_F(Persist, NullRemovesTableFileAndStatusEntry) {
    auto t = make();
    ASSERT_TRUE(put(*t, "/persist/t1", {{"a", 1}}).ok());
    ASSERT_TRUE(put(*t, "/persist/t2", 2).ok());
    clock_ += 10s;
    t->worker_round();
    ASSERT_TRUE(exists(file("t1")));
    ASSERT_TRUE(put(*t, "/persist/t1", nullptr).ok());
    EXPECT_EQ(model("/persist/t1"), "<absent>");
    // The model loses the table at once, but its file goes only when the table's flush is due. An
    // hour is longer than the longest delay of 10 minutes, so the test need not know which step
    // applies.
    clock_ += 1h;
    t->worker_round();
    EXPECT_FALSE(exists(file("t1")));
    EXPECT_TRUE(exists(file("t2")));
    EXPECT_EQ(model("/persist/status/tables"), Json::parse(R"({"t2":{"flushDelay":"10s","size":1}})"));
    EXPECT_EQ(model("/persist/status/tableCount"), 1u);
}

TEST_F(Persist, LoadSortsOutFiles) {
    // The temporary stream closes at the end of the statement, so each file is complete on disk
    // before the load reads the directory.
    auto write = [&](const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; };
    write("good.json", R"({"n":1,"s":"x"})");
    write("x.json", "{not json");
    // Already occupies the name that x.json will be moved to. The check further down expects the
    // newly moved text there, so moving aside replaces an older ".bad" file.
    write("x.bad", "older bad file");
    write(".good.json.1234.5.tmp", "half");
    write(".good.json.1234.5.tmp~", "look-alike");
    // Not the leftover of a table's write: another program's, or of a name no
    // table has.
    write(".1234.5.tmp", "foreign");
    write(".notes.txt.1234.5.tmp", "foreign");
    write(".status.json.1234.5.tmp", "foreign");
    write("notes.txt", "hello");
    write("Bad-Name.json", "1");
    write("status.json", R"({"tableCount":99})");
    write("deep.json", std::string(200, '[') + std::string(200, ']'));
    ::mkdir((dir_ + "/dir.json").c_str(), 0755);  // cannot be read as a file

    auto t = std::make_unique<PersistTables>(clock_.source());
    test_support::StdCapture cap;
    ASSERT_TRUE(t->load(dir_));
    // Restored before the checks, so that a failing expectation prints to the real console and not
    // into the capture.
    cap.restore();
    EXPECT_EQ(cap.out(), fmt::format("[app] removed 1 leftover temporary file(s) from {0}\n"
                                     "[persist] 1 table(s) loaded from {0}\n",
                                     dir_));
    EXPECT_EQ(model("/persist/good"), Json::parse(R"({"n":1,"s":"x"})"));
    // Only good.json counts, with its 15 bytes of compact text. The 99 in status.json is ignored
    // because that name is reserved for the generated status, and Bad-Name.json is not a valid
    // table name.
    EXPECT_EQ(model("/persist/status"),
              Json::parse(R"({"tableCount":1,"tables":{"good":{"flushDelay":"10s","size":15}},"totalSize":15})"));
    EXPECT_EQ(*read_file(dir_ + "/x.bad"), "{not json");
    EXPECT_FALSE(exists(dir_ + "/x.json"));
    EXPECT_TRUE(exists(dir_ + "/deep.bad"));
    EXPECT_FALSE(exists(dir_ + "/.good.json.1234.5.tmp"));
    EXPECT_TRUE(exists(dir_ + "/.good.json.1234.5.tmp~"));
    for (const char* foreign : {".1234.5.tmp", ".notes.txt.1234.5.tmp", ".status.json.1234.5.tmp"})
        EXPECT_EQ(*read_file(dir_ + "/" + foreign), "foreign") << foreign;
    EXPECT_TRUE(exists(dir_ + "/notes.txt"));
    EXPECT_TRUE(exists(dir_ + "/status.json"));
    auto log = take_log();
    // Sorted because the order in which a directory lists its files is not fixed, and the load's
    // messages may follow it.
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{
                       fmt::format("[persist] cannot read table file '{}/dir.json': Is a directory (os error 21); "
                                   "table starts empty this boot, file kept",
                                   dir_),
                       fmt::format("[persist] table file '{}/deep.json' unreadable, moved aside; table starts empty",
                                   dir_),
                       fmt::format("[persist] table file '{}/x.json' unreadable, moved aside; table starts empty",
                                   dir_),
                   }));
    // A loaded table's next change waits 30 s: it was "written" at load.
    ASSERT_TRUE(put(*t, "/persist/good/n", 2).ok());
    // Marking a table does not publish the status. The longer delay appears only after the round
    // that writes the table, as the check below shows.
    EXPECT_EQ(model("/persist/status/tables/good/flushDelay"), "10s");
    clock_ += 30s;
    t->worker_round();
    EXPECT_EQ(model("/persist/status/tables/good/flushDelay"), "30s");
}

TEST_F(Persist, DirectoryThatCannotBeCreatedDisablesTables) {
    // A regular file in the middle of the path makes creating the directory fail with "Not a
    // directory" whatever the user's rights are, so the test also holds when run as root.
    std::ofstream(dir_ + "/file") << "x";
    PersistTables t(clock_.source());
    EXPECT_FALSE(t.load(dir_ + "/file/sub"));
    EXPECT_EQ(take_log(), std::vector<std::string>{"[persist] cannot create data directory: Not a directory (os error 20)"});
    // Disabled: writes do nothing, successfully.
    ASSERT_TRUE(put(t, "/persist/t1", 1).ok());
    EXPECT_TRUE(t.write_table("t1").ok());
    t.flush_all();
    EXPECT_FALSE(exists(dir_ + "/file/sub/t1.json"));
}

TEST_F(Persist, FailedWriteIsRetriedAndShownUntilItSucceeds) {
    auto t = make();
    ASSERT_TRUE(put(*t, "/persist/t1", 1).ok());
    ASSERT_TRUE(put(*t, "/persist/t2", 2).ok());
    // Removing the directory behind the tables' back makes each table write fail, while the model
    // and the dirty marks stay intact.
    std::system(("rm -rf '" + dir_ + "'").c_str());
    clock_ += 10s;
    t->worker_round();
    const std::string m1 = "cannot write table 't1': No such file or directory (os error 2)";
    const std::string m2 = "cannot write table 't2': No such file or directory (os error 2)";
    EXPECT_EQ(take_log(), (std::vector<std::string>{"[persist] " + m1, "[persist] " + m2}));
    // Both tables fail in one round, t1 before t2, and the status has room for one message, so the
    // later failure is the one shown.
    EXPECT_EQ(model("/persist/status/lastError"), m2);

    // The space comes back: the tables are still dirty and go out after their
    // delay, the one at once at shutdown, the other on the worker's schedule.
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    clock_ += 9s;
    t->worker_round();
    EXPECT_FALSE(exists(file("t1")));
    // Writes at once, whatever delay is left. t1 is left to the schedule: its retry is due 10 s
    // after the failed attempt, which the next second completes. "lastError" can then go, because
    // no table fails any more.
    ASSERT_TRUE(t->write_table("t2").ok());
    EXPECT_EQ(*read_file(file("t2")), "2");
    clock_ += 1s;
    t->worker_round();
    EXPECT_EQ(*read_file(file("t1")), "1");
    EXPECT_EQ(model("/persist/status/lastError"), "<absent>");
    EXPECT_TRUE(take_log().empty());

    // A refusal shown after the last failure stays: only a write's own error goes.
    std::system(("rm -rf '" + dir_ + "'").c_str());
    ASSERT_TRUE(put(*t, "/persist/t1", 11).ok());
    clock_ += 60s;
    t->worker_round();
    EXPECT_EQ(model("/persist/status/lastError"), "cannot write table 't1': No such file or directory (os error 2)");
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    t->flush_all();
    EXPECT_EQ(*read_file(file("t1")), "11");
    // A refusal recorded by a writer replaces it, and stays.
    t->record_error("persist status is read-only");
    EXPECT_EQ(model("/persist/status/lastError"), "persist status is read-only");
    clock_ += 1h;
    ASSERT_TRUE(put(*t, "/persist/t2", 22).ok());
    // Longer than any delay, so t2 is certainly written in this round. That success must leave the
    // refusal alone, since it did not come from a table write.
    clock_ += 1h;
    t->worker_round();
    EXPECT_EQ(model("/persist/status/lastError"), "persist status is read-only");
    take_log();
}

TEST_F(Persist, FlushAllWritesDirtyTablesAndWaitsForAWriteUnderWay) {
    auto t = make();
    ASSERT_TRUE(put(*t, "/persist/t1", 1).ok());
    ASSERT_TRUE(put(*t, "/persist/t2", 2).ok());
    clock_ += 10s;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> once{false};
    // The flag lets only the first write of t1 stall. The flush writes t1 again later and calls
    // the hook too; a second set_value on the same promise would throw.
    t->set_write_hook([&](const std::string& name) {
        if (name == "t1" && !once.exchange(true)) {
            entered.set_value();
            released.wait();
        }
    });
    // The worker has read t1 (value 1) and stalls before writing its file.
    std::thread worker([&] { t->worker_round(); });
    entered.get_future().wait();
    ASSERT_TRUE(put(*t, "/persist/t1", 11).ok());
    auto flushed = std::async(std::launch::async, [&] { t->flush_all(); });
    // The flush needs t1's turn, which the stalled write still holds. If it went ahead instead,
    // the worker would afterwards put its older value 1 over the 11.
    EXPECT_EQ(flushed.wait_for(100ms), std::future_status::timeout);
    release.set_value();
    flushed.get();
    worker.join();
    // The newest value wins, whatever order the writers were in.
    EXPECT_EQ(*read_file(file("t1")), "11");
    EXPECT_EQ(*read_file(file("t2")), "2");
}

// The worker sleeps towards the first flush time it knows; a mark wakes it,
// and the round it brings writes every table whose time has come.
TEST_F(Persist, WorkerWakesOnAMarkAndWritesWhatIsDue) {
    auto t = make();
    std::promise<std::string> written;
    std::atomic<bool> once{false};
    // Set before the worker starts, because the hook is stored without taking the lock.
    t->set_write_hook([&](const std::string& name) {
        if (!once.exchange(true)) written.set_value(name);
    });
    ASSERT_TRUE(t->start_worker().ok());
    ASSERT_TRUE(put(*t, "/persist/t1", 1).ok());
    // Due now, while the worker sleeps the ten real seconds it saw ahead.
    clock_ += 10s;
    ASSERT_TRUE(put(*t, "/persist/t2", 2).ok());
    auto first = written.get_future();
    // The wait is shorter than the ten real seconds the worker would otherwise sleep, so an answer
    // in time shows that the mark for t2 woke it.
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(first.get(), "t1");
    // The hook fires before the file is touched, so t1 can be read only after the worker has
    // ended. Destroying the tables does not flush the rest: t2, due ten seconds later, gets no
    // file.
    t.reset();  // stops the worker after its round
    EXPECT_EQ(*read_file(file("t1")), "1");
    EXPECT_FALSE(exists(file("t2")));
}

TEST_F(Persist, GuardedSetRecordsRefusals) {
    // Uses the process-wide instance, for which this test loads no directory, so only the model
    // and the status are checked, not files.
    auto r = persist_guarded_set("/persist/status/x", 1, false, statra::ChangeOrigin::rest(), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, GuardedSetError::Kind::Invalid);
    EXPECT_EQ(model("/persist/status/lastError"), "persist status is read-only");
    EXPECT_EQ(model("/persist/status/x"), "<absent>");
    auto big = persist_guarded_set("/persist/t", std::string(2 << 20, 'x'), false, statra::ChangeOrigin::rest(), true);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().kind, GuardedSetError::Kind::Limit);
    EXPECT_EQ(model("/persist/t"), "<absent>");
    ASSERT_TRUE(persist_guarded_set("/persist/t/a", 1, false, statra::ChangeOrigin::rest(), true).ok());
    EXPECT_EQ(model("/persist/t"), Json::parse(R"({"a":1})"));
    // "/persist/t/a" holds a number, so nothing can be stored below it. The tables' rules have no
    // objection to the path; the refusal comes from the model, which is what the Model kind stands
    // for.
    auto bad = persist_guarded_set("/persist/t/a/b", 1, false, statra::ChangeOrigin::rest(), false);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, GuardedSetError::Kind::Model);
}

TEST_F(Persist, ConcurrentWritesCannotBothPassTheSizeCheck) {
    // The first write's subscriber holds it after the model took it; the second
    // write comes in meanwhile and must count the first one's size.
    std::promise<void> first_applied;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    statra::store_subscribe("/persist/race/a", [&, released](const std::string&, const Json&, const Json&,
                                                             const statra::ChangeOrigin&, const statra::Context&) {
        // Only the first notification blocks; later ones return at once, so the promise is set a
        // single time.
        if (held.exchange(true)) return;
        first_applied.set_value();
        released.wait();
    });
    const std::string big(600 * 1024, 'x');
    auto first = std::async(std::launch::async, [&] {
        return persist_guarded_set("/persist/race/a", big, false, statra::ChangeOrigin::rest(), true);
    });
    first_applied.get_future().wait();
    // Runs while the first write is still held in its subscriber, and release comes only after it
    // has returned. The refusal therefore proves that the first write's 600 KB counted as soon as
    // the model had taken them, not when that call finished.
    auto second = persist_guarded_set("/persist/race/b", big, false, statra::ChangeOrigin::rest(), true);
    release.set_value();
    EXPECT_TRUE(first.get().ok());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind, GuardedSetError::Kind::Limit);
    EXPECT_EQ(second.error().message, "persist table 'race' would exceed 1024 KB");
    EXPECT_EQ(model("/persist/race/b"), "<absent>");
    EXPECT_EQ(model("/persist/status/lastError"), "persist table 'race' would exceed 1024 KB");
}

TEST_F(Persist, TableFileTooDeepForTheModelIsMovedAside) {
    // The reader accepts 127 levels; below "/persist/deep" only 125 fit.
    std::string deep(127, '[');
    deep += std::string(127, ']');
    // Both files must be in place before make() loads the directory. The fine table shows that one
    // rejected file does not stop the others from loading.
    ASSERT_TRUE(write_file_atomic(file("deep"), deep, 0600).ok());
    ASSERT_TRUE(write_file_atomic(file("fine"), "[[1]]", 0600).ok());
    auto t = make();
    EXPECT_EQ(model("/persist/deep"), "<absent>");
    EXPECT_EQ(model("/persist/fine"), Json::parse("[[1]]"));
    EXPECT_TRUE(exists(dir_ + "/deep.bad"));
    EXPECT_EQ(take_log(), std::vector<std::string>{"[persist] table file '" + file("deep") +
                                                   "' nests too deep, moved aside; table starts empty"});
}

TEST(PersistSize, CountsWhatTheFileWriterWrites) {
    const Json values[] = {
        Json::parse(R"({"a":[1,-2,2.5,"x"],"b":null,"c":{},"d":[],"e":true})"),
        Json("quote \" backslash \\ newline \n control \u0001 é"),
        Json("\xff invalid"),
        Json(18446744073709551615ull),
        Json(-9223372036854775807ll - 1),
        Json(0.1),
        Json(1.0),
    };
    // Compared with the writer's own text instead of fixed numbers, so a change in escaping,
    // number format or the replacement of invalid UTF-8 on one side only fails here. The guard's
    // limits rest on this equality: a size counted too low would let a file grow past its limit.
    for (const auto& v : values) EXPECT_EQ(persist_value_size(v), json::to_compact(v).size()) << json::to_compact(v);
}

}  // namespace
