#include "base/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/unique_fd.h"

namespace korvane {

namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

int system_open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

const FileOps g_system_ops{system_open, ::write, ::fsync, ::rename, ::close, ::unlink};

Result<void> fail_with_errno(int code) {
    return Err(system_error_text(code));
}

Result<void> sync_folder(const FileOps& ops, const std::filesystem::path& folder) {
    int fd = ops.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return fail_with_errno(errno);
    int synced = ops.fsync(fd);
    int code = errno;
    ops.close(fd);
    if (synced != 0) return fail_with_errno(code);
    return {};
}

}  // namespace

const FileOps& system_file_ops() {
    return g_system_ops;
}

std::string system_error_text(int code) {
    char buffer[256];
    // The GNU strerror_r answers a pointer that may or may not be the buffer.
    return std::string(strerror_r(code, buffer, sizeof buffer));
}

bool FileError::is_not_found() const {
    return code == ENOENT;
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& target, long pid, std::uint64_t n) {
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on chains of string `+`.
    std::string suffix = ".";
    suffix += std::to_string(pid);
    suffix += '.';
    suffix += std::to_string(n);
    suffix += ".tmp";
    std::filesystem::path temp = target;
    temp += suffix;
    return temp;
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   const AtomicWriteOptions& options) {
    const FileOps& ops = options.ops ? *options.ops : system_file_ops();
    std::atomic<std::uint64_t>& counter = options.counter ? *options.counter : g_temp_counter;
    const std::uint64_t n = counter.fetch_add(1);
    const std::filesystem::path temp = atomic_temp_path(target, static_cast<long>(::getpid()), n);

    // Exclusive creation: a stale file of the same name fails this save and is removed below, so the
    // next save (with the next counter value) goes through.
    int fd = ops.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd < 0) {
        int code = errno;
        ops.unlink(temp.c_str());
        return fail_with_errno(code);
    }

    Result<void> outcome;
    if (const int code = write_all(fd, bytes, ops.write); code != 0) outcome = fail_with_errno(code);
    if (outcome && ops.fsync(fd) != 0) outcome = fail_with_errno(errno);
    if (outcome && ops.rename(temp.c_str(), target.c_str()) != 0) outcome = fail_with_errno(errno);
    // The bytes are already on the disk; a close failure changes nothing about the result.
    ops.close(fd);
    if (!outcome) {
        ops.unlink(temp.c_str());
        return outcome;
    }
    if (options.folder_sync == FolderSync::AfterRename) {
        std::filesystem::path folder = target.parent_path();
        if (folder.empty()) folder = ".";
        return sync_folder(ops, folder);
    }
    return {};
}

namespace {

// Reads decimal digits as the writers print them (no sign, no leading zero unless the number is 0);
// none when the text is anything else or does not fit.
template <typename Number>
std::optional<Number> exact_decimal(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<long> temp_file_owner(std::string_view name, std::string_view prefix) {
    constexpr std::string_view kSuffix = ".tmp";
    if (prefix.empty() || name.size() <= prefix.size() + kSuffix.size() + 1) return std::nullopt;
    if (name.substr(0, prefix.size()) != prefix || name[prefix.size()] != '.') return std::nullopt;
    if (name.substr(name.size() - kSuffix.size()) != kSuffix) return std::nullopt;
    // What lies between is "<pid>.<n>".
    const std::string_view numbers =
        name.substr(prefix.size() + 1, name.size() - prefix.size() - 1 - kSuffix.size());
    const std::size_t dot = numbers.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    if (!exact_decimal<std::uint64_t>(numbers.substr(dot + 1))) return std::nullopt;
    const std::optional<pid_t> pid = exact_decimal<pid_t>(numbers.substr(0, dot));
    if (!pid || *pid <= 0) return std::nullopt;
    return static_cast<long>(*pid);
}

bool process_is_running(long pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    // Signal 0 only checks: a process of another user answers EPERM, and it runs all the same.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::size_t remove_stale_temp_files(const std::filesystem::path& folder,
                                    std::span<const std::string_view> prefixes) {
    std::size_t removed = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        std::optional<long> owner;
        for (std::string_view prefix : prefixes) {
            owner = temp_file_owner(name, prefix);
            if (owner) break;
        }
        if (!owner || process_is_running(*owner)) continue;
        // symlink_status: a link of that name is not a file this program wrote.
        std::error_code kind_error;
        if (!std::filesystem::is_regular_file(entry->symlink_status(kind_error)) || kind_error) continue;
        if (::unlink(entry->path().c_str()) == 0) ++removed;
    }
    return removed;
}

Expected<std::string, FileError> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto failure = [](int code) { return Err(FileError{code, system_error_text(code)}); };
    int opened;
    do {
        opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (opened < 0 && errno == EINTR);
    UniqueFd fd(opened);
    if (!fd.valid()) return failure(errno);

    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return failure(errno);
    if (S_ISDIR(info.st_mode)) return failure(EISDIR);
    if (!S_ISREG(info.st_mode)) return Err(FileError{EINVAL, "not a regular file"});
    std::string bytes;
    bytes.reserve(std::min(static_cast<std::size_t>(info.st_size), max_bytes));
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return failure(errno);
        }
        if (got == 0) break;
        if (static_cast<std::size_t>(got) > max_bytes - bytes.size()) return failure(EFBIG);
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

int write_all(int fd, std::string_view bytes, WriteCall write) {
    if (write == nullptr) write = ::write;
    while (!bytes.empty()) {
        ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace korvane
