#pragma once
// A scripted modem for the tests, on a pseudo-terminal ("/dev/modemUser" under
// the test's root prefix links to its terminal) or as a serial line on a
// simulated clock. It answers each command from a table ("OK" for anything not
// in it), records every command and message body, and can send unsolicited
// lines or vanish.
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modem/port.hpp"
#include "serial/serial_line.hpp"
#include "test_support/temp_dir.hpp"

namespace tavik::modem::testing {

// The data lines of an answer, then "OK", as a modem with echo off sends them.
inline std::string ok(std::initializer_list<std::string> lines = {}) {
    std::string out;
    for (const auto& l : lines) out += "\r\n" + l + "\r\n";
    return out + "\r\nOK\r\n";
}

inline std::filesystem::path test_root() {
    static const test_support::TempDir dir("modem-test");
    static const std::filesystem::path root = [] {
        dir.mkdir("dev");
        ::setenv("TAVIK_ROOT", dir.path().c_str(), 1);
        return std::filesystem::path(dir.path());
    }();
    return root;
}

// Called with each command (without its line end), or with "BODY:" and the
// text of a message after the prompt; gives the bytes to send back.
using Responder = std::function<std::string(const std::string& command)>;

// The answers of a healthy modem.
inline std::map<std::string, std::string> healthy_answers() {
    return {
        {"AT+CGMI", ok({"Quectel"})},
        {"AT+GMM", ok({"EC25"})},
        {"AT+CGMR", ok({"EC25EFAR06A06M4G"})},
        {"AT+GSN", ok({"867698040000000"})},
        {"AT+CPIN?", ok({"+CPIN: READY"})},
        {"AT+QCCID", ok({"+QCCID: 8937204016201234567F"})},
        {"AT+CIMI", ok({"248011234567890"})},
        {"AT+QCSQ", ok({"+QCSQ: \"LTE\",-52,-81,195,-10"})},
        {"AT+CREG?", ok({"+CREG: 0,1"})},
        {"AT+COPS?", ok({"+COPS: 0,0,\"Telia\",7"})},
        {"AT+QNWINFO", ok({"+QNWINFO: \"FDD LTE\",\"24801\",\"LTE BAND 3\",1300"})},
        {"BODY", ok({"+CMGS: 17"})},
    };
}

// The modem's side of the dialogue: what is written is parsed into commands
// (ended by a carriage return; a Ctrl-Z is recorded as "<CTRL-Z>") and, after
// a send command's prompt, a message body up to its Ctrl-Z; each is recorded
// and answered from the table ("OK" for anything not in it), or by the
// responder first. An answer "SILENT" sends nothing.
class ModemScript {
public:
    // `answers` replace those of a healthy modem.
    explicit ModemScript(const std::map<std::string, std::string>& changed = {}) : answers(healthy_answers()) {
        for (const auto& [command, reply] : changed) answers[command] = reply;
    }

    // The bytes to send back for what was written.
    std::string take(const std::string& bytes) {
        std::string out;
        pending_ += bytes;
        for (;;) {
            if (body_) {
                auto z = pending_.find('\x1A');
                if (z == std::string::npos) return out;
                std::string text = pending_.substr(0, z);
                if (text.starts_with('\n')) text.erase(0, 1);  // the end of the send command
                pending_.erase(0, z + 1);
                body_ = false;
                bodies.push_back(text);
                out += reply("BODY", "BODY:" + text);
                continue;
            }
            auto cr = pending_.find_first_of("\r\x1A");
            if (cr == std::string::npos) return out;
            std::string command = pending_.substr(0, cr);
            if (pending_[cr] == '\x1A') commands.push_back("<CTRL-Z>");
            pending_.erase(0, cr + 1);
            while (!command.empty() && (command.front() == '\n' || command.front() == ' ')) command.erase(0, 1);
            if (command.empty()) continue;
            commands.push_back(command);
            const std::string answer = reply(command, command);
            if (answer.ends_with("> ")) body_ = true;
            out += answer;
        }
    }

    std::size_t count(const std::string& command) const {
        return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), command));
    }

    std::map<std::string, std::string> answers;
    Responder responder;
    std::vector<std::string> commands;
    std::vector<std::string> bodies;

private:
    std::string reply(const std::string& command, const std::string& asked) {
        std::string out = responder ? responder(asked) : std::string();
        if (out.empty()) {
            if (command.starts_with("AT+CMGS=")) {
                out = "\r\n> ";
            } else {
                auto it = answers.find(command);
                out = it != answers.end() ? it->second : ok();
            }
        }
        return out == "SILENT" ? std::string() : out;
    }

    std::string pending_;
    bool body_ = false;
};

// The scripted modem on a pseudo-terminal.
class FakeModem {
public:
    using Responder = testing::Responder;

