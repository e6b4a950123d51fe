#pragma once
// The one reading of a request path for the model API: its segments, from which
// both the role rules and the model pointer are derived.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tavik {

// The path as sent (still percent-encoded) split at "/", empty pieces dropped.
std::vector<std::string> api_path_segments(std::string_view raw_path);

struct ApiPointer {
    std::string capture;  // decoded text after "/api/", as the console line shows it
    std::string pointer;  // "" for the whole model
};

// The segments after "api", each percent-decoded, joined into a pointer. Fails
// with "Invalid UTF-8 in `path`" when the decoded text is not UTF-8.
Result<ApiPointer> api_pointer_from_path(std::string_view raw_path);

}  // namespace tavik
