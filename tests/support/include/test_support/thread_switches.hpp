#pragma once
// How often a thread of this process gave up the processor of its own accord
// (its voluntary context switches): one per sleep it woke from, so a count
// that stays put shows a thread that slept through.
#include <optional>
#include <string_view>

namespace tavik::test_support {

// The count of the thread named `name` (its comm); nothing when no thread has
// that name (yet).
std::optional<long> thread_switches(std::string_view name);

}  // namespace tavik::test_support
