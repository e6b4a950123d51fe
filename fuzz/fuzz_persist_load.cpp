// The persist directory as a start finds it: files of any name and content
// (a write cut short, another program's bytes, a file an older program nested
// too deep) loaded into the model under "/persist", each one a table only when
// its name is a table's and its text a JSON value; what is unreadable is moved
// aside and nothing else is touched. The tables loaded, written back and
// loaded again by a fresh start give the same model. The input is up to eight
// files, each a name length byte, the name, a two-byte content length (low
// byte first) and the content.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <statra/store.hpp>
#include <statra/value.hpp>

#include "common/file_util.hpp"
#include "persist/persist.hpp"
#include "quiet_model.hpp"

using namespace tavik;

namespace {

statra::Value persisted() {
    auto v = statra::store_get("/persist");
    if (!v) std::abort();
    v->erase("status");
    return std::move(*v);
}

void reset_model() {
    if (!statra::store_set("/persist", nullptr, false, statra::ChangeOrigin::system())) std::abort();
}

std::map<std::string, std::string> listing(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::start_quiet_model();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return -1;
    const std::string dir = fuzz_support::scratch_dir() + "/persist";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::map<std::string, std::string> files;
    for (std::size_t at = 0; at < size && files.size() < 8;) {
        const std::size_t name_len = std::min<std::size_t>(data[at], size - at - 1);
        std::string name(reinterpret_cast<const char*>(data + at + 1), name_len);
        at += 1 + name_len;
        std::size_t len = 0;
        if (at + 2 <= size) {
            len = std::min<std::size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
            at += 2;
        } else {
            at = size;
        }
        std::string content(reinterpret_cast<const char*>(data + at), len);
        at += len;
        std::replace(name.begin(), name.end(), '/', '_');
        std::replace(name.begin(), name.end(), '\0', '_');
        if (name.empty() || name == "." || name == "..") continue;
        files[name] = content;
        std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << content;
    }

    reset_model();
    {
        PersistTables tables;
        if (!tables.load(dir)) std::abort();
        // Only a table's own file may move aside, and nothing is removed but
        // the leftovers of a table write.
        const auto after = listing(dir);
        const auto moved_aside = [&](const std::string& stem) {
            return files.count(stem + ".json") && !after.count(stem + ".json") && after.count(stem + ".bad");
        };
        for (const auto& [name, content] : files) {
            if (after.count(name) && after.at(name) == content) continue;
            if (name.ends_with(".bad") && moved_aside(name.substr(0, name.size() - 4))) continue;
            if (after.count(name)) std::abort();
            if (name.ends_with(".json") && moved_aside(name.substr(0, name.size() - 5))) continue;
            if (!parse_atomic_write_temp_name(name)) std::abort();
        }
    }
    const statra::Value first = persisted();
    if (!first.is_object() && !first.is_null()) std::abort();

    // Written back as a flush writes every table, then read by a fresh start.
    {
        PersistTables tables;
        if (!tables.load(dir)) std::abort();
        std::vector<std::string> names;
        if (first.is_object())
            for (const auto& [name, value] : first.items()) names.push_back(name);
        tables.mark_dirty(names);
        tables.flush_all();
    }
    reset_model();
    {
        PersistTables tables;
        if (!tables.load(dir)) std::abort();
    }
    if (!statra::same_value(persisted(), first)) std::abort();
    return 0;
}
