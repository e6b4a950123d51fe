// Each case runs in a forked child that starts its own model, because the
// code under test ends the process.
#include "lifecycle/lifecycle.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <statra/store.hpp>

#include "common/file_util.hpp"
#include "datafile/datafile.hpp"
#include "foundation/thread.hpp"
#include "loggers/logger.hpp"
#include "persist/persist.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"

using namespace tavik;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override { tmp_.mkdir("bin"); }

    // In the child: a model with a live status and a dirty persist table.
    void start_core() const {
        install_global_logger(std::make_shared<Logger>(std::vector<LogSink>{console_sink}));
        statra::Options quiet;
        quiet.line_sink = [](std::string_view) {};
        if (!statra::start(Json::parse(R"({"io":{"conf":1,"status":{"x":true}}})"), quiet).ok()) ::_exit(90);
        set_data_file_path(dir_ + "/data.json");
        if (!persist_start(dir_ + "/persist").ok()) ::_exit(92);
        if (!persist_guarded_set("/persist/t1", Json::parse(R"({"v":1})"), false, statra::ChangeOrigin::rest(), true))
            ::_exit(91);
    }

    struct Outcome {
        int status = -1;  // exit status, or -signal
        std::string out;
        std::string err;
        bool returned = false;  // the call under test came back before the exit
    };
    // Runs body in a child with its output in files; after_start runs in the
    // parent once the child reported it is ready.
    Outcome run_child(const std::function<void()>& body, const std::function<void(pid_t)>& after_start = {}) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        const std::string out = dir_ + "/out", err = dir_ + "/err", ret = dir_ + "/returned";
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            int o = ::open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            int e = ::open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::setenv("PATH", (dir_ + "/bin").c_str(), 1);
            ready_fd_ = ready[1];
            body();
            std::ofstream(ret) << "yes";
            for (;;) std::this_thread::sleep_for(1s);  // only the code under test may end the child
        }
        ::close(ready[1]);
        char c;
        (void)::read(ready[0], &c, 1);
        ::close(ready[0]);
        if (after_start) after_start(pid);
        int status = 0;
        ::waitpid(pid, &status, 0);
        Outcome o;
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        o.out = read_file(out).ok() ? *read_file(out) : "";
        o.err = read_file(err).ok() ? *read_file(err) : "";
        o.returned = ::access(ret.c_str(), F_OK) == 0;
        return o;
    }
    static void report_ready() {
        (void)::write(ready_fd_, "r", 1);
    }
    Json file_json(const std::string& name) const {
        auto t = read_file(dir_ + "/" + name);
        return t ? Json::parse(*t) : Json("<no file>");
    }

    tavik::test_support::TempDir tmp_{"tavik-life"};
    std::string dir_ = tmp_.path();
    static inline int ready_fd_ = -1;
};

TEST_F(Lifecycle, RestartSavesFlushesAndExitsAfterTheDelay) {
    for (bool skip_save : {false, true}) {
        SCOPED_TRACE(skip_save);
        std::system(("rm -rf '" + dir_ + "/data.json' '" + dir_ + "/persist'").c_str());
        auto o = run_child([&] {
            start_core();
            report_ready();
            // The real delay: the caller must get to answer within it even on a
            // loaded machine.
            restart_app(skip_save, kExitDelay);
        });
        EXPECT_EQ(o.status, 0);
        EXPECT_TRUE(o.returned);  // the caller answers its request meanwhile
        EXPECT_NE(o.out.find("[app] Restarting app..\n"), std::string::npos) << o.out;
        EXPECT_EQ(file_json("persist/t1.json"), Json::parse(R"({"v":1})"));
        EXPECT_EQ(file_json("data.json"),
                  skip_save ? Json("<no file>") : Json::parse(R"({"io":{"conf":1,"status":null}})"));
    }
}

TEST_F(Lifecycle, RebootStartsRebootThenExits) {
    for (bool have_reboot : {true, false}) {
        SCOPED_TRACE(have_reboot);
        ::unlink((dir_ + "/rebooted").c_str());
        ::unlink((dir_ + "/bin/reboot").c_str());
        if (have_reboot) {
            std::ofstream(dir_ + "/bin/reboot") << "#!/bin/sh\necho \"$#\" > '" << dir_ << "/rebooted'\n";
            ::chmod((dir_ + "/bin/reboot").c_str(), 0755);
        }
        auto o = run_child([&] {
            start_core();
            report_ready();
            reboot_system(kExitDelay);
        });
        EXPECT_EQ(o.status, 0);
        EXPECT_TRUE(o.returned);
        EXPECT_NE(o.out.find("[app] System rebooting..\n"), std::string::npos) << o.out;
        EXPECT_EQ(file_json("data.json"), Json::parse(R"({"io":{"conf":1,"status":null}})"));
        EXPECT_EQ(file_json("persist/t1.json"), Json::parse(R"({"v":1})"));
        if (have_reboot) {
            // Started without waiting, so it may finish just after the exit; the
            // shell creates the file before it writes the line.
            auto written = [&] {
                auto text = read_file(dir_ + "/rebooted");
                return text.ok() && text->ends_with('\n');
            };
            EXPECT_TRUE(test_support::eventually(written));
            EXPECT_EQ(*read_file(dir_ + "/rebooted"), "0\n");  // no arguments
        }
    }
}

TEST_F(Lifecycle, SigtermFlushesPersistTablesOnly) {
    auto o = run_child(
        [&] {
            start_core();
            // Where the flush writes the table: never on the runtime's worker.
            persist_tables().set_write_hook([this](const std::string&) {
                char name[16] = {};
                ::pthread_getname_np(::pthread_self(), name, sizeof name);
                std::ofstream(dir_ + "/flush-thread") << name;
            });
            name_this_thread("tavik-async");
            boost::asio::io_context io;
            sigterm_task(io.get_executor());
            report_ready();
            io.run();
        },
        [](pid_t pid) { ::kill(pid, SIGTERM); });
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("[app] SIGTERM: flushing persist tables and exiting\n"), std::string::npos) << o.out;
    EXPECT_EQ(file_json("persist/t1.json"), Json::parse(R"({"v":1})"));
    EXPECT_EQ(file_json("data.json"), Json("<no file>"));  // the model is not saved
    EXPECT_EQ(*read_file(dir_ + "/flush-thread"), "tavik-sigterm");
}

}  // namespace
