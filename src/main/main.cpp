#include <csignal>

#include "common/panic.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    tavik::exit_process(0);
}
