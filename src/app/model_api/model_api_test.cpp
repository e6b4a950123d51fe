/*
 * Checks the model API at three levels: the pure functions json_diff and api_pointer_from_path
 * through tables of cases, patch_pointer against an in-memory FakeModel, and the default backend
 * against the running model. The fake sets no text reads, so a representation answer there is
 * built from its plain get. The change list told before a write is compared with one computed from
 * values read before and after it. The last two tests use the process-wide model, whose state
 * outlives a single test.
 */
#include "model_api/model_api.hpp"

#include <pthread.h>

#include <new>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/json.hpp"
#include "model_api/json_diff.hpp"
#include "statra/document.hpp"
#include "statra/secrets.hpp"
#include "statra/store.hpp"
#include "test_support/fail_allocations.hpp"

namespace tavik {
namespace {

using nlohmann::json;

// Flattens the entries into an array of p/o/n objects, so that an expected list can be written as
// JSON text and the order of entries counts. The values compare with json's ==, for which 1 equals
// 1.0: the case where those two differ is proved by the entry being there, not by its values.
json diff_value(const std::string& p, const char* old_text, const char* new_text, const char* body_text) {
    json out = json::array();
    for (const auto& e : json_diff(p, json::parse(old_text), json::parse(new_text), json::parse(body_text))) {
        out.push_back({{"p", e.path}, {"o", e.old_value}, {"n", e.new_value}});
    }
    return out;
}

// In the members case "other" goes from 1 to 2 and yet is not listed, because the body does not
// name it, while "x", gone from the new value, is told as null. Lists of objects are compared
// without regard to order but with counts: of [a,b,b] against [b,c] one b pairs off, which leaves
// [a,b] as old and [c] as new.
TEST(JsonDiff, WalksTheBodyNotTheModel) {
    struct Case {
        const char* name;
        const char* pointer;
        const char* old_value;
        const char* new_value;
        const char* body;
        const char* expected;
    };
    const Case cases[] = {
        {"scalar change", "/io/status/output1", "false", "true", "true",
         R"([{"p":"/io/status/output1","o":false,"n":true}])"},
        {"no change even when forced", "/io/status/output1", "true", "true", "true", "[]"},
        {"members named by the body only", "/io/conf", R"({"debounce":10,"x":5,"other":1})",
         R"({"debounce":50,"other":2})", R"({"debounce":50,"x":null})",
         R"([{"p":"/io/conf/debounce","o":10,"n":50},{"p":"/io/conf/x","o":5,"n":null}])"},
        {"nested objects recurse", "", R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"c":3,"d":2}}})",
         R"({"a":{"b":{"c":3}}})", R"([{"p":"/a/b/c","o":1,"n":3}])"},
        {"object replaced by scalar", "", R"({"a":{"b":1}})", R"({"a":7})", R"({"a":7})",
         R"([{"p":"/a","o":{"b":1},"n":7}])"},
        {"body member not an object over objects", "", R"({"a":{"b":1}})", R"({"a":{"b":1}})", R"({"a":5})",
         "[]"},
        {"1 and 1.0 differ", "/v", "1", "1.0", "1.0", R"([{"p":"/v","o":1,"n":1.0}])"},
        {"numbers reordered", "/l", "[1,2]", "[2,1]", "[2,1]", R"([{"p":"/l","o":[1,2],"n":[2,1]}])"},
        {"numbers equal", "/l", "[1,2]", "[1,2]", "[1,2]", "[]"},
        {"objects reordered", "/l", R"([{"a":1},{"b":2}])", R"([{"b":2},{"a":1}])", "[]", "[]"},
        {"objects added and removed", "", R"({"l":[{"a":1},{"b":2},{"b":2}]})", R"({"l":[{"b":2},{"c":3}]})",
         R"({"l":[]})", R"([{"p":"/l","o":[{"a":1},{"b":2}],"n":[{"c":3}]}])"},
        {"keys not escaped", "", R"({"a/b":1})", R"({"a/b":2})", R"({"a/b":2})", R"([{"p":"/a/b","o":1,"n":2}])"},
        {"created member", "/x", "null", R"({"k":1})", R"({"k":1})", R"([{"p":"/x/k","o":null,"n":1}])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(diff_value(c.pointer, c.old_value, c.new_value, c.body), json::parse(c.expected)) << c.name;
    }
}

