#include "framework/gtk/web_process_module.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/random_id.h"
#include "base/unique_fd.h"

// The module's bytes and the hexadecimal SHA-256 of them, taken when the module was linked
// (src/CMakeLists.txt assembles both into this library).
extern "C" const std::uint8_t korvane_web_process_module_begin[];
extern "C" const std::uint8_t korvane_web_process_module_end[];
extern "C" const char korvane_web_process_module_hash_begin[];
extern "C" const char korvane_web_process_module_hash_end[];

namespace korvane::gtk {

namespace {

// The module is written under a name of this kind in the private folder, beside the module's folder
// rather than in it (WebKit loads every file of that folder, whatever its name), and then renamed
// into place.
constexpr std::string_view kWritingPrefix = ".web-process-module-";

std::string errno_text() {
    return std::strerror(errno);
}

Result<std::filesystem::path> runtime_folder() {
    if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        return std::filesystem::path(runtime);
    }
    std::filesystem::path cache;
    if (const char* home = g_getenv("XDG_CACHE_HOME"); home != nullptr && home[0] == '/') {
        cache = home;
    } else if (const char* user_home = g_getenv("HOME"); user_home != nullptr && user_home[0] == '/') {
        cache = std::filesystem::path(user_home) / ".cache";
    } else if (const passwd* entry = getpwuid(geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
        cache = std::filesystem::path(entry->pw_dir) / ".cache";
    } else {
        return Err(std::string("neither XDG_RUNTIME_DIR nor a home folder is set"));
    }
    if (g_mkdir_with_parents(cache.c_str(), 0700) != 0) {
        return Err("cannot create " + cache.string() + ": " + errno_text());
    }
    return cache;
}

// A folder or file that only this user can change: owned by it, not writable by group or others.
Result<void> check_private(int fd, const std::filesystem::path& shown) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return Err("cannot read " + shown.string() + ": " + errno_text());
    if (info.st_uid != geteuid()) return Err(shown.string() + " is owned by another user");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Err(shown.string() + " is writable by group or others");
    return {};
}

// Opens (making it first, 0700, when it is missing) the folder `name` in `parent`, never through a
// symbolic link, and checks that it is private. The caller owns the descriptor.
Result<int> open_private_folder(int parent, const std::string& name, const std::filesystem::path& shown) {
    if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
        return Err("cannot create " + shown.string() + ": " + errno_text());
    }
    UniqueFd folder(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        if (errno == ELOOP || errno == ENOTDIR) return Err(shown.string() + " is not a folder");
        return Err("cannot open " + shown.string() + ": " + errno_text());
    }
    TRY(check_private(folder.get(), shown));
    return folder.release();
}

// Whether `name` in `folder` is a private regular file (not a link) that holds exactly `bytes`.
bool holds(int folder, const std::string& name, std::span<const std::uint8_t> bytes) {
    // Non-blocking: a FIFO in its place must not stall the start.
    UniqueFd file(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return false;
    struct stat info {};
    if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        static_cast<std::uint64_t>(info.st_size) != bytes.size()) {
        return false;
    }
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const ssize_t n = read(file.get(), buffer.data(), std::min(buffer.size(), bytes.size() - offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || std::memcmp(buffer.data(), bytes.data() + offset, static_cast<std::size_t>(n)) != 0) {
            return false;
        }
        offset += static_cast<std::size_t>(n);
    }
    std::uint8_t extra = 0;
    return read(file.get(), &extra, 1) == 0;
}

// Writes the module into `root` under a temporary name and renames it to `name` in `folder`, which
// lies in `root` (so on the same file system).
Result<void> write_module(int root, int folder, const std::string& name, const std::filesystem::path& shown,
                          std::span<const std::uint8_t> bytes) {
    const std::string writing = std::string(kWritingPrefix) + random_id_hex();
    UniqueFd file(openat(root, writing.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0500));
    if (!file.valid()) return Err("cannot write " + shown.string() + ": " + errno_text());
    std::size_t offset = 0;
    bool written = fchmod(file.get(), 0500) == 0;
    while (written && offset < bytes.size()) {
        const ssize_t n = write(file.get(), bytes.data() + offset, bytes.size() - offset);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) offset += static_cast<std::size_t>(n);
    }
    if (file.close() != 0) written = false;
    if (!written || renameat(root, writing.c_str(), folder, name.c_str()) != 0) {
        const std::string reason = errno_text();
        unlinkat(root, writing.c_str(), 0);
        return Err("cannot write " + shown.string() + ": " + reason);
    }
    return {};
}

