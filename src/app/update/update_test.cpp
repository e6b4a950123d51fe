#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <statra/store.hpp>

#include "test_support/refuse_threads.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/eventually.hpp"
#include "test_support/quiet_model.hpp"
#include "test_support/loopback.hpp"
#include "update/install.hpp"
#include "update/routes.hpp"
#include "update/server.hpp"
#include "update/status.hpp"
#include "update/storage.hpp"

namespace fs = std::filesystem;
using namespace tavik::update;
using namespace std::string_literals;
using tavik::update_install_running;

namespace {

// The root prefix is read once, so it is set before anything asks for it.
const tavik::test_support::TempDir g_root_dir("tavik-update-test");
// Must stay below g_root_dir: objects in one source file are initialised in the order they are
// written, and this initialiser already calls path() on that object.
const std::string g_root = [] {
    ::setenv("TAVIK_ROOT", g_root_dir.path().c_str(), 1);
    return g_root_dir.path();
}();

// Replaces any earlier content. The stream is a temporary, so it is flushed and closed at the end
// of its statement, and a script or function started next sees the whole text.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A missing file reads as an empty string, not as an error. Tests use this to show that no program
// ran, because then there is no log to read.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// With nothing stored this gives a null JSON value. Looking up a key in it yields null, so a
// comparison with the expected text fails normally instead of crashing the test.
nlohmann::json status_record() {
    auto v = statra::store_get(kStatusPath);
    return v ? *v : nlohmann::json();
}

}  // namespace

// The configured address is trimmed before it is judged: one with only spaces counts as unset and
// the distro table decides. Table names are case-sensitive, so "Tavik-app" finds nothing and the
// result is nullopt, not a default server.
TEST(UpdateServer, ConfiguredAddressWinsOverTheTable) {
    struct Case {
        const char* distro;
        const char* url;
        std::optional<std::string> expected;
    } cases[] = {
        {"tavik-app", "  http://a.example:9000/  ", "http://a.example:9000/"},
        {"unknown", "\thttp://b.example\n", "http://b.example"},
        {"norvane", "   ", "http://10.20.0.1:2080"},
        {"belvond", "", "http://10.20.0.1:2080"},
        {"tavik-app", "", "https://update.tavik-controls.com"},
        {"Tavik-app", "", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update_server_for_distro(c.distro, c.url), c.expected) << c.distro << " / " << c.url;
    }
}

TEST(UpdateServer, TrimmedFilesAndDeviceId) {
    write_file(g_root + "/DISTRO", "tavik-app\n");
    EXPECT_EQ(read_distro(), "tavik-app");
    write_file(g_root + "/DISTRO", "\xe2\x80\x83norvane \xc2\xa0");  // Unicode spaces around
    EXPECT_EQ(read_distro(), "norvane");
    // The byte 0xff never occurs in valid UTF-8. The whole name is then dropped, not just the bad
    // byte, so the result equals that of a missing file.
    write_file(g_root + "/DISTRO", "bad\xff");
    EXPECT_EQ(read_distro(), "");
    fs::remove(g_root + "/DISTRO");
    EXPECT_EQ(read_distro(), "");
    // Colons and the line end are dropped and letters lowered, giving twelve digits for a MAC
    // address. Text without any hexadecimal digit gives an empty id.
    EXPECT_EQ(device_id_from("00:1A:2B:3C:4D:5E\n"), "001a2b3c4d5e");
    EXPECT_EQ(device_id_from("zz:--"), "");
}