// The capture keeps the slashes as they came, while the pointer loses one trailing slash:
// "/api/io//" gives the capture "io//" and the pointer "/io/". Inner empty segments stay in both.
// Percent escapes are decoded, so %2F becomes a plain slash and parts the segments, but "~1" is
// left as written.
TEST(ApiPath, SegmentsForTheRolesAndThePointer) {
    struct Case {
        const char* raw;
        const char* capture;
        const char* pointer;
    };
    const Case cases[] = {
        {"/api", "", ""},
        {"/api/", "", ""},
        {"/api/io/status", "io/status", "/io/status"},
        {"/api/io/status/", "io/status/", "/io/status"},
        {"/api//dashboards/status/d1/cmd", "/dashboards/status/d1/cmd", "//dashboards/status/d1/cmd"},
        {"/api/a//b", "a//b", "/a//b"},
        {"/api/io//", "io//", "/io/"},
        {"/api/e//f", "e//f", "/e//f"},
        {"/api/k//", "k//", "/k/"},
        {"/api//", "/", "/"},
        {"/api/a%20b/~1c", "a b/~1c", "/a b/~1c"},
        {"/api/a%2Fb", "a/b", "/a/b"},
    };
    for (const auto& c : cases) {
        auto p = api_pointer_from_path(c.raw);
        ASSERT_TRUE(p.ok()) << c.raw;
        EXPECT_EQ(p->capture, c.capture) << c.raw;
        EXPECT_EQ(p->pointer, c.pointer) << c.raw;
    }
    // The byte 0xFF cannot occur in UTF-8, so decoding this path has to fail.
    auto bad = api_pointer_from_path("/api/%ff");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Invalid UTF-8 in `path`");
    // Unlike the pointer, the segment list drops empty segments, wherever the doubled slashes
    // stand.
    EXPECT_EQ(api_path_segments("//tavik///users/"), (std::vector<std::string>{"tavik", "users"}));
}

// A model held in one JSON value, with switches for each point at which a patch can be refused.
// The backend's functions capture `this`, so the fake must outlive the backend and stay where it
// is.
struct FakeModel {
    json doc = json::object();
    std::vector<std::string> dirty;
    std::vector<std::string> errors;
    // Marks the refusal of check_write as one of size, which patch_pointer answers with 413
    // instead of 400.
    bool refuse_limit = false;
    std::string refuse;
    std::string late_refusal;  // the persist rules refusing again at the write
    ModelBackend backend() {
        ModelBackend m;
        // A path that is not there is an error here; get_pointer turns it into null.
        m.get = [this](std::string_view p) -> Result<json> {
            if (p.empty()) return doc;
            json::json_pointer ptr{std::string(p)};
            if (!doc.contains(ptr)) return err("The path '" + std::string(p) + "' is not accessible.");
            return doc.at(ptr);
        };
        m.set_observed = [this](std::string_view p, json v, bool,
                                statra::WriteCheck observe) -> Result<void, GuardedSetError> {
            // One fixed path stands for a write the model itself cannot apply, the kind of error
            // answered with 500.
            if (p == "/a/b/c") {
                return Err<GuardedSetError>{
                    {GuardedSetError::Kind::Model, "Path /a/b/c cannot be created: traverses non-object value"}};
            }
            if (!late_refusal.empty()) return Err<GuardedSetError>{{GuardedSetError::Kind::Limit, late_refusal}};
            // The observer must run before the merge below, since the change list takes its old
            // values from the document as it still is. Its status is dropped, so in this fake it
            // cannot stop a write.
            if (observe) (void)observe(doc, v);
            if (p.empty()) {
                doc.merge_patch(v);
            } else {
                // operator[] with a pointer creates missing object members on the way, so a patch
                // to a new path works as in a real write.
                doc[json::json_pointer(std::string(p))].merge_patch(v);
            }
            return {};
        };
        m.check_write = [this](std::string_view, const json&) -> Result<std::vector<std::string>, PersistError> {
            if (!refuse.empty()) return Err{PersistError{refuse, refuse_limit}};
            return std::vector<std::string>{"t1"};
        };
        m.record_error = [this](const std::string& e) { errors.push_back(e); };
        m.mark_dirty = [this](const std::vector<std::string>& t) { dirty.insert(dirty.end(), t.begin(), t.end()); };
        return m;
    }
};

