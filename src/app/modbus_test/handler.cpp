/*
 * Runs the Modbus test a request body describes and answers with its result, its error under a
 * matching status, or the body parser's own error response.
 */
#include "modbus_test/handler.hpp"

#include "common/panic.hpp"
#include "http/json_body.hpp"
#include "modbus_test/test_request.hpp"

namespace tavik::modbus {

http::Response modbus_test_handler(http::Request& request) {
    auto body = http::json_body_as<ModbusTestRequest>(request);
    if (!body) return std::move(body.error());
    TestOutcome outcome = err("modbus_test_failed");
    bool finished = run_guarded([&] { outcome = run_modbus_test_request(*body); });
    // Tested before outcome, which an interrupted run leaves at its preset error.
    if (!finished) return http::Response::json(500, nlohmann::json{{"error", "modbus_test_failed"}});
    if (!outcome) return http::Response::json(test_error_status(outcome.error()), nlohmann::json{{"error", outcome.error()}});
    return http::Response::json(200, *outcome);
}

}  // namespace tavik::modbus
