#include "common/file_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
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

namespace {

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir == "/") return "/" + name;
    return dir + "/" + name;
}

std::string base_name(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> real_path(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::nullopt;
    std::string out(real);
    std::free(real);
    return out;
}

// Writes a temporary file beside `target` and renames it over the target.
// `keep`: the metadata of the file being replaced, whose owner and permission
// bits the new one takes.
Result<void, FileWriteError> write_and_rename(const std::string& target, std::string_view bytes, mode_t mode,
                                              const struct stat* keep) {
    const uint64_t counter = tmp_counter.fetch_add(1);
    const std::string dir = parent_dir(target);
    const std::string name = fmt::format(".{}.{}.tmp", ::getpid(), counter);
    const std::string tmp = target.find('/') == std::string::npos ? name : join_path(dir, name);

    // A file taking over another's bits is its owner's alone until it has them.
    int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, keep ? 0600 : mode);
    if (fd < 0) return Err{FileWriteError{false, last_os_error()}};
    auto fail = [&](int saved, bool sync = false) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return Err{FileWriteError{sync, os_error_text(saved)}};
    };
    if (keep) {
        // Only a privileged process can give a file away; otherwise the file is
        // ours already, or its owner's bits are kept where we may keep them.
        if ((keep->st_uid != ::geteuid() || keep->st_gid != ::getegid()) &&
            ::fchown(fd, keep->st_uid, keep->st_gid) != 0 && errno != EPERM)
            return fail(errno);
        if (::fchmod(fd, keep->st_mode & 07777) != 0) return fail(errno);
    }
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
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);

    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace

Result<void, FileWriteError> replace_file(const std::string& path, std::string_view bytes, mode_t mode) {
    return write_and_rename(path, bytes, mode, nullptr);
}

Result<std::string> resolve_file_path(const std::string& path) {
    // The kernel's own limit on links followed in one lookup.
    constexpr int kMaxLinks = 40;
    std::string current = path;
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        if (auto real = real_path(current)) return *real;
        if (errno != ENOENT) return err(last_os_error());
        struct stat st {};
        if (::lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            // A dangling link: on to the name it points at.
            std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
            const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
            if (n < 0) return err(last_os_error());
            target.resize(static_cast<std::size_t>(n));
            current = target.starts_with('/') || current.find('/') == std::string::npos
                          ? target
                          : join_path(parent_dir(current), target);
            continue;
        }
        // Nothing there yet: the file is made in the real directory.
        auto dir = real_path(parent_dir(current));
        if (!dir) return err(last_os_error());
        return join_path(*dir, base_name(current));
    }
    return err(os_error_text(ELOOP));
}

Result<void, FileWriteError> replace_settings_file(const std::string& path, std::string_view bytes, mode_t mode) {
    auto target = resolve_file_path(path);
    if (!target) return Err{FileWriteError{false, target.error()}};
    struct stat st {};
    if (::stat(target->c_str(), &st) == 0) return write_and_rename(*target, bytes, mode, &st);
    if (errno != ENOENT) return Err{FileWriteError{false, last_os_error()}};
    return write_and_rename(*target, bytes, mode, nullptr);
}

Status remove_settings_file(const std::string& path) {
    auto target = resolve_file_path(path);
    if (!target) {
        if (target.error() == os_error_text(ENOENT)) return {};
        return err(target.error());
    }
    if (::unlink(target->c_str()) != 0 && errno != ENOENT) return err(last_os_error());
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
