#include "http_client/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <source_location>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <statra/store.hpp>

#include "common/panic.hpp"
#include "common/program_runtime.hpp"
#include "curl_support/curl_support.hpp"
#include "foundation/ascii.hpp"
#include "foundation/channel.hpp"
#include "foundation/thread.hpp"

namespace tavik::http_client {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

Json HttpResult::to_json() const {
    Json out = Json::object();
    out["status"] = status ? Json(*status) : Json(nullptr);
    out["body"] = body;
    out["error"] = error ? Json(*error) : Json(nullptr);
    out["elapsedMs"] = elapsed_ms;
    out["ts"] = ts;
    return out;
}

std::size_t InFlightGate::held_locked(const Holder& holder) const {
    const auto it = held_.find(holder);
    return it == held_.end() ? 0 : it->second;
}

std::optional<InFlightGate::Permit> InFlightGate::try_acquire(Holder holder) {
    std::function<void()> tell_taken;
    std::optional<Permit> permit;
    {
        std::lock_guard lock(mutex_);
        const std::size_t mine = held_locked(holder);
        const std::size_t free = permits_ - seats_.size();
        if (free == 0 && mine == 0) {
            // Full: the seat of the longest-held permit of the one who holds
            // the most (the first in order among equals), if that is more
            // than one.
            std::size_t most = 0;
            for (const auto& [h, n] : held_) most = std::max(most, n);
            if (most <= 1) return std::nullopt;
            const auto victim = std::find_if(seats_.begin(), seats_.end(),
                                             [&](const auto& seat) { return held_[seat->holder] == most; });
            auto& seat = **victim;
            seat.taken_away = true;
            tell_taken = std::exchange(seat.on_taken, nullptr);
            --held_[seat.holder];
            seats_.erase(victim);
        } else if (free == 0 || (mine >= kept_for_new_ && free <= kept_for_new_)) {
            return std::nullopt;
        }
        auto seat = std::make_shared<Seat>(Seat{holder, false, nullptr});
        seats_.push_back(seat);
        ++held_[holder];
        permit.emplace(Permit(this, std::move(seat)));
    }
    if (tell_taken) tell_taken();
    return permit;
}

std::size_t InFlightGate::available() const {
    std::lock_guard lock(mutex_);
    return permits_ - seats_.size();
}

std::size_t InFlightGate::held_by(Holder holder) const {
    std::lock_guard lock(mutex_);
    return held_locked(holder);
}

void InFlightGate::give_back(const std::shared_ptr<Seat>& seat) {
    std::lock_guard lock(mutex_);
    seat->on_taken = nullptr;
    if (seat->taken_away) return;  // no longer counted
    seats_.erase(std::find(seats_.begin(), seats_.end(), seat));
    if (const auto it = held_.find(seat->holder); it != held_.end() && --it->second == 0) held_.erase(it);
}

void InFlightGate::Permit::on_taken(std::function<void()> then) {
    if (!gate_) return;
    {
        std::lock_guard lock(gate_->mutex_);
        if (!seat_->taken_away) {
            seat_->on_taken = std::move(then);
            return;
        }
    }
    then();
}

bool InFlightGate::Permit::taken_away() const {
    if (!gate_) return false;
    std::lock_guard lock(gate_->mutex_);
    return seat_->taken_away;
}

InFlightGate& http_inflight_gate() {
    static InFlightGate gate(kMaxInFlight, kInFlightKeptForNewRules);
    return gate;
}

// ---------------------------------------------------------------- runtime

struct HttpRuntime::Impl {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread worker;
};

HttpRuntime::HttpRuntime() : impl_(std::make_unique<Impl>()) {
    impl_->guard.emplace(impl_->io.get_executor());
    // Contract: runs the tasks' handlers; waits only for the model's answer
    // to a result record, never on the network (that is the client's thread).
    Result<std::thread> worker = start_thread("http-worker", [this] { run_io_reporting(impl_->io); });
    // http_runtime turns this into its own panic.
    if (!worker) panic(spawn_failure_text(worker.error()));
    impl_->worker = std::move(*worker);
}

HttpRuntime::~HttpRuntime() {
    impl_->guard.reset();
    impl_->io.stop();
    if (impl_->worker.joinable()) impl_->worker.join();
}

asio::io_context& HttpRuntime::io() { return impl_->io; }

HttpRuntime& http_runtime() {
    // Lives until the process ends: tasks may still run at exit.
    static HttpRuntime* runtime = [] {
        try {
            return new HttpRuntime();
        } catch (...) {
            panic("http runtime");
        }
    }();
    return *runtime;
}

// ---------------------------------------------------------------- client

namespace {

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

bool has_header(const HttpRequest& r, std::string_view lower_name) {
    return std::any_of(r.headers.begin(), r.headers.end(), [&](const HttpHeader& h) {
        return iequals(h.name, lower_name);
    });
}

}  // namespace

struct Transfer {
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    std::string request_body;
    BoundedBody body{kMaxBodyBytes};
    std::optional<std::string> content_type;
    bool block_content_type = false;  // Content-Type seen in the current head
    bool block_location = false;      // Location seen in the current head
    bool head_done = false;           // the final response's head has arrived
    Clock::time_point deadline;
    std::uint64_t id = 0;
    HttpClient::Done done;

