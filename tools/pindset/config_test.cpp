#include "config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

using namespace pindset;

namespace {

struct AliasDir {
    tavik::test_support::TempDir dir{"pindset-test"};
    std::string path = dir.path();
    void write(const std::string& name, const std::string& text) const { dir.write(name, text); }
};

}  // namespace

TEST(ConfigFindValue, WordsAndValues) {
    std::string values_text = R"({"on":1,"ON":2,"half":"0.5"})";
    json_token values{kJsonObject, values_text.data(), static_cast<int>(values_text.size()), 3};
    struct {
        const char* word;
        const json_token* values;
        const char* expect;
    } cases[] = {
        {"on", nullptr, R"({"command":"set","data":{"set":[{"gpios":[7],"value":true}]}})"},
        {"High", nullptr, R"({"command":"set","data":{"set":[{"gpios":[7],"value":true}]}})"},
        {"DOWN", nullptr, R"({"command":"set","data":{"set":[{"gpios":[7],"value":false}]}})"},
        {"on", &values, R"({"command":"set","data":{"set":[{"gpios":[7],"value":1}]}})"},
        {"ON", &values, R"({"command":"set","data":{"set":[{"gpios":[7],"value":2}]}})"},
        {"oN", &values, R"({"command":"set","data":{"set":[{"gpios":[7],"value":true}]}})"},
        {"half", &values, R"({"command":"set","data":{"set":[{"gpios":[7],"value":"0.5"}]}})"},
        {"blink", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto r = config_find_value("7", std::nullopt, c.values, c.word);
        if (c.expect == nullptr)
            EXPECT_FALSE(r) << c.word;
        else
            EXPECT_EQ(r.value_or("-"), c.expect) << c.word;
    }
    auto with_mode = config_find_value("[1,2]", std::string("\"out\""), nullptr, "off");
    EXPECT_EQ(with_mode.value_or("-"), R"({"command":"set","data":{"set":[{"gpios":[[1,2]],"mode":"out","value":false}]}})");
}

TEST(ConfigFindAlias, SearchesFilesUntilOneYieldsARequest) {
    AliasDir dir;
    // A file with the alias but no gpio yields nothing; another file may still provide it.
    dir.write("a.json", R"({"pcie_power":{"mode":"out"}})");
    dir.write("b.json", R"({"other":{"gpio":1},"pcie_power":{"gpio":7}})");
    dir.write("c.json", "not json");
    ::mkdir((dir.path + "/sub").c_str(), 0700);
    auto r = config_find_alias(dir.path, "pcie_power", "on");
    EXPECT_EQ(r.value_or("-"), R"({"command":"set","data":{"set":[{"gpios":[7],"value":true}]}})");
    EXPECT_FALSE(config_find_alias(dir.path, "nothing", "on"));
    EXPECT_FALSE(config_find_alias(dir.path, "pcie_power", "blink"));
    EXPECT_FALSE(config_find_alias(dir.path + "/missing", "pcie_power", "on"));
}

TEST(ConfigFindAliasFile, FirstMemberOfTheNameDecides) {
    AliasDir dir;
    dir.write("f", R"({"x":{"gpio":"A1","mode":{"pull":"up"},"values":{"go":3}}, "x":{"gpio":9}})");
    dir.write("g", R"({"x":{}, "x":{"gpio":9}})");
    int fd = ::open((dir.path + "/f").c_str(), O_RDONLY);
    auto r = config_find_alias_file(fd, "x", "go");
    ::close(fd);
    EXPECT_EQ(r.value_or("-"), R"({"command":"set","data":{"set":[{"gpios":["A1"],"mode":{"pull":"up"},"value":3}]}})");
    fd = ::open((dir.path + "/g").c_str(), O_RDONLY);
    EXPECT_FALSE(config_find_alias_file(fd, "x", "on"));
    ::close(fd);
}

TEST(ConfigFindAliasFile, OnlyTheFirst64KiBAreRead) {
    AliasDir dir;
    std::string pad(70000, ' ');
    dir.write("early", R"({"a":{"gpio":1},)" + pad + R"("b":{"gpio":2}})");
    int fd = ::open((dir.path + "/early").c_str(), O_RDONLY);
    EXPECT_TRUE(config_find_alias_file(fd, "a", "on"));
    ::close(fd);
    fd = ::open((dir.path + "/early").c_str(), O_RDONLY);
    EXPECT_FALSE(config_find_alias_file(fd, "b", "on"));
    ::close(fd);
}
