// The running library: one start for the whole binary (its state is process-wide).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "statra/store.hpp"
#include "test_support/eventually.hpp"

namespace statra {
namespace {

// Every console line the library writes, with the number of sink calls.
struct Console {
    // Guards text and calls together: the sink appends while a test may be reading from its own
    // thread.
    std::mutex mutex;
    std::string text;
    int calls = 0;
    // Swaps the text out, so a second take returns just what was written since the first. It
    // leaves calls alone, so a test that counts sink calls must compare with an earlier reading.
    std::string take() {
        std::lock_guard lock(mutex);
        std::string out;
        out.swap(text);
        return out;
    }
};
// Has static storage because the sink refers to it by name for as long as the library runs, well
// past the end of SetUp.
Console g_console;

class Started : public ::testing::Environment {
public:
    // GoogleTest runs this once before the tests. A fatal failure here keeps the tests from
    // running, so they may take a started library for granted.
    void SetUp() override {
        Options options;
        options.line_sink = [](std::string_view lines) {
            std::lock_guard lock(g_console.mutex);
            g_console.text += lines;
            ++g_console.calls;
        };
        // The seed is parsed from text, which makes its 1 an unsigned number; the first test
        // checks that this type survives into the document.
        ASSERT_TRUE(start(Value::parse(R"({"seed": {"n": 1}})"), std::move(options)).ok());
    }
};
// Registers during static initialization, ahead of the test run. GoogleTest takes ownership of the
// environment, so nothing here deletes it; the variable exists to give the call a place.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Started);

// Records calls in order across threads.
struct Log {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string entry) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

// Builds entries such as "inner /inner/target null->1". The tag is copied but the log is held by
// reference and the tests do not unsubscribe, so a watched path must not change again after its
// test has ended.
ModelCallback recorder(Log& log, std::string tag) {
    return [&log, tag](const std::string& path, const Value& old_value, const Value& new_value,
                       const ChangeOrigin&, const Context&) {
        log.add(tag + " " + path + " " + old_value.dump() + "->" + new_value.dump());
    };
}

TEST(Store, InitialDocumentGetKeysAndErrors) {
    EXPECT_EQ(*store_get("/seed/n"), 1);
    EXPECT_TRUE(store_get("/seed/n")->is_number_unsigned());
    EXPECT_EQ(store_get("/seed/none").error(), "The path '/seed/none' is not accessible.");
    ASSERT_TRUE(store_set("/k", Value::parse(R"({"b": 1, "a": [1, 2]})"), false, ChangeOrigin::system()).ok());
    // The keys come back sorted, not in the order of the text, which had b first. An array answers
    // with its indexes as strings.
    EXPECT_EQ(*store_keys("/k"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*store_keys("/k/a"), (std::vector<std::string>{"0", "1"}));
    // A missing path gives an empty list here, where store_get gives an error.
    EXPECT_TRUE(store_keys("/nowhere")->empty());
    EXPECT_EQ(store_set("k", 1, false, ChangeOrigin::system()).error(), "Path k must start with '/'");
    // /k/b holds the number 1, so it can have no child c and the write fails instead of replacing
    // the number.
    EXPECT_EQ(store_set("/k/b/c", 1, false, ChangeOrigin::system()).error(),
              "Path /k/b/c cannot be created: traverses non-object value");
}

TEST(Store, GuardDecidesRightBeforeTheWriteAndOnlyForValidWrites) {
    // Concurrent writers share a budget that the guard spends: exactly the allowed
    // writes reach the document, whatever the interleaving.
    std::atomic<int> budget{5};
    std::atomic<int> guard_calls{0};
    // Testing the budget and spending it are two separate steps, so exactly five grants come out
    // only if guard calls do not overlap. Two calls that both saw 1 would grant six writes.
    auto guard = [&]() -> Status {
        ++guard_calls;
        if (budget.load() == 0) return Error{"no budget"};
        --budget;
        return {};
    };
    std::vector<std::thread> writers;
    std::atomic<int> refused{0};
    for (int t = 0; t < 4; ++t) {
        // Four threads write five paths each, numbered t * 5 + i, so 0 to 19 without a repeat. A
        // granted write therefore always adds a new key, and the key count equals the number of
        // grants.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // The parity of i alternates the flag before the guard, so both settings compete
                // for the same budget.
                const Status s = store_set_guarded("/guarded/" + std::to_string(t * 5 + i), 1, false,
                                                   ChangeOrigin::system(), i % 2 == 0, guard);
                if (!s) {
                    EXPECT_EQ(s.error(), "no budget");
                    ++refused;
                }
            }
        });
    }
    for (auto& w : writers) w.join();
    // Twenty attempts less the five granted.
    EXPECT_EQ(refused.load(), 15);
    EXPECT_EQ(store_keys("/guarded")->size(), 5u);
    // A write that fails on its own never reaches the guard.
    guard_calls = 0;
    ASSERT_TRUE(store_set("/guarded_scalar", 5, false, ChangeOrigin::system()).ok());
    // The budget is 0 by now, so a guard that ran would show twice: in its call count, and as "no
    // budget" in place of the path error.
    EXPECT_EQ(store_set_guarded("/guarded_scalar/x", 1, false, ChangeOrigin::system(), true, guard).error(),
              "Path /guarded_scalar/x cannot be created: traverses non-object value");
    EXPECT_EQ(guard_calls.load(), 0);
}

