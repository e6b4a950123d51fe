#include "expansion_card/expansion_card.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "test_support/std_capture.hpp"
#include "test_support/temp_dir.hpp"

using namespace tavik;

namespace {

class ExpansionCard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<test_support::TempDir>("tavik-card");
        root_ = dir_->path();
        dir_->mkdir("dev");
        ::setenv("TAVIK_ROOT", root_.c_str(), 1);
    }
    static void TearDownTestSuite() { dir_.reset(); }
    void TearDown() override { std::system(("rm -rf '" + device() + "'").c_str()); }

    static std::string device() { return root_ + "/dev/i2c-0"; }
    // A 256-byte EEPROM image with the given first bytes, cut to size bytes.
    static void write_eeprom(std::initializer_list<uint8_t> head, size_t size = 256) {
        std::string img(256, '\xff');
        size_t i = 0;
        for (uint8_t b : head) img[i++] = static_cast<char>(b);
        img.resize(size);
        std::ofstream(device(), std::ios::binary) << img;
    }

    static inline std::unique_ptr<test_support::TempDir> dir_;
    static inline std::string root_;
};

TEST_F(ExpansionCard, TypeFromHeader) {
    struct Case {
        std::initializer_list<uint8_t> head;
        CardType want;
        const char* line;
    } cases[] = {
        {{1, 1, 1}, CardType::Korvel, ""},
        {{1, 2, 1}, CardType::Rs485, "[app] Detected 2-Port RS-485 Card\n"},
        {{1, 3, 1}, CardType::Pelmo, ""},
        {{1, 4, 1}, CardType::Dali, ""},
        {{1, 4, 2}, CardType::Unsupported, "[app] Unsupported expansion card type detected\n"},
        {{1, 5, 1}, CardType::Unsupported, "[app] Unsupported expansion card type detected\n"},
        {{1, 0, 1}, CardType::Unsupported, "[app] Unsupported expansion card type detected\n"},
        {{255, 3, 1},
         CardType::Unreadable,
         "[app] Unable to read type of expansion card: Header version: 255 is unknown\n"},
        {{0, 3, 1}, CardType::Unreadable, "[app] Unable to read type of expansion card: Header version: 0 is unknown\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(*c.head.begin() * 100 + *(c.head.begin() + 1)));
        write_eeprom(c.head);
        test_support::StdCapture cap;
        CardType got = detect_expansion_card();
        cap.restore();
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(cap.out(), c.line);
    }
}

TEST_F(ExpansionCard, ReadFailuresAreUnreadable) {
    struct Case {
        const char* label;
        int setup;  // 0 no device, 1 empty (nothing at 0x50), 2 header only, 3 directory
        const char* line;
    } cases[] = {
        {"no bus device", 0,
         "[app] Unable to read type of expansion card: Failed to open: No such file or directory (os error 2)\n"},
        {"nothing answers at 0x50", 1,
         "[app] Unable to read type of expansion card: Failed to read I2C: ENXIO: No such device or address\n"},
        // A good first block is thrown away when the second read fails.
        {"second block fails", 2,
         "[app] Unable to read type of expansion card: Failed to read I2C: EIO: Input/output error\n"},
        {"not openable for writing", 3,
         "[app] Unable to read type of expansion card: Failed to open: Is a directory (os error 21)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::system(("rm -rf '" + device() + "'").c_str());
        if (c.setup == 1) write_eeprom({}, 0);
        if (c.setup == 2) write_eeprom({1, 3, 1}, 16);
        if (c.setup == 3) ::mkdir(device().c_str(), 0755);
        test_support::StdCapture cap;
        CardType got = detect_expansion_card();
        cap.restore();
        EXPECT_EQ(got, CardType::Unreadable);
        EXPECT_EQ(cap.out(), c.line);
    }
}

TEST_F(ExpansionCard, EepromReadsAtOffset) {
    std::string img(256, '\0');
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<char>(i);
    std::ofstream(device(), std::ios::binary) << img;
    uint8_t buf[6] = {};
    auto r = i2c_eeprom(device(), 250, buf, sizeof buf);
    ASSERT_TRUE(r.ok()) << r.error();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(buf[i], 250 + i);
    uint8_t big[16];
    EXPECT_FALSE(i2c_eeprom(device(), 250, big, sizeof big).ok());
}

}  // namespace
