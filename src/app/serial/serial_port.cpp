/*
 * Opens, configures and moves bytes over a terminal device, with time limits kept by poll on a
 * non-blocking descriptor. open makes the descriptor, applies the settings and empties the queues
 * before handing out a port. Reads and writes try the system call first and wait only when it
 * would block, so a zero timeout still moves what is ready. A SerialPort owns its descriptor, with
 * -1 meaning none, and operations on a port without one fail with EBADF.
 */
#include "serial/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "common/os_error.hpp"
#include "serial/serial_baud.hpp"

namespace tavik::serial {

namespace {

using Clock = std::chrono::steady_clock;

SerialError os_error(int errnum) {
    return SerialError{SerialErrorKind::Os, errnum, os_error_text(errnum)};
}
SerialError timed_out() { return SerialError{SerialErrorKind::TimedOut, ETIMEDOUT, "Operation timed out"}; }
SerialError end_of_input() { return SerialError{SerialErrorKind::EndOfInput, 0, "the port went away"}; }
SerialError invalid(std::string text) {
    return SerialError{SerialErrorKind::InvalidSettings, EINVAL, std::move(text)};
}

struct Speed {
    uint32_t baud;
    speed_t code;
};
// Speeds that have a termios constant. Any other rate goes through set_custom_baud.
constexpr Speed standard_speeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

std::optional<speed_t> speed_code(uint32_t baud) {
    for (const auto& s : standard_speeds)
        if (s.baud == baud) return s.code;
    return std::nullopt;
}
std::optional<uint32_t> speed_baud(speed_t code) {
    for (const auto& s : standard_speeds)
        if (s.code == code) return s.baud;
    return std::nullopt;
}

// Milliseconds left until the deadline, rounded up so poll never wakes early.
int remaining_ms(Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    // Zero makes poll look once without waiting, whereas a negative number would make it wait for
    // ever.
    if (left <= Clock::duration::zero()) return 0;
    // 0.4 ms left becomes 1, not 0, which would turn the last wait into a busy loop.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, 0x7fffffff));
}

}  // namespace

std::string_view parity_spelling(Parity parity) {
    // The enum value is the index into the spellings, so both must keep the same order;
    // parity_from_spelling relies on it too.
    return parity_spellings[static_cast<std::size_t>(parity)];
}

std::optional<Parity> parity_from_spelling(std::string_view text) {
    for (std::size_t i = 0; i < parity_spellings.size(); ++i)
        if (parity_spellings[i] == text) return static_cast<Parity>(i);
    return std::nullopt;
}

// Lenient on purpose of defaults: 5, 6 and 7 are kept, while an absent value or one such as 9
// becomes 8.
uint8_t data_bits_from_setting(std::optional<uint8_t> data_bits) {
    if (data_bits && *data_bits >= 5 && *data_bits <= 7) return *data_bits;
    return 8;
}

uint8_t stop_bits_from_setting(std::optional<uint8_t> stop_bits) {
    // An absent optional compares unequal to 2 and so gives 1.
    return stop_bits == 2 ? 2 : 1;
}

// Data and stop bits are brought into the range apply accepts. The baud rate passes unchanged, so
// a 0 is still refused there.
SerialSettings settings_from_record(uint32_t baud_rate, uint8_t data_bits, uint8_t stop_bits, Parity parity) {
    SerialSettings s;
    s.baud_rate = baud_rate;
    s.data_bits = data_bits_from_setting(data_bits);
    s.stop_bits = stop_bits_from_setting(stop_bits);
    s.parity = parity;
    s.hardware_flow_control = false;
    return s;
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far would leak if it were overwritten without this.
        close();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

SerialPort::~SerialPort() { close(); }

void SerialPort::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Hands the descriptor to the caller, who must close it; the port no longer will.
int SerialPort::release() { return std::exchange(fd_, -1); }

Result<SerialPort, SerialError> SerialPort::open(const std::string& path,
                                                 const SerialSettings& settings) {
    // O_NONBLOCK keeps open from waiting for carrier on modem lines and lets
    // reads and writes wait through poll with their own time limits.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Err{os_error(errno)};
    // Owned from here on, so each early return below closes the descriptor.
    SerialPort port(fd, path);
    if (!::isatty(fd)) return Err{os_error(ENOTTY)};
    if (settings.exclusive && ::ioctl(fd, TIOCEXCL) != 0) return Err{os_error(errno)};
    if (auto applied = port.apply(settings); !applied) return Err{applied.error()};
    // Drops bytes that came in before the new settings were in force.
    if (::tcflush(fd, TCIOFLUSH) != 0) return Err{os_error(errno)};
    return port;
}

// Checks the settings before touching the line, so an invalid value leaves it as it was.
Result<void, SerialError> SerialPort::apply(const SerialSettings& s) {
    if (fd_ < 0) return Err{os_error(EBADF)};
    if (s.baud_rate == 0) return Err{invalid("baud rate 0 is not a line speed")};
    if (s.data_bits < 5 || s.data_bits > 8)
        return Err{invalid("data bits must be 5 to 8, not " + std::to_string(s.data_bits))};
    if (s.stop_bits != 1 && s.stop_bits != 2)
        return Err{invalid("stop bits must be 1 or 2, not " + std::to_string(s.stop_bits))};

    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return Err{os_error(errno)};
    ::cfmakeraw(&t);
    // CLOCAL ignores the modem control lines and CREAD turns the receiver on.
    t.c_cflag |= CLOCAL | CREAD;
    // Old framing bits are cleared first, because the lines below only add bits and CSIZE is a
    // field of several.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
    constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    // The range check above keeps the index within 0 to 3: 7 data bits pick sizes[2], CS7.
    t.c_cflag |= sizes[s.data_bits - 5];
    if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
    // PARENB alone means even parity; PARODD turns it into odd.
    if (s.parity != Parity::None) t.c_cflag |= PARENB;
    if (s.parity == Parity::Odd) t.c_cflag |= PARODD;
    if (s.hardware_flow_control) t.c_cflag |= CRTSCTS;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // VMIN 1 makes a read of an idle line fail with EAGAIN (the descriptor is
    // non-blocking) so that a read of 0 bytes can only mean a hang-up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    auto code = speed_code(s.baud_rate);
    if (code) {
        ::cfsetispeed(&t, *code);
        ::cfsetospeed(&t, *code);
    }
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) return Err{os_error(errno)};
    // Must follow tcsetattr: the custom speed is set on top of the settings the line then holds,
    // and an earlier call would have its speed overwritten. If it fails, the new framing is
    // already in force.
    if (!code) {
        if (int e = detail::set_custom_baud(fd_, s.baud_rate); e != 0) return Err{os_error(e)};
    }
    return {};
}

// Asks the line what it really uses. Without a descriptor or when tcgetattr fails, the result is
// returned with its initial values.
SerialReadBack SerialPort::read_back() const {
    SerialReadBack rb;
    termios t{};
    if (fd_ < 0 || ::tcgetattr(fd_, &t) != 0) return rb;
    switch (t.c_cflag & CSIZE) {
        case CS5: rb.data_bits = 5; break;
        case CS6: rb.data_bits = 6; break;
        case CS7: rb.data_bits = 7; break;
        default: rb.data_bits = 8; break;
    }
    rb.stop_bits = (t.c_cflag & CSTOPB) ? 2 : 1;
    rb.parity = !(t.c_cflag & PARENB) ? Parity::None : (t.c_cflag & PARODD) ? Parity::Odd : Parity::Even;
    // The numeric speed comes first because a custom rate has no entry in the table; the speed
    // code is the second choice.
    rb.baud_rate = detail::read_baud(fd_);
    if (!rb.baud_rate) rb.baud_rate = speed_baud(::cfgetospeed(&t));
    return rb;
}

// Returns as soon as some bytes are there, without trying to fill the buffer. An empty buffer
// gives 0 at once.
Result<std::size_t, SerialError> SerialPort::read_some(std::span<uint8_t> buffer, uint32_t timeout_ms) {
    if (fd_ < 0) return Err{os_error(EBADF)};
    if (buffer.empty()) return std::size_t{0};
    // Fixed once before the loop, so interrupted or repeated waits do not extend the time limit.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) return Err{end_of_input()};
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Err{os_error(errno)};
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r < 0) {
            if (errno == EINTR) continue;
            return Err{os_error(errno)};
        }
        // Readiness, hang-up and error all go back to read, which tells them apart.
        if (r == 0) return Err{timed_out()};
    }
}

