#pragma once
// The start of the MQTT client: what the application constructor calls once.
#include "common/result.hpp"

namespace tavik::mqtt {

// Reads "/mqtt/config", starts callbacks, timers and the worker "mqtt" (a
// thread that cannot start is the error). Absent or disabled settings: ok and
// nothing started.
Status mqtt_start();

}  // namespace tavik::mqtt
