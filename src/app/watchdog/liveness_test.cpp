#include "watchdog/liveness.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/loopback.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;

// A part that runs its jobs when the test says so.
struct Part {
    std::vector<std::function<void()>> jobs;
    bool gone = false;
    bool starved = false;
    LivenessProbe probe(const char* name) {
        return {name, [this](std::function<void()> answer) {
                    if (starved) throw std::bad_alloc();
                    if (gone) return false;
                    jobs.push_back(std::move(answer));
                    return true;
                }};
    }
    void run() {
        for (auto& job : jobs) job();
        jobs.clear();
    }
};

TEST(Liveness, APartThatLeavesItsJobUnrunForTheLimitIsNamed) {
    Part workers, model;
    LivenessRounds rounds({workers.probe("workers"), model.probe("model")}, 5s);
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    EXPECT_EQ(rounds.round(t0), std::nullopt);
    workers.run();
    model.run();
    // Answered parts are asked again; a slow one is waited for up to the limit.
    EXPECT_EQ(rounds.round(t0 + 1s), std::nullopt);
    workers.run();
    EXPECT_EQ(rounds.round(t0 + 5900ms), std::nullopt);
    EXPECT_EQ(model.jobs.size(), 1u);  // never asked twice
    workers.run();
    EXPECT_EQ(rounds.round(t0 + 6s), "model");
    model.run();
    EXPECT_EQ(rounds.round(t0 + 7s), std::nullopt);

    // No memory for a job: asked again next round, no verdict.
    workers.run();
    model.run();
    workers.starved = true;
    EXPECT_EQ(rounds.round(t0 + 8s), std::nullopt);
    model.run();
    EXPECT_EQ(rounds.round(t0 + 20s), std::nullopt);
    workers.starved = false;
    // A part that is gone is named at once.
    model.gone = true;
    model.run();
    EXPECT_EQ(rounds.round(t0 + 21s), "model");
}

// The HTTP probe: a server that answers, or that accepts and closes, is alive;
// one that never accepts is not, once the timeout has passed.
TEST(Liveness, TheHttpProbeWantsAnAnswerOrAClose) {
    enum class Server { Answers, Closes, NeverAccepts };
    for (const Server kind : {Server::Answers, Server::Closes, Server::NeverAccepts}) {
        test_support::LoopbackSocket listener;
        std::thread server([&] {
            if (kind == Server::NeverAccepts) return;
            const int fd = ::accept(listener.fd(), nullptr, nullptr);
            if (fd < 0) return;
            if (kind == Server::Answers) {
                char request[64];
                (void)!::recv(fd, request, sizeof request, 0);
                static constexpr char kAnswer[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
                (void)!::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
            }
            ::close(fd);
        });
        bool answered = false;
        LivenessProbe probe = http_liveness_probe("HTTP server", listener.port(), 300ms);
        EXPECT_TRUE(probe.ask([&] { answered = true; }));
        server.join();
        EXPECT_EQ(answered, kind != Server::NeverAccepts) << static_cast<int>(kind);
    }
}

}  // namespace
}  // namespace tavik
