#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <pthread.h>

#include <exception>
#include <functional>
#include <new>

#include "common/clock.hpp"
#include "common/memory_reserve.hpp"
#include "common/file_util.hpp"
#include "common/os_error.hpp"
#include "common/panic.hpp"
#include "common/tcp_listen.hpp"
#include "common/text.hpp"
#include "test_support/fail_allocations.hpp"
#include "test_support/std_capture.hpp"
#include "test_support/temp_dir.hpp"

using namespace tavik;

namespace {
// A temporary directory that lists its entries.
struct TempDir : test_support::TempDir {
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        DIR* d = ::opendir(path().c_str());
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        ::closedir(d);
        return out;
    }
};
}  // namespace

TEST(OsError, QuotesTextAndNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(Clock, Rfc3339Fractions) {
    struct Case {
        time_t sec;
        long nsec;
        const char* want;
    } cases[] = {
        {0, 0, "1970-01-01T00:00:00+00:00"},
        {1700000000, 12'000'000, "2023-11-14T22:13:20.012+00:00"},
        {1700000000, 12'345'000, "2023-11-14T22:13:20.012345+00:00"},
        {1700000000, 12'345'678, "2023-11-14T22:13:20.012345678+00:00"},
        {2147483647, 999'000'000, "2038-01-19T03:14:07.999+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339(timespec{c.sec, c.nsec}), c.want);
    if constexpr (sizeof(time_t) >= 8) {
        EXPECT_EQ(format_rfc3339(timespec{static_cast<time_t>(253402300799LL), 0}), "9999-12-31T23:59:59+00:00");
    }
}

TEST(Clock, BeforeEpochIsZeroMs) {
    EXPECT_EQ(timespec_to_ms(timespec{-5, 0}), 0u);
    EXPECT_EQ(timespec_to_ms(timespec{2, 345'678'901}), 2345u);
    EXPECT_GT(now_ms(), 1'600'000'000'000u);
    EXPECT_GT(now_secs(), 1'600'000'000u);
}

TEST(Clock, ReadsAreResults) {
    const auto wall = wall_clock_secs();
    ASSERT_TRUE(wall) << wall.error();
    EXPECT_GT(*wall, 1'600'000'000);
    EXPECT_LE(*wall, static_cast<int64_t>(now_secs()));
    const auto mono = monotonic_ms();
    ASSERT_TRUE(mono) << mono.error();
    const auto later = monotonic_ms();
    ASSERT_TRUE(later);
    EXPECT_GE(*later, *mono);
}

TEST(WriteFileAtomic, ReplacesAndLeavesNoTemp) {
    TempDir d;
    std::string target = d.path() + "/data.json";
    ASSERT_TRUE(write_file_atomic(target, "old").ok());
    ASSERT_TRUE(write_file_atomic(target, "new content", 0600).ok());
    EXPECT_EQ(*read_file(target), "new content");
    EXPECT_EQ(d.entries(), std::vector<std::string>{"data.json"});
}

TEST(WriteFileAtomic, MissingDirectoryFailsAndCreatesNothing) {
    TempDir d;
    auto r = write_file_atomic(d.path() + "/nodir/x.json", "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(d.entries().empty());
}

TEST(WriteFileAtomic, FailedRenameKeepsOldFileAndRemovesTemp) {
    TempDir d;
    // A directory in the target's place makes the rename fail after the write.
    std::string target = d.path() + "/busy";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((target + "/inner").c_str(), 0700), 0);
    auto r = write_file_atomic(target, "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(d.entries(), std::vector<std::string>{"busy"});
}

TEST(WriteFileAtomic, BareNameUsesCurrentDirectory) {
    TempDir d;
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(d.path().c_str()), 0);
    auto r = write_file_atomic("bare.txt", "abc");
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*read_file(d.path() + "/bare.txt"), "abc");
    EXPECT_EQ(d.entries(), std::vector<std::string>{"bare.txt"});
}

TEST(WriteFileAtomic, StartUpRemovesTheTemporaryFilesOfEarlierProcessesOnly) {
    TempDir d;
    const std::string target = d.path() + "/data.json";
    ASSERT_TRUE(write_file_atomic(target, "kept").ok());
    // An earlier process killed in the middle of its write: the file size limit
    // ends it with SIGXFSZ after the first bytes of its temporary file.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{8, 8};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        (void)write_file_atomic(target, std::string(4096, 'x'));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    const auto crashed = d.entries();
    ASSERT_EQ(crashed.size(), 2u);
    ASSERT_TRUE(std::any_of(crashed.begin(), crashed.end(), [&](const std::string& n) {
        return n.starts_with(".data.json." + std::to_string(child) + ".") && is_atomic_write_temp_of(n, "data.json");
    })) << ::testing::PrintToString(crashed);

    auto plant = [&](const std::string& name) { ASSERT_TRUE(write_file_atomic(d.path() + "/" + name, "x").ok()); };
    const std::string mine = "." + std::to_string(::getpid());
    // Leftovers of data.json: an earlier process's, and one this process never
    // handed out. One it has handed out may be a write under way.
    const std::vector<std::string> stale = {".data.json.1.0.tmp", ".data.json.4194304.18446744073709551615.tmp",
                                            ".data.json" + mine + ".999999.tmp"};
    // Everything else stays, the old naming of other programs above all.
    const std::vector<std::string> kept = {
        ".data.json" + mine + ".0.tmp", ".1.0.tmp", ".31337.2.tmp", ".other.json.1.0.tmp", ".data.json.1.0.tmp~",
        "data.json.1.0.tmp", ".data.json.1.tmp", ".data.json.1a.0.tmp", ".data.json.01.0.tmp",
        ".data.json.1.00.tmp", ".data.json.1.0.TMP", ".data.jsonx.1.0.tmp", ".data.json.1..tmp",
        ".data.json.1.184467440737095516150.tmp", ".tmp", "data.json.tmp"};
    for (const auto& name : stale) plant(name);
    for (const auto& name : kept) plant(name);
    ASSERT_EQ(::mkdir((d.path() + "/.data.json.2.0.tmp").c_str(), 0700), 0);  // not a file: left alone

    for (const auto& name : stale) EXPECT_TRUE(is_atomic_write_temp_of(name, "data.json")) << name;
    for (const auto& name : kept) {
        if (name == ".data.json" + mine + ".0.tmp") continue;
        EXPECT_FALSE(is_atomic_write_temp_of(name, "data.json")) << name;
    }
    test_support::StdCapture cap;
    remove_stale_temp_files_beside({target});
    cap.restore();
    EXPECT_EQ(cap.out(), fmt::format("[app] removed {} leftover temporary file(s) from {}\n", stale.size() + 1,
                                     std::filesystem::canonical(d.path()).string()));
    std::vector<std::string> want = kept;
    want.insert(want.end(), {"data.json", ".data.json.2.0.tmp"});
    std::sort(want.begin(), want.end());
    auto left = d.entries();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, want);
    EXPECT_EQ(*read_file(target), "kept");
    EXPECT_EQ(remove_stale_temp_files(d.path() + "/missing", [](std::string_view) { return true; }), 0u);
}

TEST(WriteFileAtomic, TemporaryNamesCarryTheirTargetsName) {
    struct Case {
        std::string target;
        uint64_t pid, counter;
        std::string name;
    } cases[] = {
        {"data.json", 1234, 5, ".data.json.1234.5.tmp"},
        {"t1.json", 1, 0, ".t1.json.1.0.tmp"},
        {"x", 4194304, UINT64_MAX, ".x.4194304.18446744073709551615.tmp"},
        // Cut so that the name stays within the file system's 255 bytes.
        {std::string(300, 'n'), 7, 8, "." + std::string(kTempTargetNameMax, 'n') + ".7.8.tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(atomic_write_temp_name(c.target, c.pid, c.counter), c.name);
        EXPECT_LE(c.name.size(), 255u);
        const auto parsed = parse_atomic_write_temp_name(c.name);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->target, c.target.substr(0, kTempTargetNameMax));
        EXPECT_EQ(parsed->pid, c.pid);
        EXPECT_EQ(parsed->counter, c.counter);
        EXPECT_TRUE(is_atomic_write_temp_of(c.name, c.target));
    }
    for (const char* foreign : {".1.2.tmp", "..1.2.tmp", "...1.2.tmp", "....1.2.tmp", ".a.1.2.tmp.x", ".a.-1.2.tmp"})
        EXPECT_FALSE(parse_atomic_write_temp_name(foreign)) << foreign;
    // A long name written and read back: the temporary file could be made.
    TempDir d;
    const std::string target = d.path() + "/" + std::string(250, 'n');
    ASSERT_TRUE(write_file_atomic(target, "long").ok());
    EXPECT_EQ(*read_file(target), "long");
}

TEST(WriteFileAtomic, StartUpLeavesAForeignFolderAloneThroughALink) {
    // The data file is a link into someone else's folder: only the leftovers of
    // the file the link names are ours there, and of the link where it lies.
    TempDir work;
    TempDir foreign;
    const std::string real = foreign.path() + "/mydata.json";
    ASSERT_TRUE(write_file_atomic(real, "{}").ok());
    std::filesystem::create_symlink(real, work.path() + "/data.json");
    auto plant = [](const std::string& dir, const std::string& name) {
        ASSERT_TRUE(write_file_atomic(dir + "/" + name, "x").ok());
    };
    for (const char* name : {".31337.2.tmp", ".1.2.tmp", ".data.json.1.2.tmp", ".notes.txt.1.2.tmp"})
        plant(foreign.path(), name);
    plant(foreign.path(), ".mydata.json.31337.2.tmp");
    plant(work.path(), ".data.json.31337.2.tmp");
    plant(work.path(), ".31337.2.tmp");
    test_support::StdCapture cap;
    remove_stale_temp_files_beside({work.path() + "/data.json"});
    cap.restore();
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(foreign.entries()),
              sorted({"mydata.json", ".31337.2.tmp", ".1.2.tmp", ".data.json.1.2.tmp", ".notes.txt.1.2.tmp"}));
    EXPECT_EQ(sorted(work.entries()), sorted({"data.json", ".31337.2.tmp"}));
    EXPECT_NE(cap.out().find("[app] removed 1 leftover temporary file(s) from " +
                             std::filesystem::canonical(foreign.path()).string() + "\n"),
              std::string::npos)
        << cap.out();
}

TEST(ReadRegularFile, RefusesWhatIsNotABoundedRegularFile) {
    TempDir d;
    const std::string p = d.path();
    ASSERT_TRUE(write_file_atomic(p + "/four", "1234").ok());
    ASSERT_TRUE(write_file_atomic(p + "/five", "12345").ok());
    ASSERT_EQ(::mkfifo((p + "/fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", p + "/zero");
    std::filesystem::create_symlink(p + "/four", p + "/link");
    ASSERT_EQ(::mkdir((p + "/dir").c_str(), 0700), 0);
    struct Case {
        std::string name;
        bool follow;
        const char* content;  // nullptr: refused
        bool refused;
        std::string text;
    } cases[] = {
        {"four", true, "1234", false, ""},
        {"link", true, "1234", false, ""},
        {"five", true, nullptr, true, "larger than 4 bytes"},
        {"fifo", true, nullptr, true, "not a regular file"},  // no writer: must not wait for one
        {"zero", true, nullptr, true, "not a regular file"},
        {"dir", true, nullptr, false, "Is a directory (os error 21)"},
        {"missing", true, nullptr, false, "No such file or directory (os error 2)"},
        {"link", false, nullptr, false, "Too many levels of symbolic links (os error 40)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_regular_file(p + "/" + c.name, 4, c.follow);
        if (c.content) {
            ASSERT_TRUE(r.ok()) << r.error().text;
            EXPECT_EQ(*r, c.content);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().refused, c.refused);
            EXPECT_EQ(r.error().text, c.text);
        }
    }
}

TEST(ReadRegularFile, AFilesDateIsNoObstacle) {
    // The kernel dates a file by the clock when it is written: past 2038, and
    // far past it for a clock set wrong. Only type and size are asked for.
    TempDir d;
    const std::string p = d.path() + "/users.json";
    ASSERT_TRUE(write_file_atomic(p, "{}").ok());
    for (const int64_t when : {int64_t{2208988800}, int64_t{16725225600}}) {  // 2040, 2500
        SCOPED_TRACE(when);
        const timespec times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
        if constexpr (sizeof(time_t) < 8) GTEST_SKIP() << "a 32-bit time cannot set such a date";
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << last_os_error();
        auto r = read_regular_file(p, 16);
        ASSERT_TRUE(r.ok()) << r.error().text;
        EXPECT_EQ(*r, "{}");
        const auto by_path = path_type_size(p);
        ASSERT_TRUE(by_path);
        EXPECT_TRUE(S_ISREG(by_path->type));
        EXPECT_EQ(by_path->size, 2u);
    }
    EXPECT_EQ(path_type_size(d.path() + "/missing").error(), ENOENT);
    EXPECT_TRUE(S_ISDIR(path_type_size(d.path())->type));
}

TEST(Panic, GuardedBoundaryReportsAndSwallows) {
    testing::internal::CaptureStderr();
    bool ok = run_guarded([] { panic("boom"); });
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("Panic occurred: panicked at "), std::string::npos);
    EXPECT_NE(out.find(":\nboom\n"), std::string::npos);
    EXPECT_NE(out.find("Panic occurred in file '"), std::string::npos);
    EXPECT_NE(out.find("common_test.cpp' at line "), std::string::npos);
}

// The last words of the ends below: they tell that they ran, and whether
// the reserve's heap block was given back before them.
void last_words_for_the_test() {
    const char* line = memory_reserve::held() ? "last words, reserve held\n" : "last words, reserve given back\n";
    (void)!::write(STDERR_FILENO, line, std::strlen(line));
}

std::string this_thread_name() {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

// A death test's child starts the test program again, which the emulator of a
// cross-built tree cannot do from inside (the kernel knows no such binary
// there): under it the child is a fork of this process instead.
static void use_death_test_style_that_runs_here() {
    GTEST_FLAG_SET(death_test_style, std::getenv("TAVIK_TEST_EMULATED") ? "fast" : "threadsafe");
}

// Every end of the program says why in a FATAL line, saves and exits with its
// status, also when no allocation of the ending thread succeeds.
TEST(PanicDeathTest, EveryEndSaysWhyWithoutAllocating) {
    use_death_test_style_that_runs_here();
    struct Case {
        const char* name;
        std::function<void()> end;
        int status;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"a part that cannot go on", [] { fatal_exit("[test] FATAL: the part cannot go on; restarting the app"); }, 1,
         "\\[test\\] FATAL: the part cannot go on; restarting the app"},
        {"a thread that ended",
         [] {
             end_program_on_thread_panic("test-thread", std::make_exception_ptr(std::bad_alloc()),
                                         std::source_location::current());
         },
         1, "\\[app\\] FATAL: thread 'test-thread' ended; restarting the app"},
        {"an exception where none may pass",
         [] {
             std::set_terminate(end_on_terminate);
             try {
                 throw std::bad_alloc();
             } catch (...) {
                 std::terminate();
             }
         },
         101, "\\[app\\] FATAL: an exception where none may pass: out of memory \\(std::bad_alloc\\); restarting the app"},
        {"std::terminate without an exception",
         [] {
             std::set_terminate(end_on_terminate);
             std::terminate();
         },
         101, "\\[app\\] FATAL: an exception where none may pass: std::terminate without an exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                set_last_words(&last_words_for_the_test);
                memory_reserve::hold();
                test_support::fail_allocations_on(this_thread_name());
                c.end();
            },
            ::testing::ExitedWithCode(c.status), std::string(c.line) + "(.|\n)*last words, reserve given back");
    }
}

// A crash says so and saves before the process dies of it, as it would have
// died.
TEST(PanicDeathTest, ACrashSaysWhy) {
    use_death_test_style_that_runs_here();
    EXPECT_EXIT(
        {
            set_last_words(&last_words_for_the_test);
            say_why_on_crash();
            std::raise(SIGABRT);
        },
        ::testing::KilledBySignal(SIGABRT),
        "\\[app\\] FATAL: aborted \\(SIGABRT\\); restarting the app(.|\n)*last words");
}

TEST(MemoryReserve, TheHeapBlockIsGivenBackOnceAndTakenAgain) {
    memory_reserve::hold();
    EXPECT_TRUE(memory_reserve::held());
    EXPECT_TRUE(memory_reserve::give_back());
    EXPECT_FALSE(memory_reserve::held());
    EXPECT_FALSE(memory_reserve::give_back());
    memory_reserve::take_again();
    EXPECT_TRUE(memory_reserve::held());
    memory_reserve::take_again();  // held: nothing more taken
    EXPECT_TRUE(memory_reserve::give_back());
}

// The store gives each size of block until it has none (then a larger one
// serves), takes blocks back for use again, and gives nothing larger or more
// aligned than it has.
TEST(MemoryReserve, TheStoreGivesBlocksUntilItHasNoneAndTakesThemBack) {
    const size_t out_before = memory_reserve::blocks_out();
    std::vector<void*> largest;
    while (void* block = memory_reserve::take(memory_reserve::kLargestBlock)) largest.push_back(block);
    EXPECT_EQ(largest.size(), 8u);
    std::vector<void*> small;
    for (int i = 0; i < 100; ++i) small.push_back(memory_reserve::take(48));
    for (void* block : largest) {
        EXPECT_TRUE(memory_reserve::owns(block));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % memory_reserve::kBlockAlignment, 0u);
    }
    for (void* block : small) ASSERT_NE(block, nullptr);
    EXPECT_EQ(memory_reserve::blocks_out(), out_before + largest.size() + small.size());
    EXPECT_EQ(memory_reserve::take(memory_reserve::kLargestBlock + 1), nullptr);
    EXPECT_EQ(memory_reserve::take(64, 128), nullptr);
    int on_the_heap = 0;
    EXPECT_FALSE(memory_reserve::owns(&on_the_heap));
    // A block given back serves again.
    memory_reserve::put_back(largest.back());
    void* again = memory_reserve::take(memory_reserve::kLargestBlock);
    EXPECT_EQ(again, largest.back());
    // Writing a whole block touches no other.
    std::memset(again, 0xA5, memory_reserve::kLargestBlock);
    for (void* block : small) std::memset(block, 0x5A, 48);
    for (void* block : largest) memory_reserve::put_back(block);
    for (void* block : small) memory_reserve::put_back(block);
    EXPECT_EQ(memory_reserve::blocks_out(), out_before);
}

TEST(AcceptBackoff, GrowingPausesAndOneLogPerRun) {
    using std::chrono::milliseconds;
    net::AcceptBackoff b;
    const std::pair<milliseconds, bool> want[] = {
        {milliseconds(100), true}, {milliseconds(200), false}, {milliseconds(400), false},
        {milliseconds(800), false}, {milliseconds(1000), false}, {milliseconds(1000), false},
    };
    for (const auto& [pause, log] : want) {
        auto step = b.failed();
        EXPECT_EQ(step.pause, pause);
        EXPECT_EQ(step.log, log);
    }
}

// The HTTP listener's form: a shorter first pause, a pause that grows only for
// a shortage of resources, and a new run once the backlog is empty.
TEST(AcceptBackoff, KeptPausesAndANewRunAfterReset) {
    using std::chrono::milliseconds;
    net::AcceptBackoff b(milliseconds(50));
    EXPECT_EQ(b.failed(false).pause, milliseconds(50));
    const auto kept = b.failed(true);
    EXPECT_EQ(kept.pause, milliseconds(50));
    EXPECT_FALSE(kept.log);
    EXPECT_EQ(b.failed(false).pause, milliseconds(100));
    EXPECT_EQ(b.failed(true).pause, milliseconds(100));
    EXPECT_EQ(b.failed(true).pause, milliseconds(200));
    b.reset();
    const auto again = b.failed(true);
    EXPECT_EQ(again.pause, milliseconds(50));
    EXPECT_TRUE(again.log);
}

TEST(AcceptBackoff, OnlyResourceShortagesAreTransient) {
    const std::pair<int, bool> cases[] = {
        {EMFILE, true}, {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true},
        {EBADF, false}, {EINVAL, false}, {ENOTSOCK, false},
    };
    for (const auto& [e, transient] : cases)
        EXPECT_EQ(net::accept_error_is_transient({e, boost::system::system_category()}), transient) << e;
    EXPECT_FALSE(net::accept_error_is_transient({EMFILE, boost::system::generic_category()}));
}

TEST(TcpListen, ListenerAndAcceptedSocketsAreCloseOnExec) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx);
    ASSERT_FALSE(net::listen_tcp(acceptor, {asio::ip::address_v4::loopback(), 0}));
    EXPECT_TRUE(::fcntl(acceptor.native_handle(), F_GETFD) & FD_CLOEXEC);
    tcp::socket accepted(ctx);
    boost::system::error_code result = asio::error::would_block;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        result = co_await net::accept_connection(acceptor, accepted, nullptr);
    }, asio::detached);
    tcp::socket client(ctx);
    client.connect(acceptor.local_endpoint());
    ctx.run_for(std::chrono::seconds(5));
    ASSERT_FALSE(result) << result.message();
    ASSERT_TRUE(accepted.is_open());
    EXPECT_TRUE(::fcntl(accepted.native_handle(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(accepted.remote_endpoint().port(), client.local_endpoint().port());
}

// One accept without waiting, as the HTTP listener drains its backlog.
TEST(TcpListen, AcceptNowDrainsTheBacklog) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx);
    ASSERT_FALSE(net::listen_tcp(acceptor, {asio::ip::address_v4::loopback(), 0}));
    EXPECT_EQ(net::accept_now(acceptor).kind, net::AcceptAttempt::Kind::Drained);
    tcp::socket first(ctx), second(ctx);
    first.connect(acceptor.local_endpoint());
    second.connect(acceptor.local_endpoint());
    for (int i = 0; i < 2; ++i) {
        const net::AcceptAttempt got = net::accept_now(acceptor);
        ASSERT_EQ(got.kind, net::AcceptAttempt::Kind::Accepted) << i;
        EXPECT_TRUE(::fcntl(got.fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(::fcntl(got.fd, F_GETFL) & O_NONBLOCK);
        // A peer that vanishes without closing is probed and found.
        const std::pair<int, int> probes[] = {
            {SOL_SOCKET, SO_KEEPALIVE},
            {IPPROTO_TCP, TCP_KEEPIDLE},
            {IPPROTO_TCP, TCP_KEEPINTVL},
            {IPPROTO_TCP, TCP_KEEPCNT},
        };
        const int want[] = {1, static_cast<int>(net::kKeepAliveIdle.count()),
                            static_cast<int>(net::kKeepAliveInterval.count()), net::kKeepAliveProbes};
        for (size_t k = 0; k < std::size(probes); ++k) {
            int value = -1;
            socklen_t size = sizeof value;
            ASSERT_EQ(::getsockopt(got.fd, probes[k].first, probes[k].second, &value, &size), 0) << k;
            EXPECT_EQ(value, want[k]) << k;
        }
        ::close(got.fd);
    }
    const net::AcceptAttempt empty = net::accept_now(acceptor);
    EXPECT_EQ(empty.kind, net::AcceptAttempt::Kind::Drained);
    EXPECT_EQ(empty.error, EAGAIN);
}

TEST(Text, WhiteSpaceWordsAndLines) {
    using tavik::split_space;
    EXPECT_EQ(tavik::trim_space("\u00a0\t a b \u3000\r\n"), "a b");
    EXPECT_EQ(tavik::trim_space("\u2028"), "");
    EXPECT_TRUE(tavik::has_space("a\u2009b"));
    EXPECT_FALSE(tavik::has_space("a\xc2"));  // a cut sequence is no space
    EXPECT_EQ(split_space(" a\u00a0 b\tc "), (std::vector<std::string_view>{"a", "b", "c"}));
    EXPECT_TRUE(split_space(" \t ").empty());
    EXPECT_EQ(tavik::split_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
    EXPECT_EQ(tavik::split_lines("a\n"), (std::vector<std::string_view>{"a"}));
    EXPECT_EQ(tavik::utf8_lossy("a\xff\xe2\x82z"), "a\uFFFD\uFFFDz");
}

TEST(Text, AddressesAndNumbers) {
    struct Case {
        const char* text;
        bool ipv4;
    };
    const Case cases[] = {{"0.0.0.0", true},     {"255.255.255.255", true}, {"1.2.3.4", true},  {"01.2.3.4", false},
                          {"1.2.3", false},      {"1.2.3.4.5", false},      {"256.1.1.1", false}, {"+1.2.3.4", false},
                          {" 1.2.3.4", false},   {"1.2.3.4 ", false},       {"1..3.4", false},  {"1234.1.1.1", false},
                          {"", false}};
    for (const auto& c : cases) EXPECT_EQ(tavik::parse_ipv4(c.text).has_value(), c.ipv4) << c.text;
    EXPECT_EQ(tavik::ipv4_text(tavik::ipv4_number(*tavik::parse_ipv4("10.1.2.3")) & 0xFFFFFF00u), "10.1.2.0");
    EXPECT_TRUE(tavik::is_ipv6("::1"));
    EXPECT_TRUE(tavik::is_ipv6("2001:db8::1:2"));
    EXPECT_FALSE(tavik::is_ipv6("[::1]"));
    EXPECT_FALSE(tavik::is_ipv6("fe80::1%eth0"));
    EXPECT_FALSE(tavik::is_ipv6("1.2.3.4"));
    EXPECT_EQ(tavik::parse_unsigned("+65535", 65535), 65535u);
    EXPECT_EQ(tavik::parse_unsigned("65536", 65535), std::nullopt);
    EXPECT_EQ(tavik::parse_unsigned("18446744073709551615", UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(tavik::parse_unsigned("18446744073709551616", UINT64_MAX), std::nullopt);
    for (const char* bad : {"", "+", "-1", "1 ", "++1", "0x1"}) EXPECT_EQ(tavik::parse_unsigned(bad, 100), std::nullopt) << bad;
}

TEST(Text, ReplaceFileTellsWriteFromSync) {
    const test_support::TempDir tmp;
    const std::string& dir = tmp.path();
    const std::string path = dir + "/settings.conf";
    ASSERT_TRUE(tavik::replace_file(path, "a\n", 0600).ok());
    EXPECT_EQ(tavik::read_file(path).value(), "a\n");
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto failed = tavik::replace_file(dir + "/missing/settings.conf", "a", 0600);
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(failed.error().sync);
    EXPECT_NE(failed.error().text.find("(os error 2)"), std::string::npos);
    EXPECT_EQ(&tavik::file_mutex(path), &tavik::file_mutex(path));
}
