#pragma once
// Bus operations for input devices (IEC 62386-103 control devices), which
// speak in 24-bit forward frames: special commands, device queries, the search
// address, COMPARE, free short addresses and the scan's status in the model.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/device_env.hpp"
#include "common/result.hpp"
#include "dali/cmd.hpp"

namespace tavik::dali {

// First byte of a 24-bit special command; the code follows as the second.
inline constexpr uint8_t input_special = 0xC1;
inline constexpr uint8_t input_terminate = 0x00;
inline constexpr uint8_t input_initialise = 0x01;
inline constexpr uint8_t input_randomise = 0x02;
inline constexpr uint8_t input_compare = 0x03;
inline constexpr uint8_t input_withdraw = 0x04;
inline constexpr uint8_t input_searchaddr_h = 0x05;
inline constexpr uint8_t input_searchaddr_m = 0x06;
inline constexpr uint8_t input_searchaddr_l = 0x07;
inline constexpr uint8_t input_program_short_address = 0x08;
inline constexpr uint8_t input_verify_short_address = 0x09;
inline constexpr uint8_t input_query_short_address = 0x0A;
inline constexpr uint8_t input_dtr0 = 0x30;
inline constexpr uint8_t input_dtr1 = 0x31;
inline constexpr uint8_t input_dtr2 = 0x32;

// Second byte of a device command or query.
inline constexpr uint8_t input_device_byte = 0xFE;
inline constexpr uint8_t input_identify_device = 0x00;
inline constexpr uint8_t input_set_short_address = 0x14;
inline constexpr uint8_t input_query_device_status = 0x30;
inline constexpr uint8_t input_query_number_of_instances = 0x35;
inline constexpr uint8_t input_query_instance_type = 0x80;

// INITIALISE data: every device, or only those without a short address.
inline constexpr uint8_t input_initialise_all = 0xFF;
inline constexpr uint8_t input_initialise_unaddressed = 0x7F;

// Short addresses of input devices run 0..63; 64 means none is free.
inline constexpr uint8_t input_no_free_address = 64;

DaliOutcome dali_input_special(DaliBus& bus, uint8_t ch, uint8_t code, uint8_t data, bool wait);
Result<void, DaliError> dali_input_special_twice(DaliBus& bus, uint8_t ch, uint8_t code, uint8_t data);
DaliOutcome dali_input_query(DaliBus& bus, uint8_t ch, uint8_t address, uint8_t opcode);
Result<void, DaliError> dali_input_search_addr(DaliBus& bus, uint8_t ch, uint8_t high, uint8_t middle, uint8_t low);

struct CompareAnswer {
    bool yes = false;
    bool collision = false;  // several devices answered at once
};
Result<CompareAnswer, DaliError> dali_input_compare(DaliBus& bus, uint8_t ch);

// The first address from `start` whose /dali/conf/ch{n}/input/{a}/instances
// cannot be read (any value there, null included, is taken); 64 when none.
uint8_t dali_next_free_input_address(const DeviceEnv& env, uint8_t ch, uint8_t start);

// Merges {state, target "input", error} into /dali/status/ch{n}/commissioning.
void dali_input_commissioning_status(const DeviceEnv& env, uint8_t ch, std::string_view state,
                                     std::optional<std::string_view> error = std::nullopt);

}  // namespace tavik::dali
