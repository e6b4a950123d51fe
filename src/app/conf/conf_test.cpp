/*
 * Pins down how settings text becomes a Conf: defaults, ignored members, the array form and the
 * exact wording and position of each refusal. Most cases hand text straight to parse_conf. The
 * fixture at the end goes through load_conf instead, so it moves the process into a temporary
 * directory and writes a real conf.json there.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "conf/conf.hpp"
#include "test_support/temp_dir.hpp"

namespace {
using tavik::Conf;

// The five members without a default, left without braces so that a test can append more members
// or trailing text. It is 108 characters long, which the column in the trailing-characters case
// depends on.
const std::string kRequired =
    R"("uiRoot":"ui","dataFile":"data.json","userFile":"users.json","firmwareDirectory":"fw","netdFile":"netd.json")";

// Folds both outcomes into one string, so a case that parses by mistake shows up as "ok" against
// the expected message.
std::string conf_error(const std::string& text) {
    auto r = tavik::parse_conf(text);
    return r.ok() ? "ok" : r.error();
}

TEST(Conf, RequiredMembersOnlyGiveTheDefaults) {
    auto c = tavik::parse_conf("{" + kRequired + "}");
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->ui_root, "ui");
    EXPECT_EQ(c->data_file, "data.json");
    EXPECT_EQ(c->user_file, "users.json");
    EXPECT_EQ(c->firmware_directory, "fw");
    EXPECT_EQ(c->netd_file, "netd.json");
    EXPECT_EQ(c->update_url, "");
    EXPECT_EQ(c->chrony_file, "chrony.conf");
    EXPECT_EQ(c->audit_file, "audit.jsonl");
    EXPECT_EQ(c->audit_max_size, 2097152u);
    EXPECT_EQ(c->audit_max_files, 3u);
    EXPECT_EQ(c->persist_dir, "persist");
}

// Unknown members are skipped whatever they hold: neither the number under the nested "uiRoot" nor
// the one under "UiRoot" raises a type error, since names match by case and only at the top level.
// Both audit numbers sit at the maximum of their type.
TEST(Conf, AllMembersExtrasAndBlanks) {
    auto c = tavik::parse_conf(R"({
  "comment": "ignored",
  "nested": {"uiRoot": 5, "deep": [[{}]]},
  "uiRoot": "/srv/ui", "dataFile": "d", "userFile": "u", "firmwareDirectory": "   ",
  "updateUrl": "https://u", "netdFile": "n", "chronyFile": "c", "auditFile": "",
  "auditMaxSize": 18446744073709551615, "auditMaxFiles": 4294967295, "persistDir": "p",
  "UiRoot": 7
})");
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->ui_root, "/srv/ui");
    EXPECT_EQ(c->update_url, "https://u");
    EXPECT_EQ(c->audit_file, "");
    EXPECT_EQ(c->audit_max_size, 18446744073709551615u);
    EXPECT_EQ(c->audit_max_files, 4294967295u);
    // The parser keeps the blanks; only effective_firmware_directory replaces them.
    EXPECT_EQ(c->firmware_directory, "   ");
    EXPECT_EQ(tavik::effective_firmware_directory(*c), ".");
    c->firmware_directory = "";
    EXPECT_EQ(tavik::effective_firmware_directory(*c), ".");
    c->firmware_directory = " fw ";
    EXPECT_EQ(tavik::effective_firmware_directory(*c), " fw ");
}

TEST(Conf, ArrayForm) {
    // Six is the shortest array accepted, because netdFile, the last member without a default, is
    // sixth. The optional updateUrl before it still takes up position five.
    auto six = tavik::parse_conf(R"(["a","b","c","d","e","f"])");
    ASSERT_TRUE(six.ok()) << six.error();
    EXPECT_EQ(six->update_url, "e");
    EXPECT_EQ(six->netd_file, "f");
    EXPECT_EQ(six->persist_dir, "persist");
    auto full = tavik::parse_conf(R"(["a","b","c","d","e","f","g","h",1,2,"i"])");
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(full->audit_max_size, 1u);
    EXPECT_EQ(full->audit_max_files, 2u);
    EXPECT_EQ(full->persist_dir, "i");
}

// Columns count from 1 and lines restart them. In the second case the braces and kRequired fill
// 110 columns and a blank follows, so the stray "{" is at 112. Changing kRequired or the member
// order in json_record shifts these expectations.
TEST(Conf, Refusals) {
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{" + kRequired + "} {}", "trailing characters at line 1 column 112"},
        {R"({"dataFile":"d"})", "missing field `uiRoot` at line 1 column 16"},
        {"{\n  \"dataFile\": \"d\"\n}", "missing field `uiRoot` at line 3 column 1"},
        {R"({"uiRoot":"u","userFile":"u","firmwareDirectory":"f"})", "missing field `dataFile` at line 1 column 53"},
        {R"({"UIROOT":"x","dataFile":"d","userFile":"u","firmwareDirectory":"f","netdFile":"n"})",
         "missing field `uiRoot` at line 1 column 83"},
        {R"({"uiRoot":"a","uiRoot":"a"})", "duplicate field `uiRoot` at line 1 column 22"},
        {R"({"auditMaxSize":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 18"},
        {R"({"auditMaxSize":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 19"},
        {R"({"auditMaxSize":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 19"},
        {R"({"auditMaxFiles":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
        {R"({"updateUrl":null})", "invalid type: null, expected a string at line 1 column 17"},
        {R"({"uiRoot":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
        {R"({"uiRoot":true})", "invalid type: boolean `true`, expected a string at line 1 column 14"},
        {"5", "invalid type: integer `5`, expected struct Conf at line 1 column 1"},
        {"null", "invalid type: null, expected struct Conf at line 1 column 4"},
        {"[]", "invalid length 0, expected struct Conf with 11 elements at line 1 column 2"},
        {R"(["a","b","c"])", "invalid length 3, expected struct Conf with 11 elements at line 1 column 13"},
        {R"(["a","b","c","d","e"])", "invalid length 5, expected struct Conf with 11 elements at line 1 column 21"},
        {R"(["a","b","c","d","e","f","g","h",1,2,"i","j"])", "trailing characters at line 1 column 42"},
        {R"(["a","b","c","d","e","f","g","h",-1])", "invalid value: integer `-1`, expected u64 at line 1 column 35"},
    };
    for (const auto& c : cases) EXPECT_EQ(conf_error(c.text), c.error) << c.text;
}

class ConfFile : public ::testing::Test {
protected:
    // load_conf uses a relative path, so the working directory must change before each test. It
    // belongs to the whole process, hence the old one is kept.
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    // Runs before dir_ is destroyed, so the process has left the temporary directory by then.
    void TearDown() override { std::filesystem::current_path(old_); }
    // Opening the stream truncates the file, so each call replaces the former content.
    static void write(const std::string& text) { std::ofstream("conf.json", std::ios::binary) << text; }
    tavik::test_support::TempDir dir_{"conf_test"};
    std::filesystem::path old_;
};

TEST_F(ConfFile, ReadsConfJsonFromTheWorkingDirectory) {
    auto missing = tavik::load_conf();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "[app] Failed to read configuration file: conf.json: No such file or directory (os error 2)");

    write("{" + kRequired + "}\n");
    auto ok = tavik::load_conf();
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->ui_root, "ui");

    // The byte 0xff occurs nowhere in valid UTF-8. The check comes before parsing, so the message
    // names the file and gives no line or column.
    write("{" + kRequired + ",\"updateUrl\":\"\xff\"}");
    auto bad = tavik::load_conf();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "[app] Failed to read configuration file: conf.json: stream did not contain valid UTF-8");

    // An empty file reads successfully and fails in the parser, whose message carries no path.
    write("");
    EXPECT_EQ(tavik::load_conf().error(), "EOF while parsing a value at line 1 column 0");
}

}  // namespace
