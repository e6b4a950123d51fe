#include "statra/store.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <shared_mutex>  // std::shared_lock over the document lock
#include <utility>
#include <source_location>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>
#include <foundation/channel.hpp>
#include <foundation/panic_text.hpp>
#include <foundation/thread.hpp>
#include <foundation/write_all.hpp>

#include "statra/document.hpp"

namespace statra {

namespace {

using tavik::OneShot;
// The model's queues are unbounded: a writer is never refused for a full queue.
template <class T>
using Queue = tavik::BoundedQueue<T>;
using tavik::PushResult;

struct Subscription {
    std::shared_ptr<const ModelCallback> callback;
    Context context;
};
// Shared by every job of the path: a job holds the list as it was at the write,
// without copying callbacks. Replaced, never changed, when a subscription is added.
using SubscriptionList = std::shared_ptr<const std::vector<Subscription>>;

struct AsyncReadRequest {
    std::string path;
    ValueReader reader;
};
// A waiting write gets one answer for both steps: the owner answers a failure, or a
// success when no callback is due; otherwise the reply travels with the batch and the
// dispatcher answers once the callbacks have run (a dispatcher that dies first drops
// it: "receiving on a closed channel"). A write that does not wait is always answered
// by the owner.
struct SetRequest {
    ChangeOrigin origin;
    OneShot<Status>::Sender reply;
    bool wait_for_callbacks;
    Value value;
    std::string path;
    bool force;
    WriteCheck guard;
};
struct SubscribeRequest {
    std::string path;
    Subscription subscription;
};
using Request = std::variant<AsyncReadRequest, SetRequest, SubscribeRequest>;

// A reader-writer lock that lets a waiting writer in before new readers: a steady
// stream of reads on the HTTP workers must never hold the owner's writes back.
class WriterFirstLock {
public:
    WriterFirstLock() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    WriterFirstLock(const WriterFirstLock&) = delete;
    WriterFirstLock& operator=(const WriterFirstLock&) = delete;
    ~WriterFirstLock() { pthread_rwlock_destroy(&lock_); }
    void lock() { pthread_rwlock_wrlock(&lock_); }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

// The document. Only the owner thread changes it, under the lock held for
// writing; any thread reads it under the lock held for reading, so a read never
// waits for the owner's queue. The owner reads its own document without the lock.
struct Shared {
    WriterFirstLock lock;
    Value document;
    // Counts the writes that changed the document: a reader that sees the same
    // count twice saw the same document.
    std::uint64_t version = 0;
    bool closed = false;  // the owner thread is gone: reads fail as sends to it would
    // Requests queued for the owner and those it has done (store_progress).
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> served{0};
};

struct Job {
    ChangeOrigin origin;
    std::string path;
    Value old_value;
    Value new_value;
    SubscriptionList subscriptions;
};
struct Batch {
    std::vector<Job> jobs;
    std::optional<OneShot<Status>::Sender> done;  // the waiting writer's reply
};

// The library instance: set once by start_owner, never cleared or freed.
struct Instance {
    std::shared_ptr<Queue<Request>> requests;
    std::shared_ptr<Shared> shared;

