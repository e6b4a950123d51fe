#pragma once
#include <cstddef>
#include <string>

namespace pindset {

// How long set waits for the daemon's answer before it gives up.
inline constexpr int kAnswerTimeoutMs = 3000;

// Sends the request to the daemon's socket in directory and waits for one
// answer. 0 after an answer; -1 on failure, with a one-line message on
// standard error.
int set(const std::string& directory, const char* request, std::size_t len);

int run(int argc, char** argv);

}  // namespace pindset
