#include <unistd.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/device_worker.hpp"
#include "test_support/eventually.hpp"

using namespace tavik;
using namespace std::chrono_literals;
using tavik::test_support::eventually;

namespace {

struct Add {
    int amount;
};
struct Total {
    OneShot<int>::Sender reply;
};
using Command = std::variant<Add, Total>;

// A device with a sum, an optional descriptor whose bytes it collects, and a
// list of deadlines it works through.
class Counter final : public DeviceHandler<Command> {
public:
    int sum = 0;
    int fd = -1;
    std::string bytes;
    BoundedQueue<std::string> seen;  // what on_readable read, for the test thread
    std::vector<WorkerInstant> deadlines;
    std::vector<WorkerInstant> fired;
    std::atomic<int> fired_count{0};  // fired.size(), readable from the test thread
    bool accepts = true;  // once false, the next deadline makes it true
    int taken_while_refusing = 0;

    void on_command(Command command) override {
        if (!accepts) ++taken_while_refusing;
        if (auto* add = std::get_if<Add>(&command)) sum += add->amount;
        if (auto* total = std::get_if<Total>(&command)) total->reply.send(sum);
    }
    int descriptor() override { return fd; }
    void on_readable() override {
        char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) (void)seen.try_push(std::string(buf, static_cast<std::size_t>(n)));
    }
    std::optional<WorkerInstant> next_deadline() override {
        if (deadlines.empty()) return std::nullopt;
        return deadlines.front();
    }
    void on_deadline(WorkerInstant now) override {
        fired.push_back(now);
        ++fired_count;
        deadlines.erase(deadlines.begin());
        accepts = true;
    }
    bool accepting() override { return accepts; }
};

constexpr auto kIdleSpan = 100ms;
constexpr int kSettleSpans = 5;

std::optional<int> total(const DevicePoster<Command>& poster) {
    return poster.ask<int>([](OneShot<int>::Sender reply) { return Command{Total{std::move(reply)}}; });
}

}  // namespace

TEST(DeviceWorker, IdleWorkerSleepsAndCommandsWakeIt) {
    Counter counter;
    DeviceWorker<Command> worker(counter, {.name = "worker-test"});
    ASSERT_TRUE(worker.start().ok());
    ASSERT_TRUE(eventually([&] { return worker.passes() >= 1; }));
    // The span an idle worker must sleep through: no counter of its own can
    // show the time passed, as its passes are what is checked.
    std::this_thread::sleep_for(kIdleSpan);
    // Only the first pass: nothing woke it while idle.
    EXPECT_EQ(worker.passes(), 1u);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(worker.post(Add{i}), PushResult::Queued);
    EXPECT_EQ(total(worker.poster()), 6);
    // A post can cost two passes: the wait sees it queued before its ring
    // lands, and that ring then wakes one pass more with nothing to do.
    EXPECT_LE(worker.passes(), 1u + 2u * 4u);
    // Idle again once the last ring is spent: no pass without a cause. The
    // spent ring may land late on a loaded machine, so a few spans are allowed
    // for it; a worker that woke on an interval would change in every one.
    bool settled = false;
    for (int span = 0; span < kSettleSpans && !settled; ++span) {
        const std::uint64_t before = worker.passes();
        std::this_thread::sleep_for(kIdleSpan);
        settled = worker.passes() == before;
    }
    EXPECT_TRUE(settled);
}

TEST(DeviceWorker, ReadableDescriptorWakesIt) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Counter counter;
    counter.fd = fds[0];
    DeviceWorker<Command> worker(counter, {.name = "worker-fd"});
    ASSERT_TRUE(worker.start().ok());
    ASSERT_EQ(::write(fds[1], "ab", 2), 2);
    EXPECT_EQ(counter.seen.pop(), "ab");
    ASSERT_EQ(::write(fds[1], "c", 1), 1);
    EXPECT_EQ(counter.seen.pop(), "c");
    EXPECT_LE(worker.passes(), 4u);
    worker.stop();
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(DeviceWorker, DeadlinesOnAFakeClockWithoutTheThread) {
    Counter counter;
    WorkerInstant now = WorkerInstant{} + 1h;
    counter.deadlines = {now + 5s, now + 10s};
    DeviceWorker<Command> worker(counter, {.name = "unused", .now = [&] { return now; }});

    // A queued command ends the wait at once; the deadline is not due yet.
    ASSERT_EQ(worker.post(Add{2}), PushResult::Queued);
    EXPECT_FALSE(worker.wait());
    worker.step(false);
    EXPECT_EQ(counter.sum, 2);
    EXPECT_TRUE(counter.fired.empty());

    // The clock reaches the deadline: the wait returns at once and the pass runs it.
    now += 5s;
    EXPECT_FALSE(worker.wait());
    worker.step(false);
    ASSERT_EQ(counter.fired.size(), 1u);
    EXPECT_EQ(counter.fired[0], WorkerInstant{} + 1h + 5s);
    now += 7s;
    worker.step(false);
    EXPECT_EQ(counter.fired.size(), 2u);
    EXPECT_EQ(worker.passes(), 3u);
}

