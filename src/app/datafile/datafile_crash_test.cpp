// A save killed at any moment leaves the old or the new data file, never a
// torn one. Own binary: the child starts the model after fork.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <statra/store.hpp>

#include "common/file_util.hpp"
#include "datafile/datafile.hpp"
#include "test_support/temp_dir.hpp"

using Json = nlohmann::json;

TEST(DataFileCrash, KilledSaveNeverLeavesATornFile) {
    const tavik::test_support::TempDir tmp("tavik-crash");
    const std::string& dir = tmp.path();
    const std::string path = dir + "/data.json";
    std::mt19937 rng(12345);
    for (int round = 0; round < 12; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv("PATH", dir.c_str(), 1);  // no "busybox": no real sync per save
            statra::Options quiet;
            quiet.line_sink = [](std::string_view) {};
            Json doc;
            for (int i = 0; i < 2000; ++i) doc["dev"][std::to_string(i)] = {{"conf", i}, {"status", "live"}};
            if (!statra::start(std::move(doc), quiet).ok()) ::_exit(3);
            tavik::set_data_file_path(path);
            for (uint64_t i = 0;; ++i) {
                (void)statra::store_set("/counter", i, false, statra::ChangeOrigin::system());
                (void)tavik::save_data_file();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 80));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        auto text = tavik::read_file(path);
        if (!text) continue;  // killed before the first rename
        Json v = Json::parse(*text);  // throws on a torn file
        EXPECT_EQ(v["dev"].size(), 2000u);
        EXPECT_TRUE(v["dev"]["1999"]["status"].is_null());
        EXPECT_TRUE(v["counter"].is_number_unsigned());
    }
}