TEST(UpdateServer, UrlsOfTheServer) {
    EXPECT_EQ(join_url("http://h:1///", "/check"), "http://h:1/check");
    EXPECT_EQ(join_url("http://h:1", "/check"), "http://h:1/check");
    struct Case {
        const char* url;
        const char* server;
        bool same;
    } cases[] = {
        {"http://h:2080/img.itb", "http://h:2080", true},
        {"https://h/img.itb", "https://h", true},
        {"https://h:443/img.itb", "https://h", true},  // default port written out
        {"http://h:80/x", "http://h/", true},
        {"http://other:2080/img.itb", "http://h:2080", false},
        {"https://h:2080/img.itb", "http://h:2080", false},
        {"http://h:2081/img.itb", "http://h:2080", false},
        {"http://h/x", "http://h:8080", false},
        {"not a url", "http://h", false},
        {"file:///etc/passwd", "http://h", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_origin(c.url, c.server), c.same) << c.url << " vs " << c.server;
}

// Shows how tolerant the parser is: an absent "updates" is an empty list, the unknown "extra" is
// ignored and a null "updateTo" is accepted. A missing sha256 is an error, since a download could
// not be verified without it.
TEST(UpdateServer, AnswerRecords) {
    auto empty = tavik::json::from_text<CheckResponse>("{}");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->updates.empty());
    auto full = tavik::json::from_text<CheckResponse>(
        R"({"updates":[{"version":"2","url":"http://h/x","size":5,"sha256":"ab","extra":1}],
            "current":{"status":"bad","updateTo":null}})");
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(full->updates.at(0).size, 5u);
    EXPECT_EQ(full->current->status, "bad");
    auto missing = tavik::json::from_text<CheckResponse>(R"({"updates":[{"version":"2","url":"u","size":5}]})");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("missing field `sha256`"), std::string::npos) << missing.error();
    // A lone 0xe9 is not valid UTF-8 and becomes the replacement character U+FFFD. When the
    // content type names ISO-8859-1 the same byte is é, so it is converted to the two bytes C3 A9.
    // The parameter name matches in any case and its value may be quoted.
    EXPECT_EQ(decode_answer("a\xe9", "application/json"), "a\xEF\xBF\xBD");
    EXPECT_EQ(decode_answer("a\xe9", "application/json; Charset=\"ISO-8859-1\""), "a\xC3\xA9");
    EXPECT_EQ(decode_answer("a\xc3\xa9", "application/json; charset=utf-8"), "a\xC3\xA9");
}

TEST(UpdateStorage, VerifyDownloadChecksLengthAndDigest) {
    const std::string path = g_root + "/verify.bin";
    write_file(path, "abc");
    // The SHA-256 of the three bytes "abc", so the text written above and this value have to
    // change together.
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_TRUE(verify_download(path, 3, digest).ok());
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The record's digest may be in upper case and end in a line break; both are levelled out
    // before comparing.
    EXPECT_TRUE(verify_download(path, 3, upper + "\n").ok());
    auto wrong_size = verify_download(path, 4, digest);
    ASSERT_FALSE(wrong_size.ok());
    EXPECT_EQ(wrong_size.error(), "download is the wrong size: expected 4 bytes, got 3");
    // Only the last digit changes, from d to 0, while the length stays right. This reaches the
    // digest comparison itself, whereas the 63-digit value further down tests a digest of the
    // wrong length.
    auto wrong_digest = verify_download(path, 3, digest.substr(0, 63) + "0");
    ASSERT_FALSE(wrong_digest.ok());
    EXPECT_EQ(wrong_digest.error(), "download failed its checksum, discarded");
    EXPECT_FALSE(verify_download(path, 3, digest.substr(1)).ok());
    auto gone = verify_download(g_root + "/nothing", 3, digest);
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(gone.error().starts_with("cannot read downloaded image: ")) << gone.error();
}

TEST(UpdateStorage, FreeSpaceNeedsTheImageAndTwoMegabytes) {
    EXPECT_TRUE(check_free_space(g_root, 1).ok());
    // Adding 2 MiB to this size would overflow 64 bits. A wrapped sum would be 2097146 bytes,
    // about 2047 KB, and could pass on any disk. The expected 18014398509481983 KB is the largest
    // 64-bit value divided by 1024, which shows that the need stays huge.
    auto huge = check_free_space(g_root, UINT64_MAX - 5);
    ASSERT_FALSE(huge.ok());
    EXPECT_TRUE(huge.error().starts_with("not enough space: ")) << huge.error();
    EXPECT_TRUE(huge.error().ends_with(" KB free, 18014398509481983 KB needed")) << huge.error();
    auto missing = check_free_space(g_root + "/no/such/dir", 1);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().starts_with("cannot check free space: ")) << missing.error();
}