TEST(Store, VersionChangesWhenTheDocumentDoes) {
    // The reader fills a local variable by reference, so this relies on store_read_versioned
    // having run it by the time the call returns.
    auto version = [] {
        std::uint64_t seen = 0;
        EXPECT_TRUE(store_read_versioned("/seed", [&](const Value*, std::uint64_t v) { seen = v; }).ok());
        return seen;
    };
    auto write = [](std::string_view path, Value value, bool force = false) {
        return store_set(path, std::move(value), force, ChangeOrigin::system()).ok();
    };
    std::uint64_t last = version();
    EXPECT_EQ(version(), last);  // reads leave it
    struct Case {
        const char* name;
        const char* path;
        Value value;
        bool force;
        bool written;
        bool changes;
    };
    // The rows run in order and each depends on the document left by those before it. After "other
    // value" /versioned is {"n":2}, which is why writing that same object next changes nothing.
    // Inserting or moving a row can alter what later rows expect.
    const Case cases[] = {
        {"new leaf", "/versioned/n", 1, false, true, true},
        {"same value", "/versioned/n", 1, false, true, false},
        {"same value, forced", "/versioned/n", 1, true, true, true},
        {"other value", "/versioned/n", 2, false, true, true},
        {"same object", "/versioned", Value{{"n", 2}}, false, true, false},
        {"empty object on the way", "/versioned/e/f", Value::object(), false, true, true},
        {"empty object again", "/versioned/e/f", Value::object(), false, true, false},
        {"failed", "/versioned/n/x", 1, false, false, false},
        {"removed", "/versioned/e", nullptr, false, true, true},
        {"removed again", "/versioned/e", nullptr, false, true, false},
    };
    for (const Case& c : cases) {
        // A write can succeed without a change, as with an equal value or the second removal, so
        // success and version are checked separately.
        EXPECT_EQ(write(c.path, c.value, c.force), c.written) << c.name;
        const std::uint64_t now = version();
        // Versions are compared for inequality alone; the size of the step is not part of what the
        // test requires.
        EXPECT_EQ(now != last, c.changes) << c.name;
        last = now;
    }
}

