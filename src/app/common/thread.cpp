#include "common/thread.hpp"

#include "common/panic.hpp"

namespace tavik {
std::thread spawn_named(std::string name, std::function<void()> body, std::source_location where) {
    Result<std::thread> started = start_thread(std::move(name), std::move(body), where);
    if (!started) panic("failed to spawn thread: " + started.error(), where);
    return std::move(*started);
}
}  // namespace tavik
