// The owner's loop itself cannot go on (a subscription that cannot be
// registered): the program is told, with the document still readable and
// writes refused at once. This binary starts the library only for that.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "statra/store.hpp"
#include "test_support/eventually.hpp"
#include "test_support/fail_allocations.hpp"

namespace statra {
namespace {

TEST(LoopEnd, AnOwnerThatCannotGoOnTellsTheProgramWithTheDocumentReadable) {
    std::atomic<bool> ended{false};
    std::string thread;
    Result<Value> seen = Error{"not read"};
    Status write = Status{};
    Options options{[](std::string_view) {}, {}};
    options.panic_reporter = [](std::exception_ptr) {};
    options.loop_ended = [&](const char* name) {
        thread = name;
        seen = store_get("/kept");
        write = store_set("/kept", 2, false, ChangeOrigin::system());
        ended = true;
    };
    ASSERT_TRUE(start(Value::object(), std::move(options)).ok());
    ASSERT_TRUE(store_set("/kept", 1, false, ChangeOrigin::system()).ok());
    {
        // The owner's next allocation (the dispatcher waits and allocates nothing).
        tavik::test_support::FailedAllocations starved("statra", 1);
        store_subscribe("/x", [](const std::string&, const Value&, const Value&, const ChangeOrigin&,
                                 const Context&) {});
        ASSERT_TRUE(tavik::test_support::eventually([&] { return ended.load(); }));
    }
    EXPECT_EQ(thread, "statra");
    ASSERT_TRUE(seen.ok());
    EXPECT_EQ(*seen, 1);
    EXPECT_EQ(write.error(), "sending on a closed channel");
}

}  // namespace
}  // namespace statra
