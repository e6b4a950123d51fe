#include "loggers/logger.hpp"

#include <atomic>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/console.hpp"
#include "common/panic.hpp"

namespace tavik {

std::string_view log_source_name(LogSource source) {
    switch (source) {
        case LogSource::ModbusRtu: return "modbus-rtu";
        case LogSource::ModbusTcp: return "modbus-tcp";
        case LogSource::ModbusTcpServer: return "modbus-tcp-server";
        case LogSource::ModbusTcpGateway: return "modbus-tcp-gateway";
        case LogSource::Rules: return "rules";
        case LogSource::Mqtt: return "mqtt";
        case LogSource::Dali: return "dali";
        case LogSource::Ozmira: return "ozmira";
        case LogSource::Mbus: return "mbus";
        case LogSource::Mail: return "mail";
        case LogSource::Persist: return "persist";
    }
    return "unknown";
}

LogRecord LogRecord::make(LogSource source, std::string message) {
    LogRecord r;
    r.source = source;
    r.message = std::move(message);
    r.timestamp = wall_now();
    return r;
}
LogRecord&& LogRecord::with_detail(std::string text) && {
    detail = std::move(text);
    return std::move(*this);
}
LogRecord& LogRecord::with_detail(std::string text) & {
    detail = std::move(text);
    return *this;
}

void Logger::log(const LogRecord& record) const {
    for (const auto& sink : sinks_) sink(record);
}

std::string format_console_line(const LogRecord& r) {
    std::string line = fmt::format("[{}]", log_source_name(r.source));
    if (r.id) line += fmt::format(" id[{}]", *r.id);
    line += ' ';
    line += r.message;
    if (r.code) line += fmt::format(" (code: {})", *r.code);
    if (r.detail) {
        line += " - ";
        line += *r.detail;
    }
    line += '\n';
    return line;
}

void console_sink(LogRecord record) { console_out(format_console_line(record)); }

namespace {
// Set once, read lock-free from every reporting thread.
std::atomic<std::shared_ptr<const Logger>*> installed{nullptr};
}  // namespace

bool install_global_logger(std::shared_ptr<const Logger> logger) {
    auto* cell = new std::shared_ptr<const Logger>(std::move(logger));
    std::shared_ptr<const Logger>* expected = nullptr;
    if (!installed.compare_exchange_strong(expected, cell)) {
        delete cell;
        return false;
    }
    return true;
}

std::shared_ptr<const Logger> global_logger() {
    auto* cell = installed.load(std::memory_order_acquire);
    if (!cell) panic("Global logger not set");
    return *cell;
}

}  // namespace tavik
