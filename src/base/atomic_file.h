// Whole-file replacement that a reader or a crash never sees half done, and whole-file reads.
// Any thread; two writers of one target must be serialised by their caller (the settings lock, the
// migration run lock).
//
// write_file_atomically writes a sibling temporary file named after the target, the process id, a
// process-wide counter and ".tmp" ("desktop-settings.json.4242.0.tmp"), created exclusively, written
// fully, flushed to the disk and renamed over the target; the temporary's handle is closed after the
// rename. When a step fails the temporary is removed and the error is the system's text of that
// step's error (strerror), which callers put behind their own prefix ("写入设置失败: ").
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane {

// The system calls the writer makes. Production code uses system_file_ops(); tests pass a copy with
// one entry replaced to make that step fail.
struct FileOps {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* data, std::size_t size);
    int (*fsync)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*close)(int fd);
    int (*unlink)(const char* path);
};

const FileOps& system_file_ops();

enum class FolderSync {
    Skip,
    // Also flush the folder after the rename, so the new name itself survives a power cut.
    AfterRename,
};

struct AtomicWriteOptions {
    FolderSync folder_sync = FolderSync::Skip;
    mode_t mode = 0644;
    // The counter whose value (fetched, then incremented) names the temporary file; null means the
    // process-wide one shared by every caller.
    std::atomic<std::uint64_t>* counter = nullptr;
    const FileOps* ops = nullptr;  // null means system_file_ops()
};

// The folder must exist. A folder flush that fails after a successful rename is reported as an
// error although the target already holds the new bytes.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   const AtomicWriteOptions& options = {});

// The temporary sibling's path for a given process id and counter value.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, long pid, std::uint64_t n);

// --- Temporary files left by a process that ended in the middle of a write ---
//
// Every atomic writer of the program names its temporary "<prefix>.<pid>.<n>.tmp", the numbers in
// decimal without a sign or leading zeros: here the prefix is the target's file name; the migration
// store's writer uses the target's name without its extension. A crash between creating such a file
// and renaming it leaves it behind for good.

// The process id in `name` when the name is exactly "<prefix>.<pid>.<n>.tmp"; none for any other
// name. Pure; any thread.
std::optional<long> temp_file_owner(std::string_view name, std::string_view prefix);

// Whether a process with this id exists now (one of another user counts too). Any thread.
bool process_is_running(long pid);

// Removes each regular file directly in `folder` whose name is the temporary pattern of one of
// `prefixes` and whose process no longer runs; links, folders and every other name are left alone. A
// folder that is missing or cannot be read removes nothing. Answers how many files went. Only the
// process that holds the single instance may call it, so that no running writer of these folders
// can be another launch of the program. Any thread; blocking file I/O.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder,
                                    std::span<const std::string_view> prefixes);

struct FileError {
    int code = 0;      // errno
    std::string text;  // strerror text
    bool is_not_found() const;
};

// The most a whole-file read takes unless its caller names a smaller bound: the program's own files
// are far smaller, so a larger one is not one of them.
inline constexpr std::size_t kMaxWholeFileBytes = 64 * 1024 * 1024;

// The whole of a regular file of at most `max_bytes`. Opened without blocking, so a FIFO planted at
// the path is refused instead of waited on; a folder fails with EISDIR, a FIFO, device or socket
// with the text "not a regular file", a larger file with EFBIG. Blocking file I/O.
Expected<std::string, FileError> read_file(const std::filesystem::path& path,
                                           std::size_t max_bytes = kMaxWholeFileBytes);

// Writes all of `bytes` to `fd` through `write` (the system's by default): again after EINTR and
// after a short write; a write that answers 0 fails with EIO instead of being tried for ever.
// Answers 0, or the errno of the write that failed.
using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);
int write_all(int fd, std::string_view bytes, WriteCall write = nullptr);

// strerror text of an errno value, thread-safe.
std::string system_error_text(int code);

}  // namespace korvane
