// The reader of the atomic write's temporary names, which decides what the
// start-up clean-up deletes from directories others may write to.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_util.hpp"

namespace {

struct Reading {
    std::string target;
    uint64_t pid;
    uint64_t counter;
};

// A number as "{}" prints a 64-bit value.
std::optional<uint64_t> printed_number(std::string_view part) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc{} || end != part.data() + part.size() || std::to_string(n) != part)
        return std::nullopt;
    return n;
}

// An independent reading: the name is exactly what ".{}.{}.{}.tmp" prints for
// a target name (a name a file can have, within the cut) and two 64-bit
// numbers. Every split of the name into three dotted parts is tried.
std::optional<Reading> printed_by_the_writer(std::string_view name) {
    if (name.size() < 5 || name.front() != '.' || name.substr(name.size() - 4) != ".tmp") return std::nullopt;
    const std::string_view inner = name.substr(1, name.size() - 5);
    std::optional<Reading> found;
    for (size_t first = 0; first < inner.size(); ++first) {
        if (inner[first] != '.') continue;
        for (size_t second = first + 1; second < inner.size(); ++second) {
            if (inner[second] != '.') continue;
            const std::string_view target = inner.substr(0, first);
            if (target.empty() || target.size() > tavik::kTempTargetNameMax || target == "." || target == ".." ||
                target.find('/') != std::string_view::npos || target.find('\0') != std::string_view::npos)
                continue;
            const auto pid = printed_number(inner.substr(first + 1, second - first - 1));
            const auto counter = printed_number(inner.substr(second + 1));
            if (!pid || !counter) continue;
            // Two readings of one name would make the clean-up's choice a guess.
            if (found) std::abort();
            found = Reading{std::string(target), *pid, *counter};
        }
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const auto parsed = tavik::parse_atomic_write_temp_name(name);
    const auto expected = printed_by_the_writer(name);
    if (parsed.has_value() != expected.has_value()) std::abort();
    if (!parsed) return 0;
    if (parsed->target != expected->target || parsed->pid != expected->pid || parsed->counter != expected->counter)
        std::abort();
    // The writer prints the same name again, and it belongs to that target only
    // (and, at the cut, to the longer names that share it).
    if (tavik::atomic_write_temp_name(parsed->target, parsed->pid, parsed->counter) != name) std::abort();
    if (!tavik::is_atomic_write_temp_of(name, parsed->target)) std::abort();
    const std::string longer = std::string(parsed->target) + "x";
    if (tavik::is_atomic_write_temp_of(name, longer) != (parsed->target.size() == tavik::kTempTargetNameMax))
        std::abort();
    return 0;
}