    // Queues a request for the owner, counted as sent before the owner can
    // count it served.
    PushResult send(Request request) const {
        shared->sent.fetch_add(1, std::memory_order_relaxed);
        const PushResult pushed = requests->try_push(std::move(request));
        if (pushed != PushResult::Queued) shared->sent.fetch_sub(1, std::memory_order_relaxed);
        return pushed;
    }
};
std::atomic<const Instance*> g_instance{nullptr};
std::mutex g_start_mutex;
// The dispatcher thread's id, recorded once by the first dispatcher thread.
std::atomic<std::thread::id> g_dispatcher_thread{};

void report_panic_default(std::exception_ptr error, const std::source_location& where) {
    std::string message;
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "Box<dyn Any>";
    }
    (void)tavik::write_all(STDERR_FILENO, tavik::panic_text(message, where));
}

void report_panic(const PanicReporter& reporter, std::exception_ptr error,
                  std::source_location where = std::source_location::current()) {
    if (reporter) {
        reporter(std::move(error));
    } else {
        report_panic_default(std::move(error), where);
    }
}

bool on_dispatcher_thread() {
    return g_dispatcher_thread.load(std::memory_order_acquire) == std::this_thread::get_id();
}

// The text a writer gets when its own piece of work failed: an allocation that
// failed costs that write (or that callback), never the thread that ran it.
// Never throws: short of memory for the text itself, the answer is the short one.
Status failure_status(const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
        try {
            return Error{e.what()};
        } catch (...) {
        }
    } catch (...) {
        return Error{"unknown exception"};
    }
    return Error{"out of memory"};
}

// The dispatcher thread. Owns nothing but the batch queue's receiving end; runs every
// callback; never waits for the owner. A callback that throws is reported and costs
// only its own change: the other callbacks run, and the waiting writer of that batch
// is answered with the failure.
void dispatcher_loop(const std::shared_ptr<Queue<Batch>>& batches, const PanicReporter& reporter) {
    std::thread::id none{};
    g_dispatcher_thread.compare_exchange_strong(none, std::this_thread::get_id(), std::memory_order_acq_rel);
    std::deque<Batch> pending;
    while (batches->pop_all(pending)) {
        for (Batch& batch : pending) {
            std::exception_ptr failed;
            for (const Job& job : batch.jobs) {
                for (const Subscription& s : *job.subscriptions) {
                    try {
                        (*s.callback)(job.path, job.old_value, job.new_value, job.origin, s.context);
                    } catch (...) {
                        failed = std::current_exception();
                        try {
                            report_panic(reporter, failed);
                        } catch (...) {  // the report's own failure: the thread goes on
                        }
                    }
                }
            }
            if (batch.done) batch.done->send(failed ? failure_status(failed) : Status{});
        }
        pending.clear();
    }
}

// The owner thread. Sole owner of the document and the subscription registry (no
// locks); takes requests in arrival order; never runs callbacks and never waits for
// the dispatcher.
//
// Requests that arrived together are served as one round: reads are answered at once,
// while the console lines, the dispatch batches and the answers of the writes wait for
// the end of the round. Then the lines go out in one sink call (before any callback of
// those writes can run), the batches in one queue operation, and only then are the
// writes answered, so a write never returns before its lines are out. Under load this
// turns many wake-ups and write calls into one.
class Owner {
public:
    Owner(std::shared_ptr<Queue<Batch>> batches, LineSink sink, std::shared_ptr<Shared> shared)
        : batches_(std::move(batches)), sink_(std::move(sink)), shared_(std::move(shared)),
          document_(shared_->document) {
        // Changes nobody subscribed to are dropped: they are not even copied.
        written_.keep = [this](std::string_view path) {
            return !subscriptions_.empty() && subscriptions_.find(std::string(path)) != subscriptions_.end();
        };
        // A large value's line goes out in pieces rather than as one text.
        written_.spill = [this](std::string& lines) {
            sink_(lines);
            lines.clear();
        };
    }
    void operator()(AsyncReadRequest& r) {
        try {
            r.reader(find(document_, r.path));
        } catch (...) {
            // The reader's own failure; it was told to catch its exceptions.
        }
    }
    // A subscription that cannot be registered would leave its subscriber deaf for
    // good: that failure leaves the loop (see owner_loop).
    void operator()(SubscribeRequest& r) {
        SubscriptionList& list = subscriptions_[r.path];
        auto next = list ? std::make_shared<std::vector<Subscription>>(*list)
                         : std::make_shared<std::vector<Subscription>>();
        next->push_back(std::move(r.subscription));
        list = std::move(next);
    }
    // A write that fails (short of memory while applying it or handing on its
    // changes) is answered with the failure; the document holds what was applied.
    void operator()(SetRequest& r) {
        try {
            apply(r);
        } catch (...) {
            r.reply.send(failure_status(std::current_exception()));  // nothing when already handed on
        }
    }

