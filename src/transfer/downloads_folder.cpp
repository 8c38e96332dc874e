#include "transfer/downloads_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "framework/app.h"
#include "transfer/local_export_state.h"

namespace korvane::transfer {

namespace fs = std::filesystem;

namespace {

// Large enough that a 1 GiB copy is about a thousand system calls each way, small enough that a
// sweep is noticed within a fraction of a second.
constexpr std::size_t kCopyBlockBytes = 1 << 20;

// Names the hidden temporaries, process-wide.
std::atomic<std::uint64_t> g_hidden_counter{0};

int open_retrying(const FileOps& ops, const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ops.open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Closes a descriptor when the copy leaves, whatever the path.
struct ClosedOnExit {
    const FileOps& ops;
    int fd;
    ~ClosedOnExit() {
        if (fd >= 0) ops.close(fd);
    }
};

// Whether copy_range's failure only says that the kernel cannot copy between these two files.
bool kernel_cannot_copy(int code) {
    return code == EXDEV || code == ENOSYS || code == EOPNOTSUPP || code == EINVAL;
}

// One block of the copy from `source` to `target` at their positions: inside the kernel, or through
// `buffer` once the kernel has refused (it is then made). Answers the bytes copied, 0 at the end, -1
// when a read or write failed.
ssize_t copy_block(const FileOps& ops, int source, int target, std::unique_ptr<char[]>& buffer) {
    for (;;) {
        if (!buffer) {
            const ssize_t copied = ops.copy_range(source, target, kCopyBlockBytes);
            if (copied >= 0) return copied;
            if (errno == EINTR) continue;
            if (!kernel_cannot_copy(errno)) return -1;
            buffer = std::make_unique<char[]>(kCopyBlockBytes);
        }
        const ssize_t got = ::read(source, buffer.get(), kCopyBlockBytes);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got;
        return write_fully(ops, target, buffer.get(), static_cast<std::size_t>(got)) ? got : -1;
    }
}

// Copies `staged` into the open `target` and flushes it. The copy's writeback starts block by block,
// so the flush at the end waits for little more than the last block. Errors: WRITE_FAILED or the
// watch's.
Result<void> copy_into(const fs::path& staged, const FileOps& ops, int target, const CopyWatch& watch) {
    ClosedOnExit source{ops, open_retrying(ops, staged.c_str(), O_RDONLY, 0)};
    if (source.fd < 0) return Err(kLocalFileWriteFailed);
    std::unique_ptr<char[]> buffer;
    std::uint64_t copied = 0;
    for (;;) {
        const ssize_t got = copy_block(ops, source.fd, target, buffer);
        if (got < 0) return Err(kLocalFileWriteFailed);
        if (got == 0) break;
        start_writeback(target, copied, static_cast<std::uint64_t>(got));
        copied += static_cast<std::uint64_t>(got);
        if (watch.progress) TRY(watch.progress(copied));
    }
    if (ops.close(std::exchange(source.fd, -1)) != 0) return Err(kLocalFileWriteFailed);
    if (ops.fsync(target) != 0) return Err(kLocalFileWriteFailed);
    return {};
}

// Removes a file the copy made: through the watch once it has accepted one, else directly.
void discard(const FileOps& ops, const CopyWatch& watch, const fs::path& path) {
    if (watch.discard) {
        watch.discard();
    } else {
        ops.unlink(path.c_str());
    }
}

// Whether some candidate of `name` is free now; a folder that cannot be looked into counts as free
// (the copy then fails where it writes).
bool some_candidate_free(const fs::path& downloads, std::string_view name) {
    struct stat metadata {};
    for (unsigned n = 0; n < kDownloadNameCandidates; ++n) {
        const fs::path candidate = downloads / download_name_candidate(name, n);
        if (::lstat(candidate.c_str(), &metadata) != 0) return true;
    }
    return false;
}

// How one attempt to give the copy a candidate's name ended: done, the name is taken, or the system
// refused (errno then tells why).
enum class Naming { Named, Taken, Failed };

// Links the flushed unnamed file `fd` at `target`, never replacing what stands there: through its
// /proc entry, or where /proc is not mounted through the descriptor itself (which Linux allows only
// to some callers).
Naming link_unnamed(int fd, const fs::path& target) {
    const std::string proc_entry = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc_entry.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return Naming::Named;
    if (errno == EEXIST) return Naming::Taken;
    if (::linkat(fd, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0) return Naming::Named;
    return errno == EEXIST ? Naming::Taken : Naming::Failed;
}

// Moves the hidden temporary `from` to `target`, never replacing what stands there: an exclusive
// rename, or where the file system has none a hard link and the removal of `from`.
Naming rename_hidden(const fs::path& from, const fs::path& target) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return Naming::Named;
    if (errno == EEXIST) return Naming::Taken;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return Naming::Failed;
    if (::link(from.c_str(), target.c_str()) != 0) return errno == EEXIST ? Naming::Taken : Naming::Failed;
    ::unlink(from.c_str());
    return Naming::Named;
}

// Gives the finished copy the first free candidate of `name` by `attempt` (one of the two above,
// bound to the copy). Answers the name, or an error of the watch, WRITE_FAILED when the system
// refused (`refused` is then set), EXHAUSTED when every candidate was taken.
template <typename Attempt>
Result<fs::path> take_first_free_name(const fs::path& downloads, std::string_view name,
                                      const CopyWatch& watch, bool& refused, Attempt attempt) {
    for (unsigned n = 0; n < kDownloadNameCandidates; ++n) {
        const fs::path candidate = downloads / download_name_candidate(name, n);
        const Naming naming = attempt(candidate);
        if (naming == Naming::Taken) continue;
        if (naming == Naming::Failed) {
            refused = true;
            return Err(kLocalFileWriteFailed);
        }
        // From here on the file under its final name is the watch's to remove.
        if (watch.created) TRY(watch.created(candidate));
        return candidate;
    }
    return Err(kLocalFileNameExhausted);
}

// The copy as an unnamed file in Downloads, linked once flushed. None when the file system (or the
// kernel) has no unnamed files or cannot link them: nothing is left behind then.
std::optional<Result<fs::path>> copy_unnamed(const fs::path& staged, const fs::path& downloads,
                                             std::string_view name, const FileOps& ops,
                                             const CopyWatch& watch) {
    ClosedOnExit target{ops, open_retrying(ops, downloads.c_str(), O_TMPFILE | O_WRONLY, 0666)};
    if (target.fd < 0) return std::nullopt;
    // A failure here closes the descriptor, and the file, never named, goes with it.
    if (Result<void> copied = copy_into(staged, ops, target.fd, watch); !copied) return Err(copied.error());

    bool refused = false;
    Result<fs::path> named =
        take_first_free_name(downloads, name, watch, refused,
                             [&](const fs::path& candidate) { return link_unnamed(target.fd, candidate); });
    // The link itself is refused (no /proc, a file system without links): the hidden name instead.
    if (refused) return std::nullopt;
    if (!named) return named;
    if (ops.close(std::exchange(target.fd, -1)) != 0) {
        discard(ops, watch, *named);
        return Err(kLocalFileWriteFailed);
    }
    return named;
}

// The copy under a hidden temporary name in Downloads, renamed once flushed.
Result<fs::path> copy_hidden(const fs::path& staged, const fs::path& downloads, std::string_view name,
                             const FileOps& ops, const CopyWatch& watch) {
    fs::path hidden;
    int fd = -1;
    // A name a crashed run left is skipped (the next start removes it).
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        hidden = atomic_temp_path(downloads / kHiddenCopyPrefix, static_cast<long>(::getpid()),
                                  g_hidden_counter.fetch_add(1));
        fd = open_retrying(ops, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) return Err(kLocalFileWriteFailed);
    }
    if (fd < 0) return Err(kLocalFileWriteFailed);

    ClosedOnExit target{ops, fd};
    if (watch.created) TRY(watch.created(hidden));
    Result<void> copied = copy_into(staged, ops, fd, watch);
    if (copied && ops.close(std::exchange(target.fd, -1)) != 0) copied = Err(kLocalFileWriteFailed);
    bool refused = false;
    Result<fs::path> named = copied ? take_first_free_name(downloads, name, watch, refused,
                                                           [&](const fs::path& candidate) {
                                                               return rename_hidden(hidden, candidate);
                                                           })
                                    : Result<fs::path>(Err(copied.error()));
    if (!named) discard(ops, watch, hidden);
    return named;
}

}  // namespace

Result<fs::path> find_downloads_folder(const fw::App& app) {
    Result<fs::path> folder = app.path().download_dir();
    if (!folder) return Err(kLocalFileDownloadsUnavailable);
    std::error_code error;
    if (!fs::is_directory(*folder, error)) return Err(kLocalFileDownloadsUnavailable);
    return *folder;
}

std::string download_name_candidate(std::string_view name, unsigned n) {
    if (n == 0) return std::string(name);
    const std::size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string_view::npos && dot != 0;
    std::string_view stem = has_extension ? name.substr(0, dot) : name;
    if (stem.empty() || !is_valid_utf8(stem)) stem = "attachment";
    std::string candidate(stem);
    candidate += " (" + std::to_string(n) + ")";
    if (has_extension) candidate += name.substr(dot);  // "." and the extension, an empty one too
    return candidate;
}

Result<fs::path> unique_download_name(const fs::path& staged, const fs::path& downloads,
                                      std::string_view name, const FileOps& ops, const CopyWatch& watch) {
    TRY(sanitize_file_name(name));
    // Every name taken already: no copy is made in vain.
    if (!some_candidate_free(downloads, name)) return Err(kLocalFileNameExhausted);
    std::optional<Result<fs::path>> named = copy_unnamed(staged, downloads, name, ops, watch);
    if (!named) named = copy_hidden(staged, downloads, name, ops, watch);
    if (!*named) return std::move(*named);
    // The staged bytes go once the export is done: by then the copy's name must survive a power cut.
    if (!flush_folder(downloads, ops)) {
        discard(ops, watch, **named);
        return Err(kLocalFileWriteFailed);
    }
    return std::move(*named);
}

std::size_t remove_stale_hidden_copies(const fs::path& downloads) {
    static constexpr std::string_view kPrefixes[] = {kHiddenCopyPrefix};
    return remove_stale_temp_files(downloads, kPrefixes);
}

}  // namespace korvane::transfer
