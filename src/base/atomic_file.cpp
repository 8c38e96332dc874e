#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

Result<void> write_all(const FileOps& ops, int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ops.write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail_with_errno(errno);
        }
        if (written == 0) return fail_with_errno(EIO);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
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

    Result<void> outcome = write_all(ops, fd, bytes);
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

Expected<std::string, FileError> read_file(const std::filesystem::path& path) {
    auto failure = [](int code) { return Unexpected(FileError{code, system_error_text(code)}); };
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return failure(errno);

    std::string bytes;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            ::close(fd);
            return failure(code);
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

}  // namespace korvane
