// The file operations of the AI-tool hook commands: reading a settings file as text, following a
// settings path that is a symbolic link to the file it names, whole-file replacement through a
// temporary sibling, and a list of settings replacements applied as a unit with a time-stamped backup
// of every file that existed and a rollback, last applied first, at the first failure.
//
// The files belong to the user and to other programs, so the replacement is careful beyond a plain
// rename: the temporary file is created exclusively and never through a link planted at its name; a
// replaced file keeps its old permission bits; a file that holds a secret is created with owner-only
// permissions before its first byte is written; a backup gets the permissions of the file it copies.
//
// Failure texts are the command's page-visible Chinese sentences with the path in them; the path is
// the path's text, with U+FFFD for bytes that are not UTF-8. Any thread, blocking file I/O; callers
// serialise writers of the same files (the temporary name holds only the process id).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvane::integrations {

// A settings file larger than this is refused when read ("File too large"): the tools' files are a
// few kilobytes, and the whole file is held in memory and rewritten.
inline constexpr std::size_t kMaxSettingsFileBytes = 4 * 1024 * 1024;

// One planned replacement: the real path, the new text, and the text the file held when it was read
// (none: the file did not exist).
struct PendingSettingsWrite {
    std::filesystem::path path;
    std::string text;
    std::optional<std::string> original;
};

// The path's text for messages.
std::string path_text(const std::filesystem::path& path);

// The whole file as UTF-8 text; none when it does not exist. Anything else that is not a readable
// regular file of valid UTF-8 and at most kMaxSettingsFileBytes bytes fails with
// "读取 " + path + " 失败：" + reason. A FIFO or device at the path is refused without blocking.
Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path);

// When `path` itself is a symbolic link, the canonical absolute path of its final target; otherwise,
// or when that cannot be resolved, `path` unchanged.
std::filesystem::path resolve_real_path(const std::filesystem::path& path);

// Creates the folder and its missing parents ("创建 " + path + " 失败：" + error).
Result<void> create_dir_reporting(const std::filesystem::path& path);

// Deletes the file; a missing file is success ("删除 " + path + " 失败：" + error).
Result<void> remove_file_reporting(const std::filesystem::path& path);

// The permission bits a written file ends up with.
struct FileMode {
    // The target's current permission bits when it exists, else the usual ones of a new file
    // (0666 less the process's umask).
    static FileMode keep_existing() { return FileMode{}; }
    // Exactly `bits`, whether the target existed or not.
    static FileMode fixed(mode_t bits) { return FileMode{bits}; }

    std::optional<mode_t> bits;
};

// "." + the target's file name + ".korvane-tmp-" + pid, in the target's folder.
std::filesystem::path temporary_path(const std::filesystem::path& target, long pid);

// Replaces the target's content as a whole through the program's atomic writer
// (write_file_atomically): creates the parent folders, writes the temporary file (removing whatever a
// crashed run or anyone else left at its name first, then creating it exclusively without following
// links), sets its mode, flushes it to the disk, renames it over the target and flushes the folder. Failures: path + " 没有上级目录", "创建 " + parent + " 失败：" + error,
// "写入 " + target + " 失败：" + error; after a failure the target is untouched and the temporary
// file is gone.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               FileMode mode = FileMode::keep_existing());

// The backup name's time stamp for `seconds` since 1970-01-01 UTC (negative counts as 0):
// "YYYYMMDD-HHMMSS".
std::string backup_stamp(std::int64_t seconds);

// Applies the writes in order, each existing file first copied to "<name>.korvane-backup-<stamp>"
// (then "-1", "-2", ... when taken) with the stamp of `now` taken once for the whole list. At the
// first failure the applied entries are undone, last applied first (a created file is deleted, any
// other written back with the text it held when read; failures while undoing are ignored) and that
// failure's text is answered; the backups stay. Texts: those of write_file_atomic,
// path + " 不是文件", "备份 " + path + " 失败：" + error.
Result<void> backup_and_write(const std::vector<PendingSettingsWrite>& writes,
                              std::chrono::system_clock::time_point now);

}  // namespace korvane::integrations
