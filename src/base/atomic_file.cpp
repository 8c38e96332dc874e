/*
 * Replaces files so that a reader finds either the old or the new content, and cleans up the
 * temporaries of writers that died. A write fills a temporary beside the target, flushes it,
 * renames it over the target and then flushes the folder. The temporary's name carries the
 * writer's process id, which the sweep parses back out to tell whether the writer still runs.
 * System calls of the write path go through a FileOps table that the caller can replace; the sweep
 * and the plain file reading call the system directly. Errors travel as errno codes with their
 * text.
 */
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

// Shared by all writes that bring no counter of their own, so two threads writing the same target
// get different numbers.
std::atomic<std::uint64_t> g_temp_counter{0};

// ::open is variadic and cannot stand in for a function pointer with three fixed parameters.
int system_open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

const FileOps g_system_ops{system_open, ::write, ::fsync, ::rename, ::close, ::unlink};

FileError file_error(int code) {
    return FileError{code, system_error_text(code)};
}

}  // namespace

// Null offsets make the kernel use and advance both descriptors' own file positions, so repeated
// calls continue where the last one ended. Like write, it may copy less than asked.
ssize_t system_copy_range(int from, int to, std::size_t size) {
    return ::copy_file_range(from, nullptr, to, nullptr, size, 0);
}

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

