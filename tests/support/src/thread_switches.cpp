#include "test_support/thread_switches.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tavik::test_support {

std::optional<long> thread_switches(std::string_view name) {
    constexpr std::string_view kKey = "voluntary_ctxt_switches:";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string comm_name;
        if (!std::getline(comm, comm_name) || comm_name != name) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.compare(0, kKey.size(), kKey) == 0) return std::stol(line.substr(kKey.size()));
    }
    return std::nullopt;
}

}  // namespace tavik::test_support
