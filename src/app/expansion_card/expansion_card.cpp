#include "expansion_card/expansion_card.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/file_util.hpp"
#include "common/os_error.hpp"
#include "common/sys_path.hpp"

namespace tavik {
namespace {

constexpr uint16_t kEepromAddress = 0x50;
constexpr int kBus = 0;

std::string i2c_error(int errnum) {
    const char* name = ::strerrorname_np(errnum);
    return fmt::format("Failed to read I2C: {}: {}", name ? name : std::to_string(errnum), ::strerror(errnum));
}

// Stand-in for the bus on fake trees: the file holds the EEPROM's bytes.
int read_fake_eeprom(int fd, uint8_t offset, uint8_t* buffer, uint16_t length, off_t file_size) {
    if (file_size == 0) {
        errno = ENXIO;
        return -1;
    }
    if (file_size < static_cast<off_t>(offset) + length) {
        errno = EIO;
        return -1;
    }
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 2;  // the kernel answers I2C_RDWR with the number of messages done
}

int read_bus(int fd, uint8_t offset, uint8_t* buffer, uint16_t length) {
    uint8_t word = offset;
    i2c_msg msgs[2] = {
        {kEepromAddress, 0, 1, &word},
        {kEepromAddress, I2C_M_RD, length, buffer},
    };
    i2c_rdwr_ioctl_data data{msgs, 2};
    int rc;
    do {
        rc = ::ioctl(fd, I2C_RDWR, &data);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

}  // namespace

Result<int> i2c_eeprom(const std::string& device_path, uint8_t offset, uint8_t* buffer, uint16_t length) {
    int fd = ::open(device_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return err("Failed to open: " + last_os_error());
    int rc;
    // By type alone: a stand-in file dated past 2038 is still read as one.
    if (const auto st = file_type_size(fd); st && S_ISREG(st->type)) {
        rc = read_fake_eeprom(fd, offset, buffer, length, static_cast<off_t>(st->size));
    } else {
        rc = read_bus(fd, offset, buffer, length);
    }
    int saved = errno;
    ::close(fd);
    if (rc < 0) return err(i2c_error(saved));
    return rc;
}

Result<CardType> card_type_from_header(uint8_t version, uint8_t type, uint8_t type_valid) {
    if (version != 1) return err(fmt::format("Header version: {} is unknown", version));
    if (type_valid != 1 || type < 1 || type > 4) return CardType::Unsupported;
    return static_cast<CardType>(type);
}

CardType detect_expansion_card() {
    const std::string device = sys_path(fmt::format("/dev/i2c-{}", kBus));
    uint8_t header[16] = {};
    uint8_t tail[6] = {};
    Result<CardType> outcome = err(std::string());
    if (auto r = i2c_eeprom(device, 0, header, sizeof header); !r) {
        outcome = err(r.error());
    } else if (auto t = i2c_eeprom(device, 250, tail, sizeof tail); !t) {
        outcome = err(t.error());
    } else {
        outcome = card_type_from_header(header[0], header[1], header[2]);
    }
    if (!outcome) {
        console_out(fmt::format("[app] Unable to read type of expansion card: {}\n", outcome.error()));
        return CardType::Unreadable;
    }
    if (*outcome == CardType::Unsupported) console_out("[app] Unsupported expansion card type detected\n");
    if (*outcome == CardType::Rs485) console_out("[app] Detected 2-Port RS-485 Card\n");
    return *outcome;
}

}  // namespace tavik
