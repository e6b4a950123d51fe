/*
 * Builds the 24-bit frames used to find and address input devices, and prints what is sent and
 * received around them. Special commands pass through dali_input_special, which the repeated,
 * search address and compare operations build on; device queries form their own frame. A search
 * sets the three address bytes first and then compares against them. Errors from the bus go back
 * to the caller, except where compare reads them as an answer.
 */
#include "dali/input_commission.hpp"

#include <fmt/format.h>

#include "dali/console.hpp"
#include "foundation/hex.hpp"

namespace tavik::dali {

DaliOutcome dali_input_special(DaliBus& bus, uint8_t ch, uint8_t code, uint8_t data, bool wait) {
    dali_print(fmt::format("[dali-input] TX: C1 {} {} wait={}\n", hex_byte(code), hex_byte(data), wait));
    auto r = dali_send24(bus, ch, input_special, code, data, wait);
    dali_print(fmt::format("[dali-input] RX: {}\n", outcome_log_form(r)));
    return r;
}

// Commands such as INITIALISE and RANDOMISE take effect when a device receives them twice in a
// row, so no other frame should come between the two. A failed first send ends the call without
// the second.
Result<void, DaliError> dali_input_special_twice(DaliBus& bus, uint8_t ch, uint8_t code, uint8_t data) {
    dali_print(fmt::format("[dali-input] special_twice inst=0x{} param=0x{}\n", hex_byte(code), hex_byte(data)));
    if (auto r = dali_input_special(bus, ch, code, data, false); !r) return Err{r.error()};
    if (auto r = dali_input_special(bus, ch, code, data, false); !r) return Err{r.error()};
    return {};
}

DaliOutcome dali_input_query(DaliBus& bus, uint8_t ch, uint8_t address, uint8_t opcode) {
    // The short address moves up one bit and the low bit is set, so address 5 becomes 0x0B and 63
    // becomes 0x7F. Addresses must stay within 0 to 63.
    const auto first = static_cast<uint8_t>(address << 1 | 1);
    dali_print(fmt::format("[dali-input] TX query: {} FE {} (addr={})\n", hex_byte(first), hex_byte(opcode), address));
    auto r = dali_send24(bus, ch, first, input_device_byte, opcode, true);
    dali_print(fmt::format("[dali-input] RX: {}\n", outcome_log_form(r)));
    return r;
}

Result<void, DaliError> dali_input_search_addr(DaliBus& bus, uint8_t ch, uint8_t high, uint8_t middle, uint8_t low) {
    const std::pair<uint8_t, uint8_t> parts[] = {
        {input_searchaddr_h, high}, {input_searchaddr_m, middle}, {input_searchaddr_l, low}};
    // Stops at the first failed byte, which can leave devices with a mix of old and new search
    // address; set all three again before comparing.
    for (auto [code, byte] : parts)
        if (auto r = dali_input_special(bus, ch, code, byte, false); !r) return Err{r.error()};
    return {};
}

Result<CompareAnswer, DaliError> dali_input_compare(DaliBus& bus, uint8_t ch) {
    auto r = dali_input_special(bus, ch, input_compare, 0, true);
    if (r && r->response) {
        dali_print(fmt::format("[dali-input] COMPARE \u2192 YES (0x{})\n", hex_byte(*r->response)));
        return CompareAnswer{true, false};
    }
    if (r) {
        dali_print("[dali-input] COMPARE \u2192 no response (Ok)\n");
        return CompareAnswer{};
    }
    // Silence may arrive as a timeout error, and here it simply means that no device matched.
    switch (r.error().kind) {
        case DaliError::Kind::Timeout:
            dali_print("[dali-input] COMPARE \u2192 no response (Timeout)\n");
            return CompareAnswer{};
        case DaliError::Kind::Collision:
            // Several devices answering at once garble the backward frame: each of them matched.
            dali_print("[dali-input] COMPARE \u2192 YES (collision)\n");
            return CompareAnswer{true, true};
        default:
            dali_print(fmt::format("[dali-input] COMPARE \u2192 error: {}\n", r.error().to_string()));
            return Err{r.error()};
    }
}

uint8_t dali_next_free_input_address(const DeviceEnv& env, uint8_t ch, uint8_t start) {
    // A start above 63 skips the loop and gives 64 at once.
    for (unsigned a = start; a <= 63; ++a)
        if (!env.get(fmt::format("/dali/conf/ch{}/input/{}/instances", ch, a))) return static_cast<uint8_t>(a);
    return input_no_free_address;
}

void dali_input_commissioning_status(const DeviceEnv& env, uint8_t ch, std::string_view state,
                                   std::optional<std::string_view> error) {
    nlohmann::json status = {{"state", std::string(state)}, {"target", "input"}};
    // The error key is left out when there is no error, not written as null.
    if (error) status["error"] = std::string(*error);
    env.set(fmt::format("/dali/status/ch{}/commissioning", ch), std::move(status), false);
}

}  // namespace tavik::dali
