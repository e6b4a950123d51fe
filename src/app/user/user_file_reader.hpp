#pragma once
// Readers of the two users file formats. Their messages name what was expected the
// way every settings record of the program does ("missing field `id`", ...).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "user/user_store.hpp"

namespace tavik {

// The format written since version 2: {"version": n, "users": [...]}.
Result<std::vector<StoredUser>> read_user_file_v2(std::string_view text);
// The older map from username to {"password", "name", "oneTimePassword"}.
Result<std::vector<std::pair<std::string, LegacyUserData>>> read_legacy_user_map(std::string_view text);

}  // namespace tavik
