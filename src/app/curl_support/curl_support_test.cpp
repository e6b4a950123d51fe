#include <gtest/gtest.h>

#include <string>

#include "curl_support/curl_support.hpp"

using tavik::BoundedBody;

// Up to the limit exactly; the piece that would pass it is refused whole, and
// nothing is taken after that, not even an empty piece.
TEST(BoundedBody, KeepsUpToTheLimitAndNoMore) {
    BoundedBody body(10);
    EXPECT_TRUE(body.append("abcd"));
    EXPECT_TRUE(body.append(""));
    EXPECT_TRUE(body.append("efghij"));
    EXPECT_FALSE(body.over());
    EXPECT_EQ(body.text(), "abcdefghij");
    EXPECT_FALSE(body.append("k"));
    EXPECT_TRUE(body.over());
    EXPECT_FALSE(body.append(""));
    EXPECT_EQ(body.take(), "abcdefghij");

    BoundedBody big(1 << 20);
    // Pieces that do not divide the limit: the growth must still stop at it.
    const std::string piece(40000, 'x');
    while (big.append(piece)) {
    }
    EXPECT_EQ(big.text().size(), 26u * 40000);
    EXPECT_LE(big.text().capacity(), std::size_t{1} << 20) << "grown past the limit";
    EXPECT_FALSE(BoundedBody(3).append("abcd"));
}