    static size_t on_header(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::string_view line(data, size * n);
        if (istarts_with(line, "http/")) {
            // A new head (after an interim answer or a redirect): forget the last.
            t->block_content_type = false;
            t->block_location = false;
            t->content_type.reset();
        } else if (trim_ascii(line).empty()) {
            long code = 0;
            curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
            // Interim answers and redirects being followed are not the final
            // head; the time limit keeps running through them.
            const bool followed = code >= 300 && code < 400 && t->block_location;
            if (code >= 200 && !followed) t->head_done = true;
        } else if (istarts_with(line, "location:")) {
            t->block_location = true;
        } else if (istarts_with(line, "content-type:") && !t->block_content_type) {
            t->block_content_type = true;
            t->content_type = std::string(trim_ascii(line.substr(13)));
        }
        return size * n;
    }

    static size_t on_body(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const size_t len = size * n;
        t->head_done = true;  // only the final response's body reaches here
        // Past the cap nothing more is kept and the transfer ends.
        return t->body.append(std::string_view(data, len)) ? len : 0;
    }
};

// Transfers handed to the transfer loop and not begun yet. Each request of a
// script has at most one attempt at a time and the in-flight gate holds those
// to kMaxInFlight, so the queue itself sets no limit.
inline constexpr std::size_t kIncomingDepth = BoundedQueue<std::unique_ptr<Transfer>>::kUnbounded;

struct HttpClient::Impl {
    CURLM* multi = nullptr;
    // The loop sleeps in curl_multi_poll, not on the queue: whoever queues
    // wakes it with curl_multi_wakeup.
    BoundedQueue<std::unique_ptr<Transfer>> incoming{kIncomingDepth};
    std::vector<std::unique_ptr<Transfer>> active;  // transfer loop only
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> next_id{1};
    // Transfers to end: as many as cancel calls, each a transfer started
    // before, which holds a permit; emptied by every turn of the loop.
    std::mutex cancel_mutex;
    std::vector<std::uint64_t> cancels;
    std::thread thread;
    std::string ca_bundle;

    void loop();
    void take_work();
    void begin(std::unique_ptr<Transfer> t);
    void finish(Transfer* t, std::optional<CURLcode> rc);
};

namespace {

AttemptOutcome::Kind failure_kind(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return AttemptOutcome::Kind::Timeout;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return AttemptOutcome::Kind::ConnectFailed;
        default:
            return AttemptOutcome::Kind::OtherFailure;
    }
}

}  // namespace

void HttpClient::Impl::begin(std::unique_ptr<Transfer> t) {
    CURL* e = t->easy.get();
    bool ok = curl_multi_add_handle(multi, e) == CURLM_OK;
    if (!ok) {
        AttemptOutcome o;
        o.kind = AttemptOutcome::Kind::OtherFailure;
        auto done = std::move(t->done);
        done(std::move(o));
        return;
    }
    active.push_back(std::move(t));
}

