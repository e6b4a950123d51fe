#include "common/file_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <map>
#include <set>

#include <fmt/format.h>
#include <foundation/write_all.hpp>

#include "common/console.hpp"
#include "common/os_error.hpp"

namespace tavik {
namespace {
std::atomic<uint64_t> tmp_counter{0};

constexpr std::string_view kTempSuffix = ".tmp";

// A decimal number as atomic_write_temp_name prints it: digits only, no
// leading zero, a 64-bit value.
std::optional<uint64_t> temp_number(std::string_view digits) {
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    uint64_t n = 0;
    const char* end = digits.data() + digits.size();
    auto [stop, ec] = std::from_chars(digits.data(), end, n);
    if (ec != std::errc{} || stop != end) return std::nullopt;
    return n;
}

std::string_view cut_target(std::string_view target) { return target.substr(0, kTempTargetNameMax); }

// A name a file can have in a directory, within the cut.
bool temp_target_ok(std::string_view target) {
    return !target.empty() && target.size() <= kTempTargetNameMax && target != "." && target != ".." &&
           target.find('/') == std::string_view::npos && target.find('\0') == std::string_view::npos;
}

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
    const std::string name =
        atomic_write_temp_name(base_name(target), static_cast<uint64_t>(::getpid()), counter);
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
        const auto st = path_type_size(current, false);
        if (st && S_ISLNK(st->type)) {
            // A dangling link: on to the name it points at.
            std::string target(static_cast<std::size_t>(st->size > 0 ? st->size : 255) + 1, '\0');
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

std::string atomic_write_temp_name(std::string_view target, uint64_t pid, uint64_t counter) {
    return fmt::format(".{}.{}.{}{}", cut_target(target), pid, counter, kTempSuffix);
}

std::optional<AtomicWriteTemp> parse_atomic_write_temp_name(std::string_view name) {
    if (name.size() < 1 + kTempSuffix.size() || name[0] != '.' || !name.ends_with(kTempSuffix))
        return std::nullopt;
    // The numbers hold no dot, so they are read from the end: the target may.
    std::string_view inner = name.substr(1, name.size() - 1 - kTempSuffix.size());
    const size_t last = inner.rfind('.');
    if (last == std::string_view::npos) return std::nullopt;
    const auto counter = temp_number(inner.substr(last + 1));
    inner = inner.substr(0, last);
    const size_t middle = inner.rfind('.');
    if (middle == std::string_view::npos) return std::nullopt;
    const auto pid = temp_number(inner.substr(middle + 1));
    const std::string_view target = inner.substr(0, middle);
    if (!pid || !counter || !temp_target_ok(target)) return std::nullopt;
    return AtomicWriteTemp{target, *pid, *counter};
}

bool is_atomic_write_temp_of(std::string_view temp, std::string_view target) {
    const auto parsed = parse_atomic_write_temp_name(temp);
    return parsed && parsed->target == cut_target(target);
}

size_t remove_stale_temp_files(const std::string& dir, const std::function<bool(std::string_view)>& ours) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    const uint64_t pid = static_cast<uint64_t>(::getpid());
    // Names handed out before this point may be files this process is writing.
    const uint64_t issued = tmp_counter.load();
    size_t removed = 0;
    while (dirent* e = ::readdir(d)) {
        const auto parsed = parse_atomic_write_temp_name(e->d_name);
        if (!parsed || !ours(parsed->target) || (parsed->pid == pid && parsed->counter < issued)) continue;
        // unlinkat without AT_REMOVEDIR leaves a directory of that name alone.
        if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
    if (removed > 0)
        console_out(fmt::format("[app] removed {} leftover temporary file(s) from {}\n", removed, dir));
    return removed;
}

void remove_stale_temp_files_beside(const std::vector<std::string>& files) {
    // Directory (its real path) -> the (cut) names of our files in it.
    std::map<std::string, std::set<std::string, std::less<>>> targets;
    auto add = [&](const std::string& path) {
        const std::string dir = parent_dir(path);
        targets[real_path(dir).value_or(dir)].emplace(cut_target(base_name(path)));
    };
    for (const auto& file : files) {
        // A plain write replaces a link where it lies; a settings write
        // replaces the file the link names: leftovers of either kind.
        add(file);
        if (auto real = resolve_file_path(file)) add(*real);
    }
    for (const auto& [dir, names] : targets) {
        (void)remove_stale_temp_files(dir, [&names](std::string_view target) { return names.contains(target); });
    }
}

std::mutex& file_mutex(const std::string& path) {
    static std::mutex registry_mutex;
    // Node-based: a mutex never moves once handed out. The paths are the
    // program's few settings files, so the map stays small.
    static std::map<std::string, std::mutex> mutexes;
    std::lock_guard lock(registry_mutex);
    return mutexes[path];
}

namespace {
Result<FileTypeSize, int> type_size_at(int dirfd, const char* path, int flags) {
    struct statx stx {};
    if (::statx(dirfd, path, flags, STATX_TYPE | STATX_SIZE, &stx) == 0)
        return FileTypeSize{static_cast<mode_t>(stx.stx_mode & S_IFMT), stx.stx_size};
    if (errno != ENOSYS) return Err{errno};
    // A kernel without statx has no 64-bit dates for stat to overflow on.
    struct stat st {};
    const int rc = (flags & AT_EMPTY_PATH) != 0          ? ::fstat(dirfd, &st)
                   : (flags & AT_SYMLINK_NOFOLLOW) != 0 ? ::lstat(path, &st)
                                                        : ::stat(path, &st);
    if (rc != 0) return Err{errno};
    return FileTypeSize{static_cast<mode_t>(st.st_mode & S_IFMT), static_cast<uint64_t>(st.st_size)};
}
}  // namespace

Result<FileTypeSize, int> file_type_size(int fd) { return type_size_at(fd, "", AT_EMPTY_PATH); }

Result<FileTypeSize, int> path_type_size(const std::string& path, bool follow_links) {
    return type_size_at(AT_FDCWD, path.c_str(), follow_links ? 0 : AT_SYMLINK_NOFOLLOW);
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

Result<std::string, FileReadError> read_regular_file(const std::string& path, uint64_t max_bytes,
                                                     bool follow_links) {
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) return Err{FileReadError{false, last_os_error()}};
    auto fail = [fd](bool refused, std::string text) {
        ::close(fd);
        return Err{FileReadError{refused, std::move(text)}};
    };
    // The file's dates play no part: a file dated past 2038 reads like any other.
    const auto st = file_type_size(fd);
    if (!st) return fail(false, os_error_text(st.error()));
    if (S_ISDIR(st->type)) return fail(false, os_error_text(EISDIR));  // as reading it would say
    if (!S_ISREG(st->type)) return fail(true, "not a regular file");
    const std::string too_large = fmt::format("larger than {} bytes", max_bytes);
    if (st->size > max_bytes) return fail(true, too_large);
    std::string out;
    out.reserve(static_cast<size_t>(st->size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(false, last_os_error());
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (out.size() + static_cast<uint64_t>(n) > max_bytes) return fail(true, too_large);
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}
}  // namespace tavik
