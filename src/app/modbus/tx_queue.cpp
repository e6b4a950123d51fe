#include "modbus/tx_queue.hpp"

#include <charconv>

#include <fmt/format.h>

#include "json/json.hpp"

namespace tavik::modbus {

namespace {
constexpr std::string_view kStatusPrefix = "/modbus/status/";

void on_event(BusKind kind, const std::string& path, const nlohmann::json& new_value,
              const statra::ChangeOrigin& origin, const statra::Context& context) {
    auto queue = context.as<TxQueue>();
    if (!queue || !modbus_echo_filter(path, origin)) return;
    if (push_tx_event(*queue, TxEvent{path, new_value}) == PushResult::Full) {
        const std::size_t queued = queue->size();
        global_logger()->log(LogRecord::make(log_source(kind), kind == BusKind::Rtu
                                                                   ? "Event from model dropped (RTU TX queue full)"
                                                                   : "Event from model dropped (TCP TX queue full)")
                                 .with_detail(fmt::format("path={} value={} queue_size={}", path,
                                                          json::to_compact(new_value), queued)));
    }
}
}  // namespace

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

PushResult push_tx_event(TxQueue& queue, TxEvent event) {
    // `same` runs before the event is moved from.
    return queue.push_or_replace(std::move(event), [&event](const TxEvent& queued) { return queued.path == event.path; });
}

std::optional<TxEvent> take_tx_event(TxQueue& queue) { return queue.try_pop(); }

bool modbus_echo_filter(std::string_view path, const statra::ChangeOrigin& origin) {
    if (origin.kind != statra::ChangeOrigin::Kind::Modbus) return true;
    if (!path.starts_with(kStatusPrefix)) return true;
    std::string_view rest = path.substr(kStatusPrefix.size());
    const auto id = parse_decimal_u64(rest.substr(0, rest.find('/')));
    if (!id) return true;
    return *id != origin.modbus_device;
}

void modbus_rtu_event(const std::string& path, const nlohmann::json&, const nlohmann::json& new_value,
                      const statra::ChangeOrigin& origin, const statra::Context& context) {
    on_event(BusKind::Rtu, path, new_value, origin, context);
}

void modbus_tcp_event(const std::string& path, const nlohmann::json&, const nlohmann::json& new_value,
                      const statra::ChangeOrigin& origin, const statra::Context& context) {
    on_event(BusKind::Tcp, path, new_value, origin, context);
}

std::string register_status_path(uint64_t device_id, std::string_view name) {
    return fmt::format("{}{}/{}", kStatusPrefix, device_id, name);
}

}  // namespace tavik::modbus
