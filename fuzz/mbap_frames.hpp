#pragma once
// Modbus TCP framing as the protocol document gives it, apart from the codec
// under test: the request frames a client's stream holds, and the check that a
// server's answers are whole frames answering them in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace fuzz_support {

struct MbapFrame {
    uint16_t transaction;
    uint8_t unit;
};

// The request frames of the stream, up to the first that is not one (protocol
// 0, length 2..254, all of it there).
inline std::vector<MbapFrame> mbap_requests(std::span<const uint8_t> s) {
    std::vector<MbapFrame> out;
    while (s.size() >= 7) {
        const size_t length = size_t(s[4]) << 8 | s[5];
        if (s[2] != 0 || s[3] != 0 || length < 2 || length > 254 || s.size() < 6 + length) break;
        out.push_back({static_cast<uint16_t>(s[0] << 8 | s[1]), s[6]});
        s = s.subspan(6 + length);
    }
    return out;
}

// Aborts unless `answers` is whole frames, each with the identifiers of the
// request at its place.
inline void check_mbap_answers(std::span<const uint8_t> answers, const std::vector<MbapFrame>& asked) {
    size_t k = 0;
    while (!answers.empty()) {
        if (answers.size() < 8 || k >= asked.size()) std::abort();
        const size_t length = size_t(answers[4]) << 8 | answers[5];
        if (answers[2] != 0 || answers[3] != 0 || length < 2 || answers.size() < 6 + length) std::abort();
        if ((answers[0] << 8 | answers[1]) != asked[k].transaction || answers[6] != asked[k].unit) std::abort();
        answers = answers.subspan(6 + length);
        ++k;
    }
}

}  // namespace fuzz_support
