#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/sys_path.hpp"
#include "gpio/korvel.hpp"
#include "gpio/line.hpp"
#include "gpio/parse.hpp"

namespace tavik::gpio {
namespace {

TEST(GpioParse, IndexAndNumbers) {
    struct Case {
        const char* text;
        int want;  // -1: error
        const char* error;
    } cases[] = {
        {"1", 1, ""},
        {"8", 8, ""},
        {"+3", 3, ""},
        {"0", -1, "[gpio] Parsed value is not in range"},
        {"9", -1, "[gpio] Parsed value is not in range"},
        {"255", -1, "[gpio] Parsed value is not in range"},
        {"256", -1, "number too large to fit in target type"},
        {"", -1, "cannot parse integer from empty string"},
        {"x", -1, "invalid digit found in string"},
        {"1/", -1, "invalid digit found in string"},
        {"-1", -1, "invalid digit found in string"},
        {"+", -1, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_io_index(c.text);
        if (c.want < 0) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, c.want);
        }
    }
    EXPECT_EQ(parse_index("4", 3, "Parsed value is not in range").error(), "Parsed value is not in range");
}

TEST(GpioParse, OpenErrorTexts) {
    using K = OpenError::Kind;
    EXPECT_EQ(open_error_text({K::ListChips, "E"}, "[gpio] "), "[gpio] Failed to get chip iterator E");
    EXPECT_EQ(open_error_text({K::OpenDuringSearch, "E"}, ""), "Failed to open the chip: E");
    EXPECT_EQ(open_error_text({K::NotFound, "lbl"}, "[gpio] "), "[gpio] Failed to find the chip: lbl");
    EXPECT_EQ(open_error_text({K::Reopen, "E"}, ""), "Failed to open chip, E");
    EXPECT_EQ(open_error_text({K::Offset, "Invalid argument (os error 22)"}, "[gpio] "),
              "Invalid argument (os error 22)");
}

// The character-device backend on the test's root: no GPIO device there (a
// plain file named like one is not a chip), so the search finds nothing.
TEST(GpiodBackend, ChipNotFound) {
    const std::string dev = sys_path("/dev");
    std::filesystem::create_directories(dev);
    int fd = ::open((dev + "/gpiochip0").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    auto line = system_backend().open_line("b0004040.nuc980-gpio", 6);
    ASSERT_FALSE(line);
    EXPECT_EQ(open_error_text(line.error(), "[gpio] "), "[gpio] Failed to find the chip: b0004040.nuc980-gpio");
    std::filesystem::remove(dev + "/gpiochip0");
}

}  // namespace
}  // namespace tavik::gpio
