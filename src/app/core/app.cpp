/*
 * Brings the program up step by step and gathers the paths and users that the HTTP layer needs
 * into an App. Configuration, users, the model and the audit log come first, and a failure there
 * ends app_init with an error. Most later parts only report a failure and let the start go on; the
 * driver of a detected expansion card is the exception. Version values and the started mark are
 * written into the model store, so the model has to run before them. app_start_tasks then launches
 * the long-lived tasks on the runtime.
 */
#include "core/app.hpp"

#include <atomic>
#include <cctype>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <chronel/chronel.hpp>
#include <statra/store.hpp>

#include "audit_log/audit_log.hpp"
#include "bacnet/client.hpp"
#include "common/console.hpp"
#include "common/file_util.hpp"
#include "common/panic.hpp"
#include "common/program_runtime.hpp"
#include "common/sys_path.hpp"
#include "common/text.hpp"
#include "conf/conf.hpp"
#include "dali/model_binding.hpp"
#include "datafile/datafile.hpp"
#include "epelmo/pelmo.hpp"
#include "error_buffer/error_buffer.hpp"
#include "foundation/ascii.hpp"
#include "foundation/utf8.hpp"
#include "gpio/korvel.hpp"
#include "http/server.hpp"
#include "json/json.hpp"
#include "loggers/logger.hpp"
#include "mbus/channels.hpp"
#include "modbus/start.hpp"
#include "modbus_gateway/gateway.hpp"
#include "modbus_tcp_server/server.hpp"
#include "modem/session.hpp"
#include "mqtt/start.hpp"
#include "net/status.hpp"
#include "nrv_868/receiver.hpp"
#include "persist/persist.hpp"
#include "process/process.hpp"
#include "rules/rule_table.hpp"
#include "watchdog/watchdog.hpp"
#include "wmbus/channel.hpp"

