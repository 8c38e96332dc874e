#include "transfer/downloads_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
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

// Copies `staged` into the open `target` and flushes it. Errors: WRITE_FAILED or the watch's.
Result<void> copy_into(const fs::path& staged, const FileOps& ops, int target, const CopyWatch& watch) {
    ClosedOnExit source{ops, open_retrying(ops, staged.c_str(), O_RDONLY, 0)};
    if (source.fd < 0) return Err(kLocalFileWriteFailed);
    auto buffer = std::make_unique<char[]>(kCopyBlockBytes);
    std::uint64_t copied = 0;
    for (;;) {
        const ssize_t got = ::read(source.fd, buffer.get(), kCopyBlockBytes);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Err(kLocalFileWriteFailed);
        if (got == 0) break;
        if (!write_fully(ops, target, buffer.get(), static_cast<std::size_t>(got)))
            return Err(kLocalFileWriteFailed);
        copied += static_cast<std::uint64_t>(got);
        if (watch.progress) TRY(watch.progress(copied));
    }
    if (ops.close(std::exchange(source.fd, -1)) != 0) return Err(kLocalFileWriteFailed);
    if (ops.fsync(target) != 0) return Err(kLocalFileWriteFailed);
    return {};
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
    for (unsigned n = 0; n < kDownloadNameCandidates; ++n) {
        const fs::path candidate = downloads / download_name_candidate(name, n);
        const int fd = open_retrying(ops, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return Err(kLocalFileWriteFailed);

        ClosedOnExit target{ops, fd};
        if (watch.created) TRY(watch.created(candidate));
        Result<void> copied = copy_into(staged, ops, fd, watch);
        if (copied && ops.close(std::exchange(target.fd, -1)) != 0) copied = Err(kLocalFileWriteFailed);
        if (!copied) {
            if (watch.discard) {
                watch.discard();
            } else {
                ops.unlink(candidate.c_str());
            }
            return Err(copied.error());
        }
        return candidate;
    }
    return Err(kLocalFileNameExhausted);
}

}  // namespace korvane::transfer
