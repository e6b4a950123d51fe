#pragma once
// The change list of a patch, computed along the request body rather than the
// whole model, so that it names only the places the request addressed.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit_log/audit_log.hpp"

namespace tavik {

std::vector<ModelDiffEntry> json_diff(const std::string& pointer, const nlohmann::json& old_value,
                                      const nlohmann::json& new_value, const nlohmann::json& body);

}  // namespace tavik

namespace tavik {

// Values in a change list told before the write are shown, not copied: a value
// whose masked compact text is longer than this is a string holding the head of
// that text and "...[cut N bytes]".
inline constexpr size_t kShownValueBytes = 256;

// The changes listed of one write, by the bytes of their paths and shown values:
// a write of many members gets an audit entry of bounded size. The changes past
// it are counted, not listed (see json_diff_of_write).
inline constexpr size_t kListedChangeBytes = 64 * 1024;

// json_diff (pointer, Old, New, body) for a write of `body` at `pointer` that is
// about to be applied to `document`, told before it is: Old is what the place
// the write goes to holds now (its segments taken as written, "~" included),
// New what the merge will leave there. Values are shown
// (kShownValueBytes) and secrets masked, as the audit entry writes them. Past
// kListedChangeBytes the list ends in one entry whose path is "...[cut N changes]"
// (old and new null) telling how many more there were.
std::vector<ModelDiffEntry> json_diff_of_write(const std::string& pointer, const nlohmann::json& document,
                                               const nlohmann::json& body);

}  // namespace tavik
