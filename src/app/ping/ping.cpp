#include "ping/ping.hpp"

#include "common/text.hpp"

namespace tavik::ping {

bool valid_ping_target(std::string_view target) {
    if (trim_space(target).empty() || has_space(target)) return false;
    if (parse_ipv4(target) || is_ipv6(target)) return true;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(target[0]) && target[0] != '.') return false;
    for (char c : target)
        if (!alnum(c) && c != '-' && c != '.') return false;
    return true;
}

Result<ProgramOutput> run_with_time_limit(const std::string& program, const std::optional<std::string>& first,
                                          const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    std::vector<std::string> argv;
    if (first) argv.push_back(*first);
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.timeout = limit;
    auto run = run_program(program, argv, options);
    if (!run && run.error() == program_timeout_text(program, limit)) return err("ping timed out");
    return run;
}

Result<nlohmann::json> run_ping(const std::string& target) {
    // The target is one argument of its own, after the options.
    auto run = run_with_time_limit("busybox", std::string("ping"), {"-c", "4", "-W", "1", target});
    if (!run) return err("ping_failed: " + run.error());
    return nlohmann::json{{"target", target},
                          {"success", run->exited && run->status == 0},
                          {"stdout", utf8_lossy(run->out)},
                          {"stderr", utf8_lossy(run->err)}};
}

}  // namespace tavik::ping
