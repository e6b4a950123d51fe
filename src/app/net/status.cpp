#include "net/status.hpp"

#include <cstdlib>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "common/console.hpp"
#include "common/file_util.hpp"
#include "common/panic.hpp"
#include "common/sys_path.hpp"
#include "common/text.hpp"
#include "foundation/hex.hpp"
#include "process/process.hpp"
#include "statra/store.hpp"

namespace tavik::net_status {
namespace {

constexpr std::chrono::milliseconds kIfconfigTimeout{10'000};

nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }
template <class T>
nlohmann::json opt_num(const std::optional<T>& v) {
    return v ? nlohmann::json(static_cast<std::uint64_t>(*v)) : nlohmann::json(nullptr);
}

std::string without_trailing_colons(std::string_view word) {
    while (word.ends_with(':')) word.remove_suffix(1);
    return std::string(word);
}

// A model path segment for a name the kernel chose.
std::string pointer_segment(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

float parse_float(std::string_view word) {
    std::string text(word);
    char* end = nullptr;
    float v = std::strtof(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) return 0.0f;
    return v;
}

std::optional<std::uint32_t> parse_hex32(std::string_view word) {
    if (word.size() != 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : word) {
        const int d = hex_digit_value(c);
        if (d < 0) return std::nullopt;
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return v;
}

std::optional<std::string> read_proc(std::string_view path) {
    auto bytes = read_file(sys_path(path));
    if (!bytes) return std::nullopt;
    return utf8_lossy(*bytes);
}

}  // namespace

std::optional<std::uint32_t> parse_mtu(std::string_view text) {
    const auto at = text.find("MTU:");
    if (at == std::string_view::npos) return std::nullopt;
    auto words = split_space(text.substr(at + 4));
    if (words.empty()) return std::nullopt;
    std::string_view word = words[0];
    const auto last_digit = word.find_last_of("0123456789");
    if (last_digit == std::string_view::npos) return std::nullopt;
    auto v = parse_unsigned(word.substr(0, last_digit + 1), UINT32_MAX);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::map<std::string, InterfaceStatus> parse_ifconfig(std::string_view output) {
    std::map<std::string, InterfaceStatus> done;
    std::optional<InterfaceStatus> current;
    auto finish = [&] {
        if (current && !current->name.empty()) done.insert_or_assign(current->name, std::move(*current));
        current.reset();
    };
    for (std::string_view line : split_lines(output)) {
        if (trim_space(line).empty()) {
            finish();
            continue;
        }
        if (line[0] != ' ' && line[0] != '\t') {
            finish();
            current.emplace();
            auto words = split_space(line);
            current->name = words.empty() ? std::string() : without_trailing_colons(words[0]);
            if (auto hw = line.find("HWaddr"); hw != std::string_view::npos)
                current->mac = std::string(trim_space(line.substr(hw + 6)));
            if (line.find("UP") != std::string_view::npos) current->up = true;
            if (auto mtu = parse_mtu(line)) current->mtu = mtu;
            continue;
        }
        if (!current) continue;
        line = trim_space(line);
        if (auto mtu = parse_mtu(line)) current->mtu = mtu;
        if (line.starts_with("inet addr:")) {
            for (std::string_view w : split_space(line)) {
                if (w.starts_with("addr:")) current->addr = std::string(w.substr(5));
                else if (w.starts_with("Bcast:")) current->broadcast = std::string(w.substr(6));
                else if (w.starts_with("Mask:")) current->mask = std::string(w.substr(5));
            }
        } else if (line.starts_with("RX bytes:")) {
            current->rx_bytes.reset();
            current->tx_bytes.reset();
            auto words = split_space(line);
            for (std::size_t i = 0; i + 1 < words.size(); ++i) {
                if (!words[i + 1].starts_with("bytes:")) continue;
                auto n = parse_unsigned(words[i + 1].substr(6), UINT64_MAX);
                if (words[i] == "RX") current->rx_bytes = n;
                else if (words[i] == "TX") current->tx_bytes = n;
            }
        } else if (line.starts_with("UP")) {
            current->up = true;
        }
    }
    finish();
    return done;
}

nlohmann::json interface_json(const InterfaceStatus& s) {
    return nlohmann::json{{"name", s.name},
                          {"up", s.up},
                          {"mtu", opt_num(s.mtu)},
                          {"mac", opt(s.mac)},
                          {"ipv4", {{"addr", opt(s.addr)}, {"mask", opt(s.mask)}, {"broadcast", opt(s.broadcast)}}},
                          {"rxBytes", opt_num(s.rx_bytes)},
                          {"txBytes", opt_num(s.tx_bytes)}};
}

nlohmann::json parse_meminfo(std::string_view text) {
    nlohmann::json mem = nlohmann::json::object();
    for (std::string_view line : split_lines(text)) {
        auto words = split_space(line);
        if (words.empty()) continue;
        const std::string key = without_trailing_colons(words[0]);
        const char* name = key == "MemTotal" ? "totalKb" : key == "MemAvailable" ? "availableKb" : nullptr;
        if (!name) continue;
        std::uint64_t value = 0;
        if (words.size() > 1) value = parse_unsigned(words[1], UINT64_MAX).value_or(0);
        mem[name] = value;
    }
    return mem;
}

nlohmann::json parse_loadavg(std::string_view text) {
    auto words = split_space(text);
    auto at = [&](std::size_t i) { return static_cast<double>(i < words.size() ? parse_float(words[i]) : 0.0f); };
    return nlohmann::json{{"one", at(0)}, {"five", at(1)}, {"fifteen", at(2)}};
}

std::optional<nlohmann::json> parse_default_route(std::string_view text) {
    auto lines = split_lines(text);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto words = split_space(lines[i]);
        if (words.size() < 2 || words[1] != "00000000") continue;
        std::string gateway;
        if (words.size() > 2) {
            if (auto g = parse_hex32(words[2]))
                gateway = fmt::format("{}.{}.{}.{}", *g & 0xFF, (*g >> 8) & 0xFF, (*g >> 16) & 0xFF, *g >> 24);
        }
        return nlohmann::json{{"iface", std::string(words[0])}, {"gateway", gateway}};
    }
    return std::nullopt;
}

void write_to_model(const std::string& path, nlohmann::json value) {
    (void)statra::store_set(path, std::move(value), false, statra::ChangeOrigin::system());
}

Status collect_system_status(const StatusSink& sink) {
    RunOptions options;
    options.timeout = kIfconfigTimeout;
    options.max_output = 256 * 1024;
    auto run = run_program("busybox", {"ifconfig"}, options);
    if (!run) return err("ifconfig_failed: " + run.error());
    if (!run->exited || run->status != 0) return err("ifconfig_failed");
    for (const auto& [name, status] : parse_ifconfig(utf8_lossy(run->out))) {
        if (name == "lo") continue;
        sink("/net/status/interfaces/" + pointer_segment(name), interface_json(status));
    }
    if (auto mem = read_proc("/proc/meminfo")) sink("/system/status/mem", parse_meminfo(*mem));
    if (auto load = read_proc("/proc/loadavg")) sink("/system/status/load", parse_loadavg(*load));
    if (auto route = read_proc("/proc/net/route")) {
        if (auto found = parse_default_route(*route)) sink("/net/status/defaultRoute", std::move(*found));
    }
    return {};
}

namespace {
// Owns its timer, which only the executor touches; each pass runs on the
// blocking pool and hands the next wait back to the executor.
struct StatusLoop : std::enable_shared_from_this<StatusLoop> {
    StatusLoop(const boost::asio::any_io_executor& ex, BlockingSubmit s, std::chrono::milliseconds p)
        : timer(ex), submit(std::move(s)), period(p) {}

    void pass() {
        submit([self = shared_from_this()] {
            run_guarded([] {
                if (auto r = collect_system_status(); !r)
                    console_err(fmt::format("[net] failed to collect status: {}\n", r.error()));
            });
            boost::asio::post(self->timer.get_executor(), [self] { self->wait(); });
        });
    }

    void wait() {
        timer.expires_after(period);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->pass();
        });
    }

    boost::asio::steady_timer timer;
    BlockingSubmit submit;
    std::chrono::milliseconds period;
};
}  // namespace

std::chrono::milliseconds status_period() {
    if (const char* v = std::getenv("TAVIK_NET_STATUS_PERIOD_MS")) {
        if (auto ms = parse_unsigned(v, 86'400'000); ms && *ms > 0) return std::chrono::milliseconds(*ms);
    }
    return kStatusPeriod;
}

Status net_status_start(const boost::asio::any_io_executor& executor, BlockingSubmit submit,
                        std::chrono::milliseconds period) {
    auto loop = std::make_shared<StatusLoop>(executor, std::move(submit), period);
    boost::asio::post(executor, [loop] { loop->pass(); });
    return {};
}

}  // namespace tavik::net_status