    // Ends a round: lines, then batches, then the answers of its writes. Short of
    // memory, the lines are dropped and the batches not queued are answered with
    // the failure; the round's writers are answered either way.
    void finish_round() {
        if (!written_.lines.empty()) {
            try {
                sink_(written_.lines);
            } catch (...) {
            }
            written_.lines.clear();
            if (written_.lines.capacity() > kKeptLineBuffer) std::string().swap(written_.lines);
        }
        PushResult pushed = PushResult::Queued;
        std::optional<Status> failure;
        if (!batches_out_.empty()) {
            try {
                pushed = batches_->try_push_all(batches_out_);
            } catch (...) {
                pushed = PushResult::Full;
                failure = failure_status(std::current_exception());
            }
        }
        const bool dispatcher_alive = pushed == PushResult::Queued;
        const Status refused = failure ? *failure : Status(Error{"event_dispatcher_closed"});
        if (!dispatcher_alive) {
            // The writes stay applied; their writers learn that no callback will run.
            for (Batch& batch : batches_out_) {
                if (batch.done) batch.done->send(refused);
            }
        }
        batches_out_.clear();
        for (Answer& a : answers_) a.reply.send(a.dispatched && !dispatcher_alive ? refused : Status());
        answers_.clear();
    }

private:
    void apply(SetRequest& r) {
        written_.changes.clear();
        if (r.guard) {
            normalize_numbers(r.value);
            Status allowed = check_set(document_, r.path, r.value);
            if (allowed) allowed = r.guard(document_, r.value);
            if (!allowed) {
                r.reply.send(allowed);
                return;
            }
        }
        Status status;
        {
            std::lock_guard write_lock(shared_->lock);
            written_.altered = false;
            status = set(document_, r.path, std::move(r.value), r.force, written_);
            if (written_.altered) ++shared_->version;
        }
        if (!status) {
            r.reply.send(status);  // a failed write changed nothing and printed nothing
            return;
        }
        std::vector<Job> jobs;
        if (!subscriptions_.empty()) {
            for (ModelChange& change : written_.changes) {
                const auto it = subscriptions_.find(change.path);
                if (it == subscriptions_.end()) continue;
                jobs.push_back(Job{r.origin, std::move(change.path), std::move(change.old_value),
                                   std::move(change.new_value), it->second});
            }
        }
        const bool dispatched = !jobs.empty();
        // Room first, so the reply is never moved into something that then fails.
        if (dispatched) batches_out_.reserve(batches_out_.size() + 1);
        answers_.reserve(answers_.size() + 1);
        if (dispatched && r.wait_for_callbacks) {
            batches_out_.push_back(Batch{std::move(jobs), std::move(r.reply)});
            return;
        }
        if (dispatched) batches_out_.push_back(Batch{std::move(jobs), std::nullopt});
        answers_.push_back(Answer{std::move(r.reply), dispatched});
    }

    struct Answer {
        OneShot<Status>::Sender reply;
        bool dispatched;  // a no-wait write whose batch is in this round
    };
    static constexpr std::size_t kKeptLineBuffer = 64 * 1024;