// Goes through the answers in the order patch_pointer can give them: written, written and shown,
// refused by the model, refused by the first persist check, refused at the write. The fake is
// shared by all steps, so `errors` and `document` carry over from one to the next.
TEST(ModelApi, PatchAnswers) {
    FakeModel fake;
    fake.doc = json::parse(R"({"io":{"status":{"output1":false}}})");
    const ModelBackend m = fake.backend();
    const ApiPointer out1{"io/status/output1", "/io/status/output1"};
    http::Headers none;

    auto r = patch_pointer(m, out1, true, none, "u-1", false);
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(fake.doc["io"]["status"]["output1"], true);
    EXPECT_EQ(fake.dirty, std::vector<std::string>{"t1"});

    http::Headers prefer;
    prefer.add("Prefer", "handling=lenient, return=representation; x=y");
    r = patch_pointer(m, out1, false, prefer, "u-1", false);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "false");
    EXPECT_EQ(r.headers.get("preference-applied"), "return=representation");

    // None of these asks for the value: the first lacks the token, the second fails because the
    // search is case-sensitive, and the third holds a control byte, which voids the whole header
    // even though the token is in it.
    for (const char* value : {"return=minimal", "RETURN=REPRESENTATION", "return=representation\x01"}) {
        http::Headers h;
        h.add("prefer", value);
        EXPECT_EQ(patch_pointer(m, out1, false, h, "u-1", false).status, 204) << value;
    }

    // An error of the model's own is answered but not passed to record_error, which is why the
    // list checked further down holds the persist refusal alone.
    r = patch_pointer(m, ApiPointer{"a/b/c", "/a/b/c"}, 1, none, "u-1", false);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::parse(r.body),
              (json{{"error", "Failed to patch request: Path /a/b/c cannot be created: traverses non-object value"}}));

    fake.refuse = "persist status is read-only";
    r = patch_pointer(m, ApiPointer{"persist/status", "/persist/status"}, 1, none, "u-1", false);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body), (json{{"error", "persist status is read-only"}}));
    EXPECT_EQ(fake.errors, std::vector<std::string>{"persist status is read-only"});
    fake.refuse_limit = true;
    EXPECT_EQ(patch_pointer(m, ApiPointer{"persist/t", "/persist/t"}, 1, none, "u-1", false).status, 413);

    // The first check now passes and the write itself refuses, as when another write takes the
    // room in between. The answer and the recorded message must be the same as for an early
    // refusal.
    fake.refuse.clear();
    fake.late_refusal = "persist table 't' would exceed 1024 KB";
    r = patch_pointer(m, ApiPointer{"persist/t/b", "/persist/t/b"}, 1, none, "u-1", false);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(json::parse(r.body), (json{{"error", "persist table 't' would exceed 1024 KB"}}));
    EXPECT_EQ(fake.errors.back(), "persist table 't' would exceed 1024 KB");
    fake.late_refusal.clear();

    EXPECT_EQ(get_pointer(m, ApiPointer{"does/not/exist", "/does/not/exist"}), json());
    EXPECT_EQ(get_pointer(m, ApiPointer{"", ""}), fake.doc);
}

// n nested arrays around 1.
json nested(std::size_t n) {
    json v = 1;
    // json::array makes the one-element array explicit; plain braces around a single json value
    // may be read as a copy and add no level. nested(2) is [[1]].
    for (std::size_t i = 0; i < n; ++i) v = json::array({std::move(v)});
    return v;
}

