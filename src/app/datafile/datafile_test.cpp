/*
 * Checks the data file's text, the save and the restore against a running model and real files in
 * a temporary directory. The global environment puts a stub "busybox" first in PATH, starts the
 * model and records the file path once for the whole process. The model, the path and the mark
 * left by a restore outlive a single test, so the fixture clears the model, the mark and the files
 * before each of its tests. The shape tests work on plain values and need no fixture.
 */
#include "datafile/datafile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <statra/store.hpp>

#include "common/file_util.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/quiet_model.hpp"

using namespace tavik;
using Json = nlohmann::json;

namespace {

std::string g_dir;   // temp tree: data file, PATH stubs
std::string g_path;  // the data file
// The stub "busybox" appends its arguments here, so a missing file means that the stub has not
// run.
std::string g_sync_log;

// ASSERT_TRUE returns from this helper alone: after a failed write the test is marked as failed
// but goes on.
void set(const std::string& path, Json v) {
    ASSERT_TRUE(statra::store_set(path, std::move(v), false, statra::ChangeOrigin::system()).ok());
}

class Env : public ::testing::Environment {
public:
    // The order matters: the unset path can be checked just once, before set_data_file_path, which
    // cannot be undone.
    void SetUp() override {
        dir_ = std::make_unique<test_support::TempDir>("tavik-datafile");
        g_dir = dir_->path();
        g_path = g_dir + "/data.json";
        g_sync_log = g_dir + "/sync.log";
        ::mkdir((g_dir + "/bin").c_str(), 0755);
        ::mkdir((g_dir + "/empty").c_str(), 0755);
        // The temporary stream closes at the end of the statement, so the script is complete
        // before it is made executable and run.
        std::ofstream(g_dir + "/bin/busybox") << "#!/bin/sh\necho \"$@\" >> '" << g_sync_log << "'\n";
        ::chmod((g_dir + "/bin/busybox").c_str(), 0755);
        ::setenv("PATH", (g_dir + "/bin:" + std::getenv("PATH")).c_str(), 1);

        // Before the constructor recorded the path, a save cannot work.
        auto early = save_data_file();
        ASSERT_FALSE(early.ok());
        EXPECT_EQ(early.error(), "data file path not initialized");

        ASSERT_TRUE(test_support::start_quiet_model());
        set_data_file_path(g_path);
        set_data_file_path(g_dir + "/other.json");  // the first path stays
    }
    void TearDown() override { dir_.reset(); }

private:
    std::unique_ptr<test_support::TempDir> dir_;
};
// The initializer registers the environment before main starts the tests; GoogleTest owns the
// pointer and deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Env);

class DataFile : public ::testing::Test {
protected:
    void SetUp() override {
        set("", nullptr);
        set("", Json::object());
        // Without this, one successful restore would make the saves of every later test fail.
        reset_restore_mark_for_tests();
        ::unlink(g_sync_log.c_str());
        // SaveFailures puts a directory at this path and can end early on a failed assertion, so a
        // plain unlink would not be enough.
        std::system(("rm -rf '" + g_path + "'").c_str());
    }
    // A missing file gives a string that equals none of the expected objects, so the comparison
    // fails with a readable value; torn text throws in parse.
    static Json file_value() {
        auto t = read_file(g_path);
        return t ? Json::parse(*t) : Json("<no file>");
    }
};

// In the first case "io.status" becomes null and the root "persist" goes, while the 5 in
// "rules.conf" stays because it sits inside an array. A nested "persist" stays too, and a root
// that is not an object passes through unchanged.
TEST(DataFileShape, StatusAndPersistRules) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"io":{"conf":{"a":1},"status":{"input1":true}},"persist":{"t":{"x":1}},"rules":{"conf":[{"status":5}]}})",
         R"({"io":{"conf":{"a":1},"status":null},"rules":{"conf":[{"status":5}]}})"},
        {R"({"status":{"a":1},"x":{"status":3,"y":{"status":"s","z":[{"status":1,"w":{"status":2}}]}}})",
         R"({"status":null,"x":{"status":null,"y":{"status":null,"z":[{"status":1,"w":{"status":2}}]}}})"},
        {R"({"a":{"persist":1}})", R"({"a":{"persist":1}})"},
        {R"([{"status":1,"persist":2}])", R"([{"status":1,"persist":2}])"},
        {R"(7)", R"(7)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Json v = Json::parse(c.in);
        null_status_members(v);
        strip_persist(v);
        EXPECT_EQ(v, Json::parse(c.out));
    }
}

// The input has "b" before "a", but nlohmann::json keeps object members sorted by key, so "a" is
// written first. Empty arrays and objects stay on one line.
TEST(DataFileShape, PrettyText) {
    const std::string t = data_file_text(Json::parse(R"({"b":[1,2.5,{}],"a":{"x":[],"y":null},"c":"é"})"));
    EXPECT_EQ(t, "{\n  \"a\": {\n    \"x\": [],\n    \"y\": null\n  },\n  \"b\": [\n    1,\n    2.5,\n    {}\n  ],\n"
                  "  \"c\": \"é\"\n}");
}

