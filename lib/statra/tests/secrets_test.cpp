/*
 * Checks which members count as secret and that their values are masked wherever a value is turned
 * into text. The first tests settle the rule by member name and by path, and dump_masked then
 * gives the reference text. Change lines, output written in pieces and shortened output are held
 * to the same masking. The masking concerns text only: the recorded changes keep the real values.
 */
#include <gtest/gtest.h>

#include "statra/document.hpp"
#include "statra/secrets.hpp"

namespace statra {
namespace {

TEST(Secrets, NamesAndPaths) {
    // Names must match exactly, including case, so "Password", "keys" and "apiKey" in the next
    // line are ordinary members.
    for (const char* name : {"password", "keyPem", "key"}) EXPECT_TRUE(is_secret_member(name)) << name;
    for (const char* name : {"Password", "keys", "pass", "", "apiKey"}) EXPECT_FALSE(is_secret_member(name)) << name;
    EXPECT_TRUE(is_secret_path("/mqtt/conf/password"));
    EXPECT_TRUE(is_secret_path("/system/mail/conf/password"));
    // One secret segment anywhere is enough: "key" in the middle also covers what lies below it.
    EXPECT_TRUE(is_secret_path("/net/wireguard/key/private"));
    EXPECT_FALSE(is_secret_path("/mqtt/conf/user"));
    EXPECT_FALSE(is_secret_path(""));
}

TEST(Secrets, MaskedCopyAtAnyDepth) {
    // Holds a secret inside an array, one whose value is an object, and one that is null. The
    // first two turn into "***" as a whole, while the null stays visible as null.
    const Value v = Value::parse(
        R"({"user": "u", "password": "p", "list": [{"key": 7, "name": "n"}], "keyPem": null, "deep": {"x": {"password": {"a": 1}}}})");
    EXPECT_TRUE(contains_secret(v));
    EXPECT_EQ(dump_masked(v),
              R"({"deep":{"x":{"password":"***"}},"keyPem":null,"list":[{"key":"***","name":"n"}],"password":"***","user":"u"})");
    // A secret member that is null does not count as containing a secret.
    EXPECT_FALSE(contains_secret(Value::parse(R"({"a": [1, {"b": 2}], "key": null})")));
    // A bare value carries no member name, so the path alone decides whether it is masked.
    EXPECT_EQ(dump_masked_at("/mqtt/conf/password", "hunter2"), R"("***")");
    EXPECT_EQ(dump_masked_at("/mqtt/conf/password", nullptr), "null");
    EXPECT_EQ(dump_masked_at("/mqtt/conf/user", "u"), R"("u")");
}

TEST(Secrets, ChangeLinesNeverShowSecretValues) {
    Value doc = Value::parse(R"({"mqtt": {"conf": {"password": "old"}}})");
    // One ChangeSet gathers all four writes, so their order fixes the expected text, and
    // changes[0] belongs to the first write.
    ChangeSet out;
    ASSERT_TRUE(set(doc, "/mqtt/conf/password", "new", false, out).ok());
    ASSERT_TRUE(set(doc, "/mqtt", Value::parse(R"({"conf": {"tls": {"keyPem": "PEM", "ca": "c"}}})"), false, out).ok());
    ASSERT_TRUE(set(doc, "/mqtt/conf", Value::parse(R"({"password": null})"), false, out).ok());
    // Replacing the object prints its old value, and the keyPem inside it must be masked there
    // too.
    ASSERT_TRUE(set(doc, "/mqtt/conf/tls", 1, false, out).ok());
    EXPECT_EQ(out.lines,
              "changed:/mqtt/conf/password, old: \"***\" new: \"***\"\n"
              "changed:/mqtt/conf/tls/ca, old: Null new: \"c\"\n"
              "changed:/mqtt/conf/tls/keyPem, old: Null new: \"***\"\n"
              "changed: /mqtt/conf/password, old: \"***\", new: null\n"
              "changed:/mqtt/conf/tls, old: {\"ca\":\"c\",\"keyPem\":\"***\"} new: 1\n");
    // The changes themselves carry the real values.
    EXPECT_EQ(out.changes[0].new_value, "new");
}

}  // namespace
}  // namespace statra

