#pragma once
// One status reading of the modem: signal, registration, operator, serving cell.
// No query failure is passed on; a failed or unparsable query leaves its fields empty.
#include <optional>

#include "modem/env.hpp"
#include "modem/parse.hpp"
#include "modem/port.hpp"

namespace tavik::modem {

std::optional<QcsqReading> read_qcsq(ModemPort& port, const UrcHandler& handler, const DeviceEnv& env,
                                     const ModemTimings& timings);
std::optional<int32_t> read_csq(ModemPort& port, const UrcHandler& handler, const DeviceEnv& env,
                                const ModemTimings& timings);
std::optional<int32_t> read_creg(ModemPort& port, const UrcHandler& handler, const DeviceEnv& env,
                                 const ModemTimings& timings);
std::optional<std::string> read_cops(ModemPort& port, const UrcHandler& handler, const DeviceEnv& env,
                                     const ModemTimings& timings);
std::optional<ServingCell> read_qnwinfo(ModemPort& port, const UrcHandler& handler, const DeviceEnv& env,
                                        const ModemTimings& timings);

ModemStatus read_modem_status(ModemPort& port, const UrcHandler& handler, const DeviceEnv& env,
                              const ModemTimings& timings);

}  // namespace tavik::modem
