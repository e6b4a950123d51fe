#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/os_error.hpp"
#include "serial/serial_port.hpp"

using namespace tavik::serial;
using namespace std::chrono;

namespace {

// A pseudo-terminal pair: the program under test opens the slave by its path,
// the test plays the device on the master side.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
    Pty() {
        char name[128] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty failed";
        path = name;
    }
    ~Pty() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
    void device_writes(const std::vector<uint8_t>& bytes) const {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads what the device side received, waiting up to 1 s for the first bytes.
    std::vector<uint8_t> device_reads(std::size_t want) const {
        std::vector<uint8_t> out;
        for (int round = 0; round < 50 && out.size() < want; ++round) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            uint8_t buf[256];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
};

SerialPort open_ok(const std::string& path, const SerialSettings& s = {}) {
    auto port = SerialPort::open(path, s);
    EXPECT_TRUE(port.ok()) << (port.ok() ? "" : port.error().text);
    return port.ok() ? std::move(port.value()) : SerialPort{};
}

// Reads until `want` bytes arrived or a read fails.
std::vector<uint8_t> read_n(SerialPort& port, std::size_t want) {
    std::vector<uint8_t> out;
    for (int round = 0; round < 50 && out.size() < want; ++round) {
        uint8_t buf[64];
        auto n = port.read_some(buf, 100);
        if (!n) break;
        out.insert(out.end(), buf, buf + *n);
    }
    return out;
}

}  // namespace

TEST(SerialPort, MovesBytesBothWays) {
    Pty pty;
    auto port = open_ok(pty.path);
    ASSERT_TRUE(port.is_open());
    EXPECT_EQ(port.path(), pty.path);

    std::vector<uint8_t> frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    ASSERT_TRUE(port.write_all(frame).ok());
    ASSERT_TRUE(port.drain().ok());
    EXPECT_EQ(pty.device_reads(frame.size()), frame);

    // Raw mode: bytes that a terminal would interpret (CR, ^C, ^D, XON/XOFF, 0xFF) pass untouched.
    std::vector<uint8_t> raw{0x0D, 0x03, 0x04, 0x11, 0x13, 0xFF, 0x00, 0x0A};
    pty.device_writes(raw);
    EXPECT_EQ(read_n(port, raw.size()), raw);
}

TEST(SerialPort, ReadGivesWhatArrivedAndTimesOutWhenIdle) {
    Pty pty;
    auto port = open_ok(pty.path);

    uint8_t buf[16];
    auto start = steady_clock::now();
    auto idle = port.read_some(buf, 40);
    auto waited = steady_clock::now() - start;
    ASSERT_FALSE(idle.ok());
    EXPECT_EQ(idle.error().kind, SerialErrorKind::TimedOut);
    EXPECT_EQ(idle.error().text, "Operation timed out");
    EXPECT_GE(waited, milliseconds(39));
    EXPECT_LT(waited, milliseconds(1000));

    // A zero time-out only looks.
    auto look = port.read_some(buf, 0);
    ASSERT_FALSE(look.ok());
    EXPECT_EQ(look.error().kind, SerialErrorKind::TimedOut);

    // Fewer bytes than asked for come back as they are, without waiting for more.
    pty.device_writes({0xAA, 0xBB, 0xCC});
    EXPECT_EQ(read_n(port, 3), (std::vector<uint8_t>{0xAA, 0xBB, 0xCC}));

    // A buffer smaller than what arrived takes its size; the rest waits.
    pty.device_writes({1, 2, 3, 4, 5});
    uint8_t two[2];
    std::vector<uint8_t> got;
    for (int i = 0; i < 20 && got.size() < 5; ++i) {
        auto n = port.read_some(two, 100);
        ASSERT_TRUE(n.ok());
        ASSERT_LE(*n, 2u);
        got.insert(got.end(), two, two + *n);
    }
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST(SerialPort, HangUpIsAnErrorNotATimeOut) {
    Pty pty;
    auto port = open_ok(pty.path);
    ::close(pty.master);
    pty.master = -1;
    uint8_t buf[8];
    auto start = steady_clock::now();
    auto r = port.read_some(buf, 2000);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().kind, SerialErrorKind::TimedOut) << r.error().text;
    EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
}

TEST(SerialPort, FlushInputDiscardsPendingBytes) {
    Pty pty;
    auto port = open_ok(pty.path);
    pty.device_writes({0x11, 0x22, 0x33});
    // Wait until the bytes have reached the line discipline before discarding them.
    pollfd p{port.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    ASSERT_TRUE(port.flush_input().ok());
    uint8_t buf[8];
    auto r = port.read_some(buf, 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, SerialErrorKind::TimedOut);
}

TEST(SerialPort, OpenRefusesWhatIsNotATerminal) {
    struct Case {
        const char* path;
        int errnum;
        const char* text;
    };
    const Case cases[] = {
        {"/dev/null", ENOTTY, "Inappropriate ioctl for device (os error 25)"},
        {"/nonexistent/ttyS9", ENOENT, "No such file or directory (os error 2)"},
        {"/tmp", EISDIR, "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        auto port = SerialPort::open(c.path, {});
        ASSERT_FALSE(port.ok()) << c.path;
        EXPECT_EQ(port.error().kind, SerialErrorKind::Os) << c.path;
        EXPECT_EQ(port.error().errnum, c.errnum) << c.path;
        EXPECT_EQ(port.error().text, c.text) << c.path;
    }
}

TEST(SerialPort, RefusesImpossibleSettingsBeforeTouchingTheLine) {
    Pty pty;
    struct Case {
        SerialSettings settings;
        const char* text;
    };
    const Case cases[] = {
        {{.baud_rate = 0}, "baud rate 0 is not a line speed"},
        {{.data_bits = 4}, "data bits must be 5 to 8, not 4"},
        {{.data_bits = 9}, "data bits must be 5 to 8, not 9"},
        {{.stop_bits = 0}, "stop bits must be 1 or 2, not 0"},
        {{.stop_bits = 3}, "stop bits must be 1 or 2, not 3"},
    };
    for (const auto& c : cases) {
        auto port = SerialPort::open(pty.path, c.settings);
        ASSERT_FALSE(port.ok()) << c.text;
        EXPECT_EQ(port.error().kind, SerialErrorKind::InvalidSettings);
        EXPECT_EQ(port.error().text, c.text);
    }
}

TEST(SerialPort, SetsRawModeSpeedAndFlowControl) {
    Pty pty;
    const uint32_t rates[] = {300, 2400, 9600, 19200, 115200};
    for (uint32_t baud : rates) {
        auto port = open_ok(pty.path, {.baud_rate = baud, .stop_bits = 2, .hardware_flow_control = true});
        auto rb = port.read_back();
        ASSERT_TRUE(rb.baud_rate.has_value()) << baud;
        EXPECT_EQ(*rb.baud_rate, baud);
        EXPECT_EQ(rb.stop_bits, 2);

        termios t{};
        ASSERT_EQ(::tcgetattr(port.native_handle(), &t), 0);
        EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
        EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | ICRNL));
        EXPECT_FALSE(t.c_oflag & OPOST);
        EXPECT_TRUE(t.c_cflag & CLOCAL);
        EXPECT_TRUE(t.c_cflag & CRTSCTS);
    }
    auto plain = open_ok(pty.path, {.baud_rate = 9600});
    termios t{};
    ASSERT_EQ(::tcgetattr(plain.native_handle(), &t), 0);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    EXPECT_EQ(plain.read_back().stop_bits, 1);
}

TEST(SerialPort, SetsRatesWithoutAConstant) {
    Pty pty;
    for (uint32_t baud : {250000u, 31250u, 12345u}) {
        auto port = SerialPort::open(pty.path, {.baud_rate = baud});
        if (!port.ok() && port.error().errnum == ENOSYS) GTEST_SKIP() << "no termios2 here (user-mode emulator)";
        ASSERT_TRUE(port.ok()) << port.error().text;
        EXPECT_EQ(port->read_back().baud_rate, baud);
    }
}

TEST(SerialPort, ReadBackShowsWhatTheDriverKept) {
    // A pseudo-terminal forces 8 data bits without parity whatever is asked;
    // the read-back must report the line as it is, not as requested.
    Pty pty;
    auto port = open_ok(pty.path, {.baud_rate = 19200, .data_bits = 7, .parity = Parity::Even});
    auto rb = port.read_back();
    termios t{};
    ASSERT_EQ(::tcgetattr(port.native_handle(), &t), 0);
    uint8_t expect_bits = (t.c_cflag & CSIZE) == CS7 ? 7 : 8;
    EXPECT_EQ(rb.data_bits, expect_bits);
    EXPECT_EQ(rb.parity, (t.c_cflag & PARENB) ? Parity::Even : Parity::None);
    EXPECT_EQ(rb.baud_rate, 19200u);
}

TEST(SerialPort, ReleaseHandsTheDescriptorOver) {
    Pty pty;
    auto port = open_ok(pty.path);
    int fd = port.release();
    EXPECT_FALSE(port.is_open());
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    ::close(fd);

    uint8_t buf[1];
    auto r = port.read_some(buf, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().errnum, EBADF);
}

namespace {
// Opens the path from a child process that has given up root (TIOCEXCL does not
// hold against root); answers the child's open error number, 0 when it opened.
int errno_of_unprivileged_open(const std::string& path) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(200);
        auto r = SerialPort::open(path, {});
        ::_exit(r.ok() ? 0 : (r.error().errnum & 0x7f));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

TEST(SerialPort, ExclusiveOpenKeepsOthersOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
    Pty exclusive_line, shared_line;
    ASSERT_EQ(::fchmod(exclusive_line.slave, 0666), 0);
    ASSERT_EQ(::fchmod(shared_line.slave, 0666), 0);
    auto first = open_ok(exclusive_line.path);
    auto shared = open_ok(shared_line.path, {.exclusive = false});
    int busy = errno_of_unprivileged_open(exclusive_line.path);
    if (busy == 200) GTEST_SKIP() << "cannot change user here";
    EXPECT_EQ(busy, EBUSY);
    EXPECT_EQ(errno_of_unprivileged_open(shared_line.path), 0);
    // The text the test request looks for when it reports a busy line.
    EXPECT_NE(tavik::os_error_text(EBUSY).find("resource busy"), std::string::npos);
}

TEST(SerialSettings, SpellingsAndSettingNumbers) {
    EXPECT_EQ(parity_from_spelling("none"), Parity::None);
    EXPECT_EQ(parity_from_spelling("even"), Parity::Even);
    EXPECT_EQ(parity_from_spelling("odd"), Parity::Odd);
    for (const char* bad : {"None", "EVEN", " odd", "", "mark"}) EXPECT_FALSE(parity_from_spelling(bad)) << bad;
    EXPECT_EQ(parity_spelling(Parity::Odd), "odd");

    const std::pair<std::optional<uint8_t>, uint8_t> data[] = {
        {std::nullopt, 8}, {0, 8}, {4, 8}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 8}, {255, 8}};
    for (auto [in, out] : data) EXPECT_EQ(data_bits_from_setting(in), out);
    const std::pair<std::optional<uint8_t>, uint8_t> stop[] = {
        {std::nullopt, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 1}, {255, 1}};
    for (auto [in, out] : stop) EXPECT_EQ(stop_bits_from_setting(in), out);
}
