#include <gtest/gtest.h>

#include "wiegand/types.hpp"

namespace tavik::wiegand {
namespace {

std::vector<uint8_t> bits_of(uint64_t v, unsigned n) {
    std::vector<uint8_t> out;
    for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>((v >> (n - 1 - i)) & 1u));
    return out;
}

struct Case {
    const char* name;
    unsigned bits;
    uint64_t value;
    const char* line;  // console line with the decoding time 7
};

TEST(WiegandDecode, Formats) {
    const Case cases[] = {
        {"4-bit key 10", 4, 10, "[gpio] Wiegand Key: *, Timestamp: 7\n"},
        {"4-bit key 11", 4, 11, "[gpio] Wiegand Key: #, Timestamp: 7\n"},
        {"4-bit key 0", 4, 0, "[gpio] Wiegand Key: 0, Timestamp: 7\n"},
        {"4-bit key 15", 4, 15, "[gpio] Wiegand Key: D, Timestamp: 7\n"},
        {"8-bit key 1", 8, 0xE1, "[gpio] Wiegand Key: 1, Timestamp: 7\n"},
        {"8-bit key C", 8, 0x1E, "[gpio] Wiegand Key: C, Timestamp: 7\n"},
        {"8-bit wrong complement", 8, 0xE0,
         "[gpio] Wiegand 8 bits not decoded (unsupported format or bad parity): 0xE0\n"},
        {"8-bit equal nibbles", 8, 0x11,
         "[gpio] Wiegand 8 bits not decoded (unsupported format or bad parity): 0x11\n"},
        {"26-bit facility 1 card 1", 26, (1u << 25) | (1u << 17) | (1u << 1),
         "[gpio] Wiegand Facility: 1, Card: 1, Timestamp: 7\n"},
        {"26-bit wrong leading parity", 26, (1u << 17) | (1u << 1),
         "[gpio] Wiegand 26 bits not decoded (unsupported format or bad parity): 0x20002\n"},
        {"26-bit wrong trailing parity", 26, (1u << 25) | (1u << 17) | (1u << 1) | 1u,
         "[gpio] Wiegand 26 bits not decoded (unsupported format or bad parity): 0x2020003\n"},
        // facility 255, card 65535: 8 ones in the upper half (with parity 0), 16 in
        // the lower (with trailing parity 1).
        {"26-bit all ones", 26, (0xFFull << 17) | (0xFFFFull << 1) | 1u,
         "[gpio] Wiegand Facility: 255, Card: 65535, Timestamp: 7\n"},
        {"34-bit facility 1 card 1", 34, (1ull << 33) | (1ull << 17) | (1ull << 1),
         "[gpio] Wiegand Facility: 1, Card: 1, Timestamp: 7\n"},
        {"34-bit wrong leading parity", 34, (1ull << 17) | (1ull << 1),
         "[gpio] Wiegand 34 bits not decoded (unsupported format or bad parity): 0x20002\n"},
        {"37-bit", 37, 0x1F00000001ull,
         "[gpio] Wiegand 37 bits not decoded (unsupported format or bad parity): 0x1F00000001\n"},
        {"64-bit", 64, ~0ull,
         "[gpio] Wiegand 64 bits not decoded (unsupported format or bad parity): 0xFFFFFFFFFFFFFFFF\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = frame_from_bits(bits_of(c.value, c.bits));
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->bits, c.bits);
        EXPECT_EQ(frame->value, c.value);
        EXPECT_EQ(console_line(*frame, decode(*frame, 7)), c.line);
    }
}

TEST(WiegandDecode, LengthsOutsideFourToSixtyFourAreNoFrame) {
    EXPECT_FALSE(frame_from_bits(bits_of(5, 3)));
    EXPECT_FALSE(frame_from_bits({}));
    EXPECT_FALSE(frame_from_bits(std::vector<uint8_t>(65, 1)));
    EXPECT_TRUE(frame_from_bits(std::vector<uint8_t>(64, 1)));
}

TEST(WiegandDecode, StatusValues) {
    WiegandEvent key;
    key.key = '*';
    key.timestamp = 1700000000123u;
    EXPECT_EQ(status_value(key).dump(), R"({"key":[{"k":"*","t":1700000000123}]})");
    EXPECT_TRUE(status_value(key)["key"][0]["t"].is_number_unsigned());
    WiegandEvent card;
    card.facility = 1;
    card.card = 1;
    card.timestamp = 5;
    auto v = status_value(card);
    EXPECT_EQ(v.dump(), R"({"card":[{"cn":1,"fc":1,"t":5}]})");
    EXPECT_TRUE(v["card"][0]["cn"].is_number_unsigned());
    EXPECT_TRUE(v["card"][0]["fc"].is_number_unsigned());
    WiegandEvent bare;
    bare.card = 9;
    bare.timestamp = 3;
    EXPECT_EQ(to_text(bare), "Card: 9, Timestamp: 3");
}

TEST(WiegandDecode, EdgesSortedByTimeAndDealtToReaders) {
    // Reader 0 sends 1,0,1,1 but its D1 line was read first; reader 1 sends 0,1;
    // an edge of reader 3 is dropped when only six handles exist.
    std::vector<Edge> edges = {
        {40, 0, 1}, {10, 0, 1}, {30, 0, 1}, {20, 0, 0}, {15, 1, 0}, {25, 1, 1}, {5, 3, 1},
    };
    auto by_reader = bits_by_reader(edges, 6);
    EXPECT_EQ(by_reader[0], (std::vector<uint8_t>{1, 0, 1, 1}));
    EXPECT_EQ(by_reader[1], (std::vector<uint8_t>{0, 1}));
    EXPECT_TRUE(by_reader[2].empty());
    EXPECT_TRUE(by_reader[3].empty());
    // Equal times keep their read order.
    auto tied = bits_by_reader({{7, 2, 1}, {7, 2, 0}, {7, 2, 0}}, 8);
    EXPECT_EQ(tied[2], (std::vector<uint8_t>{1, 0, 0}));
}

}  // namespace
}  // namespace tavik::wiegand
