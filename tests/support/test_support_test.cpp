// The test helpers themselves: a wrong hex vector or a leaking temporary
// directory would make other tests pass or fail for the wrong reason.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/fail_allocations.hpp"
#include "test_support/fake_clock.hpp"
#include "test_support/hex.hpp"
#include "test_support/std_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace tavik::test_support {
namespace {

TEST(TestHex, ParsesPairsAroundWhiteSpace) {
    EXPECT_EQ(hex(""), std::vector<std::uint8_t>{});
    EXPECT_EQ(hex("01 03 6b FF"), (std::vector<std::uint8_t>{0x01, 0x03, 0x6B, 0xFF}));
    EXPECT_EQ(hex("0a0B\n\t 00"), (std::vector<std::uint8_t>{0x0A, 0x0B, 0x00}));
    EXPECT_EQ(hex_string("41 00 ff"), std::string("A\0\xff", 3));
}

TEST(TestHex, RefusesTyposInsteadOfShiftingBytes) {
    for (const char* bad : {"0", "01 2", "0 12", "0g", "01-02", "01,02", "0x01"})
        EXPECT_THROW(hex(bad), std::invalid_argument) << bad;
}

TEST(TestHex, FormatsWithSeparatorAndCase) {
    const std::vector<std::uint8_t> bytes{0x00, 0xAB, 0x7F};
    EXPECT_EQ(to_hex(bytes), "00 AB 7F");
    EXPECT_EQ(to_hex(bytes, "", HexCase::lower), "00ab7f");
    EXPECT_EQ(to_hex(std::string_view("\x01\xfe", 2), ":"), "01:FE");
    EXPECT_EQ(to_hex(std::vector<std::uint8_t>{}), "");
    EXPECT_EQ(to_hex(hex("DE AD BE EF")), "DE AD BE EF");
}

TEST(TestTempDir, RemovedWithItsContentsButNotByAForkedChild) {
    std::string path;
    {
        TempDir dir("tavik-support");
        path = dir.path();
        EXPECT_EQ(path.rfind("/tmp/tavik-support-", 0), 0u);
        const auto script = dir.write("bin/tool", "#!/bin/sh\n", 0755);
        EXPECT_EQ(script, path + "/bin/tool");
        EXPECT_EQ(std::filesystem::status(script).permissions() & std::filesystem::perms::owner_exec,
                  std::filesystem::perms::owner_exec);
        EXPECT_TRUE(std::filesystem::is_directory(dir.mkdir("a/b")));
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dir.~TempDir();  // what a child that unwinds would do
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(std::filesystem::exists(script));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TestStdCapture, TakesBothStreamsAndRestoresThem) {
    std::string out, err;
    {
        StdCapture cap;
        std::printf("via stdio ");
        EXPECT_EQ(cap.out(), "via stdio ");  // stdio's buffer is flushed first
        ASSERT_EQ(::write(STDOUT_FILENO, "via write\n", 10), 10);
        std::fputs("to stderr\n", stderr);
        out = cap.out();
        err = cap.err();
        cap.restore();
        EXPECT_EQ(cap.out(), out);
    }
    EXPECT_EQ(out, "via stdio via write\n");
    EXPECT_EQ(err, "to stderr\n");
}

TEST(TestFakeClock, MovesOnlyWhenToldAndReadsAcrossThreads) {
    using namespace std::chrono_literals;
    FakeClock clock;
    const auto start = clock.now();
    EXPECT_EQ(start, FakeClock::kStart);
    clock += 1500ms;
    EXPECT_EQ(clock.now() - start, 1500ms);
    EXPECT_EQ(clock.since_epoch(), 3'600'001'500ms);
    const auto read = clock.source();
    std::thread t([&] {
        for (int i = 0; i < 1000; ++i) clock.advance(1ms);
    });
    t.join();
    EXPECT_EQ(read() - start, 2500ms);
    clock.set(start);
    EXPECT_EQ(read(), start);
}

}  // namespace
}  // namespace tavik::test_support

struct alignas(64) Wide {
    char bytes[64];
};

// Every form of operator new fails on the named thread, the aligned ones too;
// once disarmed they allocate as asked.
TEST(TestFailedAllocations, EveryFormOfNewFailsOnTheNamedThread) {
    char name[16] = {};
    ASSERT_EQ(::pthread_getname_np(::pthread_self(), name, sizeof name), 0);
    {
        tavik::test_support::FailedAllocations starved(name, 6);
        EXPECT_THROW((void)::operator new(8), std::bad_alloc);
        EXPECT_THROW((void)::operator new[](8), std::bad_alloc);
        EXPECT_EQ(::operator new(8, std::nothrow), nullptr);
        EXPECT_THROW((void)::operator new(sizeof(Wide), std::align_val_t{alignof(Wide)}), std::bad_alloc);
        EXPECT_THROW((void)::operator new[](sizeof(Wide), std::align_val_t{alignof(Wide)}), std::bad_alloc);
        EXPECT_EQ(::operator new(sizeof(Wide), std::align_val_t{alignof(Wide)}, std::nothrow), nullptr);
        EXPECT_EQ(tavik::test_support::failed_allocations(), 6u);
    }
    auto* wide = new Wide{};
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide) % alignof(Wide), 0u);
    delete wide;
}
