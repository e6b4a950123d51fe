// Subscribed payloads in every decoding mode, the debug preview, and the
// encoding of whatever value a payload decoded to.
#include <cstdint>
#include <string_view>
#include <vector>

#include "mqtt/payload.hpp"

using namespace tavik::mqtt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const SubscribeMode kModes[] = {
        {SubscribeMode::Kind::Json, ScalarType::String},      {SubscribeMode::Kind::BinaryHex, ScalarType::String},
        {SubscribeMode::Kind::Scalar, ScalarType::Bool},      {SubscribeMode::Kind::Scalar, ScalarType::I64},
        {SubscribeMode::Kind::Scalar, ScalarType::F64},       {SubscribeMode::Kind::Scalar, ScalarType::String},
    };
    const SubscribeMode& mode = kModes[data[0] % std::size(kModes)];
    // An exact-size heap copy, so reading one byte past the end is caught.
    std::vector<char> copy(data + 1, data + size);
    const std::string_view payload(copy.data(), copy.size());
    (void)payload_preview(payload);
    auto value = decode_payload(mode, payload);
    if (value) {
        (void)encode_payload(PayloadFormat::Json, *value);
        (void)encode_payload(PayloadFormat::Scalar, *value);
        if (mode.kind == SubscribeMode::Kind::BinaryHex && value->get<std::string>().size() != 2 * payload.size())
            __builtin_trap();
    }
    return 0;
}
