// Model paths as clients send them (GET /api/<path>, rule and script paths),
// resolved against a model holding objects, arrays and member names with "/"
// and "~" in them: reads by JSON Pointer steps (escapes, array indices) and
// writes by member names. Where nlohmann's own JSON Pointer takes the path,
// the read must find the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "statra/document.hpp"

namespace {

const statra::Value& model() {
    static const statra::Value v = statra::Value::parse(R"({
        "modbus": {"status": {"1": {"temperature": 21.5, "list": [1, [2, 3], {"a": null}]}}},
        "a/b": {"c~d": [true, false], "~1": "tilde one", "~": 0, "": {"": 1}},
        "arr": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, {"x": [[[]]]}],
        "persist": {"secret": "s", "password": "p"},
        "~0": "escaped", "/": "slash", "0": "zero", "00": "double zero"
    })");
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    const statra::Value& document = model();

    const statra::Value* found = statra::find(document, path);
    const auto got = statra::get(document, path);
    // get is find with a copy, or the error text.
    if ((found != nullptr) != got.ok()) std::abort();
    if (found && !statra::exact_equal(*found, *got)) std::abort();
    const auto keys = statra::keys(document, path);
    if (!found && !keys.empty()) std::abort();
    if (found && found->is_structured() && keys.size() != found->size()) std::abort();

    // nlohmann's JSON Pointer refuses a "~" not followed by 0 or 1 and has its
    // own answer for "-"; where it takes the path, both find the same place.
    try {
        const statra::Value::json_pointer pointer{std::string(path)};
        bool dash = false;
        for (std::string_view rest = path; !rest.empty();) {
            rest.remove_prefix(1);
            const auto slash = rest.find('/');
            if (rest.substr(0, slash) == "-") dash = true;
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash);
        }
        if (!dash) {
            const bool theirs = document.contains(pointer);
            if (theirs != (found != nullptr)) std::abort();
            if (theirs && &document.at(pointer) != found) std::abort();
        }
    } catch (const statra::Value::exception&) {
        // Not a pointer nlohmann takes (or an index past its range).
    }

    // Writes walk the same path by member names; a copy takes them.
    statra::Value copy = document;
    statra::ChangeSet changes;
    const statra::Value value = size % 2 ? statra::Value(size) : statra::Value::object({{"k", nullptr}});
    const auto checked = statra::check_set(copy, path, value);
    const auto written = statra::set(copy, path, value, (size & 4) != 0, changes);
    if (checked.ok() != written.ok()) std::abort();
    if (!written.ok() && !statra::exact_equal(copy, document)) std::abort();
    return 0;
}
