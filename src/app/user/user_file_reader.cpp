#include "user/user_file_reader.hpp"

#include <map>

#include "user/user_records.hpp"

namespace tavik {

Result<std::vector<StoredUser>> read_user_file_v2(std::string_view text) {
    auto file = json::from_text<UserFile>(text);
    if (!file) return err(file.error());
    return std::move(file->users);
}

Result<std::vector<std::pair<std::string, LegacyUserData>>> read_legacy_user_map(std::string_view text) {
    auto map = json::from_text<std::map<std::string, LegacyUserData>>(text);
    if (!map) return err(map.error());
    std::vector<std::pair<std::string, LegacyUserData>> out;
    out.reserve(map->size());
    for (auto& [name, data] : *map) out.emplace_back(name, std::move(data));
    return out;
}

}  // namespace tavik
