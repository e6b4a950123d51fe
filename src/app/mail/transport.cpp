#include "mail/transport.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/panic.hpp"
#include "common/text.hpp"
#include "curl_support/curl_support.hpp"
#include "foundation/backoff.hpp"
#include "foundation/device_worker.hpp"
#include "foundation/thread.hpp"

namespace tavik::mail {

namespace {

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The name the client greets the server with: the host name when it is a
// plain DNS name, else "localhost".
std::string greeting_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    const std::string_view name(buf);
    if (name.empty() || name.size() > 253) return "localhost";
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return "localhost";
    }
    return std::string(name);
}

// One attempt: an easy handle with everything it points to.
class Attempt {
public:
    // `cancel`, when given, ends the attempt within about a second once set.
    static Result<std::unique_ptr<Attempt>> make(const MailSettings& s, std::shared_ptr<const std::string> message,
                                                 const MailTimings& timings, const std::atomic<bool>* cancel) {
        curl_global();
        auto a = std::unique_ptr<Attempt>(new Attempt(std::move(message), cancel));
        if (!a->easy_ || !a->url_) return err("could not set up the connection: out of memory");
        // The URL is put together by parts so that no server text can change
        // more than the host it names.
        const std::string host = is_ipv6(s.server) ? "[" + s.server + "]" : s.server;
        const char* scheme = s.security == MailSecurity::Tls ? "smtps" : "smtp";
        const std::string port = std::to_string(s.port);
        const std::string path = "/" + greeting_name();
        for (auto [part, text] : {std::pair{CURLUPART_SCHEME, scheme}, {CURLUPART_HOST, host.c_str()},
                                  {CURLUPART_PORT, port.c_str()}, {CURLUPART_PATH, path.c_str()}}) {
            if (CURLUcode rc = curl_url_set(a->url_.get(), part, text, 0); rc != CURLUE_OK)
                return err(fmt::format("could not set up the connection: {}", curl_url_strerror(rc)));
        }
        CURL* e = a->easy_.get();
        curl_easy_setopt(e, CURLOPT_CURLU, a->url_.get());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timings.attempt.count()));
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timings.attempt.count()));
        // The one wait the attempt's limit does not cover: the reply to QUIT
        // when the handle is cleaned up (whole seconds, at least one).
        curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                         std::max(1L, static_cast<long>((timings.attempt.count() + 999) / 1000)));
        curl_easy_setopt(e, CURLOPT_USE_SSL,
                         s.security == MailSecurity::None ? static_cast<long>(CURLUSESSL_NONE) : static_cast<long>(CURLUSESSL_ALL));
        const std::string ca = ca_bundle_path();
        curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!s.username.empty()) {
            curl_easy_setopt(e, CURLOPT_USERNAME, s.username.c_str());
            curl_easy_setopt(e, CURLOPT_PASSWORD, s.password.c_str());
        }
        a->from_ = "<" + s.from + ">";
        curl_easy_setopt(e, CURLOPT_MAIL_FROM, a->from_.c_str());
        // Addresses passed the strict check, so "<" and ">" cannot be in them.
        return a;
    }

    // False when the list cannot be made: no recipient may go missing.
    bool set_recipients(const std::vector<std::string>& recipients) {
        for (const auto& to : recipients) {
            curl_slist* head = curl_slist_append(rcpt_.get(), ("<" + to + ">").c_str());
            if (!head) return false;
            (void)rcpt_.release();
            rcpt_.reset(head);
        }
        curl_easy_setopt(easy_.get(), CURLOPT_MAIL_RCPT, rcpt_.get());
        return true;
    }

    CURL* easy() const { return easy_.get(); }

    // The failure text of a finished attempt and whether the server refused for good.
    std::pair<std::string, bool> failure(CURLcode rc) const {
        long code = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
        const std::string why = utf8_lossy(errbuf_[0] ? std::string_view(errbuf_) : curl_easy_strerror(rc));
        auto with_cause = [](std::string head, const std::string& cause) {
            return cause.empty() ? head : head + ": " + cause;
        };
        switch (rc) {
            case CURLE_OPERATION_TIMEDOUT: return {"the mail server did not answer in time", false};
            case CURLE_USE_SSL_FAILED:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_ISSUER_ERROR:
            case CURLE_SSL_CRL_BADFILE:
            case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            case CURLE_SSL_INVALIDCERTSTATUS:
            case CURLE_SSL_ENGINE_INITFAILED: return {with_cause("tls error", why), false};
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_CONNECT: return {with_cause("Connection error", why), false};
            default: break;
        }
        const std::string reply = utf8_lossy(reply_);
        if (code >= 400 && code < 500) return {with_cause(fmt::format("transient error ({})", code), reply), false};
        if (code >= 500 && code < 600) return {with_cause(fmt::format("permanent error ({})", code), reply), true};
        switch (rc) {
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            case CURLE_GOT_NOTHING:
            case CURLE_PARTIAL_FILE: return {with_cause("network error", why), false};
            case CURLE_WEIRD_SERVER_REPLY:
            case CURLE_LOGIN_DENIED: return {with_cause("response error", why), false};
            default: return {with_cause("internal client error", why), false};
        }
    }

