#include "mail/transport.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/panic.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "curl_support/curl_support.hpp"

namespace tavik::mail {

namespace {

using Clock = std::chrono::steady_clock;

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
    static Result<std::unique_ptr<Attempt>> make(const MailSettings& s, std::shared_ptr<const std::string> message,
                                                 const MailTimings& timings) {
        curl_global();
        auto a = std::unique_ptr<Attempt>(new Attempt(std::move(message)));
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
    explicit Attempt(std::shared_ptr<const std::string> message)
        : easy_(curl_easy_init()), url_(curl_url()), message_(std::move(message)) {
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
    size_t offset_ = 0;
    std::string from_;
    std::string reply_;
    char errbuf_[CURL_ERROR_SIZE] = {};
};

Result<std::unique_ptr<Attempt>> start_attempt(const MailSettings& s, std::shared_ptr<const std::string> message,
                                               const std::vector<std::string>& recipients, const MailTimings& t) {
    auto a = Attempt::make(s, std::move(message), t);
    if (a && !(*a)->set_recipients(recipients)) return err("internal client error: out of memory");
    return a;
}

struct Job {
    MailSettings settings;
    std::vector<std::string> recipients;
    std::shared_ptr<const std::string> message;
    unsigned attempts = 1;
    unsigned index = 0;
    MailRuntime::Done done;
    std::unique_ptr<Attempt> attempt;
    Clock::time_point resume{};
};

class CurlRuntime final : public MailRuntime {
public:
    explicit CurlRuntime(const MailTimings& timings) : timings_(timings) {
        curl_global();
        multi_ = curl_multi_init();
        if (!multi_) panic("mail runtime");
        try {
            thread_ = std::thread([this] {
                set_thread_name("mail-worker");
                run_guarded([this] { loop(); });
            });
        } catch (const std::system_error&) {
            panic("mail runtime");
        }
    }
    ~CurlRuntime() override {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        curl_multi_wakeup(multi_);
        if (thread_.joinable()) thread_.join();
        curl_multi_cleanup(multi_);
    }

    void deliver(MailSettings settings, std::string message, std::vector<std::string> recipients, unsigned attempts,
                 Done done) override {
        auto job = std::make_unique<Job>();
        job->recipients = std::move(recipients);
        job->settings = std::move(settings);
        job->message = std::make_shared<const std::string>(std::move(message));
        job->attempts = std::clamp(attempts, 1u, kMaxAttempts);
        job->done = std::move(done);
        {
            std::lock_guard lock(mu_);
            incoming_.push_back(std::move(job));
        }
        curl_multi_wakeup(multi_);
    }

private:
    void start(std::unique_ptr<Job> job) {
        if (job->settings.server.empty()) return finish(*job, err("email is not set up"));
        auto a = start_attempt(job->settings, job->message, job->recipients, timings_);
        if (!a) return finish(*job, err(a.error()));
        job->attempt = std::move(*a);
        CURL* easy = job->attempt->easy();
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return finish(*job, err("internal client error"));
        running_.emplace(easy, std::move(job));
    }

    void finish(Job& job, SendResult result) {
        run_guarded([&] { job.done(std::move(result)); });
    }

    void attempt_done(CURL* easy, CURLcode rc) {
        auto it = running_.find(easy);
        if (it == running_.end()) return;
        std::unique_ptr<Job> job = std::move(it->second);
        running_.erase(it);
        curl_multi_remove_handle(multi_, easy);
        if (rc == CURLE_OK) return finish(*job, SendResult{});
        auto [text, permanent] = job->attempt->failure(rc);
        job->attempt.reset();
        auto pause = retry_pause(job->index, job->attempts, permanent, timings_);
        if (!pause) return finish(*job, err(std::move(text)));
        ++job->index;
        job->resume = Clock::now() + *pause;
        paused_.push_back(std::move(job));
    }

    void loop() {
        while (true) {
            std::vector<std::unique_ptr<Job>> fresh;
            {
                std::lock_guard lock(mu_);
                if (stop_) break;
                fresh.swap(incoming_);
            }
            for (auto& job : fresh) start(std::move(job));
            int still = 0;
            curl_multi_perform(multi_, &still);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg == CURLMSG_DONE) attempt_done(msg->easy_handle, msg->data.result);
            }
            const auto now = Clock::now();
            auto wait = std::chrono::milliseconds(1000);
            for (auto it = paused_.begin(); it != paused_.end();) {
                if ((*it)->resume <= now) {
                    auto job = std::move(*it);
                    it = paused_.erase(it);
                    start(std::move(job));
                    wait = std::chrono::milliseconds(0);
                } else {
                    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>((*it)->resume - now));
                    ++it;
                }
            }
            if (wait.count() > 0) curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
        // Left when the runtime goes away: every delivery still open gets its answer.
        for (auto& [easy, job] : running_) {
            curl_multi_remove_handle(multi_, easy);
            finish(*job, err("transport has been shut down"));
        }
        running_.clear();
        for (auto& job : paused_) finish(*job, err("transport has been shut down"));
        paused_.clear();
        std::lock_guard lock(mu_);
        for (auto& job : incoming_) finish(*job, err("transport has been shut down"));
        incoming_.clear();
    }

    const MailTimings timings_;
    CURLM* multi_ = nullptr;
    std::mutex mu_;
    bool stop_ = false;
    std::vector<std::unique_ptr<Job>> incoming_;
    std::map<CURL*, std::unique_ptr<Job>> running_;
    std::vector<std::unique_ptr<Job>> paused_;
    std::thread thread_;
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
    if (permanent || index >= kMaxAttempts - 1 || index + 1 >= attempts) return std::nullopt;
    return index == 0 ? timings.first_pause : timings.second_pause;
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