// Removes everything from the module's folder but the module: WebKit would load any other module
// found there.
Result<void> remove_strangers(int folder, const std::string& module_name,
                              const std::filesystem::path& shown) {
    UniqueFd listing_fd(dup(folder));
    DIR* listing = listing_fd.valid() ? fdopendir(listing_fd.get()) : nullptr;
    if (listing == nullptr) return Err("cannot list " + shown.string() + ": " + errno_text());
    listing_fd.release();
    std::vector<std::string> strangers;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == module_name) continue;
        strangers.push_back(name);
    }
    closedir(listing);
    for (const std::string& name : strangers) {
        if (unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        std::string reason = errno_text();
        if (errno == EISDIR) {
            std::error_code error;
            std::filesystem::remove_all(shown / name, error);
            if (!error) continue;
            reason = error.message();
        }
        return Err("cannot remove " + (shown / name).string() +
                   " from the web-process module's folder: " + reason);
    }
    return {};
}

// The module's folder (in `root`), checked, with exactly the carried module in it.
Result<void> fill_module_folder(int root, int folder, const std::filesystem::path& folder_path,
                                const std::string& name) {
    struct statvfs volume {};
    if (fstatvfs(folder, &volume) == 0 && (volume.f_flag & ST_NOEXEC) != 0) {
        return Err(folder_path.string() + " is on a file system that runs no programs (noexec)");
    }
    const std::span<const std::uint8_t> bytes = carried_web_process_module();
    const std::filesystem::path shown = folder_path / name;
    if (!holds(folder, name, bytes)) {
        TRY(write_module(root, folder, name, shown, bytes));
        if (!holds(folder, name, bytes)) return Err(shown.string() + " does not hold the program's module");
    }
    return remove_strangers(folder, name, folder_path);
}

std::string folder_name() {
    return "web-process-" + carried_web_process_module_hash();
}

std::string module_name() {
    return "korvane-web-process-" + carried_web_process_module_hash() + ".so";
}

}  // namespace

std::span<const std::uint8_t> carried_web_process_module() {
    return {korvane_web_process_module_begin, korvane_web_process_module_end};
}

const std::string& carried_web_process_module_hash() {
    // Carried rather than computed: hashing here would load and initialise a crypto library at every
    // start, for a name.
    static const std::string hash =
        std::string(korvane_web_process_module_hash_begin, korvane_web_process_module_hash_end).substr(0, 16);
    return hash;
}

Result<WebProcessModule> place_web_process_module(std::string_view identifier) {
    if (identifier.empty() || identifier == "." || identifier == ".." ||
        identifier.find('/') != std::string_view::npos) {
        return Err("the application identifier \"" + std::string(identifier) + "\" cannot name a folder");
    }
    const std::filesystem::path base = TRY(runtime_folder());
    UniqueFd base_fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base_fd.valid()) return Err("cannot open " + base.string() + ": " + errno_text());
    TRY(check_private(base_fd.get(), base));
    WebProcessModule module;
    module.root = base / identifier;
    module.folder = module.root / folder_name();
    module.file = module.folder / module_name();
    UniqueFd root(TRY(open_private_folder(base_fd.get(), std::string(identifier), module.root)));
    UniqueFd folder(TRY(open_private_folder(root.get(), folder_name(), module.folder)));
    TRY(fill_module_folder(root.get(), folder.get(), module.folder, module_name()));
    return module;
}

Result<void> check_web_process_module(const WebProcessModule& module) {
    UniqueFd root(open(module.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) return Err("cannot open " + module.root.string() + ": " + errno_text());
    TRY(check_private(root.get(), module.root));
    UniqueFd folder(TRY(open_private_folder(root.get(), folder_name(), module.folder)));
    return fill_module_folder(root.get(), folder.get(), module.folder, module_name());
}

}  // namespace korvane::gtk
