#include "netlink.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <foundation/unique_fd.hpp>

namespace wgiface {
namespace {

constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// How long to wait for the kernel's answer, and how many unrelated datagrams
// we read past before giving up.
constexpr int kAnswerTimeoutMs = 5000;
constexpr int kMaxForeignReplies = 16;
// The largest error number the kernel reports (its MAX_ERRNO).
constexpr int kMaxErrno = 4095;

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) { std::memcpy(&b[at], &v, 2); }
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); }

// Appends an attribute header with its payload, padded to four bytes; returns
// the header's offset.
std::size_t put_attr(std::vector<std::uint8_t>& b, std::uint16_t type, const void* data, std::size_t len) {
    std::size_t at = b.size();
    b.resize(at + align4(4 + len), 0);
    put16(b, at, static_cast<std::uint16_t>(4 + len));
    put16(b, at + 2, type);
    if (len != 0) std::memcpy(&b[at + 4], data, len);
    return at;
}

}  // namespace

std::vector<std::uint8_t> link_request(std::uint16_t type, std::uint16_t flags, std::uint32_t seq,
                                       const std::string& name) {
    std::vector<std::uint8_t> b(NLMSG_HDRLEN + sizeof(ifinfomsg), 0);
    put16(b, 4, type);
    put16(b, 6, flags);
    put32(b, 8, seq);
    // ifinfomsg stays zero: unspecified family, no index, no flags.
    put_attr(b, IFLA_IFNAME, name.c_str(), name.size() + 1);
    std::size_t nest = put_attr(b, IFLA_LINKINFO, nullptr, 0);
    static constexpr char kKind[] = "wireguard";
    put_attr(b, IFLA_INFO_KIND, kKind, sizeof kKind);
    put16(b, nest, static_cast<std::uint16_t>(b.size() - nest));
    put32(b, 0, static_cast<std::uint32_t>(b.size()));
    return b;
}

AckResult read_ack(const std::uint8_t* data, std::size_t len, std::uint32_t seq, std::uint32_t port,
                   int* error_number) {
    std::size_t at = 0;
    bool foreign = false;
    while (len - at >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        std::memcpy(&h, data + at, sizeof h);
        if (h.nlmsg_len < sizeof h || h.nlmsg_len > len - at) return AckResult::malformed;
        if (h.nlmsg_seq != seq || h.nlmsg_pid != port) {
            foreign = true;
        } else if (h.nlmsg_type == NLMSG_ERROR) {
            if (h.nlmsg_len < NLMSG_HDRLEN + sizeof(nlmsgerr)) return AckResult::malformed;
            nlmsgerr e;
            std::memcpy(&e, data + at + NLMSG_HDRLEN, sizeof e);
            if (e.error == 0) return AckResult::ok;
            // The kernel answers -errno. Anything else (INT_MIN among it, whose
            // negation overflows) would reach the caller as no error number at all.
            if (e.error < -kMaxErrno || e.error > 0) return AckResult::malformed;
            *error_number = -e.error;
            return AckResult::error;
        } else {
            return AckResult::malformed;
        }
        at += align4(h.nlmsg_len);
        if (at >= len) break;
    }
    return foreign ? AckResult::not_ours : AckResult::malformed;
}

int link_call(std::uint16_t type, std::uint16_t flags, const std::string& name) {
    auto fail = [](int e) {
        errno = e;
        return -e;
    };
    if (name.size() >= kIfNameSize) return fail(ENAMETOOLONG);
    tavik::UniqueFd sock{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
    if (sock.get() < 0) return fail(errno);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) return fail(errno);
    socklen_t alen = sizeof local;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &alen) < 0) return fail(errno);

    auto seq = static_cast<std::uint32_t>(std::time(nullptr));
    auto request = link_request(type, flags, seq, name);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
        0)
        return fail(errno);

    std::vector<std::uint8_t> answer(8192);
    for (int i = 0; i < kMaxForeignReplies; ++i) {
        pollfd p{sock.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, kAnswerTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return fail(errno);
        if (ready == 0) return fail(ETIMEDOUT);
        ssize_t n = ::recv(sock.get(), answer.data(), answer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        int error_number = 0;
        switch (read_ack(answer.data(), static_cast<std::size_t>(n), seq, local.nl_pid, &error_number)) {
        case AckResult::ok: return 0;
        case AckResult::error: return fail(error_number);
        case AckResult::malformed: return fail(EPROTO);
        case AckResult::not_ours: break;
        }
    }
    return fail(EPROTO);
}

}  // namespace wgiface
