#pragma once
// The running model. Two threads of the library serve it:
//   "statra"            owns the document and the subscription registry and takes
//                       requests one at a time from an unbounded queue, in arrival
//                       order (one total order of all reads and writes);
//   "statra-dispatcher" runs the subscribed callbacks of each write's changes, in
//                       change order and registration order, after the callbacks of
//                       every earlier write.
// Callers on any thread block until the owner answers; store_set also waits until
// the callbacks of its changes have run, except on the dispatcher thread itself.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "statra/result.hpp"
#include "statra/value.hpp"

namespace statra {

// Who made a write; handed unchanged to every callback of that write's changes.
struct ChangeOrigin {
    enum class Kind : std::uint8_t { System, Dali, Metering, Modbus, Automation, Rest };
    Kind kind = Kind::System;
    std::uint64_t modbus_device = 0;  // the device number; 0 unless kind is Modbus

    static constexpr ChangeOrigin system() { return {Kind::System, 0}; }
    static constexpr ChangeOrigin dali() { return {Kind::Dali, 0}; }
    static constexpr ChangeOrigin metering() { return {Kind::Metering, 0}; }
    static constexpr ChangeOrigin modbus(std::uint64_t device) { return {Kind::Modbus, device}; }
    static constexpr ChangeOrigin automation() { return {Kind::Automation, 0}; }
    static constexpr ChangeOrigin rest() { return {Kind::Rest, 0}; }
    friend bool operator==(const ChangeOrigin&, const ChangeOrigin&) = default;
};

// The optional shared context of a subscription: a shared handle to an object of any
// type. A callback asks for the type it expects and gets nullptr for anything else.
class Context {
public:
    Context() = default;
    template <class T>
    Context(std::shared_ptr<T> object)  // NOLINT: implicit on purpose
        : object_(std::move(object)), type_(object_ ? &typeid(T) : nullptr) {}

