#include "http_client/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <list>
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

#include "common/clock.hpp"
#include "common/panic.hpp"
#include "common/program_runtime.hpp"
#include "curl_support/curl_support.hpp"
#include "foundation/ascii.hpp"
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

std::optional<InFlightGate::Permit> InFlightGate::try_acquire(Holder holder) {
    std::lock_guard lock(mutex_);
    const std::size_t free = permits_ - out_;
    const auto it = held_.find(holder);
    const std::size_t mine = it == held_.end() ? 0 : it->second;
    if (free == 0 || (mine >= kept_for_few_ && free <= kept_for_few_)) return std::nullopt;
    ++held_[holder];  // the only step that can fail, before anything is counted
    ++out_;
    return Permit(this, holder);
}

std::size_t InFlightGate::available() const {
    std::lock_guard lock(mutex_);
    return permits_ - out_;
}

std::size_t InFlightGate::permits_of(Holder holder) const {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(holder);
    return it == held_.end() ? 0 : it->second;
}

void InFlightGate::give_back(Holder& holder) noexcept {
    std::lock_guard lock(mutex_);
    --out_;
    if (const auto it = held_.find(holder); it != held_.end() && --it->second == 0) held_.erase(it);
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
    bool short_of_memory = false;     // a callback could not keep what came
    bool untold = false;              // ended, and `done` threw: told again later
    Clock::time_point deadline;
    HttpClient::Done done;

    static size_t on_header(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::string_view line(data, size * n);
        try {
            t->read_header(line);
        } catch (const std::bad_alloc&) {
            // libcurl is C: nothing may unwind through it. The transfer ends.
            t->short_of_memory = true;
            return 0;
        }
        return size * n;
    }

    void read_header(std::string_view line) {
        if (istarts_with(line, "http/")) {
            // A new head (after an interim answer or a redirect): forget the last.
            block_content_type = false;
            block_location = false;
            content_type.reset();
        } else if (trim_ascii(line).empty()) {
            long code = 0;
            curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
            // Interim answers and redirects being followed are not the final
            // head; the time limit keeps running through them.
            const bool followed = code >= 300 && code < 400 && block_location;
            if (code >= 200 && !followed) head_done = true;
        } else if (istarts_with(line, "location:")) {
            block_location = true;
        } else if (istarts_with(line, "content-type:") && !block_content_type) {
            block_content_type = true;
            content_type = std::string(trim_ascii(line.substr(13)));
        }
    }

    static size_t on_body(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const size_t len = size * n;
        t->head_done = true;  // only the final response's body reaches here
        // Past the cap nothing more is kept and the transfer ends.
        try {
            return t->body.append(std::string_view(data, len)) ? len : 0;
        } catch (const std::bad_alloc&) {
            t->short_of_memory = true;
            return 0;
        }
    }
};

// Transfers move between these lists by splicing, which allocates nothing:
// once start() has made a transfer's node, the transfer loop never needs
// memory to keep track of it, so a failed allocation there loses no request.
using Transfers = std::list<std::unique_ptr<Transfer>>;

// While a transfer's `done` cannot be called, the loop tries again this often.
inline constexpr std::chrono::milliseconds kRetellPause{50};

struct HttpClient::Impl {
    CURLM* multi = nullptr;
    // The loop sleeps in curl_multi_poll: whoever queues wakes it with
    // curl_multi_wakeup. Each request of a script has at most one attempt
    // at a time and the in-flight gate holds those to kMaxInFlight, so the
    // queue needs no bound of its own.
    std::mutex incoming_mutex;
    Transfers incoming;
    bool closed = false;                   // under incoming_mutex
    Transfers active;                      // transfer loop only
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::string ca_bundle;

    void run();
    void loop();
    void take_work();
    void finish(Transfers::iterator it, std::optional<CURLcode> rc);
    bool tell(Transfers::iterator it, AttemptOutcome o);
    bool tell_again();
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

AttemptOutcome failure() {
    AttemptOutcome o;
    o.kind = AttemptOutcome::Kind::OtherFailure;
    return o;
}

}  // namespace

// Hands the outcome over and forgets the transfer; when `done` throws, the
// transfer stays, marked to be told again. Whether it was told.
bool HttpClient::Impl::tell(Transfers::iterator it, AttemptOutcome o) {
    Transfer& t = **it;
    try {
        t.done(std::move(o));
    } catch (...) {
        t.untold = true;
        return false;
    }
    active.erase(it);
    return true;
}

// Whether a transfer is still waiting to be told.
bool HttpClient::Impl::tell_again() {
    bool waiting = false;
    for (auto it = active.begin(); it != active.end();) {
        const auto next = std::next(it);
        if ((*it)->untold && !tell(it, failure())) waiting = true;
        it = next;
    }
    return waiting;
}

