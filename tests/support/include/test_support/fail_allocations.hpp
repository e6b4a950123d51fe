#pragma once
// Allocations that fail on purpose, for code that must survive a failed
// allocation: a test binary that calls these gets operator new and delete of
// its own (over malloc and free), and while armed operator new on a thread of
// the named kind throws std::bad_alloc. Allocations of every other
// thread (the test's own) go on as usual.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavik::test_support {

// Threads named `thread` (cut to the kernel's 15 bytes) fail their next
// `count` allocations of at least `least` bytes between them, or fewer if
// disarmed first.
void fail_allocations_on(std::string_view thread, std::uint64_t count = UINT64_MAX, std::size_t least = 0);
void disarm_allocation_failures();
// How many allocations failed since the last arm.
std::uint64_t failed_allocations();

// Arms on construction, disarms when it goes.
class FailedAllocations {
public:
    explicit FailedAllocations(std::string_view thread, std::uint64_t count = UINT64_MAX, std::size_t least = 0) {
        fail_allocations_on(thread, count, least);
    }
    ~FailedAllocations() { disarm_allocation_failures(); }
    FailedAllocations(const FailedAllocations&) = delete;
    FailedAllocations& operator=(const FailedAllocations&) = delete;
};

}  // namespace tavik::test_support