// The media type and the parameter name match in any case, and a quoted value may hold spaces and
// semicolons. An empty boundary is refused, and so is one of 71 characters, one more than the
// multipart standard allows.
TEST(Multipart, BoundaryOfTheContentType) {
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
    EXPECT_EQ(multipart_boundary("Multipart/Form-Data;charset=x; BOUNDARY=\"a b;c\""), "a b;c");
    EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary="), std::nullopt);
    EXPECT_EQ(multipart_boundary("application/json; boundary=abc"), std::nullopt);
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'x')), std::nullopt);
}

namespace {
// ok is false if any feed() or the closing finish() failed. content holds what was delivered up to
// then, so it can be non-empty for a failed form.
struct FormOutcome {
    bool ok;
    std::string content;
    std::string filename;
};
// Feeds the body in pieces of `step` bytes.
FormOutcome read_form(const std::string& body, size_t step) {
    // The bodies passed in have to use this boundary, as it is fixed here and not taken from a
    // content type.
    MultipartReader reader("XyZ");
    std::string content;
    bool ok = true;
    // substr() shortens the last piece to what is left. An empty body skips the loop, so finish()
    // alone has to report that there was no part.
    for (size_t at = 0; at < body.size() && ok; at += step) {
        ok = reader.feed(std::string_view(body).substr(at, step), [&](std::string_view d) {
            content.append(d);
            return true;
        });
    }
    // finish() is asked only if no feed() failed; otherwise its answer could hide the earlier
    // failure.
    if (ok) ok = reader.finish();
    return {ok, content, reader.filename()};
}
}  // namespace

TEST(Multipart, FirstPartWhateverItsNameAndHoweverTheBodyIsCut) {
    // Content chosen to resemble the delimiter "\r\n--XyZ": two stretches share its first six
    // bytes and then differ, and the end is a line break directly before the real delimiter. The
    // reader has to hold such bytes back and then deliver them unchanged. The s suffix keeps the
    // text after the embedded zero byte, which a plain literal would lose.
    const std::string image = "\r\n--XyA is not the end\r\n--Xy\0\xff\r\n"s;
    struct Case {
        std::string body;
        bool ok;
        std::string content;
        std::string filename;
    } cases[] = {
        {"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fw.itb\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" + image + "\r\n--XyZ--\r\n",
         true, image, "fw.itb"},
        {"preamble\r\n--XyZ  \r\ncontent-disposition: form-data; name=other\r\n\r\nA\r\n--XyZ\r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"second\"\r\n\r\nB\r\n--XyZ--",
         true, "A", ""},
        {"--XyZ\r\n\r\nno headers\r\n--XyZ--\r\n", true, "no headers", ""},
        {"--XyZ\r\nContent-Disposition: form-data; filename=\"a\\\"b\"\r\n\r\n\r\n--XyZ--", true, "", "a\"b"},
        {"--XyZ--\r\n", false, "", ""},                                    // no part
        {"", false, "", ""},                                               // empty body
        {"--XyZ\r\nContent-Disposition: form-data\r\n\r\nabc", false, "abc", ""},  // cut short
        {"--XyZ\r\nno colon here\r\n\r\nabc\r\n--XyZ--", false, "", ""},
        {"--XyZjunk\r\n\r\nabc\r\n--XyZ--", false, "", ""},
    };
    for (const auto& c : cases) {
        // One byte at a time cuts the delimiter and the headers at each possible place, while 4096
        // delivers these bodies in one piece. The outcome must not depend on the cut.
        for (size_t step : {size_t{1}, size_t{2}, size_t{5}, size_t{64}, size_t{4096}}) {
            auto got = read_form(c.body, step);
            EXPECT_EQ(got.ok, c.ok) << c.body << " step " << step;
            // Content is compared only for good forms. A form cut short may already have handed
            // over bytes before the failure shows, as "abc" does.
            if (c.ok) {
                EXPECT_EQ(got.content, c.content) << c.body << " step " << step;
                EXPECT_EQ(got.filename, c.filename) << c.body << " step " << step;
            }
        }
    }
}

