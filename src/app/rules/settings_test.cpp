// The rule list read through the one record reader: the tagged forms of a
// rule's conf and the exact messages of what does not read.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"
#include "rules/rule_table.hpp"
#include "test_support/record_errors.hpp"

namespace tavik::rules {
namespace {

namespace tj = ::tavik::json;

using test_support::record_text_error;
using test_support::record_value_error;

// Covers both halves of reading: well-formed rules in each accepted conf shape, then a table of
// malformed confs whose messages must match character for character. Changing the wording, or the
// position at which an error is raised, fails this test.
TEST(RuleSettings, ConfIsReadByItsTypeInEitherForm) {
    // In the first rule `type` comes after `items`, so the tag must be found wherever it stands in
    // the object. The second uses the array form, with the tag first and the fields following by
    // position. The name is left out in one rule and null in another, and both must read.
    const char* rules = R"J([
      {"enabled": true, "id": 1, "conf": {"items": [{"followPath": "/a", "targetPath": "/b"}], "type": "follow"}},
      {"enabled": false, "id": 2, "name": null, "conf": ["pulseEmitter", 500]},
      {"enabled": true, "id": 3, "name": "l", "conf": {"type": "lua", "script": "x()", "slow": null,
                                                       "settings": {"k": [1]}}}
    ])J";
    // The same text goes through both entry points, first straight from text and then from an
    // already parsed value, so the two must agree on every check below.
    for (int from_value = 0; from_value < 2; ++from_value) {
        auto r = from_value ? tj::from_value<std::vector<Rule>>(*tj::parse(rules))
                            : tj::from_text<std::vector<Rule>>(rules);
        // Fatal on purpose: the lines below dereference `r` and index into it.
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_EQ(r->size(), 3u);
        const auto& f = std::get<FollowRule>((*r)[0].conf);
        ASSERT_EQ(f.items.size(), 1u);
        EXPECT_EQ(f.items[0].follow_path, "/a");
        EXPECT_EQ(f.items[0].target_path, "/b");
        EXPECT_EQ(std::get<PulseEmitterRule>((*r)[1].conf).pulse_interval, 500u);
        EXPECT_FALSE((*r)[1].name);
        const auto& l = std::get<LuaRule>((*r)[2].conf);
        EXPECT_FALSE(l.slow);
        // The script's settings stay as free-form JSON, so they are compared by writing them back
        // out.
        EXPECT_EQ(tj::to_compact(l.settings), R"({"k":[1]})");
        EXPECT_EQ((*r)[2].name, "l");
    }

    const struct {
        const char* conf;
        const char* text_error;
        const char* value_error;  // "n/a": a parsed value cannot hold the case
    } cases[] = {
        {R"({"items": []})", "missing field `type` at line 1 column 43", "missing field `type`"},
        {R"({"type": "folow"})",
         "unknown variant `folow`, expected one of `ifThen`, `follow`, `virtual`, `pulseEmitter`, `lua` at line 1 "
         "column 46",
         "unknown variant `folow`, expected one of `ifThen`, `follow`, `virtual`, `pulseEmitter`, `lua`"},
        {R"({"type": "follow", "type": "follow"})", "duplicate field `type` at line 1 column 55", "n/a"},
        {R"({"type": "follow"})", "missing field `items` at line 1 column 48", "missing field `items`"},
        {R"({"type": "pulseEmitter", "pulseInterval": -1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 74", "invalid value: integer `-1`, expected u64"},
        {R"(["lua"])", "invalid length 0, expected struct variant RuleConfig::Lua with 3 elements at line 1 column 37",
         "invalid length 0, expected struct variant RuleConfig::Lua with 3 elements"},
        {R"(["pulseEmitter", 1, 2])", "invalid length 2, expected 1 element in sequence at line 1 column 52",
         "invalid length 2, expected 1 element in sequence"},
        {R"([])", "missing field `type` at line 1 column 32", "missing field `type`"},
        {R"(7)", "invalid type: integer `7`, expected internally tagged enum RuleConfig at line 1 column 31",
         "invalid type: integer `7`, expected internally tagged enum RuleConfig"},
        {R"({"type": 1})", "invalid type: integer `1`, expected variant identifier at line 1 column 40",
         "invalid type: integer `1`, expected variant identifier"},
    };
    for (const auto& c : cases) {
        // The prefix is 30 characters long, which fixes the expected columns: a conf of `7` ends
        // at column 31, and `[]` at column 32. Editing the prefix shifts every column in the
        // table.
        const std::string doc = std::string(R"({"enabled":true,"id":1,"conf":)") + c.conf + "}";
        EXPECT_EQ(record_text_error<Rule>(doc), c.text_error) << doc;
        // Wrapped in a string_view so that the contents are compared, not the pointers.
        if (std::string_view(c.value_error) != "n/a") {
            EXPECT_EQ(record_value_error<Rule>(doc), c.value_error) << doc;
        }
    }
}

TEST(RuleSettings, WrittenInFieldOrder) {
    Rule r{true, 4, std::nullopt, RuleConfig{PulseEmitterRule{250}}};
    // The tag is written first inside conf, in the object form, and an empty name comes out as
    // null instead of being dropped.
    EXPECT_EQ(tj::to_compact(tj::to_json(r)),
              R"({"enabled":true,"id":4,"name":null,"conf":{"type":"pulseEmitter","pulseInterval":250}})");
}

}  // namespace
}  // namespace tavik::rules
