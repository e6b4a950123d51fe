#pragma once
// POST "/tavik/modbus/test" (protected, administrators only). Register it as a
// blocking route: the test waits on the device synchronously.
#include "http/message.hpp"

namespace tavik::modbus {

http::Response modbus_test_handler(http::Request& request);

}  // namespace tavik::modbus
