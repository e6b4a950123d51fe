#pragma once
// The parts that write the model and log need the process-wide model and
// logger: both started once, empty and silent, with standard output (the
// parts' console lines) going nowhere.
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include <statra/store.hpp>

#include "loggers/logger.hpp"
#include "scratch_dir.hpp"

namespace fuzz_support {

inline void start_quiet_model() {
    silence_stdout();
    tavik::install_global_logger(std::make_shared<const tavik::Logger>(std::vector<tavik::LogSink>{}));
    statra::Options quiet;
    quiet.line_sink = [](std::string_view) {};
    if (!statra::start(statra::Value::object(), std::move(quiet))) std::abort();
}

}  // namespace fuzz_support
