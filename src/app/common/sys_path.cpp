#include "common/sys_path.hpp"

#include <cstdlib>

namespace tavik {
namespace {
const std::string& root_prefix() {
    static const std::string prefix = [] {
        const char* v = std::getenv("TAVIK_ROOT");
        std::string p = v ? v : "";
        while (!p.empty() && p.back() == '/') p.pop_back();
        return p;
    }();
    return prefix;
}
}  // namespace
std::string sys_path(std::string_view absolute_path) { return root_prefix() + std::string(absolute_path); }
}  // namespace tavik