TEST_F(DataFile, SaveWritesModelThenSyncs) {
    set("", Json::parse(R"({"io":{"conf":{"a":1},"status":{"input1":true}},"rules":{"conf":[{"status":5}]}})"));
    set("/persist/t1", Json::parse(R"({"x":1})"));
    ASSERT_TRUE(save_data_file().ok());
    // "/persist/t1" was set in the model and must not show up here.
    EXPECT_EQ(*read_file(g_path), "{\n  \"io\": {\n    \"conf\": {\n      \"a\": 1\n    },\n    \"status\": null\n  },\n"
                                  "  \"rules\": {\n    \"conf\": [\n      {\n        \"status\": 5\n      }\n    ]\n  }\n}");
    struct stat st {};
    ASSERT_EQ(::stat(g_path.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*read_file(g_sync_log), "sync\n");
    // The model itself is untouched by the save.
    EXPECT_EQ(*statra::store_get("/io/status/input1"), true);
}

TEST_F(DataFile, SaveFailures) {
    // No "busybox": the file is written, the save still reports the failure.
    const std::string path_env = std::getenv("PATH");
    ::setenv("PATH", (g_dir + "/empty").c_str(), 1);
    set("/a", 1);
    auto r = save_data_file();
    ::setenv("PATH", path_env.c_str(), 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    // The write comes before the sync in save_data_file, so the new content is on disk although
    // the call failed.
    EXPECT_EQ(file_value(), Json::parse(R"({"a":1})"));

    // A write that fails leaves no temporary file and runs no sync.
    std::system(("rm -f '" + g_path + "' && mkdir '" + g_path + "'").c_str());
    auto w = save_data_file();
    ASSERT_FALSE(w.ok());
    // A directory now stands at the path, and a file cannot be renamed over a directory.
    EXPECT_EQ(w.error(), "Is a directory (os error 21)");
    // The first save ran with a PATH that has no stub, and the second returned before the sync, so
    // the log was never made.
    EXPECT_NE(::access(g_sync_log.c_str(), F_OK), 0);
    std::system(("rmdir '" + g_path + "'").c_str());
    // grep sees bare names, not the directory's own path; the command exits with 0 when no name
    // contains "tmp".
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + g_dir + "' | grep tmp)\"").c_str()), 0);
}

TEST_F(DataFile, RestoreKeepsNetAndLiveOzmira) {
    set("", Json::parse(R"({"net":{"lan":"model"},"ozmira":{"conf":{"k":"model"},"status":{"s":1}},"io":{"v":1}})"));
    struct Case {
        const char* label;
        const char* backup;
        const char* want;
    } cases[] = {
        {"net replaced, backup status kept, persist dropped",
         R"({"net":{"lan":"backup"},"io":{"status":{"x":2}},"persist":{"t":1},"ozmira":{"conf":{"k":"backup"},"status":9}})",
         R"({"net":{"lan":"model"},"io":{"status":{"x":2}},"ozmira":{"conf":{"k":"backup"},"status":{"s":1}}})"},
        {"no ozmira in the backup: live part without conf",
         R"({"io":{}})",
         R"({"net":{"lan":"model"},"io":{},"ozmira":{"status":{"s":1}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        reset_restore_mark_for_tests();
        ASSERT_TRUE(restore_data_file(Json::parse(c.backup), g_path).ok());
        // In the first case "io.status" survives because a restore nulls no status members, while
        // the 9 in "ozmira.status" gives way to the live {"s":1}.
        EXPECT_EQ(file_value(), Json::parse(c.want));
    }
    // Without "/ozmira" and "/net" in the model, the backup's ozmira goes and
    // its own net stays.
    set("", nullptr);
    set("", Json::parse(R"({"io":{"v":1}})"));
    reset_restore_mark_for_tests();
    ASSERT_TRUE(restore_data_file(Json::parse(R"({"net":{"lan":"b"},"ozmira":{"conf":1}})"), g_path).ok());
    EXPECT_EQ(file_value(), Json::parse(R"({"net":{"lan":"b"}})"));
}

TEST_F(DataFile, RestoreRefusesNonObjects) {
    std::ofstream(g_path) << R"({"keep":true})";
    for (const char* body : {"[1,2]", "5", "null", "\"x\""}) {
        SCOPED_TRACE(body);
        // With a net in the model, the refusal comes from the check made before the net is copied
        // in; the null round is meant for the later check.
        for (bool with_net : {true, false}) {
            set("/net", with_net ? Json::parse(R"({"lan":1})") : Json(nullptr));
            EXPECT_FALSE(restore_data_file(Json::parse(body), g_path).ok());
            EXPECT_EQ(*read_file(g_path), R"({"keep":true})");
        }
    }
    // Nothing was restored, so saves go on.
    EXPECT_TRUE(save_data_file().ok());
}

// The model holds 1 and the backup 2, so a save that got through would show as 1 in the file.
TEST_F(DataFile, NoSaveOverwritesARestoredBackup) {
    set("/io/v", 1);
    ASSERT_TRUE(restore_data_file(Json::parse(R"({"io":{"v":2}})"), g_path).ok());
    auto r = save_data_file();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(file_value(), Json::parse(R"({"io":{"v":2}})"));
}

}  // namespace
