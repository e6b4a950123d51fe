#pragma once
// The readings of a request path for the model API: its segments for the role
// rules, and the model pointer.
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

// "/" and the percent-decoded text after "/api/", less one trailing "/"; empty
// segments remain. Fails with "Invalid UTF-8 in `path`" when the decoded text
// is not UTF-8.
Result<ApiPointer> api_pointer_from_path(std::string_view raw_path);

}  // namespace tavik
