#pragma once
// The program's form of the one thread start (foundation/thread.hpp) for the
// threads whose failure to start leaves the program nothing sensible to do.
#include <functional>
#include <source_location>
#include <string>
#include <thread>

#include "foundation/thread.hpp"

namespace tavik {
// Starts a named, guarded thread (see start_thread); a thread that cannot be
// created is a panic of the caller.
std::thread spawn_named(std::string name, std::function<void()> body,
                        std::source_location where = std::source_location::current());
}  // namespace tavik
