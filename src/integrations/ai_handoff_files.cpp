#include "integrations/ai_handoff_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/atomic_file.h"
#include "base/unique_fd.h"
#include "base/url_encoding.h"
#include "base/utf8.h"
#include "integrations/ai_handoff_text.h"

namespace korvane::integrations {

namespace fs = std::filesystem;

namespace {

// The bytes of a regular file of at most kMaxSettingsFileBytes, or the reason it cannot be read;
// `missing` is set when the file does not exist. A FIFO planted at the path is refused, not waited on.
Result<std::string> read_bounded(const fs::path& path, bool* missing) {
    auto bytes = read_file(path, kMaxSettingsFileBytes);
    if (bytes) return std::move(*bytes);
    if (missing != nullptr && bytes.error().is_not_found()) *missing = true;
    return Err(bytes.error().text);
}

Result<void> write_bytes(int fd, std::string_view bytes) {
    if (const int code = write_all(fd, bytes); code != 0) return Err(system_error_text(code));
    return {};
}

// A new file that must not exist yet, written fully: the backup copy.
Result<void> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return Err(system_error_text(errno));
    Result<void> written = [&]() -> Result<void> {
        if (::fchmod(fd.get(), mode) != 0) return Err(system_error_text(errno));
        TRY(write_bytes(fd.get(), bytes));
        if (::fsync(fd.get()) != 0) return Err(system_error_text(errno));
        if (fd.close() != 0) return Err(system_error_text(errno));
        return {};
    }();
    if (!written) ::unlink(path.c_str());
    return written;
}

// Only a name that exists counts as taken; any other answer of lstat leaves the exclusive create to
// report the folder's real problem instead of trying names for ever.
bool name_is_taken(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

Result<void> back_up(const fs::path& path, const std::string& stamp) {
    const std::string name = path.filename().string();
    const std::string prefix = name + ".korvane-backup-" + stamp;
    fs::path backup = path.parent_path() / prefix;
    for (std::uint64_t n = 1; name_is_taken(backup); ++n)
        backup = path.parent_path() / (prefix + "-" + std::to_string(n));
    const auto failed = [&](const std::string& error) {
        return Err("备份 " + path_text(path) + " 失败：" + error);
    };
    // The copy is of the file as it is now, which is what a user who restores it expects back.
    Result<std::string> current = read_bounded(path, nullptr);
    if (!current) return failed(current.error());
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return failed(system_error_text(errno));
    // The backup is as private as the file it copies.
    Result<void> written = write_new_file(backup, *current, info.st_mode & 07777);
    if (!written) return failed(written.error());
    return {};
}

}  // namespace

std::string path_text(const fs::path& path) {
    return url_detail::to_well_formed_utf8(path.native());
}

Result<std::optional<std::string>> read_text_file(const fs::path& path) {
    bool missing = false;
    Result<std::string> bytes = read_bounded(path, &missing);
    if (!bytes) {
        if (missing) return std::optional<std::string>();
        return Err("读取 " + path_text(path) + " 失败：" + bytes.error());
    }
    if (!is_valid_utf8(*bytes))
        return Err("读取 " + path_text(path) + " 失败：stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(*bytes));
}

fs::path resolve_real_path(const fs::path& path) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(path, error))) return path;
    fs::path real = fs::canonical(path, error);
    return error ? path : real;
}

Result<void> create_dir_reporting(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) return Err("创建 " + path_text(path) + " 失败：" + error.message());
    return {};
}

Result<void> remove_file_reporting(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return Err("删除 " + path_text(path) + " 失败：" + system_error_text(errno));
    return {};
}

fs::path temporary_path(const fs::path& target, long pid) {
    return target.parent_path() / ("." + target.filename().string() + ".korvane-tmp-" + std::to_string(pid));
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, FileMode mode) {
    const fs::path parent = target.parent_path();
    if (parent.empty()) return Err(path_text(target) + " 没有上级目录");
    TRY(create_dir_reporting(parent));

    AtomicWriteOptions options;
    // Hidden in the tool's folder, and the same name for every write of this process: whatever a
    // crashed run or anyone else left there goes first.
    options.temp_path = [](const fs::path& file, long pid, std::uint64_t) {
        return temporary_path(file, pid);
    };
    options.leftover = TempLeftover::RemovedFirst;
    options.mode = 0666;
    options.exact_mode = mode.bits;
    if (!options.exact_mode) {
        struct stat info {};
        if (::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            options.exact_mode = info.st_mode & 07777;
    }
    auto written = write_file_atomically(target, bytes, options);
    if (!written) return Err("写入 " + path_text(target) + " 失败：" + written.error().error.text);
    return {};
}

std::string backup_stamp(std::int64_t seconds) {
    const time_t value = static_cast<time_t>(std::max<std::int64_t>(seconds, 0));
    struct tm utc {};
    ::gmtime_r(&value, &utc);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

Result<void> backup_and_write(const std::vector<PendingSettingsWrite>& writes,
                              std::chrono::system_clock::time_point now) {
    const std::string stamp =
        backup_stamp(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    std::vector<const PendingSettingsWrite*> applied;
    Result<void> outcome = [&]() -> Result<void> {
        for (const PendingSettingsWrite& write : writes) {
            if (write.original) {
                if (write.path.filename().empty()) return Err(path_text(write.path) + " 不是文件");
                TRY(back_up(write.path, stamp));
            }
            TRY(write_file_atomic(write.path, write.text));
            applied.push_back(&write);
        }
        return {};
    }();
    if (outcome) return outcome;
    for (auto entry = applied.rbegin(); entry != applied.rend(); ++entry) {
        const PendingSettingsWrite& write = **entry;
        if (write.original) {
            (void)write_file_atomic(write.path, *write.original);
        } else {
            ::unlink(write.path.c_str());
        }
    }
    return outcome;
}

}  // namespace korvane::integrations