TEST(ModelApi, NothingTheModelHoldsIsTooDeepToLoadAgain) {
    // The deepest document a write can make saves and reads back.
    statra::Value doc = json::object();
    statra::ChangeSet changes;
    // The root and "a" are two levels, so kMaxNesting - 2 arrays below "/a/b" reach the limit
    // exactly.
    ASSERT_TRUE(statra::set(doc, "/a/b", nested(statra::kMaxNesting - 2), false, changes).ok());
    auto loaded = tavik::json::parse(tavik::json::to_pretty(doc));
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, doc);

    // One level more is refused before anything is written, whatever the caller's role.
    FakeModel fake;
    const ModelBackend m = fake.backend();
    struct Case {
        const char* capture;
        std::string pointer;
        json body;
    };
    // Segments count as levels too: 200 of them pass the limit although the body is a bare number.
    std::string deep_path;
    for (int i = 0; i < 200; ++i) deep_path += "/x";
    const Case cases[] = {
        {"a/b", "/a/b", nested(statra::kMaxNesting - 1)},
        {"deep", deep_path, 1},
        {"dashboards/status/d1/cmd", "/dashboards/status/d1/cmd", nested(statra::kMaxNesting - 3)},
        {"persist/t", "/persist/t", nested(statra::kMaxNesting - 1)},
    };
    for (const auto& c : cases) {
        auto r = patch_pointer(m, ApiPointer{c.capture, c.pointer}, c.body, http::Headers{}, "u-1", false);
        EXPECT_EQ(r.status, 400) << c.capture;
        EXPECT_EQ(json::parse(r.body),
                  (json{{"error", "Path " + c.pointer + " cannot be written: the model would nest deeper than 127 levels"}}))
            << c.capture;
    }
    // The nesting check comes before the persist check and the write, so a refusal leaves no trace
    // in the document and nothing recorded.
    EXPECT_EQ(fake.doc, json::object());
    EXPECT_TRUE(fake.errors.empty());
}

}  // namespace
}  // namespace tavik