    std::shared_ptr<Queue<Batch>> batches_;
    LineSink sink_;
    std::shared_ptr<Shared> shared_;
    Value& document_;
    std::unordered_map<std::string, SubscriptionList> subscriptions_;
    ChangeSet written_;  // lines accumulate over the round; changes are per write
    std::vector<Batch> batches_out_;
    std::vector<Answer> answers_;
};

void owner_loop(const std::shared_ptr<Queue<Request>>& requests, const std::shared_ptr<Queue<Batch>>& batches,
                LineSink sink, const std::shared_ptr<Shared>& shared, const PanicReporter& reporter,
                const LoopEnd& ended) {
    std::deque<Request> pending;
    try {
        Owner owner(batches, std::move(sink), shared);
        while (requests->pop_all(pending)) {
            for (Request& request : pending) {
                std::visit(owner, request);
                shared->served.fetch_add(1, std::memory_order_release);
            }
            owner.finish_round();
            pending.clear();
        }
    } catch (...) {
        // Only what the loop itself needs failed: a subscription that could not be
        // registered, the loop's own bookkeeping.
        try {
            report_panic(reporter, std::current_exception());
        } catch (...) {
        }
        requests->close_receiving();
        pending.clear();
        // The document is still readable here, and writes are refused at once.
        if (ended) ended("statra");
    }
    {
        std::lock_guard write_lock(shared->lock);
        shared->closed = true;
    }
    batches->close_sending();
}

LineSink stdout_sink() {
    return [](std::string_view lines) { (void)tavik::write_all(STDOUT_FILENO, lines); };
}

// Sends the request that `make` builds around a fresh reply channel, then waits for
// the reply.
template <class Reply, class Make>
Result<Reply> ask(Make make) {
    const Instance* instance = g_instance.load(std::memory_order_acquire);
    if (instance == nullptr) return Error{"Statra not ready"};
    auto [reply, answer] = OneShot<Reply>::make();
    if (instance->send(make(std::move(reply))) != PushResult::Queued) return Error{"sending on a closed channel"};
    std::optional<Reply> result = answer.receive();
    if (!result) return Error{"receiving on a closed channel"};
    return std::move(*result);
}

Status write(std::string_view path, Value value, bool force, ChangeOrigin origin, bool wait, WriteCheck guard = {}) {
    // On the dispatcher thread a write never waits for callbacks: they would wait for
    // the very thread that is waiting.
    const bool wait_for_callbacks = wait && !on_dispatcher_thread();

    Result<Status> answer = ask<Status>([&](OneShot<Status>::Sender reply) -> Request {
        return SetRequest{origin, std::move(reply), wait_for_callbacks, std::move(value), std::string(path),
                          force, std::move(guard)};
    });
    if (!answer) return Error{answer.error()};
    return std::move(*answer);
}

}  // namespace

struct StartedDispatcher::State {
    std::shared_ptr<Queue<Request>> requests;
    std::shared_ptr<Queue<Batch>> batches;
    Options options;
};

StartedDispatcher::StartedDispatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
StartedDispatcher::StartedDispatcher(StartedDispatcher&&) noexcept = default;
StartedDispatcher& StartedDispatcher::operator=(StartedDispatcher&&) noexcept = default;
StartedDispatcher::~StartedDispatcher() {
    // Never handed to an owner thread: nothing will send batches, so the dispatcher ends.
    if (state_) state_->batches->close_sending();
}

Result<StartedDispatcher> start_dispatcher(Options options) {
    auto state = std::make_unique<StartedDispatcher::State>();
    state->requests = std::make_shared<Queue<Request>>();
    state->batches = std::make_shared<Queue<Batch>>();
    if (!options.line_sink) options.line_sink = stdout_sink();
    state->options = std::move(options);
    const Status spawned = tavik::start_detached(
        "statra-dispatcher", [batches = state->batches, reporter = state->options.panic_reporter]() {
            dispatcher_loop(batches, reporter);
        });
    if (!spawned) return Error{fmt::format("failed to spawn thread statra-dispatcher: {}", spawned.error())};
    return StartedDispatcher(std::move(state));
}

Status start_owner(StartedDispatcher dispatcher, Value document) {
    std::lock_guard lock(g_start_mutex);
    if (g_instance.load(std::memory_order_acquire) != nullptr) return Error{"Statra already initialized"};
    normalize_numbers(document);
    auto state = std::move(dispatcher.state_);
    auto shared = std::make_shared<Shared>();
    shared->document = std::move(document);
    const Status spawned =
        tavik::start_detached("statra", [requests = state->requests, batches = state->batches,
                               sink = std::move(state->options.line_sink),
                               reporter = state->options.panic_reporter, ended = state->options.loop_ended,
                               shared]() mutable {
            owner_loop(requests, batches, std::move(sink), shared, reporter, ended);
        });
    if (!spawned) {
        state->batches->close_sending();
        return Error{fmt::format("failed to spawn thread statra: {}", spawned.error())};
    }
    g_instance.store(new Instance{state->requests, std::move(shared)}, std::memory_order_release);
    return {};
}

