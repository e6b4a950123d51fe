// A failure in one piece of the model threads' work (a callback that throws, a
// write that cannot allocate) costs that piece: its writer is told, and both
// threads go on serving. This binary starts the library only for that.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "statra/store.hpp"

namespace statra {
namespace {

TEST(WorkFailure, CostsThatWorkAndTheThreadsGoOn) {
    ASSERT_TRUE(start(Value::object(), Options{[](std::string_view) {}, {}}).ok());
    int calls = 0;
    store_subscribe("/ok", [&](const std::string&, const Value&, const Value&, const ChangeOrigin&,
                               const Context&) { ++calls; });
    ASSERT_TRUE(store_set("/ok", 1, false, ChangeOrigin::system()).ok());
    EXPECT_EQ(calls, 1);

    // A callback that throws: reported, its writer gets the text, the next
    // subscriber of the same change still runs.
    int after = 0;
    store_subscribe("/boom", [](const std::string&, const Value& , const Value& v, const ChangeOrigin&,
                                const Context&) {
        if (v == 1) throw std::runtime_error("callback failed");
        if (v == 2) throw std::bad_alloc();
    });
    store_subscribe("/boom", [&](const std::string&, const Value&, const Value&, const ChangeOrigin&,
                                 const Context&) { ++after; });
    testing::internal::CaptureStderr();
    EXPECT_EQ(store_set("/boom", 1, false, ChangeOrigin::system()).error(), "callback failed");
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(report.starts_with("Panic occurred: panicked at ")) << report;
    EXPECT_NE(report.find(":\ncallback failed\nPanic occurred in file '"), std::string::npos) << report;
    testing::internal::CaptureStderr();
    EXPECT_EQ(store_set("/boom", 2, false, ChangeOrigin::system()).error(), "out of memory");
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(after, 2);
    EXPECT_EQ(*store_get("/boom"), 2);  // applied

    // The dispatcher goes on: later writes run their callbacks and succeed.
    EXPECT_TRUE(store_set("/ok", 2, false, ChangeOrigin::system()).ok());
    EXPECT_TRUE(store_set_nowait("/ok", 3, false, ChangeOrigin::system()).ok());
    EXPECT_TRUE(store_set("/ok", 4, false, ChangeOrigin::system()).ok());
    EXPECT_EQ(calls, 4);

    // A write whose own work fails to allocate on the owner thread is answered
    // "out of memory" and changes nothing; the owner goes on.
    const auto starved = [](const Value&, const Value&) -> Status { throw std::bad_alloc(); };
    EXPECT_EQ(store_set_checked("/ok", 5, false, ChangeOrigin::system(), true, starved).error(), "out of memory");
    EXPECT_EQ(store_set_checked("/ok", 5, false, ChangeOrigin::system(), false, starved).error(), "out of memory");
    EXPECT_EQ(*store_get("/ok"), 4);
    EXPECT_TRUE(store_set("/ok", 6, false, ChangeOrigin::system()).ok());
    EXPECT_EQ(*store_get("/ok"), 6);
    EXPECT_EQ(calls, 5);
    EXPECT_TRUE(store_set("/free", 1, false, ChangeOrigin::system()).ok());
    EXPECT_EQ(*store_keys(""), (std::vector<std::string>{"boom", "free", "ok"}));
}

}  // namespace
}  // namespace statra
