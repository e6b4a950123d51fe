/*
 * Checks the small helpers for checksums, hex, base64, ASCII and UTF-8 text, error texts and
 * descriptor ownership, mostly against fixed expected values. The tests share no fixture, and each
 * can run alone. The order of steps matters where errno is read and in the descriptor test, which
 * follows two pipe ends from owner to owner.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ascii.hpp"
#include "foundation/base64.hpp"
#include "foundation/crc16.hpp"
#include "foundation/hex.hpp"
#include "foundation/os_error.hpp"
#include "foundation/panic_text.hpp"
#include "foundation/unique_fd.hpp"
#include "foundation/utf8.hpp"

using namespace tavik;
using Bytes = std::vector<std::uint8_t>;

TEST(Crc16Modbus, PublishedValues) {
    // Empty input returns the start value 0xFFFF, as nothing is inverted at the end. The results
    // are plain numbers, while Modbus sends the low byte first: 0x1241 travels as 41 12.
    const std::pair<Bytes, std::uint16_t> cases[] = {
        {{}, 0xFFFF},
        {{0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39}, 0x4B37},  // the check value of "123456789"
        {{0x02, 0x07}, 0x1241},                                            // the serial-line guide's example
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xCDC5},
        {{0x01, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x1774},
        {{0x01, 0x11}, 0x2CC0},  // the DALI status request AA 04 01 11 C0 2C: SEQ, CMD, then the CRC
    };
    for (const auto& [bytes, crc] : cases) EXPECT_EQ(crc16_modbus(bytes), crc) << bytes.size();
}

TEST(Crc16Modbus, MatchesABitwiseCrcOverEveryTableEntry) {
    const auto bitwise = [](const Bytes& b) {
        std::uint16_t crc = 0xFFFF;
        for (std::uint8_t byte : b) {
            crc ^= byte;
            // The bit shifted out decides whether the polynomial is applied; 0xA001 is 0x8005 with
            // its bits reversed, to suit the right shift.
            for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
        }
        return crc;
    };
    Bytes data;
    for (int i = 0; i < 300; ++i) {
        data.push_back(static_cast<std::uint8_t>(i * 37 + 11));
        // The buffer grows by one byte a round, so the first mismatch points at the byte just
        // added.
        ASSERT_EQ(crc16_modbus(data), bitwise(data)) << i;
    }
}

TEST(Crc, CheckValuesOfTheOtherBusCrcs) {
    // The check values of "123456789" in the published CRC catalogue.
    const Bytes check = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39};
    EXPECT_EQ(crc_en13757(check), 0xC2B7);
    // Feeding 4 bytes and then 5 must equal one call over all 9. The running value passes between
    // updates unfinished; the final step is applied once, at the end.
    EXPECT_EQ(crc_en13757_final(crc_en13757_update(crc_en13757_update(0, {check.data(), 4}), {check.data() + 4, 5})), 0xC2B7);
    // This is the common CRC-32 without its last inversion: 0xCBF43926 inverted is 0x340BC6D9.
    EXPECT_EQ(crc32_jamcrc(check), 0x340BC6D9u);
    EXPECT_EQ(crc32_jamcrc({}), 0xFFFFFFFFu);
}

TEST(HexByte, TwoUppercaseDigits) {
    EXPECT_EQ(hex_byte(0x00), "00");
    EXPECT_EQ(hex_byte(0x0A), "0A");
    EXPECT_EQ(hex_byte(0x10), "10");
    EXPECT_EQ(hex_byte(0xBE), "BE");
    EXPECT_EQ(hex_byte(0xFF), "FF");
}

TEST(Hex, EncodeBothCasesAndReadDigits) {
    const Bytes bytes{0x00, 0x0F, 0xA5, 0xFF};
    EXPECT_EQ(hex_encode(bytes), "000FA5FF");
    EXPECT_EQ(hex_encode(bytes, HexCase::Lower), "000fa5ff");
    // The byte 0xFE is negative where char is signed, and must still come out as two digits.
    EXPECT_EQ(hex_encode(std::string_view("\x01\xfe", 2), HexCase::Lower), "01fe");
    EXPECT_EQ(hex_encode(Bytes{}), "");
    EXPECT_EQ(hex_join(bytes, " "), "00 0F A5 FF");
    EXPECT_EQ(hex_join(Bytes{0x68}, " "), "68");
    EXPECT_EQ(hex_list(Bytes{0x68, 0x1F, 0x1F}), "[68, 1F, 1F]");
    EXPECT_EQ(hex_list(Bytes{}), "[]");
    std::string out = "=";
    hex_append(out, 0xC3, HexCase::Lower);
    EXPECT_EQ(out, "=c3");

    EXPECT_EQ(hex_digit_value('7'), 7);
    EXPECT_EQ(hex_digit_value('b'), 11);
    EXPECT_EQ(hex_digit_value('F'), 15);
    // Most of these sit directly beside a valid range: '/' and ':' around the decimal digits, '@'
    // and 'G' around A to F, '`' and 'g' around a to f.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(hex_digit_value(c), -1) << int(c);
}

TEST(Base64, RoundTripAndStrictDecoding) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}};
    for (auto [plain, text] : vectors) {
        EXPECT_EQ(base64_encode(plain), text);
        auto back = base64_decode(text);
        ASSERT_TRUE(back.ok()) << text;
        EXPECT_EQ(*back, plain);
    }
    // The bits of FB FF split into 62, 63 and 60. The first two are the values where the alphabets
    // differ: '-' and '_' here, '+' and '/' in the standard one.
    EXPECT_EQ(base64url_encode_nopad("\xfb\xff"), "-_8");
    EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
    // Besides wrong padding and foreign characters, leftover bits must be zero: 'h' is 33, binary
    // 100001, and "Zh==" uses only its top two bits, leaving a stray 1.
    for (std::string_view bad : {"Zg=", "Zg", "Zh==", "Zm9=", "Z===", "=Zm8", "Zg==Zg==", "Zm 9", "-_8=", "Zm9v\n"})
        EXPECT_FALSE(base64_decode(bad).ok()) << bad;
}

TEST(Ascii, TrimsAndCaseFreeCompare) {
    for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) EXPECT_TRUE(is_ascii_space(c)) << int(c);
    // 0x08 and 0x0E border the range from tab to carriage return; 0xA0 and 0x85 count as spaces in
    // Latin-1 but not in ASCII.
    for (char c : {'\0', '\x08', '\x0e', '\x1f', 'x', '\xa0', '\x85'}) EXPECT_FALSE(is_ascii_space(c)) << int(c);
    EXPECT_EQ(trim_ascii(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
    EXPECT_EQ(trim_ascii("\t\n"), "");
    EXPECT_EQ(trim_ascii("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no-break space is not ASCII
    EXPECT_EQ(trim_blanks(" \ttext/html ; \t"), "text/html ;");
    // Only spaces and tabs are blanks here, so line ends stay.
    EXPECT_EQ(trim_blanks("\r\nx\r\n"), "\r\nx\r\n");

    EXPECT_TRUE(iequals("Content-Length", "content-LENGTH"));
    EXPECT_TRUE(iequals("", ""));
    EXPECT_FALSE(iequals("abc", "abcd"));
    // Only ASCII letters fold: "@" and "`" sit next to "A" and "a", bytes
    // above 0x7F are compared as they are.
    EXPECT_FALSE(iequals("@", "`"));
    // These pairs differ only in bit 0x20, just as upper and lower case letters do, so folding by
    // that bit alone would wrongly match them.
    EXPECT_FALSE(iequals("[", "{"));
    EXPECT_FALSE(iequals("\xc3\x89", "\xc3\xa9"));
    EXPECT_EQ(ascii_lower("Content-Type: TEXT/Plain; \xc3\x89"), "content-type: text/plain; \xc3\x89");
    EXPECT_TRUE(istarts_with("HTTP/1.1 200 OK", "http/"));
    EXPECT_TRUE(istarts_with("x", ""));
    EXPECT_FALSE(istarts_with("htt", "http/"));
}

TEST(Utf8, StrictValidity) {
    EXPECT_TRUE(utf8_valid(""));
    EXPECT_TRUE(utf8_valid("plain"));
    // Sequences of two, three and four bytes, ending with U+10FFFF, the highest code point.
    EXPECT_TRUE(utf8_valid("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"));
    // Truncated, overlong, surrogate, past U+10FFFF, lone continuation, cut at the end.
    for (const char* bad : {"\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80",
                            "a\xe2\x82", "\xf5\x80\x80\x80", "\xff"}) {
        EXPECT_FALSE(utf8_valid(bad)) << bad;
    }
    // The explicit length carries the check past the zero byte; a C string would end after "a" and
    // pass.
    EXPECT_FALSE(utf8_valid(std::string_view("a\0\xc3", 3)));
    EXPECT_EQ(utf8_length(""), 0u);
    // Ten bytes, of 1, 2, 3 and 4 per character, count as four code points.
    EXPECT_EQ(utf8_length("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), 4u);
}

TEST(OsErrorText, SystemTextWithNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EBUSY), "Device or resource busy (os error 16)");
    // Set directly before the call, since any library call between could change errno.
    errno = EIO;
    EXPECT_EQ(last_os_error(), "Input/output error (os error 5)");
}

TEST(PanicText, TwoLinesWithThePlace) {
    // Taken once and passed in, so the expected text and the result name the same line and column.
    const auto here = std::source_location::current();
    const std::string file = here.file_name();
    const std::string line = std::to_string(here.line());
    EXPECT_EQ(panic_text("boom", here), "Panic occurred: panicked at " + file + ":" + line + ":" +
                                            std::to_string(here.column()) + ":\nboom\nPanic occurred in file '" +
                                            file + "' at line " + line + "\n");
}

TEST(UniqueFd, ClosesOnceAndHandsOver) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // F_GETFD changes nothing and fails on a closed number. The answer holds only while nothing
    // else opens a descriptor, as the system reuses freed numbers.
    const auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    {
        UniqueFd r(ends[0]);
        UniqueFd w(ends[1]);
        UniqueFd moved(std::move(r));
        EXPECT_FALSE(r);
        EXPECT_EQ(moved.get(), ends[0]);
        moved = std::move(w);  // closes the read end, holds the write end
        EXPECT_FALSE(is_open(ends[0]));
        EXPECT_TRUE(is_open(ends[1]));
        // Releasing gives up ownership without closing, so the close() below has nothing to do and
        // the pipe end stays open.
        const int kept = moved.release();
        EXPECT_EQ(kept, ends[1]);
        EXPECT_EQ(moved.close(), 0);  // nothing held
        // Owned again, so the end of this block closes it.
        moved.reset(kept);
    }
    EXPECT_FALSE(is_open(ends[1]));
    UniqueFd bad(ends[1]);  // closed already: close() says so
    EXPECT_EQ(bad.close(), -1);
    EXPECT_EQ(errno, EBADF);
}
