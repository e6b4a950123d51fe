#include <gtest/gtest.h>

#include "statra/document.hpp"
#include "statra/secrets.hpp"

namespace statra {
namespace {

TEST(Secrets, NamesAndPaths) {
    for (const char* name : {"password", "keyPem", "key"}) EXPECT_TRUE(is_secret_member(name)) << name;
    for (const char* name : {"Password", "keys", "pass", "", "apiKey"}) EXPECT_FALSE(is_secret_member(name)) << name;
    EXPECT_TRUE(is_secret_path("/mqtt/conf/password"));
    EXPECT_TRUE(is_secret_path("/system/mail/conf/password"));
    EXPECT_TRUE(is_secret_path("/net/wireguard/key/private"));
    EXPECT_FALSE(is_secret_path("/mqtt/conf/user"));
    EXPECT_FALSE(is_secret_path(""));
}

TEST(Secrets, MaskedCopyAtAnyDepth) {
    const Value v = Value::parse(
        R"({"user": "u", "password": "p", "list": [{"key": 7, "name": "n"}], "keyPem": null, "deep": {"x": {"password": {"a": 1}}}})");
    EXPECT_TRUE(contains_secret(v));
    EXPECT_EQ(dump_masked(v),
              R"({"deep":{"x":{"password":"***"}},"keyPem":null,"list":[{"key":"***","name":"n"}],"password":"***","user":"u"})");
    EXPECT_FALSE(contains_secret(Value::parse(R"({"a": [1, {"b": 2}], "key": null})")));
    EXPECT_EQ(dump_masked_at("/mqtt/conf/password", "hunter2"), R"("***")");
    EXPECT_EQ(dump_masked_at("/mqtt/conf/password", nullptr), "null");
    EXPECT_EQ(dump_masked_at("/mqtt/conf/user", "u"), R"("u")");
}

TEST(Secrets, ChangeLinesNeverShowSecretValues) {
    Value doc = Value::parse(R"({"mqtt": {"conf": {"password": "old"}}})");
    ChangeSet out;
    ASSERT_TRUE(set(doc, "/mqtt/conf/password", "new", false, out).ok());
    ASSERT_TRUE(set(doc, "/mqtt", Value::parse(R"({"conf": {"tls": {"keyPem": "PEM", "ca": "c"}}})"), false, out).ok());
    ASSERT_TRUE(set(doc, "/mqtt/conf", Value::parse(R"({"password": null})"), false, out).ok());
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
