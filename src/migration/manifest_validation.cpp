#include "migration/manifest_validation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <utility>

#include "base/sha256.h"
#include "base/unique_fd.h"
#include "migration/manifest_outline.h"
#include "migration/migration_store.h"

namespace korvane::migration {

namespace {

constexpr std::uint64_t kSchemaVersion = 1;
constexpr std::uint64_t kDatabaseVersion = 180;

// One staged blob file, open for reading front to back.
class BlobFile {
public:
    // Nothing when the file cannot be opened, or when it is not a regular file: a folder cannot be
    // read as bytes, and a named pipe in its place must not stall the stage (hence the open that
    // never waits, which changes nothing for a regular file).
    static std::optional<BlobFile> open(const std::filesystem::path& path) {
        int fd;
        do {
            fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return std::nullopt;
        BlobFile file{UniqueFd(fd)};
        struct stat info {};
        if (::fstat(fd, &info) == 0 && !S_ISREG(info.st_mode)) return std::nullopt;
        return file;
    }

    std::optional<std::uint64_t> size() const {
        struct stat info {};
        if (::fstat(m_fd.get(), &info) != 0 || info.st_size < 0) return std::nullopt;
        return static_cast<std::uint64_t>(info.st_size);
    }

    // The next bytes.size() bytes; false on a read error or when the file ends first.
    bool read_next(std::span<std::uint8_t> bytes) {
        while (!bytes.empty()) {
            ssize_t got = ::read(m_fd.get(), bytes.data(), bytes.size());
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            bytes = bytes.subspan(static_cast<std::size_t>(got));
        }
        return true;
    }

private:
    explicit BlobFile(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd;
};

Result<ManifestBlob> check_blob(const std::filesystem::path& staging_dir, std::uint64_t index,
                                const ManifestBlobOutline& entry, std::vector<std::uint8_t>& buffer) {
    if (entry.id != index) return Err("MIGRATION_BLOB_INVALID");
    std::optional<BlobFile> file = BlobFile::open(staging_dir / ("blob-" + std::to_string(index) + ".bin"));
    if (!file) return Err("MIGRATION_BLOB_MISSING");
    if (!entry.size) return Err("MIGRATION_BLOB_INVALID");
    std::optional<std::uint64_t> file_size = file->size();
    if (!file_size) return Err("MIGRATION_READ_FAILED");
    if (*file_size != *entry.size) return Err("MIGRATION_BLOB_SIZE");
    if (!entry.chunks_is_array || entry.chunks.empty()) return Err("MIGRATION_BLOB_INVALID");

    ManifestBlob blob{index, *entry.size, {}};
    blob.chunks.reserve(entry.chunks.size());
    std::uint64_t running = 0;
    for (const ManifestChunkOutline& chunk : entry.chunks) {
        if (chunk.offset != running) return Err("MIGRATION_CHUNK_GAP");
        if (!chunk.size || *chunk.size > kChunkLimit) return Err("MIGRATION_CHUNK_INVALID");
        std::span<std::uint8_t> bytes(buffer.data(), static_cast<std::size_t>(*chunk.size));
        if (!file->read_next(bytes)) return Err("MIGRATION_READ_FAILED");
        std::string digest = sha256_hex(std::span<const std::uint8_t>(bytes));
        if (chunk.sha256 != digest) return Err("MIGRATION_CHUNK_INVALID");
        // Every chunk so far was read from the file, so this stays within the file's size.
        running += *chunk.size;
        blob.chunks.push_back(ManifestChunk{*chunk.offset, *chunk.size, std::move(digest)});
    }
    if (running != *entry.size) return Err("MIGRATION_BLOB_SIZE");
    return blob;
}

Result<ManifestSummary> check_outline(const std::filesystem::path& staging_dir,
                                      const ManifestOutline& manifest, std::string_view owner_id) {
    if (!manifest.is_object || manifest.schema_version != kSchemaVersion)
        return Err("MIGRATION_MANIFEST_INVALID");
    if (manifest.database_version != kDatabaseVersion) return Err("MIGRATION_MANIFEST_INVALID");
    if (manifest.owner_id != owner_id) return Err("MIGRATION_MANIFEST_INVALID");
    if (!manifest.local_storage_is_object || manifest.local_storage_owner != owner_id) {
        return Err("MIGRATION_MANIFEST_INVALID");
    }
    if (!manifest.tables_is_array) return Err("MIGRATION_MANIFEST_INVALID");
    if (!manifest.required_tables.all()) return Err("MIGRATION_TABLE_MISSING");

    ManifestSummary summary;
    switch (manifest.blobs_shape) {
        case ManifestBlobsShape::Absent:
            return summary;
        case ManifestBlobsShape::NotArray:
            // The target page walks this member as the list of blobs to restore; a value of another
            // shape would reach it unchecked, after the restart, where only the source could fix it.
            return Err("MIGRATION_MANIFEST_INVALID");
        case ManifestBlobsShape::Array:
            break;
    }
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(kChunkLimit));
    summary.blobs.reserve(manifest.blobs.size());
    for (std::size_t index = 0; index < manifest.blobs.size(); ++index) {
        summary.blobs.push_back(TRY(check_blob(staging_dir, index, manifest.blobs[index], buffer)));
    }
    return summary;
}

}  // namespace

Result<ManifestSummary> validate_migration_manifest(const std::filesystem::path& staging_dir,
                                                    std::string_view manifest_text,
                                                    std::string_view owner_id) {
    std::optional<ManifestOutline> manifest = read_manifest_outline(manifest_text);
    if (!manifest) return Err("MIGRATION_MANIFEST_INVALID");
    return check_outline(staging_dir, *manifest, owner_id);
}

}  // namespace korvane::migration
