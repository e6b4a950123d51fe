#pragma once
// Console lines of the DALI code and the number forms they use. The link and
// the runtime print and log through their device environment; the layers
// without one (the forward frames, the callbacks) through dali_print and
// log_dali, which go to the same console and log.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/device_env.hpp"

namespace tavik::dali {

// Uppercase hexadecimal, zero-padded to at least six digits.
std::string hex6(uint32_t value);
// "Some(5)" or "None".
std::string optional_text(std::optional<uint32_t> value);

// The environment of the DALI threads: the model with the origin Dali, the
// console, records of the DALI source and the process's clocks.
DeviceEnv dali_device_env();

// Writes whole console lines to standard output, or to the sink tests install.
void dali_print(std::string_view text);
// A log record with the DALI source.
void log_dali(std::string message, std::string detail);
using DaliPrintSink = std::function<void(std::string_view)>;
// Replaces standard output for the rest of the process (tests only); an empty
// sink restores standard output.
void set_dali_print_sink(DaliPrintSink sink);

}  // namespace tavik::dali