TEST(Store, ReadLendsTheValueWithoutACopy) {
    std::string seen;
    ASSERT_TRUE(store_read("/seed", [&](const Value* v) { seen = v ? v->dump() : "absent"; }).ok());
    EXPECT_EQ(seen, R"({"n":1})");
    // For a missing path the call still succeeds and the reader gets a null pointer, so a reader
    // must test the pointer before using it.
    ASSERT_TRUE(store_read("/seed/none", [&](const Value* v) { seen = v ? v->dump() : "absent"; }).ok());
    EXPECT_EQ(seen, "absent");
    // A reader that throws fails its own call; the owner goes on serving.
    auto failed = store_read("/seed", [](const Value*) { throw std::runtime_error("reader"); });
    ASSERT_FALSE(failed.ok());
    // The error is a fixed text; the exception's own message, "reader", does not reach the caller.
    EXPECT_EQ(failed.error(), "the reader failed");
    EXPECT_EQ(*store_get("/seed/n"), 1);

    // Without waiting: the reader runs in request order, after the write before it.
    std::promise<std::string> later;
    ASSERT_TRUE(store_set("/late", 5, false, ChangeOrigin::system()).ok());
    // The reader turns the value into text before it returns, because the pointer is lent for the
    // call and must not be kept.
    ASSERT_TRUE(store_read_async("/late", [&later](const Value* v) { later.set_value(v ? v->dump() : "absent"); }));
    // Taking the future after the request is sent is fine: a promise keeps a value that was set
    // before its future was asked for.
    auto answer = later.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), "5");
}

TEST(Store, OneSinkCallPerWriteBeforeCallbacks) {
    std::string seen_at_callback;
    // The callback takes the console text at the moment it runs, so a line printed later would be
    // absent from seen_at_callback.
    store_subscribe("/lines/z", [&](const std::string&, const Value&, const Value&, const ChangeOrigin&,
                                    const Context&) { seen_at_callback = g_console.take(); });
    // Drops what earlier writes printed, so that the callback finds the lines of the write below
    // and no others.
    g_console.take();
    int calls_before = 0;
    {
        // The lock has to end with this block. The sink takes the same mutex, so holding it across
        // the waiting store_set would deadlock.
        std::lock_guard lock(g_console.mutex);
        calls_before = g_console.calls;
    }
    Value many = Value::object();
    // Starting at 1000 gives names of equal length, m1000 to m1999.
    for (int i = 0; i < 1000; ++i) many["m" + std::to_string(1000 + i)] = i;
    // z sorts after the m keys, so the watched change prints the last line, which the ends_with
    // check relies on.
    many["z"] = true;
    ASSERT_TRUE(store_set("/lines", std::move(many), false, ChangeOrigin::system()).ok());
    {
        std::lock_guard lock(g_console.mutex);
        EXPECT_EQ(g_console.calls, calls_before + 1);
    }
    // Every line of the write was out when the callback ran.
    EXPECT_EQ(std::count(seen_at_callback.begin(), seen_at_callback.end(), '\n'), 1001);
    EXPECT_TRUE(seen_at_callback.ends_with("changed:/lines/z, old: Null new: true\n"));
    // A write without changes prints nothing.
    ASSERT_TRUE(store_set("/lines/z", true, false, ChangeOrigin::system()).ok());
    EXPECT_EQ(g_console.take(), "");
}

TEST(Store, CallbacksGetChangeOriginAndContext) {
    struct Mine {
        int tag = 7;
    };
    std::vector<std::string> got;
    auto context = std::make_shared<Mine>();
    store_subscribe(
        "/origin/x",
        [&](const std::string& path, const Value& old_value, const Value& new_value, const ChangeOrigin& origin,
            const Context& c) {
            const auto mine = c.as<Mine>();
            // Asking the context for a type it does not hold must give null. If it did not, the
            // entry would end in " !" and fail the comparison below.
            const bool wrong_type = c.as<int>() == nullptr;
            got.push_back(path + " " + old_value.dump() + " " + new_value.dump() + " " +
                          std::to_string(static_cast<int>(origin.kind)) + " " +
                          std::to_string(origin.modbus_device) + " " + (mine ? std::to_string(mine->tag) : "none") +
                          (wrong_type ? "" : " !"));
        },
        context);
    ASSERT_TRUE(store_set("/origin/x", 1, false, ChangeOrigin::modbus(42)).ok());
    // The write is addressed to /origin, but its null member removes x, and the subscriber of
    // /origin/x sees that as a change from 1 to null.
    ASSERT_TRUE(store_set("/origin", Value::parse(R"({"x": null})"), false, ChangeOrigin::rest()).ok());
    // After the path and the two values come the origin kind as a number, the device and the
    // context's tag. The modbus write gives 3 and 42; the rest write gives 5 and device 0.
    EXPECT_EQ(got, (std::vector<std::string>{"/origin/x null 1 3 42 7", "/origin/x 1 null 5 0 7"}));
}