void HttpClient::Impl::finish(Transfers::iterator it, std::optional<CURLcode> rc) {
    Transfer* t = it->get();
    curl_multi_remove_handle(multi, t->easy.get());
    AttemptOutcome o;
    long code = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (!rc) {
        o.kind = AttemptOutcome::Kind::Timeout;  // our own limit on the head
    } else if (t->short_of_memory) {
        o.kind = AttemptOutcome::Kind::OtherFailure;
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
    t->easy.reset();
    t->headers.reset();
    (void)tell(it, std::move(o));
}

void HttpClient::Impl::take_work() {
    Transfers fresh;
    {
        std::lock_guard lock(incoming_mutex);
        fresh.splice(fresh.end(), incoming);
    }
    while (!fresh.empty()) {
        const auto it = fresh.begin();
        active.splice(active.end(), fresh, it);
        if (curl_multi_add_handle(multi, (*it)->easy.get()) != CURLM_OK) {
            (*it)->easy.reset();
            (void)tell(it, failure());
        }
    }
}

void HttpClient::Impl::loop() {
    while (!stopping.load()) {
        take_work();
        const bool untold = tell_again();

        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
            const CURLcode rc = msg->data.result;
            const auto it = std::find_if(active.begin(), active.end(), [&](const auto& p) { return p.get() == t; });
            if (it != active.end()) finish(it, rc);
        }

        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        for (auto it = active.begin(); it != active.end();) {
            Transfer* t = it->get();
            const auto after = std::next(it);
            if (!t->untold && !t->head_done) {
                if (now >= t->deadline)
                    finish(it, std::nullopt);
                else if (!next || t->deadline < *next)
                    next = t->deadline;
            }
            it = after;
        }

        long curl_wait = -1;
        curl_multi_timeout(multi, &curl_wait);
        long wait = curl_wait < 0 ? 1000 : std::min(curl_wait, 1000L);
        if (next) {
            const auto until = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
            wait = std::min<long>(wait, std::max<long>(until, 0));
        }
        if (untold) wait = std::min<long>(wait, kRetellPause.count());
        {
            std::lock_guard lock(incoming_mutex);
            if (!incoming.empty()) wait = 0;
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
    }
}

void HttpClient::Impl::run() {
    // Contract: owns the multi handle and every transfer; waits only in
    // curl_multi_poll; hands each outcome to its task's callback, which must
    // not block. Keeping track of transfers allocates nothing and a callback
    // that throws is told again later, so nothing here should escape; should
    // something still do, the loop is reported and runs on.
    for (;;) {
        try {
            loop();
            return;
        } catch (...) {
            try {
                report_current_exception(std::source_location::current());
            } catch (...) {
            }
        }
    }
}

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
    curl_global();
    impl_->ca_bundle = ca_bundle_path();
    impl_->multi = curl_multi_init();
    if (!impl_->multi) throw std::runtime_error("curl_multi_init failed");
    Result<std::thread> transfer = start_thread("http-transfer", [this] { impl_->run(); });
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
    for (auto& t : impl_->active)
        if (t->easy) curl_multi_remove_handle(impl_->multi, t->easy.get());
    impl_->active.clear();
    {
        std::lock_guard lock(impl_->incoming_mutex);
        impl_->closed = true;
        impl_->incoming.clear();
    }
    curl_multi_cleanup(impl_->multi);
}

void HttpClient::start(const HttpRequest& request, Done done) {
    // The node that carries the transfer through the loop's lists, made here
    // on the caller's thread: a failure to make it is the caller's to see.
    Transfers node;
    node.push_back(std::make_unique<Transfer>());
    Transfer* t = node.front().get();
    t->done = std::move(done);
    t->easy.reset(curl_easy_init());
    CURL* e = t->easy.get();
    auto fail = [&] {
        auto d = std::move(t->done);
        d(failure());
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

    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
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
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);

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
    {
        std::lock_guard lock(impl_->incoming_mutex);
        // Refused only once the client is going away.
        if (!impl_->closed) impl_->incoming.splice(impl_->incoming.end(), node);
    }
    if (!node.empty()) return fail();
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
            shared_http_client().start(request, [done = std::move(done)](AttemptOutcome o) {
                // Back from the transfer loop to the task's thread. `done` is
                // copied, not moved: should the post fail for want of memory,
                // the loop calls this again and `done` must still be here.
                asio::post(http_runtime().io(), [done, o = std::move(o)]() mutable { done(std::move(o)); });
            });
        };
        e->post = [](std::function<void()> work) { asio::post(http_runtime().io(), std::move(work)); };
        e->sleep = http_backoff_sleep;
        e->now = [] { return Clock::now(); };
        e->unix_ms = [] { return now_ms(); };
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
};

void attempt(const std::shared_ptr<TaskState>& s);

void finish(const std::shared_ptr<TaskState>& s, AttemptResult r) {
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

void on_outcome(const std::shared_ptr<TaskState>& s, const AttemptOutcome& o) {
    AttemptResult r = classify_attempt(o, s->request.parse_json);
    if (r.error && r.retryable && s->retry < s->request.retries) {
        const std::uint64_t n = s->retry++;
        s->env->sleep(n, [s] { attempt(s); });
        return;
    }
    finish(s, std::move(r));
}

void attempt(const std::shared_ptr<TaskState>& s) {
    try {
        s->env->attempt(s->request, [s](AttemptOutcome o) { on_outcome(s, o); });
    } catch (const std::bad_alloc&) {
        // The attempt could not even start: a failure of the client.
        on_outcome(s, AttemptOutcome{});
    }
}

}  // namespace

void run_http_task(std::shared_ptr<const HttpTaskEnv> env, HttpRequest request, InFlightGate::Permit permit) {
    auto s = std::make_shared<TaskState>(TaskState{std::move(env), std::move(request), std::move(permit), {}, 0});
    s->start = s->env->now();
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
