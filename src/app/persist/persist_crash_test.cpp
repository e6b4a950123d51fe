// A table write killed at any moment leaves the old or the new table file,
// never a torn one. Own binary: the child starts the model after fork.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <statra/store.hpp>

#include "common/file_util.hpp"
#include "persist/persist.hpp"
#include "test_support/temp_dir.hpp"

using Json = nlohmann::json;

TEST(PersistCrash, KilledTableWriteNeverLeavesATornFile) {
    const tavik::test_support::TempDir tmp("tavik-persist-crash");
    const std::string& dir = tmp.path();
    const std::string table = dir + "/t1.json";
    std::mt19937 rng(4321);
    for (int round = 0; round < 12; ++round) {
        // The child reports its first finished write, so every kill lands while
        // it rewrites an existing file, however slow the build is.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            statra::Options quiet;
            quiet.line_sink = [](std::string_view) {};
            if (!statra::start(Json::object(), quiet).ok()) ::_exit(3);
            tavik::PersistTables tables;
            if (!tables.load(dir)) ::_exit(4);
            Json rows;
            for (int i = 0; i < 500; ++i) rows[std::to_string(i)] = {{"v", i}, {"text", "row"}};
            for (uint64_t i = 0;; ++i) {
                rows["counter"] = i;
                (void)statra::store_set_nowait("/persist/t1", rows, false, statra::ChangeOrigin::system());
                tables.mark_dirty({"t1"});
                if (tables.write_table("t1").ok() && ready[1] >= 0) {
                    (void)!::write(ready[1], "w", 1);
                    ::close(ready[1]);
                    ready[1] = -1;
                }
            }
        }
        ::close(ready[1]);
        pollfd first{ready[0], POLLIN, 0};
        ASSERT_EQ(::poll(&first, 1, 30000), 1) << "the child never wrote its table";
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        auto text = tavik::read_file(table);
        ASSERT_TRUE(text.ok()) << text.error();
        Json v = Json::parse(*text);  // throws on a torn file
        EXPECT_EQ(v.size(), 501u);
        EXPECT_TRUE(v["counter"].is_number_unsigned());
    }
}
