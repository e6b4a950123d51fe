#pragma once
// A scripted set of GPIO chips for tests: chips by label, line levels the test
// sets, outputs the test reads back, lines it can mark busy, and edge events
// with chosen timestamps queued per line and delivered one per line and wait,
// so a frame comes in rounds out of timestamp order as from the kernel.
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gpio/line.hpp"

namespace tavik::gpio {

class FakeGpio final : public Backend {
public:
    struct Edge {
        std::string label;
        unsigned offset = 0;
        uint64_t timestamp_ns = 0;
        bool rising = false;
    };
    struct LineState {
        bool requested = false;
        Request how = Request::Input;
        std::string consumer;
        bool level = false;        // what the line reads (inputs) or was driven to (outputs)
        std::vector<bool> writes;  // every value driven, in order
        bool busy = false;         // held by another process
        bool fail_io = false;      // set and get fail
        std::vector<EdgeEvent> pending;
    };

    FakeGpio();
    ~FakeGpio() override;
    FakeGpio(const FakeGpio&) = delete;
    FakeGpio& operator=(const FakeGpio&) = delete;

    // Forgets every chip and line.
    void clear();
    void add_chip(const std::string& label, unsigned lines);
    void set_busy(const std::string& label, unsigned offset);
    void set_fail_io(const std::string& label, unsigned offset, bool fail);
    void set_level(const std::string& label, unsigned offset, bool high);
    // Queues all edges at once, so a capture cannot end in the middle of them.
    void push_edges(const std::vector<Edge>& edges);
    LineState line(const std::string& label, unsigned offset);
    // Waits (bounded) until nothing is pending on any line.
    bool drained(int timeout_ms);

    Result<std::unique_ptr<ChipLine>, OpenError> open_line(std::string_view label, unsigned offset) override;
    std::optional<std::vector<bool>> wait_events(std::span<Line* const> lines, int timeout_ms) override;
    // Readable while an edge is pending on any line of the chips.
    int events_descriptor(std::span<Line* const> lines) override;

private:
    friend class FakeLine;
    friend class FakeChipLine;
    struct Key {
        std::string label;
        unsigned offset;
        auto operator<=>(const Key&) const = default;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, unsigned> chips_;
    std::map<Key, LineState> lines_;
    // An eventfd kept readable exactly while an edge is pending.
    void ring_locked();
    int bell_ = -1;
    bool rung_ = false;
};

}  // namespace tavik::gpio