void HttpClient::Impl::finish(Transfer* t, std::optional<CURLcode> rc) {
    curl_multi_remove_handle(multi, t->easy.get());
    AttemptOutcome o;
    long code = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (!rc) {
        o.kind = AttemptOutcome::Kind::Timeout;  // our own limit on the head
    } else if (t->body.over()) {
        o.kind = AttemptOutcome::Kind::BodyTooLarge;
        o.status = code;
    } else if (*rc == CURLE_OK || t->head_done) {
        // A broken body still counts as a response: what came is the body.
        o.kind = AttemptOutcome::Kind::Response;
        o.status = code;
        o.body = t->body.take();
        o.content_type = std::move(t->content_type);
    } else {
        o.kind = failure_kind(*rc);
    }
    auto done = std::move(t->done);
    auto it = std::find_if(active.begin(), active.end(), [&](const auto& p) { return p.get() == t; });
    std::unique_ptr<Transfer> owned;
    if (it != active.end()) {
        owned = std::move(*it);
        active.erase(it);
    }
    owned.reset();
    done(std::move(o));
}

void HttpClient::Impl::take_work() {
    // Cancels first: every transfer they name was queued before them, so it
    // is among the fresh ones taken next or already active.
    std::vector<std::uint64_t> ended;
    {
        std::lock_guard lock(cancel_mutex);
        ended.swap(cancels);
    }
    std::deque<std::unique_ptr<Transfer>> fresh;
    (void)incoming.try_pop_all(fresh);
    for (const std::uint64_t id : ended) {
        const auto queued = std::find_if(fresh.begin(), fresh.end(), [&](const auto& t) { return t && t->id == id; });
        if (queued != fresh.end()) {
            AttemptOutcome o;
            o.kind = AttemptOutcome::Kind::OtherFailure;
            auto done = std::move((*queued)->done);
            queued->reset();
            done(std::move(o));
            continue;
        }
        const auto it = std::find_if(active.begin(), active.end(), [&](const auto& t) { return t->id == id; });
        if (it != active.end()) finish(it->get(), CURLE_ABORTED_BY_CALLBACK);
    }
    // Before any new one begins, so the ended ones' places are free.
    for (auto& t : fresh)
        if (t) begin(std::move(t));
}

void HttpClient::Impl::loop() {
    // Contract: owns the multi handle and every transfer; waits only in
    // curl_multi_poll; hands each outcome to its task's callback, which must
    // not block.
    while (!stopping.load()) {
        take_work();

        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
            const CURLcode rc = msg->data.result;
            if (t) finish(t, rc);
        }

        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        for (std::size_t i = 0; i < active.size();) {
            Transfer* t = active[i].get();
            if (!t->head_done && now >= t->deadline) {
                finish(t, std::nullopt);  // erases it from active
                continue;
            }
            if (!t->head_done && (!next || t->deadline < *next)) next = t->deadline;
            ++i;
        }

        long curl_wait = -1;
        curl_multi_timeout(multi, &curl_wait);
        long wait = curl_wait < 0 ? 1000 : std::min(curl_wait, 1000L);
        if (next) {
            const auto until = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
            wait = std::min<long>(wait, std::max<long>(until, 0));
        }
        if (incoming.size() > 0) wait = 0;
        {
            std::lock_guard lock(cancel_mutex);
            if (!cancels.empty()) wait = 0;
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
    }
}

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
    curl_global();
    impl_->ca_bundle = ca_bundle_path();
    impl_->multi = curl_multi_init();
    if (!impl_->multi) throw std::runtime_error("curl_multi_init failed");
    Result<std::thread> transfer = start_thread("http-transfer", [this] { impl_->loop(); });
    if (!transfer) {
        curl_multi_cleanup(impl_->multi);
        // shared_http_client turns this into its own panic.
        panic(spawn_failure_text(transfer.error()));
    }
    impl_->thread = std::move(*transfer);
}

