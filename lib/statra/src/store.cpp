#include "statra/store.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <source_location>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "channel.hpp"
#include "statra/document.hpp"

namespace statra {

namespace {

using detail::OneShot;
using detail::Queue;

struct Subscription {
    std::shared_ptr<const ModelCallback> callback;
    Context context;
};
// Shared by every job of the path: a job holds the list as it was at the write,
// without copying callbacks. Replaced, never changed, when a subscription is added.
using SubscriptionList = std::shared_ptr<const std::vector<Subscription>>;

struct GetRequest {
    std::string path;
    OneShot<Result<Value>>::Sender reply;
};
struct KeysRequest {
    std::string path;
    OneShot<std::vector<std::string>>::Sender reply;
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
    WriteGuard guard;
};
struct SubscribeRequest {
    std::string path;
    Subscription subscription;
};
using Request = std::variant<GetRequest, KeysRequest, SetRequest, SubscribeRequest>;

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
};
std::atomic<const Instance*> g_instance{nullptr};
std::mutex g_start_mutex;
// The dispatcher thread's id, recorded once by the first dispatcher thread.
std::atomic<std::thread::id> g_dispatcher_thread{};

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed console loses the text, never the process
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void report_panic_default(std::exception_ptr error, const std::source_location& where) {
    std::string message;
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "Box<dyn Any>";
    }
    std::string text = fmt::format("Panic occurred: panicked at {}:{}:{}:\n{}\n", where.file_name(), where.line(),
                                   where.column(), message);
    text += fmt::format("Panic occurred in file '{}' at line {}\n", where.file_name(), where.line());
    write_all(STDERR_FILENO, text);
}

void report_panic(const PanicReporter& reporter, std::exception_ptr error,
                  std::source_location where = std::source_location::current()) {
    if (reporter) {
        reporter(std::move(error));
    } else {
        report_panic_default(std::move(error), where);
    }
}

// Starts a detached thread with a kernel-visible name (cut to 15 bytes).
Status spawn_named(const char* name, std::function<void()> body) {
    try {
        std::thread([name = std::string(name), body = std::move(body)]() {
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            body();
        }).detach();
        return {};
    } catch (const std::system_error& e) {
        return Error{fmt::format("failed to spawn thread {}: {}", name, e.what())};
    }
}

bool on_dispatcher_thread() {
    return g_dispatcher_thread.load(std::memory_order_acquire) == std::this_thread::get_id();
}