namespace {
// The body is captured by reference, so it must outlive the returned function; a temporary string
// would leave it dangling. The position sits behind a shared pointer because std::function may
// copy its callable, and the copies then go on from the same place.
BodyChunks chunks_of(const std::string& body, size_t step) {
    auto at = std::make_shared<size_t>(0);
    return [&body, step, at]() -> tavik::Result<std::string_view> {
        // The position grows by the real length of the piece and so stops exactly at the body's
        // end. From there each call gives an empty view, which BodyChunks defines as the end. With
        // 10 bytes and step 4 the pieces are 4, 4, 2 and 0 bytes long.
        std::string_view chunk = std::string_view(body).substr(std::min(*at, body.size()), step);
        *at += chunk.size();
        return chunk;
    };
}
}  // namespace

TEST(Multipart, StoredUploadReplacesTheImageOnlyWhenComplete) {
    const std::string dir = g_root + "/fw-upload";
    fs::create_directories(dir);
    // A busybox that does nothing and exits with 0 is found first on PATH, so the upload does not
    // depend on the one of the host or on its syncing real disks.
    const std::string stubs = g_root + "/sync-stubs";
    write_file(stubs + "/busybox", "#!/bin/sh\nexit 0\n");
    ::chmod((stubs + "/busybox").c_str(), 0755);
    ::setenv("PATH", (stubs + ":/usr/bin:/bin").c_str(), 1);

    const std::string good = "--XyZ\r\nContent-Disposition: form-data; name=\"x\"; filename=\"f.itb\"\r\n\r\n" +
                             std::string(100000, 'i') + "\r\n--XyZ--\r\n";
    // Pieces of 7000 bytes spread the 100000 content bytes over several chunks. The limit of 1 MiB
    // is far above the content, so it plays no part here.
    auto stored = store_uploaded_firmware(dir, "XyZ", chunks_of(good, 7000), 1 << 20);
    ASSERT_TRUE(stored.ok()) << stored.error().text;
    EXPECT_EQ(stored->size, 100000u);
    EXPECT_EQ(stored->filename, "f.itb");
    EXPECT_EQ(read_file(dir + "/firmware.itb"), std::string(100000, 'i'));

    // The kind depends on how far the form got. The limit of 99999 is one byte below the content,
    // and the cut at 5000 lies behind the headers, so both fail inside the part as Read. Without
    // an opened part the kind is NoPart.
    struct Case {
        std::string body;
        uint64_t limit;
        UploadFailure kind;
    } cases[] = {
        {good, 99999, UploadFailure::Read},                                            // over the limit
        {good.substr(0, 5000), 1 << 20, UploadFailure::Read},                          // cut short
        {"--XyZ--\r\n", 1 << 20, UploadFailure::NoPart},                               // no part
        {"garbage without any delimiter", 1 << 20, UploadFailure::NoPart},
    };
    for (const auto& c : cases) {
        auto failed = store_uploaded_firmware(dir, "XyZ", chunks_of(c.body, 4096), c.limit);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().kind, c.kind) << failed.error().text;
        // The image stored by the first upload has to survive each failure, which is why these
        // cases run after it in the same directory.
        EXPECT_EQ(read_file(dir + "/firmware.itb"), std::string(100000, 'i')) << "the earlier image stays";
        EXPECT_FALSE(fs::exists(dir + "/firmware.itb.part"));
    }
    // A body that fails on the way (the client went away) stores nothing,
    // before the part and inside it alike.
    for (size_t cut : {size_t{10}, size_t{50000}}) {
        // Ten bytes end within the first header line, before the part is open, so NoPart is
        // expected. 50000 bytes end within the content, so Read is expected.
        const std::string head = good.substr(0, cut);
        auto source = chunks_of(head, 4096);
        BodyChunks failing = [&source]() -> tavik::Result<std::string_view> {
            // Once the shortened body is used up, the source gives an empty view, which would mean
            // a regular end. Turning it into an error makes this a lost connection, and its text
            // must come back unchanged.
            auto chunk = source();
            if (chunk && chunk->empty()) return tavik::err("connection lost");
            return chunk;
        };
        auto lost = store_uploaded_firmware(dir, "XyZ", failing, 1 << 20);
        ASSERT_FALSE(lost.ok());
        EXPECT_EQ(lost.error().kind, cut == 10 ? UploadFailure::NoPart : UploadFailure::Read);
        EXPECT_EQ(lost.error().text, "connection lost");
        EXPECT_EQ(read_file(dir + "/firmware.itb"), std::string(100000, 'i'));
        EXPECT_FALSE(fs::exists(dir + "/firmware.itb.part"));
    }
    auto no_dir = store_uploaded_firmware(g_root + "/missing", "XyZ", chunks_of(good, 4096), 1 << 20);
    ASSERT_FALSE(no_dir.ok());
    EXPECT_EQ(no_dir.error().kind, UploadFailure::Store);
    EXPECT_TRUE(no_dir.error().text.starts_with("Failed to write file " + g_root + "/missing/firmware.itb to disk : "))
        << no_dir.error().text;
}

