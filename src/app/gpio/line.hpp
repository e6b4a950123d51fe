#pragma once
// The one seam between the I/O cards and the GPIO controllers: find a chip by
// its label, request one of its lines, drive it, read it, and read the edge
// events of an event line. The program uses the character-device backend
// (cdev_backend.cpp); tests use the scripted chip of gpio_fake/fake_gpio.hpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tavik::gpio {

// Why a chip search or a line lookup failed; the card parts word the message.
struct OpenError {
    enum class Kind : uint8_t {
        ListChips,         // the GPIO devices could not be listed
        OpenDuringSearch,  // a GPIO device could not be opened during the search (ends it)
        NotFound,          // no chip has the label
        Reopen,            // the matching chip could not be opened again
        Offset,            // the chip has no line with that offset
    };
    Kind kind = Kind::NotFound;
    std::string text;  // the system's text; the label for NotFound
};

enum class Request : uint8_t { Input, Output, FallingEdges };

struct EdgeEvent {
    uint64_t timestamp_ns = 0;
    bool rising = false;
};

// A requested line. Held for the life of its owner; destroying it gives the line back.
class Line {
public:
    virtual ~Line() = default;
    virtual Status set(bool high) = 0;
    virtual Result<bool> get() = 0;
    // Event lines: reads one pending edge record (call after wait_events said so).
    virtual Result<EdgeEvent> read_event() = 0;
};

// A line of an open chip, found but not yet requested.
class ChipLine {
public:
    virtual ~ChipLine() = default;
    // Outputs start low. The error is the GPIO interface's text (a busy line among them).
    virtual Result<std::unique_ptr<Line>> request(Request how, const std::string& consumer) = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    // Opens the chip whose label equals `label` and gives its line `offset`.
    virtual Result<std::unique_ptr<ChipLine>, OpenError> open_line(std::string_view label, unsigned offset) = 0;
    // Waits at most timeout_ms until an edge is pending on one of the event lines;
    // gives one flag per line (readable or not), or nothing after a quiet wait
    // or a failed wait.
    virtual std::optional<std::vector<bool>> wait_events(std::span<Line* const> lines, int timeout_ms) = 0;
    // A descriptor (close-on-exec, the caller closes it) that is readable while
    // an edge is pending on one of the event lines, for a thread that sleeps
    // until the next edge; -1 when the backend cannot give one.
    virtual int events_descriptor(std::span<Line* const> /*lines*/) { return -1; }
};

// The GPIO character devices under "/dev" (through the root prefix).
Backend& system_backend();

// The controller's three GPIO controllers, by label, and the consumer name the
// program's lines carry.
inline constexpr const char* kGpioA = "b0004040.nuc980-gpio";
inline constexpr const char* kGpioB = "b0004100.nuc980-gpio";
inline constexpr const char* kGpioC = "b0004140.nuc980-gpio";
inline constexpr const char* kConsumer = "tavik-app";

struct LineId {
    const char* chip;
    unsigned offset;
};

// Finds and requests one line; a failed search is worded with `prefix` as
// open_error_text words it.
Result<std::unique_ptr<Line>> take_line(Backend& backend, LineId id, Request how, const char* consumer,
                                        std::string_view prefix);

// The chip search's failure as the cards print it: prefix "[gpio] " or "".
std::string open_error_text(const OpenError& e, std::string_view prefix);

}  // namespace tavik::gpio