HttpClient::~HttpClient() {
    impl_->stopping.store(true);
    curl_multi_wakeup(impl_->multi);
    if (impl_->thread.joinable()) impl_->thread.join();
    for (auto& t : impl_->active) curl_multi_remove_handle(impl_->multi, t->easy.get());
    impl_->active.clear();
    (void)impl_->incoming.close_receiving();
    curl_multi_cleanup(impl_->multi);
}

std::uint64_t HttpClient::start(const HttpRequest& request, Done done) {
    auto t = std::make_unique<Transfer>();
    const std::uint64_t id = impl_->next_id.fetch_add(1);
    t->id = id;
    t->done = std::move(done);
    t->easy.reset(curl_easy_init());
    CURL* e = t->easy.get();
    auto fail = [&] {
        AttemptOutcome o;
        o.kind = AttemptOutcome::Kind::OtherFailure;
        auto d = std::move(t->done);
        d(std::move(o));
        return id;
    };
    if (!e) return fail();

    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        // The head stays the same after the first append: own it once.
        if (!list) t->headers.reset(next);
        list = next;
        return true;
    };
    bool ok = true;
    for (const auto& h : request.headers)
        // "Name;" is libcurl's way to send a header with an empty value.
        ok = ok && add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    if (request.body) {
        // libcurl would add a form Content-Type and an Expect to a body of
        // its own accord; the script's request says what is sent.
        if (!has_header(request, "content-type")) ok = ok && add("Content-Type:");
        if (!has_header(request, "expect")) ok = ok && add("Expect:");
    }
    if (!ok) return fail();

    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CAINFO, impl_->ca_bundle.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

    const std::string& m = request.method;
    if (m == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m == "GET" && !request.body) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.body || m == "POST") {
            t->request_body = request.body.value_or(std::string());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
        }
        // POST stays libcurl's own, so redirects change it as browsers do.
        if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    t->deadline = Clock::now() + request.timeout;
    // Refused only once the client is going away.
    if (impl_->incoming.try_push(std::move(t)) != PushResult::Queued) return fail();
    curl_multi_wakeup(impl_->multi);
    return id;
}

void HttpClient::cancel(std::uint64_t transfer) {
    {
        std::lock_guard lock(impl_->cancel_mutex);
        impl_->cancels.push_back(transfer);
    }
    curl_multi_wakeup(impl_->multi);
}

HttpClient& shared_http_client() {
    static HttpClient* client = [] {
        try {
            return new HttpClient();
        } catch (...) {
            panic("http client");
        }
    }();
    return *client;
}

// ---------------------------------------------------------------- task

void http_backoff_sleep(std::uint64_t retry, std::function<void()> then) {
    auto timer = std::make_shared<asio::steady_timer>(http_runtime().io(), http_backoff(retry));
    timer->async_wait([timer, then = std::move(then)](const boost::system::error_code&) { then(); });
}

std::shared_ptr<const HttpTaskEnv> default_http_task_env() {
    static const auto env = [] {
        auto e = std::make_shared<HttpTaskEnv>();
        e->attempt = [](const HttpRequest& request, std::function<void(AttemptOutcome)> done) {
            HttpClient& client = shared_http_client();
            const std::uint64_t transfer = client.start(request, [done = std::move(done)](AttemptOutcome o) mutable {
                // Back from the transfer loop to the task's thread.
                asio::post(http_runtime().io(),
                           [done = std::move(done), o = std::move(o)]() mutable { done(std::move(o)); });
            });
            return HttpTaskEnv::CancelAttempt([&client, transfer] { client.cancel(transfer); });
        };
        e->post = [](std::function<void()> work) { asio::post(http_runtime().io(), std::move(work)); };
        e->sleep = http_backoff_sleep;
        e->now = [] { return Clock::now(); };
        e->unix_ms = [] {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
            return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
        };
        e->store = [](const std::string& path, const Json& record) {
            // A failed write is not the request's failure.
            (void)statra::store_set(path, record, false, statra::ChangeOrigin::automation());
        };
        e->log = [](const LogRecord& record) { global_logger()->log(record); };
        return e;
    }();
    return env;
}

