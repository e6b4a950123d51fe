#pragma once
// The most recent logger reports, per subsystem, kept in memory for the web UI.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "loggers/logger.hpp"

namespace tavik::error_buffer {

enum class Source { Modbus, Mqtt, Rules, Dali, Ozmira, Mbus, Mail, Persist };
inline constexpr size_t max_entries_per_source = 25;

std::string_view source_name(Source s);
std::optional<Source> parse_source(std::string_view name);
Source buffer_source(LogSource s);

// The logger sink: stores a copy of every record.
void sink(LogRecord record);
// Entries newest first: one source's, or all sources' merged by timestamp.
nlohmann::json list(std::optional<Source> src);
void clear(std::optional<Source> src);

}  // namespace tavik::error_buffer
