// The MQTT start in a forked child of its own, each case with a fresh model and
// MQTT state, and threads refused where the case says so.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <statra/store.hpp>

#include "json/json.hpp"
#include "mqtt/start.hpp"
#include "test_support/refuse_threads.hpp"

namespace tavik::mqtt {
namespace {

constexpr int kCannotRefuse = 77;

// The start's error text, or "ok"; then the value at /mqtt/status/connected.
std::string start_in_child(const json::Value& broker) {
    statra::Options options;
    options.line_sink = [](std::string_view) {};
    if (!statra::start(json::Value{{"mqtt", {{"config", {{"broker", broker}}}}}}, options).ok()) return "no model";
    if (!test_support::refuse_new_threads()) ::_exit(kCannotRefuse);
    const Status started = mqtt_start();
    const auto connected = statra::store_get("/mqtt/status/connected");
    return (started ? std::string("ok") : started.error()) + " | " + (connected ? connected->dump() : "absent");
}

TEST(MqttStart, AConnectionThreadThatCannotStartIsReportedAndStaysDisconnected) {
    // qemu-arm aborts when a thread of its guest cannot be made.
    if (std::getenv("TAVIK_TEST_EMULATED")) GTEST_SKIP() << "a user-mode emulator cannot refuse threads";
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        const std::string seen = start_in_child(
            json::Value{{"enabled", true}, {"host", "127.0.0.1"}, {"port", 1}, {"clientId", "ctl"}});
        const bool written = ::write(pipe_fds[1], seen.data(), seen.size()) == static_cast<ssize_t>(seen.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string seen;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotRefuse) GTEST_SKIP() << "this system starts threads whatever the limit";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(seen, "failed to spawn mqtt thread: Resource temporarily unavailable | false");
}

}  // namespace
}  // namespace tavik::mqtt
