#include "mbus/poll.hpp"

#include <algorithm>

#include "foundation/hex.hpp"

namespace tavik::mbus {

namespace {

MbusPollError poll_error(MbusPollError::Kind kind, std::string text = {}) { return {kind, std::move(text)}; }

}  // namespace

Result<MbusReading, MbusPollError> mbus_poll_meter(MbusTransport& t, const MbusPollTarget& target, Duration window) {
    using Kind = MbusPollError::Kind;
    uint8_t address;
    if (target.primary_address) {
        mbus_snd_nke(t, *target.primary_address, window);
        address = *target.primary_address;
    } else {
        mbus_snd_nke(t, kNetworkAddress, window);
        auto select = mbus_select_frame(target.id_mask, target.manufacturer.value_or(0xFFFF));
        if (!select) return Err{poll_error(Kind::SelectFailed)};
        bool selected = false;
        for (int attempt = 0; attempt < 3 && !selected; ++attempt) {
            if (!mbus_line_send(t, *select)) return Err{poll_error(Kind::BadReply)};
            auto reply = mbus_line_receive(t, window);
            if (!reply && reply.error().timed_out()) return Err{poll_error(Kind::SelectFailed)};
            selected = reply && reply->size() == 1 && (*reply)[0] == kSingleAck;
        }
        if (!selected) return Err{poll_error(Kind::BadReply)};
        address = kNetworkAddress;
    }

    bool fcb = true;
    std::vector<Bytes> pages;
    for (;;) {
        const Bytes request = mbus_short_frame(fcb ? kReqUd2Fcb : kReqUd2, address);
        std::optional<Bytes> page;
        for (int attempt = 0; attempt < 3 && !page; ++attempt) {
            if (!mbus_line_send(t, request)) return Err{poll_error(Kind::BadReply)};
            auto reply = mbus_line_receive(t, window);
            if (!reply) {
                if (reply.error().timed_out()) return Err{poll_error(Kind::NoResponse)};
                continue;
            }
            if (reply->size() < 8 || (*reply)[0] != kLongStart) continue;
            page = std::move(*reply);
        }
        if (!page) return Err{poll_error(Kind::BadReply)};
        pages.emplace_back(page->begin() + 6, page->end() - 2);  // CI through the last data byte

        auto decoded = mbus_decode_pages(pages);
        if (!decoded) return Err{poll_error(Kind::Decode, decoded.error())};
        MbusReading reading = mbus_merge_pages(*decoded);
        if (!reading.more_records_follow) return reading;
        if (pages.size() >= static_cast<std::size_t>(kMaxPages)) return Err{poll_error(Kind::BadReply)};
        fcb = !fcb;
    }
}

Status mbus_select_by_serial(MbusTransport& t, std::string_view id_mask, Duration window) {
    auto select = mbus_select_frame(id_mask, 0xFFFF);
    if (!select) return err(select.error());
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!mbus_line_send(t, *select)) return err("Could not send to the meter.");
        auto reply = mbus_line_receive(t, window);
        if (reply && reply->size() == 1 && (*reply)[0] == kSingleAck) return {};
    }
    return err("Could not select the meter.");
}

bool mbus_conf_would_change(const std::optional<nlohmann::json>& existing, const nlohmann::json& update) {
    if (!existing) return true;
    if (!update.is_object()) return false;
    if (!existing->is_object()) return true;
    for (const auto& [key, value] : update.items()) {
        auto it = existing->find(key);
        if (it == existing->end() || *it != value) return true;
    }
    return false;
}

Bytes mbus_parse_hex_pairs(std::string_view text) {
    // The raw-command job has checked the digits; a character that is not one reads as 0.
    const auto digit = [](char c) { return std::max(hex_digit_value(c), 0); };
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
    return out;
}

}  // namespace tavik::mbus