Expected<void, FileError> flush_folder(const std::filesystem::path& folder, const FileOps& ops) {
    int fd;
    do {
        fd = ops.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Unexpected(file_error(errno));
    const int flushed = ops.fsync(fd);
    // Saved before the close, which may overwrite errno.
    const int code = errno;
    ops.close(fd);
    // EINVAL means the file system cannot flush a folder at all, which is not treated as a failed
    // write.
    if (flushed != 0 && code != EINVAL) return Unexpected(file_error(code));
    return {};
}

// For "settings.json", process 4711 and n = 3 this gives "settings.json.4711.3.tmp". The suffix is
// added to the whole path, so the temporary lies in the target's folder; rename cannot cross file
// systems. temp_file_owner reads this format back, so the two must change together.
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

Expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes,
                                                       const AtomicWriteOptions& options) {
    const FileOps& ops = options.ops ? *options.ops : system_file_ops();
    std::atomic<std::uint64_t>& counter = options.counter ? *options.counter : g_temp_counter;
    const std::filesystem::path temp =
        options.temp_path(target, static_cast<long>(::getpid()), counter.fetch_add(1));

    if (options.leftover == TempLeftover::RemovedFirst) ops.unlink(temp.c_str());
    // O_EXCL refuses a name that already exists, so another writer's file is never overwritten.
    // When an exact mode is asked for, the file starts as 0600 and gets its final bits from fchmod
    // before any byte is written.
    const int fd = ops.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            options.exact_mode ? 0600 : options.mode);
    if (fd < 0) {
        const int code = errno;
        // This write still fails, but the name is free for a later attempt.
        if (options.leftover == TempLeftover::FailsTheWriteAndGoes) ops.unlink(temp.c_str());
        return Unexpected(AtomicWriteError{AtomicWriteStep::Create, file_error(code)});
    }

    std::optional<AtomicWriteError> failure;
    // Each step below runs only while `failure` is empty, so the first error is the one reported,
    // with errno taken before the close can change it.
    const auto fail = [&](AtomicWriteStep step, int code) {
        failure = AtomicWriteError{step, file_error(code)};
    };
    // fchmod rather than the create's mode: the umask does not apply, so the bits are exactly these.
    if (options.exact_mode && ::fchmod(fd, *options.exact_mode) != 0) fail(AtomicWriteStep::Fill, errno);
    if (!failure) {
        if (const int code = write_all(fd, bytes, ops.write); code != 0) fail(AtomicWriteStep::Fill, code);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on a file with missing content.
    if (!failure && ops.fsync(fd) != 0) fail(AtomicWriteStep::Fill, errno);
    if (!failure && ops.rename(temp.c_str(), target.c_str()) != 0) fail(AtomicWriteStep::Rename, errno);
    // The bytes are already on the disk; a close failure changes nothing about the result.
    ops.close(fd);
    if (failure) {
        // A failure up to here means the rename did not happen: the target is untouched and just
        // the temporary has to go.
        ops.unlink(temp.c_str());
        return Unexpected(std::move(*failure));
    }
    std::filesystem::path folder = target.parent_path();
    // A bare file name has no parent path, and its folder is the current one.
    if (folder.empty()) folder = ".";
    // The rename has already taken effect here, so a FolderFlush error means that the target holds
    // the new bytes but the new name may not survive a power loss.
    if (auto flushed = flush_folder(folder, ops); !flushed)
        return Unexpected(AtomicWriteError{AtomicWriteStep::FolderFlush, std::move(flushed).error()});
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
    // The end check refuses trailing text: "12a" parses as 12 but stops before the "a".
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// With the prefix "settings.json", the name "settings.json.4711.3.tmp" leaves "4711.3" in the
// middle and answers 4711. Without a match in every part there is no owner, and the sweep leaves
// the file alone.
std::optional<long> temp_file_owner(std::string_view name, std::string_view prefix) {
    constexpr std::string_view kSuffix = ".tmp";
    // Guarantees at least one character between the prefix's dot and the suffix, which keeps the
    // index and the lengths below in range.
    if (prefix.empty() || name.size() <= prefix.size() + kSuffix.size() + 1) return std::nullopt;
    if (name.substr(0, prefix.size()) != prefix || name[prefix.size()] != '.') return std::nullopt;
    if (name.substr(name.size() - kSuffix.size()) != kSuffix) return std::nullopt;
    // What lies between is "<pid>.<n>".
    const std::string_view numbers =
        name.substr(prefix.size() + 1, name.size() - prefix.size() - 1 - kSuffix.size());
    const std::size_t dot = numbers.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    // A third number is refused here: in "1.2.3" the part after the first dot is "2.3", which is
    // no plain decimal.
    if (!exact_decimal<std::uint64_t>(numbers.substr(dot + 1))) return std::nullopt;
    const std::optional<pid_t> pid = exact_decimal<pid_t>(numbers.substr(0, dot));
    // std::from_chars accepts a minus sign for a signed type, so a negative id gets this far.
    if (!pid || *pid <= 0) return std::nullopt;
    return static_cast<long>(*pid);
}

bool process_is_running(long pid) {
    // kill gives 0 and negative ids a special meaning (process groups, or every process), and an
    // id beyond pid_t would be changed by the cast.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    // Signal 0 only checks: a process of another user answers EPERM, and it runs all the same.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::size_t remove_stale_temp_files(const std::filesystem::path& folder,
                                    std::span<const std::string_view> prefixes) {
    const auto now = std::chrono::system_clock::now();
    std::size_t removed = 0;
    std::error_code error;
    // An unreadable folder ends the loop before its first pass, and an error midway ends the sweep
    // with the count so far.
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        std::optional<long> owner;
        for (std::string_view prefix : prefixes) {
            owner = temp_file_owner(name, prefix);
            if (owner) break;
        }
        // An id that the system has since given to another process counts as running, so such a
        // file stays until a later sweep.
        if (!owner || process_is_running(*owner)) continue;
        // lstat: a link of that name is not a file this program wrote.
        struct stat info {};
        if (::lstat(entry->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // A time ahead of this clock (another machine's) counts as now.
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        if (now - changed < kStaleTempAge) continue;
        if (::unlink(entry->path().c_str()) == 0) ++removed;
    }
    return removed;
}

Expected<std::string, FileError> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto failure = [](int code) { return Err(FileError{code, system_error_text(code)}); };
    int opened;
    do {
        // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; the type check
        // below then refuses the pipe. O_NOCTTY keeps a terminal from becoming the controlling
        // one.
        opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (opened < 0 && errno == EINTR);
    UniqueFd fd(opened);
    if (!fd.valid()) return failure(errno);

    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return failure(errno);
    // Opening a folder for reading succeeds, so the error has to be made here.
    if (S_ISDIR(info.st_mode)) return failure(EISDIR);
    if (!S_ISREG(info.st_mode)) return Err(FileError{EINVAL, "not a regular file"});
    std::string bytes;
    // The reported size is only a hint, as the file may grow meanwhile; the loop enforces the
    // limit on the bytes actually read.
    bytes.reserve(std::min(static_cast<std::size_t>(info.st_size), max_bytes));
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return failure(errno);
        }
        if (got == 0) break;
        // `bytes` never exceeds `max_bytes`, so the subtraction cannot wrap. A file of exactly
        // `max_bytes` is accepted; one byte more gives EFBIG and no partial content.
        if (static_cast<std::size_t>(got) > max_bytes - bytes.size()) return failure(EFBIG);
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

// Answers 0 or an errno value. A write may take fewer bytes than offered: if 4096 of 10000 are
// taken, the next round offers the remaining 5904. Empty input succeeds without a call.
int write_all(int fd, std::string_view bytes, WriteCall write) {
    if (write == nullptr) write = ::write;
    while (!bytes.empty()) {
        ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // No progress and no error would repeat forever, so it is reported as an I/O error.
        if (written == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace korvane
