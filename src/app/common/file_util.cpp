#include "common/file_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>

#include <fmt/format.h>
#include <foundation/write_all.hpp>

#include "common/os_error.hpp"

namespace tavik {
namespace {
std::atomic<uint64_t> tmp_counter{0};

std::string parent_dir(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}
}  // namespace

Status write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode) {
    auto r = replace_file(path, bytes, mode);
    if (!r) return err(r.error().text);
    return {};
}

Result<void, FileWriteError> replace_file(const std::string& path, std::string_view bytes, mode_t mode) {
    const uint64_t counter = tmp_counter.fetch_add(1);
    const std::string dir = parent_dir(path);
    const std::string name = fmt::format(".{}.{}.tmp", ::getpid(), counter);
    const std::string tmp = path.find('/') == std::string::npos ? name : (dir == "/" ? "/" : dir + "/") + name;

    int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) return Err{FileWriteError{false, last_os_error()}};
    auto fail = [&](int saved, bool sync = false) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return Err{FileWriteError{sync, os_error_text(saved)}};
    };
    if (const int e = write_all(fd, bytes)) return fail(e);
    // An interrupted flush is asked again rather than reported.
    int synced;
    do {
        synced = ::fsync(fd);
    } while (synced != 0 && errno == EINTR);
    if (synced != 0) return fail(errno, true);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return fail(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);

    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

std::mutex& file_mutex(const std::string& path) {
    static std::mutex registry_mutex;
    // Node-based: a mutex never moves once handed out. The paths are the
    // program's few settings files, so the map stays small.
    static std::map<std::string, std::mutex> mutexes;
    std::lock_guard lock(registry_mutex);
    return mutexes[path];
}

Result<std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(last_os_error());
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            return err(os_error_text(saved));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}
}  // namespace tavik
