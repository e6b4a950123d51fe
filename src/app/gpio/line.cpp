/*
 * Takes a GPIO line in two steps, lookup then request, and words a failed lookup for the caller.
 */
#include "gpio/line.hpp"

#include <fmt/format.h>

namespace tavik::gpio {

std::string open_error_text(const OpenError& e, std::string_view prefix) {
    switch (e.kind) {
        case OpenError::Kind::ListChips: return fmt::format("{}Failed to get chip iterator {}", prefix, e.text);
        case OpenError::Kind::OpenDuringSearch: return fmt::format("{}Failed to open the chip: {}", prefix, e.text);
        case OpenError::Kind::NotFound: return fmt::format("{}Failed to find the chip: {}", prefix, e.text);
        case OpenError::Kind::Reopen: return fmt::format("{}Failed to open chip, {}", prefix, e.text);
        // Leaves the switch for the bare return below, so a bad offset carries no prefix: just
        // "Invalid argument (os error 22)", for instance.
        case OpenError::Kind::Offset: break;
    }
    return e.text;
}

Result<std::unique_ptr<Line>> take_line(Backend& backend, LineId id, Request how, const char* consumer,
                                        std::string_view prefix) {
    auto chip_line = backend.open_line(id.chip, id.offset);
    if (!chip_line) return err(open_error_text(chip_line.error(), prefix));
    // A request error, such as a busy line, passes through unprefixed; the ChipLine dies on
    // return, so the Line must not depend on it.
    return (*chip_line)->request(how, consumer);
}

}  // namespace tavik::gpio
