// Settings files replaced through symbolic links, on a temporary tree: the link
// stays, the file it names is replaced in its own directory with its owner and
// mode, and nothing is left behind.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "common/file_util.hpp"
#include "test_support/temp_dir.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;

struct Tree {
    test_support::TempDir tmp{"tavik-settings"};
    fs::path root = tmp.path();
    Tree() {
        fs::create_directories(root / "etc");
        fs::create_directories(root / "data" / "conf");
    }
    std::set<std::string> entries(const fs::path& dir) const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
        return out;
    }
    static struct stat stat_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st;
    }
};

void write_plain(const fs::path& p, const std::string& text, mode_t mode) {
    ASSERT_TRUE(write_file_atomic(p.string(), text, mode).ok());
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

TEST(SettingsFile, ALinkStaysAndTheFileItNamesKeepsOwnerAndMode) {
    Tree t;
    const fs::path real = t.root / "data" / "conf" / "chrony.conf";
    write_plain(real, "server old\n", 0640);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(real.c_str(), 1234, 5678), 0);
    }
    // /etc/chrony.conf -> ../data/chrony.conf -> conf/chrony.conf: relative, two hops.
    fs::create_symlink("conf/chrony.conf", t.root / "data" / "chrony.conf");
    fs::create_symlink("../data/chrony.conf", t.root / "etc" / "chrony.conf");

    auto written = replace_settings_file((t.root / "etc" / "chrony.conf").string(), "server new\n", 0666);
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_TRUE(fs::is_symlink(t.root / "etc" / "chrony.conf"));
    EXPECT_TRUE(fs::is_symlink(t.root / "data" / "chrony.conf"));
    EXPECT_EQ(*read_file(real.string()), "server new\n");
    const auto st = Tree::stat_of(real);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
    // The temporary file was made beside the real file, and is gone.
    EXPECT_EQ(t.entries(t.root / "etc"), std::set<std::string>{"chrony.conf"});
    EXPECT_EQ(t.entries(t.root / "data" / "conf"), std::set<std::string>{"chrony.conf"});
}

TEST(SettingsFile, PlainFilesNewFilesAndDanglingLinks) {
    Tree t;
    // A plain file keeps its mode; a new one gets the mode asked for.
    const fs::path keys = t.root / "etc" / "authorized_keys";
    write_plain(keys, "old\n", 0644);
    ASSERT_TRUE(replace_settings_file(keys.string(), "new\n", 0600));
    EXPECT_EQ(Tree::stat_of(keys).st_mode & 07777, 0644u);
    const fs::path wg = t.root / "etc" / "wg1.conf";
    ASSERT_TRUE(replace_settings_file(wg.string(), "[Interface]\n", 0600));
    EXPECT_EQ(Tree::stat_of(wg).st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::is_symlink(wg));

    // A link whose file does not exist yet: the file is made where it points.
    const fs::path link = t.root / "etc" / "firewall_tcp.conf";
    fs::create_symlink(t.root / "data" / "firewall_tcp.conf", link);
    ASSERT_TRUE(replace_settings_file(link.string(), "22 DROP\n", 0600));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(*read_file((t.root / "data" / "firewall_tcp.conf").string()), "22 DROP\n");
    EXPECT_EQ(Tree::stat_of(t.root / "data" / "firewall_tcp.conf").st_mode & 07777, 0600u);

    // Removal takes the file and leaves the link; removing again is no failure.
    ASSERT_TRUE(remove_settings_file(link.string()));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(t.root / "data" / "firewall_tcp.conf"));
    EXPECT_TRUE(remove_settings_file(link.string()));
    EXPECT_TRUE(remove_settings_file((t.root / "etc" / "absent.conf").string()));

    // A link loop and a missing directory fail, and write nothing.
    fs::create_symlink("loop2", t.root / "etc" / "loop1");
    fs::create_symlink("loop1", t.root / "etc" / "loop2");
    auto looped = replace_settings_file((t.root / "etc" / "loop1").string(), "x", 0600);
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().text, "Too many levels of symbolic links (os error 40)");
    auto nowhere = replace_settings_file((t.root / "nodir" / "x.conf").string(), "x", 0600);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().text, "No such file or directory (os error 2)");
    EXPECT_EQ(t.entries(t.root / "etc"),
              (std::set<std::string>{"authorized_keys", "firewall_tcp.conf", "loop1", "loop2", "wg1.conf"}));
}

}  // namespace
}  // namespace tavik
