#pragma once
// The write path's hand-over between the model's dispatcher thread and a bus
// thread: a bounded queue that keeps at most one change per path (a burst of
// changes to one register costs one write with the latest value).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <foundation/channel.hpp>
#include <nlohmann/json.hpp>

#include "modbus/runtime.hpp"
#include "statra/store.hpp"

namespace tavik::modbus {

struct TxEvent {
    std::string path;
    nlohmann::json value;
};

// Queues the change, or replaces the queued change of the same path.
PushResult push_tx_event(TxQueue& queue, TxEvent event);
// The oldest event, without waiting.
std::optional<TxEvent> take_tx_event(TxQueue& queue);

// False for the master's own publishes of the device named in the path.
bool modbus_echo_filter(std::string_view path, const statra::ChangeOrigin& origin);

// Model callbacks of writable registers; the context is the bus's TxQueue.
void modbus_rtu_event(const std::string& path, const nlohmann::json& old_value, const nlohmann::json& new_value,
                      const statra::ChangeOrigin& origin, const statra::Context& context);
void modbus_tcp_event(const std::string& path, const nlohmann::json& old_value, const nlohmann::json& new_value,
                      const statra::ChangeOrigin& origin, const statra::Context& context);

// A decimal unsigned 64-bit number and nothing else.
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

// "/modbus/status/{id}/{name}".
std::string register_status_path(uint64_t device_id, std::string_view name);

}  // namespace tavik::modbus
