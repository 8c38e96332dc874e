// Whole-file replacement that a reader, a crash or a power cut never sees half done, and whole-file
// reads. Any thread; two writers of one target must be serialised by their caller (the settings lock,
// the migration run lock).
//
// write_file_atomically is the program's one such writer. It creates a sibling temporary file
// exclusively (its name by the caller's rule, default "desktop-settings.json.4242.0.tmp": the target,
// the process id, a counter), writes it fully, flushes it to the disk, renames it over the target and
// flushes the folder, so that after a power cut the target's name stands for the old bytes or the new
// ones, never for neither. When a step fails the temporary is removed and the error names the step
// and the system's error.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane {

// Copies up to `size` bytes from `from`'s position to `to`'s inside the kernel (copy_file_range: no
// pass through user memory, shared extents where the file system has them). -1 with errno EXDEV,
// ENOSYS, EOPNOTSUPP or EINVAL where the kernel cannot copy between these two files.
ssize_t system_copy_range(int from, int to, std::size_t size);

// The system calls the writers make. Production code uses system_file_ops(); tests pass a copy with
// one entry replaced to make that step fail, or to watch the steps.
struct FileOps {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* data, std::size_t size);
    int (*fsync)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*close)(int fd);
    int (*unlink)(const char* path);
    ssize_t (*copy_range)(int from, int to, std::size_t size) = system_copy_range;
};

const FileOps& system_file_ops();

struct FileError {
    int code = 0;      // errno
    std::string text;  // strerror text
    bool is_not_found() const;
};

// Flushes the folder's entries to the disk, so that a name just linked, renamed or removed in it
// survives a power cut. A file system that cannot flush a folder at all (EINVAL) counts as done.
Expected<void, FileError> flush_folder(const std::filesystem::path& folder,
                                       const FileOps& ops = system_file_ops());

// The temporary's path for the target, the writing process's id and the counter's value. Every rule
// puts the process id into the name: the start's sweep reads it back (remove_stale_temp_files).
using TempPathRule = std::filesystem::path (*)(const std::filesystem::path& target, long pid,
                                               std::uint64_t n);

// The default rule: "<target>.<pid>.<n>.tmp".
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, long pid, std::uint64_t n);

// A file that already stands at the temporary's name (left by an ended process whose id came round
// again, or put there by someone else) is never written through: the create is exclusive and does
// not follow links. What happens to it:
enum class TempLeftover {
    // It fails this write and stays, for the start's sweep to judge.
    FailsTheWrite,
    // It fails this write and is removed, so the next write (with the next counter value) goes through.
    FailsTheWriteAndGoes,
    // It is removed before the create: for a rule without the counter, whose name is the same for
    // every write of the process.
    RemovedFirst,
};

struct AtomicWriteOptions {
    TempPathRule temp_path = atomic_temp_path;
    TempLeftover leftover = TempLeftover::FailsTheWriteAndGoes;
    // The new file's permission bits, less the umask; or exactly `exact_mode` when it is set (the
    // temporary is owner-only until then).
    mode_t mode = 0644;
    std::optional<mode_t> exact_mode;
    // The counter whose value (fetched, then incremented) names the temporary file; null means the
    // process-wide one shared by every caller.
    std::atomic<std::uint64_t>* counter = nullptr;
    const FileOps* ops = nullptr;  // null means system_file_ops()
};

// The step of an atomic write that failed.
enum class AtomicWriteStep {
    Create,       // the temporary file could not be made
    Fill,         // its mode, bytes or flush
    Rename,       // it could not take the target's name
    FolderFlush,  // the target already holds the new bytes, but its name may not survive a power cut
};

struct AtomicWriteError {
    AtomicWriteStep step = AtomicWriteStep::Create;
    FileError error;
};

// The folder must exist.
Expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes,
                                                       const AtomicWriteOptions& options = {});

// --- Temporary files left by a process that ended in the middle of a write ---
//
// The program's atomic writers in its own folders name their temporaries "<prefix>.<pid>.<n>.tmp",
// the numbers in decimal without a sign or leading zeros: the default rule's prefix is the target's
// file name; the migration store's is the target's name without its extension; the export's hidden
// copy in Downloads has one of its own. A crash between creating such a file and renaming it leaves it
// behind for good.
//
// Such a file is stale, and a sweep removes it, only when both hold: no process of its id runs here,
// and it has not changed for kStaleTempAge. The first keeps the file of a writer this process can see
// (this one, a second launch of the program that runs beside it); the second the file of one it cannot
// (a launch in another process namespace, or on another machine that shares the home folder), which
// changes it while it writes and renames it within moments.

inline constexpr std::chrono::minutes kStaleTempAge{60};

// The process id in `name` when the name is exactly "<prefix>.<pid>.<n>.tmp"; none for any other
// name. Pure; any thread.
std::optional<long> temp_file_owner(std::string_view name, std::string_view prefix);

// Whether a process with this id exists now (one of another user counts too). Any thread.
bool process_is_running(long pid);

// Removes each regular file directly in `folder` whose name is the temporary pattern of one of
// `prefixes` and that is stale (see above); links, folders and every other name are left alone. A
// folder that is missing or cannot be read removes nothing. Answers how many files went. Any thread;
// blocking file I/O.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder,
                                    std::span<const std::string_view> prefixes);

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