Status start(Value document, Options options) {
    Result<StartedDispatcher> dispatcher = start_dispatcher(std::move(options));
    if (!dispatcher) return Error{dispatcher.error()};
    return start_owner(std::move(*dispatcher), std::move(document));
}

namespace {
// Runs `read` on the calling thread with the document held for reading.
template <class F>
auto read_shared(F read) -> Result<decltype(read(std::declval<const Value&>(), std::uint64_t{}))> {
    const Instance* instance = g_instance.load(std::memory_order_acquire);
    if (instance == nullptr) return Error{"Statra not ready"};
    Shared& shared = *instance->shared;
    std::shared_lock read_lock(shared.lock);
    if (shared.closed) return Error{"sending on a closed channel"};
    return read(std::as_const(shared.document), shared.version);
}
}  // namespace

Result<Value> store_get(std::string_view path) {
    Result<Result<Value>> answer = read_shared([&](const Value& document, std::uint64_t) { return get(document, path); });
    if (!answer) return Error{answer.error()};
    return std::move(*answer);
}

Status store_read(std::string_view path, const ValueReader& reader) {
    return store_read_versioned(path, [&reader](const Value* value, std::uint64_t) { reader(value); });
}

Status store_read_versioned(std::string_view path, const VersionedReader& reader) {
    // A failing reader fails its own call.
    Result<bool> answer = read_shared([&](const Value& document, std::uint64_t version) {
        try {
            reader(find(document, path), version);
            return true;
        } catch (...) {
            return false;
        }
    });
    if (!answer) return Error{answer.error()};
    if (!*answer) return Error{"the reader failed"};
    return {};
}

bool store_read_async(std::string_view path, ValueReader reader) {
    const Instance* instance = g_instance.load(std::memory_order_acquire);
    if (instance == nullptr) return false;
    return instance->send(AsyncReadRequest{std::string(path), std::move(reader)}) == PushResult::Queued;
}

OwnerProgress store_progress() {
    const Instance* instance = g_instance.load(std::memory_order_acquire);
    if (instance == nullptr) return {};
    // Served first: read after it, sent is never the smaller of the two.
    const std::uint64_t served = instance->shared->served.load(std::memory_order_acquire);
    return {instance->shared->sent.load(std::memory_order_acquire), served};
}

Result<std::vector<std::string>> store_keys(std::string_view path) {
    return read_shared([&](const Value& document, std::uint64_t) { return keys(document, path); });
}

Status store_set(std::string_view path, Value value, bool force, ChangeOrigin origin) {
    return write(path, std::move(value), force, origin, true);
}

Status store_set_nowait(std::string_view path, Value value, bool force, ChangeOrigin origin) {
    return write(path, std::move(value), force, origin, false);
}

Status store_set_guarded(std::string_view path, Value value, bool force, ChangeOrigin origin, bool wait,
                         WriteGuard guard) {
    if (!guard) return write(path, std::move(value), force, origin, wait);
    return write(path, std::move(value), force, origin, wait,
                 [guard = std::move(guard)](const Value&, const Value&) { return guard(); });
}

Status store_set_checked(std::string_view path, Value value, bool force, ChangeOrigin origin, bool wait,
                         WriteCheck check) {
    return write(path, std::move(value), force, origin, wait, std::move(check));
}

void store_subscribe(std::string_view path, std::shared_ptr<const ModelCallback> callback, Context context) {
    const Instance* instance = g_instance.load(std::memory_order_acquire);
    if (instance == nullptr || !callback) return;
    (void)instance->send(SubscribeRequest{std::string(path), {std::move(callback), std::move(context)}});
}

void store_subscribe(std::string_view path, ModelCallback callback, Context context) {
    store_subscribe(path, std::make_shared<const ModelCallback>(std::move(callback)), std::move(context));
}

}  // namespace statra
