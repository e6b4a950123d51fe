#pragma once
// A directory of the test's own under /tmp, removed with everything in it when
// the object goes. A child made by fork() never removes its parent's directory.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace tavik::test_support {

class TempDir {
public:
    // /tmp/<prefix>-XXXXXX; throws std::system_error when it cannot be made.
    explicit TempDir(std::string_view prefix = "tavik-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path()/name (no check that it exists).
    std::string file(std::string_view name) const;
    // Writes text to path()/name, making the directories on the way; gives the
    // file's path. `mode` (e.g. 0755 for a script) when not zero.
    std::string write(std::string_view name, std::string_view text, unsigned mode = 0) const;
    // Makes path()/name and its parents; gives its path.
    std::string mkdir(std::string_view name) const;

private:
    std::string path_;
    pid_t owner_;
};

}  // namespace tavik::test_support
