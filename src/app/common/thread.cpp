#include "common/thread.hpp"

#include <pthread.h>

#include <system_error>

#include "common/panic.hpp"

namespace tavik {
void set_thread_name(const std::string& name) {
    std::string cut = name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::thread spawn_named(std::string name, std::function<void()> body, std::source_location where) {
    try {
        return std::thread([name = std::move(name), body = std::move(body), where]() {
            set_thread_name(name);
            run_guarded(body, where);
        });
    } catch (const std::system_error& e) {
        panic(std::string("failed to spawn thread: ") + e.what(), where);
    }
}
}  // namespace tavik