    // `answers` replace those of a healthy modem before the device appears.
    explicit FakeModem(const std::map<std::string, std::string>& answers = {}) : script_(answers) {
        char name[128] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        termios t{};
        ::tcgetattr(slave_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
        link_ = test_root() / "dev" / "modemUser";
        std::filesystem::remove(link_);
        std::filesystem::create_symlink(name, link_);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeModem() {
        stop_ = true;
        thread_.join();
        vanish();
    }

    void set_answer(const std::string& command, std::string reply) {
        std::lock_guard lock(mutex_);
        script_.answers[command] = std::move(reply);
    }
    void set_responder(Responder r) {
        std::lock_guard lock(mutex_);
        script_.responder = std::move(r);
    }
    void send(const std::string& bytes) {
        std::lock_guard lock(mutex_);
        if (master_ >= 0) (void)!::write(master_, bytes.data(), bytes.size());
    }
    std::vector<std::string> commands() {
        std::lock_guard lock(mutex_);
        return script_.commands;
    }
    std::vector<std::string> bodies() {
        std::lock_guard lock(mutex_);
        return script_.bodies;
    }
    std::size_t count(const std::string& command) {
        std::lock_guard lock(mutex_);
        return script_.count(command);
    }
    // Waits (bounded) until `done` holds.
    static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }
    // The device goes away: its terminal closes and the path no longer exists.
    void vanish() {
        std::lock_guard lock(mutex_);
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
        master_ = slave_ = -1;
        std::filesystem::remove(link_);
    }

private:
    void run() {
        while (!stop_) {
            int fd;
            {
                std::lock_guard lock(mutex_);
                fd = master_;
            }
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            char buf[512];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            std::lock_guard lock(mutex_);
            const std::string out = script_.take(std::string(buf, static_cast<std::size_t>(n)));
            if (master_ >= 0 && !out.empty()) (void)!::write(master_, out.data(), out.size());
        }
    }

    int master_ = -1, slave_ = -1;
    std::filesystem::path link_;
    std::mutex mutex_;
    ModemScript script_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The same scripted modem as a serial line on a simulated clock, for session
// tests that step time: each write is answered at once, a read that finds
// nothing to give moves the clock by its whole timeout, and the device can
// vanish (its open line then reads end of input, and opening fails) and appear
// again. One test thread uses it; the clock is the test's (its device
// environment's) and must outlive the lines.
class ScriptedModem {
public:
    explicit ScriptedModem(std::chrono::steady_clock::time_point& clock,
                           const std::map<std::string, std::string>& answers = {})
        : clock_(clock) {
        appear(answers);
    }

    void set_answer(const std::string& command, std::string reply) { script_.answers[command] = std::move(reply); }
    void set_responder(Responder r) { script_.responder = std::move(r); }
    // Unsolicited bytes, for the line's next read.
    void send(const std::string& bytes) { out_ += bytes; }
    const std::vector<std::string>& commands() const { return script_.commands; }
    const std::vector<std::string>& bodies() const { return script_.bodies; }
    std::size_t count(const std::string& command) const { return script_.count(command); }
    // Something for the open line to read: what a worker's wait on the device would wake for.
    bool readable() const { return opened_ == generation_ && (!out_.empty() || !present_); }

    void vanish() { present_ = false; }
    // (Again) present, answering as a healthy modem but for `answers`; what was
    // recorded stays.
    void appear(const std::map<std::string, std::string>& answers = {}) {
        ++generation_;
        present_ = true;
        out_.clear();
        ModemScript fresh(answers);
        fresh.commands = std::move(script_.commands);
        fresh.bodies = std::move(script_.bodies);
        script_ = std::move(fresh);
    }

    // The supervisor's opener: a line onto the modem while it is present.
    std::function<Result<ModemPort, ModemError>()> opener() {
        return [this]() -> Result<ModemPort, ModemError> {
            if (!present_) return Err{ModemError::open_failed("No such file or directory (os error 2)")};
            opened_ = generation_;
            return ModemPort(std::make_unique<Line>(*this, generation_));
        };
    }

private:
    class Line final : public serial::SerialLine {
    public:
        Line(ScriptedModem& m, uint64_t generation) : m_(m), generation_(generation) {}
        serial::LineInstant now() override { return m_.clock_; }
        void sleep_for(serial::LineDuration d) override { m_.clock_ += d; }
        Result<std::size_t, serial::SerialError> read(std::span<uint8_t> buffer, serial::LineDuration timeout) override {
            if (gone()) return Err{serial::SerialError{serial::SerialErrorKind::EndOfInput, 0, "the port went away"}};
            if (m_.out_.empty()) {
                m_.clock_ += timeout;
                return Err{serial::SerialError{serial::SerialErrorKind::TimedOut, 0, "Operation timed out"}};
            }
            const std::size_t n = std::min(buffer.size(), m_.out_.size());
            std::copy_n(m_.out_.begin(), n, buffer.begin());
            m_.out_.erase(0, n);
            return n;
        }
        using serial::SerialLine::write;
        Result<void, serial::SerialError> write(std::span<const uint8_t> bytes, serial::LineDuration) override {
            if (gone()) return Err{serial::SerialError{serial::SerialErrorKind::Os, 5, "Input/output error (os error 5)"}};
            m_.out_ += m_.script_.take(std::string(bytes.begin(), bytes.end()));
            return {};
        }
        void discard_input() override { m_.out_.clear(); }

    private:
        bool gone() const { return !m_.present_ || m_.generation_ != generation_; }
        ScriptedModem& m_;
        uint64_t generation_;
    };

    std::chrono::steady_clock::time_point& clock_;
    ModemScript script_;
    uint64_t generation_ = 0;
    uint64_t opened_ = 0;  // the generation the last line was opened on
    bool present_ = true;
    std::string out_;
};

}  // namespace tavik::modem::testing