// The install against recording stand-ins of the verifier and the MTD tools.
class Install : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(tavik::test_support::start_quiet_model());
    }
    // Runs before each test and is also called by hand between the cases of one test, so it has to
    // undo whatever a case changes. Removing the stub directory also clears the call log and the
    // hold flag; the key, the image and the running flag are then restored.
    void SetUp() override {
        fs::remove_all(stubs_);
        fs::create_directories(stubs_);
        fs::create_directories(dir_);
        ::setenv("PATH", (stubs_ + ":/usr/bin:/bin").c_str(), 1);
        // By default each program succeeds silently. A test then replaces or removes just the one
        // whose failure it wants to see.
        for (const char* name : {"fw-verify", "flash_erase", "nandwrite", "busybox"}) stub(name, 0, "");
        write_file(g_root + "/etc/fw-verify.pub", "key");
        write_file(dir_ + "/firmware.itb", "image");
        update_install_running = false;
    }
    // A stand-in that records its arguments, prints err to standard error and
    // exits with code; while "hold" exists it waits (bounded) for it to go.
    void stub(const std::string& name, int code, const std::string& err) {
        // The call is logged before the wait, so a held program already appears in the log. The
        // wait ends after 500 rounds of 10 ms, about 5 seconds, even if the flag stays. err is
        // pasted between single quotes and so must not contain one; passing it through %s keeps
        // percent signs literal.
        write_file(stubs_ + "/" + name,
                   "#!/bin/sh\necho \"" + name + " $*\" >> " + stubs_ + "/calls.log\n" +
                       "i=0; while [ -e " + stubs_ + "/hold.flag ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done\n" +
                       (err.empty() ? "" : "printf '%s' '" + err + "' >&2\n") + "exit " + std::to_string(code) + "\n");
        ::chmod((stubs_ + "/" + name).c_str(), 0755);
    }
    std::string calls() { return read_file(stubs_ + "/calls.log"); }

    std::string stubs_ = g_root + "/stubs";
    std::string dir_ = g_root + "/fw";
};

TEST_F(Install, VerifiedImageIsWrittenWithEachPathOneArgument) {
    update_install(std::string("2.0"), dir_);
    const std::string image = dir_ + "/firmware.itb";
    // The order is the point: the signature is checked before the erase, and the sync follows the
    // write. The device path carries the test root, so no flash of the host is touched.
    EXPECT_EQ(calls(), "fw-verify " + image + " " + g_root + "/etc/fw-verify.pub\n" + "flash_erase " + g_root +
                           "/dev/mtd2 0 0\n" + "nandwrite -p " + g_root + "/dev/mtd2 " + image + "\nbusybox sync\n");
    auto status = status_record();
    EXPECT_EQ(status["state"], "installed");
    EXPECT_EQ(status["version"], "2.0");
    EXPECT_FALSE(fs::exists(image));
    EXPECT_FALSE(update_install_running.load());
}

