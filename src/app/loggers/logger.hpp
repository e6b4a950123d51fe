#pragma once
// The process-wide logger through which every subsystem reports failures. Each
// record fans out to the installed sinks in order: the console, then the error
// buffer.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik {

enum class LogSource {
    ModbusRtu,
    ModbusTcp,
    ModbusTcpServer,
    ModbusTcpGateway,
    Rules,
    Mqtt,
    Dali,
    Ozmira,
    Mbus,
    Mail,
    Persist,
};

std::string_view log_source_name(LogSource source);

struct LogRecord {
    std::optional<uint64_t> id;
    std::optional<uint32_t> code;
    timespec timestamp{};
    std::string message;
    std::optional<std::string> detail;
    LogSource source = LogSource::Rules;

    // A record made now, without id, code or detail.
    static LogRecord make(LogSource source, std::string message);
    LogRecord&& with_detail(std::string text) &&;
    LogRecord& with_detail(std::string text) &;
};

using LogSink = std::function<void(LogRecord)>;

class Logger {
public:
    explicit Logger(std::vector<LogSink> sinks) : sinks_(std::move(sinks)) {}
    void log(const LogRecord& record) const;

private:
    std::vector<LogSink> sinks_;
};

// The console line of a record: "[src] id[..] message (code: ..) - detail\n".
std::string format_console_line(const LogRecord& record);
void console_sink(LogRecord record);

// Installs the process-wide logger once; later calls are ignored (returns false).
bool install_global_logger(std::shared_ptr<const Logger> logger);
// The installed logger; panics with "Global logger not set" before installation.
std::shared_ptr<const Logger> global_logger();

}  // namespace tavik