// The dispatcher thread. Owns nothing but the batch queue's receiving end; runs every
// callback; never waits for the owner. An exception from a callback ends it: the
// batch in hand and the queued ones are dropped (their writers get "receiving on a
// closed channel") and later batches are refused ("event_dispatcher_closed").
void dispatcher_loop(const std::shared_ptr<Queue<Batch>>& batches, const PanicReporter& reporter) {
    std::thread::id none{};
    g_dispatcher_thread.compare_exchange_strong(none, std::this_thread::get_id(), std::memory_order_acq_rel);
    std::deque<Batch> pending;
    try {
        while (batches->receive_all(pending)) {
            for (Batch& batch : pending) {
                for (const Job& job : batch.jobs) {
                    for (const Subscription& s : *job.subscriptions) {
                        (*s.callback)(job.path, job.old_value, job.new_value, job.origin, s.context);
                    }
                }
                if (batch.done) batch.done->send(Status{});
            }
            pending.clear();
        }
    } catch (...) {
        report_panic(reporter, std::current_exception());
        batches->close_receiving();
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
    Owner(std::shared_ptr<Queue<Batch>> batches, LineSink sink, Value document)
        : batches_(std::move(batches)), sink_(std::move(sink)), document_(std::move(document)) {}

    void operator()(GetRequest& r) { r.reply.send(get(document_, r.path)); }
    void operator()(KeysRequest& r) { r.reply.send(keys(document_, r.path)); }
    void operator()(SubscribeRequest& r) {
        SubscriptionList& list = subscriptions_[r.path];
        auto next = list ? std::make_shared<std::vector<Subscription>>(*list)
                         : std::make_shared<std::vector<Subscription>>();
        next->push_back(std::move(r.subscription));
        list = std::move(next);
    }
    void operator()(SetRequest& r) {
        written_.changes.clear();
        if (r.guard) {
            Status allowed = check_set(document_, r.path, r.value);
            if (allowed) allowed = r.guard();
            if (!allowed) {
                r.reply.send(allowed);
                return;
            }
        }
        const Status status = set(document_, r.path, std::move(r.value), r.force, written_);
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
        if (dispatched && r.wait_for_callbacks) {
            batches_out_.push_back(Batch{std::move(jobs), std::move(r.reply)});
            return;
        }
        if (dispatched) batches_out_.push_back(Batch{std::move(jobs), std::nullopt});
        answers_.push_back(Answer{std::move(r.reply), dispatched});
    }

    // Ends a round: lines, then batches, then the answers of its writes.
    void finish_round() {
        if (!written_.lines.empty()) {
            sink_(written_.lines);
            written_.lines.clear();
            if (written_.lines.capacity() > kKeptLineBuffer) std::string().swap(written_.lines);
        }
        const bool dispatcher_alive = batches_out_.empty() || batches_->send_all(batches_out_);
        if (!dispatcher_alive) {
            // The writes stay applied; their writers learn that no callback will run.
            for (Batch& batch : batches_out_) {
                if (batch.done) batch.done->send(Error{"event_dispatcher_closed"});
            }
        }
        batches_out_.clear();
        for (Answer& a : answers_) {
            a.reply.send(a.dispatched && !dispatcher_alive ? Status(Error{"event_dispatcher_closed"}) : Status());
        }
        answers_.clear();
    }

private:
    struct Answer {
        OneShot<Status>::Sender reply;
        bool dispatched;  // a no-wait write whose batch is in this round
    };
    static constexpr std::size_t kKeptLineBuffer = 64 * 1024;

    std::shared_ptr<Queue<Batch>> batches_;
    LineSink sink_;
    Value document_;
    std::unordered_map<std::string, SubscriptionList> subscriptions_;
    ChangeSet written_;  // lines accumulate over the round; changes are per write
    std::vector<Batch> batches_out_;
    std::vector<Answer> answers_;
};

void owner_loop(const std::shared_ptr<Queue<Request>>& requests, const std::shared_ptr<Queue<Batch>>& batches,
                LineSink sink, Value document, const PanicReporter& reporter) {
    std::deque<Request> pending;
    try {
        Owner owner(batches, std::move(sink), std::move(document));
        while (requests->receive_all(pending)) {
            for (Request& request : pending) std::visit(owner, request);
            owner.finish_round();
            pending.clear();
        }
    } catch (...) {
        report_panic(reporter, std::current_exception());
        requests->close_receiving();
        pending.clear();
    }
    batches->close_sending();
}

LineSink stdout_sink() {
    return [](std::string_view lines) { write_all(STDOUT_FILENO, lines); };
}

// Sends the request that `make` builds around a fresh reply channel, then waits for
// the reply.
template <class Reply, class Make>
Result<Reply> ask(Make make) {
    const Instance* instance = g_instance.load(std::memory_order_acquire);
    if (instance == nullptr) return Error{"Statra not ready"};
    auto [reply, answer] = OneShot<Reply>::make();
    if (!instance->requests->send(make(std::move(reply)))) return Error{"sending on a closed channel"};
    std::optional<Reply> result = answer.receive();
    if (!result) return Error{"receiving on a closed channel"};
    return std::move(*result);
}

Status write(std::string_view path, Value value, bool force, ChangeOrigin origin, bool wait, WriteGuard guard = {}) {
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
    const Status spawned = spawn_named(
        "statra-dispatcher", [batches = state->batches, reporter = state->options.panic_reporter]() {
            dispatcher_loop(batches, reporter);
        });
    if (!spawned) return Error{spawned.error()};
    return StartedDispatcher(std::move(state));
}

Status start_owner(StartedDispatcher dispatcher, Value document) {
    std::lock_guard lock(g_start_mutex);
    if (g_instance.load(std::memory_order_acquire) != nullptr) return Error{"Statra already initialized"};
    normalize_numbers(document);
    auto state = std::move(dispatcher.state_);
    const Status spawned =
        spawn_named("statra", [requests = state->requests, batches = state->batches,
                               sink = std::move(state->options.line_sink),
                               reporter = state->options.panic_reporter,
                               document = std::move(document)]() mutable {
            owner_loop(requests, batches, std::move(sink), std::move(document), reporter);
        });
    if (!spawned) {
        state->batches->close_sending();
        return spawned;
    }
    g_instance.store(new Instance{state->requests}, std::memory_order_release);
    return {};
}

Status start(Value document, Options options) {
    Result<StartedDispatcher> dispatcher = start_dispatcher(std::move(options));
    if (!dispatcher) return Error{dispatcher.error()};
    return start_owner(std::move(*dispatcher), std::move(document));
}

Result<Value> store_get(std::string_view path) {
    Result<Result<Value>> answer = ask<Result<Value>>([&](OneShot<Result<Value>>::Sender reply) -> Request {
        return GetRequest{std::string(path), std::move(reply)};
    });
    if (!answer) return Error{answer.error()};
    return std::move(*answer);
}

Result<std::vector<std::string>> store_keys(std::string_view path) {
    return ask<std::vector<std::string>>([&](OneShot<std::vector<std::string>>::Sender reply) -> Request {
        return KeysRequest{std::string(path), std::move(reply)};
    });
}

Status store_set(std::string_view path, Value value, bool force, ChangeOrigin origin) {
    return write(path, std::move(value), force, origin, true);
}

Status store_set_nowait(std::string_view path, Value value, bool force, ChangeOrigin origin) {
    return write(path, std::move(value), force, origin, false);
}

Status store_set_guarded(std::string_view path, Value value, bool force, ChangeOrigin origin, bool wait,
                         WriteGuard guard) {
    return write(path, std::move(value), force, origin, wait, std::move(guard));
}

void store_subscribe(std::string_view path, std::shared_ptr<const ModelCallback> callback, Context context) {
    const Instance* instance = g_instance.load(std::memory_order_acquire);
    if (instance == nullptr || !callback) return;
    (void)instance->requests->send(SubscribeRequest{std::string(path), {std::move(callback), std::move(context)}});
}

void store_subscribe(std::string_view path, ModelCallback callback, Context context) {
    store_subscribe(path, std::make_shared<const ModelCallback>(std::move(callback)), std::move(context));
}

}  // namespace statra