// The program's error output is trimmed and built into the message, and an empty one leaves no
// dangling colon. Nothing after the failing program may run, and the image is deleted and the flag
// released in each case.
TEST_F(Install, FailuresEndInFailedWithTheReason) {
    struct Case {
        const char* program;
        int code;
        std::string err;
        std::string message;
        std::string ran;
    } cases[] = {
        {"fw-verify", 1, "  bad signature \n", "the firmware file failed its signature check: bad signature",
         "fw-verify"},
        {"fw-verify", 1, "", "the firmware file failed its signature check", "fw-verify"},
        {"flash_erase", 2, "erase: I/O error",
         "The firmware update failed: erase: I/O error. The controller keeps running its current firmware. You can "
         "try again.",
         "fw-verify flash_erase"},
        {"nandwrite", 3, "write: bad block",
         "The firmware update failed: write: bad block. The controller keeps running its current firmware. You can "
         "try again.",
         "fw-verify flash_erase nandwrite"},
    };
    for (const auto& c : cases) {
        // Gives each case a fresh log, image and key; the case before it deleted the image and
        // left its own failing stub behind.
        SetUp();
        stub(c.program, c.code, c.err);
        update_install(std::nullopt, dir_);
        auto status = status_record();
        EXPECT_EQ(status["state"], "failed") << c.program;
        EXPECT_EQ(status["message"], c.message) << c.program;
        std::string ran;
        std::istringstream lines(calls());
        // Keeps the first word of each logged line, so "flash_erase /x/dev/mtd2 0 0" adds
        // "flash_erase". The joined names show which programs ran and in what order, without
        // repeating the paths.
        for (std::string line; std::getline(lines, line);) ran += (ran.empty() ? "" : " ") + line.substr(0, line.find(' '));
        EXPECT_EQ(ran, c.ran);
        EXPECT_FALSE(fs::exists(dir_ + "/firmware.itb")) << c.program;
        EXPECT_FALSE(update_install_running.load());
    }
}

TEST_F(Install, NeverReadyWithoutASignatureCheck) {
    // No key: nothing runs, the image goes.
    fs::remove(g_root + "/etc/fw-verify.pub");
    update_install(std::string("3"), dir_);
    EXPECT_EQ(status_record()["state"], "failed");
    EXPECT_EQ(calls(), "");
    EXPECT_FALSE(fs::exists(dir_ + "/firmware.itb"));

    // No verifier program: the same.
    SetUp();
    // /usr/bin and /bin stay on PATH, so this case needs a host without an fw-verify of its own
    // there. The same holds for nandwrite further down.
    fs::remove(stubs_ + "/fw-verify");
    update_install(std::string("3"), dir_);
    EXPECT_EQ(status_record()["state"], "failed");
    EXPECT_FALSE(fs::exists(dir_ + "/firmware.itb"));

    // Verifier and key, no flashing tools: checked, then left ready.
    SetUp();
    fs::remove(stubs_ + "/nandwrite");
    update_install(std::string("3"), dir_);
    auto status = status_record();
    // A checked image that cannot be flashed here is a finished download, not a failure: the state
    // is "ready" at 100 percent, and the image is kept.
    EXPECT_EQ(status["state"], "ready");
    EXPECT_EQ(status["percent"], 100);
    EXPECT_EQ(status["version"], "3");
    EXPECT_TRUE(fs::exists(dir_ + "/firmware.itb"));
    EXPECT_EQ(calls().substr(0, 10), "fw-verify ");
    EXPECT_FALSE(update_install_running.load());
}

