#pragma once
// Test seam: the process-wide logger of a test binary, keeping every record.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loggers/logger.hpp"

namespace tavik::modbus::test {

struct Logged {
    std::string message;
    std::string detail;
};

class LogCapture {
public:
    static LogCapture& get() {
        static LogCapture* c = [] {
            auto* cap = new LogCapture;
            install_global_logger(std::make_shared<const Logger>(std::vector<LogSink>{[cap](LogRecord r) {
                std::lock_guard lock(cap->mu_);
                cap->lines_.push_back({r.message, r.detail.value_or("")});
            }}));
            return cap;
        }();
        return *c;
    }
    std::vector<Logged> take() {
        std::lock_guard lock(mu_);
        return std::exchange(lines_, {});
    }
    // Whether a record with this message (and a detail containing `part`) was logged.
    bool has(const std::string& message, const std::string& part = "") {
        std::lock_guard lock(mu_);
        return std::any_of(lines_.begin(), lines_.end(), [&](const Logged& l) {
            return l.message == message && l.detail.find(part) != std::string::npos;
        });
    }

private:
    std::mutex mu_;
    std::vector<Logged> lines_;
};

}  // namespace tavik::modbus::test
