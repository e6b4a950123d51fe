// MBAP frames as the TCP server and the gateways receive them (a stream cut
// into segments by the input's first byte) and as a TCP client judges an
// answer to its request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "modbus_core/pdu.hpp"
#include "modbus_core/tcp.hpp"
#include "modbus_net/mbap_stream.hpp"

using namespace tavik::modbus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::size_t segment = data[0] % 16 + 1;
    const std::span<const uint8_t> bytes(data + 1, size - 1);

    // Server and gateway side.
    MbapAssembler assembler;
    bool stop = false;
    for (std::size_t at = 0; at < bytes.size() && !stop; at += segment) {
        const std::size_t n = std::min(segment, bytes.size() - at);
        assembler.feed(bytes.data() + at, n);
        for (;;) {
            StreamRead r = assembler.next();
            if (r.kind == StreamRead::Kind::NeedMore) break;
            if (r.kind != StreamRead::Kind::Frame) {
                stop = true;
                break;
            }
            if (r.frame.pdu.empty() || r.frame.pdu.size() > max_pdu_size) std::abort();
            const RequestParse parsed = parse_request_pdu(r.frame.pdu);
            (void)describe_request_pdu(r.frame.pdu);
            Response answer = parsed.status == RequestParse::Status::Ok
                                  ? make_exception_response(parsed.function, ExceptionCode::ServerDeviceBusy)
                                  : make_exception_response(parsed.function, ExceptionCode::IllegalFunction);
            if (response_frame(r.frame.header, answer).size() > max_tcp_frame_size) std::abort();
        }
    }

    // Client side: an answer to a read of ten holding registers, transaction 1, unit 1.
    const FrameVerdict v = check_tcp_frame(bytes);
    if (v.complete()) {
        if (v.length > bytes.size() || v.length > max_tcp_frame_size) std::abort();
        const auto frame = bytes.first(v.length);
        const MbapHeader header = read_mbap_header(frame);
        if (check_tcp_response_header(header, 1, 1)) {
            const Request request = *make_read_request(FunctionCode::ReadHoldingRegisters, 0, 10);
            (void)parse_response_pdu(request, tcp_pdu(frame));
        }
    }
    return 0;
}