    template <class T>
    std::shared_ptr<T> as() const {
        if (type_ == nullptr || *type_ != typeid(T)) return nullptr;
        return std::static_pointer_cast<T>(object_);
    }
    explicit operator bool() const { return object_ != nullptr; }

private:
    std::shared_ptr<void> object_;
    const std::type_info* type_ = nullptr;
};

// Called on the dispatcher thread for each change of the subscribed path. The values
// and the origin are lent for the call. It must not block on a bus or a long lock: it
// checks its input and queues work for its own thread. An exception escaping it is
// reported and costs its own change only: the waiting writer gets its text ("out of
// memory" for a failed allocation) and the dispatcher goes on.
using ModelCallback = std::function<void(const std::string& path, const Value& old_value,
                                         const Value& new_value, const ChangeOrigin& origin,
                                         const Context& context)>;

// Receives the console lines of one write (one or more whole lines) in one call.
using LineSink = std::function<void(std::string_view lines)>;

// Reports an exception that escaped a callback (or the owner loop); called inside the
// catch block with the exception.
using PanicReporter = std::function<void(std::exception_ptr)>;
// Told, on that thread, that a thread's loop cannot go on (named: "statra"), after
// the report. A failure in one request's work never gets here: it fails that request.
// The request queue is closed by then (a write fails at once) and the document is
// still readable: the program can save what it must and end.
using LoopEnd = std::function<void(const char* thread)>;

struct Options {
    // Default: one write(2) of the lines to standard output.
    LineSink line_sink;
    // Default: "Panic occurred: panicked at FILE:LINE:COL:\nMESSAGE\n" and
    // "Panic occurred in file 'FILE' at line LINE\n" on standard error.
    PanicReporter panic_reporter;
    // Default: nothing; the library then answers every request "sending on a closed
    // channel".
    LoopEnd loop_ended = nullptr;
};

// The first start step's result: the dispatcher thread runs and waits for the owner.
// Dropping it without start_owner ends that dispatcher thread.
class StartedDispatcher {
public:
    StartedDispatcher(StartedDispatcher&&) noexcept;
    StartedDispatcher& operator=(StartedDispatcher&&) noexcept;
    ~StartedDispatcher();
    struct State;

private:
    explicit StartedDispatcher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    friend Result<StartedDispatcher> start_dispatcher(Options);
    friend Status start_owner(StartedDispatcher, Value);
};

// Step one: creates both queues and starts "statra-dispatcher". Fails only when the
// thread cannot be created.
Result<StartedDispatcher> start_dispatcher(Options options = {});
// Step two, once the document is read: starts "statra" with it and makes the library
// reachable. "Statra already initialized" when a library already runs.
Status start_owner(StartedDispatcher dispatcher, Value document);
// Both steps.
Status start(Value document, Options options = {});

// Reads (store_get, store_read, store_keys) run on the calling thread under the
// document's reader lock: they see every write answered so far and never wait for
// the owner's queue, only for a write being applied.

// Deep copy of the value at path. Errors: "Statra not ready", "The path '{}' is not
// accessible.", "sending on a closed channel" (the owner thread is gone).
Result<Value> store_get(std::string_view path);

// Lends the value at path (nullptr when the path is not accessible) to `reader`
// on the calling thread, with the document held for reading: a reader that
// serialises the value saves the deep copy store_get makes. The reader must not
// call the library, and holds the owner's next write back while it runs.
// Errors: those of store_get other than the path error, "the reader failed".
using ValueReader = std::function<void(const Value* value)>;
Status store_read(std::string_view path, const ValueReader& reader);
// store_read, with the document's version: a number that changes with every
// write applied, so a reader that sees the version it saw before sees the same
// value (and may reuse what it made of it).
using VersionedReader = std::function<void(const Value* value, std::uint64_t version)>;
Status store_read_versioned(std::string_view path, const VersionedReader& reader);

// The same without waiting: `reader` runs later on the owner thread, in the
// order of all requests, and owns whatever it needs to hand its result on (it
// must not block). False when the library does not run (the reader never runs).
bool store_read_async(std::string_view path, ValueReader reader);

// How far the owner thread has come: the requests sent to it so far and those
// it has served (a read, a write or a subscription taken off its queue and
// done). More sent than served means work waits for it. Two counters, read
// on any thread without waking the owner; zero before the library runs.
struct OwnerProgress {
    std::uint64_t sent = 0;
    std::uint64_t served = 0;
};
OwnerProgress store_progress();

// Member names (byte order) or array indices at path; empty for anything else.
Result<std::vector<std::string>> store_keys(std::string_view path);

// Writes value at path (merge, see document.hpp) and waits until the callbacks of its
// changes have run, unless called on the dispatcher thread. Errors: "Statra not ready",
// the path errors of set, "event_dispatcher_closed" (written, but the dispatcher is
// gone), "sending on a closed channel", "receiving on a closed channel", the text of
// an exception from one of its callbacks, "out of memory" (the write, or handing on
// its changes, failed to allocate: what was applied stays).
Status store_set(std::string_view path, Value value, bool force, ChangeOrigin origin);

// The same write without waiting for callbacks; the document holds the value when it
// returns.
Status store_set_nowait(std::string_view path, Value value, bool force, ChangeOrigin origin);

// Run on the owner thread right before a write is applied, once the write is known to
// succeed, with no other request in between: what the guard allows is exactly what the
// document gets next. Its error refuses the write (the document unchanged) and is
// returned. It must be quick and must not call the library.
using WriteGuard = std::function<Status()>;

// store_set (wait) or store_set_nowait with a guard.
Status store_set_guarded(std::string_view path, Value value, bool force, ChangeOrigin origin, bool wait,
                         WriteGuard guard);

// A guard that also sees the write: the document right before the write and the
// value about to be written (numbers in the model's representation). What it sees
// is exactly what the write changes next, so it can tell the write's effect
// without copying either. The same rules as for a WriteGuard hold.
using WriteCheck = std::function<Status(const Value& document, const Value& incoming)>;
Status store_set_checked(std::string_view path, Value value, bool force, ChangeOrigin origin, bool wait,
                         WriteCheck check);

// Registers a callback for changes at exactly this path; it does not wait. Dropped
// silently while the library is not running: subscribe after start. There is no
// unsubscribe. Registering one handle twice calls it twice.
void store_subscribe(std::string_view path, ModelCallback callback, Context context = {});
void store_subscribe(std::string_view path, std::shared_ptr<const ModelCallback> callback,
                     Context context = {});

}  // namespace statra
