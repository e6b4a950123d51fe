#include <gtest/gtest.h>

#include "serial/serial_port_registry.hpp"

using namespace tavik::serial;

// The registry is process-wide: every test uses names of its own.

TEST(SerialPortRegistry, TrimsUnicodeWhiteSpace) {
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/ttyS1", "/dev/ttyS1"},
        {" /dev/ttyS1 ", "/dev/ttyS1"},
        {"\t\r\n\v\f/dev/ttyS1\n", "/dev/ttyS1"},
        {"\xC2\xA0/dev/tty S1\xE2\x80\x83", "/dev/tty S1"},  // no-break space, em space; inner space kept
        {"\xE3\x80\x80x\xC2\x85", "x"},                     // ideographic space, next line
        {"\xE2\x80\x8B/dev/x", "\xE2\x80\x8B/dev/x"},       // zero-width space is not white space
        {"   ", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_port_name(in), out) << in;
}

TEST(SerialPortRegistry, InsertAnswersWhetherNewlyHeld) {
    EXPECT_TRUE(serial_port_registry_insert(" /dev/reg-a "));
    EXPECT_FALSE(serial_port_registry_insert("/dev/reg-a"));
    EXPECT_FALSE(serial_port_registry_insert("\t/dev/reg-a"));
    EXPECT_TRUE(serial_port_registry_contains("/dev/reg-a  "));
    // Exact comparison otherwise: case and short names are different entries.
    EXPECT_TRUE(serial_port_registry_insert("/DEV/REG-A"));
    EXPECT_TRUE(serial_port_registry_insert("reg-a"));

    EXPECT_FALSE(serial_port_registry_insert(""));
    EXPECT_FALSE(serial_port_registry_insert("   "));
    EXPECT_FALSE(serial_port_registry_contains(""));
    EXPECT_FALSE(serial_port_registry_contains(" "));
}

TEST(SerialPortRegistry, ClaimReleaseAndReclaim) {
    auto claim = claim_serial_port("  /dev/reg-b\t");
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(claim->name(), "/dev/reg-b");
    EXPECT_FALSE(claim_serial_port("/dev/reg-b").has_value());
    EXPECT_FALSE(serial_port_registry_insert("/dev/reg-b"));

    release_serial_port(std::move(*claim));
    EXPECT_FALSE(serial_port_registry_contains("/dev/reg-b"));
    auto again = claim_serial_port("/dev/reg-b");
    ASSERT_TRUE(again.has_value());

    EXPECT_FALSE(claim_serial_port("").has_value());
    EXPECT_FALSE(claim_serial_port(" \t ").has_value());
}

TEST(SerialPortRegistry, ReleasingAnAbsentNameDoesNothing) {
    auto a = claim_serial_port("/dev/reg-c");
    ASSERT_TRUE(a.has_value());
    release_serial_port(std::move(*a));
    // The moved-from claim holds nothing: dropping it must not touch a later holder.
    ASSERT_TRUE(serial_port_registry_insert("/dev/reg-c"));
    a.reset();
    EXPECT_TRUE(serial_port_registry_contains("/dev/reg-c"));
}

TEST(SerialPortRegistry, DroppedClaimGivesThePortBack) {
    {
        auto c = claim_serial_port("/dev/reg-d");
        ASSERT_TRUE(c.has_value());
        auto moved = std::move(*c);
        EXPECT_TRUE(serial_port_registry_contains("/dev/reg-d"));
    }
    EXPECT_FALSE(serial_port_registry_contains("/dev/reg-d"));
    EXPECT_TRUE(claim_serial_port("/dev/reg-d").has_value());
}