TEST(DeviceWorker, WakesOncePerDeadlineOnTheRealClock) {
    Counter counter;
    const WorkerInstant start = WorkerClock::now();
    counter.deadlines = {start + 20ms, start + 40ms, start + 60ms};
    DeviceWorker<Command> worker(counter, {.name = "worker-timed"});
    ASSERT_TRUE(worker.start().ok());
    ASSERT_TRUE(eventually([&] { return counter.fired_count.load() == 3; }));
    EXPECT_EQ(total(worker.poster()), 0);  // the worker's state is read on its own thread
    EXPECT_EQ(counter.fired.size(), 3u);
    for (const WorkerInstant& at : counter.fired) EXPECT_GE(at, start + 20ms);
    // First pass, one per deadline, one for the question; no wake between.
    EXPECT_LE(worker.passes(), 6u);
}

TEST(DeviceWorker, CommandsWaitQueuedUntilTheDeviceAccepts) {
    Counter counter;
    counter.accepts = false;
    counter.deadlines = {WorkerClock::now() + 100ms};
    DeviceWorker<Command> worker(counter, {.name = "worker-closed"});
    ASSERT_TRUE(worker.start().ok());
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(worker.post(Add{i}), PushResult::Queued);
    // Answered only once the deadline has let the device accept.
    EXPECT_EQ(total(worker.poster()), 6);
    EXPECT_EQ(counter.taken_while_refusing, 0);
    EXPECT_EQ(counter.fired.size(), 1u);
    // First pass, one per post, the deadline's and the one that serves: a
    // worker that kept looking at a queue it may not take shows thousands.
    EXPECT_LE(worker.passes(), 8u);
}

TEST(DeviceWorker, LookBeforeEachCommandMayStopTheRest) {
    // A device that looks at its port before each command and finds it gone
    // after the second: the third stays queued for a later pass.
    struct Looker final : DeviceHandler<Command> {
        std::vector<std::string> steps;
        bool open = true;
        int looks = 0;
        void on_command(Command command) override { steps.push_back("add " + std::to_string(std::get<Add>(command).amount)); }
        void before_command() override {
            steps.push_back("look");
            if (++looks == 3) open = false;
        }
        bool accepting() override { return open; }
    } looker;
    DeviceWorker<Command> worker(looker, {.name = "w"});
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(worker.post(Add{i}), PushResult::Queued);
    worker.step(false);
    EXPECT_EQ(looker.steps, (std::vector<std::string>{"look", "add 1", "look", "add 2", "look"}));
    looker.open = true;
    worker.step(false);
    EXPECT_EQ(looker.steps.back(), "add 3");
}

TEST(DeviceWorker, StoppedWorkerDropsCommandsAndRefusesPosts) {
    Counter counter;
    auto worker = std::make_unique<DeviceWorker<Command>>(counter, DeviceWorker<Command>::Options{.name = "w"});
    const DevicePoster<Command> poster = worker->poster();
    auto [reply, answer] = OneShot<int>::make();
    ASSERT_EQ(poster.post(Total{std::move(reply)}), PushResult::Queued);
    worker.reset();  // never started: the queued question is dropped unanswered
    EXPECT_EQ(answer.receive(), std::nullopt);
    EXPECT_EQ(poster.post(Add{1}), PushResult::Closed);
    EXPECT_EQ(total(poster), std::nullopt);

    // An explicit stop hands back the commands it never ran, in their order,
    // for an owner that still owes them an answer.
    DeviceWorker<Command> kept(counter, {.name = "w"});
    ASSERT_EQ(kept.post(Add{1}), PushResult::Queued);
    ASSERT_EQ(kept.post(Add{2}), PushResult::Queued);
    std::deque<Command> left = kept.stop();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(std::get<Add>(left[0]).amount, 1);
    EXPECT_EQ(std::get<Add>(left[1]).amount, 2);
    EXPECT_EQ(counter.sum, 0);
    EXPECT_EQ(kept.post(Add{3}), PushResult::Closed);
    EXPECT_TRUE(kept.stop().empty());
}

TEST(DeviceWorker, FullQueueRefusesWithoutLosingQueuedCommands) {
    Counter counter;
    DeviceWorker<Command> worker(counter, {.name = "w", .capacity = 2});
    EXPECT_EQ(worker.post(Add{1}), PushResult::Queued);
    EXPECT_EQ(worker.post(Add{2}), PushResult::Queued);
    EXPECT_EQ(worker.post(Add{4}), PushResult::Full);
    worker.step(false);
    EXPECT_EQ(counter.sum, 3);
}

TEST(DeviceWorker, ALongPassServesQueuedCommandsAndSeesTheStop) {
    // A pass that works through three items, serving the queue between them.
    struct Cycle final : DeviceHandler<Command> {
        DeviceWorker<Command>* worker = nullptr;
        std::vector<std::string> order;
        bool due = true;
        bool ended_early = false;
        void on_command(Command command) override {
            order.push_back("add " + std::to_string(std::get<Add>(command).amount));
        }
        std::optional<WorkerInstant> next_deadline() override {
            if (!due) return std::nullopt;
            return WorkerInstant{};
        }
        void on_deadline(WorkerInstant) override {
            due = false;
            for (int item = 1; item <= 3; ++item) {
                if (item == 2) (void)worker->post(Add{7});
                if (!worker->serve_queued()) {
                    ended_early = true;
                    return;
                }
                order.push_back("item " + std::to_string(item));
            }
        }
    } cycle;
    DeviceWorker<Command> worker(cycle, {.name = "w"});
    cycle.worker = &worker;
    worker.step(false);
    EXPECT_EQ(cycle.order, (std::vector<std::string>{"item 1", "add 7", "item 2", "item 3"}));

    cycle.due = true;
    worker.stop();
    worker.step(false);
    EXPECT_TRUE(cycle.ended_early);
}
