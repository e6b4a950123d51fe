#pragma once
// The GPIO character-device backend on the kernel's first line interface (the
// line-handle and line-event requests, present since Linux 4.8, so an older
// controller kernel serves it as well as a new one). Its calls of the kernel
// go through CdevKernel, so a test can stand in for the chips and see every
// request as the kernel would.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "gpio/line.hpp"

namespace tavik::gpio {

class CdevKernel {
public:
    virtual ~CdevKernel() = default;
    // Whether the path is a character device (a GPIO chip is one).
    virtual bool is_char_device(const std::string& path) = 0;
    // Opens a chip read-write and close-on-exec: its descriptor, or -1 with errno set.
    virtual int open(const std::string& path) = 0;
    // ioctl on a descriptor this kernel gave (a chip's or a requested line's):
    // -1 with errno set on failure.
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
};

// The real calls; a line's descriptor is read and polled as it is.
CdevKernel& system_kernel();
std::unique_ptr<Backend> cdev_backend(CdevKernel& kernel);

// An edge record as the kernel delivers it on a line-event descriptor: the
// 64-bit timestamp in nanoseconds, the 32-bit event id (1 rising, 2 falling)
// and 4 bytes of padding, in the machine's byte order. Nothing for an id that
// names neither edge.
inline constexpr std::size_t kEdgeRecordBytes = 16;
std::optional<EdgeEvent> parse_edge_record(std::span<const std::uint8_t, kEdgeRecordBytes> record);

}  // namespace tavik::gpio
