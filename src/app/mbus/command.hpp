#pragma once
// Running the jobs of a channel on its thread: the secondary and primary
// scans, raw commands and primary address changes, with their status records
// in the model.
#include <optional>
#include <string>

#include "mbus/job.hpp"
#include "mbus/transport.hpp"

namespace tavik::mbus {

void mbus_run_job(const MbusJob& job, MbusTransport& t, const MbusTiming& timing);

void mbus_set_command_result(const DeviceEnv& env, const std::string& channel, const std::string& meter,
                             const std::string& state, const std::optional<std::string>& response,
                             const std::optional<std::string>& error);
bool mbus_command_in_progress(const DeviceEnv& env, const std::string& channel, const std::string& meter);
void mbus_report_command_busy(const DeviceEnv& env, const std::string& channel, const std::string& meter);

// Longest raw command accepted, in bytes.
inline constexpr std::size_t kMaxCommandBytes = 252;

}  // namespace tavik::mbus
