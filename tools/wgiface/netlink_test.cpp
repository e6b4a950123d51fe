#include "netlink.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <gtest/gtest.h>

#include "test_support/hex.hpp"

using namespace wgiface;

namespace {

using tavik::test_support::hex;

// nlmsghdr, ifinfomsg (all zero), IFLA_IFNAME "wg0\0", IFLA_LINKINFO { IFLA_INFO_KIND "wireguard\0" + 2 pad }.
constexpr const char* kAddWg0 =
    "3c000000 1000 0506 04030201 00000000"
    " 00000000 00000000 00000000 00000000"
    " 0800 0300 77673000"
    " 1400 1200 0e00 0100 7769726567756172640000 00";

std::vector<std::uint8_t> ack(std::uint32_t seq, std::uint32_t port, int error) {
    std::vector<std::uint8_t> b(NLMSG_HDRLEN + sizeof(nlmsgerr), 0);
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(b.size());
    h.nlmsg_type = NLMSG_ERROR;
    h.nlmsg_seq = seq;
    h.nlmsg_pid = port;
    std::memcpy(b.data(), &h, sizeof h);
    nlmsgerr e{};
    e.error = error;
    std::memcpy(b.data() + NLMSG_HDRLEN, &e, sizeof e);
    return b;
}

}  // namespace

TEST(LinkRequest, GoldenBytes) {
    EXPECT_EQ(link_request(RTM_NEWLINK, kNewLinkFlags, 0x01020304, "wg0"), hex(kAddWg0));
    auto del = hex(kAddWg0);
    del[4] = 0x11;  // RTM_DELLINK
    del[6] = 0x05;
    del[7] = 0x00;
    EXPECT_EQ(link_request(RTM_DELLINK, kDelLinkFlags, 0x01020304, "wg0"), del);
}

TEST(LinkRequest, FifteenCharacterNameIsWholeAndTerminated) {
    std::string name = "abcdefghijklmno";
    auto b = link_request(RTM_NEWLINK, kNewLinkFlags, 1, name);
    std::size_t at = NLMSG_HDRLEN + sizeof(ifinfomsg);
    std::uint16_t len, type;
    std::memcpy(&len, &b[at], 2);
    std::memcpy(&type, &b[at + 2], 2);
    EXPECT_EQ(type, IFLA_IFNAME);
    EXPECT_EQ(len, 4 + 16);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[at + 4])), name);
    std::uint32_t total;
    std::memcpy(&total, b.data(), 4);
    EXPECT_EQ(total, b.size());
    EXPECT_EQ(b.size() % 4, 0u);
}

TEST(ReadAck, AcceptsOnlyOurAcknowledgement) {
    int error_number = 0;
    auto ok = ack(7, 99, 0);
    EXPECT_EQ(read_ack(ok.data(), ok.size(), 7, 99, &error_number), AckResult::ok);
    auto exists = ack(7, 99, -EEXIST);
    EXPECT_EQ(read_ack(exists.data(), exists.size(), 7, 99, &error_number), AckResult::error);
    EXPECT_EQ(error_number, EEXIST);
    auto other_seq = ack(8, 99, 0);
    EXPECT_EQ(read_ack(other_seq.data(), other_seq.size(), 7, 99, &error_number), AckResult::not_ours);
    auto other_port = ack(7, 98, 0);
    EXPECT_EQ(read_ack(other_port.data(), other_port.size(), 7, 99, &error_number), AckResult::not_ours);
    // A lying length or a truncated error body is never read past.
    auto lying = ok;
    lying[0] = 0xFF;
    EXPECT_EQ(read_ack(lying.data(), lying.size(), 7, 99, &error_number), AckResult::malformed);
    auto short_body = ok;
    short_body.resize(NLMSG_HDRLEN + 2);
    std::uint32_t len = static_cast<std::uint32_t>(short_body.size());
    std::memcpy(short_body.data(), &len, 4);
    EXPECT_EQ(read_ack(short_body.data(), short_body.size(), 7, 99, &error_number), AckResult::malformed);
    EXPECT_EQ(read_ack(ok.data(), 3, 7, 99, &error_number), AckResult::malformed);
}

TEST(ReadAck, ErrorOutsideTheErrnoRangeIsMalformed) {
    struct Case {
        int error;
        AckResult result;
        int error_number;
    };
    const Case cases[] = {
        {-1, AckResult::error, 1},
        {-4095, AckResult::error, 4095},
        {-4096, AckResult::malformed, 0},
        {-14865, AckResult::malformed, 0},
        {INT_MIN, AckResult::malformed, 0},
        {1, AckResult::malformed, 0},
        {INT_MAX, AckResult::malformed, 0},
    };
    for (const auto& c : cases) {
        int error_number = 0;
        auto answer = ack(7, 99, c.error);
        EXPECT_EQ(read_ack(answer.data(), answer.size(), 7, 99, &error_number), c.result) << c.error;
        EXPECT_EQ(error_number, c.error_number) << c.error;
    }
}

TEST(LinkCall, OverlongNameIsRefusedBeforeAnyRequest) {
    errno = 0;
    EXPECT_EQ(link_call(RTM_DELLINK, kDelLinkFlags, "abcdefghijklmnop"), -ENAMETOOLONG);
    EXPECT_EQ(errno, ENAMETOOLONG);
}