TEST_F(Install, FlagIsHeldWhileTheFlashIsWrittenAndRefusesASecondInstall) {
    // Setting the flag by hand plays an install that is already under way. The refused call must
    // leave alone what belongs to that install: its image and its flag.
    update_install_running = true;
    update_install(std::string("4"), dir_);
    EXPECT_EQ(status_record()["message"], "an install is already running");
    EXPECT_TRUE(fs::exists(dir_ + "/firmware.itb"));
    EXPECT_TRUE(update_install_running.load()) << "the other install's flag is left alone";
    EXPECT_EQ(calls(), "");

    update_install_running = false;
    // Created before the thread starts, so the first program is sure to wait. Otherwise the
    // install could be over before the flag is looked at.
    write_file(stubs_ + "/hold.flag", "");
    std::thread installer([&] { update_install(std::string("4"), dir_); });
    // An expectation, not an assertion: the test has to go on to remove the hold and join, since
    // destroying a thread that is still joinable ends the whole process.
    EXPECT_TRUE(tavik::test_support::eventually([] { return update_install_running.load(); }));
    fs::remove(stubs_ + "/hold.flag");
    installer.join();
    EXPECT_FALSE(update_install_running.load());
    EXPECT_EQ(status_record()["state"], "installed");
}

namespace {
// A one-connection loopback server: reads the request head, writes `answer`,
// then keeps the connection open until `hold_ms` passed.
class OneShotServer {
public:
    OneShotServer(std::string answer, int hold_ms) {
        // Started in the constructor body, when socket_ already exists. The answer is moved into
        // the thread, so the caller's string need not live on.
        thread_ = std::thread([this, answer = std::move(answer), hold_ms] {
            int c = ::accept(socket_.fd(), nullptr, nullptr);
            if (c < 0) return;
            std::string head;
            char ch;
            while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head.push_back(ch);
            // The client may hang up before the end: no SIGPIPE for that.
            (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            // The request head was read completely, so the next event on the connection is
            // normally the client closing it. With hold_ms at 0 the server hangs up right after
            // sending.
            pollfd p{c, POLLIN, 0};
            ::poll(&p, 1, hold_ms);  // returns early when the client hangs up
            ::close(c);
        });
    }
    // Shutting the listening socket down wakes an accept() that no client ever reached; without it
    // the join could wait forever. The join has to come before the members go, because the thread
    // uses socket_.
    ~OneShotServer() {
        ::shutdown(socket_.fd(), SHUT_RDWR);
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(socket_.port()) + path;
    }

private:
    tavik::test_support::LoopbackSocket socket_;
    std::thread thread_;
};
}  // namespace

TEST(UpdateDownload, StreamsToThePartFileWithProgressAndStopsOnBadAnswers) {
    const std::string part = g_root + "/dl.part";
    struct Case {
        std::string answer;
        uint64_t size;
        std::string error;  // empty: success
        std::vector<uint64_t> percents;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", 4, "", {25, 50, 75, 100}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, "", {}},
        {"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 1\r\n\r\nx", 4,
         "download failed: server returned 302", {}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", 4,
         "download aborted: the server sent more data than announced", {}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 10, "download stalled: nothing received for 1 seconds",
         {}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 10, "download interrupted: ", {}},
    };
    int index = 0;
    for (const auto& c : cases) {
        // The last case hangs up early instead of stalling.
        const bool hang_up = ++index == static_cast<int>(std::size(cases));
        // Five seconds outlast the one-second stall limit passed below, so the case with 3 of 10
        // bytes stalls. The last case gets the same answer with no hold and sees the connection
        // close, which is a different error.
        OneShotServer server(c.answer, hang_up ? 0 : 5000);
        Update record{"v", server.url("/img"), c.size, "", "", ""};
        std::vector<uint64_t> percents;
        std::string body = c.answer.substr(c.answer.find("\r\n\r\n") + 4);
        auto got = download_image(record, part, DownloadLimits{1}, [&](uint64_t p) { percents.push_back(p); });
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(read_file(part), body);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
            EXPECT_FALSE(fs::exists(part)) << c.error;
        }
        // Only the final percentage is compared, because the network decides how the bytes are
        // grouped: four bytes may arrive singly or at once, and then just 100 is reported. An
        // empty list means the reports are not checked.
        if (!c.percents.empty()) {
            ASSERT_FALSE(percents.empty());
            EXPECT_EQ(percents.back(), c.percents.back()) << "100 once the last byte arrived";
        }
    }
}

