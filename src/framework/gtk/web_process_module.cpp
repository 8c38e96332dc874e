#include "framework/gtk/web_process_module.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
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
// into place. The name ends in a random id of 32 lowercase hexadecimal characters.
//
// A start killed while it writes leaves its temporary behind. While its temporary exists, a writer
// holds a shared lock on the private folder; a start that gets that lock exclusively knows that
// nobody is writing, so every temporary it finds there was left by a writer that ended.
constexpr std::string_view kWritingPrefix = ".web-process-module-";
constexpr std::size_t kWritingIdLength = 32;

// A sub-folder planted in the module's folder is removed down to this depth; deeper nesting is
// refused rather than walked with ever more open folders.
constexpr int kMaxRemovedDepth = 64;

std::string errno_text() {
    return std::strerror(errno);
}

// The user's cache folder, made when it is missing.
Result<std::filesystem::path> cache_folder() {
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

// Whether programs may be loaded from the file system that holds `fd` (it is not mounted noexec).
bool runs_programs(int fd) {
    struct statvfs volume {};
    return fstatvfs(fd, &volume) != 0 || (volume.f_flag & ST_NOEXEC) == 0;
}

struct OpenFolder {
    std::filesystem::path path;
    UniqueFd fd;
};

Result<OpenFolder> open_checked_folder(std::filesystem::path path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return Err("cannot open " + path.string() + ": " + errno_text());
    TRY(check_private(fd.get(), path));
    return OpenFolder{std::move(path), std::move(fd)};
}

// The folder that holds the private folder, open and checked: the runtime folder, or the cache folder
// without one. A runtime folder mounted noexec cannot hold a module that WebKit loads, so the cache
// folder takes its place then too (should that be noexec as well, the module folder's check says so).
Result<OpenFolder> open_base_folder() {
    if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        OpenFolder folder = TRY(open_checked_folder(runtime));
        if (runs_programs(folder.fd.get())) return folder;
    }
    return open_checked_folder(TRY(cache_folder()));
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
    // Waits only while a start removes abandoned temporaries, a few system calls. A file system
    // without locks leaves the write unguarded rather than stopping the start.
    const bool locked = flock(root, LOCK_SH) == 0;
    const std::string writing = std::string(kWritingPrefix) + random_id_hex();
    Result<void> written = [&]() -> Result<void> {
        UniqueFd file(
            openat(root, writing.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0500));
        if (!file.valid()) return Err("cannot write " + shown.string() + ": " + errno_text());
        std::size_t offset = 0;
        bool filled = fchmod(file.get(), 0500) == 0;
        while (filled && offset < bytes.size()) {
            const ssize_t n = write(file.get(), bytes.data() + offset, bytes.size() - offset);
            if (n < 0 && errno == EINTR) continue;
            filled = n > 0;
            if (filled) offset += static_cast<std::size_t>(n);
        }
        if (file.close() != 0) filled = false;
        if (!filled || renameat(root, writing.c_str(), folder, name.c_str()) != 0) {
            const std::string reason = errno_text();
            unlinkat(root, writing.c_str(), 0);
            return Err("cannot write " + shown.string() + ": " + reason);
        }
        return {};
    }();
    if (locked) flock(root, LOCK_UN);
    return written;
}

// The names in the open folder `folder`, but "." and "..".
Result<std::vector<std::string>> names_in(int folder) {
    UniqueFd listing_fd(dup(folder));
    DIR* listing = listing_fd.valid() ? fdopendir(listing_fd.get()) : nullptr;
    if (listing == nullptr) return Err(errno_text());
    listing_fd.release();
    // The listing starts at the beginning, however far an earlier one read the shared position.
    rewinddir(listing);
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(listing);
    return names;
}

// Removes `name` in the open folder `parent`, a folder with everything in it. Every step is taken
// relative to the descriptor of the folder that was opened, never by a path that may lead elsewhere
// by now, and a symbolic link is removed, not followed.
Result<void> remove_entry(int parent, const std::string& name, int depth) {
    if (unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR) return Err(errno_text());
    if (depth >= kMaxRemovedDepth) return Err(std::string("folders nested too deep"));
    UniqueFd folder(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return Err(errno_text());
    for (const std::string& inner : TRY(names_in(folder.get())))
        TRY(remove_entry(folder.get(), inner, depth + 1));
    if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return Err(errno_text());
    return {};
}

// Removes everything from the module's folder but the module: WebKit would load any other module
// found there.
Result<void> remove_strangers(int folder, const std::string& module_name,
                              const std::filesystem::path& shown) {
    Result<std::vector<std::string>> names = names_in(folder);
    if (!names) return Err("cannot list " + shown.string() + ": " + names.error());
    for (const std::string& name : *names) {
        if (name == module_name) continue;
        if (Result<void> removed = remove_entry(folder, name, 0); !removed) {
            return Err("cannot remove " + (shown / name).string() +
                       " from the web-process module's folder: " + removed.error());
        }
    }
    return {};
}

// Whether `name` is one that write_module gives its temporary.
bool is_writing_name(std::string_view name) {
    if (!name.starts_with(kWritingPrefix)) return false;
    const std::string_view id = name.substr(kWritingPrefix.size());
    return id.size() == kWritingIdLength && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Removes the temporaries that writers of the module left in the private folder `root` when they were
// killed: this user's regular files under write_module's names, and only while nobody writes (see
// kWritingPrefix). When another start is writing just now, they wait for the next start.
void remove_abandoned_writes(int root) {
    if (flock(root, LOCK_EX | LOCK_NB) != 0) return;
    if (Result<std::vector<std::string>> names = names_in(root)) {
        for (const std::string& name : *names) {
            struct stat info {};
            if (!is_writing_name(name) || fstatat(root, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
                continue;
            }
            unlinkat(root, name.c_str(), 0);
        }
    }
    flock(root, LOCK_UN);
}

// The module's folder (in `root`), checked, with exactly the carried module in it.
Result<void> fill_module_folder(int root, int folder, const std::filesystem::path& folder_path,
                                const std::string& name) {
    if (!runs_programs(folder)) {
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
    const OpenFolder base = TRY(open_base_folder());
    WebProcessModule module;
    module.root = base.path / identifier;
    module.folder = module.root / folder_name();
    module.file = module.folder / module_name();
    UniqueFd root(TRY(open_private_folder(base.fd.get(), std::string(identifier), module.root)));
    remove_abandoned_writes(root.get());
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