TEST(Store, ExactPathAndRegistrationOrder) {
    Log log;
    auto shared = std::make_shared<const ModelCallback>(recorder(log, "shared"));
    store_subscribe("/sub/a/b", shared);
    store_subscribe("/sub/a/b", recorder(log, "second"));
    // Registers the same callback object a second time. Registrations are not merged, so one
    // change calls it twice, once before and once after "second".
    store_subscribe("/sub/a/b", shared);
    store_subscribe("/sub/a", recorder(log, "parent"));
    ASSERT_TRUE(store_set("/sub/x/y/c", 0, false, ChangeOrigin::system()).ok());
    // This recorder must stay silent: the later change is at /sub/x/y/c, and a subscriber is not
    // told of changes below its path.
    store_subscribe("/sub/x/y", recorder(log, "deep"));
    // An object is merged member by member, so the change is reported at /sub/a/b and "parent"
    // gets no entry.
    ASSERT_TRUE(store_set("/sub/a", Value::parse(R"({"b": 1})"), false, ChangeOrigin::system()).ok());
    ASSERT_TRUE(store_set("/sub/a/b", 2, false, ChangeOrigin::system()).ok());
    ASSERT_TRUE(store_set("/sub/a/b", 2.0, false, ChangeOrigin::system()).ok());  // equal: no change
    ASSERT_TRUE(store_set("/sub/a", 5, false, ChangeOrigin::system()).ok());       // one change at /sub/a
    ASSERT_TRUE(store_set("/sub/x/y/c", 1, false, ChangeOrigin::system()).ok());   // below /sub/x/y only
    // The last entry shows b as 2.0: the equal write did replace the stored number although it
    // called no one. Overwriting /sub/a with 5 is reported at /sub/a alone, with no entry for the
    // lost /sub/a/b.
    EXPECT_EQ(log.get(), (std::vector<std::string>{
                             "shared /sub/a/b null->1", "second /sub/a/b null->1", "shared /sub/a/b null->1",
                             "shared /sub/a/b 1->2", "second /sub/a/b 1->2", "shared /sub/a/b 1->2",
                             "parent /sub/a {\"b\":2.0}->5"}));
}

TEST(Store, SetInsideCallbackDoesNotWaitForItsOwnCallbacks) {
    Log log;
    store_subscribe("/inner/target", recorder(log, "inner"));
    store_subscribe("/inner/trigger", [&](const std::string&, const Value&, const Value&, const ChangeOrigin&,
                                          const Context&) {
        log.add("trigger begins");
        // This runs on the dispatcher, the thread that would have to run the callback of
        // /inner/target. Waiting for that callback here would never end, so the call returns once
        // the value is written.
        const Status waited = store_set("/inner/target", 1, false, ChangeOrigin::automation());
        log.add(std::string("set returned ") + (waited ? "ok" : waited.error()));
        log.add("reads " + store_get("/inner/target")->dump());
        log.add("trigger ends");
    });
    ASSERT_TRUE(store_set("/inner/trigger", true, false, ChangeOrigin::system()).ok());
    // The outer waiting set returns after its own callbacks; the inner write's callbacks
    // are a later batch, so wait for them with a waiting write that has a callback too.
    store_subscribe("/inner/fence", recorder(log, "fence"));
    ASSERT_TRUE(store_set("/inner/fence", 1, false, ChangeOrigin::system()).ok());
    // "reads 1" before "trigger ends" shows that the inner value is readable at once, while its
    // callback comes after the outer one has finished.
    EXPECT_EQ(log.get(), (std::vector<std::string>{"trigger begins", "set returned ok", "reads 1", "trigger ends",
                                                  "inner /inner/target null->1", "fence /inner/fence null->1"}));
}