private:
    Attempt(std::shared_ptr<const std::string> message, const std::atomic<bool>* cancel)
        : easy_(curl_easy_init()), url_(curl_url()), message_(std::move(message)), cancel_(cancel) {
        if (!easy_) return;
        CURL* e = easy_.get();
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Attempt::read);
        curl_easy_setopt(e, CURLOPT_READDATA, this);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message_->size()));
        // The server's replies reach us only through the debug hook; nothing is printed.
        curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &Attempt::debug);
        curl_easy_setopt(e, CURLOPT_DEBUGDATA, this);
        if (cancel_) {
            // libcurl calls this even while it waits for a reply in blocking mode.
            curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Attempt::progress);
            curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
        }
    }

    static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Attempt*>(self)->cancel_->load() ? 1 : 0;
    }

    static size_t read(char* buf, size_t size, size_t n, void* self) {
        auto* a = static_cast<Attempt*>(self);
        const size_t len = std::min(size * n, a->message_->size() - a->offset_);
        std::copy_n(a->message_->data() + a->offset_, len, buf);
        a->offset_ += len;
        return len;
    }

    // Keeps the text of the server's last refusal ("550 5.1.1 no such user"
    // gives "5.1.1 no such user"); the QUIT reply that follows it must not
    // take its place.
    static int debug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
        if (type != CURLINFO_HEADER_IN) return 0;
        auto* a = static_cast<Attempt*>(self);
        std::string_view text(data, size);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        if (const size_t nl = text.rfind('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
        if (text.size() < 3 || (text[0] != '4' && text[0] != '5')) return 0;
        text.remove_prefix(std::min<size_t>(4, text.size()));
        a->reply_.assign(text.substr(0, 512));
        return 0;
    }

    std::unique_ptr<CURL, EasyDeleter> easy_;
    CurlUrl url_;
    std::unique_ptr<curl_slist, ListDeleter> rcpt_;
    std::shared_ptr<const std::string> message_;
    const std::atomic<bool>* cancel_ = nullptr;
    size_t offset_ = 0;
    std::string from_;
    std::string reply_;
    char errbuf_[CURL_ERROR_SIZE] = {};
};

Result<std::unique_ptr<Attempt>> start_attempt(const MailSettings& s, std::shared_ptr<const std::string> message,
                                               const std::vector<std::string>& recipients, const MailTimings& t,
                                               const std::atomic<bool>* cancel = nullptr) {
    auto a = Attempt::make(s, std::move(message), t, cancel);
    if (a && !(*a)->set_recipients(recipients)) return err("internal client error: out of memory");
    return a;
}

// Outcome of one finished attempt, taken while its easy handle still lives.
struct AttemptEnd {
    bool ok = false;
    std::string text;
    bool permanent = false;
};

struct Job {
    MailSettings settings;
    std::vector<std::string> recipients;
    std::shared_ptr<const std::string> message;
    unsigned attempts = 1;
    unsigned index = 0;
    MailRuntime::Done done;
    std::thread sender;  // the attempt in flight
    AttemptEnd end{false, "internal client error", false};  // written by `sender` before it reports
    WorkerInstant resume{};
};

// What the "mail-worker" thread is told: a delivery to start, or that the
// attempt of one of its deliveries has reported.
struct Delivery {
    std::unique_ptr<Job> job;
};
struct AttemptEnded {
    Job* job;
};
using MailCommand = std::variant<Delivery, AttemptEnded>;