namespace {

struct TaskState {
    std::shared_ptr<const HttpTaskEnv> env;
    HttpRequest request;
    InFlightGate::Permit permit;
    Clock::time_point start;
    std::uint64_t retry = 0;
    HttpTaskEnv::CancelAttempt cancel_attempt;  // of the attempt under way, if any
    std::uint64_t attempts = 0;                 // started
    std::uint64_t answered = 0;                 // the last attempt whose outcome came
    bool finished = false;
};

void attempt(const std::shared_ptr<TaskState>& s);

void finish(const std::shared_ptr<TaskState>& s, AttemptResult r) {
    s->finished = true;
    s->cancel_attempt = nullptr;
    HttpResult result;
    result.status = r.status;
    result.body = std::move(r.body);
    result.error = std::move(r.error);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(s->env->now() - s->start).count();
    result.elapsed_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
    result.ts = s->env->unix_ms();
    const auto& id = s->request.id;
    if (id) s->env->store(fmt::format("/net/http/response/status/{}", *id), result.to_json());
    if (result.error) {
        const std::string detail = id ? fmt::format("id={} url={} err={}", *id, s->request.log_url, *result.error)
                                      : fmt::format("url={} err={}", s->request.log_url, *result.error);
        s->env->log(LogRecord::make(LogSource::Rules, "HTTP request failed").with_detail(detail));
    }
    s->permit.release();
}

void on_outcome(const std::shared_ptr<TaskState>& s, std::uint64_t attempt_no, const AttemptOutcome& o) {
    s->answered = attempt_no;
    if (s->finished) return;  // preempted meanwhile
    s->cancel_attempt = nullptr;
    AttemptResult r = classify_attempt(o, s->request.parse_json);
    if (r.error && r.retryable && s->retry < s->request.retries) {
        const std::uint64_t n = s->retry++;
        s->env->sleep(n, [s] { attempt(s); });
        return;
    }
    finish(s, std::move(r));
}

void attempt(const std::shared_ptr<TaskState>& s) {
    if (s->finished) return;  // preempted in the pause
    const std::uint64_t n = ++s->attempts;
    auto cancel = s->env->attempt(s->request, [s, n](AttemptOutcome o) { on_outcome(s, n, o); });
    // Unless its outcome came already (or a later attempt began meanwhile).
    if (s->attempts == n && s->answered < n && !s->finished) s->cancel_attempt = std::move(cancel);
}

// The seat went to a rule that held none: the request ends now, its transfer
// with it, and says why where its result is read.
void preempt(const std::shared_ptr<TaskState>& s) {
    if (s->finished) return;
    if (auto cancel = std::exchange(s->cancel_attempt, nullptr)) cancel();
    AttemptResult r;
    r.error = kPreemptedError;
    finish(s, std::move(r));
}

}  // namespace

void run_http_task(std::shared_ptr<const HttpTaskEnv> env, HttpRequest request, InFlightGate::Permit permit) {
    auto s = std::make_shared<TaskState>(
        TaskState{std::move(env), std::move(request), std::move(permit), {}, 0, {}, 0, 0, false});
    s->start = s->env->now();
    if (s->permit.taken_away()) return preempt(s);
    s->permit.on_taken([task_env = s->env, weak = std::weak_ptr<TaskState>(s)] {
        task_env->post([weak] {
            if (auto task = weak.lock()) preempt(task);
        });
    });
    attempt(s);
}

void http_request_task(HttpRequest request, InFlightGate::Permit permit) {
    auto env = default_http_task_env();
    // The permit travels inside the handler; a handler that never runs (the
    // runtime ending with the process) gives it back when destroyed.
    auto job = [env, request = std::move(request), permit = std::move(permit)]() mutable {
        run_http_task(env, std::move(request), std::move(permit));
    };
    asio::post(http_runtime().io(), std::move(job));
}

}  // namespace tavik::http_client
