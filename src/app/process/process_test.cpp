#include "process/process.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/loopback.hpp"

#include <fcntl.h>

#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

using namespace tavik;
using namespace std::chrono_literals;

namespace {
struct Case {
    const char* label;
    std::string name;
    std::vector<std::string> args;
    int status;
    bool exited;
    std::string out;
    std::string err;
};
}  // namespace

TEST(RunProgram, CapturesStreamsAndStatus) {
    const Case cases[] = {
        {"exit status and both streams", "sh", {"-c", "printf out; printf err >&2; exit 3"}, 3, true, "out", "err"},
        // Arguments reach the program unchanged: nothing is expanded or split.
        {"arguments as a list", "printf", {"%s|", "a b", "$HOME;x", "*"}, 0, true, "a b|$HOME;x|*|", ""},
        {"killed by a signal", "sh", {"-c", "kill -9 $$"}, 137, false, "", ""},
        {"standard input is empty", "cat", {}, 0, true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = run_program(c.name, c.args);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->exited, c.exited);
        EXPECT_EQ(r->out, c.out);
        EXPECT_EQ(r->err, c.err);
    }
}

TEST(RunProgram, FeedsStandardInput) {
    RunOptions options;
    options.input = "key-without-line-end";
    auto r = run_program("cat", {}, options);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, "key-without-line-end");

    // More than a pipe holds, while the program writes as much back.
    options.input = std::string(300000, 'k');
    r = run_program("cat", {}, options);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out.size(), 300000u);

    options.input = "";
    r = run_program("cat", {}, options);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, "");
}

TEST(RunProgram, ChildHoldsNoDescriptorOfOurs) {
    // Opened without close-on-exec, as some libraries open theirs.
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    auto r = run_program("sh", {"-c", "test -e /proc/self/fd/" + std::to_string(fd) + " && echo held || echo closed"});
    ::close(fd);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, "closed\n");
}

TEST(RunProgram, StartFailuresCarryTheOsText) {
    auto r = run_program("tavik-no-such-program", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    auto i = run_program_inherit("tavik-no-such-program", {}, 1s);
    ASSERT_FALSE(i.ok());
    EXPECT_EQ(i.error(), "No such file or directory (os error 2)");
    auto s = start_program("tavik-no-such-program", {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "No such file or directory (os error 2)");

    // Found on PATH but not executable; a later PATH entry still counts.
    const test_support::TempDir tmp("tavik-proc");
    const std::string& dir = tmp.path();
    std::ofstream(dir + "/tool") << "#!/bin/sh\necho hi\n";
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (dir + ":" + dir + "/none").c_str(), 1);
    auto denied = run_program("tool", {});
    ::mkdir((dir + "/later").c_str(), 0755);
    std::ofstream(dir + "/later/tool") << "#!/bin/sh\necho later\n";
    ::chmod((dir + "/later/tool").c_str(), 0755);
    ::setenv("PATH", (dir + ":" + dir + "/later").c_str(), 1);
    auto later = run_program("tool", {});
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_EQ(later->out, "later\n");
}

TEST(RunProgram, TimeLimitKillsTheChild) {
    RunOptions o;
    o.timeout = 100ms;
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_program("sleep", {"20"}, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "'sleep' did not finish within 100 ms");
    // A child that closed its output but keeps running is bounded too.
    auto q = run_program("sh", {"-c", "exec >&- 2>&-; sleep 20"}, o);
    ASSERT_FALSE(q.ok());
    auto i = run_program_inherit("sleep", {"20"}, 100ms);
    ASSERT_FALSE(i.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(RunProgram, OutputBeyondTheCapIsDropped) {
    RunOptions o;
    o.max_output = 1000;
    auto r = run_program("head", {"-c", "300000", "/dev/zero"}, o);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->out.size(), 1000u);
}

TEST(RunProgram, ChildDoesNotInheritIgnoredSigpipe) {
    std::signal(SIGPIPE, SIG_IGN);
    auto r = run_program("grep", {"SigIgn", "/proc/self/status"});
    ASSERT_TRUE(r.ok()) << r.error();
    auto hex = r->out.substr(r->out.find(':') + 1);
    unsigned long long mask = std::strtoull(hex.c_str(), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r->out;
}

TEST(RunProgram, InheritAndDetachedStart) {
    auto i = run_program_inherit("sh", {"-c", "exit 7"}, 5s);
    ASSERT_TRUE(i.ok()) << i.error();
    EXPECT_EQ(*i, 7);
    EXPECT_TRUE(start_program("true", {}).ok());
}

namespace {
// The descriptors a child holds, from its own "ls -l /proc/PID/fd" (one
// "N -> target" per line after the total).
std::string child_fd_listing(const std::function<void(const std::string& script)>& start, const std::string& file) {
    std::remove(file.c_str());
    start("ls -l /proc/$$/fd > " + file + ".part && mv " + file + ".part " + file);
    for (int i = 0; i < 500; ++i) {  // the detached start does not wait for the child
        std::ifstream in(file);
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            std::remove(file.c_str());
            return ss.str();
        }
        std::this_thread::sleep_for(10ms);
    }
    return "no listing";
}
}  // namespace

TEST(RunProgram, ChildrenHoldNoDescriptorAboveTheStandardStreams) {
    // Opened without close-on-exec, as a library might: the start still
    // closes them in the child.
    const test_support::LoopbackSocket socket({.backlog = 1, .cloexec = false});
    const int listener = socket.fd();
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const std::string file = "/tmp/tavik-fd-listing-" + std::to_string(::getpid());

    const std::pair<const char*, std::function<void(const std::string&)>> starters[] = {
        {"captured", [&](const std::string& script) { ASSERT_TRUE(run_program("sh", {"-c", script}).ok()); }},
        {"inherited", [&](const std::string& script) { ASSERT_TRUE(run_program_inherit("sh", {"-c", script}, 5s).ok()); }},
        {"detached", [&](const std::string& script) { ASSERT_TRUE(start_program("sh", {"-c", script}).ok()); }},
    };
    for (const auto& [label, start] : starters) {
        SCOPED_TRACE(label);
        const std::string listing = child_fd_listing(start, file);
        ASSERT_NE(listing, "no listing");
        EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
        for (int fd : {listener, pipe_fds[0], pipe_fds[1]})
            EXPECT_EQ(listing.find(" " + std::to_string(fd) + " -> "), std::string::npos) << fd << "\n" << listing;
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}
