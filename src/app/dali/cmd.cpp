// DALI forward frames (the bus's own commands), each sent as a forward
// request over the microcontroller link of dali/uart.cpp.
#include "dali/cmd.hpp"

#include <thread>

#include <fmt/format.h>

#include "common/text.hpp"
#include "dali/console.hpp"
#include "foundation/hex.hpp"
#include "json/json.hpp"

namespace tavik::dali {

namespace {

// The status values are the second byte of a result, after which a data byte follows for
// status_response. dali_send_forward switches on them.
constexpr uint8_t status_response = 0;
constexpr uint8_t status_no_response = 1;
constexpr uint8_t status_timeout = 2;
constexpr uint8_t status_collision = 3;
constexpr uint8_t status_bus_error = 4;
// Not a result status: this is the code of a Nak transport error, so it is compared with the
// error's code and never with result[1].
constexpr uint8_t nak_bus_busy = 5;

// A text as a quoted literal, the way error values are written in logs (the
// JSON writer's escaping, so no control byte reaches the console raw).
std::string debug_quoted(std::string_view text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
}

// A raw frame element: the low 8 bits of a non-negative integer, else 0.
uint8_t raw_byte(const nlohmann::json& v) {
    // 0x1FF becomes 0xFF here. Signed values need the second test, because a JSON number built
    // from an int is not stored as unsigned; -1, 1.5 and "5" end up as 0.
    if (v.is_number_unsigned()) return static_cast<uint8_t>(v.get<uint64_t>() & 0xFF);
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint8_t>(v.get<int64_t>() & 0xFF);
    return 0;
}

// Only an integer above 0 asks for a wait; a JSON true, a text or 1.5 counts as no wait.
bool raw_wait(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
    if (v.is_number_integer()) return v.get<int64_t>() > 0;
    return false;
}

// The channel has to be the first byte, because dali_send_forward picks the counters by data[0].
// The wait flag travels last, as 1 or 0.
DaliOutcome forward16(DaliBus& bus, uint8_t ch, uint8_t first, uint8_t second, bool wait) {
    return bus.forward(link_frame_forward16, {ch, first, second, static_cast<uint8_t>(wait ? 1 : 0)});
}

// Sent twice: the second copy only after the first went out.
DaliOutcome twice(DaliBus& bus, uint8_t ch, uint8_t first, uint8_t second) {
    // Each copy goes through bus.forward and so has its own retries. The caller gets the first
    // copy's error or the second copy's outcome.
    auto r = forward16(bus, ch, first, second, false);
    if (!r) return r;
    return forward16(bus, ch, first, second, false);
}

}  // namespace

std::string DaliReply::log_form() const { return response ? fmt::format("Response({})", *response) : "Ok"; }

std::string DaliError::to_string() const {
    switch (kind) {
        case Kind::Timeout: return "DALI timeout";
        case Kind::Collision: return "DALI collision";
        case Kind::BusError: return "DALI bus error";
        case Kind::Transport: return "transport: " + text;
        case Kind::Ended: return text;
    }
    return {};
}

// Unlike to_string, this names the kind even for Ended and quotes the text, so the result stays on
// one readable log line.
std::string DaliError::log_form() const {
    switch (kind) {
        case Kind::Timeout: return "Timeout";
        case Kind::Collision: return "Collision";
        case Kind::BusError: return "BusError";
        case Kind::Transport: return "Transport(" + debug_quoted(text) + ")";
        case Kind::Ended: return "Ended(" + debug_quoted(text) + ")";
    }
    return {};
}

// Gives, for example, "Ok(Response(254))" for an answer, "Ok(Ok)" for a command without one, or
// "Err(Timeout)".
std::string outcome_log_form(const DaliOutcome& outcome) {
    return outcome ? "Ok(" + outcome->log_form() + ")" : "Err(" + outcome.error().log_form() + ")";
}

// Sends one frame, trying up to forward_attempts times. A busy bus, a collision and a bus error
// are retried; a timeout, any other transport error and a malformed result return at once. When
// the attempts run out, the last failure is the one returned.
DaliOutcome dali_send_forward(const McuRequestFn& request, DaliBusCounters& counters, const SleepFn& sleep,
                              uint8_t mcu_cmd, std::vector<uint8_t> data) {
    // A frame without data is counted on channel 0.
    ChannelCounters& count = counters.of(data.empty() ? 0 : data[0]);
    DaliError remembered{DaliError::Kind::BusError, {}};
    for (int attempt = 1; attempt <= forward_attempts; ++attempt) {
        // The pause comes before each retry, not before the first attempt; an empty sleep function
        // leaves it out.
        if (attempt > 1 && sleep) sleep(forward_retry_pause);
        // Counts attempts, not commands: a frame that gets through at the third try adds 3.
        count.tx_count.fetch_add(1);
        // The data is kept rather than moved away, since a retry sends the same bytes again.
        auto answer = request(mcu_cmd, data);
        if (!answer) {
            const DaliTransportError& e = answer.error();
            if (e.kind == DaliTransportError::Kind::Nak && e.code == nak_bus_busy) {
                dali_print(fmt::format("[dali] Bus busy, retry {}/{}\n", attempt, forward_attempts));
                // A busy bus is reported as a bus error if no later attempt does better.
                remembered = {DaliError::Kind::BusError, {}};
                continue;
            }
            return Err{DaliError::transport(e.to_string())};
        }
        const std::vector<uint8_t>& result = answer->data;
        // The status sits at index 1, so at least two bytes must be there before the switch reads
        // it.
        if (result.size() < 2) return Err{DaliError::transport("DALI_RESULT too short")};
        switch (result[1]) {
            case status_response:
                if (result.size() < 3) return Err{DaliError::transport("OK_RESPONSE but no data byte")};
                count.rx_count.fetch_add(1);
                return DaliReply::with(result[2]);
            // No answer is a success here: the reply is Ok without a response byte. Callers that
            // need a value have to check for the response themselves.
            case status_no_response: return DaliReply::ok();
            case status_timeout:
                count.timeouts.fetch_add(1);
                return Err{DaliError{DaliError::Kind::Timeout, {}}};
            case status_collision:
                dali_print(fmt::format("[dali] Collision, retry {}/{}\n", attempt, forward_attempts));
                remembered = {DaliError::Kind::Collision, {}};
                continue;
            case status_bus_error:
                dali_print(fmt::format("[dali] Bus error, retry {}/{}\n", attempt, forward_attempts));
                remembered = {DaliError::Kind::BusError, {}};
                continue;
            default: return Err{DaliError::transport("unknown DALI_RESULT status: 0x" + hex_byte(result[1]))};
        }
    }
    // Counted once per frame and only for the last failure. Two collisions followed by a bus error
    // on the final attempt add 1 to bus_errors and nothing to collisions.
    if (remembered.kind == DaliError::Kind::BusError) count.bus_errors.fetch_add(1);
    if (remembered.kind == DaliError::Kind::Collision) count.collisions.fetch_add(1);
    return Err{std::move(remembered)};
}

// Builds a bus whose forward adds retries and counting on top of request, while request itself
// stays available for other link commands. The counters are held by reference and must outlive the
// bus and its copies.
DaliBus DaliBus::over(McuRequestFn request, DaliBusCounters& counters, SleepFn sleep) {
    DaliBus bus;
    // Copied before the next statement moves request into the closure.
    bus.request = request;
    bus.forward = [request = std::move(request), &counters, sleep = std::move(sleep)](uint8_t cmd,
                                                                                      std::vector<uint8_t> data) {
        return dali_send_forward(request, counters, sleep, cmd, std::move(data));
    };
    return bus;
}

// Uses the real link and the shared counters. Its sleep blocks the calling thread during the pause
// between attempts.
DaliBus DaliBus::system() {
    return over(dali_mcu_request, dali_bus_counters(), [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

uint8_t dali_short_address_byte(uint8_t address) {
    if (address > 63) {
        dali_print(fmt::format("[dali] Warning: address {} out of range 0-63, clamping to 63\n", address));
        address = 63;
    }
    // The address fills bits 1 to 6 and the low bit 1 marks the second byte as a command: address
    // 5 gives 0x0B, 63 gives 0x7F.
    return static_cast<uint8_t>(address << 1 | 1);
}

// Waits for the device's answer; dali_command sends the same frame without waiting.
DaliOutcome dali_query(DaliBus& bus, uint8_t ch, uint8_t address, uint8_t opcode) {
    return forward16(bus, ch, dali_short_address_byte(address), opcode, true);
}

DaliOutcome dali_command(DaliBus& bus, uint8_t ch, uint8_t address, uint8_t opcode) {
    return forward16(bus, ch, dali_short_address_byte(address), opcode, false);
}

DaliOutcome dali_command_twice(DaliBus& bus, uint8_t ch, uint8_t address, uint8_t opcode) {
    return twice(bus, ch, dali_short_address_byte(address), opcode);
}

DaliOutcome dali_set_level(DaliBus& bus, uint8_t ch, uint8_t address, uint8_t level) {
    if (address > 63) {
        dali_print(fmt::format("[dali] Warning: address {} out of range 0-63, clamping to 63\n", address));
        address = 63;
    }
    // With the low bit 0 the second byte is a light level instead of a command, so address 5 gives
    // 0x0A. That is why dali_short_address_byte cannot be used here.
    return forward16(bus, ch, static_cast<uint8_t>(address << 1), level, false);
}

// Takes the first byte as it is, with no shift and no clamping, so the caller encodes the address.
DaliOutcome dali_frame(DaliBus& bus, uint8_t ch, uint8_t first, uint8_t second) {
    return forward16(bus, ch, first, second, false);
}

DaliOutcome dali_frame_twice(DaliBus& bus, uint8_t ch, uint8_t first, uint8_t second) {
    return twice(bus, ch, first, second);
}

DaliOutcome dali_frame_wait(DaliBus& bus, uint8_t ch, uint8_t first, uint8_t second, bool wait) {
    return forward16(bus, ch, first, second, wait);
}

// The command code takes the place of the address byte, so no single device is addressed. Every
// call prints its outcome, including a failed one.
DaliOutcome special(DaliBus& bus, uint8_t ch, uint8_t code, uint8_t data, bool wait) {
    auto r = forward16(bus, ch, code, data, wait);
    dali_print(fmt::format("[dali] special cmd=0x{} data=0x{} wait={} \u2192 {}\n", hex_byte(code), hex_byte(data), wait,
                           outcome_log_form(r)));
    return r;
}

// Goes through special rather than twice, so each copy is printed. The second is sent only if the
// first succeeded, and any reply is dropped.
Result<void, DaliError> special_twice(DaliBus& bus, uint8_t ch, uint8_t code, uint8_t data) {
    dali_print(fmt::format("[dali] special_twice cmd=0x{} data=0x{}\n", hex_byte(code), hex_byte(data)));
    if (auto r = special(bus, ch, code, data, false); !r) return Err{r.error()};
    if (auto r = special(bus, ch, code, data, false); !r) return Err{r.error()};
    return {};
}

// Sends the low 24 bits as three commands, high byte first: 0x123456 goes out as 0x12, 0x34, 0x56,
// and bits above these are cut off. It stops at the first failure, when the bytes before it have
// already been sent.
Result<void, DaliError> dali_search_addr(DaliBus& bus, uint8_t ch, uint32_t search_address) {
    const std::pair<uint8_t, uint8_t> parts[] = {
        {special_searchaddr_h, static_cast<uint8_t>(search_address >> 16)},
        {special_searchaddr_m, static_cast<uint8_t>(search_address >> 8)},
        {special_searchaddr_l, static_cast<uint8_t>(search_address)},
    };
    for (auto [code, byte] : parts)
        if (auto r = special(bus, ch, code, byte, false); !r) return Err{r.error()};
    return {};
}

// The same layout as the 16-bit frame with one more byte, so retries and counters work alike.
DaliOutcome dali_send24(DaliBus& bus, uint8_t ch, uint8_t b1, uint8_t b2, uint8_t b3, bool wait) {
    return bus.forward(link_frame_forward24, {ch, b1, b2, b3, static_cast<uint8_t>(wait ? 1 : 0)});
}

Status dali_bus_power(DaliBus& bus, uint8_t ch, bool on) {
    // Uses request directly: one attempt, no retry and no counting. Success needs an acknowledging
    // frame, not just any answer.
    auto answer = bus.request(link_frame_bus_power, {ch, static_cast<uint8_t>(on ? 1 : 0)});
    if (!answer) return err(answer.error().to_string());
    if (answer->cmd != link_frame_ack) return err("unexpected response CMD 0x" + hex_byte(answer->cmd));
    return {};
}

// Turns one frame's outcome into JSON: the response byte as a number, null for success without a
// response, otherwise a text such as "timeout". Any frame_size other than 24 is treated as 16
// bits. Elements beyond those needed are ignored.
nlohmann::json dali_raw_frame(DaliBus& bus, uint8_t ch, const nlohmann::json& value, int frame_size) {
    if (!value.is_array()) return "invalid";
    DaliOutcome outcome = DaliReply::ok();
    if (frame_size == 24) {
        if (value.size() < 4) return "invalid: need [b1, b2, b3, wait]";
        const uint8_t b1 = raw_byte(value[0]), b2 = raw_byte(value[1]), b3 = raw_byte(value[2]);
        const bool wait = raw_wait(value[3]);
        dali_print(
            fmt::format("[dali-raw] TX 24-bit: {} {} {} wait={}\n", hex_byte(b1), hex_byte(b2), hex_byte(b3), wait));
        outcome = dali_send24(bus, ch, b1, b2, b3, wait);
    } else {
        if (value.size() < 3) return "invalid: need [addr, opcode, wait]";
        const uint8_t addr = raw_byte(value[0]), opcode = raw_byte(value[1]);
        const bool wait = raw_wait(value[2]);
        dali_print(fmt::format("[dali-raw] TX 16-bit: {} {} wait={}\n", hex_byte(addr), hex_byte(opcode), wait));
        outcome = forward16(bus, ch, addr, opcode, wait);
    }
    if (outcome) {
        if (outcome->response) {
            dali_print(fmt::format("[dali-raw] RX: Response({})\n", *outcome->response));
            return static_cast<uint64_t>(*outcome->response);
        }
        dali_print("[dali-raw] RX: Ok\n");
        return nullptr;
    }
    if (outcome.error().kind == DaliError::Kind::Timeout) {
        dali_print("[dali-raw] RX: Timeout\n");
        return "timeout";
    }
    const std::string text = outcome.error().to_string();
    dali_print(fmt::format("[dali-raw] RX: Error {}\n", text));
    return "error: " + text;
}

// The first element decides the form: [[1,2,0],[3,4,1]] gives two results, [1,2,0] gives one. An
// empty array counts as a single frame and yields its "invalid" text, while a value that is no
// array yields no results. A failed frame does not stop those after it.
std::vector<nlohmann::json> dali_raw_frames(DaliBus& bus, uint8_t ch, const nlohmann::json& value, int frame_size) {
    std::vector<nlohmann::json> results;
    if (!value.is_array()) return results;
    if (!value.empty() && value[0].is_array()) {
        for (const auto& frame : value) results.push_back(dali_raw_frame(bus, ch, frame, frame_size));
    } else {
        results.push_back(dali_raw_frame(bus, ch, value, frame_size));
    }
    return results;
}

std::optional<uint8_t> dali_command_code(std::string_view text) {
    static constexpr std::pair<std::string_view, uint8_t> names[] = {
        {"off", 0x00},          {"up", 0x01},           {"down", 0x02},
        {"stepUp", 0x03},       {"stepDown", 0x04},     {"recallMaxLevel", 0x05},
        {"recallMinLevel", 0x06}, {"stepDownAndOff", 0x07}, {"onAndStepUp", 0x08},
    };
    for (auto [name, code] : names)
        if (name == text) return code;
    // Names are tried first and match by case; other text is read as a number with 255 as its
    // bound, which keeps the cast below from losing bits.
    const auto value = parse_unsigned(text, 255);
    if (!value) return std::nullopt;
    return static_cast<uint8_t>(*value);
}

// The type number is the index into the table: 6 gives "LED", and 9 or more gives "Unknown".
std::string_view dali_device_type_name(uint32_t type) {
    static constexpr std::string_view names[] = {"Fluorescent", "Emergency", "HID",   "Halogen", "Dimmer",
                                                 "Converter",   "LED",       "Relay", "Colour"};
    return type < std::size(names) ? names[type] : "Unknown";
}

}  // namespace tavik::dali
