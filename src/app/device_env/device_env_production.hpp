#pragma once
// The device environment of the running program.
#include "common/device_env.hpp"
#include "loggers/logger.hpp"
#include "statra/store.hpp"

namespace tavik {

// The model with `origin`, the console, the steady and wall clocks, and
// records of `source`.
DeviceEnv production_device_env(statra::ChangeOrigin origin, LogSource source);

}  // namespace tavik