// The worker's queue holds the deliveries not started yet and a notice per
// attempt that reported: script sends are already held to a few by their
// gate, and a refused notice would leave its delivery unanswered for ever,
// so the queue itself sets no limit.
inline constexpr std::size_t kMailQueueDepth = BoundedQueue<MailCommand>::kUnbounded;

constexpr const char* kShutDownText = "transport has been shut down";

// libcurl waits for the server's reply to the end of a message (and to QUIT)
// inside the transfer, blocking whichever thread drives it, even through its
// multi interface. So each attempt runs on a short-lived thread of its own,
// and the "mail-worker" thread keeps everything else: the deliveries, their
// pauses, their results and the calls to `done`. What is still open when the
// runtime goes away is answered by the thread that ends it.
//
// Contract of "mail-worker": owns every delivery; sleeps until one arrives,
// an attempt reports or a pause is over; never waits on the network itself.
class CurlRuntime final : public MailRuntime, DeviceHandler<MailCommand> {
public:
    explicit CurlRuntime(const MailTimings& timings)
        : timings_(timings), worker_(*this, {.name = "mail-worker", .capacity = kMailQueueDepth}) {
        curl_global();
        if (!worker_.start()) panic("mail runtime");
    }
    ~CurlRuntime() override {
        cancel_.store(true);
        std::deque<MailCommand> left = worker_.stop();
        // The attempts in flight end at once (cancelled), and every delivery
        // still open gets its answer.
        for (auto& job : running_) {
            job->sender.join();
            finish(*job, err(kShutDownText));
        }
        running_.clear();
        for (auto& job : paused_) finish(*job, err(kShutDownText));
        paused_.clear();
        // Notices of attempts that reported belong to the deliveries answered above.
        for (auto& command : left) {
            if (auto* fresh = std::get_if<Delivery>(&command)) finish(*fresh->job, err(kShutDownText));
        }
    }

    void deliver(MailSettings settings, std::string message, std::vector<std::string> recipients, unsigned attempts,
                 Done done) override {
        auto job = std::make_unique<Job>();
        job->recipients = std::move(recipients);
        job->settings = std::move(settings);
        job->message = std::make_shared<const std::string>(std::move(message));
        job->attempts = std::clamp(attempts, 1u, kMaxAttempts);
        job->done = std::move(done);
        // Refused only once the runtime is going away, when nobody delivers any more.
        (void)worker_.post(Delivery{std::move(job)});
    }

private:
    void on_command(MailCommand command) override {
        if (auto* fresh = std::get_if<Delivery>(&command)) return start(std::move(fresh->job));
        attempt_done(std::get<AttemptEnded>(command).job);
    }

    std::optional<WorkerInstant> next_deadline() override {
        if (paused_.empty()) return std::nullopt;
        return std::min_element(paused_.begin(), paused_.end(),
                                [](const auto& a, const auto& b) { return a->resume < b->resume; })
            ->get()
            ->resume;
    }

