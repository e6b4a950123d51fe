// Datagrams a BACnet client receives while it waits for a device's answer:
// the object list, the property values of a ReadPropertyMultiple, a write's
// acknowledgement, and everything else the network sends meanwhile (I-Am
// announcements recorded as found devices, strays printed). The client
// listens on loopback; the datagrams come from a device socket beside it.
// The first byte picks what is awaited and whether the device sits behind a
// router (network 5, MAC 10.0.0.9:47808); the second is the invoke ID; then
// each datagram is its length (one byte) and its bytes.
// An answer is given only for the awaited kind, and the found list stays
// within its bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <variant>

#include "bacnet/client.hpp"
#include "loopback.hpp"
#include "quiet_model.hpp"

using namespace tavik;
using namespace tavik::bacnet;

namespace {

int loopback_socket(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = fuzz_support::loopback_address(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    return fd;
}

struct World {
    std::unique_ptr<Client> client;
    int device = -1;
    sockaddr_in to{};
};

World& world() {
    static World* w = [] {
        auto* made = new World;
        // A free port for the client: the system's choice, given back at once.
        const int probe = loopback_socket(0);
        const uint16_t port = fuzz_support::bound_port(probe);
        ::close(probe);
        ClientOptions options;
        options.bind_address = "127.0.0.1";
        options.broadcast_address = "127.0.0.1";
        options.port = port;
        auto client = Client::open({}, options);
        if (!client) std::abort();
        made->client = std::move(*client);
        made->device = loopback_socket(0);
        made->to.sin_family = AF_INET;
        made->to.sin_port = htons(port);
        made->to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return made;
    }();
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::start_quiet_model();
    (void)world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    if (size > 16384) return -1;
    World& w = world();
    const ReceiveMode mode = data[0] % 3 == 0   ? ReceiveMode::ObjectList
                             : data[0] % 3 == 1 ? ReceiveMode::PropertyValues
                                                : ReceiveMode::WriteAck;
    DeviceAddress from;
    from.udp_ip = std::array<uint8_t, 4>{127, 0, 0, 1};
    if (data[0] & 0x80) {
        from.network = 5;
        from.source_address = std::array<uint8_t, 4>{10, 0, 0, 9};
        from.source_port = 47808;
    }
    const uint8_t invoke = data[1];
    size_t sent = 0;
    for (size_t at = 2; at < size;) {
        const size_t n = std::min<size_t>(data[at], size - at - 1);
        (void)::sendto(w.device, data + at + 1, n, 0, reinterpret_cast<const sockaddr*>(&w.to), sizeof w.to);
        at += 1 + n;
        ++sent;
    }
    // Every datagram is read: each call ends at an answer or after 1 ms of quiet.
    for (size_t calls = 0; calls <= sent; ++calls) {
        const ReceiveResult r = w.client->receive(mode, std::chrono::milliseconds(1), invoke, from);
        if (std::holds_alternative<ReceiveNothing>(r)) break;
        if (std::holds_alternative<ReceiveAcknowledged>(r) && mode != ReceiveMode::WriteAck) std::abort();
        if (std::holds_alternative<std::vector<bacnet_codec::ObjectId>>(r) && mode != ReceiveMode::ObjectList)
            std::abort();
        if (const auto* values = std::get_if<json::Value>(&r)) {
            if (mode != ReceiveMode::PropertyValues) std::abort();
            (void)values->dump();
        }
    }
    if (w.client->found_recorded() > kMaxFoundDevices) std::abort();
    return 0;
}
