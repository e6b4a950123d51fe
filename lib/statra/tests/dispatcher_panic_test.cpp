// A callback that throws ends the dispatcher thread for the rest of the process; this
// binary starts the library only for that.
#include <gtest/gtest.h>

#include <stdexcept>

#include "statra/store.hpp"

namespace statra {
namespace {

TEST(DispatcherPanic, ThrowingCallbackEndsDispatcherOnly) {
    ASSERT_TRUE(start(Value::object(), Options{[](std::string_view) {}, {}}).ok());
    int calls = 0;
    store_subscribe("/ok", [&](const std::string&, const Value&, const Value&, const ChangeOrigin&,
                               const Context&) { ++calls; });
    ASSERT_TRUE(store_set("/ok", 1, false, ChangeOrigin::system()).ok());
    EXPECT_EQ(calls, 1);

    store_subscribe("/boom", [](const std::string&, const Value&, const Value&, const ChangeOrigin&,
                                const Context&) { throw std::runtime_error("callback failed"); });
    testing::internal::CaptureStderr();
    EXPECT_EQ(store_set("/boom", 1, false, ChangeOrigin::system()).error(), "receiving on a closed channel");
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(report.starts_with("Panic occurred: panicked at ")) << report;
    EXPECT_NE(report.find(":\ncallback failed\nPanic occurred in file '"), std::string::npos) << report;
    EXPECT_NE(report.find("store.cpp' at line "), std::string::npos) << report;

    // Writes with subscribers are applied but answered "event_dispatcher_closed";
    // everything else goes on working.
    EXPECT_EQ(store_set("/ok", 2, false, ChangeOrigin::system()).error(), "event_dispatcher_closed");
    EXPECT_EQ(store_set_nowait("/ok", 3, false, ChangeOrigin::system()).error(), "event_dispatcher_closed");
    EXPECT_EQ(*store_get("/ok"), 3);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(store_set("/free", 1, false, ChangeOrigin::system()).ok());
    EXPECT_TRUE(store_set("/ok", 3, false, ChangeOrigin::system()).ok());  // no change, no job
    EXPECT_EQ(*store_keys(""), (std::vector<std::string>{"boom", "free", "ok"}));
}

}  // namespace
}  // namespace statra