namespace tavik {
namespace {

// What the audit entry writes of a value.
json masked_at(const std::string& path, const json& value) {
    // A value at a secret path is replaced whole, but null stays null, so the list still tells
    // whether a secret was there. Elsewhere only the secret members inside the value are masked.
    if (!value.is_null() && statra::is_secret_path(path)) return std::string(statra::kMaskedSecret);
    return statra::masked_copy(value);
}

// The change list told before a write is the one read around it.
TEST(JsonDiff, ToldBeforeTheWriteAsReadAroundIt) {
    // The rows cover where a merge is least obvious: nulls inside new objects, objects over
    // scalars and lists, nulls at missing places and in arrays, and bodies that replace the root.
    struct Case {
        const char* document;
        const char* pointer;
        const char* body;
    };
    const Case cases[] = {
        {R"({"io":{"status":{"output1":false}}})", "/io/status/output1", "true"},
        {R"({"io":{"status":{"output1":true}}})", "/io/status/output1", "true"},
        {R"({"io":{"conf":{"debounce":10,"x":5,"other":1}}})", "/io/conf", R"({"debounce":50,"x":null})"},
        {R"({"a":{"b":{"c":1,"d":2}}})", "", R"({"a":{"b":{"c":3,"z":null}}})"},
        {R"({"a":{"b":1}})", "", R"({"a":7})"},
        {R"({"a":{"b":1}})", "/a", R"({"b":{"c":null,"d":{"e":null,"f":[null]}}})"},
        {R"({"a":5})", "/a", R"({"b":null,"c":{"d":null}})"},
        {R"({"a":[1]})", "/a", R"({"b":1})"},
        {R"({"a":null})", "/a", R"({"b":null,"c":{"d":null,"e":1}})"},
        {R"({})", "/new/deep", R"({"x":{"y":null},"z":1})"},
        {R"({"a":{"n":null,"o":{"p":1},"s":"t"}})", "/a", R"({"n":{"q":null},"o":null,"s":{"u":null},"v":null})"},
        {R"({"v":1})", "/v", "1.0"},
        {R"({"l":[1,2]})", "/l", "[2,1]"},
        {R"({"l":[{"a":1},{"b":2},{"b":2}]})", "", R"({"l":[{"b":2},{"c":3}]})"},
        {R"({"l":[{"a":1},{"b":2}]})", "/l", R"([{"b":2},{"a":1}])"},
        {R"({"a/b":1})", "", R"({"a/b":2})"},
        {R"({"x":{"k":1,"m":2}})", "/x/k", "null"},
        {R"({"x":{"k":null}})", "/x/k", "null"},
        {R"({"x":{}})", "/x/missing", "null"},
        {R"({"arr":[{"k":1},2]})", "/arr/0/k", "null"},
        {R"({"arr":[{"k":1},2]})", "/arr/1", "null"},
        {R"({"a":1,"b":{"c":2}})", "", "null"},
        {R"({"a":1})", "", R"({"b":{"c":null},"a":null})"},
        {R"({"a":{"password":"p","user":"u"}})", "/a", R"({"password":"q","user":"v"})"},
        {R"({"e":{}})", "/e", "{}"},
        {R"({"e":3})", "/e", "{}"},
    };
    for (const auto& c : cases) {
        const json document = json::parse(c.document);
        const json body = json::parse(c.body);
        // Taken before the write. A place that is missing before or after it goes into json_diff
        // as null.
        const auto old_value = statra::get(document, c.pointer);
        json after = document;
        statra::ChangeSet changes;
        ASSERT_TRUE(statra::set(after, c.pointer, body, false, changes).ok()) << c.document << " " << c.body;
        const auto new_value = statra::get(after, c.pointer);
        json expected = json::array();
        for (const auto& e : json_diff(c.pointer, old_value ? *old_value : json(), new_value ? *new_value : json(), body)) {
            expected.push_back({{"p", e.path}, {"o", masked_at(e.path, e.old_value)}, {"n", masked_at(e.path, e.new_value)}});
        }
        json told = json::array();
        for (const auto& e : json_diff_of_write(c.pointer, document, body)) {
            told.push_back({{"p", e.path}, {"o", e.old_value}, {"n", e.new_value}});
        }
        // Compares texts, not values, because == would take 1 and 1.0 as equal and hide a number
        // told with the wrong type.
        EXPECT_EQ(told.dump(), expected.dump()) << c.document << " " << c.pointer << " " << c.body;
    }

    // A write of many members lists changes up to a bound and counts the rest.
    json many = json::object();
    // Five padded digits make the sorted order of the keys the numeric one, so the first entry
    // listed is k00000.
    for (int i = 0; i < 20000; ++i) many[fmt::format("k{:05}", i)] = i;
    auto listed = json_diff_of_write("/many", json::object(), many);
    ASSERT_GT(listed.size(), 100u);
    ASSERT_LT(listed.size(), 20000u);
    EXPECT_EQ(listed[0].path, "/many/k00000");
    // The last entry is the count itself, so size() - 1 changes are listed: with 101 entries it
    // would say 19900.
    EXPECT_EQ(listed.back().path, fmt::format("...[cut {} changes]", 20000 - (listed.size() - 1)));
    EXPECT_EQ(listed.back().old_value, json());
    size_t bytes = 0;
    // The 4 is the old value's text, "null". An entry takes 17 to 21 bytes this way, so only some
    // 3,300 of the 20000 fit; the closing entry is left out of the sum.
    for (size_t i = 0; i + 1 < listed.size(); ++i) bytes += listed[i].path.size() + listed[i].new_value.dump().size() + 4;
    EXPECT_LT(bytes, kListedChangeBytes + 1024);

    // A large value is shown by its head.
    const json big = std::string(100000, 'x');
    auto told = json_diff_of_write("/big", json::object(), big);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].old_value, json());
    const std::string shown = told[0].new_value.get<std::string>();
    // With its two quotes the text is 100002 bytes long. The 256 shown are the opening quote and
    // 255 x's, which leaves 99746 cut.
    EXPECT_EQ(shown, "\"" + std::string(kShownValueBytes - 1, 'x') + "...[cut " +
                         std::to_string(100002 - kShownValueBytes) + " bytes]");

