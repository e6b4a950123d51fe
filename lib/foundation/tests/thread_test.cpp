#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/thread.hpp"

using namespace tavik;

namespace {
std::string g_panicked_thread;
std::string g_panic_text;
unsigned g_panic_line = 0;

void record_panic(std::string_view thread, std::exception_ptr error, const std::source_location& where) {
    g_panicked_thread = std::string(thread);
    g_panic_line = where.line();
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        g_panic_text = e.what();
    }
}

std::string own_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}
}  // namespace

TEST(StartThread, NamesTheThreadCutToFifteenBytes) {
    std::string seen;
    Result<std::thread> t = start_thread("a-rather-long-thread-name", [&] { seen = own_name(); });
    ASSERT_TRUE(t.ok()) << t.error();
    t->join();
    EXPECT_EQ(seen, "a-rather-long-t");
}

TEST(StartThread, AnEmptyNameKeepsTheInheritedOne) {
    name_this_thread("inherited-name");
    std::string seen;
    Result<std::thread> t = start_thread("", [&] { seen = own_name(); });
    ASSERT_TRUE(t.ok()) << t.error();
    t->join();
    EXPECT_EQ(seen, "inherited-name");
}

TEST(StartThread, AnEscapingExceptionEndsThatThreadOnlyAndReachesTheHook) {
    set_thread_panic_hook(&record_panic);
    std::atomic<bool> after{false};
    const unsigned line = __LINE__ + 1;
    Result<std::thread> t = start_thread("doomed", [&] {
        throw std::runtime_error("boom");
        after = true;  // never reached
    });
    ASSERT_TRUE(t.ok());
    t->join();
    set_thread_panic_hook(nullptr);
    EXPECT_EQ(g_panicked_thread, "doomed");
    EXPECT_EQ(g_panic_text, "boom");
    EXPECT_EQ(g_panic_line, line);
    EXPECT_FALSE(after);
}

TEST(StartThread, DetachedThreadRuns) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(start_detached("detached", [ran] {
                    *ran = true;
                    ran->notify_one();
                }).ok());
    ran->wait(false);
    EXPECT_TRUE(*ran);
}
