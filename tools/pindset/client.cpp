#include "client.hpp"

#include <getopt.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config.hpp"
#include "socket_ud.hpp"

namespace pindset {
namespace {

// The own socket's path, kept where a signal handler can remove it.
char g_own_path[108];

void remove_own_and_exit(int sig) {
    if (g_own_path[0] != '\0') ::unlink(g_own_path);
    ::_exit(128 + sig);
}

void say(const char* text) {
    std::fputs(text, stderr);
}

// Random characters of the own socket's name: "pind-" and these are no longer
// than the daemon's "pind-socket", so any socket directory the daemon's name
// fits in takes ours too. 6 characters of 64 kinds are 36 bits.
constexpr std::size_t kOwnNameRandom = 6;

// A name only this run knows: another user cannot bind it first or plant a
// file there for us to remove.
bool own_socket_name(const std::string& directory, char (&out)[108]) {
    static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
    static_assert(sizeof kAlphabet - 1 == 64);
    unsigned char rnd[kOwnNameRandom];
    if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) return false;
    char name[kOwnNameRandom + 1];
    for (std::size_t i = 0; i < kOwnNameRandom; ++i) name[i] = kAlphabet[rnd[i] % 64];
    name[kOwnNameRandom] = '\0';
    int n = std::snprintf(out, sizeof out, "%s/pind-%s", directory.c_str(), name);
    return n > 0 && static_cast<std::size_t>(n) < sizeof out;
}

std::string default_alias_dir() {
    const char* root = std::getenv("TAVIK_ROOT");
    return std::string(root != nullptr ? root : "") + "/etc/pind.d";
}

}  // namespace

int set(const std::string& directory, const char* request, std::size_t len) {
    char daemon_path[108];
    int n = std::snprintf(daemon_path, sizeof daemon_path, "%s/pind-socket", directory.c_str());
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof daemon_path) {
        say("socket path too long\n");
        return -1;
    }

    struct sigaction sa {};
    sa.sa_handler = remove_own_and_exit;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);

    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        if (!own_socket_name(directory, g_own_path)) break;
        if (std::strcmp(g_own_path, daemon_path) == 0) continue;  // "pind-socket" drawn
        fd = socket_ud_bind(g_own_path);
        if (fd < 0 && errno != EADDRINUSE) break;
    }
    if (fd < 0) {
        g_own_path[0] = '\0';
        say("socket\n");
        return -1;
    }
    auto finish = [&](int rc, const char* message) {
        socket_ud_close(fd);
        ::unlink(g_own_path);
        g_own_path[0] = '\0';
        if (message != nullptr) say(message);
        return rc;
    };

    if (socket_ud_sendto(fd, 0, request, len, daemon_path) < 0) return finish(-1, "send\n");

    pollfd p{fd, POLLIN, 0};
    int ready;
    do ready = ::poll(&p, 1, kAnswerTimeoutMs);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) return finish(-1, "no answer\n");
    std::vector<char> answer(65536);
    if (socket_ud_recvfrom(fd, 0, answer.data(), answer.size(), nullptr, 0) < 0) return finish(-1, "receive\n");
    return finish(0, nullptr);
}

int run(int argc, char** argv) {
    std::string socket_dir = "/tmp";
    std::string alias_dir = default_alias_dir();
    const char* alias_opt = nullptr;
    std::vector<const char*> args;

    ::opterr = 0;
    ::optind = 1;
    int c;
    while ((c = ::getopt(argc, argv, "-he:s:t:a:n:g:o:l:")) != -1) {
        switch (c) {
        case 1: args.push_back(::optarg); break;
        case 'h': std::fputs("HELP\n", stdout); break;
        case 'e': alias_dir = ::optarg; break;
        case 's': socket_dir = ::optarg; break;
        case 'a': alias_opt = ::optarg; break;
        case 't': case 'n': case 'g': case 'o': case 'l': break;
        default: std::fputs("ERROR\n", stdout); break;
        }
    }
    std::fflush(stdout);

    if (args.empty()) {
        say("missing value\n");
        return 1;
    }
    const char* alias = nullptr;
    const char* word = nullptr;
    if (args.size() == 1) {
        alias = alias_opt;
        word = args[0];
    } else {
        alias = args[0];
        word = args[1];
    }
    if (alias == nullptr) {
        say("error\n");
        return 1;
    }
    auto request = config_find_alias(alias_dir, alias, word);
    if (!request) {
        say("error\n");
        return 1;
    }
    return set(socket_dir, request->data(), request->size()) == 0 ? 0 : 1;
}

}  // namespace pindset
