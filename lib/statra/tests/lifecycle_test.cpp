// Before and after start, the two start steps, the threads and the default console.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>

#include "statra/store.hpp"

namespace statra {
namespace {

std::set<std::string> thread_names() {
    std::set<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    closedir(dir);
    return names;
}

TEST(Lifecycle, NotReadyThenTwoStepStartThenAlreadyInitialized) {
    EXPECT_EQ(store_get("/a").error(), "Statra not ready");
    EXPECT_EQ(store_keys("").error(), "Statra not ready");
    EXPECT_EQ(store_set("/a", 1, false, ChangeOrigin::system()).error(), "Statra not ready");
    EXPECT_EQ(store_set_nowait("/a", 1, false, ChangeOrigin::system()).error(), "Statra not ready");
    std::atomic<int> early_calls{0};
    store_subscribe("/a", [&](const std::string&, const Value&, const Value&, const ChangeOrigin&,
                              const Context&) { early_calls.fetch_add(1); });

    Result<StartedDispatcher> dispatcher = start_dispatcher();
    ASSERT_TRUE(dispatcher.ok());
    EXPECT_EQ(store_get("/a").error(), "Statra not ready");  // the owner is not running yet
    ASSERT_TRUE(start_owner(std::move(*dispatcher), Value::parse(R"({"a": 0})")).ok());

    // Default console: one write to standard output.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(store_set("/a", 1, false, ChangeOrigin::system()).ok());
    ASSERT_TRUE(store_set("/b", Value::parse(R"({"c": "d"})"), false, ChangeOrigin::system()).ok());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "changed:/a, old: 0 new: 1\nchanged:/b/c, old: Null new: \"d\"\n");
    // The subscription made before start was dropped.
    EXPECT_EQ(early_calls.load(), 0);

    // Both threads have run by now (a callback ran), so they carry their names.
    int late_calls = 0;
    store_subscribe("/a", [&](const std::string&, const Value&, const Value&, const ChangeOrigin&,
                              const Context&) { ++late_calls; });
    ASSERT_TRUE(store_set_nowait("/a", 2, false, ChangeOrigin::system()).ok());
    ASSERT_TRUE(store_set("/a", 3, false, ChangeOrigin::system()).ok());
    EXPECT_EQ(late_calls, 2);
    EXPECT_EQ(early_calls.load(), 0);
    const auto names = thread_names();
    EXPECT_EQ(names.count("statra"), 1u);
    EXPECT_EQ(names.count("statra-dispatch"), 1u);  // cut to 15 bytes

    EXPECT_EQ(start(Value::object()).error(), "Statra already initialized");
    Result<StartedDispatcher> again = start_dispatcher();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(start_owner(std::move(*again), Value::object()).error(), "Statra already initialized");
    // The library still serves the first document.
    EXPECT_EQ(*store_get("/a"), 3);
}

}  // namespace
}  // namespace statra