namespace tavik {
namespace {

// Runs first in app_init, so that later steps already log to both the console and the error
// buffer.
void install_logger() {
    install_global_logger(std::make_shared<const Logger>(std::vector<LogSink>{console_sink, error_buffer::sink}));
}

// Wraps the value as {"system": {key: value}} and sets it at the root path. The result is dropped,
// so a refused write goes unnoticed here.
void set_system_member(const char* key, nlohmann::json value) {
    nlohmann::json doc = {{"system", {{key, std::move(value)}}}};
    (void)statra::store_set("", std::move(doc), false, statra::ChangeOrigin::system());
}


// A run counts as failed when the program cannot start, exits non-zero (its
// standard error is then the reason) or prints something that is not UTF-8.
Result<std::string> kernel_version_from(const std::string& program, const std::vector<std::string>& args) {
    auto run = run_program(program, args);
    if (!run) return err(run.error());
    // A program that did not exit by itself counts as failed too, whatever its status says. Its
    // error output may be any bytes, hence the lossy conversion.
    if (run->status != 0 || !run->exited) return err(utf8_lossy(run->err));
    if (!utf8_valid(run->out)) return err("stream did not contain valid UTF-8");
    return std::string(trim_ascii(run->out));
}

// "unknown" stands for an unreadable file or one that is not UTF-8; an empty file yields an empty
// string.
std::string file_text_or_unknown(const char* path) {
    auto text = read_file(sys_path(path));
    if (!text || !utf8_valid(*text)) return "unknown";
    return std::string(trim_ascii(*text));
}

// Reads, checks and parses the data file, then hands the document over to the store. Each failure
// returns before statra::start, so no model runs on a partial document.
Status start_model(const Conf& conf) {
    // Nothing larger can have come in through a restore.
    auto text = read_regular_file(conf.data_file, http::kBodyLimit);
    if (!text) return err(fmt::format("Failed to read conf file {}: {}", conf.data_file, text.error().text));
    if (!utf8_valid(*text))
        return err(fmt::format("Failed to read conf file {}: stream did not contain valid UTF-8", conf.data_file));
    auto document = json::parse(*text);
    if (!document) return err(fmt::format("Failed to parse conf file: {}", document.error()));

    statra::Options options;
    options.line_sink = [](std::string_view lines) { console_out(lines); };
    // report_current_exception works on the exception being handled, so the stored one is thrown
    // again to make it current inside the catch block.
    options.panic_reporter = [](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (...) {
            report_current_exception(std::source_location::current());
        }
    };
    // The process ends when a model thread stops for good, rather than running on without it.
    options.loop_ended = [](const char* thread) {
        fatal_exit(fmt::format("[app] FATAL: the model thread '{}' cannot go on; restarting the app", thread));
    };
    auto started = statra::start(std::move(*document), std::move(options));
    if (!started) return err(started.error());
    return {};
}

// A start logs what it skips and goes on (one channel, one receiver); a
// failure of its whole step comes back as the line to print.
void print_failure(const Status& started) {
    if (!started) console_out(fmt::format("{}\n", started.error()));
}

void write_started_mark() {
    nlohmann::json doc = {{"system", {{"status", {{"started", true}}}}}};
    (void)statra::store_set("", std::move(doc), true, statra::ChangeOrigin::system());
}

}  // namespace

// Needs a running model store. The plain uname is tried first and busybox second; when both fail,
// kernelVer is not written and one line shows both reasons.
void write_system_versions() {
    auto primary = kernel_version_from("uname", {"-r", "-m"});
    if (primary) {
        set_system_member("kernelVer", *primary);
    } else {
        auto fallback = kernel_version_from("busybox", {"uname", "-r", "-m"});
        if (fallback)
            set_system_member("kernelVer", *fallback);
        else
            console_out(fmt::format("[app] Failed to obtain Linux Kernel's version: [{},{}]\n", primary.error(),
                                    fallback.error()));
    }
    set_system_member("tavikOsVer", file_text_or_unknown("/VERSION"));
    set_system_member("tavikDistro", file_text_or_unknown("/DISTRO"));
    set_system_member("tavikAppVer", kAppVersion);
}

// The order matters: conf supplies the paths for what follows, and the model must be up before the
// versions and the started mark are written.
Result<App> app_init() {
    install_logger();

    auto conf = load_conf();
    if (!conf) return err(conf.error());

    auto users = load_user_file(conf->user_file);
    if (!users) return err(users.error());

    if (auto st = start_model(*conf); !st) return err(st.error());
    set_data_file_path(conf->data_file);

    if (auto st = audit_start(AuditSettings{conf->audit_file, conf->audit_max_size, conf->audit_max_files}); !st)
        return err(st.error());
    // From here on a failure is printed and the start continues, except for the expansion card.
    print_failure(persist_start(conf->persist_dir));

    if (auto started = modbus::modbus_tcp_server_start(); !started)
        console_out(fmt::format("[app] Failed to init Modbus TCP Server due to: {}\n", started.error()));

    if (auto started = modbus::modbus_gateway_start(); !started)
        console_out(fmt::format("[app] Failed to init Modbus TCP Gateway due to: {}\n", started.error()));

    if (auto started = rules::rules_start(); !started) {
        // A rules failure is reported twice, once through the rules' own log and once on the
        // console.
        rules::log_rules(std::nullopt, started.error());
        console_out(fmt::format("[app] Failed to load rules due to: {}\n", started.error()));
    }

    write_system_versions();

    print_failure(nrv868::nrv868_start());

    CardType card = detect_expansion_card();
    // At most one card driver starts. With a card detected, its failure ends the start; with any
    // other card type nothing is started.
    if (card == CardType::Korvel) {
        if (auto started = gpio::gpio_start(); !started) return err(started.error());
    } else if (card == CardType::Pelmo) {
        if (auto started = pelmo::pelmo_start(); !started) return err(started.error());
    } else if (card == CardType::Dali) {
        if (auto started = dali::dali_start(); !started) return err(started.error());
    }

    // Without the timer thread the program runs on; only timers stay silent.
    try {
        chronel::start();
    } catch (const std::system_error&) {
    }

    if (auto started = modbus::modbus_start(); !started)
        console_out(fmt::format("[app] Failed to init Modbus due to: {}\n", started.error()));

    if (auto started = bacnet::bacnet_start(); !started)
        console_out(fmt::format("[app] Failed to init Bacnet due to: {}\n", started.error()));

    print_failure(mbus::mbus_start());

    print_failure(wmbus::wmbus_start());

    if (auto started = mqtt::mqtt_start(); !started)
        global_logger()->log(LogRecord::make(LogSource::Mqtt, "MQTT init failed").with_detail(started.error()));

    // Comes after every start step above, and is written even when some of them only reported a
    // failure.
    write_started_mark();

    App app;
    app.users = std::move(*users);
    app.ui_root = conf->ui_root;
    app.conf_path = kConfFile;
    app.data_file = conf->data_file;
    app.netd_file = conf->netd_file;
    app.chrony_file = conf->chrony_file;
    app.firmware_dir_conf = conf->firmware_directory;
    app.update_url = conf->update_url;
    // firmware_dir_conf keeps the setting as written, while this is the directory to use: a
    // setting of "  " gives "  " there and "." here.
    app.firmware_dir = effective_firmware_directory(*conf);
    return app;
}

void app_start_tasks(ProgramRuntime& runtime, ServingCheck serving) {
    auto executor = runtime.io().get_executor();
    // The job callback holds the runtime by reference, so the runtime must outlive the network
    // status task.
    print_failure(net_status::net_status_start(
        executor, [&runtime](std::function<void()> job) { runtime.blocking().submit(std::move(job)); }));
    print_failure(modem::modem_start());
    print_failure(watchdog_start(executor, kWatchdogPeriod, std::move(serving)));
}

}  // namespace tavik
