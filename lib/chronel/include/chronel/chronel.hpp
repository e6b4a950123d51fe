#pragma once
// Millisecond timers whose callbacks run on one thread, "chronel".
//
// The timer clock is not the system clock: it starts at 0 and only the timer thread
// advances it, by 11 ms for every expiry of an 11 ms periodic timerfd on
// CLOCK_MONOTONIC whose first expiry comes 250 ms after start. Each tick serves every
// timer whose deadline the clock has reached, each once: in deadline order and,
// within a deadline, in the order they were added. A periodic timer is re-armed on
// its own schedule, old deadline + k x period for the smallest k that lies past the
// tick's clock: it keeps its slots without drift, and one that fell behind (a long
// tick, or a period shorter than a tick) fires once and goes on from its next slot
// instead of firing the missed ones in a burst or building a backlog that would
// hold back other timers. A periodic timer with period 0 fires once per tick.
//
// Callbacks run with no timer lock held: they may add and cancel timers. An exception
// escaping a callback is reported as a panic and costs that firing only: the other
// timers, and a periodic one's next slot, go on. A timerfd
// the system refuses to arm does not: the thread then waits by poll time-out until
// the next tick and says so once on standard output.
#include <cstdint>
#include <functional>
#include <memory>


struct itimerspec;

namespace chronel {

using TimerId = std::uint64_t;
// Handed to the callback on every call; the adder knows what it put in.
using TimerContext = std::shared_ptr<void>;
using TimerCallback = std::function<void(TimerId id, const TimerContext& context)>;

inline constexpr std::uint64_t kTickMs = 11;

// Registers a timer due at clock + delay_ms (saturating; UINT64_MAX never comes), and,
// when periodic, every delay_ms after that. Any thread, callbacks included. Ids start
// at 1.
TimerId add_timer(std::uint64_t delay_ms, bool periodic, std::shared_ptr<const TimerCallback> callback,
                  TimerContext context = nullptr);
TimerId add_timer(std::uint64_t delay_ms, bool periodic, TimerCallback callback, TimerContext context = nullptr);

// Removes the timer if it is still registered; once it returns, the callback does not
// start again, even when the current tick has already taken the timer as due. Called
// from another thread while the callback runs, it waits for the callback to end (so
// the caller must not hold a lock that callback takes); called from a callback it
// returns at once. Unknown ids are ignored.
void cancel_timer(TimerId id);

// Prints "[chronel] Starting...\n" and starts the timer thread; once it runs, later
// calls do nothing. A failed poll prints "[chronel] Poll error: {}\n" and ends the
// process with status 1. Throws std::system_error when the thread cannot be created
// (nothing runs then, and a later call tries again).
void start();

// The timer clock in milliseconds.
std::uint64_t clock_ms();

// Test and benchmark seam: one tick for `expirations` timerfd expiries, run on the
// calling thread (advances the clock by expirations x 11 ms, then serves every timer
// due). Not for use once start() has run; the timer thread's clock goes on from
// where the ticks left it.
void process_expirations(std::uint64_t expirations);

// Test seam: the call that arms the timer descriptor, timerfd_settime's signature
// (nullptr: timerfd_settime itself). Any time, also while the thread runs.
using ArmCall = int (*)(int fd, int flags, const ::itimerspec* value, ::itimerspec* old);
void set_arm_call(ArmCall call);

}  // namespace chronel
