// wgiface: adds or deletes a WireGuard link by name.
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "netlink.hpp"

namespace {

int usage_out(const char* prog) {
    std::printf("Usage: %s <command> <interface>\n\t add: add interface\n\t del: delete interface\n", prog);
    return 1;
}

int report(const char* what, int rc) {
    if (rc == -ENAMETOOLONG)
        std::fprintf(stderr, "%s: interface name longer than %zu characters\n", what, wgiface::kIfNameSize - 1);
    else
        std::fprintf(stderr, "%s: %s\n", what, std::strerror(-rc));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* prog = argc > 0 ? argv[0] : "wgiface";
    if (argc < 3) return usage_out(prog);
    std::string command = argv[1];
    std::string name = argv[2];
    if (command == "add") {
        int rc = wgiface::link_call(RTM_NEWLINK, wgiface::kNewLinkFlags, name);
        return rc == 0 ? 0 : report("Unable to add device", rc);
    }
    if (command == "del") {
        int rc = wgiface::link_call(RTM_DELLINK, wgiface::kDelLinkFlags, name);
        return rc == 0 ? 0 : report("Unable to delete device", rc);
    }
    // An unknown command did nothing: say so with a failing status.
    std::fprintf(stderr, "Usage: %s <command> <interface>\n", prog);
    return 1;
}
