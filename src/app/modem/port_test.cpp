// The AT port's line reader over a scripted serial line: bytes arrive in the
// pieces and at the instants a test chooses, which a pseudo-terminal cannot
// promise.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modem/port.hpp"
#include "serial/fake_line.hpp"

namespace tavik::modem {
namespace {

using namespace std::chrono_literals;

// Each read waits this long on the line's clock; a piece that comes kLater after
// the one before is read by the next read.
constexpr auto kReadLimit = 60s;
constexpr auto kLater = 90s;

struct Piece {
    std::string bytes;
    serial::LineDuration after;  // after the piece before, on the line's clock
};

// A run of one byte longer than a few as the byte, "*" and the count.
std::string shown(const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
        std::size_t run = 1;
        while (i + run < line.size() && line[i + run] == line[i]) ++run;
        out += run > 4 ? line.substr(i, 1) + "*" + std::to_string(run) : line.substr(i, run);
        i += run;
    }
    return out;
}

// Every line read, each followed by "|", "<wait>|" for a read whose deadline
// passed first, and "!" with the error that ended the reading.
std::string read_all(ModemPort& port, const serial::FakeSerialLine& line) {
    std::string out;
    std::string l;
    for (;;) {
        auto r = port.read_line(l, port.now() + kReadLimit);
        if (!r) return out + "!" + r.error().text();
        if (*r == LineWait::Line) {
            out += shown(l) + "|";
        } else if (line.pending() == 0) {
            return out;
        } else {
            out += "<wait>|";
        }
    }
}

TEST(ModemPortLine, LinesAreHandedOnWholeWhateverPiecesTheReadsBring) {
    const std::string x_fit(kMaxLineBytes - 1, 'x');  // with its line feed, the longest line kept
    const std::string x_fit_shown = "x*" + std::to_string(kMaxLineBytes - 1);
    struct Case {
        std::string name;
        std::vector<Piece> pieces;
        std::optional<serial::SerialError> fail;  // every read fails with it once the pieces are read
        std::string outcome;
        uint64_t dropped;
    };
    const std::vector<Case> cases = {
        {"a part line waits past a deadline for its end", {{"+CSQ: 2", 0s}, {",99\r\n", kLater}}, {},
         "<wait>|+CSQ: 2,99\r|", 0},
        {"a character split between two reads", {{"\xc3", 0s}, {"\xa9\nOK\n", kLater}}, {}, "<wait>|\xc3\xa9|OK|", 0},
        {"two lines in one read", {{"RING\r\nOK\r\n", 0s}}, {}, "RING\r|OK\r|", 0},
        {"the longest line, its line feed in a later read", {{x_fit, 0s}, {"\nOK\n", kLater}}, {},
         "<wait>|" + x_fit_shown + "|OK|", 0},
        {"one byte more is dropped whole", {{x_fit + "x", 0s}, {"\nOK\n", kLater}}, {}, "<wait>|OK|", 1},
        {"a dropped line's tail after a deadline is no line",
         {{x_fit + std::string(100, 'x'), 0s}, {"yyy\nOK\n", kLater}}, {}, "<wait>|OK|", 1},
        {"end of stream", {{"OK\n", 0s}}, serial::SerialError{serial::SerialErrorKind::EndOfInput, 0, "gone"},
         "OK|!eof", 0},
        {"a failing read", {{"OK\n", 0s}},
         serial::SerialError{serial::SerialErrorKind::Os, 5, "Input/output error (os error 5)"},
         "OK|!read_failed: Input/output error (os error 5)", 0},
    };
    for (const Case& c : cases) {
        auto owned = std::make_unique<serial::FakeSerialLine>();
        serial::FakeSerialLine& line = *owned;
        ModemPort port(std::move(owned));
        for (const Piece& p : c.pieces)
            line.arrive(std::span(reinterpret_cast<const uint8_t*>(p.bytes.data()), p.bytes.size()), p.after);
        std::string outcome = read_all(port, line);
        if (c.fail) {
            line.fail_reads = c.fail;
            outcome += read_all(port, line);
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
        EXPECT_EQ(port.dropped_lines(), c.dropped) << c.name;
    }
}

}  // namespace
}  // namespace tavik::modem
