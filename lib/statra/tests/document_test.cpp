// The document operations on their own: no threads, no library start.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "statra/document.hpp"

namespace statra {
namespace {

Value parse(const char* text) { return Value::parse(text); }

std::string fmt_path(const char* path) { return "The path '" + std::string(path) + "' is not accessible."; }

struct Written {
    Status status;
    ChangeSet set;
};

// Starts each write with an empty ChangeSet, so the changes and lines a test reads come from that
// one call and not from earlier writes to the same document.
Written write(Value& doc, std::string_view path, Value value, bool force = false) {
    ChangeSet out;
    Status status = set(doc, path, std::move(value), force, out);
    return {std::move(status), std::move(out)};
}

std::vector<std::string> paths(const ChangeSet& set) {
    std::vector<std::string> out;
    for (const auto& c : set.changes) out.push_back(c.path);
    return out;
}

TEST(Document, LeafIntoEmptyDocumentCreatesObjectsAndOneChange) {
    Value doc = Value::object();
    auto w = write(doc, "/a/b", 1);
    ASSERT_TRUE(w.status.ok());
    EXPECT_EQ(doc.dump(), R"({"a":{"b":1}})");
    ASSERT_EQ(w.set.changes.size(), 1u);
    EXPECT_EQ(w.set.changes[0].path, "/a/b");
    EXPECT_TRUE(w.set.changes[0].old_value.is_null());
    // A scalar written straight to an absent path prints its old value as "null". Members created
    // through a written object print "Null" instead, as the next test shows, so the two spellings
    // must stay apart.
    EXPECT_EQ(w.set.lines, "changed:/a/b, old: null new: 1\n");
}

TEST(Document, ObjectIntoAbsentPlaceUsesCreationFormInMemberOrder) {
    Value doc = Value::object();
    auto w = write(doc, "/a", parse(R"({"y": {"z": 2}, "x": 1})"));
    ASSERT_TRUE(w.status.ok());
    // The text names y before x, but the changes come out in sorted member order. Objects are
    // followed down to their leaves, so /a/y itself gets no change of its own.
    EXPECT_EQ(paths(w.set), (std::vector<std::string>{"/a/x", "/a/y/z"}));
    EXPECT_EQ(w.set.lines, "changed:/a/x, old: Null new: 1\nchanged:/a/y/z, old: Null new: 2\n");
}

TEST(Document, ChangesAreInByteOrderDepthFirst) {
    Value doc = Value::object();
    // In bytes "B" comes before "a", and "a" before "a~1" because it is a prefix of it. The member
    // name a~1 appears in the change path as it is, without escaping.
    auto w = write(doc, "", parse(R"({"b": 1, "a": {"c": 2}, "B": 3, "a~1": 4})"));
    ASSERT_TRUE(w.status.ok());
    EXPECT_EQ(paths(w.set), (std::vector<std::string>{"/B", "/a/c", "/a~1", "/b"}));
    // Keys also follow byte order (uppercase before lowercase).
    EXPECT_EQ(keys(doc, ""), (std::vector<std::string>{"B", "a", "a~1", "b"}));
}

TEST(Document, NullMemberRemovesWithLineNullAtPathRemovesSilently) {
    Value doc = parse(R"({"a": {"x": {"deep": true}, "y": 2}})");
    // Only x yields a change. Removing a member that is not there leaves neither a change nor a
    // line.
    auto w = write(doc, "/a", parse(R"({"x": null, "missing": null})"));
    ASSERT_TRUE(w.status.ok());
    ASSERT_EQ(w.set.changes.size(), 1u);
    EXPECT_EQ(w.set.changes[0].old_value.dump(), R"({"deep":true})");
    EXPECT_TRUE(w.set.changes[0].new_value.is_null());
    EXPECT_EQ(w.set.lines, "changed: /a/x, old: {\"deep\":true}, new: null\n");

    // Here null is written to the path itself: the removal is still recorded as a change, but no
    // line is printed for it.
    w = write(doc, "/a/y", nullptr);
    ASSERT_TRUE(w.status.ok());
    ASSERT_EQ(w.set.changes.size(), 1u);
    EXPECT_EQ(w.set.changes[0].path, "/a/y");
    EXPECT_EQ(w.set.changes[0].old_value, 2);
    EXPECT_EQ(w.set.lines, "");
    EXPECT_EQ(doc.dump(), R"({"a":{}})");

    // The document is now {"a":{}}, so none of these paths leads to anything. Removing what is
    // absent succeeds with no change, even when the parent is missing too.
    for (const char* path : {"/a/missing/x", "/a/y", "/nothing", "/a/y/z"}) {
        w = write(doc, path, nullptr);
        EXPECT_TRUE(w.status.ok()) << path;
        EXPECT_TRUE(w.set.changes.empty()) << path;
    }
    // The form of the path is checked even for a removal that would find nothing.
    EXPECT_EQ(write(doc, "a", nullptr).status.error(), "Path a must start with '/'");
}

TEST(Document, NullWriteFindsParentByPointerButMemberRaw) {
    Value doc = parse(R"({"a/b": {"c~1d": 1, "c/d": 2}})");
    // The parent part /a~1b is decoded and finds the member "a/b". The last segment is taken
    // literally, so "c~1d" goes and "c/d" stays.
    auto w = write(doc, "/a~1b/c~1d", nullptr);
    ASSERT_EQ(w.set.changes.size(), 1u);
    EXPECT_EQ(doc.dump(), R"({"a/b":{"c/d":2}})");
}

TEST(Document, ReplacingObjectByScalarIsOneChange) {
    Value doc = parse(R"({"a": {"b": 1}})");
    // The whole old object travels in a single change at /a. Its member b gets no removal of its
    // own.
    auto w = write(doc, "/a", 2);
    ASSERT_EQ(w.set.changes.size(), 1u);
    EXPECT_EQ(w.set.changes[0].path, "/a");
    EXPECT_EQ(w.set.changes[0].old_value.dump(), R"({"b":1})");
    EXPECT_EQ(w.set.lines, "changed:/a, old: {\"b\":1} new: 2\n");

    // The stored value is now the number 2, so there is nothing to merge with and no creation
    // form: the object is reported whole, as one change at /a.
    w = write(doc, "/a", parse(R"({"c": [1, 2]})"));
    ASSERT_EQ(w.set.changes.size(), 1u);
    EXPECT_EQ(w.set.lines, "changed:/a, old: 2 new: {\"c\":[1,2]}\n");
}

TEST(Document, EqualityDecidesChanges) {
    struct Case {
        const char* stored;
        const char* written;
        bool change;
    };
    // Two bare numbers compare by value, so 1 and 1.0 make no change. Arrays compare exactly, so
    // [1] against [1.0] does, even for an object nested inside the array. A written object is
    // merged member by member, which brings {"a":1.0} back to the bare number rule.
    // 9223372036854775807 and its float form both become the same double.
    const Case cases[] = {
        {"1", "1.0", false},          {"1", "1", false},         {"5", "-5", true},
        {"[1]", "[1.0]", true},       {"[1]", "[1]", false},     {"{\"a\":1}", "{\"a\":1.0}", false},
        {"\"1\"", "1", true},         {"true", "1", true},       {"18446744073709551615", "-1", true},
        {"-1", "-1.0", false},        {"0.5", "0.5", false},     {"[[1,{\"x\":2}]]", "[[1,{\"x\":2.0}]]", true},
        {"9223372036854775807", "9223372036854775807.0", false},
        {"18446744073709551615", "18446744073709551615", false},
        {"null", "0", true},
    };
    for (const auto& c : cases) {
        // A fresh document for each row, with the stored value put in directly, so that the write
        // under test is the only one that goes through set.
        Value doc = Value::object();
        doc["n"] = parse(c.stored);
        auto w = write(doc, "/n", parse(c.written));
        EXPECT_EQ(w.set.changes.size(), c.change ? 1u : 0u) << c.stored << " <- " << c.written;
        // The written representation is stored either way.
        EXPECT_EQ(doc["n"].type(), parse(c.written).type()) << c.stored << " <- " << c.written;
    }
}

TEST(Document, ForcedEqualWriteGivesOneChange) {
    Value doc = parse(R"({"n": 1})");
    // With force set, an equal write still yields its change and its line, with 1 on both sides.
    auto w = write(doc, "/n", 1, true);
    ASSERT_EQ(w.set.changes.size(), 1u);
    EXPECT_EQ(w.set.changes[0].old_value, w.set.changes[0].new_value);
    EXPECT_EQ(w.set.lines, "changed:/n, old: 1 new: 1\n");
}

TEST(Document, IntegersFromCodeAreStoredUnsigned) {
    Value doc = Value::object();
    // An int given to Value is held signed, and set turns it unsigned on the way in.
    ASSERT_TRUE(write(doc, "/n", Value(5)).status.ok());
    EXPECT_TRUE(doc["n"].is_number_unsigned());
    // The conversion reaches into arrays and objects. The -1 cannot be unsigned and keeps its
    // signed type.
    ASSERT_TRUE(write(doc, "/m", Value::array({Value(1), Value(-1), Value::object({{"k", 7}})})).status.ok());
    EXPECT_TRUE(doc["m"][0].is_number_unsigned());
    EXPECT_TRUE(doc["m"][1].is_number_integer());
    EXPECT_TRUE(doc["m"][2]["k"].is_number_unsigned());
    // So a parsed [1] and a built [1] are the same value.
    EXPECT_TRUE(write(doc, "/m", parse(R"([1,-1,{"k":7}])")).set.changes.empty());
    // The largest unsigned value must keep all its digits; passing it through a double or a signed
    // integer would alter them.
    EXPECT_EQ(write(doc, "/u", std::numeric_limits<std::uint64_t>::max()).set.lines,
              "changed:/u, old: null new: 18446744073709551615\n");
}

TEST(Document, WritePathErrorsLeaveDocumentUnchanged) {
    Value doc = parse(R"({"x": 5, "arr": [1, 2]})");
    const Value before = doc;
    // The number at /x cannot hold members, so the path stops there and the 5 is not replaced by
    // an object.
    EXPECT_EQ(write(doc, "/x/y", 1).status.error(), "Path /x/y cannot be created: traverses non-object value");
    // Arrays cannot be written into by index, even where the element exists. On the write side
    // they count as non-objects.
    EXPECT_EQ(write(doc, "/arr/0", 1).status.error(),
              "Path /arr/0 cannot be created: traverses non-object value");
    EXPECT_EQ(write(doc, "/x/y/z", parse("{}")).status.error(),
              "Path /x/y/z cannot be created: traverses non-object value");
    EXPECT_EQ(write(doc, "x", 1).status.error(), "Path x must start with '/'");
    // Compares the whole document, so a refused write that had created part of its path would show
    // up here.
    EXPECT_EQ(doc, before);
}

// n nested arrays around 1.
Value nested(std::size_t n) {
    Value v = 1;
    // Each round wraps the value in one more array: nested(0) is the bare 1 and nested(2) is
    // [[1]].
    for (std::size_t i = 0; i < n; ++i) v = Value::array({std::move(v)});
    return v;
}

// deep_path(2) is "/s/s", and deep_path(0) is the empty path, which names the root.
std::string deep_path(std::size_t segments) {
    std::string p;
    for (std::size_t i = 0; i < segments; ++i) p += "/s";
    return p;
}

TEST(Document, WritesNeverNestTheDocumentPastTheLimit) {
    // Path segments and the value's own levels add up; the root counts as one.
    struct Case {
        std::size_t segments;
        std::size_t value_levels;
        bool ok;
    };
    // A row passes while segments plus value levels is at most kMaxNesting. The rows sit on both
    // sides of that edge, for a deep value alone, a long path alone and mixtures of the two.
    const Case cases[] = {
        {0, kMaxNesting, true},      {0, kMaxNesting + 1, false}, {1, kMaxNesting - 1, true},
        {1, kMaxNesting, false},     {kMaxNesting, 0, true},      {kMaxNesting + 1, 0, false},
        {kMaxNesting - 1, 1, true},  {kMaxNesting, 1, false},     {200, 0, false},
    };
    for (const auto& c : cases) {
        Value doc = Value::object();
        const std::string path = deep_path(c.segments);
        auto w = write(doc, path, nested(c.value_levels));
        EXPECT_EQ(w.status.ok(), c.ok) << c.segments << " + " << c.value_levels;
        // check_set must give the same verdict as the real write. The value is built again because
        // the first one was handed over to write.
        EXPECT_EQ(check_set(Value::object(), path, nested(c.value_levels)).ok(), c.ok);
        if (!c.ok) {
            // A write refused for depth leaves none of the objects along its path behind.
            EXPECT_EQ(doc, Value::object());
            EXPECT_EQ(w.status.error(), "Path " + path + " cannot be written: the model would nest deeper than 127 levels");
        }
    }
    // An object value deepens like an array; a removal never fails for depth.
    Value doc = Value::object();
    // An empty object is a level of its own, so it goes one past the limit at the path length
    // where a scalar still fits.
    EXPECT_FALSE(write(doc, deep_path(kMaxNesting), Value::object()).status.ok());
    // A removal creates nothing, so even 300 segments cannot deepen the document.
    EXPECT_TRUE(write(doc, deep_path(300), nullptr).status.ok());
}

TEST(Document, CheckSetAgreesWithSet) {
    // Offers each kind of obstacle: a number at /a/b, an array at /l, and a null at /a/n. The null
    // does not block a path, because a write turns it into an object.
    const Value doc = parse(R"({"a":{"b":5,"n":null},"l":[1]})");
    const struct {
        const char* path;
        bool ok;
    } cases[] = {{"", true}, {"/a/b", true}, {"/a/b/c", false}, {"/l/0", false}, {"/a/n/x/y", true},
                 {"/new/x/y", true}, {"a", false}};
    for (const auto& c : cases) {
        // Each case writes to its own copy, so that an earlier write, such as the one at the root,
        // cannot change what a later path meets.
        Value copy = doc;
        const Status written = write(copy, c.path, 1).status;
        EXPECT_EQ(written.ok(), c.ok) << c.path;
        const Status checked = check_set(doc, c.path, 1);
        EXPECT_EQ(checked.ok(), c.ok) << c.path;
        if (!c.ok && !written.ok() && !checked.ok()) {
            // The messages must match word for word, not just the verdicts.
            EXPECT_EQ(checked.error(), written.error());
        }
    }
}

TEST(Document, EmptyObjectCreatesWithoutChangeAndNullsTurnIntoObjects) {
    Value doc = parse(R"({"q": null})");
    // An empty object has no leaves, so creating /p gives no change even though the document
    // grows. The same holds below, when the null at /q becomes an object.
    auto w = write(doc, "/p", Value::object());
    EXPECT_TRUE(w.set.changes.empty());
    w = write(doc, "/q", Value::object());
    EXPECT_TRUE(w.set.changes.empty());
    w = write(doc, "/q/r/s", 1);  // null on the way, then missing members
    EXPECT_EQ(paths(w.set), std::vector<std::string>{"/q/r/s"});
    EXPECT_EQ(doc.dump(), R"({"p":{},"q":{"r":{"s":1}}})");
}

TEST(Document, NullMemberBecomesValueInCreationForm) {
    Value doc = parse(R"({"a": {"n": null}})");
    // A stored null counts as absent: n is reported in the creation form with "Null", just like
    // the new member o.
    auto w = write(doc, "/a", parse(R"({"n": 3, "o": {"p": 4}})"));
    EXPECT_EQ(w.set.lines, "changed:/a/n, old: Null new: 3\nchanged:/a/o/p, old: Null new: 4\n");
}

TEST(Document, RootWrites) {
    Value doc = parse(R"({"a": 1})");
    // Writing an object to the root merges it, so a survives beside b.
    auto w = write(doc, "", parse(R"({"b": 2})"));
    EXPECT_EQ(doc.dump(), R"({"a":1,"b":2})");
    // Null at the root replaces the whole document instead of removing a member. Unlike a null
    // written to a deeper path, it does print a line.
    w = write(doc, "", nullptr);
    ASSERT_EQ(w.set.changes.size(), 1u);
    EXPECT_EQ(w.set.changes[0].path, "");
    // The path of the root is empty, which leaves nothing between the colon and the comma.
    EXPECT_EQ(w.set.lines, "changed:, old: {\"a\":1,\"b\":2} new: null\n");
    EXPECT_TRUE(doc.is_null());
    w = write(doc, "", parse(R"({"c": 1})"));  // a null root turns into an object
    EXPECT_EQ(doc.dump(), R"({"c":1})");
}

TEST(Document, RawSegmentsOnWrite) {
    Value doc = Value::object();
    // Segments are used literally when a value is written: ~1 is not decoded, and the member is
    // really named a~1b.
    ASSERT_TRUE(write(doc, "/a~1b", 1).status.ok());
    // An empty segment is a valid member name, so this passes through x, then "", then y. The path
    // "/" below names the member "" of the root.
    ASSERT_TRUE(write(doc, "/x//y", 2).status.ok());
    ASSERT_TRUE(write(doc, "/", 3).status.ok());
    EXPECT_EQ(doc.dump(), R"({"":3,"a~1b":1,"x":{"":{"y":2}}})");
    // Read by pointer: ~1 is "/", so /a~1b names "a/b", which is absent.
    EXPECT_FALSE(get(doc, "/a~1b").ok());
    // Reads do decode, so the tilde of the stored name has to be given as ~0: /a~01b becomes a~1b.
    EXPECT_EQ(*get(doc, "/a~01b"), 1);
    EXPECT_EQ(*get(doc, "/x//y"), 2);
    EXPECT_EQ(*get(doc, "/"), 3);
}

TEST(Document, PointerReads) {
    const Value doc = parse(R"({"arr": [10, 11, 12], "a/b": 1, "m~n": 2, "~1": 3, "s": "t"})");
    EXPECT_EQ(*get(doc, "/arr/1"), 11);
    EXPECT_EQ(*get(doc, "/arr/0"), 10);
    EXPECT_EQ(*get(doc, "/a~1b"), 1);
    EXPECT_EQ(*get(doc, "/m~0n"), 2);
    EXPECT_EQ(*get(doc, "/~01"), 3);  // ~01 decodes to ~1, never to /
    // The empty pointer names the whole document.
    EXPECT_EQ(get(doc, "")->size(), doc.size());
    // An array index must be plain digits with no sign, no leading zero and nothing after it, and
    // must lie inside the array. An index too long for an integer fails as well instead of
    // wrapping round to an element.
    for (const char* path : {"/arr/01", "/arr/+1", "/arr/-1", "/arr/3", "/arr/", "/arr/1x",
                             "/arr/99999999999999999999999", "/s/x", "/missing", "arr", "/arr/1/0"}) {
        auto r = get(doc, path);
        ASSERT_FALSE(r.ok()) << path;
        // All failed reads share one message, even for a path without its leading slash, which a
        // write reports in words of its own.
        EXPECT_EQ(r.error(), fmt_path(path));
    }
}

TEST(Document, Keys) {
    const Value doc = parse(R"({"arr": [1, 2, 3], "o": {"b": 1, "a": 2}, "e": {}, "n": 5})");
    // The elements of an array are listed by index, as text.
    EXPECT_EQ(keys(doc, "/arr"), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(keys(doc, "/o"), (std::vector<std::string>{"a", "b"}));
    // An empty object, a scalar and a missing path all give an empty list, so a caller cannot tell
    // them apart from the result.
    EXPECT_TRUE(keys(doc, "/e").empty());
    EXPECT_TRUE(keys(doc, "/n").empty());
    EXPECT_TRUE(keys(doc, "/missing").empty());
}

TEST(Document, LinesPrintValuesAsCompactJson) {
    Value doc = Value::object();
    auto w = write(doc, "/v", parse(R"({"s": "q\"t", "f": 1.5, "neg": -2, "arr": [true, null]})"));
    // An array is printed whole as one leaf, null element included. Quotes inside a string are
    // escaped, so q"t prints as "q\"t".
    EXPECT_EQ(w.set.lines,
              "changed:/v/arr, old: Null new: [true,null]\n"
              "changed:/v/f, old: Null new: 1.5\n"
              "changed:/v/neg, old: Null new: -2\n"
              "changed:/v/s, old: Null new: \"q\\\"t\"\n");
}

}  // namespace
}  // namespace statra

namespace statra {
namespace {

TEST(Document, ChangesNobodyKeepsAreNotCopiedAndLinesGoOutInPieces) {
    const Value seed = Value::parse(R"({"a": {"x": 1, "y": "old"}, "b": 2})");
    const Value write = Value::parse(R"({"a": {"x": 5, "y": null, "z": "long long long long long long text"}, "b": 3})");
    // The run without keep or spill is the yardstick: the second run must end with the same
    // document and the same text.
    Value whole_doc = seed;
    ChangeSet whole;
    ASSERT_TRUE(set(whole_doc, "", write, false, whole).ok());

    Value kept_doc = seed;
    ChangeSet kept;
    // keep is asked by path, and changes it turns down are left out of the list. It must be set
    // before set runs, as must spill.
    kept.keep = [](std::string_view path) { return path == "/a/y" || path == "/b"; };
    std::string spilled;
    // spill receives the line buffer by reference and must empty it, or the same text would be
    // handed over again.
    kept.spill = [&spilled](std::string& lines) {
        spilled += lines;
        lines.clear();
    };
    ASSERT_TRUE(set(kept_doc, "", write, false, kept).ok());
    EXPECT_EQ(kept_doc, whole_doc);
    // Text not yet spilled stays in kept.lines, so both parts are needed. The lines cover every
    // change, including those that keep turned down.
    EXPECT_EQ(spilled + kept.lines, whole.lines);
    // The write makes four changes, at /a/x, /a/y, /a/z and /b, and keep accepts two of them.
    ASSERT_EQ(kept.changes.size(), 2u);
    EXPECT_EQ(kept.changes[0].path, "/a/y");
    EXPECT_EQ(kept.changes[0].old_value, "old");
    EXPECT_EQ(kept.changes[1].path, "/b");
    EXPECT_EQ(kept.changes[1].new_value, 3u);

    // A removal at the written path is kept or not likewise.
    ChangeSet removal;
    removal.keep = [](std::string_view) { return false; };
    ASSERT_TRUE(set(kept_doc, "/a", nullptr, false, removal).ok());
    EXPECT_TRUE(removal.changes.empty());
    // Turning a change down affects the record only; the member is still removed.
    EXPECT_FALSE(kept_doc.contains("a"));
}

}  // namespace
}  // namespace statra
