#pragma once
// Which expansion card is fitted, read once at start-up from the card's EEPROM
// on I2C bus 0 (7-bit address 0x50).
#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace tavik {

enum class CardType {
    Korvel = 1,  // Korvel I/O card
    Rs485 = 2,   // 2-port RS-485 card: nothing to start
    Pelmo = 3,
    Dali = 4,
    Unsupported,  // readable header, unknown type pair
    Unreadable,   // a read failed or the header version is unknown
};

// Reads length bytes from offset of the EEPROM at 0x50 behind the I2C bus
// device: one combined transfer (offset write, then read). Gives the
// transfer's result or "Failed to open: {}" / "Failed to read I2C: {}".
//
// When the device path names a regular file (tests, fake trees under
// TAVIK_ROOT), the file's bytes are the EEPROM: an empty file is a bus with
// nothing at 0x50 (ENXIO), a file too short for the read a bus error (EIO).
Result<int> i2c_eeprom(const std::string& device_path, uint8_t offset, uint8_t* buffer, uint16_t length);

// The card type decided from the header bytes (version, type, type-valid);
// error text when the header version is unknown.
Result<CardType> card_type_from_header(uint8_t version, uint8_t type, uint8_t type_valid);

// Reads the EEPROM on "/dev/i2c-0" (through sys_path), prints the console
// lines of the outcome and gives it. Never fails.
CardType detect_expansion_card();

}  // namespace tavik
