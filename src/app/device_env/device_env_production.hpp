#pragma once
// The device environment of the running program.
#include <optional>

#include "common/device_env.hpp"
#include "loggers/logger.hpp"
#include "statra/store.hpp"

namespace tavik {

// The model with `origin`, the console, the steady and wall clocks, and
// records of `source`; a subsystem that keeps no records passes nothing, and
// a record it makes all the same is dropped.
DeviceEnv production_device_env(statra::ChangeOrigin origin, std::optional<LogSource> source);

}  // namespace tavik
