#pragma once
// What the one record reader says of a text, read as text or as a parsed
// value: "ok", or its message. Header only: it needs the JSON module, which
// the tests that include it link anyway.
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "json/record.hpp"

namespace tavik::test_support {

template <class T>
std::string record_text_error(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r.ok() ? "ok" : r.error();
}

template <class T>
std::string record_value_error(std::string_view text) {
    auto v = json::parse(text);
    if (!v.ok()) return "bad test input: " + v.error();
    auto r = json::from_value<T>(*v);
    return r.ok() ? "ok" : r.error();
}

}  // namespace tavik::test_support
