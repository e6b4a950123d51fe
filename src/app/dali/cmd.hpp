#pragma once
// DALI forward frames: the commands on the DALI bus itself (dali/uart.hpp is
// the microcontroller link that carries them), on one channel: one MCU
// forward request per attempt, the MCU's DALI_RESULT decoded, collisions and
// bus errors retried, traffic counted. Everything here blocks its caller (the
// DALI runtime thread) and never touches the model. The link and the frame sender are function objects, so the layers
// above run against a scripted bus in their tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "dali/uart.hpp"

namespace tavik::dali {

inline constexpr int forward_attempts = 3;
inline constexpr std::chrono::milliseconds forward_retry_pause{30};

// Special commands (first byte of a 16-bit frame).
inline constexpr uint8_t special_terminate = 0xA1;
inline constexpr uint8_t special_dtr0 = 0xA3;
inline constexpr uint8_t special_initialise = 0xA5;
inline constexpr uint8_t special_randomise = 0xA7;
inline constexpr uint8_t special_compare = 0xA9;
inline constexpr uint8_t special_withdraw = 0xAB;
inline constexpr uint8_t special_ping = 0xAD;
inline constexpr uint8_t special_searchaddr_h = 0xB1;
inline constexpr uint8_t special_searchaddr_m = 0xB3;
inline constexpr uint8_t special_searchaddr_l = 0xB5;
inline constexpr uint8_t special_program_short_address = 0xB7;
inline constexpr uint8_t special_verify_short_address = 0xB9;
inline constexpr uint8_t special_enable_device_type = 0xC1;
inline constexpr uint8_t special_dtr1 = 0xC3;
inline constexpr uint8_t special_dtr2 = 0xC5;

// Success of a forward frame: the backward byte, or Ok (none came).
struct DaliReply {
    std::optional<uint8_t> response;
    static DaliReply ok() { return {}; }
    static DaliReply with(uint8_t byte) { return {byte}; }
    // "Response(254)" or "Ok".
    std::string log_form() const;
};

struct DaliError {
    // Ended: a scan stopped on request or at its bound; `text` is the whole message.
    enum class Kind : uint8_t { Timeout, Collision, BusError, Transport, Ended };
    Kind kind = Kind::Timeout;
    std::string text;  // Transport, Ended

    static DaliError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
    static DaliError ended(std::string text) { return {Kind::Ended, std::move(text)}; }
    // "DALI timeout", "DALI collision", "DALI bus error", "transport: ...".
    std::string to_string() const;
    // "Timeout", "Collision", "BusError", "Transport(\"...\")".
    std::string log_form() const;
};

using DaliOutcome = Result<DaliReply, DaliError>;
// "Ok(Response(254))", "Ok(Ok)", "Err(Timeout)".
std::string outcome_log_form(const DaliOutcome& outcome);

using McuRequestFn = std::function<McuResult(uint8_t cmd, std::vector<uint8_t> data)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;
// One forward frame: MCU CMD 0x01 or 0x02 with its DATA (channel first).
using ForwardFn = std::function<DaliOutcome(uint8_t mcu_cmd, std::vector<uint8_t> data)>;

// The core: up to three attempts through `request`, pausing with `sleep`.
DaliOutcome dali_send_forward(const McuRequestFn& request, DaliBusCounters& counters, const SleepFn& sleep,
                              uint8_t mcu_cmd, std::vector<uint8_t> data);

// The forward-frame layer as the DALI operations see it.
struct DaliBus {
    ForwardFn forward;     // dali_send_forward, or a scripted bus
    McuRequestFn request;  // for bus power, which is no forward frame

    // Over the process-wide link, counters and real sleeps.
    static DaliBus system();
    // Over any MCU request function (the pty link, or a scripted MCU).
    static DaliBus over(McuRequestFn request, DaliBusCounters& counters, SleepFn sleep);
};

// (min(a, 63) << 1) | 1, warning when a is clamped.
uint8_t dali_short_address_byte(uint8_t address);

DaliOutcome dali_query(DaliBus& bus, uint8_t ch, uint8_t address, uint8_t opcode);
DaliOutcome dali_command(DaliBus& bus, uint8_t ch, uint8_t address, uint8_t opcode);
DaliOutcome dali_command_twice(DaliBus& bus, uint8_t ch, uint8_t address, uint8_t opcode);
DaliOutcome dali_set_level(DaliBus& bus, uint8_t ch, uint8_t address, uint8_t level);
DaliOutcome dali_frame(DaliBus& bus, uint8_t ch, uint8_t first, uint8_t second);
DaliOutcome dali_frame_twice(DaliBus& bus, uint8_t ch, uint8_t first, uint8_t second);
DaliOutcome dali_frame_wait(DaliBus& bus, uint8_t ch, uint8_t first, uint8_t second, bool wait);
DaliOutcome special(DaliBus& bus, uint8_t ch, uint8_t code, uint8_t data, bool wait);
Result<void, DaliError> special_twice(DaliBus& bus, uint8_t ch, uint8_t code, uint8_t data);
Result<void, DaliError> dali_search_addr(DaliBus& bus, uint8_t ch, uint32_t search_address);
DaliOutcome dali_send24(DaliBus& bus, uint8_t ch, uint8_t b1, uint8_t b2, uint8_t b3, bool wait);
Status dali_bus_power(DaliBus& bus, uint8_t ch, bool on);

// The raw transmit paths: a frame is [addr, opcode, wait] (16) or
// [b1, b2, b3, wait] (24); an array of arrays is several frames.
std::vector<nlohmann::json> dali_raw_frames(DaliBus& bus, uint8_t ch, const nlohmann::json& value, int frame_size);
nlohmann::json dali_raw_frame(DaliBus& bus, uint8_t ch, const nlohmann::json& value, int frame_size);

// "off" .. "onAndStepUp", or a decimal 0..255 with an optional "+".
std::optional<uint8_t> dali_command_code(std::string_view text);
// "Fluorescent" .. "Colour"; "Unknown".
std::string_view dali_device_type_name(uint32_t type);

}  // namespace tavik::dali
