#include "updater/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <memory>
#include <string_view>
#include <vector>

#include "base/input_limits.h"
#include "base/unique_fd.h"

namespace korvane::updater {
namespace {

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

Result<void> fail(const std::string& text) {
    return Err("updater: " + text);
}

// Whether an entry name is a plain relative path whose every step stays inside the staging folder.
bool safe_entry_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        std::string_view step =
            name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        if (step == ".." || step == ".") return false;
        // An empty step is allowed only as the final "/" of a folder entry.
        if (step.empty() && slash != std::string_view::npos) return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

}  // namespace

Result<void> unpack_package(std::span<const std::uint8_t> archive, const std::filesystem::path& staging,
                            const PackageLimits& limits) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    if (source == nullptr) return fail("the package cannot be read");
    std::unique_ptr<zip_t, ZipCloser> zip(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    zip_error_fini(&error);
    if (!zip) {
        zip_source_free(source);
        return fail("the package is not a valid ZIP archive");
    }
    zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries)
        return fail("the package has too many entries");

    // Every name is checked before anything is written, so a hostile entry late in the archive
    // leaves nothing half-unpacked to be mistaken for a package.
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (name == nullptr || !safe_entry_name(name))
            return fail("the package has an unsafe entry name: " + clip_quoted_input(name ? name : ""));
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(zip.get(), static_cast<zip_uint64_t>(i), 0, &system,
                                             &attributes) != 0)
            return fail("the package cannot be read");
        if (system == ZIP_OPSYS_UNIX) {
            mode_t type = (attributes >> 16) & S_IFMT;
            if (type != 0 && type != S_IFREG && type != S_IFDIR)
                return fail("the package has a link or special entry: " + clip_quoted_input(name));
        }
    }

    std::uint64_t total = 0;
    std::vector<char> buffer(64 * 1024);
    for (zip_int64_t i = 0; i < count; ++i) {
        std::string name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        std::filesystem::path target = staging / name;
        if (name.back() == '/') {
            std::error_code ignored;
            std::filesystem::create_directories(target, ignored);
            if (!std::filesystem::is_directory(target)) return fail("the package cannot be unpacked");
            continue;
        }
        std::error_code ignored;
        std::filesystem::create_directories(target.parent_path(), ignored);
        std::unique_ptr<zip_file_t, ZipFileCloser> file(
            zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0));
        if (!file) return fail("the package cannot be read");
        // O_EXCL and O_NOFOLLOW: a second entry of the same name, or anything placed in the staging
        // folder meanwhile, is never written through.
        UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!out.valid()) return fail("the package cannot be unpacked: " + clip_quoted_input(name));
        while (true) {
            zip_int64_t read = zip_fread(file.get(), buffer.data(), buffer.size());
            if (read < 0) return fail("the package is damaged");
            if (read == 0) break;
            total += static_cast<std::uint64_t>(read);
            if (total > limits.max_total_bytes) return fail("the package unpacks to too many bytes");
            if (write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(read))) != 0)
                return fail("the package cannot be unpacked");
        }
    }
    return {};
}

Result<void> install_executable(const std::filesystem::path& replacement,
                                const std::filesystem::path& installed, const FileOps& ops) {
    const std::filesystem::path folder = installed.parent_path();
    std::string pattern = (folder / ("." + installed.filename().string() + ".update-XXXXXX")).string();
    // Closed on every way out; the one close whose failure counts (that of the finished copy, where a
    // deferred write error shows) goes through `ops`, so a test can make it fail.
    UniqueFd out(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!out.valid()) return fail("installing the update is not allowed in " + folder.string());
    const std::filesystem::path temporary = pattern;
    auto discard = [&](const std::string& text) {
        ops.unlink(temporary.c_str());
        return fail(text);
    };
    UniqueFd in(::open(replacement.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) return discard("the unpacked executable cannot be read");
    std::vector<char> buffer(64 * 1024);
    while (true) {
        ssize_t read = ::read(in.get(), buffer.data(), buffer.size());
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) return discard("the unpacked executable cannot be read");
        if (read == 0) break;
        if (write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(read)),
                      ops.write) != 0)
            return discard("the update cannot be written");
    }
    // On the disk before it takes the program's name: after a power cut the name must not stand for
    // a file whose bytes never arrived.
    if (::fchmod(out.get(), 0755) != 0 || ops.fsync(out.get()) != 0)
        return discard("the update cannot be written");
    if (ops.close(out.release()) != 0) return discard("the update cannot be written");
    // The old executable keeps a second name, so a failed restart can still go back to it.
    const std::filesystem::path previous = installed.string() + ".old";
    std::error_code ignored;
    std::filesystem::remove(previous, ignored);
    if (::link(installed.c_str(), previous.c_str()) != 0 && errno != ENOENT)
        return discard("the previous executable cannot be kept");
    if (ops.rename(temporary.c_str(), installed.c_str()) != 0)
        return discard("the update cannot be installed");
    // Both new names (the program's and ".old") survive a power cut only once the folder is flushed.
    // Nothing more can be undone after the rename, so a failure here is not the install's.
    (void)flush_folder(folder, ops);
    return {};
}

void discard_previous_executable(const std::filesystem::path& installed) {
    // An unresolved program path would name ".old" in the working folder.
    if (!installed.is_absolute()) return;
    std::error_code ignored;
    std::filesystem::remove(installed.string() + ".old", ignored);
}

namespace {

// Whether `name` is `prefix` and then the six characters mkstemp and mkdtemp put in place of XXXXXX.
bool temporary_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size())) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

}  // namespace

std::size_t remove_update_leftovers(const std::filesystem::path& installed) {
    if (!installed.is_absolute() || !installed.has_filename()) return 0;
    const std::string temporary_prefix = "." + installed.filename().string() + ".update-";
    std::size_t removed = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(installed.parent_path(), error), end;
         !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // symlink_status: a link of such a name is nothing the updater made.
        std::error_code kind_error;
        const std::filesystem::file_status kind = entry->symlink_status(kind_error);
        if (kind_error) continue;
        std::error_code ignored;
        if (temporary_name(name, kStagingFolderPrefix) && std::filesystem::is_directory(kind)) {
            if (std::filesystem::remove_all(entry->path(), ignored) != static_cast<std::uintmax_t>(-1))
                ++removed;
        } else if (temporary_name(name, temporary_prefix) && std::filesystem::is_regular_file(kind)) {
            if (std::filesystem::remove(entry->path(), ignored)) ++removed;
        }
    }
    return removed;
}

}  // namespace korvane::updater