// The check and the release record are read into memory: up to the bound
// exactly, and not a byte past it, whatever the server announces or streams.
TEST(UpdateServer, SmallAnswersAreBoundedWhileRead) {
    // 65536 bytes, the same number as the Content-Length in the first case and as the hexadecimal
    // chunk size 10000 further down. If the bound changes, those literals have to follow.
    const std::string at_bound(kMaxAnswerBytes, 'x');
    // A chunked answer announces no total length, so the bound can only be noticed while reading:
    // a chunk of exactly 65536 bytes still fits, and the single byte after it is too much.
    const std::string chunk = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string answer;
        long status;       // 0: a failure is expected
        std::size_t size;  // of the body read
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + at_bound, 200, kMaxAnswerBytes},
        {"HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n" + at_bound + "y", 0, 0},
        // Announces 400 MiB, sends a little more than the bound, then waits.
        {"HTTP/1.1 200 OK\r\nContent-Length: 419430400\r\n\r\n" + at_bound + at_bound, 0, 0},
        {chunk + "10000\r\n" + at_bound + "\r\n1\r\ny\r\n", 0, 0},
        // Past the bound without a success status: the status is the answer.
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 131072\r\n\r\n" + at_bound + at_bound, 404, 0},
    };
    for (const auto& c : cases) {
        // The server holds the connection for 5 seconds and the fetch may take 30, so a reader
        // that waited for the announced rest would break the 3-second limit checked below.
        OneShotServer server(c.answer, 5000);
        const auto start = std::chrono::steady_clock::now();
        auto got = fetch_small(server.url("/check"), std::nullopt, 30);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "read on past the bound";
        if (c.status == 0) {
            ASSERT_FALSE(got) << c.answer.substr(0, 60);
            EXPECT_EQ(got.error().kind, FetchFailure::BodyUnreadable);
            EXPECT_EQ(got.error().text, "the answer is larger than 65536 bytes");
        } else {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(got->status, c.status);
            // For the 404 only the status counts; how much of its oversized body was kept is left
            // open.
            if (c.status == 200) {
                EXPECT_EQ(got->body.size(), c.size);
            }
        }
    }
}

// A download whose thread cannot be made fails before its task: it answers an
// error and leaves the chain free, so the next request is not refused as busy.
TEST(UpdateRoutes, DownloadWithoutAThreadAnswersAnErrorAndFreesTheChain) {
    // qemu-arm aborts when a thread of its guest cannot be made.
    if (std::getenv("TAVIK_TEST_EMULATED")) GTEST_SKIP() << "a user-mode emulator cannot refuse threads";
    // Refusing threads affects the whole process, so it happens in a child. A failed check there
    // would not reach the parent's test result, so the child reports through its exit code: 0 for
    // success, 1 for failure and 77 for a system where threads cannot be refused.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit() skips the destructors of static objects, which the child only holds as copies
        // and which belong to the parent's run.
        if (!tavik::test_support::refuse_new_threads()) ::_exit(77);
        update_busy.store(false);
        tavik::http::Request request;
        request.method = tavik::http::Method::Post;
        request.headers.set("content-type", "application/json");
        request.body = "{}";
        UpdateApp app{[] { return UpdateSettings{g_root + "/fw", "http://127.0.0.1:9"}; }, "1.0.0"};
        bool ok = false;
        try {
            const tavik::http::Response answer = update_download_post(app, request);
            // All three have to hold: the status, the reason in the body and the released busy
            // flag. The flag was cleared before the call, so finding it set here would mean the
            // handler kept it.
            ok = answer.status == 500 && answer.body.find("\"failed to spawn thread: ") != std::string::npos &&
                 !update_busy.load();
        } catch (...) {
            // Nothing may escape the handler: the child ends here either way.
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal, for example after an abort, has no exit code and fails here
    // instead of being taken for one of the known results.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "threads cannot be refused here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
