#pragma once
// The process-wide logger of a test binary, keeping every record until a test
// takes them. The first get() installs it; a test binary that uses it installs
// no logger of its own. (Header only: it needs the logger module, which the
// test links anyway.)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loggers/logger.hpp"

namespace tavik::test_support {

class LogCapture {
public:
    static LogCapture& get() {
        static LogCapture* const capture = [] {
            auto* c = new LogCapture;  // lives as long as the logger that refers to it
            const bool installed = install_global_logger(std::make_shared<const Logger>(std::vector<LogSink>{
                [c](LogRecord r) {
                    std::lock_guard lock(c->mu_);
                    c->records_.push_back(std::move(r));
                }}));
            if (!installed) {
                std::fputs("LogCapture: another logger was installed first\n", stderr);
                std::abort();
            }
            return c;
        }();
        return *capture;
    }

    // Every record so far, oldest first; the capture is empty afterwards.
    std::vector<LogRecord> take() {
        std::lock_guard lock(mu_);
        return std::exchange(records_, {});
    }
    // The records of one source taken; those of other sources are dropped.
    std::vector<LogRecord> take(LogSource source) {
        auto all = take();
        std::erase_if(all, [source](const LogRecord& r) { return r.source != source; });
        return all;
    }
    std::vector<LogRecord> snapshot() const {
        std::lock_guard lock(mu_);
        return records_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        records_.clear();
    }
    // Whether a record with this message, and a detail containing `part`, is held.
    bool has(std::string_view message, std::string_view part = "") const {
        std::lock_guard lock(mu_);
        return std::any_of(records_.begin(), records_.end(), [&](const LogRecord& r) {
            return r.message == message && r.detail.value_or("").find(part) != std::string::npos;
        });
    }

private:
    LogCapture() = default;
    mutable std::mutex mu_;
    std::vector<LogRecord> records_;
};

}  // namespace tavik::test_support
