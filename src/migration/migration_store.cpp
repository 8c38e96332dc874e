#include "migration/migration_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/json_text.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "migration/store_files.h"

namespace korvane::migration {

namespace {

// Shared by every migration JSON write of the process, so two writes never share a temporary name;
// the process id in the name keeps two processes apart.
std::atomic<std::uint64_t> g_atomic_write_counter{0};

int open_retrying(const FileOps& ops, const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ops.open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

enum class ReadOutcome { Complete, EndOfFile, Failed };

ReadOutcome read_exact_at(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        ssize_t got = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return ReadOutcome::Failed;
        }
        if (got == 0) return ReadOutcome::EndOfFile;
        data += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return ReadOutcome::Complete;
}

Result<std::uint64_t> file_size(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size < 0) return Err("MIGRATION_READ_FAILED");
    return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

std::string blob_file_name(std::uint32_t file_id) {
    return "blob-" + std::to_string(file_id) + ".bin";
}

Result<fs::path> migration_storage_root(const Result<fs::path>& app_data_dir) {
    if (!app_data_dir.has_value()) return Err("MIGRATION_STORAGE_UNAVAILABLE");
    return *app_data_dir / kStoreFolder;
}

bool is_run_id(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

Result<fs::path> migration_staging_dir(const fs::path& root, std::string_view run_id) {
    if (!is_run_id(run_id)) return Err("MIGRATION_INVALID_RUN");
    return root / kStagingFolder / run_id;
}

namespace {

// The store's rule: the target's name without its extension, then ".<pid>.<n>.tmp".
fs::path stem_temp_path(const fs::path& target, long pid, std::uint64_t n) {
    fs::path temp = target;
    temp.replace_extension(std::to_string(pid) + "." + std::to_string(n) + ".tmp");
    return temp;
}

}  // namespace

fs::path atomic_temp_path(const fs::path& target, std::uint64_t counter) {
    return stem_temp_path(target, static_cast<long>(::getpid()), counter);
}

std::uint64_t next_atomic_write_counter() {
    return g_atomic_write_counter.load();
}

namespace {

// The name an atomic write's temporary starts with: the target's name without its extension.
constexpr std::string_view temp_prefix(std::string_view target_name) {
    return target_name.substr(0, target_name.rfind('.'));
}

}  // namespace

std::size_t remove_stale_temp_files(const fs::path& root) {
    static constexpr std::string_view kRootPrefixes[] = {
        temp_prefix(kPendingFile), temp_prefix(kQualificationFile), temp_prefix(kActivatedFile)};
    static constexpr std::string_view kStagingPrefixes[] = {temp_prefix(kManifestFile),
                                                            temp_prefix(kManifestDescriptorFile)};
    std::size_t removed = korvane::remove_stale_temp_files(root, kRootPrefixes);

    std::error_code error;
    for (fs::directory_iterator run(root / kStagingFolder, error), end; !error && run != end;
         run.increment(error)) {
        std::error_code kind_error;
        if (!is_run_id(run->path().filename().string()) || !fs::is_directory(run->symlink_status(kind_error)))
            continue;
        removed += korvane::remove_stale_temp_files(run->path(), kStagingPrefixes);
    }
    return removed;
}

namespace {

bool flush_folder_with(const FileOps& ops, const fs::path& folder) {
    return korvane::flush_folder(folder, ops).has_value();
}

// Creates `folder` with its missing ancestors, then flushes the parent of each folder it created:
// a new folder's entry lives in its parent, and until that is flushed a power loss can take the
// folder away with every file that was flushed into it.
bool create_folders(const fs::path& folder, const FileOps& ops) {
    std::vector<fs::path> created;
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        std::error_code error;
        if (fs::is_directory(at, error)) break;
        created.push_back(at);
        if (at == at.parent_path()) break;
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return false;
    for (const fs::path& made : created) {
        if (!flush_folder_with(ops, made.parent_path())) return false;
    }
    return true;
}

}  // namespace

bool create_folders_durably(const fs::path& folder) {
    return create_folders(folder, store_file_ops());
}

Result<void> write_json_atomic(const fs::path& target, const Json& value) {
    return write_json_atomic(target, value, store_file_ops());
}

Result<void> write_json_atomic(const fs::path& target, const Json& value, const FileOps& ops) {
    fs::path parent = target.parent_path();
    if (parent.empty() || !target.has_filename()) return Err("MIGRATION_INVALID_PATH");

    if (!create_folders(parent, ops)) return Err("MIGRATION_STORAGE_UNAVAILABLE");

    std::string text;
    try {
        text.reserve(128);
        append_compact_text(text, value);
    } catch (const std::exception&) {
        return Err("MIGRATION_SERIALIZE_FAILED");
    }

    AtomicWriteOptions options;
    options.temp_path = stem_temp_path;
    // A leftover or foreign file of that name is never written through and stays for the sweep.
    options.leftover = TempLeftover::FailsTheWrite;
    // The records hold account data, so only the user may read them.
    options.mode = 0600;
    options.counter = &g_atomic_write_counter;
    options.ops = &ops;
    auto written = write_file_atomically(target, text, options);
    if (!written) {
        return Err(written.error().step == AtomicWriteStep::Create ? "MIGRATION_STORAGE_UNAVAILABLE"
                                                                   : "MIGRATION_WRITE_FAILED");
    }
    return {};
}

Result<void> append_staged_chunk(const fs::path& file, std::uint64_t offset,
                                 std::span<const std::uint8_t> bytes, std::string_view checksum) {
    return append_staged_chunk(file, offset, bytes, checksum, store_file_ops());
}

Result<void> append_staged_chunk(const fs::path& file, std::uint64_t offset,
                                 std::span<const std::uint8_t> bytes, std::string_view checksum,
                                 const FileOps& ops) {
    if (bytes.size() > kChunkLimit) return Err("MIGRATION_CHUNK_INVALID");
    // Exact comparison: the page sends lowercase digits, so uppercase ones never match.
    if (korvane::sha256_hex(bytes) != checksum) return Err("MIGRATION_CHUNK_INVALID");

    UniqueFd fd(open_retrying(ops, file.c_str(), O_RDWR | O_CREAT, 0600));
    if (!fd.valid()) return Err("MIGRATION_WRITE_FAILED");

    std::uint64_t size = TRY(file_size(fd.get()));
    if (offset > size) return Err("MIGRATION_CHUNK_GAP");

    if (offset < size) {
        // A resend: harmless when it matches what is stored, a conflict otherwise. Stored bytes are
        // never overwritten, so a chunk reaching past the end is refused rather than extended.
        std::vector<std::uint8_t> stored(bytes.size());
        switch (read_exact_at(fd.get(), stored.data(), stored.size(), offset)) {
            case ReadOutcome::Failed:
                return Err("MIGRATION_READ_FAILED");
            case ReadOutcome::EndOfFile:
                return Err("MIGRATION_CHUNK_CONFLICT");
            case ReadOutcome::Complete:
                break;
        }
        if (!std::equal(stored.begin(), stored.end(), bytes.begin())) return Err("MIGRATION_CHUNK_CONFLICT");
        return {};
    }

    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return Err("MIGRATION_READ_FAILED");
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (write_all(fd.get(), text, ops.write) != 0 || ops.fsync(fd.get()) != 0) {
        // Take back what this append wrote: a partial tail would make the resend of this chunk a
        // conflict and every later chunk a gap, so the run could never complete. Only bytes past the
        // size found above are cut; earlier appends stay as they are.
        int cut;
        do {
            cut = store_files().ftruncate(fd.get(), static_cast<off_t>(size));
        } while (cut != 0 && errno == EINTR);
        if (cut == 0) (void)ops.fsync(fd.get());
        return Err("MIGRATION_WRITE_FAILED");
    }
    return {};
}

Result<fw::AnswerBytes> read_staged_chunk(const fs::path& file, std::uint64_t offset, std::uint64_t length) {
    if (length > kChunkLimit) return Err("MIGRATION_CHUNK_INVALID");

    UniqueFd fd(open_retrying(system_file_ops(), file.c_str(), O_RDONLY));
    if (!fd.valid()) return Err("MIGRATION_READ_FAILED");

    if (offset > UINT64_MAX - length) return Err("MIGRATION_CHUNK_INVALID");
    std::uint64_t size = TRY(file_size(fd.get()));
    if (size < offset + length) return Err("MIGRATION_CHUNK_INVALID");

    fw::AnswerBytes bytes;
    if (!bytes.append_file(fd.get(), offset, static_cast<std::size_t>(length)))
        return Err("MIGRATION_READ_FAILED");
    return bytes;
}

Result<std::string> read_staged_manifest(const fs::path& file, std::uint64_t size, std::string_view sha256) {
    UniqueFd fd(open_retrying(system_file_ops(), file.c_str(), O_RDONLY));
    if (!fd.valid()) return Err("MIGRATION_READ_FAILED");
    if (TRY(file_size(fd.get())) != size) return Err("MIGRATION_MANIFEST_SIZE");

    std::string text;
    try {
        text.resize(static_cast<std::size_t>(size));
    } catch (const std::exception&) {
        // A manifest larger than the memory this process can have is refused, not crashed on.
        return Err("MIGRATION_READ_FAILED");
    }
    korvane::Sha256 hash;
    for (std::uint64_t offset = 0; offset < size;) {
        const std::size_t piece = static_cast<std::size_t>(std::min(kChunkLimit, size - offset));
        auto* at = reinterpret_cast<std::uint8_t*>(text.data()) + offset;
        if (read_exact_at(fd.get(), at, piece, offset) != ReadOutcome::Complete) {
            return Err("MIGRATION_READ_FAILED");
        }
        hash.update(std::span<const std::uint8_t>(at, piece));
        offset += piece;
    }
    if (hash.finish_hex() != sha256) return Err("MIGRATION_MANIFEST_HASH_MISMATCH");
    return text;
}

FlushOutcome flush_folder(const fs::path& folder) {
    return flush_folder_with(store_file_ops(), folder) ? FlushOutcome::Flushed : FlushOutcome::Failed;
}

bool file_exists(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

RemoveOutcome remove_file_if_present(const fs::path& path) {
    if (!file_exists(path)) return RemoveOutcome::Removed;
    return store_files().unlink(path.c_str()) == 0 ? RemoveOutcome::Removed : RemoveOutcome::Failed;
}

}  // namespace korvane::migration