namespace statra {
namespace {

TEST(Secrets, WrittenInPiecesAsDumped) {
    const Value values[] = {
        Value::parse(R"({"user": "u", "password": "p", "list": [{"key": 7, "name": "n\u00e9\n"}], "keyPem": null,
                         "n": [1, -2, 1.5, true, null, {}, []], "deep": {"x": {"password": {"a": 1}}}})"),
        Value("plain"), Value(nullptr), Value::array(), Value(std::string(5000, 'z')),
    };
    for (const Value& v : values) {
        // Each value is written once at an ordinary path and once at a secret one, where the whole
        // text shrinks to the mask or to null.
        for (const char* path : {"/a", "/mqtt/conf/password"}) {
            std::string out;
            std::string pieces;
            int spills = 0;
            write_masked_at(path, v, out, [&](std::string& text) { pieces += text; text.clear(); ++spills; }, 16);
            // What was spilled plus what is left in out must equal the text dumped in one go.
            EXPECT_EQ(pieces + out, dump_masked_at(path, v)) << v.dump();
            // Only longer output has to arrive in several pieces. The 5000 letters count at /a,
            // but not at the secret path, where just the mask is written.
            if (pieces.size() + out.size() > 100) {
                EXPECT_GT(spills, 1) << v.dump();
            }
        }
    }
}

TEST(Secrets, ShownValuesAreCutAtACharacterWithTheirLength) {
    const Value small = Value::parse(R"({"a": [1, 2], "password": "p"})");
    ShownText s = dump_masked_cut("/x", small, 256);
    EXPECT_FALSE(s.cut);
    EXPECT_EQ(s.text, dump_masked(small));

    // 10 bytes of text: a quote and "é" (2 bytes) repeated; a cut at 6 would split one.
    const Value accents = Value(std::string("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"));
    // The limit of 6 falls inside the third "é", which takes bytes 6 and 7. The cut moves back to
    // 5 bytes, and 10 - 5 leaves the 5 reported as cut.
    s = dump_masked_cut("/x", accents, 6);
    EXPECT_TRUE(s.cut);
    EXPECT_EQ(s.text, "\"\xc3\xa9\xc3\xa9...[cut 5 bytes]");

    const Value big = Value(std::string(10 * 1024 * 1024, 'x'));
    s = dump_masked_cut("/x", big, 256);
    EXPECT_TRUE(s.cut);
    // The limit counts the opening quote, so 255 letters fit. The dumped length is the string plus
    // its two quotes, and all beyond 256 is reported as cut.
    EXPECT_EQ(s.text, "\"" + std::string(255, 'x') + "...[cut " + std::to_string(big.get_ref<const std::string&>().size() + 2 - 256) + " bytes]");

    // Secrets are masked in what is shown, whatever the size around them.
    Value wide = Value::object();
    wide["a"] = std::string(1000, 'a');
    wide["password"] = "hunter2";
    s = dump_masked_cut("/x", Value{{"password", "hunter2"}, {"z", std::string(1000, 'z')}}, 40);
    // Compares the first 24 bytes, which lie within the limit of 40, so the mask is seen whole and
    // z has begun.
    EXPECT_EQ(s.text.substr(0, 24), R"({"password":"***","z":"z)");
    // Under a secret path the whole object becomes the mask, which is short enough to need no cut.
    EXPECT_EQ(dump_masked_cut("/mqtt/conf/password", wide, 40).text, R"("***")");

    // A merge keeps no null member of an object written where none was.
    EXPECT_EQ(dump_masked_cut("/x", Value::parse(R"({"a": null, "b": {"c": null, "d": 1}, "e": [null]})"), 256, true).text,
              R"({"b":{"d":1},"e":[null]})");
    const Value one = 1;
    const Value two = Value::parse(R"({"key": 2})");
    // A list of pointers is shown as one JSON array, with each element masked by its own members.
    EXPECT_EQ(dump_masked_cut("/x", std::vector<const Value*>{&one, &two}, 256).text, R"([1,{"key":"***"}])");
}

}  // namespace
}  // namespace statra
