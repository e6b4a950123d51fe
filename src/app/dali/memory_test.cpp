#include "dali/memory.hpp"

#include <gtest/gtest.h>

namespace tavik::dali {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<std::pair<std::string, json>>;

Bytes bank(Bytes gtin, Bytes fw, Bytes serial, Bytes hw) {
    Bytes b = std::move(gtin);
    for (const Bytes* part : {&fw, &serial, &hw}) b.insert(b.end(), part->begin(), part->end());
    return b;
}

TEST(Bank0, DecodesDeviceInformation) {
    const Bytes ff6(6, 0xFF), ff8(8, 0xFF), ff2(2, 0xFF);
    struct Case {
        const char* name;
        Bytes bytes;
        Pairs expected;
    };
    const Case cases[] = {
        {"erased", Bytes(18, 0xFF), {{"gtin", nullptr}, {"fwVersion", nullptr}, {"serial", nullptr}, {"hwVersion", nullptr}}},
        {"zeros", Bytes(18, 0x00), {{"gtin", nullptr}, {"fwVersion", "0.0"}, {"serial", nullptr}, {"hwVersion", "0.0"}}},
        {"values", bank({0, 0, 0, 0, 1, 0x2C}, {2, 10}, {0, 0, 0, 0, 0x12, 0x34, 0xAB, 0xCD}, {255, 0}),
         {{"gtin", "300"}, {"fwVersion", "2.10"}, {"serial", "000000001234ABCD"}, {"hwVersion", "255.0"}}},
        {"largest GTIN", bank({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, ff2, ff8, ff2),
         {{"gtin", "281474976710654"}, {"fwVersion", nullptr}, {"serial", nullptr}, {"hwVersion", nullptr}}},
        {"serial mixes FF and 00", bank(ff6, ff2, {0xFF, 0, 0, 0, 0, 0, 0, 0}, ff2),
         {{"gtin", nullptr}, {"fwVersion", nullptr}, {"serial", "FF00000000000000"}, {"hwVersion", nullptr}}},
        {"one version byte erased", bank(ff6, {0xFF, 3}, ff8, {1, 0xFF}),
         {{"gtin", nullptr}, {"fwVersion", "255.3"}, {"serial", nullptr}, {"hwVersion", "1.255"}}},
        {"five bytes", Bytes(5, 1), {}},
        {"six bytes", Bytes(6, 1), {{"gtin", "1103823438081"}}},
        {"ten bytes", Bytes(10, 1), {{"gtin", "1103823438081"}, {"fwVersion", "1.1"}}},
        {"seventeen bytes", Bytes(17, 1), {{"gtin", "1103823438081"}, {"fwVersion", "1.1"}, {"serial", "0101010101010101"}}},
        {"extra bytes ignored", Bytes(25, 1),
         {{"gtin", "1103823438081"}, {"fwVersion", "1.1"}, {"serial", "0101010101010101"}, {"hwVersion", "1.1"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(dali_parse_bank0(c.bytes), c.expected) << c.name;
}

}  // namespace
}  // namespace tavik::dali
