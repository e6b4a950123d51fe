#include "test_support/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace tavik::test_support {

TempDir::TempDir(std::string_view prefix) : owner_(::getpid()) {
    std::string pattern = "/tmp/";
    pattern.append(prefix);
    pattern += "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = buf.data();
}

TempDir::~TempDir() {
    if (::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const {
    std::string p = path_;
    p += '/';
    p.append(name);
    return p;
}

std::string TempDir::write(std::string_view name, std::string_view text, unsigned mode) const {
    const std::string p = file(name);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) throw std::system_error(EIO, std::generic_category(), "write " + p);
    }
    if (mode != 0 && ::chmod(p.c_str(), static_cast<mode_t>(mode)) != 0)
        throw std::system_error(errno, std::generic_category(), "chmod " + p);
    return p;
}

std::string TempDir::mkdir(std::string_view name) const {
    const std::string p = file(name);
    std::filesystem::create_directories(p);
    return p;
}

}  // namespace tavik::test_support
