#pragma once
#include <functional>
#include <source_location>
#include <string>
#include <thread>

namespace tavik {
// Names the calling thread (cut to the kernel's 15 bytes).
void set_thread_name(const std::string& name);
// Starts a named thread whose body is guarded: a panic in it is reported and
// ends that thread only. A thread that cannot be created is a panic of the caller.
std::thread spawn_named(std::string name, std::function<void()> body,
                        std::source_location where = std::source_location::current());
}  // namespace tavik