    // A pointer with "~" is told at the place the write goes to (segments as
    // written), cut alike.
    const json escaped = json::parse(R"({"a~1b":{"v":"old"},"a/b":{"v":"read"}})");
    told = json_diff_of_write("/a~1b/v", escaped, big);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].path, "/a~1b/v");
    // Getting "read" here would mean that "~1" had been decoded to a slash and the wrong member
    // looked up.
    EXPECT_EQ(told[0].old_value, "old");
    EXPECT_EQ(told[0].new_value, shown);
}

// The running model's reads: a large text is made once for every reader while
// the model is unchanged and an answer still holds it.
TEST(ModelApi, ReadersOfAnUnchangedModelShareOneText) {
    const std::string big(2 * kSharedReadFloor, 'x');
    // Must be the first start of the model in the process, as a second one does not succeed.
    ASSERT_TRUE(statra::start(json{{"big", big}, {"n", 1}}).ok());
    const ModelBackend model = default_model_backend();
    auto read = [&model](std::string_view pointer) {
        std::shared_ptr<const std::string> text;
        // `text` is captured by reference and returned right after, which works because the
        // default backend calls `done` before get_text_async returns.
        model.get_text_async(pointer, [&text](std::shared_ptr<const std::string> t) { text = std::move(t); });
        EXPECT_TRUE(text);
        return text;
    };
    // ASSERT_TRUE leaves only this lambda, so after a failed write the test goes on.
    auto set = [](std::string_view pointer, json value) {
        ASSERT_TRUE(statra::store_set(pointer, std::move(value), false, statra::ChangeOrigin::rest()).ok());
    };
    // Both results are kept in variables on purpose: the backend remembers a text by a weak
    // pointer, and once the last answer drops it the next read makes a new one.
    auto first = read("");
    auto second = read("");
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(*first, json::parse(*first).dump());
    EXPECT_EQ(read("/big").get(), read("/big").get());  // each pointer has its own
    // Small texts are each reader's own.
    auto n = read("/n");
    // `n` is still alive here, so the second text cannot land at the same address by chance.
    EXPECT_NE(n.get(), read("/n").get());
    EXPECT_EQ(*n, "1");
    // A write that changes nothing keeps the text; one that changes the model
    // gives a new one, while the old one lives on for its readers.
    set("/n", 1);
    // Equal pointers show that writing the same value left the model's version as it was, since a
    // text is found by pointer and version together.
    EXPECT_EQ(read("").get(), first.get());
    set("/n", 2);
    auto changed = read("");
    EXPECT_NE(changed.get(), first.get());
    EXPECT_EQ(json::parse(*changed)["n"], 2);
    EXPECT_EQ(json::parse(*first)["n"], 1);
    EXPECT_EQ(read("").get(), changed.get());
}

// A read that cannot allocate its text fails for want of memory (the server
// answers 503), never reads as a missing value.
TEST(ModelApi, AReadShortOfMemoryForItsTextFailsAsSuch) {
    const std::string big(4 * kSharedReadFloor, 'x');
    // The model runs once per process: another test may have started it.
    if (!statra::start(json{{"big", big}}).ok())
        ASSERT_TRUE(statra::store_set("/big", big, false, statra::ChangeOrigin::rest()).ok());
    const ModelBackend model = default_model_backend();
    char name[16] = {};
    ASSERT_EQ(::pthread_getname_np(::pthread_self(), name, sizeof name), 0);
    {
        // The text is the only allocation this large.
        test_support::FailedAllocations starved(name, 1, big.size());
        // The callback must not run at all: the backend notes the failed allocation inside the
        // read and throws once the read is over, before it reaches `done`.
        EXPECT_THROW(model.get_text_async("/big", [](std::shared_ptr<const std::string>) { ADD_FAILURE(); }),
                     std::bad_alloc);
    }
    {
        // The first injected failure ended with its block, so this one tests get_text by itself.
        test_support::FailedAllocations starved(name, 1, big.size());
        EXPECT_THROW((void)model.get_text("/big"), std::bad_alloc);
    }
    // With no failure injected the same read succeeds, so running short of memory left nothing
    // broken behind.
    auto text = model.get_text("/big");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, json(big).dump());
}

}  // namespace
}  // namespace tavik
