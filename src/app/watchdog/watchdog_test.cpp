#include "watchdog/watchdog.hpp"

#include <atomic>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "test_support/std_capture.hpp"
#include "test_support/temp_dir.hpp"

using namespace tavik;
using namespace std::chrono_literals;

namespace {

// The daemon's side: a bound datagram socket under the fake root.
class FakeDaemon {
public:
    explicit FakeDaemon(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ::unlink(path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~FakeDaemon() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    std::vector<std::string> drain() {
        std::vector<std::string> got;
        char buf[256];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            got.emplace_back(buf, static_cast<size_t>(n));
        }
        return got;
    }

private:
    std::string path_;
    int fd_ = -1;
};

class Watchdog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<test_support::TempDir>("tavik-wdt");
        root_ = dir_->path();
        dir_->mkdir("var/run");
        ::setenv("TAVIK_ROOT", root_.c_str(), 1);
    }
    static void TearDownTestSuite() { dir_.reset(); }
    static std::string sock() { return root_ + "/var/run/watchdogd.sock"; }
    static inline std::unique_ptr<test_support::TempDir> dir_;
    static inline std::string root_;
};

TEST_F(Watchdog, RetriesRegistrationThenKeepsAlive) {
    boost::asio::io_context io;
    test_support::StdCapture cap;
    ASSERT_TRUE(watchdog_start(io.get_executor(), 20ms).ok());
    // No daemon: the registration fails at once and again after each period.
    const std::string fail = "[wdt] register failed: No such file or directory (os error 2) (will retry)\n";
    std::string err;
    for (int i = 0; i < 500 && err.size() < 2 * fail.size(); ++i) {
        io.run_for(10ms);
        err = cap.err();
    }
    ASSERT_GE(err.size(), 2 * fail.size()) << err;
    EXPECT_EQ(err.substr(0, 2 * fail.size()), fail + fail);
    EXPECT_EQ(cap.out(), "");

    FakeDaemon daemon(sock());
    std::vector<std::string> got;
    for (int i = 0; i < 200 && got.size() < 3; ++i) {
        io.run_for(10ms);
        for (auto& d : daemon.drain()) got.push_back(d);
    }
    cap.restore();
    ASSERT_GE(got.size(), 3u);
    // One registration, never repeated; keep-alives after it; no terminators.
    EXPECT_EQ(got[0], "tavik-app 120");
    EXPECT_EQ(got[1], "tavik-app");
    EXPECT_EQ(got[2], "tavik-app");
    EXPECT_EQ(cap.out(), "[wdt] registered as 'tavik-app' timeout=120s\n");
}

TEST_F(Watchdog, KeepAliveFailuresArePrintedAndSendsNeverBlock) {
    FakeDaemon daemon(sock());
    // A daemon that stops reading fills its queue; the sender must get an
    // error back instead of hanging the runtime thread.
    std::string last;
    for (int i = 0; i < 100000 && last.empty(); ++i) {
        if (auto r = watchdog_send(false); !r) last = r.error();
    }
    EXPECT_EQ(last, "Resource temporarily unavailable (os error 11)");

    boost::asio::io_context io;
    test_support::StdCapture cap;
    ASSERT_TRUE(watchdog_start(io.get_executor(), 5ms).ok());
    io.run_for(30ms);
    cap.restore();
    // The registration itself fails on the full queue; the task goes on.
    EXPECT_NE(cap.err().find("[wdt] register failed: Resource temporarily unavailable (os error 11) (will retry)\n"),
              std::string::npos);
}

TEST_F(Watchdog, KickFailureLine) {
    boost::asio::io_context io;
    test_support::StdCapture cap;
    {
        FakeDaemon daemon(sock());
        ASSERT_TRUE(watchdog_start(io.get_executor(), 10ms).ok());
        io.run_for(5ms);
    }
    // Daemon gone after the registration: keep-alives fail and are printed.
    for (int i = 0; i < 500 && cap.err().empty(); ++i) io.run_for(10ms);
    io.run_for(20ms);
    cap.restore();
    EXPECT_EQ(cap.out(), "[wdt] registered as 'tavik-app' timeout=120s\n");
    EXPECT_EQ(cap.err().substr(0, 62), "[wdt] kick failed: No such file or directory (os error 2)\n[wdt");
}

}  // namespace

// A program that cannot serve (its model owner does not answer) sends no
// keep-alive, so the daemon restarts it; once it serves again it sends them.
TEST_F(Watchdog, NoKeepAliveWhileTheProgramCannotServe) {
    FakeDaemon daemon(sock());
    boost::asio::io_context io;
    test_support::StdCapture cap;
    std::atomic<bool> serving{true};
    ASSERT_TRUE(watchdog_start(io.get_executor(), 10ms, [&] { return serving.load(); }).ok());
    std::vector<std::string> got;
    for (int i = 0; i < 200 && got.size() < 2; ++i) {
        io.run_for(10ms);
        for (auto& d : daemon.drain()) got.push_back(d);
    }
    ASSERT_EQ(got, (std::vector<std::string>{"tavik-app 120", "tavik-app"}));
    serving = false;
    const std::string line = "[wdt] the program cannot serve: no keep-alive\n";
    for (int i = 0; i < 200 && cap.err().size() < 3 * line.size(); ++i) io.run_for(10ms);
    EXPECT_TRUE(daemon.drain().empty());
    serving = true;
    for (int i = 0; i < 200 && got.size() < 3; ++i) {
        io.run_for(10ms);
        for (auto& d : daemon.drain()) got.push_back(d);
    }
    cap.restore();
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(cap.err().substr(0, 3 * line.size()), line + line + line);
}