    // Starts the next attempt of every delivery whose pause is over.
    void on_deadline(WorkerInstant now) override {
        std::vector<std::unique_ptr<Job>> due;
        for (auto it = paused_.begin(); it != paused_.end();) {
            if ((*it)->resume <= now) {
                due.push_back(std::move(*it));
                it = paused_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& job : due) start(std::move(job));
    }

    void start(std::unique_ptr<Job> job) {
        if (job->settings.server.empty()) return finish(*job, err("email is not set up"));
        auto made = start_attempt(job->settings, job->message, job->recipients, timings_, &cancel_);
        if (!made) return finish(*job, err(made.error()));
        Job* j = job.get();
        // The attempt's handle lives and dies on its thread, so that the
        // wait for QUIT at its clean-up blocks nobody else.
        Result<std::thread> sender = start_thread(
            "mail-send", [j, poster = worker_.poster(), a = std::shared_ptr<Attempt>(std::move(*made))]() mutable {
                run_guarded([&] {
                    const CURLcode rc = curl_easy_perform(a->easy());
                    if (rc == CURLE_OK) {
                        j->end = AttemptEnd{true, {}, false};
                    } else {
                        auto [text, permanent] = a->failure(rc);
                        j->end = AttemptEnd{false, std::move(text), permanent};
                    }
                });
                a.reset();
                // Refused only while the runtime ends, which joins this thread itself.
                (void)poster.post(AttemptEnded{j});
            });
        if (!sender) return finish(*job, err("internal client error: cannot start the attempt"));
        j->sender = std::move(*sender);
        running_.push_back(std::move(job));
    }

    void finish(Job& job, SendResult result) {
        run_guarded([&] { job.done(std::move(result)); });
    }

    void attempt_done(Job* j) {
        auto it = std::find_if(running_.begin(), running_.end(), [&](const auto& p) { return p.get() == j; });
        if (it == running_.end()) return;
        std::unique_ptr<Job> job = std::move(*it);
        running_.erase(it);
        job->sender.join();  // it has reported: nothing is left for it to do
        if (job->end.ok) return finish(*job, SendResult{});
        auto pause = retry_pause(job->index, job->attempts, job->end.permanent, timings_);
        if (!pause) return finish(*job, err(std::move(job->end.text)));
        ++job->index;
        job->resume = WorkerClock::now() + *pause;
        paused_.push_back(std::move(job));
    }

    const MailTimings timings_;
    std::atomic<bool> cancel_{false};
    std::vector<std::unique_ptr<Job>> running_;  // mail-worker only
    std::vector<std::unique_ptr<Job>> paused_;   // mail-worker only
    DeviceWorker<MailCommand> worker_;           // last: its thread uses everything above
};

}  // namespace

MailTimings mail_timings() {
    MailTimings t;
    if (const char* v = std::getenv("TAVIK_MAIL_TIMINGS_MS")) {
        std::vector<std::uint64_t> ms;
        for (auto piece : split_recipients(v)) {
            if (auto n = parse_unsigned(piece, 600'000); n && *n > 0) ms.push_back(*n);
        }
        if (ms.size() == 3) {
            t.attempt = std::chrono::milliseconds(ms[0]);
            t.first_pause = std::chrono::milliseconds(ms[1]);
            t.second_pause = std::chrono::milliseconds(ms[2]);
        }
    }
    return t;
}

std::optional<std::chrono::milliseconds> retry_pause(unsigned index, unsigned attempts, bool permanent,
                                                     const MailTimings& timings) {
    attempts = std::clamp(attempts, 1u, kMaxAttempts);
    if (permanent || index + 1 >= attempts) return std::nullopt;
    // One pause between each two of the kMaxAttempts attempts.
    static_assert(kMaxAttempts == 3);
    return Backoff::steps({timings.first_pause, timings.second_pause}, false).pause(index);
}

SendResult mail_transport(const MailSettings& settings, const std::string& message,
                          const std::vector<std::string>& recipients, unsigned attempts, const MailTimings& timings) {
    if (settings.server.empty()) return err("email is not set up");
    auto shared = std::make_shared<const std::string>(message);
    for (unsigned i = 0;; ++i) {
        auto a = start_attempt(settings, shared, recipients, timings);
        if (!a) return err(a.error());
        const CURLcode rc = curl_easy_perform((*a)->easy());
        if (rc == CURLE_OK) return {};
        auto [text, permanent] = (*a)->failure(rc);
        auto pause = retry_pause(i, attempts, permanent, timings);
        if (!pause) return err(std::move(text));
        std::this_thread::sleep_for(*pause);
    }
}

MailRuntime& mail_runtime() {
    // Lives until the process ends: nothing shuts it down, not even exit.
    static CurlRuntime* runtime = new CurlRuntime(mail_timings());
    return *runtime;
}

std::unique_ptr<MailRuntime> make_mail_runtime(const MailTimings& timings) {
    return std::make_unique<CurlRuntime>(timings);
}

void mail_send_task(PermitGate::Permit permit, std::optional<std::string> id, PreparedMail mail,
                    std::string subject, MailRuntime& runtime) {
    auto recipients = mail.recipients;
    auto shared_permit = std::make_shared<PermitGate::Permit>(std::move(permit));
    runtime.deliver(std::move(mail.settings), std::move(mail.message), std::move(mail.recipients), kMaxAttempts,
                    [shared_permit, id = std::move(id), recipients = std::move(recipients),
                     subject = std::move(subject)](SendResult result) {
                        mail_status_update(id, recipients, subject, result);
                        log_mail_failure(recipients, result);
                        shared_permit->release();
                    });
}

}  // namespace tavik::mail