// The time limit covers the whole buffer, not one write. After an error or a timeout some of the
// bytes may already have been taken by the driver.
Result<void, SerialError> SerialPort::write_all(std::span<const uint8_t> bytes, uint32_t timeout_ms) {
    if (fd_ < 0) return Err{os_error(EBADF)};
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            // The driver may take part of the bytes: after 3 of 10, the next round offers the
            // remaining 7.
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Err{os_error(errno)};
        pollfd p{fd_, POLLOUT, 0};
        int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r < 0) {
            if (errno == EINTR) continue;
            return Err{os_error(errno)};
        }
        if (r == 0) return Err{timed_out()};
        // A hang-up can come together with the error bit, so it is tested first and reported as
        // the port going away.
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            if (p.revents & POLLHUP) return Err{end_of_input()};
            return Err{os_error(EIO)};
        }
    }
    return {};
}

// Waits until the queued output has been sent; a signal only restarts the wait.
Result<void, SerialError> SerialPort::drain() {
    if (fd_ < 0) return Err{os_error(EBADF)};
    while (::tcdrain(fd_) != 0) {
        if (errno != EINTR) return Err{os_error(errno)};
    }
    return {};
}

// Empties the receive queue and leaves output still waiting to be sent.
Result<void, SerialError> SerialPort::flush_input() {
    if (fd_ < 0) return Err{os_error(EBADF)};
    if (::tcflush(fd_, TCIFLUSH) != 0) return Err{os_error(errno)};
    return {};
}

}  // namespace tavik::serial
