// The audit log read back: whatever the live file and its rotated copies
// hold (lines cut by a crash, garbage before an entry, a length suffix that
// lies, no final line feed), read newest first from the end of each file in
// blocks. The first bytes give the entries skipped and asked for, where the
// input is cut between the live file and the rotated copy, and whether a long
// line puts a block boundary inside the input. The entries found are those a
// plain reading of the lines, newest first, finds.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit_log/audit_log.hpp"
#include "scratch_dir.hpp"

namespace {

void plain_read(const std::string& content, std::vector<nlohmann::json>& out, uint64_t& skip, uint64_t n) {
    std::vector<std::string_view> lines;
    std::string_view rest = content;
    for (;;) {
        const auto nl = rest.find('\n');
        lines.push_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    for (auto it = lines.rbegin(); it != lines.rend() && out.size() < n; ++it) {
        const auto text = tavik::audit_entry_text(*it);
        if (!text) continue;
        auto value = nlohmann::json::parse(text->begin(), text->end(), nullptr, false);
        if (value.is_discarded()) continue;
        if (skip > 0) {
            --skip;
            continue;
        }
        out.push_back(std::move(value));
    }
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    if (size > 16384) return -1;
    const uint64_t offset = data[0] % 8;
    const uint64_t n = data[1] % 32;
    const size_t cut = std::min<size_t>(size - 4, size_t{data[2]} * 64);
    const uint8_t layout = data[3];
    const std::string input(reinterpret_cast<const char*>(data + 4), size - 4);

    std::string live = input.substr(0, cut);
    std::string rotated = input.substr(cut);
    if (layout & 1) {
        // A line of filler ahead of the last `layout` bytes of the live file puts
        // the reader's block boundary (100 KiB from the end) inside the input.
        const size_t tail = std::min<size_t>(live.size(), layout >> 1);
        const size_t block = 102400;
        if (tail + 2 < block) {
            std::string filler(block - tail - 2, 'f');
            live = live.substr(0, live.size() - tail) + "\n" + filler + "\n" + live.substr(live.size() - tail);
        }
    }
    static const std::string path = fuzz_support::scratch_dir() + "/audit.log";
    write_file(path, live);
    write_file(path + ".1", rotated);
    (void)::unlink((path + ".2").c_str());

    const auto entries = tavik::audit_read_entries(path, 2, offset, n);
    std::vector<nlohmann::json> expected;
    uint64_t skip = offset;
    if (!live.empty()) plain_read(live, expected, skip, n);
    if (!rotated.empty()) plain_read(rotated, expected, skip, n);
    if (entries.size() != expected.size()) std::abort();
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i] != expected[i]) std::abort();
    return 0;
}
