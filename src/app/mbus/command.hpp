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
// Answers a job that will not run (no port, no room in the queue) with
// `error`: the scan record or the meter's commandResult says so, and the
// request path is reset, so that writing the same request again is a change.
// While a command of the meter runs, the error text joins its "sending"
// record, and the whole error result is written again once that command has
// written its own, so that neither caller's answer hides the other's.
void mbus_answer_unrun_job(const DeviceEnv& env, const MbusJob& job, const std::string& error);

// Longest raw command accepted, in bytes.
inline constexpr std::size_t kMaxCommandBytes = 252;

}  // namespace tavik::mbus
