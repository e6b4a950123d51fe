#include "http/answer_room.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavik::http {
namespace {

// The choice of the answers that make room, on a room of 10 bytes.
TEST(AnswerRoomTest, OnlySlowAnswersOfTheirOwnFromAnAddressHoldingMoreMakeRoom) {
    struct Holder : net::Evictable {
        void evict() override {}
    };
    using namespace std::chrono_literals;
    auto text = [](size_t size) { return std::make_shared<const std::string>(size, 't'); };
    struct Answer {
        std::string address;
        std::shared_ptr<const std::string> text;
        bool waits;
    };
    struct Case {
        std::string name;
        std::vector<Answer> held;  // in the order they began to wait
        std::string newcomer;
        size_t size;
        std::chrono::milliseconds patience;
        std::vector<size_t> cut;  // indexes into held; none and refused when `refused`
        bool refused;
    };
    const auto shared = text(6);
    const std::vector<Case> cases = {
        {"fits", {{"a", text(4), true}}, "b", 6, 0ms, {}, false},
        {"the longest waiting of the address holding most", {{"a", text(4), true}, {"b", text(5), true}}, "c", 6, 0ms,
         {1}, false},
        {"ties go to the longest waiting", {{"a", text(4), true}, {"b", text(4), true}}, "c", 6, 0ms, {0}, false},
        {"two make room together", {{"a", text(3), true}, {"a", text(3), true}, {"b", text(3), true}}, "c", 7, 0ms,
         {0, 1}, false},
        {"none is cut when they cannot make room", {{"a", text(4), true}, {"b", text(4), false}}, "c", 8, 0ms, {},
         true},
        {"an answer that works keeps its room", {{"a", text(5), false}, {"b", text(4), true}}, "c", 5, 0ms, {1}, false},
        {"not for an address that holds as much", {{"a", text(5), true}}, "a", 6, 0ms, {}, true},
        {"not an answer younger than the patience", {{"a", text(5), true}}, "b", 6, 1h, {}, true},
        {"not a text that another answer sends", {{"a", shared, true}, {"b", shared, true}}, "c", 6, 0ms, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerRoom room(10, c.patience);
        std::vector<std::shared_ptr<Holder>> holders;
        std::vector<AnswerRoom::Claim> claims;
        for (const auto& h : c.held) {
            auto outcome = room.claim(h.address, h.text);
            ASSERT_TRUE(outcome.claim);
            claims.push_back(std::move(*outcome.claim));
            holders.push_back(std::make_shared<Holder>());
            if (h.waits) room.waiting(claims.back(), holders.back());
        }
        auto outcome = room.claim(c.newcomer, text(c.size));
        EXPECT_EQ(!outcome.claim, c.refused);
        std::vector<size_t> cut;
        for (const auto& evicted : outcome.cut) {
            for (size_t i = 0; i < holders.size(); ++i) {
                if (evicted == holders[i]) cut.push_back(i);
            }
        }
        EXPECT_EQ(cut, c.cut);
        // The ones cut learn it when they go on; the others keep their room.
        for (size_t i = 0; i < claims.size(); ++i) {
            EXPECT_EQ(room.working(claims[i]), std::find(cut.begin(), cut.end(), i) == cut.end()) << i;
        }
        EXPECT_LE(room.held(), 10u);
    }
}

// An answer's claim is given back once, wherever it was moved to; the text
// it shares with another stays held until both are gone.
TEST(AnswerRoomTest, AClaimIsGivenBackOnceWhereverItWent) {
    AnswerRoom room(10, std::chrono::milliseconds(0));
    auto text = std::make_shared<const std::string>(6, 't');
    auto first = room.claim("a", text);
    auto second = room.claim("b", text);
    ASSERT_TRUE(first.claim && second.claim);
    EXPECT_EQ(room.held(), 6u);
    AnswerRoom::Claim moved = std::move(*first.claim);
    first.claim.reset();
    EXPECT_EQ(room.held(), 6u);
    moved.release();
    moved.release();
    EXPECT_EQ(room.held(), 6u);  // still sent to "b"
    second.claim.reset();
    EXPECT_EQ(room.held(), 0u);
    EXPECT_TRUE(room.working(moved));  // holds nothing: nothing to give up
}

}  // namespace
}  // namespace tavik::http
