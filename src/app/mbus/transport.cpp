/*
 * Moves frames over one channel's serial line, a request and then at most one reply.
 * mbus_line_send waits out the quiet gap and clears old input, mbus_line_receive gathers bytes
 * until a frame is complete or the deadline passes, and the reset and quiet-wait helpers are built
 * on these two. They share state in MbusTransport: last_rx, which receive updates and send reads,
 * and lost, which either can set and both check before they touch the port.
 */
#include "mbus/transport.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "foundation/hex.hpp"
#include "mbus/channels.hpp"

namespace tavik::mbus {

namespace {

using namespace std::chrono_literals;

}  // namespace

void mbus_print(MbusTransport& t, std::string_view line) { t.env.print(line); }

MbusTransport mbus_make_transport(std::unique_ptr<serial::SerialLine> line, uint32_t baud, DeviceEnv env) {
    MbusTransport t;
    // An env without print is replaced whole, whatever else it holds.
    t.env = env.print ? std::move(env) : mbus_device_env();
    t.port = std::move(line);
    t.byte_time = mbus_byte_time(baud);
    t.quiet_gap = mbus_timing(baud, std::nullopt).quiet_gap;
    return t;
}

Result<void, serial::SerialError> mbus_line_send(MbusTransport& t, std::span<const uint8_t> bytes) {
    if (t.lost) return Err{*t.lost};
    if (t.last_rx) {
        const auto since = t.port->now() - *t.last_rx;
        // Sleeps only for the rest of the gap: with a gap of 50 ms and a reply 20 ms ago, 30 ms.
        if (since < t.quiet_gap) t.port->sleep_for(t.quiet_gap - since);
    }
    // Comes after the sleep, so late bytes of an earlier exchange that arrive during the gap are
    // dropped too and cannot pass for the answer to this request.
    t.port->discard_input();
    if (t.wire_log) mbus_print(t, fmt::format("[mbus] line tx: {}\n", mbus_hex_dump(bytes)));
    auto written = t.port->write(bytes);
    if (!written && written.error().kind != serial::SerialErrorKind::TimedOut) t.lost = written.error();
    return written;
}

MbusRxResult mbus_line_receive(MbusTransport& t, Duration window) {
    if (t.lost) return Err{MbusRxError{MbusRxError::Kind::Port, t.lost->text}};
    serial::SerialLine& line = *t.port;
    const Instant start = line.now();
    Instant deadline = start + window;
    std::optional<Duration> first_byte;
    MbusRxAssembler rx;
    std::array<uint8_t, 256> chunk{};
    std::optional<MbusRxResult> result;

    while (!result) {
        const Instant now = line.now();
        // Each read waits at most the window and never past the deadline.
        const Duration wait = std::max(Duration::zero(), std::min<Duration>(deadline - now, window));
        auto got = line.read(chunk, wait);
        if (!got) {
            if (got.error().kind != serial::SerialErrorKind::TimedOut) {
                t.lost = got.error();
                result = Err{MbusRxError{MbusRxError::Kind::Port, got.error().text}};
                break;
            }
        } else if (*got == 0) {
            // A read that returns early with nothing would otherwise turn this loop into a busy
            // spin.
            line.sleep_for(t.byte_time);
        } else {
            if (!first_byte) first_byte = line.now() - start;
            const auto step = rx.feed(std::span<const uint8_t>(chunk.data(), *got));
            if (t.wire_log) {
                for (const auto& j : rx.junk()) {
                    if (j.whole_buffer)
                        mbus_print(t, fmt::format("[mbus] line rx: skipping junk: {}\n", hex_list(j.bytes)));
                    else
                        mbus_print(t, fmt::format("[mbus] line rx: skipping {} junk byte(s): {}\n", j.bytes.size(),
                                                  hex_list(j.bytes)));
                }
            }
            if (step.missing) {
                // A started frame gets the time of its missing bytes plus a fifth, and 500 ms
                // more: 20 bytes at 5 ms each give 620 ms from now. The max below keeps this from
                // shortening the window.
                const auto extra = t.byte_time * static_cast<int64_t>(*step.missing) * 12 / 10 + 500ms;
                deadline = std::max(deadline, line.now() + std::chrono::duration_cast<Duration>(extra));
            }
            if (step.state == MbusRxAssembler::State::Repaired) {
                mbus_print(t,
                           "[mbus] line rx: reply arrived with a damaged frame start \u2014 reconstructed it, checksum "
                           "verified\n");
                result = rx.frame();
                break;
            }
            if (step.state == MbusRxAssembler::State::Frame) {
                result = rx.frame();
                break;
            }
        }
        // The two errors must stay apart: mbus_scan_probe takes a timeout as no meter and invalid
        // data as a collision.
        if (line.now() >= deadline) {
            if (auto e = rx.window_end_error())
                result = Err{MbusRxError{MbusRxError::Kind::InvalidData, std::move(*e)}};
            else
                result = Err{MbusRxError{MbusRxError::Kind::TimedOut, "timed out"}};
        }
    }

    const bool silent = !result->ok() && result->error().timed_out();
    // After a silent window there is no reply to keep a gap from, so the next send goes out at
    // once; damaged replies still set the time.
    if (silent) t.last_rx.reset();
    else t.last_rx = line.now();

    if (t.wire_log) {
        const std::string suffix =
            first_byte
                ? fmt::format(" (first byte after {} ms)",
                              std::chrono::duration_cast<std::chrono::milliseconds>(*first_byte).count())
                : std::string();
        if (result->ok())
            mbus_print(t, fmt::format("[mbus] line rx: {}{}\n", mbus_hex_dump(result->value()), suffix));
        else if (silent)
            mbus_print(t, "[mbus] line rx: silence\n");
        else
            mbus_print(t, fmt::format("[mbus] line rx: {}{}\n", result->error().text, suffix));
    }
    return std::move(*result);
}

void mbus_snd_nke(MbusTransport& t, uint8_t address, Duration window) {
    const Bytes frame = mbus_short_frame(kSndNke, address);
    // If the send failed there is no answer to spend a window on.
    if (mbus_line_send(t, frame)) (void)mbus_line_receive(t, window);
}

Status mbus_scan_reset(MbusTransport& t, Duration window) {
    const Bytes frame = mbus_short_frame(kSndNke, kNetworkAddress);
    if (auto sent = mbus_line_send(t, frame); !sent)
        return err(fmt::format("SND_NKE: send failed: {}", sent.error().text));
    (void)mbus_line_receive(t, window);
    // The one receive above may have taken only part of what is on the line, and the next select
    // must not run into the rest.
    mbus_wait_quiet(t);
    return {};
}

void mbus_wait_quiet(MbusTransport& t) {
    const Instant deadline = t.port->now() + 5s;
    while (t.port->now() < deadline) {
        // Whole frames and damaged bytes both keep the loop going. The 5 seconds are tested
        // between receives, so a receive extended for missing bytes can run past them.
        auto r = mbus_line_receive(t, 150ms);
        // Silence, or a port that is gone and will never be quiet.
        if (!r && r.error().kind != MbusRxError::Kind::InvalidData) return;
    }
    mbus_print(t, "[mbus] line: still noisy after 5 seconds of waiting \u2014 continuing anyway\n");
}

}  // namespace tavik::mbus