// Holds the dispatcher inside a callback until released.
class DispatcherGate {
public:
    // When the constructor returns, the dispatcher is already inside the callback, so a test can
    // count on it being held. The callback keeps a pointer to this gate, so the path must not
    // change again once the gate is gone.
    explicit DispatcherGate(const std::string& path) {
        store_subscribe(path, [this](const std::string&, const Value&, const Value&, const ChangeOrigin&,
                                     const Context&) {
            std::unique_lock lock(mutex_);
            entered_ = true;
            changed_.notify_all();
            // Waiting gives up the mutex, which lets the constructor see entered_ and lets
            // release() get in.
            changed_.wait(lock, [this] { return released_; });
        });
        // Must be the no-wait form: a waiting write would block here until release(), which nobody
        // can call before the constructor returns.
        EXPECT_TRUE(store_set_nowait(path, true, false, ChangeOrigin::system()).ok());
        std::unique_lock lock(mutex_);
        // The predicate also covers a callback that entered before this wait began, when its
        // notification would have been missed.
        changed_.wait(lock, [this] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

TEST(Store, WritesThatNeedNoCallbacksReturnWhileDispatcherIsBusy) {
    DispatcherGate gate("/busy/gate");
    // None of these waits for the dispatcher: a bad path, a write without subscribers,
    // a no-wait write with subscribers, reads.
    EXPECT_EQ(store_set("/busy/gate/x", 1, false, ChangeOrigin::system()).error(),
              "Path /busy/gate/x cannot be created: traverses non-object value");
    // Nobody subscribes to /busy/free, so even a waiting write has no callback to wait for.
    EXPECT_TRUE(store_set("/busy/free", 1, false, ChangeOrigin::system()).ok());
    std::atomic<int> late{0};
    store_subscribe("/busy/watched", [&](const std::string&, const Value&, const Value&, const ChangeOrigin&,
                                         const Context&) { late.fetch_add(1); });
    EXPECT_TRUE(store_set_nowait("/busy/watched", 1, false, ChangeOrigin::system()).ok());
    EXPECT_EQ(*store_get("/busy/watched"), 1);
    // The new value is readable but its callback is queued behind the held one.
    EXPECT_EQ(late.load(), 0);

    // A waiting write with a subscriber returns only after its callback.
    std::atomic<bool> returned{false};
    // Needs a thread of its own: the write blocks until the gate opens, and this thread is the one
    // that opens it.
    std::thread writer([&] {
        EXPECT_TRUE(store_set("/busy/watched", 2, false, ChangeOrigin::system()).ok());
        // One call from the earlier no-wait write and one from this write, run in that order
        // before store_set returns.
        EXPECT_EQ(late.load(), 2);
        returned = true;
    });
    // Its value is in the model: the write is done and waits for the held dispatcher.
    EXPECT_TRUE(tavik::test_support::eventually([] { return *store_get("/busy/watched") == 2; }))
        << "the waiting write applied";
    EXPECT_FALSE(returned.load());
    gate.release();
    writer.join();
    EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace statra

namespace statra {
namespace {

TEST(Store, ReadsDoNotWaitForTheOwnersQueue) {
    ASSERT_TRUE(store_set("/busy_owner", Value::parse(R"({"v": 1})"), false, ChangeOrigin::system()).ok());
    // The owner is held inside a write's check; reads on other threads go on.
    std::promise<void> entered;
    std::promise<void> release;
    // The check waits on this future from inside the library, and releasing the promise below lets
    // the write go on.
    std::shared_future<void> released = release.get_future().share();
    std::string seen_document;
    std::string seen_incoming;
    std::thread writer([&] {
        const Status s = store_set_checked("/busy_owner/v", 2, false, ChangeOrigin::system(), true,
                                           [&](const Value& document, const Value& incoming) -> Status {
                                               // The check gets the whole document from its root,
                                               // still without the write, but just the new value
                                               // and not its path. Hence {"v":1} and "2" below.
                                               seen_document = document["busy_owner"].dump();
                                               seen_incoming = incoming.dump();
                                               entered.set_value();
                                               released.wait();
                                               return {};
                                           });
        EXPECT_TRUE(s.ok());
    });
    // Without this wait the reads could run before the owner was held and would prove nothing.
    entered.get_future().wait();
    auto read = std::async(std::launch::async, [] { return store_get("/busy_owner/v"); });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(*read.get(), 1);  // the write is not applied yet
    EXPECT_EQ(*store_keys("/busy_owner"), std::vector<std::string>{"v"});
    release.set_value();
    writer.join();
    // The strings were filled on another thread; the join above makes them readable here without a
    // lock.
    EXPECT_EQ(seen_document, R"({"v":1})");
    EXPECT_EQ(seen_incoming, "2");
    // An answered write is seen by every later read.
    EXPECT_EQ(*store_get("/busy_owner/v"), 2);

    // A refusing check leaves the document as it was.
    EXPECT_EQ(store_set_checked("/busy_owner/v", 3, false, ChangeOrigin::system(), false,
                                [](const Value&, const Value&) -> Status { return Error{"refused"}; })
                  .error(),
              "refused");
    EXPECT_EQ(*store_get("/busy_owner/v"), 2);
}

// What a check that the owner still serves reads: work waits while the owner
// is held, and every request sent is counted served once it is done; a read on
// the calling thread is neither.
TEST(Store, ProgressCountsTheOwnersWaitingAndServedRequests) {
    ASSERT_TRUE(store_set("/progress", 1, false, ChangeOrigin::system()).ok());
    const OwnerProgress rest = store_progress();
    // The waiting write has been answered and nothing else is under way, so this pair is the
    // baseline for the differences below.
    EXPECT_EQ(rest.sent, rest.served);
    EXPECT_GT(rest.served, 0u);
    ASSERT_TRUE(store_get("/progress").ok());
    // store_get is answered on the calling thread and sends the owner no request.
    EXPECT_EQ(store_progress().sent, rest.sent);

    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread writer([&] {
        EXPECT_TRUE(store_set_checked("/progress", 2, false, ChangeOrigin::system(), true,
                                      [&](const Value&, const Value&) -> Status {
                                          entered.set_value();
                                          released.wait();
                                          return {};
                                      })
                        .ok());
    });
    entered.get_future().wait();
    std::promise<void> read;
    // Queues behind the write whose check is holding the owner, so its reader cannot run until
    // release is set.
    ASSERT_TRUE(store_read_async("/progress", [&read](const Value*) { read.set_value(); }));
    const OwnerProgress held = store_progress();
    // Two requests were sent: the write held in its check and the read behind it. The held one
    // does not count as served yet.
    EXPECT_EQ(held.sent, rest.sent + 2);
    EXPECT_EQ(held.served, rest.served);
    release.set_value();
    writer.join();
    ASSERT_EQ(read.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Polled because the reader sets its promise while its request is still being served, so the
    // count may reach two a moment after the future is ready.
    EXPECT_TRUE(tavik::test_support::eventually([&] { return store_progress().served == rest.served + 2; }));
    EXPECT_EQ(store_progress().sent, rest.sent + 2);
}

}  // namespace
}  // namespace statra
