// The M-Bus application-layer decoder on any payload (from the CI field on),
// alone and with a wireless link identity, and the merge of its page.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mbus/decode.hpp"

using namespace tavik::mbus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> payload(data, size);
    if (auto page = mbus_decode_records(payload)) (void)mbus_merge_pages({*page, *page}).values.dump();
    MbusLinkIdentity link{"12345678", "ABC", 1, 7};
    if (auto page = mbus_decode_records(payload, link)) (void)mbus_merge_pages({*page}).raw.dump();
    return 0;
}
